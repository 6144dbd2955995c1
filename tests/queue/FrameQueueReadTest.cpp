// Reader: empty and bad arguments, peeks, null destinations, the capacity cut,
// damaged headers and counts that do not cover the frame.
#include <cstring>
#include <string>

#include "LogCapture.h"
#include "QueueTestSupport.h"

namespace {

// Size of the data area in every test here: start positions such as 900, 940 and 980 are chosen
// against it, so that a frame's data or its header runs past the end and wraps to 0.
constexpr uint32_t kSize = 1000;

class FrameQueueReadTest : public QueueTest {
protected:
    void SetUp() override { createQueue(kSize); }

    // Fills every byte with 0xAB, so a test can tell whether a read wrote into the record at all.
    FRAME_INFO_T sentinelInfo() {
        FRAME_INFO_T info;
        memset(&info, 0xAB, sizeof info);
        return info;
    }

    // Writes the marker's bytes over bytes 8 to 11 of the header that starts at headerStart, in
    // host byte order; the modulo keeps the offsets inside the ring.
    void corruptMarkerAt(uint32_t headerStart, uint32_t marker) {
        uint8_t bytes[4];
        memcpy(bytes, &marker, sizeof bytes);
        for (uint32_t i = 0; i < 4; ++i) fQueue.pBuffer[(headerStart + 8 + i) % kSize] = bytes[i];
    }

