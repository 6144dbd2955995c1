// Pieces shared by the queue's lifecycle, writer and reader.
#pragma once

#include <cstdint>
#include <cstring>

#include "log/LogThrottle.h"
#include "queue/FrameQueue.h"
#include "queue/NamedMutex.h"

namespace frame_queue {

constexpr uint32_t kHeaderSize = sizeof(SS_BUF_T);

// Holds the queue's lock for a scope.
class QueueLock {
public:
    explicit QueueLock(FRAME_QUEUE_T* queue) : fLock(queue->pLock) { NamedMutex_Wait(fLock); }
    ~QueueLock() { NamedMutex_Release(fLock); }
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;

private:
    NAMED_MUTEX_T* fLock;
};

// Publishes totalsize to the lock-free emptiness test. Called with the lock held.
inline void publishHeldBytes(FRAME_QUEUE_T* queue) {
    queue->held_bytes.store(queue->pQueHeader->totalsize, std::memory_order_release);
}

// Where the held bytes wrap round: the end of the area, or the frame boundary
// from which the writer went back to the start early. Called with the lock held.
inline uint32_t ringEnd(const FRAME_QUEUE_T* queue) {
    const uint32_t end = queue->ring_end;
    const uint32_t areaEnd = queue->pQueHeader->bufsize;
    return end != 0 && end < areaEnd ? end : areaEnd;
}

inline bool isComplete(const FRAME_QUEUE_T* queue) {
    return queue->pLock != nullptr && queue->pQueHeader != nullptr && queue->pBuffer != nullptr &&
           queue->pFrameIndex != nullptr;
}

// Every line the queue logs; texts and levels are in FrameQueue.cpp.
enum QueueMessage : uint8_t {
    // writer
    kMsgFrameTooLong,
    kMsgBeyondBuffer,
    kMsgDeleteHistory,
    kMsgDeletionTotal,
    kMsgDeletionFailed,
    kMsgWriteFromStart,
    kMsgOverflowDataSplit,
    kMsgOverflowDataAtStart,
    kMsgHeaderAtEnd,
    kMsgOverflowHeaderSplit,
    // reader
    kMsgReadPosReset,
    kMsgBadMarker,
    kMsgBadMarkerBytes,
    kMsgBadMarkerCleared,
    kMsgBadMarkerReadPos,
    kMsgBadSplitMarker,
    kMsgShortCounts,
    kMsgShortCountsWrapped,
    kMsgDataAtStart,
    kMsgReadPosBeyondEnd,
    kMsgWrappedReadPosBeyondEnd,
    kQueueMessageCount
};
static_assert(kQueueMessageCount == kFrameQueueLogKinds, "one throttle per message");

// Level and count-line label of each message, and the format of those noted
// under the lock (their arguments are ints).
extern const LogThrottleKind kQueueMessageKinds[kQueueMessageCount];
extern const char* const kQueueMessageFormats[kQueueMessageCount];

// Lines noted while the lock is held, written in order once it is released:
// a log line is a write and a syslog call, and host threads wait on the lock.
class PendingLog {
public:
    void note(QueueMessage message, int a = 0, int b = 0, int c = 0, int d = 0) {
        if (fCount < kRoom) fLines[fCount++] = Line{message, {a, b, c, d}};
    }
    // throttled: through the queue's throttle (the writer's path).
    void write(FRAME_QUEUE_T* queue, bool throttled) const;

private:
    struct Line {
        QueueMessage message;
        int args[4];
    };
    static constexpr int kRoom = 8;  // one read notes at most five
    Line fLines[kRoom];
    int fCount = 0;
};

// A test the oldest frame must pass to be taken (FrameQueue_ReadIf).
struct ReadCondition {
    FrameQueueReadTest accept;
    void* context;
};

// FrameQueue_Read without logging: what it would log is noted in `log`. With
// a condition, an oldest frame that fails it is left in place
// (kFrameQueueReadDeclined).
int readOldest(FRAME_QUEUE_T* pObj, FRAME_INFO_T* frameinfo, uint8_t* type_out, uint8_t* dest, uint32_t capacity,
               int consume, PendingLog* log, const ReadCondition* condition = nullptr);

}  // namespace frame_queue
