// The log throttle on a simulated clock: one line per second and kind, each
// run of left-out lines closed by one count line (when the next line is let
// through, by the flush, or when the owner closes), from several threads too.
#include "log/LogThrottle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "log/Log.h"

namespace {

std::atomic<int64_t> gNowMs{0};
int64_t simulatedNow() { return gNowMs.load(); }

const LogThrottleKind kKinds[] = {{LOG_WARN, "Beyond the buffer size.."}, {LOG_DEBUG, "Delete the queue history"}};

class LogThrottleTest : public ::testing::Test {
protected:
    void SetUp() override {
        gNowMs = 1000000;
        LogThrottle_SetClockForTest(simulatedNow);
    }
    void TearDown() override { LogThrottle_SetClockForTest(nullptr); }
};

LogLine countLine(int level, int owner, unsigned count, const std::string& label) {
    std::string prefix = owner >= 0 ? "channel " + std::to_string(owner) + ": " : "";
    return {level, prefix + std::to_string(count) + " more \"" + label + "\" lines left out"};
}

// A frame every 10 ms for 5 s, the server loop's flush after each; then the
// flood stops and the flush alone closes the last run.
TEST_F(LogThrottleTest, FloodOfFiveSecondsWritesOneLinePerSecondEachRunClosedByItsCount) {
    LogThrottles<2> group(kKinds, 7);
    std::vector<LogLine> lines = captureLog([&] {
        for (int step = 0; step < 500; ++step) {
            group.write(0, "Beyond the buffer size.. step %d\n", step);
            if (step == 3) group.write(1, "Delete the queue history %d\n", step);
            LogThrottle_Flush();
            gNowMs += 10;
        }
        gNowMs += 500;  // 5.5 s: the last run's second is over
        LogThrottle_Flush();
        LogThrottle_Flush();  // nothing more to say
    });
    const std::vector<LogLine> want{
        {1, "Beyond the buffer size.. step 0"},
        {2, "Delete the queue history 3"},
        countLine(1, 7, 99, "Beyond the buffer size.."), {1, "Beyond the buffer size.. step 100"},
        countLine(1, 7, 99, "Beyond the buffer size.."), {1, "Beyond the buffer size.. step 200"},
        countLine(1, 7, 99, "Beyond the buffer size.."), {1, "Beyond the buffer size.. step 300"},
        countLine(1, 7, 99, "Beyond the buffer size.."), {1, "Beyond the buffer size.. step 400"},
        countLine(1, 7, 99, "Beyond the buffer size.."),
    };
    EXPECT_EQ(want, lines);
}

TEST_F(LogThrottleTest, FlushClosesRunsWhoseSecondIsOverAndRunsAtMostOncePerSecond) {
    LogThrottles<2> group(kKinds, -1);
    const int64_t start = gNowMs;
    auto at = [start](int64_t ms) { gNowMs = start + ms; };
    std::vector<LogLine> lines = captureLog([&] {
        group.write(0, "first\n");
        group.write(0, "left out\n");
        at(600);
        LogThrottle_Flush();  // the run's second is not over
        Log_Write(LOG_INFO, "0.6 s\n");
        at(700);
        group.write(1, "other kind\n");
        group.write(1, "left out\n");
        at(1000);
        LogThrottle_Flush();  // kind 0 is due, but the last flush was 0.4 s ago
        Log_Write(LOG_INFO, "1.0 s\n");
        at(1600);
        LogThrottle_Flush();  // kind 0 closed; kind 1 not yet due
        Log_Write(LOG_INFO, "1.6 s\n");
        at(1700);
        group.write(0, "second\n");  // no count line: the flush closed the run
        at(2600);
        LogThrottle_Flush();
    });
    EXPECT_EQ(lines, (std::vector<LogLine>{{1, "first"},
                                           {0, "0.6 s"},
                                           {2, "other kind"},
                                           {0, "1.0 s"},
                                           countLine(1, -1, 1, "Beyond the buffer size.."),
                                           {0, "1.6 s"},
                                           {1, "second"},
                                           countLine(2, -1, 1, "Delete the queue history")}));
}

TEST_F(LogThrottleTest, ClosingWritesTheCountsStillDueAndAGroupCanBeReopened) {
    auto group = std::make_unique<LogThrottles<2>>(kKinds, 3);
    std::vector<LogLine> lines = captureLog([&] {
        for (int i = 0; i < 4; ++i) group->write(1, "deleting %d\n", i);
        group->close();
        EXPECT_FALSE(group->admit(1));  // closed: refused, and not counted
        group->open(kKinds, 4);
        group->write(1, "reopened\n");
        group->write(1, "left out\n");
        group.reset();  // the destructor closes; the flush must not touch it afterwards
        gNowMs += 5000;
        LogThrottle_Flush();
    });
    EXPECT_EQ(lines, (std::vector<LogLine>{{2, "deleting 0"},
                                           countLine(2, 3, 3, "Delete the queue history"),
                                           {2, "reopened"},
                                           countLine(2, 4, 1, "Delete the queue history")}));
}

TEST_F(LogThrottleTest, KindsBeyondTheGroupAndUnopenedGroupsAreRefused) {
    LogThrottles<2> unopened;
    LogThrottles<2> group(kKinds, 1);
    std::vector<LogLine> lines = captureLog([&] {
        EXPECT_FALSE(unopened.admit(0));
        EXPECT_FALSE(group.admit(2));
        EXPECT_FALSE(group.admit(-1));
        unopened.write(0, "never\n");
        EXPECT_TRUE(group.admit(0));
    });
    EXPECT_TRUE(lines.empty());
}

// Several threads write one kind at once while the clock moves: every line is
// either written or counted exactly once.
TEST_F(LogThrottleTest, ConcurrentWritersLoseNoLineFromTheCounts) {
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 20000;
    LogThrottles<2> group(kKinds, 9);
    std::vector<LogLine> lines = captureLog([&] {
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&group, t] {
                for (int i = 0; i < kLinesEach; ++i) {
                    group.write(0, "line %d %d\n", t, i);
                    if (i % 50 == 0) gNowMs += 7;
                    if (t == 0 && i % 100 == 0) LogThrottle_Flush();
                }
            });
        }
        for (std::thread& writer : writers) writer.join();
        group.close();
    });
    uint64_t written = 0;
    uint64_t counted = 0;
    for (const LogLine& line : lines) {
        unsigned count = 0;
        if (sscanf(line.text.c_str(), "channel 9: %u more", &count) == 1)
            counted += count;
        else
            ++written;
    }
    EXPECT_EQ(static_cast<uint64_t>(kThreads) * kLinesEach, written + counted);
    // About 4 * 20000 / 50 * 7 ms = 11 s simulated: some dozen lines, not thousands.
    EXPECT_LE(written, 30u);
}

}  // namespace
