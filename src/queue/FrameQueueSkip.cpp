// Skipping: a reader that starts late moves the read position over frames it
// will never send. Frames are walked header by header round the data area;
// nothing of their data is touched.
#include <cstdint>
#include <cstring>

#include "queue/FrameQueueInternal.h"

using frame_queue::kHeaderSize;
using frame_queue::publishHeldBytes;
using frame_queue::QueueLock;
using frame_queue::ringEnd;

namespace {

constexpr uint64_t H = kHeaderSize;

// A position inside the held frames, with what lies from it to the newest.
struct WalkPosition {
    uint32_t pos;
    uint32_t remaining;
};

WalkPosition oldestPosition(const FRAME_QUEUE_T* pObj) {
    const QUEUE_HEADER_T* header = pObj->pQueHeader;
    uint32_t pos = header->readpos >= ringEnd(pObj) ? 0 : header->readpos;
    return {pos, header->totalsize};
}

// Reads the header at `at` (it may wrap) and checks it can be trusted: its
// marker, and a length that the held bytes cover. False when damaged.
bool headerAt(const FRAME_QUEUE_T* pObj, const WalkPosition& at, SS_BUF_T* out) {
    const uint32_t B = ringEnd(pObj);
    auto* bytes = reinterpret_cast<uint8_t*>(out);
    const uint32_t first = B - at.pos < H ? B - at.pos : static_cast<uint32_t>(H);
    memcpy(bytes, pObj->pBuffer + at.pos, first);
    if (first < H) memcpy(bytes + first, pObj->pBuffer, H - first);
    return out->marker == kFrameMarker && H + out->frameinfo.length <= at.remaining;
}

WalkPosition nextPosition(const FRAME_QUEUE_T* pObj, const WalkPosition& at, const SS_BUF_T& frame) {
    const uint64_t size = H + frame.frameinfo.length;
    return {static_cast<uint32_t>((at.pos + size) % ringEnd(pObj)), static_cast<uint32_t>(at.remaining - size)};
}

// Makes `to` the oldest frame: what lies before it leaves the queue.
void dropUpTo(FRAME_QUEUE_T* pObj, const WalkPosition& to, uint32_t droppedVideoFrames) {
    QUEUE_HEADER_T* header = pObj->pQueHeader;
    // Gone round to the start: the held bytes no longer wrap at an early end.
    if (to.pos < oldestPosition(pObj).pos) pObj->ring_end = 0;
    header->readpos = to.pos;
    header->totalsize = to.remaining;
    header->cache_frames = header->cache_frames > droppedVideoFrames ? header->cache_frames - droppedVideoFrames : 0;
    if (header->totalsize <= H) {
        // Emptied: the next frame goes to the start of the area (no zero-fill,
        // which would make every page of the area resident).
        header->readpos = header->writepos = header->totalsize = header->cache_frames = 0;
        pObj->ring_end = 0;
    }
    publishHeldBytes(pObj);
}

bool usable(const FRAME_QUEUE_T* pObj) {
    return pObj != nullptr && frame_queue::isComplete(pObj) && pObj->pQueHeader->bufsize > 0;
}

}  // namespace

namespace {

// What a walk over the held frames found.
struct StartSearch {
    bool damaged = false;       // a header could not be trusted
    bool found = false;
    WalkPosition startAt{};
    uint32_t videoBeforeStart = 0;
    uint32_t videoSeen = 0;
    WalkPosition end{};         // past the newest frame walked
    FRAME_INFO_T start{};       // the newest that passed, or the newest frame
    FRAME_INFO_T newest{};
};

StartSearch findNewestStart(const FRAME_QUEUE_T* pObj, FrameQueueStartTest isStart, void* context) {
    StartSearch search;
    WalkPosition at = oldestPosition(pObj);
    SS_BUF_T frame;
    for (bool first = true; at.remaining > H; first = false) {
        if (!headerAt(pObj, at, &frame)) {
            search.damaged = true;
            break;
        }
        if (isStart(context, first ? nullptr : &search.newest, &frame.frameinfo)) {
            search.found = true;
            search.startAt = at;
            search.videoBeforeStart = search.videoSeen;
            search.start = frame.frameinfo;
        }
        if (frame.media_type == 1) ++search.videoSeen;
        search.newest = frame.frameinfo;
        at = nextPosition(pObj, at, frame);
    }
    search.end = at;
    if (!search.found) search.start = search.newest;
    return search;
}

}  // namespace

int FrameQueue_DropBeforeNewestStart(FRAME_QUEUE_T* pObj, FrameQueueStartTest isStart, void* context,
                                     FRAME_INFO_T* start) {
    if (!usable(pObj) || isStart == nullptr) return -1;
    QueueLock lock(pObj);
    StartSearch search = findNewestStart(pObj, isStart, context);
    if (start != nullptr) *start = search.damaged ? FRAME_INFO_T{} : search.start;
    if (search.damaged) {
        FrameQueue_Clear(pObj);
        return 0;
    }
    if (!search.found) {
        dropUpTo(pObj, search.end, search.videoSeen);
        return 0;
    }
    dropUpTo(pObj, search.startAt, search.videoBeforeStart);
    return 1;
}

int FrameQueue_FindNewestStart(FRAME_QUEUE_T* pObj, FrameQueueStartTest isStart, void* context, FRAME_INFO_T* start) {
    if (!usable(pObj) || isStart == nullptr || start == nullptr) return -1;
    QueueLock lock(pObj);
    StartSearch search = findNewestStart(pObj, isStart, context);
    *start = search.start;
    return search.found ? 1 : 0;
}

int FrameQueue_DropOldestWhile(FRAME_QUEUE_T* pObj, FrameQueueDropTest shouldDrop, void* context) {
    if (!usable(pObj) || shouldDrop == nullptr) return -1;
    QueueLock lock(pObj);
    WalkPosition at = oldestPosition(pObj);
    int dropped = 0;
    uint32_t droppedVideo = 0;
    SS_BUF_T frame;
    while (at.remaining > H) {
        if (!headerAt(pObj, at, &frame)) {
            FrameQueue_Clear(pObj);
            return dropped;
        }
        if (!shouldDrop(context, &frame.frameinfo)) break;
        ++dropped;
        if (frame.media_type == 1) ++droppedVideo;
        at = nextPosition(pObj, at, frame);
    }
    if (dropped > 0) dropUpTo(pObj, at, droppedVideo);
    return dropped;
}
