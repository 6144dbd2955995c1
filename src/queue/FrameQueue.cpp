/*
 * Owns the life of a channel's frame queue. Create builds it step by step (channel lock, header,
 * frame index, page-backed buffer), and Destroy and Clear take it apart or empty it. The queue
 * keeps a wake-up hook that a waiting reader arms and disarms under the queue's lock, and returns
 * or warms the buffer's pages. The readiness tests read only atomics, so the server thread can
 * call them without the lock. A test hook makes the nth allocation step fail, to exercise the
 * paths that leave nothing half made.
 */
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "log/Log.h"
#include "log/PageBlock.h"
#include "queue/FrameQueueInternal.h"

using frame_queue::publishHeldBytes;

namespace frame_queue {

// Indexed by message number, the same order as kQueueMessageFormats; Create opens the queue's log
// throttles with this table, so each entry's level and text also key its throttle.
const LogThrottleKind kQueueMessageKinds[kQueueMessageCount] = {
    {LOG_WARN, "Buffer too low.."},
    {LOG_WARN, "Beyond the buffer size.."},
    {LOG_DEBUG, "Delete the queue history......"},
    {LOG_DEBUG, "Total:   delete frames"},
    {LOG_DEBUG, "get frame data failed from queue."},
    {LOG_DEBUG, "从头开始写.."},
    {LOG_ERROR, "[RTSP Server已停止读取该队列]错误"},
    {LOG_ERROR, "ERROR  222"},
    {LOG_DEBUG, "22222Header位于缓存尾,帧数据位于缓存首.."},
    {LOG_ERROR, "ERROR 333"},
    {LOG_INFO, "重置读位置"},
    {LOG_ERROR, "标志位错误... 缓存视频帧"},
    {LOG_ERROR, "damaged marker bytes"},
    {LOG_ERROR, "111标志位错误..."},
    {LOG_ERROR, "标志位错误.. 清空队列.."},
    {LOG_ERROR, "SSQ_标志符错误..."},
    {LOG_DEBUG, "数据量不够..."},
    {LOG_DEBUG, "总字节数<帧长+sizeof(SS_BUF_T).."},
    {LOG_DEBUG, "111尾有部分数据... 首有部分数据..."},
    {LOG_ERROR, "读位置错误11111..."},
    {LOG_ERROR, "读位置错误..."},
};

// Those written at once (with their own arguments) have none here.
const char* const kQueueMessageFormats[kQueueMessageCount] = {
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "从头开始写..  writepos: %d\n",
    "[RTSP Server已停止读取该队列]错误 %d > %d    frameinfo->length:%d...\n",
    "ERROR  222 %d > %d    frameinfo->length:%d...\n",
    "22222Header位于缓存尾,帧数据位于缓存首..  writepos: %d\n",
    "ERROR 333 %d > %d    frameinfo->length:%d...\n",
    "重置读位置[%d / %d]..\n",
    "标志位错误... 缓存视频帧:%d  字节数:%d  清空队列\n",
    "%02X %02X %02X %02X\n",
    "111标志位错误... 缓存视频帧:%d  字节数:%d\n",
    "标志位错误.. 清空队列..  readpos: %d\n",
    "SSQ_标志符错误...\n",
    "数据量不够... 总字节数[%d]<帧长[%d]. 读位置:%d / %d\n",
    "总字节数<帧长+sizeof(SS_BUF_T)..\n",
    "111尾有部分数据... 首有部分数据... remain<=0: %d\n",
    "读位置错误11111...: %d  /  %d\n",
    "读位置错误...: %d  /  %d\n",
};

// Writes the lines a PendingLog noted. A throttled write drops any line whose message the queue's
// throttle refuses; a message with no format here was written at once and is skipped.
void PendingLog::write(FRAME_QUEUE_T* queue, bool throttled) const {
    for (int i = 0; i < fCount; ++i) {
        const Line& line = fLines[i];
        if (throttled && !queue->log_throttles.admit(line.message)) continue;
        const char* format = kQueueMessageFormats[line.message];
        if (format == nullptr) continue;
        // Every noted format takes at most four ints; printf ignores the rest.
        Log_Write(kQueueMessageKinds[line.message].level, format, line.args[0], line.args[1], line.args[2],
                  line.args[3]);
    }
}

}  // namespace frame_queue

