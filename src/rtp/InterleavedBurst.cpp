#include "rtp/InterleavedBurst.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "event/UsageEnvironment.h"
#include "log/PageBlock.h"
#include "rtp/OutPacketBuffer.h"

namespace {

// Room for a burst of the sinks' whole frame area and the frame and RTP
// headers of as many packets as a burst holds; never less than one largest
// framed packet. Pages are only made resident as bursts reach them.
size_t burstCapacity() {
    size_t payloads = std::max<size_t>(OutPacketBuffer::largestBurst(), InterleavedBurst::kMaxFramedPacket);
    return payloads + InterleavedBurst::kMaxPackets *
                          (InterleavedBurst::kFrameHeaderSize + InterleavedBurst::kMaxHeaderSize);
}

}  // namespace

InterleavedBurst* InterleavedBurst::acquire(UsageEnvironment& env) {
    return acquireIn<InterleavedBurst>(env.interleavedBurstPriv, burstCapacity());
}

InterleavedBurst::InterleavedBurst(void*& slot, size_t capacity)
    : EnvironmentShared(slot), fCapacity(capacity), fBytes(PageBlock_Allocate(capacity)) {
    fPiece.iov_base = fBytes;
}

InterleavedBurst::~InterleavedBurst() { PageBlock_Free(fBytes, fCapacity); }

void InterleavedBurst::putFrameHeader(uint8_t* out, uint8_t channelId, unsigned length) {
    out[0] = '$';
    out[1] = channelId;
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
}

bool InterleavedBurst::hasRoomFor(unsigned headerSize, unsigned payloadSize) const {
    return fCount < kMaxPackets && fPiece.iov_len + kFrameHeaderSize + headerSize + payloadSize <= fCapacity;
}

bool InterleavedBurst::add(RTPInterface* holder, const uint8_t* header, unsigned headerSize,
                           const uint8_t* payload, unsigned payloadSize) {
    if (!fits(headerSize, payloadSize) || !hasRoomFor(headerSize, payloadSize)) return false;
    if (fCount > 0 && holder != fHolder) return false;
    fHolder = holder;
    uint8_t* frame = fBytes + fPiece.iov_len;
    fFrameOffsets[fCount++] = static_cast<uint32_t>(fPiece.iov_len);
    putFrameHeader(frame, fChannelId < 0 ? 0 : static_cast<uint8_t>(fChannelId), headerSize + payloadSize);
    if (headerSize > 0) memcpy(frame + kFrameHeaderSize, header, headerSize);
    if (payloadSize > 0) memcpy(frame + kFrameHeaderSize + headerSize, payload, payloadSize);
    fPiece.iov_len += kFrameHeaderSize + headerSize + payloadSize;
    return true;
}

void InterleavedBurst::setChannelId(uint8_t channelId) {
    // Destinations of one interface mostly share their channel: then the
    // headers are already right.
    if (fChannelId == channelId) return;
    for (unsigned i = 0; i < fCount; ++i) fBytes[fFrameOffsets[i] + 1] = channelId;
    fChannelId = channelId;
}

void InterleavedBurst::clear() {
    fCount = 0;
    fHolder = nullptr;
    fPiece.iov_len = 0;
}
