// What a session receives first after its PLAY: the type of the first video
// NAL unit, when the last packet of the first key picture (IDR, H.265 IRAP)
// arrived, and the frames of the first seconds (RTP time and arrival of each
// frame's last packet) for their latency once a sender report maps them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class RtpReceiveStats;

class FirstPictureProbe {
public:
    struct Frame {
        uint32_t rtpTime;
        int64_t arrivalWallUs;
    };

    // Watches the packets from now on; frames arriving within `earlyUs` of
    // `playWallUs` are kept.
    void start(int64_t playWallUs, int64_t earlyUs, bool h265);
    // Every RTP packet of the video stream, in arrival order.
    void notePacket(const uint8_t* packet, size_t size, int64_t arrivalWallUs);

    bool started() const { return fPlayWallUs != 0; }
    int64_t playWallUs() const { return fPlayWallUs; }
    // Type of the first NAL unit received, -1 before any.
    int firstUnitType() const { return fFirstUnitType; }
    bool firstUnitIsKey() const { return fFirstUnitType >= 0 && isKeyType(fFirstUnitType); }
    // PLAY to the last packet of the first key picture; -1 while none came.
    int64_t pictureUs() const { return fPictureDoneUs; }
    const std::vector<Frame>& earlyFrames() const { return fFrames; }

    // The probe's figures, latencies mapped through the stream's sender
    // reports (frame arrival against the sender's time of its RTP time).
    struct Figures {
        double pictureMs = -1;        // PLAY to the first key picture's last packet; -1 none
        int firstUnitType = -1;
        bool firstUnitIsKey = false;
        bool mapped = false;          // a sender report came: the latencies below are valid
        double firstLatencyMs = 0;    // the first frame received
        double firstAgeAtPlayMs = 0;  // how long before PLAY that frame was sent (< 0: after)
        unsigned postPlayFrames = 0;  // frames sent after PLAY, within the first seconds
        double firstPostPlayMs = 0;   // the first of them: the one right behind any backlog
        double postPlayP50Ms = 0;
        double postPlayMaxMs = 0;
        std::vector<double> secondP50Ms;  // per second after PLAY, over every frame; -1: none
        std::vector<double> secondMaxMs;
    };
    Figures figures(const RtpReceiveStats& stream) const;

    // The NAL unit types a packet's payload carries (up to `room`); the count.
    static size_t unitTypes(const uint8_t* payload, size_t size, bool h265, int* types, size_t room);

private:
    bool isKeyType(int type) const;
    bool isKeyPicture(int type) const;
    void finishKeyPicture(int64_t arrivalWallUs);

    bool fH265 = false;
    int64_t fPlayWallUs = 0;
    int64_t fEarlyUs = 0;
    int fFirstUnitType = -1;
    bool fInKeyPicture = false;
    uint32_t fKeyRtpTime = 0;
    int64_t fKeyLastArrivalUs = 0;
    int64_t fPictureDoneUs = -1;
    std::vector<Frame> fFrames;
};
