// Drives a frame queue with writes, reads, peeks and clears decoded from the
// input and checks it against a model of the frames it should hold. Small
// queues take frames of any length; large ones take frames of up to 16 KiB,
// so that a reader close behind makes the writer go back to the start early.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "queue/FrameQueue.h"

namespace {

// Size of the record the queue keeps before each frame's bytes; the model charges it to every
// frame held.
constexpr uint32_t H = sizeof(SS_BUF_T);

// What the model keeps of each stored frame: its record and the media type it was written with,
// where 1 counts toward cache_frames.
struct ModelFrame {
    FRAME_INFO_T info;
    int media_type;
};

// Aborts so that the fuzzer keeps the input as a crash.
void fail(const char* what) {
    fprintf(stderr, "frame queue invariant broken: %s\n", what);
    abort();
}

void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

// Reads the fuzz input as a stream; past the end every byte reads 0, so an operation cut short
// still runs with zeros.
class Input {
public:
    Input(const uint8_t* data, size_t size) : fData(data), fSize(size) {}
    bool done() const { return fPos >= fSize; }
    uint8_t byte() { return fPos < fSize ? fData[fPos++] : 0; }
    uint16_t word() { return static_cast<uint16_t>(byte() | (byte() << 8)); }

private:
    const uint8_t* fData;
    size_t fSize;
    size_t fPos = 0;
};

// Deterministic bytes from a frame's stamp, so a read is checked by making them again instead of
// keeping copies of every frame.
void fillData(std::vector<uint8_t>& data, uint32_t seed, uint32_t length) {
    data.resize(length);
    uint32_t state = seed * 2654435761u + 1;
    for (uint32_t i = 0; i < length; ++i) {
        state = state * 1103515245u + 12345u;
        data[i] = static_cast<uint8_t>(state >> 24);
    }
}

// Owns one queue and a model of it: each operation goes to both and their results are compared;
// fHeld lists the frames oldest first and fHeldBytes their record-plus-data size.
class QueueDriver {
public:
    QueueDriver(uint32_t size, uint32_t longestFrame) : fSize(size), fLongestFrame(longestFrame) {
        check(FrameQueue_Create(&fQueue, 3, size) == 0, "create");
    }
    ~QueueDriver() { FrameQueue_Destroy(&fQueue); }

    void write(Input& in) {
        // Lengths run from 1 to fLongestFrame; a small queue allows up to its size + 8, so some
        // frames can never fit.
        uint32_t length = 1 + in.word() % fLongestFrame;
        uint8_t flags = in.byte();
        FRAME_INFO_T info{};
        // Bits 0 and 1 give the low type byte, where 1 is what isStart takes for a key frame; bit
        // 2 sets bit 8, which every type check masks away.
        info.type = (flags & 3u) | ((flags & 4u) << 6);  // sometimes an upper byte as well
        info.length = length;
        // Stamps rise by one per write, so stamp order is write order and a stamp names its data.
        info.stamp = ++fSeq;
        info.timestamp_sec = fSeq * 3;
        int media = (flags & 8) ? 1 : 2;
        int deleteHistory = (flags & 16) ? 1 : 0;
        fillData(fData, info.stamp, length);
        // A quiet write stores the same way; only the queue's readiness differs.
        const bool quiet = (flags & 32) != 0;
        const auto writeOp = quiet ? FrameQueue_WriteQuiet : FrameQueue_Write;
        int result = writeOp(&fQueue, 3, media, &info, fData.data(), deleteHistory);
        // The model predicts the result and updates itself as if the queue did the same.
        check(result == expectWrite(ModelFrame{info, media}, deleteHistory), "write result");
        // Only when the model has just stored this frame: a write that returns 0 without deleting
        // history stored nothing, so readiness is not checked then.
        if (result == 0 && length <= fSize && fHeld.size() > 0 && fHeld.back().info.stamp == info.stamp) {
            check(fQueue.pQueHeader->full_flag == 0, "full_flag after a stored frame");
            check(FrameQueue_IsReadyToRead(&fQueue) == !quiet, "ready after a stored frame");
        }
        // The model returns -1000 when deleting history emptied it without making room.
        if (result == -1000) check(fQueue.pQueHeader->full_flag == 1, "full_flag after -1000");
    }

