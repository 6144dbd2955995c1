// The frame queue: a bounded ring of encoded frames between the threads that
// push a channel's frames and the server thread that sends them. Each frame is
// stored as a 52-byte SS_BUF_T followed by its data, back to back round the data
// area; a frame, or even its header, may wrap to the start of the area. A write
// to an emptied queue starts again at the beginning of the area, and so does a
// write to a queue whose reader stays close behind, once the writer is past a
// working size (the held bytes then wrap there until the reader passes it), so
// that only the pages of what is held become resident.
// No operation writes a log line while it holds the queue's lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "log/LogThrottle.h"

struct NAMED_MUTEX_T;

// Frame record that travels with each frame (copied in by the writer, out by the reader).
struct FRAME_INFO_T {
    uint32_t codec;
    uint32_t type;  // only the low byte counts; 1 stops the history deletion
    uint32_t reserved1;
    uint32_t reserved2;
    uint32_t reserved3;
    uint32_t length;  // frame data bytes
    uint32_t stamp;
    uint32_t timestamp_sec;
    uint32_t timestamp_usec;
};

// Header stored in the data area in front of every frame.
struct SS_BUF_T {
    int32_t channel_id;
    int32_t media_type;  // 1 = video, anything else audio
    uint32_t marker;     // kFrameMarker when the header is sound
    FRAME_INFO_T frameinfo;
    uint8_t reserved[4];
};

struct QUEUE_HEADER_T {
    uint32_t bufsize;
    uint32_t writepos;  // where the next frame's SS_BUF_T goes; bufsize stands for 0
    uint32_t readpos;   // where the oldest unread frame begins; bufsize stands for 0
    uint32_t totalsize; // 52 + length for every frame held
    uint32_t cache_frames;  // video frames held
    uint32_t full_flag;     // 1 after a write that could not make room
    uint32_t clear_flag;
    uint32_t index_capacity;
    uint32_t index_valid;
    uint32_t index_count;
    uint32_t max_frame_size;
    uint32_t read_stamp;
    uint32_t write_stamp;
};

// One entry of the index of recent video frames.
struct FRAME_INDEX_T {
    uint32_t writepos;  // taken before the frame was placed, so it may equal bufsize
    uint32_t stamp;
    uint32_t timestamp_sec;
    uint32_t timestamp_usec;
};

static_assert(sizeof(FRAME_INFO_T) == 36, "FRAME_INFO_T is 36 bytes");
static_assert(sizeof(SS_BUF_T) == 52, "SS_BUF_T is 52 bytes");
static_assert(sizeof(QUEUE_HEADER_T) == 52, "QUEUE_HEADER_T is 52 bytes");
static_assert(sizeof(FRAME_INDEX_T) == 16, "FRAME_INDEX_T is 16 bytes");

constexpr uint32_t kFrameMarker = 0x0FFFFFFF;
constexpr uint32_t kFrameIndexCapacity = 30;
// Kinds of log line a queue writes (see FrameQueueInternal.h).
constexpr int kFrameQueueLogKinds = 21;

