/*
 * Builds the SDP a=fmtp line of an H.264 or H.265 track. Profile and level values are read from
 * the parameter sets once emulation-prevention bytes are stripped. The sprop fields carry base64
 * of the sets exactly as given.
 */
#include "rtp/H264or5FmtpLine.h"

#include <cstdio>

#include "rtp/Base64.h"

namespace {

// The RBSP of a NAL unit: emulation-prevention bytes (00 00 03) removed.
std::vector<uint8_t> withoutEmulationPrevention(NalBytes nal) {
    std::vector<uint8_t> out;
    out.reserve(nal.size);
    unsigned zeros = 0;
    for (size_t i = 0; i < nal.size; ++i) {
        uint8_t byte = nal.data[i];
        // A 03 byte right after two or more zeros is dropped and the zero count restarts, so 00 00
        // 03 01 becomes 00 00 01 and 00 00 03 00 00 03 loses both 03 bytes.
        if (zeros >= 2 && byte == 3) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        out.push_back(byte);
    }
    return out;
}

std::string base64Of(NalBytes nal) { return base64Encode(nal.data, nal.size); }

}  // namespace

std::string h264FmtpLine(unsigned payloadType, NalBytes sps, NalBytes pps) {
    if (sps.size == 0 || pps.size == 0) return std::string();
    std::vector<uint8_t> rbsp = withoutEmulationPrevention(sps);
    if (rbsp.size() < 4) return std::string();
    // RBSP bytes 1 to 3 follow the one-byte NAL header: profile_idc, the constraint flags and
    // level_idc. For example 42 E0 1F gives profileLevelId 0x42E01F, printed as the six digits
    // 42E01F.
    unsigned profileLevelId = (rbsp[1] << 16) | (rbsp[2] << 8) | rbsp[3];
    std::string spsText = base64Of(sps);
    std::string ppsText = base64Of(pps);
    // The 128 spare bytes hold the fixed text, the payload type and the six hex digits around the
    // two base64 strings.
    std::vector<char> text(spsText.size() + ppsText.size() + 128);
    snprintf(text.data(), text.size(),
             "a=fmtp:%u packetization-mode=1;profile-level-id=%06X;sprop-parameter-sets=%s,%s\r\n",
             payloadType, profileLevelId, spsText.c_str(), ppsText.c_str());
    return text.data();
}

std::string h265FmtpLine(unsigned payloadType, NalBytes vps, NalBytes sps, NalBytes pps) {
    if (vps.size == 0 || sps.size == 0 || pps.size == 0) return std::string();
    std::vector<uint8_t> rbsp = withoutEmulationPrevention(vps);
    // The last byte read is ptl[11], which is rbsp[17], so at least 18 bytes are needed.
    if (rbsp.size() < 18) return std::string();
    // profile_tier_level follows the 2-byte NAL header and 4 bytes of VPS fields.
    const uint8_t* ptl = &rbsp[6];
    // ptl[0] holds profile_space (2 bits), tier_flag (1 bit) and profile_idc (5 bits); for example
    // 0x01 gives space 0, tier 0, profile 1.
    unsigned profileSpace = ptl[0] >> 6;
    unsigned tierFlag = (ptl[0] >> 5) & 1;
    unsigned profileId = ptl[0] & 0x1F;
    char interop[13];
    // ptl[1..4], the compatibility flags, are skipped; the six constraint-flag bytes ptl[5..10]
    // become 12 hex digits, and the 13th char of interop holds the terminator.
    snprintf(interop, sizeof interop, "%02X%02X%02X%02X%02X%02X", ptl[5], ptl[6], ptl[7], ptl[8],
             ptl[9], ptl[10]);
    unsigned levelId = ptl[11];
    std::string vpsText = base64Of(vps);
    std::string spsText = base64Of(sps);
    std::string ppsText = base64Of(pps);
    std::vector<char> text(vpsText.size() + spsText.size() + ppsText.size() + 256);
    snprintf(text.data(), text.size(),
             "a=fmtp:%u profile-space=%u;profile-id=%u;tier-flag=%u;level-id=%u;"
             "interop-constraints=%s;sprop-vps=%s;sprop-sps=%s;sprop-pps=%s\r\n",
             payloadType, profileSpace, profileId, tierFlag, levelId, interop, vpsText.c_str(),
             spsText.c_str(), ppsText.c_str());
    return text.data();
}
