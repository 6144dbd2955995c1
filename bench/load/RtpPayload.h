// The payload of an RTP packet, for the parts of the load client that look at
// the NAL units it carries.
#pragma once

#include <cstddef>
#include <cstdint>

// After the CSRCs and the header extension, before the padding; false when
// the packet is not RTP or too short for what its header declares.
bool rtpPayload(const uint8_t* packet, size_t size, const uint8_t*& payload, size_t& payloadSize);

inline uint32_t rtpTimestamp(const uint8_t* packet) {
    return (static_cast<uint32_t>(packet[4]) << 24) | (static_cast<uint32_t>(packet[5]) << 16) |
           (static_cast<uint32_t>(packet[6]) << 8) | packet[7];
}

inline uint16_t rtpSequence(const uint8_t* packet) { return static_cast<uint16_t>((packet[2] << 8) | packet[3]); }
