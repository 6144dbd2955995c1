/*
 * Sends AAC access units in the MPEG4-GENERIC AAC-hbr format. createNew accepts only that mode.
 * The constructor fixes the fmtp line, with the given config string, once. packFrame drops access
 * units too large for the 13-bit size field and hands the rest to the base class. Because
 * framePrefix returns a 4-byte AU header section, the base class never joins two frames in one
 * packet. A frame larger than one packet is split, each fragment carrying the same prefix.
 */
#include "rtp/MPEG4GenericRTPSink.h"

#include <strings.h>

#include <cstdio>
#include <new>

namespace {

// 8191 bytes, the largest size a 13-bit AU-size field can hold.
constexpr unsigned kMaxAccessUnitSize = (1u << 13) - 1;  // sizelength=13

}  // namespace

MPEG4GenericRTPSink* MPEG4GenericRTPSink::createNew(UsageEnvironment& env, Groupsock* rtpGS,
                                                    unsigned char rtpPayloadFormat,
                                                    unsigned rtpTimestampFrequency,
                                                    const char* sdpMediaTypeString,
                                                    const char* mpeg4Mode, const char* configString,
                                                    unsigned numChannels) {
    // The mode is compared without regard to case; a null mode is rejected as well.
    if (mpeg4Mode == nullptr || strcasecmp(mpeg4Mode, "AAC-hbr") != 0) {
        env.setResultMsg("MPEG4GenericRTPSink: only the \"AAC-hbr\" mode is supported");
        env.reportBackgroundError();
        return nullptr;
    }
    MPEG4GenericRTPSink* sink = new (std::nothrow)
        MPEG4GenericRTPSink(env, rtpGS, rtpPayloadFormat, rtpTimestampFrequency, sdpMediaTypeString,
                            configString, numChannels);
    // A sink that reports itself invalid after construction is closed here, so the caller gets
    // null rather than an unusable sink.
    if (sink != nullptr && !sink->valid()) {
        Medium::close(sink);
        return nullptr;
    }
    return sink;
}

MPEG4GenericRTPSink::MPEG4GenericRTPSink(UsageEnvironment& env, Groupsock* rtpGS,
                                         unsigned char rtpPayloadFormat,
                                         unsigned rtpTimestampFrequency,
                                         const char* sdpMediaTypeString, const char* configString,
                                         unsigned numChannels)
    : MultiFramedRTPSink(env, rtpGS, rtpPayloadFormat, rtpTimestampFrequency, "MPEG4-GENERIC",
                         numChannels),
      fSDPMediaTypeString(sdpMediaTypeString == nullptr ? "audio" : sdpMediaTypeString) {
    char line[300];
    // The line is built once, at construction; a null config string gives an empty config= value.
    snprintf(line, sizeof line,
             "a=fmtp:%d streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
             "indexdeltalength=3;config=%s\r\n",
             rtpPayloadType(), configString == nullptr ? "" : configString);
    fFmtpSDPLine = line;
}

void MPEG4GenericRTPSink::packFrame(const uint8_t* frame, unsigned size,
                                    struct timeval presentationTime) {
    // An oversized access unit is only logged: no packet is emitted for it, so no sequence number
    // is taken.
    if (size > kMaxAccessUnitSize) {
        // Its size does not fit the 13-bit AU-size field.
        char text[120];
        snprintf(text, sizeof text, "MPEG4GenericRTPSink: access unit of %u bytes dropped (at most %u)\n",
                 size, kMaxAccessUnitSize);
        envir() << text;
        return;
    }
    MultiFramedRTPSink::packFrame(frame, size, presentationTime);
}

unsigned MPEG4GenericRTPSink::framePrefix(uint8_t* out, unsigned frameSize) const {
    out[0] = 0;
    out[1] = 16;  // AU-headers-length in bits: one header
    // For 371 bytes, out[2] is 371>>5 = 11 (0x0B) and out[3] is (371&0x1F)<<3 = 19<<3 = 152
    // (0x98). That is 13 bits of size followed by a 3-bit AU-index of 0.
    out[2] = static_cast<uint8_t>(frameSize >> 5);
    out[3] = static_cast<uint8_t>((frameSize & 0x1F) << 3);  // AU-index 0
    return 4;
}
