// Memory of the queue: an emptied queue starts again at the beginning of the
// data area, so a reader that keeps up leaves only the pages of the largest
// burst resident, and a reader that stays close behind only the working
// size; an idle queue gives its pages back.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string>

#include "LogCapture.h"
#include "QueueTestSupport.h"
#include "log/PageBlock.h"

namespace {

constexpr uint32_t kSize = 1000;

// Pages of the data area that are resident.
size_t residentPages(const FRAME_QUEUE_T& queue) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t bytes = queue.pQueHeader->bufsize;
    std::vector<unsigned char> resident((bytes + page - 1) / page);
    if (mincore(queue.pBuffer, bytes, resident.data()) != 0) return SIZE_MAX;
    size_t count = 0;
    for (unsigned char r : resident) count += r & 1;
    return count;
}

class FrameQueueMemoryTest : public QueueTest {};

struct RewindCase {
    const char* label;
    std::function<void(FRAME_QUEUE_T*)> before;  // leaves the queue as the case says
    uint32_t wantStart;                           // where the next frame's header goes
};

std::ostream& operator<<(std::ostream& out, const RewindCase& c) { return out << c.label; }

class RewindTest : public FrameQueueMemoryTest, public ::testing::WithParamInterface<RewindCase> {};

TEST_P(RewindTest, NextWriteStartsAtZeroOnlyWhenTheQueueHoldsNoFrame) {
    const RewindCase& c = GetParam();
    createQueue(kSize);
    captureLog([&] { c.before(&fQueue); });
    const uint32_t heldBefore = header().totalsize;

    TestFrame frame = makeFrame(30, 77, 1, kVideo);
    ASSERT_EQ(0, writeFrame(&fQueue, frame));
    EXPECT_EQ(c.wantStart + kHeaderBytes + 30, header().writepos);
    EXPECT_EQ(heldBefore + kHeaderBytes + 30, header().totalsize);
    EXPECT_EQ(c.wantStart, fQueue.pFrameIndex[header().index_count - 1].writepos);
    SS_BUF_T want = expectedHeader(fQueue.channel_id, frame);
    EXPECT_EQ(0, memcmp(&want, fQueue.pBuffer + c.wantStart, sizeof want));
    if (heldBefore == 0) {
        EXPECT_EQ(0u, header().readpos);
        expectNextFrame(&fQueue, frame);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RewindTest,
    ::testing::Values(
        RewindCase{"EmptiedByTheReader",
                   [](FRAME_QUEUE_T* q) {
                       TestFrame first = makeFrame(100, 1);
                       ASSERT_EQ(0, writeFrame(q, first));
                       expectNextFrame(q, first);
                   },
                   0},
        RewindCase{"EmptiedByADeletionThatFoundNoTypeOneFrame",
                   [](FRAME_QUEUE_T* q) {
                       for (uint32_t i = 0; i < 6; ++i) ASSERT_EQ(0, writeFrame(q, makeFrame(100, i)));
                       ASSERT_EQ(-1000, writeFrame(q, makeFrame(150, 9)));
                       ASSERT_EQ(0u, q->pQueHeader->totalsize);
                       ASSERT_EQ(912u, q->pQueHeader->writepos);
                   },
                   0},
        RewindCase{"EmptiedAtTheEndOfTheArea",
                   [](FRAME_QUEUE_T* q) {
                       startWritesAt(q, kSize);
                       dropFiller(q);
                   },
                   0},
        RewindCase{"StillHoldingAFrame",
                   [](FRAME_QUEUE_T* q) {
                       TestFrame first = makeFrame(100, 1);
                       ASSERT_EQ(0, writeFrame(q, first));
                       ASSERT_EQ(0, writeFrame(q, makeFrame(48, 2)));
                       expectNextFrame(q, first);
                   },
                   252}),
    [](const ::testing::TestParamInfo<RewindCase>& info) { return std::string(info.param.label); });

// Bursts of ten 20 kB frames through a 3 MiB queue, each read out before the
// next: the write position no longer goes round the whole area.
TEST_F(FrameQueueMemoryTest, ReaderThatKeepsUpLeavesOnlyTheLargestBurstResident) {
    if (!PageBlock_IsMapped()) GTEST_SKIP() << "the data area comes from the heap in this build";
    createQueue(0x300000);
    std::vector<uint8_t> data(20000, 0x5A);
    std::vector<uint8_t> dest(20000);
    FRAME_INFO_T info = makeInfo(20000, 1);
    auto burst = [&] {
        for (int i = 0; i < 10; ++i) ASSERT_EQ(0, FrameQueue_Write(&fQueue, 5, kVideo, &info, data.data(), 1));
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(0, FrameQueue_Read(&fQueue, &info, nullptr, dest.data(), 20000, 1));
    };
    burst();
    const size_t afterOne = residentPages(fQueue);
    for (int b = 0; b < 100; ++b) burst();  // 20 MB: round a ring six times over
    const size_t afterMany = residentPages(fQueue);
    EXPECT_EQ(afterOne, afterMany);
    EXPECT_LT(afterMany, 0x300000u / 4096 / 2);
    EXPECT_EQ(0u, header().writepos % (kHeaderBytes + 20000));  // always the first ten records
}

// A reader that stays close behind (one to three frames) never empties the
// queue, yet the writer goes back to the start of the area once it is past
// the working size: the frames come out whole and in order, and the write
// position stays far from the end of the area.
TEST_F(FrameQueueMemoryTest, ReaderThatStaysCloseBehindKeepsOnlyTheWorkingSizeInUse) {
    createQueue(0x300000);
    std::deque<TestFrame> held;
    uint32_t furthest = 0;
    bool wentBackEarly = false;
    for (uint32_t i = 0; i < 3000; ++i) {
        // 20 kB pictures, a 60 kB one every 25th
        TestFrame frame = makeFrame(i % 25 == 0 ? 60000 : 20000 + i % 7, i + 1, i % 25 == 0 ? 1 : 0, kVideo);
        ASSERT_EQ(0, writeFrame(&fQueue, frame));
        held.push_back(frame);
        furthest = std::max(furthest, header().writepos);
        wentBackEarly = wentBackEarly || fQueue.ring_end != 0;
        while (held.size() > 1 + i % 3) {
            ASSERT_NO_FATAL_FAILURE(expectNextFrame(&fQueue, held.front()));
            held.pop_front();
        }
        ASSERT_GT(header().totalsize, 0u);  // never emptied
    }
    EXPECT_TRUE(wentBackEarly);
    // Room for the largest frame and 8 KiB before the reader, then what the
    // reader leaves behind (at most three frames, one of them the largest):
    // about 5% of the area.
    EXPECT_LE(furthest, 60000u + 8192u + 100000u);
    if (PageBlock_IsMapped()) {
        EXPECT_LE(residentPages(fQueue), (furthest + 4095) / 4096);
    }
}

// A reader that stops just after the writer went back early: the queue
// still fills the whole area before anything is refused, and every frame
// comes out whole and in order.
TEST_F(FrameQueueMemoryTest, ReaderThatStopsAfterAnEarlyWrapStillHasTheWholeArea) {
    createQueue(0x300000);
    std::deque<TestFrame> held;
    uint32_t seed = 1;
    while (fQueue.ring_end == 0 && seed < 1000) {
        TestFrame frame = makeFrame(30000, seed++, 0, kVideo);
        ASSERT_EQ(0, writeFrame(&fQueue, frame));
        held.push_back(frame);
        if (held.size() > 2) {
            ASSERT_NO_FATAL_FAILURE(expectNextFrame(&fQueue, held.front()));
            held.pop_front();
        }
    }
    ASSERT_NE(fQueue.ring_end, 0u);
    // The reader stops: frames are stored while the area has room for them.
    for (;;) {
        TestFrame frame = makeFrame(30000, seed++, 0, kVideo);
        const uint32_t before = header().totalsize;
        ASSERT_EQ(0, writeFrame(&fQueue, frame, 0));
        if (header().totalsize == before) break;  // refused: no room
        held.push_back(frame);
    }
    EXPECT_GT(header().totalsize + kHeaderBytes + 30000, 0x300000u);  // as full as a ring can be
    EXPECT_EQ(0u, fQueue.ring_end);
    while (!held.empty()) {
        ASSERT_NO_FATAL_FAILURE(expectNextFrame(&fQueue, held.front()));
        held.pop_front();
    }
    EXPECT_EQ(0u, header().totalsize);
}

TEST_F(FrameQueueMemoryTest, ReturnPagesGivesAnEmptyQueuesPagesBackAndKeepsAHeldFrame) {
    createQueue(0x20000);
    FRAME_QUEUE_T hollow{};
    EXPECT_EQ(-1, FrameQueue_ReturnPages(nullptr));
    EXPECT_EQ(-1, FrameQueue_ReturnPages(&hollow));
    EXPECT_EQ(1, FrameQueue_ReturnPages(&fQueue));  // new and empty

    TestFrame big = makeFrame(60000, 3, 1, kVideo);
    ASSERT_EQ(0, writeFrame(&fQueue, big));
    QUEUE_HEADER_T before = header();
    EXPECT_EQ(0, FrameQueue_ReturnPages(&fQueue));
    EXPECT_EQ(0, memcmp(&before, &header(), sizeof before));
    expectNextFrame(&fQueue, big);  // untouched

    ASSERT_EQ(0, writeFrame(&fQueue, big));
    expectNextFrame(&fQueue, big);
    const bool mapped = PageBlock_IsMapped();
    EXPECT_TRUE(!mapped || residentPages(fQueue) >= 14u);
    EXPECT_EQ(1, FrameQueue_ReturnPages(&fQueue));
    EXPECT_TRUE(!mapped || residentPages(fQueue) == 0u);

    // The queue goes on as before.
    TestFrame next = makeFrame(5000, 4, 0, kVideo);
    ASSERT_EQ(0, writeFrame(&fQueue, next));
    expectNextFrame(&fQueue, next);
}

TEST_F(FrameQueueMemoryTest, ClearingADamagedQueueLeavesNoPageResident) {
    if (!PageBlock_IsMapped()) GTEST_SKIP() << "the data area comes from the heap in this build";
    createQueue(0x20000);
    for (uint32_t i = 0; i < 10; ++i) ASSERT_EQ(0, writeFrame(&fQueue, makeFrame(12000, i, 1, kVideo)));
    fQueue.pBuffer[8] ^= 0xFF;  // the oldest frame's marker
    FRAME_INFO_T info{};
    captureLog([&] { EXPECT_EQ(-1, FrameQueue_Read(&fQueue, &info, nullptr, nullptr, 0, 1)); });
    EXPECT_EQ(0u, header().totalsize);
    EXPECT_EQ(0u, residentPages(fQueue));
}

}  // namespace

TEST_F(FrameQueueMemoryTest, WarmPagesMakesTheAreasStartResidentAndLeavesWhatItHolds) {
    createQueue(0x20000);
    FRAME_QUEUE_T hollow{};
    EXPECT_EQ(-1, FrameQueue_WarmPages(nullptr, 4096));
    EXPECT_EQ(-1, FrameQueue_WarmPages(&hollow, 4096));

    TestFrame held = makeFrame(3000, 8, 1, kVideo);
    ASSERT_EQ(0, writeFrame(&fQueue, held));
    const int warmed = FrameQueue_WarmPages(&fQueue, 40000);
    expectNextFrame(&fQueue, held);  // the held frame's bytes are unchanged
    if (!PageBlock_IsMapped() || warmed == 0) GTEST_SKIP() << "the data area cannot be made resident here";
    EXPECT_EQ(1, warmed);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    EXPECT_EQ((40000 + page - 1) / page, residentPages(fQueue));
    // Asked for more than the area holds: the whole area, no more.
    EXPECT_EQ(1, FrameQueue_WarmPages(&fQueue, UINT32_MAX));
    EXPECT_EQ((0x20000 + page - 1) / page, residentPages(fQueue));
}
