// The wake-up of a waiting reader is called after the writer has released the
// queue's lock (a reader woken on the writer's core would otherwise find the
// lock held and switch straight back), and disarming waits out a wake-up
// already taken, so the reader's context outlives every call.
#include <atomic>
#include <chrono>
#include <thread>

#include "QueueTestSupport.h"

namespace {

struct WakeProbe {
    FRAME_QUEUE_T* queue = nullptr;
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    bool queueFreeInside = false;  // a reader's lookup from inside the wake-up succeeded
};

bool keepEverything(void*, const FRAME_INFO_T*) { return false; }

void wakeAndLookInside(void* context) {
    auto* probe = static_cast<WakeProbe*>(context);
    // Takes the lock: with the lock still held by the writer this would hang.
    probe->queueFreeInside = FrameQueue_DropOldestWhile(probe->queue, keepEverything, nullptr) == 0;
    probe->entered.store(true);
    while (!probe->release.load()) std::this_thread::yield();
    probe->finished.store(true);
}

class FrameQueueWakeTest : public QueueTest {};

TEST_F(FrameQueueWakeTest, WakeUpRunsOutsideTheLockAndDisarmingWaitsForIt) {
    createQueue(4096);
    WakeProbe probe;
    probe.queue = &fQueue;
    ASSERT_EQ(1, FrameQueue_ArmWake(&fQueue, wakeAndLookInside, &probe));

    std::thread writer([&] { EXPECT_EQ(0, writeFrame(&fQueue, makeFrame(100, 1, 1, kVideo))); });
    while (!probe.entered.load()) std::this_thread::yield();
    EXPECT_TRUE(probe.queueFreeInside);

    std::atomic<bool> disarmed{false};
    std::thread reader([&] {
        EXPECT_EQ(0, FrameQueue_DisarmWake(&fQueue));
        disarmed.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(disarmed.load());  // the wake-up is still running
    probe.release.store(true);
    reader.join();
    writer.join();
    EXPECT_TRUE(probe.finished.load());
    EXPECT_TRUE(disarmed.load());

    // Fired once: the next write calls nothing.
    probe.entered.store(false);
    EXPECT_EQ(0, writeFrame(&fQueue, makeFrame(100, 2, 1, kVideo)));
    EXPECT_FALSE(probe.entered.load());
}

// A quiet write stores its frame without waking or making the queue ready;
// the next write does both, and a reader then finds the two frames in order.
TEST_F(FrameQueueWakeTest, QuietFramesWaitForTheNextWriteToWakeTheReader) {
    createQueue(4096);
    int wakes = 0;
    auto countWake = [](void* context) { *static_cast<int*>(context) += 1; };
    ASSERT_EQ(1, FrameQueue_ArmWake(&fQueue, countWake, &wakes));
    TestFrame lead = makeFrame(12, 1, 1, kVideo);
    TestFrame slice = makeFrame(300, 2, 1, kVideo);
    ASSERT_EQ(0, FrameQueue_WriteQuiet(&fQueue, 5, kVideo, &lead.info, lead.data.data(), 1));
    EXPECT_EQ(0, wakes);
    EXPECT_FALSE(FrameQueue_IsEmpty(&fQueue));
    EXPECT_FALSE(FrameQueue_IsReadyToRead(&fQueue));
    EXPECT_EQ(1, FrameQueue_ArmWake(&fQueue, countWake, &wakes)) << "a quiet frame alone leaves room to arm";

    EXPECT_EQ(0, writeFrame(&fQueue, slice));
    EXPECT_EQ(1, wakes);
    EXPECT_TRUE(FrameQueue_IsReadyToRead(&fQueue));
    EXPECT_EQ(0, FrameQueue_ArmWake(&fQueue, countWake, &wakes));
    expectNextFrame(&fQueue, lead);
    expectNextFrame(&fQueue, slice);
}

}  // namespace
