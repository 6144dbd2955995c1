// The queue's per-frame log lines on a simulated clock: a full queue that
// nobody reads logs about one line per second per kind, each run closed by a
// count line; the reader's own lines are written as they always were.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "LogCapture.h"
#include "QueueTestSupport.h"
#include "log/LogThrottle.h"

namespace {

std::atomic<int64_t> gNowMs{0};
int64_t simulatedNow() { return gNowMs.load(); }
// Moves a whole second at each reading: no line is ever left out.
int64_t secondPerReading() { return gNowMs += 1000; }

class QueueLogThrottleTest : public QueueTest {
protected:
    void SetUp() override {
        gNowMs = 1000000;
        LogThrottle_SetClockForTest(simulatedNow);
    }
    void TearDown() override {
        QueueTest::TearDown();
        LogThrottle_SetClockForTest(nullptr);
    }
};

struct CountLine {
    bool parsed = false;
    unsigned count = 0;
    std::string label;
};

CountLine parseCountLine(const std::string& text, int channel) {
    CountLine line;
    std::string prefix = "channel " + std::to_string(channel) + ": ";
    const std::string middle = " more \"";
    const std::string suffix = "\" lines left out";
    if (text.compare(0, prefix.size(), prefix) != 0) return line;
    size_t at = text.find(middle, prefix.size());
    if (at == std::string::npos || text.size() < suffix.size() ||
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
        return line;
    if (sscanf(text.c_str() + prefix.size(), "%u", &line.count) != 1) return line;
    line.label = text.substr(at + middle.size(), text.size() - suffix.size() - at - middle.size());
    line.parsed = true;
    return line;
}

// The kinds a full queue logs, by the leading words of their lines.
const char* const kFloodKinds[] = {"Beyond the buffer size..", "Delete the queue history......",
                                   "Total:   delete frames", "get frame data failed from queue.",
                                   "从头开始写..", "22222Header位于缓存尾,帧数据位于缓存首.."};

std::string kindOf(const std::string& text) {
    for (const char* kind : kFloodKinds)
        if (text.compare(0, strlen(kind), kind) == 0) return kind;
    return "";
}

// 25 frames a second for 5 s into a 64 KiB queue that nobody reads, every
// third one of type 1 (where a deletion may stop); the server loop's flush
// after each frame, then 2 s more.
std::vector<LogLine> floodFullQueue(int64_t (*clock)()) {
    LogThrottle_SetClockForTest(clock);
    FRAME_QUEUE_T queue{};
    EXPECT_EQ(0, FrameQueue_Create(&queue, 6, 64 * 1024));
    std::vector<LogLine> lines = captureLog([&] {
        for (uint32_t i = 0; i < 125; ++i) {
            writeFrame(&queue, makeFrame(3000 + i % 7 * 300, i, i % 3 == 0 ? 1 : 0, kVideo));
            LogThrottle_Flush();
            gNowMs += 40;
        }
        gNowMs += 2000;
        LogThrottle_Flush();
    });
    FrameQueue_Destroy(&queue);
    return lines;
}

TEST_F(QueueLogThrottleTest, FullQueueWrittenForFiveSecondsLogsAboutFiveLinesPerKindEachRunClosedByItsCount) {
    std::map<std::string, size_t> unthrottled;
    std::map<std::string, int> levels;
    for (const LogLine& line : floodFullQueue(secondPerReading)) {
        std::string kind = kindOf(line.text);
        ASSERT_FALSE(kind.empty()) << line;
        unthrottled[kind] += 1;
        levels[kind] = line.level;
    }
    // The flood is real: several lines a second of each deletion kind.
    for (const char* kind : {"Beyond the buffer size..", "Delete the queue history......", "Total:   delete frames"})
        ASSERT_GE(unthrottled[kind], 30u) << kind;

    struct Seen {
        size_t written = 0;
        size_t counted = 0;
        bool lastWasCount = false;
    };
    std::map<std::string, Seen> seen;
    for (const LogLine& line : floodFullQueue(simulatedNow)) {
        CountLine count = parseCountLine(line.text, 6);
        Seen& s = seen[count.parsed ? count.label : kindOf(line.text)];
        ASSERT_TRUE(unthrottled.count(count.parsed ? count.label : kindOf(line.text))) << line;
        if (count.parsed) {
            EXPECT_FALSE(s.lastWasCount) << "two count lines for one run: " << line;
            EXPECT_EQ(levels[count.label], line.level) << line;
            EXPECT_GT(count.count, 0u);
            s.counted += count.count;
            s.lastWasCount = true;
        } else {
            s.written += 1;
            s.lastWasCount = false;
        }
    }
    for (const auto& [kind, total] : unthrottled) {
        SCOPED_TRACE(kind);
        const Seen& s = seen[kind];
        EXPECT_GE(s.written, 1u);
        EXPECT_LE(s.written, 5u);
        EXPECT_EQ(total, s.written + s.counted);
        EXPECT_EQ(s.written < total, s.lastWasCount);  // the last run is closed too
    }
}

// The write lands with its header just before the end (a writer's line), the
// read finds the data at the start (the reader's line); three times within
// one second, with a frame too long for the queue each time.
TEST_F(QueueLogThrottleTest, ReaderLinesAreWrittenEveryTimeWhileTheWritersRepeatsAreCounted) {
    createQueue(1000);
    std::vector<LogLine> lines = captureLog([&] {
        for (uint32_t i = 0; i < 3; ++i) {
            startWritesAt(&fQueue, 948);
            TestFrame frame = makeFrame(100, i, 1, kVideo);
            ASSERT_EQ(0, writeFrame(&fQueue, frame));
            dropFiller(&fQueue);
            expectNextFrame(&fQueue, frame);
            EXPECT_EQ(-1, writeFrame(&fQueue, makeFrame(1001, 9)));
        }
        gNowMs += 1000;
        LogThrottle_Flush();
    });
    const LogLine readerLine{2, "111尾有部分数据... 首有部分数据... remain<=0: 0"};
    EXPECT_EQ(lines, (std::vector<LogLine>{
                         {2, "22222Header位于缓存尾,帧数据位于缓存首..  writepos: 100"},
                         readerLine,
                         {1, "Buffer too low.. Current Frame Size: 1001\tBuffer Size: 1000"},
                         readerLine,
                         readerLine,
                         {1, "channel 5: 2 more \"Buffer too low..\" lines left out"},
                         {2, "channel 5: 2 more \"22222Header位于缓存尾,帧数据位于缓存首..\" lines left out"},
                     }));
}

TEST_F(QueueLogThrottleTest, DestroyingTheQueueWritesTheCountsStillDue) {
    createQueue(1000);
    std::vector<LogLine> lines = captureLog([&] {
        for (int i = 0; i < 4; ++i) writeFrame(&fQueue, makeFrame(2000, 1));
        FrameQueue_Destroy(&fQueue);
        fCreated = false;
    });
    EXPECT_EQ(lines, (std::vector<LogLine>{{1, "Buffer too low.. Current Frame Size: 2000\tBuffer Size: 1000"},
                                           {1, "channel 5: 3 more \"Buffer too low..\" lines left out"}}));
}

}  // namespace