// Caller-allocated (value-initialised); FrameQueue_Create fills it, FrameQueue_Destroy
// frees what it points to.
struct FRAME_QUEUE_T {
    int32_t channel_id;
    NAMED_MUTEX_T* pLock;  // shared by every queue of the same channel id
    QUEUE_HEADER_T* pQueHeader;
    uint8_t* pBuffer;  // bufsize bytes
    FRAME_INDEX_T* pFrameIndex;  // kFrameIndexCapacity entries
    // Mirror of totalsize, stored under the lock after every change, so that an
    // empty queue can be polled without taking the lock.
    std::atomic<uint32_t> held_bytes;
    // The newest frame was written quietly (FrameQueue_WriteQuiet): what is
    // held waits for the write that follows it. Stored under the lock.
    std::atomic<bool> quiet_tail;
    // Size the data area was made with, kept apart from the header, which the
    // queue's users may write to.
    uint32_t area_bytes;
    // Wake-up of a reader that waits on the empty queue (see FrameQueue_ArmWake);
    // guarded by the lock.
    bool wake_armed;
    void (*wake)(void* context);
    void* wake_context;
    // Wake-ups taken from the armed state under the lock and not yet returned
    // from: a writer calls them after releasing the lock, and disarming waits
    // for them, so that the context outlives every call.
    std::atomic<uint32_t> wakes_in_flight;
    // A large frame is copied out by the reader after the lock is released:
    // its bytes stay off limits to writers until the copy is done. Both guarded by the lock; the generation moves with every
    // emptying, so a copy that an emptying overtook is known to be void.
    uint32_t inflight_bytes;
    uint32_t inflight_start;  // where those bytes begin
    uint32_t clear_generation;
    // Where the held bytes wrap round after the writer went back to the start
    // of the area early (see FrameQueue_Write); 0 while they wrap at the end of
    // the area. Guarded by the lock.
    uint32_t ring_end;
    // The lines a writer can cause for every frame (overflow, history
    // deletion, placement round the end, and what the deletion's reads log)
    // go out at most once per second per kind, each run closed by a count line.
    LogThrottles<kFrameQueueLogKinds> log_throttles;
};

// 0; -1 when pObj is null or the lock or any part of the queue cannot be made
// (the object then holds only its channel id and every operation refuses it).
int FrameQueue_Create(FRAME_QUEUE_T* pObj, int channel_id, uint32_t size);
// 0; -1 when pObj is null.
int FrameQueue_Destroy(FRAME_QUEUE_T* pObj);
// Empties the queue and zero-fills its data area (by giving its pages back
// where the area is mapped). Called with the lock held.
int FrameQueue_Clear(FRAME_QUEUE_T* pObj);
// Records a video frame about to be placed at writepos. Called with the lock held.
int FrameQueue_UpdateIndex(FRAME_QUEUE_T* pObj, const FRAME_INFO_T* frameinfo);

// 0 stored (or dropped when it does not fit and delete_history is not 1);
// -1 bad arguments, length 0 or longer than the data area;
// -1000 no room could be made by deleting history (full_flag is set).
int FrameQueue_Write(FRAME_QUEUE_T* pObj, int channel_id, int media_type, const FRAME_INFO_T* frameinfo,
                     const uint8_t* data, int delete_history);
// As FrameQueue_Write, for a frame that the writer follows at once with
// another (a unit that only leads a picture): it neither takes an armed
// wake-up nor makes the queue ready to read (FrameQueue_IsReadyToRead), so
// that a reader takes both in one turn.
int FrameQueue_WriteQuiet(FRAME_QUEUE_T* pObj, int channel_id, int media_type, const FRAME_INFO_T* frameinfo,
                          const uint8_t* data, int delete_history);

// Takes out (consume 1) or peeks at the oldest frame. dest receives at most
// capacity bytes of it; a longer frame is cut, yet leaves the queue whole, and
// frameinfo->length tells its full length. 0 delivered; 1000 delivered, its
// header lay split across the end; -1 no frame (empty, bad arguments, damaged
// header: the queue was emptied, or counts that do not cover the frame).
int FrameQueue_Read(FRAME_QUEUE_T* pObj, FRAME_INFO_T* frameinfo, uint8_t* type_out, uint8_t* dest,
                    uint32_t capacity, int consume);

// Whether the oldest frame, whose record is `frame`, is to be taken; called
// under the queue's lock, so it must be short and must not touch the queue.
typedef bool (*FrameQueueReadTest)(void* context, const FRAME_INFO_T* frame);
constexpr int kFrameQueueReadDeclined = -2;
// FrameQueue_Read (consume 1) of the oldest frame only if accept passes it,
// in one hold of the lock (a peek and a read would take it twice):
// kFrameQueueReadDeclined leaves the frame where it is; the other results
// are FrameQueue_Read's.
int FrameQueue_ReadIf(FRAME_QUEUE_T* pObj, FrameQueueReadTest accept, void* context, FRAME_INFO_T* frameinfo,
                      uint8_t* dest, uint32_t capacity);