namespace {

// Allocation steps left until the one that fails; 0 disables the hook.
std::atomic<int> gFailingAllocationStep{0};

// Counts down the test hook; true when this allocation step is the one to fail.
bool allocationStepFails() {
    // Each call takes one step. After storing 3, the first call moves 3 to 2 and the second 2 to
    // 1, both returning false; the third moves 1 to 0 and returns true. Later calls see 0 and
    // return false. A failed compare-exchange reloads step, so concurrent callers each consume a
    // step of their own.
    int step = gFailingAllocationStep.load();
    while (step > 0) {
        if (gFailingAllocationStep.compare_exchange_weak(step, step - 1)) return step == 1;
    }
    return false;
}

NAMED_MUTEX_T* openChannelLock(int channel_id) {
    if (allocationStepFails()) return nullptr;
    // Named after the channel alone, so a channel's video and audio queues share it.
    char name[64];
    snprintf(name, sizeof name, "(null)%d_mutex", channel_id);
    return NamedMutex_Open(name);
}

template <typename T>
T* allocateZeroed(size_t count) {
    if (allocationStepFails()) return nullptr;
    // The trailing () value-initializes the array, so the header's positions and counts and every
    // index entry start at zero.
    return new (std::nothrow) T[count]();
}

uint8_t* allocateBuffer(uint32_t size) {
    if (allocationStepFails()) return nullptr;
    return PageBlock_Allocate(size);
}

// Clears the pointers and the wake and accounting state, but not channel_id or log_throttles.
// Destroy uses it to leave a hollow object behind, which every operation refuses.
void resetObject(FRAME_QUEUE_T* pObj) {
    pObj->pLock = nullptr;
    pObj->pQueHeader = nullptr;
    pObj->pBuffer = nullptr;
    pObj->pFrameIndex = nullptr;
    pObj->area_bytes = 0;
    pObj->wake_armed = false;
    pObj->wake = nullptr;
    pObj->wake_context = nullptr;
    pObj->wakes_in_flight.store(0, std::memory_order_release);
    pObj->inflight_bytes = 0;
    pObj->inflight_start = 0;
    pObj->clear_generation = 0;
    pObj->ring_end = 0;
    pObj->held_bytes.store(0, std::memory_order_release);
    pObj->quiet_tail.store(false, std::memory_order_release);
}

}  // namespace

// Returns 0 or -1. Each allocation runs only when the one before succeeded, so hook steps map as 1
// lock, 2 header, 3 frame index, 4 buffer.
int FrameQueue_Create(FRAME_QUEUE_T* pObj, int channel_id, uint32_t size) {
    if (pObj == nullptr) return -1;
    resetObject(pObj);
    pObj->channel_id = channel_id;

    pObj->pLock = openChannelLock(channel_id);
    if (pObj->pLock == nullptr) return -1;
    pObj->pQueHeader = allocateZeroed<QUEUE_HEADER_T>(1);
    if (pObj->pQueHeader != nullptr) pObj->pFrameIndex = allocateZeroed<FRAME_INDEX_T>(kFrameIndexCapacity);
    if (pObj->pFrameIndex != nullptr) pObj->pBuffer = allocateBuffer(size);
    if (pObj->pBuffer != nullptr) pObj->area_bytes = size;
    // A null buffer also stands for any earlier allocation that failed, since a skipped step
    // leaves pBuffer null.
    if (pObj->pBuffer == nullptr) {
        // Leave nothing half made: a hollow object is refused by every operation.
        FrameQueue_Destroy(pObj);
        return -1;
    }
    // UpdateIndex clamps this to the array's real size, so the header cannot reach past the array.
    pObj->pQueHeader->index_capacity = kFrameIndexCapacity;
    pObj->pQueHeader->bufsize = size;
    pObj->log_throttles.open(frame_queue::kQueueMessageKinds, channel_id);
    return 0;
}

int FrameQueue_Destroy(FRAME_QUEUE_T* pObj) {
    if (pObj == nullptr) return -1;
    pObj->log_throttles.close();  // the count lines still due
    NamedMutex_Close(pObj->pLock);
    PageBlock_Free(pObj->pBuffer, pObj->area_bytes);
    delete[] pObj->pQueHeader;
    delete[] pObj->pFrameIndex;
    resetObject(pObj);
    return 0;
}

// Empties the queue in place: positions, counts and index return to zero and clear_generation
// counts the clear. Publishing held_bytes last lets lock-free readers see the queue empty.
int FrameQueue_Clear(FRAME_QUEUE_T* pObj) {
    if (pObj == nullptr || pObj->pBuffer == nullptr || pObj->pQueHeader == nullptr) return -1;
    QUEUE_HEADER_T* header = pObj->pQueHeader;
    header->writepos = 0;
    header->readpos = 0;
    header->totalsize = 0;
    header->cache_frames = 0;
    header->index_valid = 0;
    header->index_count = 0;
    pObj->clear_generation += 1;
    pObj->ring_end = 0;
    // Returned pages read as zeros; zero-filling them instead would make the
    // whole area resident.
    if (!PageBlock_ReturnPages(pObj->pBuffer, pObj->area_bytes)) memset(pObj->pBuffer, 0, pObj->area_bytes);
    publishHeldBytes(pObj);
    return 0;
}