    // A damaged queue must be reset as well as emptied: counts and positions back to 0 and the
    // whole data area zeroed, so old bytes cannot later be read as a frame.
    void expectEmptiedAndZeroed() {
        EXPECT_EQ(0u, header().totalsize);
        EXPECT_EQ(0u, header().readpos);
        EXPECT_EQ(0u, header().writepos);
        EXPECT_EQ(0u, header().cache_frames);
        EXPECT_TRUE(FrameQueue_IsEmpty(&fQueue));
        std::vector<uint8_t> zeros(kSize, 0);
        EXPECT_EQ(0, memcmp(zeros.data(), fQueue.pBuffer, kSize));
    }
};

// Reads on an empty queue (taking and peeking) and reads with a null queue or record fail with -1
// and write no log line; the frame written in between is still held.
TEST_F(FrameQueueReadTest, EmptyQueueAndBadArgumentsGiveNoFrameAndNoLogLine) {
    FRAME_INFO_T info = sentinelInfo();
    uint8_t type = 0x55;
    auto lines = captureLog([&] {
        EXPECT_EQ(-1, FrameQueue_Read(&fQueue, &info, &type, nullptr, 0, 1));
        EXPECT_EQ(-1, FrameQueue_Read(&fQueue, &info, &type, nullptr, 0, 0));
        ASSERT_EQ(0, writeFrame(&fQueue, makeFrame(10, 1)));
        EXPECT_EQ(-1, FrameQueue_Read(nullptr, &info, &type, nullptr, 0, 1));
        EXPECT_EQ(-1, FrameQueue_Read(&fQueue, nullptr, &type, nullptr, 0, 1));
    });
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(0x55, type);
    EXPECT_EQ(kHeaderBytes + 10, header().totalsize);
}

// start is where the frame's header goes, 0 meaning a fresh ring; wantResult is what the peek is
// expected to return.
struct PeekCase {
    const char* label;
    uint32_t start;
    bool withType;
    int wantResult;
};

std::ostream& operator<<(std::ostream& out, const PeekCase& c) { return out << c.label; }

class PeekTest : public FrameQueueReadTest, public ::testing::WithParamInterface<PeekCase> {};

// A peek (last argument 0) never copies data into dest, even when one is given. It fills the
// record and the type only when a type output is passed, and leaves the frame in place.
TEST_P(PeekTest, LeavesTheFrameAndDeliversTheRecordOnlyWithATypeOutput) {
    const PeekCase& c = GetParam();
    if (c.start > 0) startWritesAt(&fQueue, c.start);
    TestFrame frame = makeFrame(100, 3, 0x7701, kVideo);
    ASSERT_EQ(0, writeFrame(&fQueue, frame));
    if (c.start > 0) dropFiller(&fQueue);
    QUEUE_HEADER_T before = header();

    FRAME_INFO_T info = sentinelInfo();
    FRAME_INFO_T untouched = info;
    uint8_t type = 0x55;
    std::vector<uint8_t> dest(100, 0xEE);
    EXPECT_EQ(c.wantResult, FrameQueue_Read(&fQueue, &info, c.withType ? &type : nullptr, dest.data(), 100, 0));

    if (c.withType) {
        // The frame went in with 0x7701 and comes out as type 0x01, only the low byte.
        EXPECT_EQ(0x01, type);
        EXPECT_EQ(0, memcmp(&info, &frame.info, sizeof info));
    } else {
        EXPECT_EQ(0x55, type);
        EXPECT_EQ(0, memcmp(&info, &untouched, sizeof info));
    }
    EXPECT_EQ(std::vector<uint8_t>(100, 0xEE), dest);
    // read_stamp is taken from the header after the peek, so the comparison ignores it and every
    // other field must be as before.
    before.read_stamp = header().read_stamp;
    EXPECT_EQ(0, memcmp(&before, &header(), sizeof before));
    expectNextFrame(&fQueue, frame);
}

INSTANTIATE_TEST_SUITE_P(Cases, PeekTest,
                         ::testing::Values(PeekCase{"WholeHeaderWithType", 0, true, 0},
                                           PeekCase{"WholeHeaderWithoutType", 0, false, 0},
                                           PeekCase{"SplitHeaderWithType", 980, true, 1000},
                                           PeekCase{"SplitHeaderWithoutType", 980, false, 1000}),
                         [](const ::testing::TestParamInfo<PeekCase>& info) { return std::string(info.param.label); });

// Capacity 1000 with a null destination still takes the first frame out. cache_frames drops to 0
// because the second frame was made without kVideo and is not counted.
TEST_F(FrameQueueReadTest, NullDestinationTakesTheFrameOutAndStillDeliversItsRecord) {
    TestFrame first = makeFrame(100, 1, 0, kVideo);
    TestFrame second = makeFrame(30, 2);
    ASSERT_EQ(0, writeFrame(&fQueue, first));
    ASSERT_EQ(0, writeFrame(&fQueue, second));
    FRAME_INFO_T info = sentinelInfo();
    EXPECT_EQ(0, FrameQueue_Read(&fQueue, &info, nullptr, nullptr, 1000, 1));
    EXPECT_EQ(0, memcmp(&info, &first.info, sizeof info));
    EXPECT_EQ(kHeaderBytes + 30, header().totalsize);
    EXPECT_EQ(0u, header().cache_frames);
    expectNextFrame(&fQueue, second);
}

// cache_frames counts video frames only: 2 after video, audio, video, and it drops only when a
// video frame is read.
TEST_F(FrameQueueReadTest, ReadingVideoLowersCachedFramesAndAudioDoesNot) {
    ASSERT_EQ(0, writeFrame(&fQueue, makeFrame(10, 1, 0, kVideo)));
    ASSERT_EQ(0, writeFrame(&fQueue, makeFrame(10, 2, 0, kAudio)));
    ASSERT_EQ(0, writeFrame(&fQueue, makeFrame(10, 3, 0, kVideo)));
    EXPECT_EQ(2u, header().cache_frames);
    expectNextFrame(&fQueue, makeFrame(10, 1, 0, kVideo));
    EXPECT_EQ(1u, header().cache_frames);
    expectNextFrame(&fQueue, makeFrame(10, 2, 0, kAudio));
    EXPECT_EQ(1u, header().cache_frames);
    expectNextFrame(&fQueue, makeFrame(10, 3, 0, kVideo));
    EXPECT_EQ(0u, header().cache_frames);
}

struct CutCase {
    const char* label;
    uint32_t start;
    uint32_t capacity;
    int wantResult;
};

std::ostream& operator<<(std::ostream& out, const CutCase& c) { return out << c.label; }

class CapacityCutTest : public FrameQueueReadTest, public ::testing::WithParamInterface<CutCase> {};

// dest is 120 bytes of 0xEE. Any byte past what was copied that changes shows a write beyond
// capacity. The whole 100-byte frame leaves the queue in every case, and the next frame must be
// intact.
TEST_P(CapacityCutTest, CopiesAtMostCapacityAndTakesTheWholeFrameOut) {
    const CutCase& c = GetParam();
    if (c.start > 0) startWritesAt(&fQueue, c.start);
    TestFrame longFrame = makeFrame(100, 4);
    TestFrame next = makeFrame(20, 5);
    ASSERT_EQ(0, writeFrame(&fQueue, longFrame));
    ASSERT_EQ(0, writeFrame(&fQueue, next));
    if (c.start > 0) dropFiller(&fQueue);

    std::vector<uint8_t> dest(120, 0xEE);
    FRAME_INFO_T info{};
    EXPECT_EQ(c.wantResult, FrameQueue_Read(&fQueue, &info, nullptr, dest.data(), c.capacity, 1));
    EXPECT_EQ(100u, info.length);  // the caller learns what was cut
    // For example, capacity 40 copies 40 bytes, 120 copies 100, and 0 copies none.
    uint32_t copied = c.capacity < 100 ? c.capacity : 100;
    for (uint32_t i = 0; i < dest.size(); ++i)
        ASSERT_EQ(i < copied ? longFrame.data[i] : 0xEE, dest[i]) << "byte " << i;
    EXPECT_EQ(kHeaderBytes + 20, header().totalsize);
    expectNextFrame(&fQueue, next);
}

// At 980 only 20 bytes are left before the end, so the header itself crosses it. That case expects
// 1000 where the others expect 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, CapacityCutTest,
    ::testing::Values(CutCase{"OnePiece", 0, 40, 0}, CutCase{"NothingWithZeroCapacity", 0, 0, 0},
                      CutCase{"ExactCapacity", 0, 100, 0},
                      CutCase{"WrappedCutInFirstPiece", 940, 5, 0},   // pieces of 8 and 92
                      CutCase{"WrappedCutInSecondPiece", 940, 50, 0},
                      CutCase{"WrappedWhole", 940, 120, 0},
                      CutCase{"SplitHeader", 980, 30, 1000}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.label); });

