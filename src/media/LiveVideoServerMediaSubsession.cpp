#include "media/LiveVideoServerMediaSubsession.h"

#include "media/LiveSource.h"
#include "media/LiveStreamSource.h"
#include "rtp/Groupsock.h"
#include "rtp/RTPSink.h"

LiveVideoServerMediaSubsession::LiveVideoServerMediaSubsession(UsageEnvironment& env,
                                                               MEDIA_DESC_T* mediaDesc,
                                                               LiveSource* liveSource)
    : LiveServerMediaSubsession(env, mediaDesc, liveSource, kVideoBitrate) {}

LiveVideoServerMediaSubsession::~LiveVideoServerMediaSubsession() {
    // The probe's framer reads the live source's video: it goes first.
    closeProbe();
    if (fLiveSource != nullptr) {
        Medium::close(fLiveSource);
        fLiveSource = nullptr;
    }
}

// ---- description ----

bool LiveVideoServerMediaSubsession::sdpLinesReady() {
    if (fFmtp != FmtpState::Unknown) return fFmtp == FmtpState::Known;
    if (fLiveSource == nullptr || fMediaDesc == nullptr) return true;  // not described
    // As a stream's first frame request would: the host learns now, before
    // the answer, that the channel's frames are wanted. A source that a
    // stream holds already has told it, or will.
    if (!fLiveSource->hasVideoStreamSource()) fLiveSource->notifyPlayOnce();
    fFmtpLine = fmtpLineOfDescription(dynamicPayloadType());
    if (!fFmtpLine.empty()) {
        fFmtp = FmtpState::Known;
        return true;
    }
    startProbe();
    return false;
}

std::string LiveVideoServerMediaSubsession::describeTrack() {
    if (fLiveSource == nullptr || fMediaDesc == nullptr) return std::string();
    unsigned char payloadType = dynamicPayloadType();
    return sdpLinesFor("video", payloadType, RTPSink::rtpmapLineFor(payloadType, codecName(), 90000, 1),
                       fFmtpLine.c_str(), fEstBitrate);
}

void LiveVideoServerMediaSubsession::startProbe() {
    fFmtp = FmtpState::Waiting;
    fProbePolls = 0;
    // The channel has one video source: while a stream reads it nothing is
    // read here, and the wait runs to its bound.
    if (!fLiveSource->hasVideoStreamSource()) openProbe();
    nextTask() = envir().taskScheduler().scheduleDelayedTask(kProbeIntervalUs, pollProbe, this);
}

void LiveVideoServerMediaSubsession::openProbe() {
    LiveVideoStreamSource* live = fLiveSource->videoStreamSource();
    if (live == nullptr) return;
    // It neither moves the channel to its live edge nor asks for key frames.
    live->setDescriptionOnly();
    fProbeSource = createFramer(live);
    if (fProbeSource == nullptr) {
        Medium::close(live);
        return;
    }
    fProbeGroupsock = Groupsock::createNew(envir(), 0);
    if (fProbeGroupsock != nullptr) {
        fProbeSink = createNewRTPSink(fProbeGroupsock, dynamicPayloadType(), fProbeSource);
    }
    if (fProbeSink != nullptr) fProbeSink->startPlaying(*fProbeSource, onProbeSinkStopped, this);
}

void LiveVideoServerMediaSubsession::pollProbe(void* clientData) {
    auto* self = static_cast<LiveVideoServerMediaSubsession*>(clientData);
    self->nextTask() = nullptr;
    bool haveLine = self->fProbeSink != nullptr && self->fProbeSink->auxSDPLine() != nullptr;
    if (haveLine || ++self->fProbePolls >= kProbeMaxPolls) {
        self->finishProbe();
        return;
    }
    self->nextTask() =
        self->envir().taskScheduler().scheduleDelayedTask(kProbeIntervalUs, pollProbe, self);
}

// The sink stopped (its source ended): the wait ends with what it has, from
// a task of its own, since the sink is still on the stack here.
void LiveVideoServerMediaSubsession::onProbeSinkStopped(void* clientData) {
    auto* self = static_cast<LiveVideoServerMediaSubsession*>(clientData);
    self->envir().taskScheduler().rescheduleDelayedTask(self->nextTask(), 0, finishProbeTask, self);
}

void LiveVideoServerMediaSubsession::finishProbeTask(void* clientData) {
    auto* self = static_cast<LiveVideoServerMediaSubsession*>(clientData);
    self->nextTask() = nullptr;
    self->finishProbe();
}

void LiveVideoServerMediaSubsession::finishProbe() {
    char const* line = fProbeSink != nullptr ? fProbeSink->auxSDPLine() : nullptr;
    fFmtpLine = line != nullptr ? line : "";
    closeProbe();
    fFmtp = FmtpState::Known;
    sdpLinesDone();
}

void LiveVideoServerMediaSubsession::closeProbe() {
    envir().taskScheduler().unscheduleDelayedTask(nextTask());
    Medium::close(fProbeSink);
    if (fProbeSource != nullptr) closeStreamSource(fProbeSource);
    Medium::close(fProbeGroupsock);
    fProbeSink = nullptr;
    fProbeSource = nullptr;
    fProbeGroupsock = nullptr;
}

// ---- streams ----

FramedSource* LiveVideoServerMediaSubsession::createNewStreamSource(unsigned /*clientSessionId*/,
                                                                   unsigned& estBitrate) {
    estBitrate = fEstBitrate;
    // The channel has one video source, and one stream reads it at a time
    // (a set-up waits while the description's probe reads it).
    if (fLiveSource == nullptr || fLiveSource->hasVideoStreamSource()) return nullptr;
    LiveVideoStreamSource* live = fLiveSource->videoStreamSource();
    return live != nullptr ? createFramer(live) : nullptr;
}

void LiveVideoServerMediaSubsession::clientWaitsForSyncPoint() {
    if (fLiveSource != nullptr) fLiveSource->requestKeyFrame();
}
