#include <cstdint>
#include <cstring>

#include "queue/FrameQueueInternal.h"

using namespace frame_queue;

namespace {

constexpr uint64_t H = kHeaderSize;

SS_BUF_T makeHeader(int channel_id, int media_type, const FRAME_INFO_T* frameinfo) {
    SS_BUF_T header;
    memset(&header, 0, sizeof header);
    header.channel_id = channel_id;
    header.media_type = media_type;
    header.marker = kFrameMarker;
    header.frameinfo = *frameinfo;
    return header;
}

// Overflow lines are noted only for counts beyond the area.
void noteOverflow(PendingLog& log, QueueMessage message, const QUEUE_HEADER_T* header, uint32_t length) {
    if (header->totalsize > header->bufsize)
        log.note(message, static_cast<int>(header->totalsize), static_cast<int>(header->bufsize),
                 static_cast<int>(length));
}

// Places header and data at writepos by the first case that applies; every
// case copies the header and the data once, each in at most two pieces.
void placeFrame(FRAME_QUEUE_T* pObj, const SS_BUF_T& frameHeader, const uint8_t* data, PendingLog& log) {
    QUEUE_HEADER_T* header = pObj->pQueHeader;
    uint8_t* area = pObj->pBuffer;
    const uint8_t* headerBytes = reinterpret_cast<const uint8_t*>(&frameHeader);
    const uint32_t L = frameHeader.frameinfo.length;
    const uint32_t W = header->writepos;
    const uint32_t B = ringEnd(pObj);

    if (static_cast<uint64_t>(W) + H + L <= B) {
        if (header->read_stamp == 0) header->read_stamp = frameHeader.frameinfo.stamp;
        memcpy(area + W, headerBytes, H);
        memcpy(area + W + H, data, L);
        header->writepos = static_cast<uint32_t>(W + H + L);
    } else if (W == B) {
        memcpy(area, headerBytes, H);
        memcpy(area + H, data, L);
        header->writepos = static_cast<uint32_t>(H + L);
        log.note(kMsgWriteFromStart, static_cast<int>(header->writepos));
    } else if (B - W >= H) {
        memcpy(area + W, headerBytes, H);
        const uint32_t R = static_cast<uint32_t>(B - W - H);
        if (R > 0) {
            memcpy(area + W + H, data, R);
            memcpy(area, data + R, L - R);
            header->writepos = L - R;
            noteOverflow(log, kMsgOverflowDataSplit, header, L);
        } else {
            memcpy(area, data, L);
            header->writepos = L;
            if (header->totalsize > B)
                noteOverflow(log, kMsgOverflowDataAtStart, header, L);
            else
                log.note(kMsgHeaderAtEnd, static_cast<int>(header->writepos));
        }
    } else {
        const uint32_t atEnd = B - W;  // 1 to 51 header bytes before the end
        memcpy(area + W, headerBytes, atEnd);
        memcpy(area, headerBytes + atEnd, H - atEnd);
        memcpy(area + (H - atEnd), data, L);
        header->writepos = static_cast<uint32_t>(H - atEnd + L);
        noteOverflow(log, kMsgOverflowHeaderSplit, header, L);
    }
}

// Bytes a frame can take from writepos on. A frame a reader is still copying
// out stays untouched: the room then ends where it begins, even when frames
// behind it have been dropped meanwhile.
uint64_t roomAtWritePosition(const FRAME_QUEUE_T* pObj) {
    const QUEUE_HEADER_T* header = pObj->pQueHeader;
    const uint64_t B = ringEnd(pObj);
    if (pObj->inflight_bytes == 0) return B - header->totalsize;
    const uint64_t W = header->writepos % B;
    return (pObj->inflight_start + B - W) % B;
}

// Room beyond the largest frame that the reader must have left at the start
// of the area before the writer goes back there.
constexpr uint64_t kWorkingRoom = 8192;

// A reader that stays a picture or two behind never empties its queue, so the
// rewind of an emptied queue never comes, and the writer would go round the
// whole area and make every page of it resident. Instead, with the held bytes
// in one piece and the writer in the first half of the area, the next frame
// goes to the start of the area as soon as the reader has left room there for
// the largest frame yet and 8 KiB (so that the next key picture fits there
// too), and is in the later half of what was written (so that it passes the
// early end long before the writer comes round to it). The writer thus keeps
// to the largest frame and what the reader leaves behind. The held bytes then
// wrap at this frame boundary until the reader passes it.
void wrapEarlyForACloseReader(FRAME_QUEUE_T* pObj, uint32_t length) {
    QUEUE_HEADER_T* header = pObj->pQueHeader;
    const uint32_t B = header->bufsize;
    const uint32_t W = header->writepos;
    const uint32_t R = header->readpos;
    if (header->totalsize == 0 || R >= W || header->totalsize != W - R || W > B / 2) return;
    const uint64_t largest = header->max_frame_size > length ? header->max_frame_size : length;
    // A frame the reader is still copying out lies just before R (or round
    // the end of the area, and then nothing is free at the start).
    const uint32_t freeAtStart = pObj->inflight_bytes == 0 ? R : (pObj->inflight_start <= R ? pObj->inflight_start : 0);
    if (freeAtStart < H + largest + kWorkingRoom || freeAtStart < W / 2) return;
    pObj->ring_end = W;
    header->writepos = 0;
}

// While the held bytes wrap at an early end, a frame that does not fit between
// writer and reader moves what was written since the wrap to that end, so
// that the held bytes are in one piece again and the whole area is there as
// before: the queue keeps and drops exactly what it would have. The reader has
// not reached those bytes (passing the early end cancels it), and they fit:
// the early end is at most half the area and they lie before the reader.
// True when it moved them.
bool unwrapForAFrameThatDoesNotFit(FRAME_QUEUE_T* pObj, uint32_t length) {
    if (pObj->ring_end == 0 || roomAtWritePosition(pObj) >= H + length) return false;
    QUEUE_HEADER_T* header = pObj->pQueHeader;
    const uint32_t end = ringEnd(pObj);
    const uint32_t W = header->writepos;
    // Positions that do not fit this state (written over by the queue's user)
    // are left to the reader, which passes the end or empties the queue.
    if (static_cast<uint64_t>(end) + W > header->bufsize || W > header->readpos) return false;
    memcpy(pObj->pBuffer + end, pObj->pBuffer, W);
    header->writepos = end + W;
    pObj->ring_end = 0;
    return true;
}

void setFullFlag(FRAME_QUEUE_T* pObj) {
    QueueLock lock(pObj);
    pObj->pQueHeader->full_flag = 1;
}

int failDeletion(FRAME_QUEUE_T* pObj) {
    pObj->log_throttles.write(kMsgDeletionFailed, "get frame data failed from queue.\n");
    setFullFlag(pObj);
    return -1000;
}

// A read of the deletion: its lines are the writer's, so they are throttled.
int readForDeletion(FRAME_QUEUE_T* pObj, FRAME_INFO_T* oldest, uint8_t* type_out, int consume) {
    PendingLog log;
    int result = frame_queue::readOldest(pObj, oldest, type_out, nullptr, 0, consume, &log);
    log.write(pObj, true);
    return result;
}

int writeFrame(FRAME_QUEUE_T* pObj, int channel_id, int media_type, const FRAME_INFO_T* frameinfo,
               const uint8_t* data, int delete_history, bool mayWake);

// Drops the oldest frames until more than `length` data bytes are gone and the
// oldest remaining frame has type byte 1, then stores the new frame behind them.
int deleteHistory(FRAME_QUEUE_T* pObj, int media_type, const FRAME_INFO_T* frameinfo, const uint8_t* data,
                  bool mayWake) {
    const int64_t length = frameinfo->length;
    pObj->log_throttles.write(kMsgDeleteHistory, "Delete the queue history......    Latest frame size: %d\n",
                              static_cast<int>(length));
    int64_t droppedFrames = 0;
    int64_t droppedBytes = 0;
    bool waitingForKeyFrame = false;
    FRAME_INFO_T oldest;
    for (;;) {
        if (waitingForKeyFrame) {
            uint8_t type = 0;
            if (readForDeletion(pObj, &oldest, &type, 0) < 0) return failDeletion(pObj);
            if (type == 1) {
                int result = writeFrame(pObj, pObj->channel_id, media_type, frameinfo, data, 0, mayWake);
                pObj->log_throttles.write(
                    kMsgDeletionTotal, "Total:   delete frames[%d] [%d]Bytes. Add latest frame %s   framesize[%d]\n",
                    static_cast<int>(droppedFrames), static_cast<int>(droppedBytes), result == 0 ? "Success" : "fail",
                    static_cast<int>(length));
                if (result >= 0) return result;
                setFullFlag(pObj);
                return -1000;
            }
        }
        if (readForDeletion(pObj, &oldest, nullptr, 1) < 0) return failDeletion(pObj);
        droppedFrames += 1;
        droppedBytes += oldest.length;
        if (droppedBytes > length) waitingForKeyFrame = true;
    }
}

// Stores the frame; a write that may wake takes an armed wake-up and calls it
// once the lock is released.
int writeFrame(FRAME_QUEUE_T* pObj, int channel_id, int media_type, const FRAME_INFO_T* frameinfo,
               const uint8_t* data, int delete_history, bool mayWake) {
    if (pObj == nullptr || frameinfo == nullptr || data == nullptr || !frame_queue::isComplete(pObj)) return -1;
    const uint32_t L = frameinfo->length;
    const uint32_t B = pObj->pQueHeader->bufsize;  // fixed from creation on
    if (L == 0) return -1;
    if (L > B) {
        pObj->log_throttles.write(kMsgFrameTooLong, "Buffer too low.. Current Frame Size: %d\tBuffer Size: %d\n",
                                  static_cast<int>(L), static_cast<int>(B));
        return -1;
    }

    PendingLog log;
    void (*wake)(void*) = nullptr;
    void* wakeContext = nullptr;
    bool stored = false;
    uint32_t heldBytes = 0;
    uint32_t heldVideoFrames = 0;
    {
        QueueLock lock(pObj);
        QUEUE_HEADER_T* header = pObj->pQueHeader;
        if (!unwrapForAFrameThatDoesNotFit(pObj, L)) wrapEarlyForACloseReader(pObj, L);
        if (roomAtWritePosition(pObj) >= L + H) {
            header->full_flag = 0;
            if (header->totalsize == 0 && pObj->inflight_bytes == 0) {
                // Emptied: start again at the beginning, so that a reader that
                // keeps up keeps only the pages of the largest burst resident.
                header->writepos = 0;
                header->readpos = 0;
                pObj->ring_end = 0;
            }
            if (media_type == 1) {
                FrameQueue_UpdateIndex(pObj, frameinfo);
                header->cache_frames += 1;
            }
            header->totalsize += static_cast<uint32_t>(H + L);
            placeFrame(pObj, makeHeader(channel_id, media_type, frameinfo), data, log);
            // Kept under the lock: several host threads may write one queue.
            header->write_stamp = frameinfo->stamp;
            if (L > header->max_frame_size) header->max_frame_size = L;
            pObj->quiet_tail.store(!mayWake, std::memory_order_relaxed);
            publishHeldBytes(pObj);
            if (mayWake && pObj->wake_armed) {
                pObj->wake_armed = false;
                wake = pObj->wake;
                wakeContext = pObj->wake_context;
                pObj->wakes_in_flight.fetch_add(1, std::memory_order_relaxed);
            }
            stored = true;
        } else {
            heldBytes = header->totalsize;
            heldVideoFrames = header->cache_frames;
        }
    }
    // Outside the lock: a reader woken on this thread's core finds it free.
    if (wake != nullptr) {
        wake(wakeContext);
        pObj->wakes_in_flight.fetch_sub(1, std::memory_order_release);
    }
    log.write(pObj, true);
    if (stored) return 0;
    pObj->log_throttles.write(kMsgBeyondBuffer,
                              "Beyond the buffer size.. framesize:%d\ttotalsize:%d\tbufsize:%d  Cache Frames:%d\n",
                              static_cast<int>(L), static_cast<int>(heldBytes), static_cast<int>(B),
                              static_cast<int>(heldVideoFrames));
    if (delete_history != 1) return 0;
    return deleteHistory(pObj, media_type, frameinfo, data, mayWake);
}

}  // namespace

int FrameQueue_Write(FRAME_QUEUE_T* pObj, int channel_id, int media_type, const FRAME_INFO_T* frameinfo,
                     const uint8_t* data, int delete_history) {
    return writeFrame(pObj, channel_id, media_type, frameinfo, data, delete_history, true);
}

int FrameQueue_WriteQuiet(FRAME_QUEUE_T* pObj, int channel_id, int media_type, const FRAME_INFO_T* frameinfo,
                          const uint8_t* data, int delete_history) {
    return writeFrame(pObj, channel_id, media_type, frameinfo, data, delete_history, false);
}