// marker is written over the oldest frame's header. consume picks taking or peeking, and wantHex
// is the expected log line with the marker's four bytes.
struct DamageCase {
    const char* label;
    uint32_t marker;
    int consume;
    bool withType;
    const char* wantHex;
};

std::ostream& operator<<(std::ostream& out, const DamageCase& c) { return out << c.label; }

class DamagedHeaderTest : public FrameQueueReadTest, public ::testing::WithParamInterface<DamageCase> {};

// Three 100-byte video frames from position 200 give the counts in the first expected line: 3
// frames and 456 bytes, 152 per frame with its header.
TEST_P(DamagedHeaderTest, WholeHeaderWithBadMarkerEmptiesTheQueue) {
    const DamageCase& c = GetParam();
    startWritesAt(&fQueue, 200);
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(0, writeFrame(&fQueue, makeFrame(100, i, 1, kVideo)));
    dropFiller(&fQueue);
    corruptMarkerAt(200, c.marker);

    FRAME_INFO_T info{};
    uint8_t type = 0;
    auto lines = captureLog([&] {
        // The read fails and empties the queue even when it is only a peek.
        EXPECT_EQ(-1, FrameQueue_Read(&fQueue, &info, c.withType ? &type : nullptr, nullptr, 0, c.consume));
    });
    EXPECT_EQ(lines, (std::vector<LogLine>{{3, "标志位错误... 缓存视频帧:3  字节数:456  清空队列"},
                                           {3, c.wantHex},
                                           {3, "111标志位错误... 缓存视频帧:0  字节数:0"},
                                           {3, "标志位错误.. 清空队列..  readpos: 0"}}));
    expectEmptiedAndZeroed();

    // The writer starts again from a clean ring.
    TestFrame after = makeFrame(10, 9);
    // After the reset the writer starts at 0 again, so writepos is just this frame's header and
    // data.
    ASSERT_EQ(0, writeFrame(&fQueue, after));
    EXPECT_EQ(kHeaderBytes + 10, header().writepos);
    expectNextFrame(&fQueue, after);
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedHeaderTest,
                         ::testing::Values(DamageCase{"ConsumeZeroMarker", 0, 1, false, "00 00 00 00"},
                                           DamageCase{"ConsumeWithType", 0x12345678, 1, true, "12 34 56 78"},
                                           DamageCase{"PeekWithType", 0x0FFFFFFE, 0, true, "0F FF FF FE"},
                                           DamageCase{"PeekWithoutType", 0, 0, false, "00 00 00 00"}),
                         [](const ::testing::TestParamInfo<DamageCase>& info) {
                             return std::string(info.param.label);
                         });

