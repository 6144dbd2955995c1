#include "media/PictureLeadingUnit.h"

#include "Nerivo.h"

namespace {

bool h264LeadingType(unsigned type) {
    // SEI, SPS, PPS, delimiter, SPS extension, prefix unit, subset SPS.
    return (type >= 6 && type <= 9) || (type >= 13 && type <= 15);
}

bool h265LeadingType(unsigned type) {
    // VPS, SPS, PPS, delimiter, prefix SEI.
    return (type >= 32 && type <= 35) || type == 39;
}

}  // namespace

bool onlyLeadsPicture(uint32_t codec, const uint8_t* unit, uint32_t length) {
    if (unit == nullptr || length < 1) return false;
    if (codec == NERIVO_CODEC_H264) return h264LeadingType(unit[0] & 0x1Fu);
    if (codec == NERIVO_CODEC_H265) return length >= 2 && h265LeadingType((unit[0] >> 1) & 0x3Fu);
    return false;
}
