// Writer: argument checks, placement round the end of the data area, the
// index of recent video frames and the deletion of history.
#include <array>
#include <cstring>
#include <deque>
#include <random>
#include <string>

#include "LogCapture.h"
#include "QueueTestSupport.h"

namespace {

// Six 100-byte frames take 6 × (52 + 100) = 912 bytes of this area with their headers, so 88 bytes
// are left and a 150-byte frame does not fit.
constexpr uint32_t kSize = 1000;

class FrameQueueWriteTest : public QueueTest {
protected:
    // Every test in this fixture starts from an empty 1000-byte queue; a test that needs another
    // size destroys it and creates its own.
    void SetUp() override { createQueue(kSize); }
};

// Each call passes one null pointer or a zero-length frame; all must return -1, log nothing and
// leave every byte of the queue header as it was.
TEST_F(FrameQueueWriteTest, RefusesBadArgumentsWithoutTouchingTheQueue) {
    TestFrame frame = makeFrame(10, 1);
    FRAME_INFO_T empty = makeInfo(0);
    QUEUE_HEADER_T before = header();
    auto lines = captureLog([&] {
        EXPECT_EQ(-1, FrameQueue_Write(nullptr, 5, kAudio, &frame.info, frame.data.data(), 1));
        EXPECT_EQ(-1, FrameQueue_Write(&fQueue, 5, kAudio, nullptr, frame.data.data(), 1));
        EXPECT_EQ(-1, FrameQueue_Write(&fQueue, 5, kAudio, &frame.info, nullptr, 1));
        EXPECT_EQ(-1, FrameQueue_Write(&fQueue, 5, kAudio, &empty, frame.data.data(), 1));
    });
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(0, memcmp(&before, &header(), sizeof before));
}

// Only the data length is compared with the area here: 1001 is refused with -1 and one level-1
// line, while 1000 gets past this check and is refused later by history deletion.
TEST_F(FrameQueueWriteTest, RefusesFrameLongerThanTheDataArea) {
    TestFrame frame = makeFrame(kSize + 1, 1);
    auto lines = captureLog([&] { EXPECT_EQ(-1, writeFrame(&fQueue, frame)); });
    EXPECT_EQ(lines, (std::vector<LogLine>{{1, "Buffer too low.. Current Frame Size: 1001\tBuffer Size: 1000"}}));
    EXPECT_EQ(0u, header().totalsize);
}

struct PlacementCase {
    const char* label;
    uint32_t start;       // writepos (and readpos) before the write
    uint32_t length;
    uint32_t dataOffset;  // where the frame data begins in the area
    uint32_t wantWritePos;
    std::vector<LogLine> wantWriteLog;
    // Expected return of the read; in the cases below it is 1000 exactly when the header was split
    // round the end, and 0 otherwise.
    int wantReadResult;
    std::vector<LogLine> wantReadLog;
    uint32_t wantReadPos;
};

// Lets gtest print a failing case by its label instead of its bytes.
std::ostream& operator<<(std::ostream& out, const PlacementCase& c) { return out << c.label; }

class PlacementTest : public QueueTest, public ::testing::WithParamInterface<PlacementCase> {};

// With start > 0 the queue is first moved there, and dropFiller runs before the totals are
// checked, so totalsize must equal this record's header plus data alone.
TEST_P(PlacementTest, PlacesHeaderAndDataRoundTheEndAndReadsThemBack) {
    const PlacementCase& c = GetParam();
    createQueue(kSize);
    if (c.start > 0) startWritesAt(&fQueue, c.start);
    ASSERT_EQ(c.start, header().writepos);
    TestFrame frame = makeFrame(c.length, 42, 1, kVideo);

    auto writeLog = captureLog([&] { EXPECT_EQ(0, writeFrame(&fQueue, frame)); });
    EXPECT_EQ(c.wantWriteLog, writeLog);
    if (c.start > 0) dropFiller(&fQueue);
    EXPECT_EQ(c.wantWritePos, header().writepos);
    EXPECT_EQ(kHeaderBytes + c.length, header().totalsize);

    // The record lies round the area from the header's start, bytes in order.
    uint32_t headerStart = c.start % kSize;
    SS_BUF_T want = expectedHeader(fQueue.channel_id, frame);
    const uint8_t* wantBytes = reinterpret_cast<const uint8_t*>(&want);
    // The header is compared byte by byte from its start round the area, so a header split at the
    // end is checked in both pieces.
    for (uint32_t i = 0; i < kHeaderBytes; ++i) ASSERT_EQ(wantBytes[i], ringByte(&fQueue, headerStart, i)) << i;
    // Data follows the header modulo the area, e.g. start 980 gives (980 + 52) % 1000 = 32.
    ASSERT_EQ(c.dataOffset, (headerStart + kHeaderBytes) % kSize);
    for (uint32_t i = 0; i < c.length; ++i) ASSERT_EQ(frame.data[i], ringByte(&fQueue, c.dataOffset, i)) << i;

    FRAME_INFO_T info{};
    std::vector<uint8_t> dest(c.length);
    std::vector<LogLine> readLog = captureLog([&] {
        EXPECT_EQ(c.wantReadResult, FrameQueue_Read(&fQueue, &info, nullptr, dest.data(), c.length, 1));
    });
    EXPECT_EQ(c.wantReadLog, readLog);
    EXPECT_EQ(frame.data, dest);
    // The whole record is compared, so every field of the frame info must come back unchanged.
    EXPECT_EQ(0, memcmp(&info, &frame.info, sizeof info));
    EXPECT_EQ(c.wantReadPos, header().readpos);
    EXPECT_EQ(0u, header().totalsize);
    EXPECT_TRUE(FrameQueue_IsEmpty(&fQueue));
}

// Header bytes are 52. Worked placements: 500 + 52 + 448 ends at exactly 1000, so writepos stays
// 1000 and the read leaves readpos at 0; writepos 1000 puts the header at 0 and data at 52; at 940
// the header fills 940–991, 8 data bytes follow and 92 go to the start; at 980 the header splits
// 20/32 and data runs 32–131; at 999 it splits 1/51 and data ends at 61.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlacementTest,
    ::testing::Values(
        PlacementCase{"OnePieceInTheMiddle", 100, 100, 152, 252, {}, 0, {}, 252},
        PlacementCase{"EndsExactlyAtTheEnd", 500, 448, 552, 1000, {}, 0, {}, 0},
        PlacementCase{"WritePosAtTheEndStartsAtZero", 1000, 100, 52, 152,
                      {{2, "从头开始写..  writepos: 152"}}, 0, {}, 152},
        PlacementCase{"SixtyLeftDataSplitEightAndNinetyTwo", 940, 100, 992, 92, {}, 0, {}, 92},
        PlacementCase{"ExactlyHeaderLeftDataAtZero", 948, 100, 0, 100,
                      {{2, "22222Header位于缓存尾,帧数据位于缓存首..  writepos: 100"}}, 0,
                      {{2, "111尾有部分数据... 首有部分数据... remain<=0: 0"}}, 100},
        PlacementCase{"TwentyLeftHeaderSplit", 980, 100, 32, 132, {}, 1000, {}, 132},
        PlacementCase{"OneLeftHeaderSplit", 999, 10, 51, 61, {}, 1000, {}, 61},
        PlacementCase{"FiftyOneLeftHeaderSplit", 949, 10, 1, 11, {}, 1000, {}, 11}),
    [](const ::testing::TestParamInfo<PlacementCase>& info) { return std::string(info.param.label); });