// Wake-up for a reader that would rather not poll: while the queue is not
// ready to read (empty, or holding only quiet frames), the next write that
// stores a frame, not quietly, calls wake(context) once, on the writer's
// thread just after it has released the lock (so the woken reader does not
// find the lock held; wake must be short and must not touch the queue).
// 1 armed; 0 the queue is ready to read already (nothing armed); -1 bad arguments.
// The reader disarms before the context goes away: FrameQueue_DisarmWake takes
// the lock and then waits out a wake-up already taken, so no write is still
// calling it once it returns.
int FrameQueue_ArmWake(FRAME_QUEUE_T* pObj, void (*wake)(void* context), void* context);
int FrameQueue_DisarmWake(FRAME_QUEUE_T* pObj);

// True when the queue holds no frame; takes no lock (a null or hollow queue is empty).
bool FrameQueue_IsEmpty(const FRAME_QUEUE_T* pObj);
// True when the queue holds a frame and its newest was not written quietly:
// a reader's turn may start. Takes no lock.
bool FrameQueue_IsReadyToRead(const FRAME_QUEUE_T* pObj);

// ---- Memory of an idle queue ----

// When the queue holds no frame, gives the pages of its data area back to the
// system (they become resident again as frames are written); done under the
// lock, so no write interleaves. 1 given back (an area from the heap, under
// the address checker, keeps its pages); 0 the queue holds frames; -1 bad
// arguments or a hollow queue.
int FrameQueue_ReturnPages(FRAME_QUEUE_T* pObj);

// Makes the first bytes of the data area (at most the whole area) resident
// before frames come, so that the writes a reader keeps up with (they start
// at 0 again whenever the queue empties) take no page fault on a host thread.
// The bytes are not changed, so it needs no lock; meant for a queue not yet
// handed to writers. 1 done; 0 the area keeps its pages as written (heap
// area, or a system that cannot); -1 bad arguments or a hollow queue.
int FrameQueue_WarmPages(FRAME_QUEUE_T* pObj, uint32_t bytes);

// Test hook: the nth allocation step of creation from now on fails (1 = the next;
// the steps are the lock, the header, the index and the data area); 0 disables it.
void FrameQueue_FailAllocationForTest(int nth);

// ---- Skipping held frames without reading them (a reader that starts late) ----

// Whether `frame` is where a reader may start; `previous` is the frame before
// it in the queue, null for the oldest.
typedef bool (*FrameQueueStartTest)(void* context, const FRAME_INFO_T* previous, const FRAME_INFO_T* frame);
// Whether the oldest frame is to be dropped.
typedef bool (*FrameQueueDropTest)(void* context, const FRAME_INFO_T* frame);

// Drops every frame older than the newest one that passes isStart, which
// becomes the oldest; *start (may be null) receives its record. 1 found; 0
// none passes, or a damaged header was met on the way: the queue is emptied,
// and *start receives the newest frame's record (zeros when there was none);
// -1 bad arguments. The frames are walked, never copied.
int FrameQueue_DropBeforeNewestStart(FRAME_QUEUE_T* pObj, FrameQueueStartTest isStart, void* context,
                                     FRAME_INFO_T* start);
// The same walk without dropping anything: 1 with *start the newest frame
// that passes, 0 with *start the newest frame (zeros when none), -1 bad
// arguments. A damaged header ends the walk (it is left to the reader).
int FrameQueue_FindNewestStart(FRAME_QUEUE_T* pObj, FrameQueueStartTest isStart, void* context, FRAME_INFO_T* start);
// Drops the oldest frames while shouldDrop says so. The number dropped (a
// damaged header empties the queue), -1 bad arguments.
int FrameQueue_DropOldestWhile(FRAME_QUEUE_T* pObj, FrameQueueDropTest shouldDrop, void* context);
