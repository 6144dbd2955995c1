// How the NAL units of each picture arrive on one stream. A picture is the
// run of packets with one RTP time, finished when the next time comes (the
// marker cannot end it: a multi-slice picture carries one per slice). A unit
// has arrived with the packet that completes it: a single-unit or
// aggregation packet, or the end of a fragmented unit. A key picture's
// spread is the time from the arrival of its first unit (SPS, ...) to that
// of its last (the IDR slice's end); how early that last unit began shows
// which part of the spread is the picture waiting and which its own size.
// Only pictures seen whole count: not the first of a stream, none with a
// gap in the sequence.
#pragma once

#include <cstddef>
#include <cstdint>

class PictureSpread {
public:
    struct Picture {
        bool key = false;      // carries a parameter set or an IDR/IRAP slice
        unsigned units = 0;
        int64_t spreadUs = 0;  // first unit's arrival to the last unit's
        int64_t lastStartUs = 0;  // first unit's arrival to the last unit's first packet
    };

    void setH265(bool h265) { fH265 = h265; }
    // Every RTP packet of the stream in arrival order; true when the packet
    // finished a sound picture, which is then in `done`.
    bool notePacket(const uint8_t* packet, size_t size, int64_t arrivalUs, Picture& done);

private:
    void begin(uint32_t rtpTime, bool sound);
    void notePayload(const uint8_t* payload, size_t size, int64_t arrivalUs);
    void noteAggregate(const uint8_t* payload, size_t size, size_t offset, int64_t arrivalUs);
    void noteFragment(int type, bool start, bool end, int64_t arrivalUs);
    void noteUnit(int type, int64_t startUs, int64_t arrivalUs);
    bool isKey(int type) const;

    bool fH265 = false;
    bool fStarted = false;
    uint16_t fLastSequence = 0;
    uint32_t fTime = 0;
    bool fSound = false;
    bool fInFragment = false;
    int64_t fFragmentStartUs = 0;
    Picture fPicture;
    int64_t fFirstUnitUs = 0;
    int64_t fLastUnitUs = 0;
    int64_t fLastUnitStartUs = 0;
};
