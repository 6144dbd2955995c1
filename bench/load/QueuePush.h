// The floor of the push-time comparison: the same frames written with
// FrameQueue_Write into queues of the library's video size, one per
// channel, at the same pace (one access unit per channel every 40 ms, one
// pusher thread), with no server around them. Each queue is emptied after
// every tick, untimed, as a reader that keeps up would; every write is timed
// (steady clock) into a histogram made once. Writes before the window starts
// are not counted: the queues' first pass through fresh memory is page faults.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "DurationHistogram.h"
#include "FrameTicker.h"
#include "StreamFile.h"
#include "queue/FrameQueue.h"

class QueuePush {
public:
    QueuePush(const StreamFile& file, unsigned channels);
    ~QueuePush();
    QueuePush(const QueuePush&) = delete;
    QueuePush& operator=(const QueuePush&) = delete;

    // False when a queue cannot be made. The window opens `warmupUs` after the start.
    bool start(int64_t warmupUs);
    void stop();

    // Read after stop().
    const DurationHistogram& writeTimes() const { return fWriteTimes; }
    uint64_t written() const { return fWritten; }
    uint64_t refused() const { return fRefused; }

private:
    void onTick();
    void drain(FRAME_QUEUE_T& queue);

    const StreamFile& fFile;
    std::vector<FRAME_QUEUE_T> fQueues;
    unsigned fCreated = 0;
    std::vector<uint64_t> fPosition;
    std::vector<uint8_t> fReadBuffer;
    int64_t fWindowStartMono = 0;
    FrameTicker fTicker;
    DurationHistogram fWriteTimes;  // pusher thread only, until stop()
    uint64_t fWritten = 0;
    uint64_t fRefused = 0;
};
