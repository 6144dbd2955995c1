// Which pushed units only lead a picture (and so need not wake the reader):
// the NAL unit type decides, read the H.264 or the H.265 way.
#include <gtest/gtest.h>

#include <vector>

#include "Nerivo.h"
#include "media/PictureLeadingUnit.h"

namespace {

struct Case {
    uint32_t codec;
    std::vector<uint8_t> unit;
    bool leads;
};

TEST(PictureLeadingUnit, ParameterSetsDelimitersAndPrefixSeiLeadSlicesDoNot) {
    const Case cases[] = {
        {NERIVO_CODEC_H264, {0x67, 0x42}, true},   // SPS
        {NERIVO_CODEC_H264, {0x68, 0xCE}, true},   // PPS
        {NERIVO_CODEC_H264, {0x06, 0x05}, true},   // SEI
        {NERIVO_CODEC_H264, {0x09, 0xF0}, true},   // access unit delimiter
        {NERIVO_CODEC_H264, {0x6F, 0x00}, true},   // subset SPS
        {NERIVO_CODEC_H264, {0x65, 0x88}, false},  // IDR slice
        {NERIVO_CODEC_H264, {0x41, 0x9A}, false},  // non-IDR slice
        {NERIVO_CODEC_H264, {0x0B}, false},        // end of stream
        {NERIVO_CODEC_H265, {0x40, 0x01}, true},   // VPS
        {NERIVO_CODEC_H265, {0x42, 0x01}, true},   // SPS
        {NERIVO_CODEC_H265, {0x44, 0x01}, true},   // PPS
        {NERIVO_CODEC_H265, {0x46, 0x01}, true},   // access unit delimiter
        {NERIVO_CODEC_H265, {0x4E, 0x01}, true},   // prefix SEI
        {NERIVO_CODEC_H265, {0x50, 0x01}, false},  // suffix SEI: after the slices
        {NERIVO_CODEC_H265, {0x26, 0x01}, false},  // IDR_W_RADL slice
        {NERIVO_CODEC_H265, {0x02, 0x01}, false},  // TRAIL_R slice
        {NERIVO_CODEC_H265, {0x40}, false},        // too short to tell
        {NERIVO_CODEC_H264, {}, false},            // empty
        {NERIVO_CODEC_PCMU, {0x67, 0x42}, false},  // not video
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.codec << " unit " << (c.unit.empty() ? -1 : c.unit[0]));
        EXPECT_EQ(c.leads, onlyLeadsPicture(c.codec, c.unit.data(), static_cast<uint32_t>(c.unit.size())));
    }
}

}  // namespace