// A bad marker in a header split at 980 gives a single different log line. Neither the record nor
// the type is filled, and the queue is emptied as with a whole header.
TEST_F(FrameQueueReadTest, SplitHeaderWithBadMarkerEmptiesTheQueueOnConsumeAndPeek) {
    // The first pass ends with the queue emptied and zeroed, so the peek pass starts again from a
    // clean ring.
    for (int consume : {1, 0}) {
        SCOPED_TRACE(consume);
        startWritesAt(&fQueue, 980);
        ASSERT_EQ(0, writeFrame(&fQueue, makeFrame(100, 1, 1, kVideo)));
        dropFiller(&fQueue);
        corruptMarkerAt(980, 0);
        FRAME_INFO_T info = sentinelInfo();
        FRAME_INFO_T untouched = info;
        uint8_t type = 0x55;
        auto lines = captureLog([&] { EXPECT_EQ(-1, FrameQueue_Read(&fQueue, &info, &type, nullptr, 0, consume)); });
        EXPECT_EQ(lines, (std::vector<LogLine>{{3, "SSQ_标志符错误..."}}));
        EXPECT_EQ(0, memcmp(&info, &untouched, sizeof info));  // no damaged record handed out
        EXPECT_EQ(0x55, type);
        expectEmptiedAndZeroed();
    }
}

// The test callback for a conditional read: context points to the wanted stamp, and only a frame
// with that stamp passes.
bool sameStamp(void* context, const FRAME_INFO_T* frame) { return frame->stamp == *static_cast<uint32_t*>(context); }

// A conditional read takes the oldest frame only when the test passes it: a
// declined frame stays whole and in place, also with its header split across
// the end; a damaged header empties the queue as a plain read does.
TEST_F(FrameQueueReadTest, ConditionalReadTakesOnlyAFrameThatPasses) {
    // Each pass holds frames stamped 11 and 12. Asking for 12 declines the oldest one and must
    // change neither the header nor dest.
    for (uint32_t start : {0u, 980u}) {
        SCOPED_TRACE(start);
        if (start > 0) startWritesAt(&fQueue, start);
        TestFrame first = makeFrame(100, 1, 1, kVideo);
        first.info.stamp = 11;
        TestFrame second = makeFrame(60, 2, 0, kVideo);
        second.info.stamp = 12;
        ASSERT_EQ(0, writeFrame(&fQueue, first));
        ASSERT_EQ(0, writeFrame(&fQueue, second));
        if (start > 0) dropFiller(&fQueue);
        const QUEUE_HEADER_T before = header();

        uint32_t wanted = 12;
        FRAME_INFO_T info{};
        std::vector<uint8_t> dest(200, 0xEE);
        EXPECT_EQ(kFrameQueueReadDeclined, FrameQueue_ReadIf(&fQueue, sameStamp, &wanted, &info, dest.data(), 200));
        EXPECT_EQ(0, memcmp(&before, &header(), sizeof before));
        EXPECT_EQ(0xEE, dest[0]);

        wanted = 11;
        // Asking for 11 takes the oldest frame. As with a plain read, the result is 1000 when its
        // header was split at 980, and 0 otherwise.
        EXPECT_EQ(start > 0 ? 1000 : 0, FrameQueue_ReadIf(&fQueue, sameStamp, &wanted, &info, dest.data(), 200));
        EXPECT_EQ(100u, info.length);
        EXPECT_EQ(0, memcmp(first.data.data(), dest.data(), 100));
        expectNextFrame(&fQueue, second);
        EXPECT_EQ(-1, FrameQueue_ReadIf(&fQueue, sameStamp, &wanted, &info, dest.data(), 200)) << "empty";
    }
    // A null queue and null arguments give -1, not a decline.
    EXPECT_EQ(-1, FrameQueue_ReadIf(&fQueue, nullptr, nullptr, nullptr, nullptr, 0));

    startWritesAt(&fQueue, 980);
    ASSERT_EQ(0, writeFrame(&fQueue, makeFrame(100, 1, 1, kVideo)));
    dropFiller(&fQueue);
    corruptMarkerAt(980, 0);
    uint32_t any = 0;
    FRAME_INFO_T info{};
    captureLog([&] { EXPECT_EQ(-1, FrameQueue_ReadIf(&fQueue, sameStamp, &any, &info, nullptr, 0)); });
    expectEmptiedAndZeroed();
}