    void read(Input& in, bool consume, bool withType, bool withDest) {
        // Capacity 0 to 6120 bytes in steps of 24, so many frames are longer than the buffer and
        // get cut to fit.
        uint32_t capacity = in.byte() * 24u;
        // Four guard bytes past the capacity, all 0xA5, so any write beyond the copy is seen.
        std::vector<uint8_t> dest(capacity + 4, 0xA5);
        FRAME_INFO_T info;
        // Filled with 0x5A so that an untouched record can be told from a delivered one.
        memset(&info, 0x5A, sizeof info);
        const FRAME_INFO_T untouched = info;
        uint8_t type = 0x77;
        const uint32_t end = ringEnd();
        uint32_t readpos = fQueue.pQueHeader->readpos % end;
        // A record that would cross the ring's end is split, and the queue then answers 1000
        // instead of 0.
        bool split = readpos + H > end;
        int result = FrameQueue_Read(&fQueue, &info, withType ? &type : nullptr, withDest ? dest.data() : nullptr,
                                     capacity, consume ? 1 : 0);
        if (fHeld.empty()) {
            check(result == -1, "read from an empty queue");
            return;
        }
        check(result == (split ? 1000 : 0), "read result");
        const ModelFrame& oldest = fHeld.front();
        // A peek without a type pointer leaves the record untouched; consuming or asking for the
        // type fills it.
        bool delivered = consume || withType;
        check(memcmp(&info, delivered ? &oldest.info : &untouched, sizeof info) == 0, "frame record");
        check(type == (withType ? (oldest.info.type & 0xFF) : 0x77), "type byte");
        // A peek copies no data, so dest must stay all 0xA5.
        if (withDest) checkDest(dest, consume ? oldest.info.length : 0, capacity, oldest.info.stamp);
        if (consume) dropOldest();
    }

    // A read that takes the oldest frame only if its stamp is below a limit.
    void readIf(Input& in) {
        // A limit from 1 to fSeq, so some, none or all held stamps fall below it: fSeq 5 and byte
        // 7 give 1 + 7 % 5 = 3, taking stamps 1 and 2; 0 before any write.
        const uint32_t limit = fSeq > 0 ? 1 + in.byte() % fSeq : 0;
        uint32_t capacity = in.byte() * 24u;
        std::vector<uint8_t> dest(capacity + 4, 0xA5);
        FRAME_INFO_T info{};
        const uint32_t end = ringEnd();
        bool split = fQueue.pQueHeader->readpos % end + H > end;
        // const_cast only fits the callback's signature; stampBelow only reads the limit.
        int result = FrameQueue_ReadIf(&fQueue, stampBelow, const_cast<uint32_t*>(&limit), &info, dest.data(),
                                       capacity);
        if (fHeld.empty()) {
            check(result == -1, "conditional read from an empty queue");
            return;
        }
        const ModelFrame& oldest = fHeld.front();
        // Declined: the frame stays held and dest must be untouched.
        if (oldest.info.stamp >= limit) {
            check(result == kFrameQueueReadDeclined, "declined read");
            checkDest(dest, 0, capacity, oldest.info.stamp);
            return;
        }
        check(result == (split ? 1000 : 0), "conditional read result");
        check(memcmp(&info, &oldest.info, sizeof info) == 0, "conditional frame record");
        checkDest(dest, oldest.info.length, capacity, oldest.info.stamp);
        dropOldest();
    }