int FrameQueue_UpdateIndex(FRAME_QUEUE_T* pObj, const FRAME_INFO_T* frameinfo) {
    if (pObj == nullptr || pObj->pQueHeader == nullptr || pObj->pFrameIndex == nullptr || frameinfo == nullptr)
        return -1;
    QUEUE_HEADER_T* header = pObj->pQueHeader;
    FRAME_INDEX_T* index = pObj->pFrameIndex;
    // Bounded by the array we own whatever the header says.
    uint32_t capacity = header->index_capacity < kFrameIndexCapacity ? header->index_capacity : kFrameIndexCapacity;
    if (capacity == 0) return -1;
    // A full index drops its oldest entry. With capacity 4 and count 4, entries 1..3 move to 0..2
    // and the count becomes 3; the new entry goes into slot 3 and the count is 4 again.
    if (header->index_count + 1 > capacity) {
        memmove(&index[0], &index[1], (capacity - 1) * sizeof(FRAME_INDEX_T));
        header->index_count = capacity - 1;
    }
    FRAME_INDEX_T& entry = index[header->index_count];
    entry.writepos = header->writepos;
    entry.stamp = frameinfo->stamp;
    entry.timestamp_sec = frameinfo->timestamp_sec;
    entry.timestamp_usec = frameinfo->timestamp_usec;
    header->index_count += 1;
    header->index_valid = header->index_count;
    return 0;
}

// Returns -1 on bad input and 1 when the hook was armed. It returns 0 when more than one header's
// worth is held and the tail is not quiet: a frame can already be read, so the caller must poll
// instead of waiting.
int FrameQueue_ArmWake(FRAME_QUEUE_T* pObj, void (*wake)(void* context), void* context) {
    if (pObj == nullptr || wake == nullptr || !frame_queue::isComplete(pObj)) return -1;
    frame_queue::QueueLock lock(pObj);
    if (pObj->pQueHeader->totalsize > frame_queue::kHeaderSize && !pObj->quiet_tail.load(std::memory_order_relaxed))
        return 0;
    pObj->wake = wake;
    pObj->wake_context = context;
    pObj->wake_armed = true;
    return 1;
}

// Disarms under the lock, then spins until no writer is still inside a wake-up. After it returns,
// nothing calls the hook with the old context again.
int FrameQueue_DisarmWake(FRAME_QUEUE_T* pObj) {
    if (pObj == nullptr || !frame_queue::isComplete(pObj)) return -1;
    {
        frame_queue::QueueLock lock(pObj);
        pObj->wake_armed = false;
    }
    // No write can take the wake-up any more; one that took it is at most an
    // event trigger away from returning.
    while (pObj->wakes_in_flight.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    return 0;
}

// Returns 1 when the pages went back and 0 while bytes are held or a write is in flight.
int FrameQueue_ReturnPages(FRAME_QUEUE_T* pObj) {
    if (pObj == nullptr || !frame_queue::isComplete(pObj)) return -1;
    frame_queue::QueueLock lock(pObj);
    if (pObj->pQueHeader->totalsize != 0 || pObj->inflight_bytes != 0) return 0;
    // Nothing held, and the next write starts at 0 again: no byte is needed.
    PageBlock_ReturnPages(pObj->pBuffer, pObj->area_bytes);
    return 1;
}

int FrameQueue_WarmPages(FRAME_QUEUE_T* pObj, uint32_t bytes) {
    if (pObj == nullptr || !frame_queue::isComplete(pObj)) return -1;
    // Clamped to the area. Asking for 4 MiB of a 1 MiB area warms 1 MiB.
    const uint32_t warm = bytes < pObj->area_bytes ? bytes : pObj->area_bytes;
    return PageBlock_Populate(pObj->pBuffer, warm) ? 1 : 0;
}

bool FrameQueue_IsEmpty(const FRAME_QUEUE_T* pObj) {
    // Lock-free. A null queue counts as empty, and so does a queue holding no more than one
    // header's worth of bytes.
    return pObj == nullptr || pObj->held_bytes.load(std::memory_order_acquire) <= frame_queue::kHeaderSize;
}

// Units written quietly (those that lead a picture) keep the queue unready until the write that
// follows them.
bool FrameQueue_IsReadyToRead(const FRAME_QUEUE_T* pObj) {
    // held_bytes first: a write stores quiet_tail before it publishes the bytes.
    return !FrameQueue_IsEmpty(pObj) && !pObj->quiet_tail.load(std::memory_order_acquire);
}

// A zero or negative nth disables the hook; nth 2 makes Create fail at the header.
void FrameQueue_FailAllocationForTest(int nth) { gFailingAllocationStep.store(nth > 0 ? nth : 0); }
