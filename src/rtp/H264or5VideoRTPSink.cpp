/*
 * Packs H.264 or H.265 NAL units into RTP at a 90 kHz clock, with hNumber choosing the codec.
 * Parameter sets given at creation are copied. A set not given is taken from the framer at the
 * time it is asked for, which is possible because sourceIsCompatibleWithUs admits only the
 * matching framer as fSource. auxSDPLine rebuilds the fmtp line from the current sets on each
 * call.
 */
#include "rtp/H264or5VideoRTPSink.h"

#include <new>

#include "rtp/H264or5FmtpLine.h"

namespace {

// Returned by reference when neither creation nor a framer supplies a set; being static, the
// reference stays valid after the call.
const std::vector<uint8_t> kNoSet;

}  // namespace

H264or5VideoRTPSink::H264or5VideoRTPSink(int hNumber, UsageEnvironment& env, Groupsock* rtpGS,
                                         unsigned char rtpPayloadType, const uint8_t* vps,
                                         unsigned vpsSize, const uint8_t* sps, unsigned spsSize,
                                         const uint8_t* pps, unsigned ppsSize)
    : MultiFramedRTPSink(env, rtpGS, rtpPayloadType, 90000, hNumber == 264 ? "H264" : "H265"),
      fHNumber(hNumber) {
    copySet(fVPS, vps, vpsSize);
    copySet(fSPS, sps, spsSize);
    copySet(fPPS, pps, ppsSize);
}

void H264or5VideoRTPSink::copySet(std::vector<uint8_t>& set, const uint8_t* data, unsigned size) {
    // A missing set leaves the vector empty so the accessor falls back to the framer; an
    // allocation failure clears it, with the same effect.
    if (data == nullptr || size == 0) return;
    try {
        set.assign(data, data + size);
    } catch (const std::bad_alloc&) {
        set.clear();
    }
}

bool H264or5VideoRTPSink::sourceIsCompatibleWithUs(MediaSource& source) {
    // This check is what lets framer() cast fSource to the framer type.
    return fHNumber == 264 ? source.isH264VideoStreamFramer() : source.isH265VideoStreamFramer();
}

H264or5VideoStreamDiscreteFramer* H264or5VideoRTPSink::framer() const {
    // startPlaying admits only our framer as source.
    return static_cast<H264or5VideoStreamDiscreteFramer*>(fSource);
}

const std::vector<uint8_t>& H264or5VideoRTPSink::vps() const {
    // For H.264 the framer is never asked for a VPS; the empty fVPS is returned.
    if (!fVPS.empty() || fHNumber == 264) return fVPS;
    return framer() != nullptr ? framer()->lastVPS() : kNoSet;
}

const std::vector<uint8_t>& H264or5VideoRTPSink::sps() const {
    if (!fSPS.empty()) return fSPS;
    return framer() != nullptr ? framer()->lastSPS() : kNoSet;
}

const std::vector<uint8_t>& H264or5VideoRTPSink::pps() const {
    if (!fPPS.empty()) return fPPS;
    return framer() != nullptr ? framer()->lastPPS() : kNoSet;
}

void H264or5VideoRTPSink::packFrame(const uint8_t* nal, unsigned size,
                                    struct timeval presentationTime) {
    // The marker decision is read from the framer for the NAL unit it has just delivered, so it is
    // taken before any packet of that unit is emitted.
    bool endsAccessUnit = framer() != nullptr && framer()->pictureEndMarker();
    uint32_t timestamp = timestampForPacket(presentationTime);
    unsigned room = maxPayloadSize();
    if (size <= room) {
        emitPacket(nullptr, 0, nal, size, endsAccessUnit, timestamp);
        return;
    }
    // Fragmentation units: the NAL header travels in the FU indicator/header.
    uint8_t prefix[3];
    unsigned prefixSize;
    unsigned headerSize;
    uint8_t nalType;
    if (fHNumber == 264) {
        nalType = nal[0] & 0x1F;
        // The FU-A indicator keeps the F and NRI bits of the NAL header with type 28. The original
        // header byte is not sent, which is why payload starts at offset 1.
        prefix[0] = static_cast<uint8_t>((nal[0] & 0xE0) | 28);  // FU-A indicator
        prefixSize = 2;
        headerSize = 1;
    } else {
        nalType = (nal[0] >> 1) & 0x3F;
        // The H.265 payload header keeps the F bit and the top layer-id bit (0x81) with type 49.
        // Its second byte copies nal[1], and the FU header then goes in prefix[2].
        prefix[0] = static_cast<uint8_t>((nal[0] & 0x81) | (49 << 1));  // FU payload header
        prefix[1] = nal[1];
        prefixSize = 3;
        headerSize = 2;
    }
    unsigned chunkRoom = room - prefixSize;
    // For an H.264 NAL unit of 3000 bytes and room 1400, chunkRoom is 1398 and the offsets are 1,
    // 1399 and 2797, giving chunks of 1398, 1398 and 203. Only the first carries the start bit
    // 0x80, and only the last carries the end bit 0x40 and possibly the marker.
    for (unsigned offset = headerSize; offset < size; offset += chunkRoom) {
        unsigned chunk = size - offset < chunkRoom ? size - offset : chunkRoom;
        bool first = offset == headerSize;
        bool last = offset + chunk == size;
        prefix[prefixSize - 1] =
            static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | nalType);
        emitPacket(prefix, prefixSize, nal + offset, chunk, last && endsAccessUnit, timestamp);
    }
}

const char* H264or5VideoRTPSink::auxSDPLine() {
    try {
        // The line is kept in a member so the returned pointer stays valid until the next call; it
        // is null when a set is missing or too short, or when memory runs out.
        fFmtpSDPLine = fHNumber == 264 ? h264FmtpLine(rtpPayloadType(), sps(), pps())
                                       : h265FmtpLine(rtpPayloadType(), vps(), sps(), pps());
        return fFmtpSDPLine.empty() ? nullptr : fFmtpSDPLine.c_str();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