    // A late reader's start: the newest key frame that follows a frame of
    // another type (or is the oldest) becomes the oldest.
    void skipToNewestStart() {
        FRAME_INFO_T start{};
        int result = FrameQueue_DropBeforeNewestStart(&fQueue, isStart, nullptr, &start);
        // The model finds the same frame by scanning oldest to newest and keeping the last match.
        size_t newest = fHeld.size();
        for (size_t i = 0; i < fHeld.size(); ++i)
            if (isStart(nullptr, i == 0 ? nullptr : &fHeld[i - 1].info, &fHeld[i].info)) newest = i;
        // With no start in the queue, the call must return 0 and the queue must end up empty.
        if (newest == fHeld.size()) {
            check(result == 0, "skip without a start");
            while (!fHeld.empty()) dropOldest();
            return;
        }
        check(result == 1, "skip result");
        check(memcmp(&start, &fHeld[newest].info, sizeof start) == 0, "start record");
        for (size_t i = 0; i < newest; ++i) dropOldest();
    }

    void dropOlderThan(Input& in) {
        const uint32_t limit = fSeq > 0 ? 1 + in.byte() % fSeq : 0;
        int result = FrameQueue_DropOldestWhile(&fQueue, stampBelow, const_cast<uint32_t*>(&limit));
        int expected = 0;
        while (!fHeld.empty() && fHeld.front().info.stamp < limit) {
            dropOldest();
            ++expected;
        }
        // The queue must report how many frames it dropped, counted the same way as the model's
        // loop.
        check(result == expected, "drop count");
    }

    void clear() {
        check(FrameQueue_Clear(&fQueue) == 0, "clear");
        fHeld.clear();
        fHeldBytes = 0;
    }

    void checkInvariants() const {
        const QUEUE_HEADER_T* header = fQueue.pQueHeader;
        check(header->bufsize == fSize, "bufsize");
        check(header->totalsize <= header->bufsize, "totalsize within bufsize");
        check(header->totalsize == fHeldBytes, "totalsize matches the frames held");
        check(header->readpos <= fSize && header->writepos <= fSize, "positions within the area");
        // Round the area's end, or round the early end the writer went back from.
        const uint32_t end = ringEnd();
        check(fQueue.ring_end == 0 || fQueue.ring_end <= fSize / 2, "early end within the first half");
        check(header->readpos <= end && header->writepos <= end, "positions within the ring");
        // Frames lie back to back from readpos: end 4096, readpos 4000 and 200 bytes held put
        // writepos at 104.
        check((header->readpos + header->totalsize) % end == header->writepos % end, "frames back to back");
        uint32_t video = 0;
        for (const ModelFrame& frame : fHeld) video += frame.media_type == 1;
        // Only frames written with media type 1 count.
        check(header->cache_frames == video, "cache_frames");
        check(header->index_count <= kFrameIndexCapacity && header->index_valid == header->index_count, "index");
        check(FrameQueue_IsEmpty(&fQueue) == fHeld.empty(), "IsEmpty");
    }

private:
    // A ring_end of 0 means the whole area is in use.
    uint32_t ringEnd() const { return fQueue.ring_end != 0 ? fQueue.ring_end : fSize; }

    // A key frame counts as a start when it is the oldest or follows a frame of another type, so
    // in a run of key frames only the first counts.
    static bool isStart(void*, const FRAME_INFO_T* previous, const FRAME_INFO_T* frame) {
        return (frame->type & 0xFF) == 1 && (previous == nullptr || (previous->type & 0xFF) != 1);
    }
    static bool stampBelow(void* limit, const FRAME_INFO_T* frame) {
        return frame->stamp < *static_cast<uint32_t*>(limit);
    }