// With delete_history 0 a frame that does not fit (150 + 52 > 88 free bytes) is dropped: the write
// still returns 0, logs one level-1 line and leaves header and area untouched.
TEST_F(FrameQueueWriteTest, DropsFrameThatDoesNotFitWhenHistoryMustBeKept) {
    for (uint32_t i = 0; i < 6; ++i) ASSERT_EQ(0, writeFrame(&fQueue, makeFrame(100, i, 0, kVideo)));
    QUEUE_HEADER_T before = header();
    std::vector<uint8_t> areaBefore(fQueue.pBuffer, fQueue.pBuffer + kSize);
    TestFrame late = makeFrame(150, 77);
    auto lines = captureLog([&] { EXPECT_EQ(0, writeFrame(&fQueue, late, 0)); });
    EXPECT_EQ(lines, (std::vector<LogLine>{
                         {1, "Beyond the buffer size.. framesize:150\ttotalsize:912\tbufsize:1000  Cache Frames:6"}}));
    EXPECT_EQ(0, memcmp(&before, &header(), sizeof before));
    EXPECT_EQ(0, memcmp(areaBefore.data(), fQueue.pBuffer, kSize));
}

struct DeletionCase {
    const char* label;
    std::vector<uint32_t> types;  // of the six 100-byte video frames held
    uint32_t newLength;
    int wantResult;
    // The deletion summary reports these frames and wantDropped × 100 data bytes; headers are not
    // counted.
    int wantDropped;  // frames; their data bytes are 100 each
};

