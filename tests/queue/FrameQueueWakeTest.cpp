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

}  // namespace