    // Predicts a write and updates the model: -1 for a frame longer than the area, 0 when it is
    // stored or refused without deletion, -1000 when deleting history cannot make room.
    int expectWrite(const ModelFrame& frame, int deleteHistory) {
        const uint32_t length = frame.info.length;
        if (length > fSize) return -1;
        if (fits(length)) return store(frame);
        if (deleteHistory != 1) return 0;
        // Deletion drops the oldest frames until more data than the new frame's length is gone,
        // then keeps dropping until a key frame is oldest: for a 100-byte frame, two held 60-byte
        // frames make 120 > 100.
        int64_t droppedBytes = 0;
        bool waitingForKeyFrame = false;
        for (;;) {
            if (waitingForKeyFrame) {
                if (fHeld.empty()) return -1000;
                if ((fHeld.front().info.type & 0xFF) == 1) {
                    // The model assumes that by then the dropped bytes have made room, and aborts
                    // if they have not.
                    check(fits(length), "room made by the deletion");
                    return store(frame);
                }
            }
            if (fHeld.empty()) return -1000;
            droppedBytes += fHeld.front().info.length;
            dropOldest();
            // Strictly more than the length; dropping exactly the length keeps the loop going.
            if (droppedBytes > length) waitingForKeyFrame = true;
        }
    }

    // Each frame costs its record plus its data.
    bool fits(uint32_t length) const { return fHeldBytes + H + length <= fSize; }

    int store(const ModelFrame& frame) {
        fHeld.push_back(frame);
        fHeldBytes += H + frame.info.length;
        return 0;
    }

    void dropOldest() {
        fHeldBytes -= H + fHeld.front().info.length;
        fHeld.pop_front();
    }

    // Only min(length, capacity) bytes are compared; every byte after them, guard bytes included,
    // must still read 0xA5.
    void checkDest(const std::vector<uint8_t>& dest, uint32_t length, uint32_t capacity, uint32_t seed) {
        uint32_t copied = length < capacity ? length : capacity;
        fillData(fData, seed, copied);
        check(memcmp(dest.data(), fData.data(), copied) == 0, "frame data");
        for (size_t i = copied; i < dest.size(); ++i) check(dest[i] == 0xA5, "bytes beyond the copy untouched");
    }

    const uint32_t fSize;
    const uint32_t fLongestFrame;
    FRAME_QUEUE_T fQueue{};
    std::deque<ModelFrame> fHeld;
    uint64_t fHeldBytes = 0;
    // Stamp of the last write; 0 before any.
    uint32_t fSeq = 0;
    std::vector<uint8_t> fData;
};

}  // namespace

// libFuzzer calls this once, before any input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The queue logs every overflow; keep standard output quiet.
    int devNull = open("/dev/null", O_WRONLY);
    // If /dev/null cannot be opened, standard output stays as it is.
    if (devNull >= 0) dup2(devNull, STDOUT_FILENO);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    // The first two input bytes pick the queue: bit 0 chooses large or small, the rest its size.
    const uint16_t shape = in.word();
    const bool large = (shape & 1) != 0;
    // Small queues are 64 to 4096 bytes; since shape >> 1 is at most 0x7FFF, large ones are
    // 0x40000 to 0x47FFF.
    const uint32_t queueSize = large ? 0x40000 + (shape >> 1) % 0x10000 : 64 + shape % (4096 - 64 + 1);
    QueueDriver driver(queueSize, large ? 16384 : queueSize + 8);
    while (!in.done()) {
        // Writes take two of the ten selector values, so they come about twice as often as any
        // other operation.
        switch (in.byte() % 10) {
            case 0:
            case 1: driver.write(in); break;
            case 2: driver.read(in, true, false, true); break;
            case 3: driver.read(in, true, true, false); break;
            case 4: driver.read(in, false, true, true); break;
            case 5: driver.read(in, false, false, true); break;
            case 6: driver.skipToNewestStart(); break;
            case 7: driver.dropOlderThan(in); break;
            case 8: driver.readIf(in); break;
            default: driver.clear(); break;
        }
        // Checked after every operation, so a broken invariant is caught at the step that caused
        // it.
        driver.checkInvariants();
    }
    return 0;
}
