// The a=fmtp line of an H.264 (RFC 6184, packetization-mode 1) or H.265
// (RFC 7798) track: a pure function of the track's parameter sets, used by
// the sinks and by a track described before any stream exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One parameter-set NAL unit (without start code); may be empty.
struct NalBytes {
    const uint8_t* data = nullptr;
    size_t size = 0;

    NalBytes() = default;
    NalBytes(const uint8_t* bytes, size_t length) : data(bytes), size(length) {}
    NalBytes(const std::vector<uint8_t>& nal) : data(nal.data()), size(nal.size()) {}  // NOLINT
};

// "a=fmtp:<pt> packetization-mode=1;profile-level-id=<SPS bytes 1-3>;
// sprop-parameter-sets=<SPS>,<PPS>\r\n"; empty when a set is missing or the
// SPS has fewer than 4 bytes once emulation-prevention bytes are removed.
std::string h264FmtpLine(unsigned payloadType, NalBytes sps, NalBytes pps);
// "a=fmtp:<pt> profile-space=;profile-id=;tier-flag=;level-id=;
// interop-constraints=;sprop-vps=;sprop-sps=;sprop-pps=\r\n" from the VPS's
// profile_tier_level; empty when a set is missing or the VPS has fewer than
// 18 bytes once emulation-prevention bytes are removed.
std::string h265FmtpLine(unsigned payloadType, NalBytes vps, NalBytes sps, NalBytes pps);
