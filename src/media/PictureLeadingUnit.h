// NAL units that only lead a picture: parameter sets, access unit delimiters
// and (prefix) SEI come before a picture's first slice and never end it, so a
// reader woken by one of them would send it alone, a fan-out ahead of the
// slice that the host is still writing.
#pragma once

#include <cstdint>

// unit: one NAL unit without a start code, as hosts push them; codec: the
// channel's video codec (NERIVO_CODEC_H264 or NERIVO_CODEC_H265). False for
// any other codec and for a unit too short to tell.
bool onlyLeadsPicture(uint32_t codec, const uint8_t* unit, uint32_t length);
