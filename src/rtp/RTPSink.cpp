/*
 * Implements the shared part of every RTP sink. The constructor normalizes its parameters and
 * draws a random SSRC, starting sequence number and timestamp base. Presentation times become RTP
 * timestamps through convertToRTPTimestamp. presetNextTimestamp, called before any packet has gone
 * out, records the current RTP time; timestampForPacket then shifts fTimestampBase so that the
 * next packet carries exactly that value, and every later packet stays on the shifted timeline.
 */
#include "rtp/RTPSink.h"

#include <cstdio>

#include "log/Log.h"
#include "rtp/RtpRandom.h"

// The payload type is masked to the 7 bits the RTP header holds. A zero clock becomes 90000, a
// zero channel count becomes 1, and a null format name becomes empty.
RTPSink::RTPSink(UsageEnvironment& env, Groupsock* rtpGS, unsigned char rtpPayloadType,
                 unsigned rtpTimestampFrequency, const char* rtpPayloadFormatName,
                 unsigned numChannels)
    : MediaSink(env),
      fRTPInterface(this, rtpGS),
      fRTPPayloadType(rtpPayloadType & 0x7F),
      fTimestampFrequency(rtpTimestampFrequency == 0 ? 90000 : rtpTimestampFrequency),
      fRTPPayloadFormatName(rtpPayloadFormatName == nullptr ? "" : rtpPayloadFormatName),
      fNumChannels(numChannels == 0 ? 1 : numChannels),
      fSSRC(rtpRandom32()),
      fSeqNo(static_cast<uint16_t>(rtpRandom32())),
      fTimestampBase(rtpRandom32()) {}

RTPSink::~RTPSink() = default;

std::string RTPSink::rtpmapLine() const {
    return rtpmapLineFor(fRTPPayloadType, fRTPPayloadFormatName.c_str(), fTimestampFrequency,
                         fNumChannels);
}

std::string RTPSink::rtpmapLineFor(unsigned char payloadType, const char* formatName,
                                   unsigned timestampFrequency, unsigned numChannels) {
    // Static payload types are fixed by number, so no rtpmap attribute is produced for them.
    if (payloadType < 96) return std::string();
    char channels[16] = "";
    // Mono omits the channel suffix. For example, type 97, "opus", 48000 Hz and 2 channels give
    // "a=rtpmap:97 opus/48000/2\r\n".
    if (numChannels != 1) snprintf(channels, sizeof channels, "/%u", numChannels);
    char line[200];
    snprintf(line, sizeof line, "a=rtpmap:%d %s/%d%s\r\n", payloadType, formatName,
             static_cast<int>(timestampFrequency), channels);
    return line;
}

// Microseconds round to the nearest tick. At 90000 Hz, tv_usec 500000 gives (45000000000 + 500000)
// / 1000000 = 45000 ticks.
uint32_t RTPSink::convertToRTPTimestamp(struct timeval tv) const {
    // Modulo 2^32 throughout: only differences of RTP times matter.
    uint64_t ticks = static_cast<uint64_t>(tv.tv_sec) * fTimestampFrequency +
                     (static_cast<uint64_t>(tv.tv_usec) * fTimestampFrequency + 500000) / 1000000;
    return fTimestampBase + static_cast<uint32_t>(ticks);
}

uint32_t RTPSink::presetNextTimestamp() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    uint32_t tsNow = convertToRTPTimestamp(now);
    // Once packets are out (possibly to other clients), the timeline stays.
    if (fPacketCount == 0) {
        fNextTimestampHasBeenPreset = true;
        fPresetTimestamp = tsNow;
    }
    return tsNow;
}

uint32_t RTPSink::timestampForPacket(struct timeval presentationTime) {
    uint32_t timestamp = convertToRTPTimestamp(presentationTime);
    if (fNextTimestampHasBeenPreset) {
        // The base moves by the difference, computed modulo 2^32. With a preset of 1000 and a
        // computed 400, the base grows by 600, so this frame and all later ones map 600 ticks
        // higher.
        fTimestampBase += fPresetTimestamp - timestamp;
        timestamp = fPresetTimestamp;
        fNextTimestampHasBeenPreset = false;
    }
    return timestamp;
}

void RTPSink::notePacketSent(unsigned payloadSize) {
    ++fPacketCount;
    fOctetCount += payloadSize;
    fTotalOctetCount += payloadSize;
}

void RTPSink::reportSendError() {
    Log_Write(LOG_ERROR, "sendPacket failed！！！！\n");
    // Last: the function may close this sink.
    if (fOnSendErrorFunc != nullptr) fOnSendErrorFunc(fOnSendErrorData);
}
