// An object that one environment's users share, kept in one of the
// environment's slots: made by the first acquire, counted by every further
// one, and deleted (its slot cleared) by the last release.
#pragma once

#include <new>
#include <utility>

class EnvironmentShared {
public:
    EnvironmentShared(const EnvironmentShared&) = delete;
    EnvironmentShared& operator=(const EnvironmentShared&) = delete;

    void release() {
        if (--fHolders > 0) return;
        fSlot = nullptr;
        delete this;
    }

protected:
    explicit EnvironmentShared(void*& slot) : fSlot(slot) {}
    virtual ~EnvironmentShared() = default;

    // The slot's object, made with (slot, args...) when there is none yet;
    // null when it cannot be made or !valid() after making. T befriends this
    // class to keep its constructor private.
    template <typename T, typename... Args>
    static T* acquireIn(void*& slot, Args&&... args) {
        auto* shared = static_cast<T*>(static_cast<EnvironmentShared*>(slot));
        if (shared != nullptr) {
            shared->fHolders += 1;
            return shared;
        }
        shared = new (std::nothrow) T(slot, std::forward<Args>(args)...);
        if (shared == nullptr) return nullptr;
        if (!shared->valid()) {
            delete shared;
            return nullptr;
        }
        slot = static_cast<EnvironmentShared*>(shared);
        return shared;
    }

private:
    void*& fSlot;
    unsigned fHolders = 1;
};
