// The event loop's interface: delayed tasks, socket handlers, event triggers.
#pragma once

#include <cstddef>
#include <cstdint>

typedef void TaskFunc(void* clientData);

// Names a scheduled delayed task; null when none. It holds 64 bits whatever
// the pointer size: the queue packs a slot and that slot's generation into it,
// and a pointer-sized token would lose the generation on 32-bit targets (a
// token would then cancel nothing, and a stale one could match a later task).
class TaskToken {
public:
    TaskToken() = default;
    TaskToken(std::nullptr_t) {}
    explicit TaskToken(uint64_t value) : fValue(value) {}
    uint64_t value() const { return fValue; }
    friend bool operator==(TaskToken a, TaskToken b) { return a.fValue == b.fValue; }
    friend bool operator!=(TaskToken a, TaskToken b) { return a.fValue != b.fValue; }

private:
    uint64_t fValue = 0;
};
typedef unsigned EventTriggerId;
typedef void BackgroundHandlerProc(void* clientData, int mask);

#define SOCKET_READABLE (1 << 1)
#define SOCKET_WRITABLE (1 << 2)
#define SOCKET_EXCEPTION (1 << 3)

class TaskScheduler {
public:
    virtual ~TaskScheduler() = default;

    // Runs proc(clientData) once, at least `microseconds` from now.
    virtual TaskToken scheduleDelayedTask(int64_t microseconds, TaskFunc* proc,
                                          void* clientData) = 0;
    // The same for a task that may run late: it never shortens the loop's wait,
    // so it runs at the first step that ends once it is due (at most one
    // scheduler tick late on an idle loop). For periodic work that need not
    // wake the thread of its own, such as RTCP reports.
    virtual TaskToken scheduleLazyTask(int64_t microseconds, TaskFunc* proc, void* clientData) {
        return scheduleDelayedTask(microseconds, proc, clientData);
    }
    // Cancels a pending task (a null or stale token is fine) and clears the token.
    virtual void unscheduleDelayedTask(TaskToken& prevTask) = 0;
    void rescheduleDelayedTask(TaskToken& task, int64_t microseconds, TaskFunc* proc,
                               void* clientData) {
        unscheduleDelayedTask(task);
        task = scheduleDelayedTask(microseconds, proc, clientData);
    }

    // conditionSet 0 (or a null proc) removes the socket's handler.
    virtual void setBackgroundHandling(int socketNum, int conditionSet,
                                       BackgroundHandlerProc* handlerProc, void* clientData) = 0;
    void disableBackgroundHandling(int socketNum) {
        setBackgroundHandling(socketNum, 0, nullptr, nullptr);
    }
    virtual void moveSocketHandling(int oldSocketNum, int newSocketNum) = 0;

    // Runs steps until *watchVariable becomes non-zero (forever when null), or a
    // step fails.
    virtual void doEventLoop(char volatile* watchVariable = nullptr) = 0;

    // Event triggers: at most 32; triggerEvent may be called from any thread.
    virtual EventTriggerId createEventTrigger(TaskFunc* eventHandlerProc) = 0;
    virtual void deleteEventTrigger(EventTriggerId eventTriggerId) = 0;
    virtual void triggerEvent(EventTriggerId eventTriggerId, void* clientData = nullptr) = 0;

protected:
    TaskScheduler() = default;
};
