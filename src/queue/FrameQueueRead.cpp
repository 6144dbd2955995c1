#include <cstdint>
#include <cstring>

#include "queue/FrameQueueInternal.h"

using namespace frame_queue;

namespace {

constexpr uint64_t H = kHeaderSize;

// Frames at least this long are copied out after the lock is released, so
// that a writer on a host thread never waits for a large copy.
constexpr uint32_t kCopyUnlockedBytes = 16384;

// The copies a read owes its caller: at most two pieces (data that wraps).
struct CopyPlan {
    struct Piece {
        uint8_t* to;
        const uint8_t* from;
        uint32_t length;
    };
    Piece pieces[2];
    int count = 0;
    uint32_t bytes = 0;

    void run() const {
        for (int i = 0; i < count; ++i) memcpy(pieces[i].to, pieces[i].from, pieces[i].length);
    }
};

// Where the caller wants the oldest frame delivered, and where the lines to
// log go meanwhile.
struct ReadTarget {
    FRAME_INFO_T* frameinfo;
    uint8_t* type_out;
    uint8_t* dest;
    uint32_t capacity;
    PendingLog* log;
    CopyPlan* plan;
    const ReadCondition* condition;  // null: any frame is taken
};

// A conditional read that leaves the oldest frame, whose header checked out.
bool declines(const ReadTarget& target, const SS_BUF_T& frameHeader) {
    return target.condition != nullptr && !target.condition->accept(target.condition->context, &frameHeader.frameinfo);
}

// Plans the part of a piece that lands inside dest's capacity; offset is the
// piece's place within the frame.
void copyPiece(const ReadTarget& target, uint32_t offset, const uint8_t* piece, uint32_t length) {
    if (target.dest == nullptr || offset >= target.capacity) return;
    uint32_t room = target.capacity - offset;
    CopyPlan& plan = *target.plan;
    plan.pieces[plan.count++] = {target.dest + offset, piece, length < room ? length : room};
    plan.bytes += length < room ? length : room;
}

// A peek delivers the record only to callers that ask for the type.
void deliverPeekedRecord(const ReadTarget& target, const SS_BUF_T& frameHeader) {
    if (target.type_out == nullptr) return;
    *target.type_out = static_cast<uint8_t>(frameHeader.frameinfo.type & 0xFF);
    *target.frameinfo = frameHeader.frameinfo;
}

// Counts that cannot cover the frame; the bufsize bound keeps every copy inside
// the data area even when totalsize itself is wrong.
bool countsCoverFrame(const QUEUE_HEADER_T* header, uint32_t length) {
    uint64_t frameSize = H + length;
    return frameSize <= header->totalsize && frameSize <= header->bufsize;
}

// The frame's data lies in one piece but the byte counts do not cover it.
void noteShortCounts(PendingLog* log, const QUEUE_HEADER_T* header, uint32_t length) {
    log->note(kMsgShortCounts, static_cast<int>(header->totalsize), static_cast<int>(length + H),
              static_cast<int>(header->readpos), static_cast<int>(header->bufsize));
}

void finishTakenFrame(QUEUE_HEADER_T* header, const SS_BUF_T& frameHeader) {
    if (frameHeader.media_type == 1 && header->cache_frames > 0) header->cache_frames -= 1;
}

void emptyAfterDamagedHeader(FRAME_QUEUE_T* pObj, const SS_BUF_T& frameHeader, PendingLog* log) {
    QUEUE_HEADER_T* header = pObj->pQueHeader;
    log->note(kMsgBadMarker, static_cast<int>(header->cache_frames), static_cast<int>(header->totalsize));
    uint8_t marker[4];
    memcpy(marker, &frameHeader.marker, sizeof marker);
    log->note(kMsgBadMarkerBytes, marker[3], marker[2], marker[1], marker[0]);
    FrameQueue_Clear(pObj);
    log->note(kMsgBadMarkerCleared, static_cast<int>(header->cache_frames), static_cast<int>(header->totalsize));
    log->note(kMsgBadMarkerReadPos, static_cast<int>(header->readpos));
}

int emptyAfterDamagedSplitHeader(FRAME_QUEUE_T* pObj, PendingLog* log) {
    FrameQueue_Clear(pObj);
    log->note(kMsgBadSplitMarker);
    return -1;
}

// The data follows the header in one piece, or wraps to the start of the area.
int takeWholeFrame(FRAME_QUEUE_T* pObj, const ReadTarget& target, const SS_BUF_T& frameHeader) {
    QUEUE_HEADER_T* header = pObj->pQueHeader;
    const uint8_t* area = pObj->pBuffer;
    const uint32_t B = ringEnd(pObj);
    const uint32_t L = frameHeader.frameinfo.length;
    const uint32_t dataPos = static_cast<uint32_t>(header->readpos + H);  // at most B

    if (static_cast<uint64_t>(dataPos) + L <= B) {
        if (!countsCoverFrame(header, L)) {
            noteShortCounts(target.log, header, L);
            return -1;
        }
        copyPiece(target, 0, area + dataPos, L);
        header->readpos = dataPos + L;
        header->totalsize -= static_cast<uint32_t>(H + L);
        if (header->readpos == B) {
            header->readpos = 0;
            pObj->ring_end = 0;  // past an early end: the held bytes are in one piece
        } else if (header->readpos > B) {
            target.log->note(kMsgReadPosBeyondEnd, static_cast<int>(header->readpos), static_cast<int>(B));
        }
    } else {
        if (!countsCoverFrame(header, L)) {
            target.log->note(kMsgShortCountsWrapped);
            return -1;
        }
        const uint32_t R = B - dataPos;
        if (R == 0) {
            target.log->note(kMsgDataAtStart, static_cast<int>(R));
            copyPiece(target, 0, area, L);
            header->readpos = L;
        } else {
            copyPiece(target, 0, area + dataPos, R);
            copyPiece(target, R, area, L - R);
            header->readpos = L - R;
        }
        pObj->ring_end = 0;
        header->totalsize -= static_cast<uint32_t>(H + L);
        if (header->readpos > B)
            target.log->note(kMsgWrappedReadPosBeyondEnd, static_cast<int>(header->readpos), static_cast<int>(B));
    }
    finishTakenFrame(header, frameHeader);
    return 0;
}

int readWholeHeader(FRAME_QUEUE_T* pObj, const ReadTarget& target, int consume) {
    QUEUE_HEADER_T* header = pObj->pQueHeader;
    SS_BUF_T frameHeader;
    memcpy(&frameHeader, pObj->pBuffer + header->readpos, H);
    // Checked before anything of the header is trusted, in a peek too.
    if (frameHeader.marker != kFrameMarker) {
        emptyAfterDamagedHeader(pObj, frameHeader, target.log);
        return -1;
    }
    if (declines(target, frameHeader)) return kFrameQueueReadDeclined;
    if (consume != 1) {
        deliverPeekedRecord(target, frameHeader);
    } else {
        *target.frameinfo = frameHeader.frameinfo;
        if (target.type_out != nullptr) *target.type_out = static_cast<uint8_t>(frameHeader.frameinfo.type & 0xFF);
        if (takeWholeFrame(pObj, target, frameHeader) != 0) return -1;
    }
    header->read_stamp = frameHeader.frameinfo.stamp;
    return 0;
}

// The header lies in two pieces: its first R bytes at the end, the rest at 0.
int readSplitHeader(FRAME_QUEUE_T* pObj, const ReadTarget& target, int consume) {
    QUEUE_HEADER_T* header = pObj->pQueHeader;
    const uint8_t* area = pObj->pBuffer;
    const uint32_t B = ringEnd(pObj);
    if (header->readpos > B) return emptyAfterDamagedSplitHeader(pObj, target.log);
    const uint32_t R = B - header->readpos;
    SS_BUF_T frameHeader;
    uint8_t* headerBytes = reinterpret_cast<uint8_t*>(&frameHeader);
    memcpy(headerBytes, area + header->readpos, R);
    memcpy(headerBytes + R, area, H - R);
    // Checked in a peek too, so that no damaged record is ever handed out.
    if (frameHeader.marker != kFrameMarker) return emptyAfterDamagedSplitHeader(pObj, target.log);
    if (declines(target, frameHeader)) return kFrameQueueReadDeclined;
    if (consume != 1) {
        deliverPeekedRecord(target, frameHeader);
        return 1000;
    }
    *target.frameinfo = frameHeader.frameinfo;
    if (target.type_out != nullptr) *target.type_out = static_cast<uint8_t>(frameHeader.frameinfo.type & 0xFF);
    const uint32_t L = frameHeader.frameinfo.length;
    const uint32_t dataPos = static_cast<uint32_t>(H - R);
    if (!countsCoverFrame(header, L)) {
        noteShortCounts(target.log, header, L);
        return -1;
    }
    copyPiece(target, 0, area + dataPos, L);
    header->readpos = dataPos + L;
    header->totalsize -= static_cast<uint32_t>(H + L);
    pObj->ring_end = 0;
    finishTakenFrame(header, frameHeader);
    return 1000;
}

}  // namespace

