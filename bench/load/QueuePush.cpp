/*
 * Times FrameQueue_Write on the stream file's access units with no server. start() creates one
 * queue per channel and runs a ticker every 40000 µs. Each tick writes the next access unit of
 * every channel unit by unit, timing each write once the window is open. It then drains every
 * queue untimed.
 */
#include "QueuePush.h"

#include <chrono>

#include "BenchClock.h"
#include "Nerivo.h"

namespace {

// As the library's channel queues (kVideoQueueBytes).
constexpr uint32_t kVideoQueueBytes = 0x300000;
// Channel ids apart from anything else in the process (the lock is named by them).
constexpr int kFirstChannelId = 7000;

}  // namespace

QueuePush::QueuePush(const StreamFile& file, unsigned channels)
    : fFile(file), fQueues(channels), fPosition(channels, 0), fReadBuffer(kVideoQueueBytes) {}

QueuePush::~QueuePush() {
    // The ticker stops first so no tick writes into a destroyed queue; only the queues actually
    // created are destroyed.
    stop();
    for (unsigned i = 0; i < fCreated; ++i) FrameQueue_Destroy(&fQueues[i]);
}

bool QueuePush::start(int64_t warmupUs) {
    // fCreated advances only on success, so after a failure it counts just the queues that exist.
    for (; fCreated < fQueues.size(); ++fCreated)
        if (FrameQueue_Create(&fQueues[fCreated], kFirstChannelId + static_cast<int>(fCreated), kVideoQueueBytes) != 0)
            return false;
    fWindowStartMono = monoMicros() + warmupUs;
    fTicker.start(40000, [this](uint64_t, int64_t) { onTick(); });
    return true;
}

void QueuePush::stop() { fTicker.stop(); }

void QueuePush::onTick() {
    using Clock = std::chrono::steady_clock;
    // Decided once per tick, so all writes of a tick are either timed or not.
    bool recording = monoMicros() >= fWindowStartMono;
    // One wall stamp serves every channel's frames in a tick.
    int64_t stampUs = wallMicros();
    for (size_t i = 0; i < fQueues.size(); ++i) {
        const AccessUnit& au = fFile.at(fPosition[i]++);
        int channel = kFirstChannelId + static_cast<int>(i);
        for (size_t k = 0; k < au.units.size(); ++k) {
            FRAME_INFO_T info{};
            info.codec = NERIVO_CODEC_H264;
            // The frame type keeps only its low eight bits.
            info.type = au.frameTypes[k] & 0xFF;
            info.length = static_cast<uint32_t>(au.units[k].size);
            info.timestamp_sec = static_cast<uint32_t>(stampUs / 1000000);
            info.timestamp_usec = static_cast<uint32_t>(stampUs % 1000000);
            Clock::time_point before = Clock::now();
            int result = FrameQueue_Write(&fQueues[i], channel, 1, &info, au.units[k].data, 1);
            Clock::time_point after = Clock::now();
            if (recording) fWriteTimes.add(std::chrono::duration_cast<std::chrono::nanoseconds>(after - before).count());
            if (result == 0) ++fWritten;
            else ++fRefused;
        }
    }
    // Draining comes after all writes, outside the timed calls, so each queue starts the next tick
    // empty.
    for (FRAME_QUEUE_T& queue : fQueues) drain(queue);
}

void QueuePush::drain(FRAME_QUEUE_T& queue) {
    FRAME_INFO_T info{};
    // Reads into the queue-sized buffer until FrameQueue_Read returns a negative value; the frames
    // are discarded.
    while (FrameQueue_Read(&queue, &info, nullptr, fReadBuffer.data(), static_cast<uint32_t>(fReadBuffer.size()), 1) >= 0) {
    }
}
