/*
 * Finds an RTP packet's payload by skipping the fixed 12-byte header, the CSRC list and any header
 * extension, then trimming the padding that the last byte counts.
 */
#include "RtpPayload.h"

namespace {

size_t lengthAt(const uint8_t* p) { return (static_cast<size_t>(p[0]) << 8) | p[1]; }

}  // namespace

bool rtpPayload(const uint8_t* packet, size_t size, const uint8_t*& payload, size_t& payloadSize) {
    if (size < 12 || (packet[0] >> 6) != 2) return false;
    size_t header = 12 + 4 * static_cast<size_t>(packet[0] & 0x0F);
    if ((packet[0] & 0x10) != 0) {
        if (size < header + 4) return false;
        // The extension length counts 32-bit words after its 4-byte header, so a length of 2 adds
        // 4 + 8 bytes.
        header += 4 + 4 * lengthAt(packet + header + 2);
    }
    size_t padding = (packet[0] & 0x20) != 0 ? packet[size - 1] : 0;
    if (size < header + padding + 1) return false;
    payload = packet + header;
    payloadSize = size - header - padding;
    return true;
}
