/*
 * Watches one session's video RTP packets after PLAY. start clears all state and reserves the
 * frame list once. notePacket reads each payload's NAL unit types, records the first type, finds
 * when the first key picture ends, and keeps the arrival time of each frame's marker packet within
 * the early window. figures maps those frames to sender wall time and sums up their latency,
 * overall and per second.
 */
#include "FirstPictureProbe.h"

#include <algorithm>

#include "RtpPayload.h"
#include "RtpReceiveStats.h"

namespace {

// Up to 120 frames a second are kept without growing the vector.
constexpr double kFramesPerSecondKept = 120;

size_t lengthAt(const uint8_t* p) { return (static_cast<size_t>(p[0]) << 8) | p[1]; }

// The units of an aggregation packet: 16-bit sizes from `offset` on.
size_t aggregatedTypes(const uint8_t* payload, size_t size, size_t offset, bool h265, int* types, size_t room) {
    // Stops at a zero length or at a unit that runs past the payload, so a damaged packet yields
    // only the units before that point.
    size_t count = 0;
    while (offset + 2 <= size && count < room) {
        size_t length = lengthAt(payload + offset);
        offset += 2;
        if (length == 0 || offset + length > size) break;
        // The type comes from the unit's first header byte: the low 5 bits for H.264, bits 1 to 6
        // for H.265.
        types[count++] = h265 ? (payload[offset] >> 1) & 0x3F : payload[offset] & 0x1F;
        offset += length;
    }
    return count;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Example: 5 values at fraction 0.5 give index 2, the median; fraction 1 is clamped to the
    // largest value.
    size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size()));
    return values[std::min(index, values.size() - 1)];
}

}  // namespace

void FirstPictureProbe::start(int64_t playWallUs, int64_t earlyUs, bool h265) {
    *this = FirstPictureProbe();
    fH265 = h265;
    fPlayWallUs = playWallUs;
    fEarlyUs = earlyUs;
    // Example: earlyUs 3000000 reserves (3 + 1) * 120 = 480 frames. notePacket adds frames only
    // while below capacity, so the vector never reallocates.
    fFrames.reserve(static_cast<size_t>((static_cast<double>(earlyUs) / 1e6 + 1) * kFramesPerSecondKept));
}

size_t FirstPictureProbe::unitTypes(const uint8_t* payload, size_t size, bool h265, int* types, size_t room) {
    if (room == 0 || size < (h265 ? 2u : 1u)) return 0;
    if (!h265) {
        int type = payload[0] & 0x1F;
        if (type == 24) return aggregatedTypes(payload, size, 1, false, types, room);  // STAP-A
        if (type == 28 || type == 29) {                                              // FU-A, FU-B
            // For a fragment, the real type is in the FU header, which follows the payload header.
            if (size < 2) return 0;
            type = payload[1] & 0x1F;
        }
        types[0] = type;
        return 1;
    }
    int type = (payload[0] >> 1) & 0x3F;
    if (type == 48) return aggregatedTypes(payload, size, 2, true, types, room);  // AP
    if (type == 49) {                                                            // FU
        if (size < 3) return 0;
        type = payload[2] & 0x3F;
    }
    types[0] = type;
    return 1;
}

bool FirstPictureProbe::isKeyType(int type) const {
    // Counts parameter sets as key types as well as pictures: H.265 IRAP (16 to 23) and VPS, SPS,
    // PPS (32 to 34); H.264 IDR (5), SPS (7) and PPS (8).
    if (fH265) return (type >= 32 && type <= 34) || (type >= 16 && type <= 23);
    return type == 5 || type == 7 || type == 8;
}

bool FirstPictureProbe::isKeyPicture(int type) const {
    return fH265 ? type >= 16 && type <= 23 : type == 5;
}

void FirstPictureProbe::finishKeyPicture(int64_t arrivalWallUs) {
    fInKeyPicture = false;
    fPictureDoneUs = arrivalWallUs - fPlayWallUs;
}