int frame_queue::readOldest(FRAME_QUEUE_T* pObj, FRAME_INFO_T* frameinfo, uint8_t* type_out, uint8_t* dest,
                            uint32_t capacity, int consume, PendingLog* log, const ReadCondition* condition) {
    if (pObj == nullptr || frameinfo == nullptr || !isComplete(pObj)) return -1;
    // The idle poll ends here without the lock.
    if (FrameQueue_IsEmpty(pObj)) return -1;

    CopyPlan plan;
    int result;
    uint32_t generation;
    {
        QueueLock lock(pObj);
        QUEUE_HEADER_T* header = pObj->pQueHeader;
        if (header->totalsize <= H) return -1;
        if (header->readpos == header->bufsize) {
            log->note(kMsgReadPosReset, static_cast<int>(header->readpos), static_cast<int>(header->bufsize));
            header->readpos = 0;
        }
        const uint32_t frameStart = header->readpos;
        ReadTarget target{frameinfo, type_out, dest, capacity, log, &plan, condition};
        result = static_cast<uint64_t>(header->readpos) + H > ringEnd(pObj) ? readSplitHeader(pObj, target, consume)
                                                                           : readWholeHeader(pObj, target, consume);
        publishHeldBytes(pObj);
        if (result < 0 || plan.bytes < kCopyUnlockedBytes) {
            plan.run();
            return result;
        }
        // The frame has left the counts; its bytes stay reserved until copied.
        pObj->inflight_bytes = static_cast<uint32_t>(H + frameinfo->length);
        pObj->inflight_start = frameStart;
        generation = pObj->clear_generation;
    }
    plan.run();
    QueueLock lock(pObj);
    pObj->inflight_bytes = 0;
    // Emptied meanwhile (a damaged header found by a writer): the copy may
    // hold anything.
    return pObj->clear_generation == generation ? result : -1;
}

int FrameQueue_Read(FRAME_QUEUE_T* pObj, FRAME_INFO_T* frameinfo, uint8_t* type_out, uint8_t* dest,
                    uint32_t capacity, int consume) {
    PendingLog log;
    int result = readOldest(pObj, frameinfo, type_out, dest, capacity, consume, &log);
    log.write(pObj, false);  // the reader's own lines are not throttled
    return result;
}

int FrameQueue_ReadIf(FRAME_QUEUE_T* pObj, FrameQueueReadTest accept, void* context, FRAME_INFO_T* frameinfo,
                      uint8_t* dest, uint32_t capacity) {
    if (accept == nullptr) return -1;
    PendingLog log;
    const ReadCondition condition{accept, context};
    int result = readOldest(pObj, frameinfo, nullptr, dest, capacity, 1, &log, &condition);
    log.write(pObj, false);
    return result;
}
