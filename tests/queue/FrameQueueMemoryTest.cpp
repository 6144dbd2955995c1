// Memory of the queue: an emptied queue starts again at the beginning of the
// data area, so a reader that keeps up leaves only the pages of the largest
// burst resident; an idle queue gives its pages back.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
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
