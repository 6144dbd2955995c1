// The frame area of the RTP sinks of one environment: frames are read straight
// into it, and the packets of a burst point into it until the burst has been
// sent. One area (two largest frames and some room, a page block of its own)
// serves every sink of an environment that takes the same largest frame, so
// its resident pages are those of the largest burst of any channel rather
// than of every channel. Sharing is sound because a burst runs from a frame's
// delivery to the send of its packets without returning to the event loop (no
// two sinks' bursts overlap), no sink leaves bytes in the area between bursts
// (what a socket does not take is copied to its backlog), and a source writes
// at the place it was given only when it delivers. A burst of up to one
// largest frame (a picture's units, which the live sources bound at that
// size) followed by one more frame fits without sending the burst in two.
#pragma once

#include <cstddef>
#include <cstdint>

class UsageEnvironment;

class OutPacketBuffer {
public:
    // The largest frame a sink takes whole (process-wide; read when a sink is made).
    static unsigned maxSize;
    // Room beyond two largest frames.
    static constexpr unsigned kBurstRoom = 65536;
    // The most payload bytes one burst can point into: the whole area.
    static size_t largestBurst() { return 2 * static_cast<size_t>(maxSize) + kBurstRoom; }

    // The environment's area for frames of up to maxSize bytes, made on first
    // use; a sink that wants other sizes gets one of its own. Null when no
    // memory is left. Every acquire is paired with a release.
    static OutPacketBuffer* acquire(UsageEnvironment& env, unsigned preferredPacketSize, unsigned maxPacketSize);
    void release();

    OutPacketBuffer(const OutPacketBuffer&) = delete;
    OutPacketBuffer& operator=(const OutPacketBuffer&) = delete;

    bool valid() const { return fBuffer != nullptr; }
    unsigned preferredPacketSize() const { return fPreferredPacketSize; }
    unsigned maxPacketSize() const { return fMaxPacketSize; }
    unsigned maxFrameSize() const { return fMaxFrameSize; }

    uint8_t* start() const { return fBuffer; }
    uint8_t* writePosition() const { return fBuffer + fWritePos; }
    unsigned roomLeft() const { return fCapacity - fWritePos; }
    // Whether the next frame might not fit whole: the area must be reused.
    bool needsReset() const { return roomLeft() < fMaxFrameSize; }
    // The burst goes on after a frame of `size` bytes placed at `frame`
    // (where its request pointed, which other sinks' bursts may have passed).
    void continueAfter(const uint8_t* frame, unsigned size);
    void reset() { fWritePos = 0; }

private:
    OutPacketBuffer(UsageEnvironment* sharedBy, unsigned preferredPacketSize, unsigned maxPacketSize,
                    unsigned maxFrameSize);
    ~OutPacketBuffer();
    bool takes(unsigned preferredPacketSize, unsigned maxPacketSize, unsigned maxFrameSize) const;

    UsageEnvironment* fSharedBy;  // null for a sink's own area
    unsigned fHolders = 1;
    unsigned fPreferredPacketSize;
    unsigned fMaxPacketSize;
    unsigned fMaxFrameSize;
    unsigned fCapacity;
    unsigned fWritePos = 0;
    uint8_t* fBuffer;
};