std::ostream& operator<<(std::ostream& out, const DeletionCase& c) { return out << c.label; }

class HistoryDeletionTest : public QueueTest, public ::testing::WithParamInterface<DeletionCase> {};

// On success the survivors and then the new frame read back in order, full_flag is 0 and
// cache_frames is survivors + 1; on failure every frame is gone, cache_frames is 0 and full_flag
// stays 1.
TEST_P(HistoryDeletionTest, DropsOldestFramesUpToATypeOneFrame) {
    const DeletionCase& c = GetParam();
    createQueue(kSize);
    std::vector<TestFrame> held;
    for (uint32_t i = 0; i < c.types.size(); ++i) {
        held.push_back(makeFrame(100, i + 1, c.types[i], kVideo));
        ASSERT_EQ(0, writeFrame(&fQueue, held.back()));
    }
    TestFrame latest = makeFrame(c.newLength, 50, 1, kVideo);
    auto lines = captureLog([&] { EXPECT_EQ(c.wantResult, writeFrame(&fQueue, latest, 1)); });

    std::string size = std::to_string(c.newLength);
    std::vector<LogLine> want{
        {1, "Beyond the buffer size.. framesize:" + size + "\ttotalsize:912\tbufsize:1000  Cache Frames:6"},
        {2, "Delete the queue history......    Latest frame size: " + size}};
    if (c.wantResult == 0) {
        want.push_back({2, "Total:   delete frames[" + std::to_string(c.wantDropped) + "] [" +
                               std::to_string(c.wantDropped * 100) + "]Bytes. Add latest frame Success   framesize[" +
                               size + "]"});
    } else {
        want.push_back({2, "get frame data failed from queue."});
    }
    EXPECT_EQ(want, lines);

    if (c.wantResult == 0) {
        EXPECT_EQ(0u, header().full_flag);
        EXPECT_EQ(held.size() - c.wantDropped + 1, header().cache_frames);
        for (size_t i = c.wantDropped; i < held.size(); ++i) expectNextFrame(&fQueue, held[i]);
        expectNextFrame(&fQueue, latest);
    } else {
        EXPECT_EQ(1u, header().full_flag);
        EXPECT_EQ(0u, header().cache_frames);
    }
    EXPECT_EQ(0u, header().totalsize);
    EXPECT_TRUE(FrameQueue_IsEmpty(&fQueue));
}

// Before each drop the writer checks whether the dropped data bytes exceed the new length and the
// oldest frame's low type byte is 1. For {1,0,1,0,1,0} and 150: after 100 bytes frame 2 (type 0)
// goes too, then 200 > 150 and frame 3 has type 1, so 2 are dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryDeletionTest,
    ::testing::Values(
        // 200 dropped bytes exceed 150; then the type-0 third frame goes as well.
        DeletionCase{"KeepsDroppingUntilTypeOne", {1, 0, 0, 1, 0, 0}, 150, 0, 3},
        DeletionCase{"StopsAtTypeOneOnceEnoughIsGone", {1, 0, 1, 0, 1, 0}, 150, 0, 2},
        // Exactly 200 dropped bytes are not more than 200: one more frame goes.
        DeletionCase{"NeedsMoreThanTheFrameLength", {1, 1, 1, 1, 1, 1}, 200, 0, 3},
        DeletionCase{"OnlyTheLowTypeByteCounts", {1, 0, 0x100, 0x201, 1, 1}, 150, 0, 3},
        DeletionCase{"NoTypeOneFrameEmptiesTheQueue", {0, 2, 0, 0, 3, 0}, 150, -1000, 6},
        DeletionCase{"FrameAsLargeAsTheAreaNeverFits", {1, 1, 1, 1, 1, 1}, 1000, -1000, 6}),
    [](const ::testing::TestParamInfo<DeletionCase>& info) { return std::string(info.param.label); });

// The failed deletion emptied the queue, so the same 150-byte frame now fits, and storing it
// clears full_flag again.
TEST_F(FrameQueueWriteTest, FrameThatFitsAfterAFailedDeletionClearsFullFlag) {
    for (uint32_t i = 0; i < 6; ++i) ASSERT_EQ(0, writeFrame(&fQueue, makeFrame(100, i)));
    TestFrame latest = makeFrame(150, 9);
    captureLog([&] { ASSERT_EQ(-1000, writeFrame(&fQueue, latest)); });
    ASSERT_EQ(1u, header().full_flag);
    EXPECT_EQ(0, writeFrame(&fQueue, latest));
    EXPECT_EQ(0u, header().full_flag);
    expectNextFrame(&fQueue, latest);
}

