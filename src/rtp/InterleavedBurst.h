// The RTP packets of one burst for the TCP destinations of an interface,
// ready for a gathered send: per packet one small contiguous piece (the
// 4-byte '$' frame header and the RTP header, copied in) and the payload,
// referenced in place (it must stay valid until the burst has been sent).
// The channel byte is written per destination just before its send.
#pragma once

#include <sys/uio.h>

#include <cstdint>

class InterleavedBurst {
public:
    static constexpr unsigned kMaxPackets = 1024;
    static constexpr unsigned kMaxHeaderSize = 16;
    static constexpr unsigned kFrameHeaderSize = 4;
    // Largest packet a '$' frame can carry (16-bit length).
    static constexpr unsigned kMaxFramedPacket = 0xFFFF;

    InterleavedBurst() = default;
    InterleavedBurst(const InterleavedBurst&) = delete;
    InterleavedBurst& operator=(const InterleavedBurst&) = delete;

    bool empty() const { return fCount == 0; }
    bool full() const { return fCount == kMaxPackets; }
    // Whether add() takes such a packet (when not full).
    static bool fits(unsigned headerSize, unsigned payloadSize) {
        return headerSize <= kMaxHeaderSize && headerSize + payloadSize <= kMaxFramedPacket;
    }
    // False (nothing added) when full or when !fits().
    bool add(const uint8_t* header, unsigned headerSize, const uint8_t* payload, unsigned payloadSize);
    // Frames every queued packet with channelId.
    void setChannelId(uint8_t channelId);
    const iovec* pieces() const { return fIov; }
    unsigned pieceCount() const { return fPieceCount; }
    void clear();

    // Writes '$', channelId and the 16-bit length to out[0..3].
    static void putFrameHeader(uint8_t* out, uint8_t channelId, unsigned length);

private:
    unsigned fCount = 0;
    unsigned fPieceCount = 0;
    int fChannelId = -1;  // the channel byte of the queued headers; -1: not yet written
    uint8_t fHeaders[kMaxPackets][kFrameHeaderSize + kMaxHeaderSize];
    iovec fIov[2 * kMaxPackets];
};
