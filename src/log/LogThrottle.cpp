/*
 * Keeps each kind of repeated log line to one per interval and reports how many were left out. The
 * caller that wins a compare-exchange on quiet_until_ms writes; the others add to left_out, and
 * the first of a run links the group into a mutex-guarded registry. LogThrottle_Flush runs at most
 * once per interval, takes counts whose quiet time is over in batches, and writes them with the
 * lock released. close unlinks the group and writes its remaining counts; the clock can be
 * replaced for tests.
 */
#include "log/LogThrottle.h"

#include <time.h>

#include <cstdarg>
#include <mutex>

#include "log/Log.h"

namespace {

// Null means the monotonic clock is used.
std::atomic<int64_t (*)()> gTestClock{nullptr};
// Far enough in the past that the first flush runs, and no subtraction overflows.
constexpr int64_t kLongAgo = INT64_MIN / 4;
std::atomic<int64_t> gLastFlushMs{kLongAgo};
// Lets LogThrottle_Flush return without taking the lock when no group is listed; the release
// updates pair with its acquire load.
std::atomic<int> gListedGroups{0};

struct CountLine {
    int level;
    const char* label;
    // A negative owner gives a line with no channel prefix.
    int owner;
    uint32_t count;
};

void writeCountLine(const CountLine& line) {
    if (line.owner >= 0)
        Log_Write(line.level, "channel %d: %u more \"%s\" lines left out\n", line.owner, line.count, line.label);
    else
        Log_Write(line.level, "%u more \"%s\" lines left out\n", line.count, line.label);
}

int64_t monotonicMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // For example 5 s and 250000000 ns give 5250 ms.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

// The groups that have a run of left-out lines, for the flush.
struct LogThrottleRegistry {
    std::mutex lock;
    LogThrottleGroup* head = nullptr;

    // Never destroyed: owners may still close at exit.
    static LogThrottleRegistry& instance() {
        // Allocated and never freed, so no destructor runs at exit.
        static LogThrottleRegistry* registry = new LogThrottleRegistry;
        return *registry;
    }

    // The callers hold the lock.
    void link(LogThrottleGroup* group) {
        group->fPrev = nullptr;
        group->fNext = head;
        if (head != nullptr) head->fPrev = group;
        head = group;
        group->fListed = true;
        gListedGroups.fetch_add(1, std::memory_order_release);
    }

    void unlink(LogThrottleGroup* group) {
        if (group->fPrev != nullptr)
            group->fPrev->fNext = group->fNext;
        else
            head = group->fNext;
        if (group->fNext != nullptr) group->fNext->fPrev = group->fPrev;
        group->fPrev = group->fNext = nullptr;
        group->fListed = false;
        gListedGroups.fetch_sub(1, std::memory_order_release);
    }