// A 10-byte frame makes a 62-byte record. The index keeps 30 entries, so after 31 frames entry e
// holds frame e + 2 at writepos (frame − 1) × 62, while cache_frames still counts all 31.
TEST_F(FrameQueueWriteTest, VideoFramesFillTheIndexAndTheThirtyFirstPushesOutTheOldest) {
    FrameQueue_Destroy(&fQueue);
    createQueue(4096);
    const uint32_t record = kHeaderBytes + 10;
    for (uint32_t i = 1; i <= 31; ++i) ASSERT_EQ(0, writeFrame(&fQueue, makeFrame(10, i, 0, kVideo)));
    EXPECT_EQ(31u, header().cache_frames);
    EXPECT_EQ(30u, header().index_count);
    EXPECT_EQ(30u, header().index_valid);
    for (uint32_t e = 0; e < 30; ++e) {
        const FRAME_INDEX_T& entry = fQueue.pFrameIndex[e];
        uint32_t frame = e + 2;  // frame 1 was pushed out
        EXPECT_EQ((frame - 1) * record, entry.writepos) << e;
        EXPECT_EQ(frame, entry.stamp) << e;
        EXPECT_EQ(1000 + frame, entry.timestamp_sec) << e;
        EXPECT_EQ(500 + frame, entry.timestamp_usec) << e;
    }

    // Audio frames never enter the index nor count as cached video.
    ASSERT_EQ(0, writeFrame(&fQueue, makeFrame(10, 90, 0, kAudio)));
    EXPECT_EQ(31u, header().cache_frames);
    EXPECT_EQ(30u, header().index_count);
    EXPECT_EQ(31u, fQueue.pFrameIndex[29].stamp);
}

// The header of this write lands at 0, yet the index keeps writepos 1000 unreduced.
TEST_F(FrameQueueWriteTest, IndexEntryKeepsWritePosEqualToTheAreaSize) {
    startWritesAt(&fQueue, kSize);
    captureLog([&] { ASSERT_EQ(0, writeFrame(&fQueue, makeFrame(10, 3, 0, kVideo))); });
    ASSERT_EQ(1u, header().index_count);
    EXPECT_EQ(kSize, fQueue.pFrameIndex[0].writepos);
}

TEST_F(FrameQueueWriteTest, StampsAndLargestFrameFollowWritesAndReads) {
    ASSERT_EQ(0, writeFrame(&fQueue, makeFrame(300, 7)));
    EXPECT_EQ(7u, header().write_stamp);
    EXPECT_EQ(7u, header().read_stamp);  // still 0, so the one-piece write set it
    ASSERT_EQ(0, writeFrame(&fQueue, makeFrame(20, 8)));
    EXPECT_EQ(8u, header().write_stamp);
    EXPECT_EQ(7u, header().read_stamp);
    // The largest length seen stays 300 after the smaller write.
    EXPECT_EQ(300u, header().max_frame_size);
    expectNextFrame(&fQueue, makeFrame(300, 7));
    expectNextFrame(&fQueue, makeFrame(20, 8));
    EXPECT_EQ(8u, header().read_stamp);
}

// Where a write lands, by the room left between writepos and the end.
enum Placement { kOnePiece, kFromTheStart, kDataSplit, kExactlyHeaderLeft, kHeaderSplit, kPlacements };

// Follows the case table: W 940, L 100 gives 1092 > 1000 and 60 > 52 left, a data split; W 948
// leaves exactly 52.
Placement placementAt(uint64_t W, uint64_t L) {
    if (W + kHeaderBytes + L <= kSize) return kOnePiece;
    if (W == kSize) return kFromTheStart;
    if (kSize - W > kHeaderBytes) return kDataSplit;
    return kSize - W == kHeaderBytes ? kExactlyHeaderLeft : kHeaderSplit;
}

// What the queue must hold: its frames, and the write position as the ring
// has always moved it, back to 0 only for a write to an empty queue.
struct RingModel {
    // Frames in write order, oldest first.
    std::deque<TestFrame> held;
    // Headers plus data of the held frames, mirroring totalsize.
    uint64_t heldBytes = 0;
    // Never reduced to 0 on landing exactly at kSize, matching the queue's writepos.
    uint64_t writePos = 0;
    std::array<int, kPlacements> placements{};
    // Times a write to an emptied queue moved a nonzero write position back to 0.
    int rewinds = 0;

