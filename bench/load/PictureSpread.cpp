/*
 * Follows one RTP video stream packet by packet, grouping packets by RTP timestamp into pictures
 * and counting NAL units as each completes. notePacket watches for sequence gaps and timestamp
 * changes, returns the previous picture when it was seen whole, and passes the payload on to
 * notePayload. notePayload reads the H.264 or H.265 payload header and sends single units,
 * aggregation packets and fragments to noteUnit, which records arrival times and key unit types.
 * setH265 must be called before packets arrive, because it decides how every payload header is
 * read.
 */
#include "PictureSpread.h"

#include "RtpPayload.h"

namespace {

// The big-endian 16-bit size that precedes each unit in an aggregation packet.
size_t lengthAt(const uint8_t* p) { return (static_cast<size_t>(p[0]) << 8) | p[1]; }

}  // namespace

bool PictureSpread::notePacket(const uint8_t* packet, size_t size, int64_t arrivalUs, Picture& done) {
    const uint8_t* payload = nullptr;
    size_t payloadSize = 0;
    if (!rtpPayload(packet, size, payload, payloadSize)) return false;
    uint16_t sequence = rtpSequence(packet);
    uint32_t time = rtpTimestamp(packet);
    // A gap spoils the picture it falls in, and the next if it falls between.
    bool gap = fStarted && sequence != static_cast<uint16_t>(fLastSequence + 1);
    fLastSequence = sequence;
    if (gap) fSound = false;
    bool finished = false;
    if (!fStarted || time != fTime) {
        // A picture counts only when its packets were consecutive, no fragment was left open and
        // it had at least one unit. Units at 0, 3 and 9 ms give a spread of 9000 µs.
        finished = fStarted && fSound && !fInFragment && fPicture.units > 0;
        if (finished) {
            done = fPicture;
            done.spreadUs = fLastUnitUs - fFirstUnitUs;
            done.lastStartUs = fLastUnitStartUs - fFirstUnitUs;
        }
        // The stream's first picture may have begun before its first packet.
        begin(time, fStarted && !gap);
        fStarted = true;
    }
    notePayload(payload, payloadSize, arrivalUs);
    return finished;
}

void PictureSpread::begin(uint32_t rtpTime, bool sound) {
    fTime = rtpTime;
    fSound = sound;
    fInFragment = false;
    fPicture = Picture();
}

void PictureSpread::notePayload(const uint8_t* payload, size_t size, int64_t arrivalUs) {
    if (!fH265) {
        // An H.264 type is the header's low five bits. STAP-A units start after the one-byte
        // header; an FU-A header in byte 1 holds start 0x80, end 0x40 and the type.
        int type = payload[0] & 0x1F;
        if (type == 24) return noteAggregate(payload, size, 1, arrivalUs);  // STAP-A
        if (type == 28) {                                                   // FU-A
            if (size < 2) return void(fSound = false);
            return noteFragment(payload[1] & 0x1F, (payload[1] & 0x80) != 0, (payload[1] & 0x40) != 0, arrivalUs);
        }
        if (fInFragment) fSound = false;  // a fragmented unit left unfinished
        return noteUnit(type, arrivalUs, arrivalUs);
    }
    if (size < 2) return void(fSound = false);
    // The H.265 header is two bytes with the type in bits 1 to 6. AP units start at offset 2, and
    // an FU header is byte 2, with the type in its low six bits.
    int type = (payload[0] >> 1) & 0x3F;
    if (type == 48) return noteAggregate(payload, size, 2, arrivalUs);  // AP
    if (type == 49) {                                                  // FU
        if (size < 3) return void(fSound = false);
        return noteFragment(payload[2] & 0x3F, (payload[2] & 0x80) != 0, (payload[2] & 0x40) != 0, arrivalUs);
    }
    if (fInFragment) fSound = false;
    noteUnit(type, arrivalUs, arrivalUs);
}

void PictureSpread::noteAggregate(const uint8_t* payload, size_t size, size_t offset, int64_t arrivalUs) {
    if (fInFragment) fSound = false;
    // Each unit is a 2-byte size followed by its bytes. A zero or overrunning size spoils the
    // picture and stops the walk, and a trailing single byte is ignored.
    while (offset + 2 <= size) {
        size_t length = lengthAt(payload + offset);
        offset += 2;
        if (length == 0 || offset + length > size) return void(fSound = false);
        noteUnit(fH265 ? (payload[offset] >> 1) & 0x3F : payload[offset] & 0x1F, arrivalUs, arrivalUs);
        offset += length;
    }
}

void PictureSpread::noteFragment(int type, bool start, bool end, int64_t arrivalUs) {
    // The unit's start is when its first fragment arrived; a new start while another unit is open
    // spoils the picture.
    if (start) {
        if (fInFragment) fSound = false;
        fInFragment = true;
        fFragmentStartUs = arrivalUs;
    } else if (!fInFragment) {
        fSound = false;  // the unit's start was not seen
        return;
    }
    // A fragmented unit counts only once its end fragment has arrived.
    if (!end) return;
    fInFragment = false;
    noteUnit(type, fFragmentStartUs, arrivalUs);
}

void PictureSpread::noteUnit(int type, int64_t startUs, int64_t arrivalUs) {
    if (fPicture.units == 0) fFirstUnitUs = arrivalUs;
    ++fPicture.units;
    fLastUnitUs = arrivalUs;
    fLastUnitStartUs = startUs;
    if (isKey(type)) fPicture.key = true;
}

bool PictureSpread::isKey(int type) const {
    // H.265 types 16–23 are IRAP slices and 32–34 are VPS, SPS and PPS; H.264 types 5, 7 and 8 are
    // IDR, SPS and PPS.
    if (fH265) return (type >= 32 && type <= 34) || (type >= 16 && type <= 23);
    return type == 5 || type == 7 || type == 8;
}
