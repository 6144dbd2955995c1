/*
 * Hands out frame areas per environment with a holder count: acquire returns the environment's
 * shared area when its packet and frame sizes match, or else makes a new one. Each release drops a
 * holder, and the last one frees the page block.
 */
#include "rtp/OutPacketBuffer.h"

#include <new>

#include "event/UsageEnvironment.h"
#include "log/PageBlock.h"

unsigned OutPacketBuffer::maxSize = 1048576;

OutPacketBuffer* OutPacketBuffer::acquire(UsageEnvironment& env, unsigned preferredPacketSize,
                                          unsigned maxPacketSize) {
    auto* shared = static_cast<OutPacketBuffer*>(env.rtpSinkPriv);
    if (shared != nullptr && shared->takes(preferredPacketSize, maxPacketSize, maxSize)) {
        shared->fHolders += 1;
        return shared;
    }
    // The first area of an environment is its shared one; sinks of other
    // sizes (not made by the server) keep their own.
    UsageEnvironment* sharedBy = shared == nullptr ? &env : nullptr;
    // Capacity is two largest frames plus kBurstRoom: with the default maxSize of 1048576 that is
    // 2 × 1048576 + 65536 = 2162688 bytes.
    auto* area = new (std::nothrow) OutPacketBuffer(sharedBy, preferredPacketSize, maxPacketSize, maxSize);
    if (area == nullptr || !area->valid()) {
        delete area;
        return nullptr;
    }
    if (sharedBy != nullptr) env.rtpSinkPriv = area;
    return area;
}

void OutPacketBuffer::release() {
    if (--fHolders > 0) return;
    // Clearing the environment's pointer lets the next acquire make a fresh shared area.
    if (fSharedBy != nullptr) fSharedBy->rtpSinkPriv = nullptr;
    delete this;
}

OutPacketBuffer::OutPacketBuffer(UsageEnvironment* sharedBy, unsigned preferredPacketSize, unsigned maxPacketSize,
                                 unsigned maxFrameSize)
    : fSharedBy(sharedBy),
      fPreferredPacketSize(preferredPacketSize),
      fMaxPacketSize(maxPacketSize),
      fMaxFrameSize(maxFrameSize),
      fCapacity(2 * fMaxFrameSize + kBurstRoom),
      fBuffer(PageBlock_Allocate(fCapacity)) {}

OutPacketBuffer::~OutPacketBuffer() { PageBlock_Free(fBuffer, fCapacity); }

bool OutPacketBuffer::takes(unsigned preferredPacketSize, unsigned maxPacketSize, unsigned maxFrameSize) const {
    return fPreferredPacketSize == preferredPacketSize && fMaxPacketSize == maxPacketSize &&
           fMaxFrameSize == maxFrameSize;
}

void OutPacketBuffer::continueAfter(const uint8_t* frame, unsigned size) {
    unsigned offset = static_cast<unsigned>(frame - fBuffer);
    // The result is clamped, so a size that runs past the area's end leaves the write position at
    // fCapacity and roomLeft at zero rather than wrapping.
    fWritePos = offset + (size > fCapacity - offset ? fCapacity - offset : size);
}