    void store(const TestFrame& frame) {
        const uint64_t L = frame.info.length;
        if (held.empty() && writePos != 0) ++rewinds;
        if (held.empty()) writePos = 0;
        placements[placementAt(writePos, L)] += 1;
        // Wraps only when the record passes the end: 980 + 52 + 100 becomes 132, but 500 + 52 +
        // 448 stays 1000, and from 1000 a 100-byte frame gives 152.
        writePos = writePos + kHeaderBytes + L <= kSize ? writePos + kHeaderBytes + L : writePos + kHeaderBytes + L - kSize;
        held.push_back(frame);
        heldBytes += kHeaderBytes + L;
    }
    void dropOldest() {
        heldBytes -= kHeaderBytes + held.front().info.length;
        held.pop_front();
    }
    // A write with delete_history 1: the oldest frames go until more than the
    // new frame's length is gone and a type-1 frame is the oldest.
    int write(const TestFrame& frame) {
        const uint64_t L = frame.info.length;
        if (heldBytes + kHeaderBytes + L <= kSize) {
            store(frame);
            return 0;
        }
        uint64_t dropped = 0;
        while (!held.empty()) {
            // Only data bytes count toward dropped, so two 100-byte frames make 200 and the check
            // is strict: 200 is not more than 200.
            if (dropped > L && (held.front().info.type & 0xFF) == 1) {
                store(frame);
                return 0;
            }
            dropped += held.front().info.length;
            dropOldest();
        }
        return -1000;
    }
};

// A reader that lags: one frame read for every two written, so the ring fills,
// wraps and deletes history, and runs empty only when a deletion finds no
// type-1 frame. Every third write is aimed so that the next one lands at the
// end, with exactly a header's room, with part of a header or part of the data
// left before the end.
TEST_F(FrameQueueWriteTest, LaggingReaderFillsWrapsAndDropsAsBeforeAndReachesEveryPlacement) {
    // Room of 0, 52, 20 and 60 bytes leads the next write to start at the end, to have exactly a
    // header's room, to split the header or to split the data.
    static const uint32_t kRoomLeft[] = {0, kHeaderBytes, 20, 60};
    RingModel model;
    std::mt19937 random(11);
    int deletions = 0;
    uint64_t mostHeld = 0;
    captureLog([&] {
        for (uint32_t step = 0; step < 3000; ++step) {
            uint32_t length = 1 + random() % 300;
            const uint64_t aimedEnd = model.writePos + kHeaderBytes + kRoomLeft[step / 3 % 4];
            // Choosing length = kSize − aimedEnd makes this record end kRoomLeft bytes before the
            // end: writepos 700 with 20 left gives 228 and an end at 980; lengths over 300 are not
            // aimed.
            if (step % 3 == 0 && aimedEnd < kSize && kSize - aimedEnd <= 300) length = kSize - aimedEnd;
            // Every fourth frame is type 1, so most deletions find a frame to stop at.
            TestFrame frame = makeFrame(length, step + 1, step % 4 == 0 ? 1 : 0, kVideo);
            // Counted from the model before the write, since the queue itself only logs deletions.
            if (model.heldBytes + kHeaderBytes + length > kSize) ++deletions;
            const int want = model.write(frame);
            ASSERT_EQ(want, writeFrame(&fQueue, frame)) << "step " << step;
            ASSERT_EQ(model.writePos, header().writepos) << "step " << step;
            ASSERT_EQ(model.heldBytes, header().totalsize) << "step " << step;
            ASSERT_EQ(model.held.size(), header().cache_frames) << "step " << step;
            ASSERT_EQ(want == -1000 ? 1u : 0u, header().full_flag) << "step " << step;
            mostHeld = std::max(mostHeld, model.heldBytes);
            // Reading on odd steps only, one frame per two writes, lets the ring fill up.
            if (step % 2 == 1 && !model.held.empty()) {
                ASSERT_NO_FATAL_FAILURE(expectNextFrame(&fQueue, model.held.front()));
                model.dropOldest();
            }
        }
        // Draining at the end checks that every stored frame is read back in order.
        while (!model.held.empty()) {
            ASSERT_NO_FATAL_FAILURE(expectNextFrame(&fQueue, model.held.front()));
            model.dropOldest();
        }
    });
    // Proves the run did what it aims at: the ring came within 300 bytes of full, history was
    // deleted at least 100 times, an emptied queue restarted at 0, and each placement occurred at
    // least three times.
    EXPECT_GE(mostHeld, kSize - 300u);
    EXPECT_GE(deletions, 100);
    EXPECT_GE(model.rewinds, 1);
    for (int placement = 0; placement < kPlacements; ++placement)
        EXPECT_GE(model.placements[placement], 3) << "placement " << placement;
}

}  // namespace
