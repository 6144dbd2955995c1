#include "rtp/InterleavedBurst.h"

#include <cstring>

void InterleavedBurst::putFrameHeader(uint8_t* out, uint8_t channelId, unsigned length) {
    out[0] = '$';
    out[1] = channelId;
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
}

bool InterleavedBurst::add(const uint8_t* header, unsigned headerSize, const uint8_t* payload,
                           unsigned payloadSize) {
    if (full() || !fits(headerSize, payloadSize)) return false;
    uint8_t* piece = fHeaders[fCount];
    putFrameHeader(piece, fChannelId < 0 ? 0 : static_cast<uint8_t>(fChannelId), headerSize + payloadSize);
    if (headerSize > 0) memcpy(piece + kFrameHeaderSize, header, headerSize);
    fIov[fPieceCount++] = {piece, kFrameHeaderSize + headerSize};
    if (payloadSize > 0) fIov[fPieceCount++] = {const_cast<uint8_t*>(payload), payloadSize};
    ++fCount;
    return true;
}

void InterleavedBurst::setChannelId(uint8_t channelId) {
    // Destinations of one interface mostly share their channel: then the
    // headers are already right.
    if (fChannelId == channelId) return;
    for (unsigned i = 0; i < fCount; ++i) fHeaders[i][1] = channelId;
    fChannelId = channelId;
}

void InterleavedBurst::clear() {
    fCount = 0;
    fPieceCount = 0;
}