void FirstPictureProbe::notePacket(const uint8_t* packet, size_t size, int64_t arrivalWallUs) {
    const uint8_t* payload = nullptr;
    size_t payloadSize = 0;
    if (!started() || !rtpPayload(packet, size, payload, payloadSize)) return;
    uint32_t rtpTime = rtpTimestamp(packet);
    // The marker bit is the top bit of the second RTP header byte, and it ends a frame.
    bool marker = (packet[1] & 0x80) != 0;
    int types[16];
    size_t count = unitTypes(payload, payloadSize, fH265, types, 16);
    if (fFirstUnitType < 0 && count > 0) fFirstUnitType = types[0];
    if (fPictureDoneUs < 0) {
        // A key picture whose marker packet was lost ends with its time stamp.
        if (fInKeyPicture && rtpTime != fKeyRtpTime) finishKeyPicture(fKeyLastArrivalUs);
        // Only the first key picture is timed; once it is found or finished, the search stops.
        for (size_t i = 0; i < count && !fInKeyPicture && fPictureDoneUs < 0; ++i) {
            if (!isKeyPicture(types[i])) continue;
            fInKeyPicture = true;
            fKeyRtpTime = rtpTime;
        }
        // Each packet with the key picture's timestamp updates the last arrival time, which
        // becomes the end time if the marker packet never comes.
        if (fInKeyPicture && rtpTime == fKeyRtpTime) {
            fKeyLastArrivalUs = arrivalWallUs;
            if (marker) finishKeyPicture(arrivalWallUs);
        }
    }
    if (marker && arrivalWallUs - fPlayWallUs < fEarlyUs && fFrames.size() < fFrames.capacity())
        fFrames.push_back({rtpTime, arrivalWallUs});
}

FirstPictureProbe::Figures FirstPictureProbe::figures(const RtpReceiveStats& stream) const {
    Figures figures;
    figures.pictureMs = fPictureDoneUs < 0 ? -1 : static_cast<double>(fPictureDoneUs) / 1000.0;
    figures.firstUnitType = fFirstUnitType;
    figures.firstUnitIsKey = firstUnitIsKey();
    int64_t senderUs = 0;
    // With no frame, or no sender report covering the first frame's RTP time, only the picture and
    // first-unit figures are filled in, and mapped stays false.
    if (fFrames.empty() || !stream.senderWallUs(fFrames.front().rtpTime, senderUs)) return figures;
    figures.mapped = true;
    figures.firstLatencyMs = static_cast<double>(fFrames.front().arrivalWallUs - senderUs) / 1000.0;
    figures.firstAgeAtPlayMs = static_cast<double>(fPlayWallUs - senderUs) / 1000.0;
    std::vector<double> postPlay;
    std::vector<std::vector<double>> perSecond;
    for (const Frame& frame : fFrames) {
        stream.senderWallUs(frame.rtpTime, senderUs);
        double latencyMs = static_cast<double>(frame.arrivalWallUs - senderUs) / 1000.0;
        // Frames sent before PLAY are backlog; only frames the sender stamped at or after PLAY
        // count as post-play.
        if (senderUs >= fPlayWallUs) {
            if (postPlay.empty()) figures.firstPostPlayMs = latencyMs;
            postPlay.push_back(latencyMs);
        }
        // Arrivals before PLAY fall into second 0. A second with no frames stays empty and reports
        // -1.
        size_t second = static_cast<size_t>(std::max<int64_t>(0, frame.arrivalWallUs - fPlayWallUs) / 1000000);
        if (second >= perSecond.size()) perSecond.resize(second + 1);
        perSecond[second].push_back(latencyMs);
    }
    figures.postPlayFrames = static_cast<unsigned>(postPlay.size());
    figures.postPlayP50Ms = percentile(postPlay, 0.5);
    figures.postPlayMaxMs = percentile(postPlay, 1.0);
    for (const std::vector<double>& second : perSecond) {
        figures.secondP50Ms.push_back(second.empty() ? -1 : percentile(second, 0.5));
        figures.secondMaxMs.push_back(second.empty() ? -1 : percentile(second, 1.0));
    }
    return figures;
}
