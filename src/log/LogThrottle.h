// Rate limit for log lines that can repeat for every frame (a full queue, a
// push the server refuses): each kind of message of one owner is written at
// most once per second; the lines left out meanwhile are told by ONE count
// line, written before the next line of that kind is let through, or by
// LogThrottle_Flush once the second has passed, or when the owner closes its
// group. No log line is ever written while the throttle's own lock is held,
// and the throttle takes no lock and allocates nothing for a line it passes
// or leaves out (a lock is taken once per run of left-out lines).
//
// The count line, at the level of the message it stands for:
//   "channel 5: 1234 more \"Beyond the buffer size..\" lines left out"
// ("channel N: " only when the owner has a number >= 0).
#pragma once

#include <atomic>
#include <cstdint>

// Shortest time between two written lines of one kind.
constexpr int64_t kLogThrottleIntervalMs = 1000;

// One kind of message: the level it is written at and the words that name it
// in its count line (static text, usually the message's leading words).
struct LogThrottleKind {
    int level;
    const char* label;
};

// Throttle state of one kind of message; all zero is ready.
struct LogThrottleState {
    std::atomic<int64_t> quiet_until_ms{0};  // no line of the kind before this time
    std::atomic<uint32_t> left_out{0};       // lines left out since the last count line
};

// The throttled kinds of one owner. Owners embed a LogThrottles<N>.
// open() before the first line; close() (or the destructor) writes the count
// lines still due and must not race with admit()/write() on the same group.
// admit() and write() may be called from any number of threads at once.
class LogThrottleGroup {
public:
    // kinds: `count` entries (see the LogThrottles size) with static storage;
    // owner: the number named in the count lines (a channel id), or -1.
    // Reopening closes first.
    void open(const LogThrottleKind* kinds, int owner);
    void close();

    // True when a line of `kind` is to be written now; a count line that is
    // due for this kind has then been written already. False: left out (and
    // counted). A kind beyond the group, or a group not opened, is refused.
    bool admit(int kind);
    // admit(), then the line with printf conventions at the kind's level.
    void write(int kind, const char* format, ...) __attribute__((format(printf, 3, 4)));

    LogThrottleGroup(const LogThrottleGroup&) = delete;
    LogThrottleGroup& operator=(const LogThrottleGroup&) = delete;

protected:
    LogThrottleGroup(LogThrottleState* states, int count) : fStates(states), fCount(count) {}
    ~LogThrottleGroup() = default;  // the owner's type closes while its states live

private:
    friend struct LogThrottleRegistry;
    void noteRunStarted();

    LogThrottleState* const fStates;
    const int fCount;
    const LogThrottleKind* fKinds = nullptr;
    int fOwner = -1;
    // The flush's list of groups with a run of left-out lines; guarded by the registry's lock.
    LogThrottleGroup* fPrev = nullptr;
    LogThrottleGroup* fNext = nullptr;
    bool fListed = false;
};

template <int N>
class LogThrottles : public LogThrottleGroup {
public:
    LogThrottles() : LogThrottleGroup(fSlots, N) {}
    LogThrottles(const LogThrottleKind* kinds, int owner) : LogThrottleGroup(fSlots, N) { open(kinds, owner); }
    ~LogThrottles() { close(); }

private:
    LogThrottleState fSlots[N];
};

// Writes the count lines of runs whose second has passed, for every group.
// Cheap when nothing is left out; it does its work at most once per second
// however often it is called, so the server thread may call it every step.
void LogThrottle_Flush();

// The throttle's clock in milliseconds (monotonic).
int64_t LogThrottle_NowMs();
// Test hook: the clock the throttle reads from now on (null: the real one).
// Also lets the next flush run at once.
void LogThrottle_SetClockForTest(int64_t (*clock)());