    // Takes the counts of runs whose quiet time is over, up to `room` of them;
    // a group with nothing left out any more leaves the list.
    int collect(int64_t now, CountLine* lines, int room) {
        int taken = 0;
        // Stops once `lines` is full; groups not reached stay listed for the next batch.
        for (LogThrottleGroup* group = head; group != nullptr && taken < room;) {
            LogThrottleGroup* next = group->fNext;
            bool pending = false;
            for (int kind = 0; kind < group->fCount; ++kind) {
                LogThrottleState& state = group->fStates[kind];
                if (state.left_out.load(std::memory_order_relaxed) == 0) continue;
                // Counts that cannot be taken yet stay in place and keep the group listed.
                if (taken == room || now < state.quiet_until_ms.load(std::memory_order_relaxed)) {
                    pending = true;
                    continue;
                }
                // A winning admit may have taken the count since the load, so it can be zero here.
                uint32_t count = state.left_out.exchange(0, std::memory_order_relaxed);
                if (count > 0) {
                    const LogThrottleKind& k = group->fKinds[kind];
                    lines[taken++] = CountLine{k.level, k.label, group->fOwner, count};
                }
            }
            // A line left out after this point lists the group again (under this lock).
            if (!pending) unlink(group);
            group = next;
        }
        return taken;
    }
};

void LogThrottleGroup::open(const LogThrottleKind* kinds, int owner) {
    // Writes out any counts of the previous kinds before the states are reset.
    close();
    for (int kind = 0; kind < fCount; ++kind) {
        fStates[kind].quiet_until_ms.store(0, std::memory_order_relaxed);
        fStates[kind].left_out.store(0, std::memory_order_relaxed);
    }
    fOwner = owner;
    fKinds = kinds;
}

void LogThrottleGroup::close() {
    // A group that is not open has nothing to close, so a second close does nothing.
    if (fKinds == nullptr) return;
    {
        LogThrottleRegistry& registry = LogThrottleRegistry::instance();
        std::lock_guard<std::mutex> guard(registry.lock);
        // Unlinked first, so a later flush no longer walks this group.
        if (fListed) registry.unlink(this);
    }
    for (int kind = 0; kind < fCount; ++kind) {
        uint32_t count = fStates[kind].left_out.exchange(0, std::memory_order_relaxed);
        if (count > 0) writeCountLine(CountLine{fKinds[kind].level, fKinds[kind].label, fOwner, count});
    }
    // From here on admit drops lines without counting them.
    fKinds = nullptr;
}

void LogThrottleGroup::noteRunStarted() {
    LogThrottleRegistry& registry = LogThrottleRegistry::instance();
    std::lock_guard<std::mutex> guard(registry.lock);
    if (!fListed) registry.link(this);
}

bool LogThrottleGroup::admit(int kind) {
    // Lines of a closed group or an out-of-range kind are dropped and not counted.
    if (fKinds == nullptr || kind < 0 || kind >= fCount) return false;
    LogThrottleState& state = fStates[kind];
    const int64_t now = LogThrottle_NowMs();
    int64_t quietUntil = state.quiet_until_ms.load(std::memory_order_relaxed);
    // One thread wins the line of each second; the others count themselves out.
    if (now >= quietUntil &&
        state.quiet_until_ms.compare_exchange_strong(quietUntil, now + kLogThrottleIntervalMs,
                                                     std::memory_order_relaxed)) {
        // The winner reports the earlier run before its own line; at now 5000 it sets quiet time
        // to 5000 plus the interval, and callers before then only count.
        uint32_t count = state.left_out.exchange(0, std::memory_order_relaxed);
        if (count > 0) writeCountLine(CountLine{fKinds[kind].level, fKinds[kind].label, fOwner, count});
        return true;
    }
    // Only the step from zero to one takes the registry lock, once per run.
    if (state.left_out.fetch_add(1, std::memory_order_relaxed) == 0) noteRunStarted();
    return false;
}

void LogThrottleGroup::write(int kind, const char* format, ...) {
    // Checked before va_start, so dropped lines are never formatted.
    if (!admit(kind)) return;
    va_list args;
    va_start(args, format);
    Log_WriteV(fKinds[kind].level, format, args);
    va_end(args);
}

void LogThrottle_Flush() {
    if (gListedGroups.load(std::memory_order_acquire) == 0) return;
    const int64_t now = LogThrottle_NowMs();
    int64_t last = gLastFlushMs.load(std::memory_order_relaxed);
    if (now - last < kLogThrottleIntervalMs) return;
    // Only one thread per interval wins; the others return.
    if (!gLastFlushMs.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;

    LogThrottleRegistry& registry = LogThrottleRegistry::instance();
    constexpr int kRoom = 32;
    CountLine lines[kRoom];
    int taken;
    do {
        {
            std::lock_guard<std::mutex> guard(registry.lock);
            // The same `now` is used for every batch of this flush.
            taken = registry.collect(now, lines, kRoom);
        }
        // Written with no lock held.
        for (int i = 0; i < taken; ++i) writeCountLine(lines[i]);
    } while (taken == kRoom);
}

int64_t LogThrottle_NowMs() {
    int64_t (*clock)() = gTestClock.load(std::memory_order_acquire);
    return clock != nullptr ? clock() : monotonicMs();
}

void LogThrottle_SetClockForTest(int64_t (*clock)()) {
    gTestClock.store(clock, std::memory_order_release);
    // Resets the last flush so the next flush runs under the new clock.
    gLastFlushMs.store(kLongAgo, std::memory_order_relaxed);
}