// wantLine is the one level-2 line expected for this layout: 0 keeps header and data in one piece,
// 900 lets the data wrap, and 980 splits the header.
struct ShortCountCase {
    const char* label;
    uint32_t start;
    const char* wantLine;
};

std::ostream& operator<<(std::ostream& out, const ShortCountCase& c) { return out << c.label; }

class ShortCountTest : public FrameQueueReadTest, public ::testing::WithParamInterface<ShortCountCase> {};

// The frame takes 252 bytes with its header, as the expected lines show, but totalsize is cut to
// 100. The read must refuse with -1 and change no header field.
TEST_P(ShortCountTest, CountsThatDoNotCoverTheFrameLeaveItInTheQueue) {
    const ShortCountCase& c = GetParam();
    if (c.start > 0) startWritesAt(&fQueue, c.start);
    TestFrame frame = makeFrame(200, 6, 0, kVideo);
    ASSERT_EQ(0, writeFrame(&fQueue, frame));
    if (c.start > 0) dropFiller(&fQueue);
    header().totalsize = 100;  // damaged count
    QUEUE_HEADER_T before = header();

    FRAME_INFO_T info{};
    std::vector<uint8_t> dest(200);
    auto lines = captureLog([&] { EXPECT_EQ(-1, FrameQueue_Read(&fQueue, &info, nullptr, dest.data(), 200, 1)); });
    EXPECT_EQ(lines, (std::vector<LogLine>{{2, c.wantLine}}));
    EXPECT_EQ(0, memcmp(&before, &header(), sizeof before));

    // With the true count back, the same frame comes out whole, so the refusal took nothing.
    header().totalsize = kHeaderBytes + 200;
    expectNextFrame(&fQueue, frame);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShortCountTest,
    ::testing::Values(ShortCountCase{"DataInOnePiece", 0, "数据量不够... 总字节数[100]<帧长[252]. 读位置:0 / 1000"},
                      ShortCountCase{"DataWrapping", 900, "总字节数<帧长+sizeof(SS_BUF_T).."},
                      ShortCountCase{"HeaderSplit", 980, "数据量不够... 总字节数[100]<帧长[252]. 读位置:980 / 1000"}),
    [](const ::testing::TestParamInfo<ShortCountCase>& info) { return std::string(info.param.label); });

// A read position equal to the area size is taken as 0: the read logs one level-0 line, reads the
// frame from the start, and leaves readpos just past it.
TEST_F(FrameQueueReadTest, ReadPosAtTheEndIsResetWithALevelZeroLine) {
    startWritesAt(&fQueue, kSize);
    TestFrame frame = makeFrame(50, 8);
    // The write at the end of the area is captured only to keep its log lines out of the line
    // checked below.
    captureLog([&] { ASSERT_EQ(0, writeFrame(&fQueue, frame)); });
    dropFiller(&fQueue);
    header().readpos = kSize;  // the same place as 0
    std::vector<LogLine> lines = captureLog([&] { expectNextFrame(&fQueue, frame); });
    EXPECT_EQ(lines, (std::vector<LogLine>{{0, "重置读位置[1000 / 1000].."}}));
    EXPECT_EQ(kHeaderBytes + 50, header().readpos);
}

}  // namespace
