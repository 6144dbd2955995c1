// The RTP packets of one burst for the TCP destinations of an interface, laid
// out once as the bytes that go on the wire: per packet the 4-byte '$' frame
// header, the RTP header and the payload, back to back. Every destination then
// sends the whole burst as one contiguous piece (the kernel copies a few large
// pieces much faster than two small ones per packet); only the channel byte of
// each frame header is written per destination, just before its send.
//
// One burst serves every interface of an environment, as the sinks' frame area
// does (the same reason holds: no two sinks' bursts overlap), so its resident
// pages are those of the largest burst sent rather than one copy per channel.
// The interface whose packets it holds is its holder; should another start
// queueing first, the holder's packets must leave before.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "event/EnvironmentShared.h"

class RTPInterface;
class UsageEnvironment;

class InterleavedBurst : public EnvironmentShared {
public:
    static constexpr unsigned kMaxPackets = 1024;
    static constexpr unsigned kMaxHeaderSize = 16;
    static constexpr unsigned kFrameHeaderSize = 4;
    // Largest packet a '$' frame can carry (16-bit length).
    static constexpr unsigned kMaxFramedPacket = 0xFFFF;

    // The environment's burst, made on first use; null when no memory is left.
    // Every acquire is paired with a release().
    static InterleavedBurst* acquire(UsageEnvironment& env);

    bool empty() const { return fCount == 0; }
    // The interface whose packets are queued; null when empty.
    RTPInterface* holder() const { return fHolder; }
    // Whether add() takes such a packet at all (when not full).
    static bool fits(unsigned headerSize, unsigned payloadSize) {
        return headerSize <= kMaxHeaderSize && headerSize + payloadSize <= kMaxFramedPacket;
    }
    // Whether add() takes such a packet now; when not, the burst must be sent
    // first (it is full, or its area has no room left for the packet).
    bool hasRoomFor(unsigned headerSize, unsigned payloadSize) const;
    // False (nothing added) when !fits() or !hasRoomFor(), or when the burst
    // holds another interface's packets.
    bool add(RTPInterface* holder, const uint8_t* header, unsigned headerSize, const uint8_t* payload,
             unsigned payloadSize);
    // Frames every queued packet with channelId.
    void setChannelId(uint8_t channelId);
    // The queued bytes, as one piece.
    const iovec* pieces() const { return &fPiece; }
    unsigned pieceCount() const { return empty() ? 0 : 1; }
    size_t byteCount() const { return fPiece.iov_len; }
    void clear();

    // Writes '$', channelId and the 16-bit length to out[0..3].
    static void putFrameHeader(uint8_t* out, uint8_t channelId, unsigned length);

private:
    friend class EnvironmentShared;
    InterleavedBurst(void*& slot, size_t capacity);
    ~InterleavedBurst() override;
    bool valid() const { return fBytes != nullptr; }

    RTPInterface* fHolder = nullptr;
    unsigned fCount = 0;
    int fChannelId = -1;  // the channel byte of the queued headers; -1: not yet written
    size_t fCapacity;
    uint8_t* fBytes;
    iovec fPiece{};
    uint32_t fFrameOffsets[kMaxPackets];
};
