// The video track of a channel (H.264 or H.265): a discrete framer over the
// channel's video stream source and an RTP sink seeded with the host's
// parameter sets.
//
// Its a=fmtp line is a pure function of the description's parameter sets.
// The first description tells the host that the channel's frames are wanted
// (CHANNEL_EVT_PLAY), before it is answered. Only when the description's
// sets give no line does that description wait, from the event loop: a sink
// reads the channel's video for in-band parameter sets, polled every
// kProbeIntervalUs for at most kProbeMaxPolls polls; then the track is
// described with what the sink has, without a=fmtp when it has nothing.
// Meanwhile the session's requests wait (ServerMediaSession::
// descriptionPending) and the server serves everyone else.
//
// Owns the channel's LiveSource. Server thread only.
#pragma once

#include <string>

#include "media/LiveServerMediaSubsession.h"

class Groupsock;
class RTPSink;

class LiveVideoServerMediaSubsession : public LiveServerMediaSubsession {
public:
    static constexpr unsigned kVideoBitrate = 1048576;  // kbit/s
    static constexpr int64_t kProbeIntervalUs = 100000;
    static constexpr int kProbeMaxPolls = 20;  // then the track is described without a=fmtp

    bool sdpLinesReady() override;
    bool sdpLinesPending() const override { return fFmtp == FmtpState::Waiting; }

protected:
    LiveVideoServerMediaSubsession(UsageEnvironment& env, MEDIA_DESC_T* mediaDesc, LiveSource* liveSource);
    // Ends a wait still running, then closes the channel's live source.
    ~LiveVideoServerMediaSubsession() override;

    std::string describeTrack() override;
    FramedSource* createNewStreamSource(unsigned clientSessionId, unsigned& estBitrate) override;
    // A joiner waits for the next key picture: hosts that opted in are asked for one.
    void clientWaitsForSyncPoint() override;
    // The framer of the codec over `input`.
    virtual FramedSource* createFramer(FramedSource* input) = 0;
    // The rtpmap encoding name ("H264", "H265").
    virtual char const* codecName() const = 0;
    // The a=fmtp line the description's parameter sets give; empty when none.
    virtual std::string fmtpLineOfDescription(unsigned char payloadType) const = 0;

private:
    enum class FmtpState { Unknown, Waiting, Known };

    void startProbe();
    void openProbe();
    void finishProbe();
    void closeProbe();
    static void pollProbe(void* clientData);
    static void onProbeSinkStopped(void* clientData);
    static void finishProbeTask(void* clientData);

    FmtpState fFmtp = FmtpState::Unknown;
    std::string fFmtpLine;  // empty: the track has none
    // The probe's objects, while it reads the channel's video.
    FramedSource* fProbeSource = nullptr;
    Groupsock* fProbeGroupsock = nullptr;
    RTPSink* fProbeSink = nullptr;
    int fProbePolls = 0;
};
