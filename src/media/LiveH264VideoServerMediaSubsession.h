// H.264 video track of a channel.
#pragma once

#include "media/LiveVideoServerMediaSubsession.h"

// Fills the H.264 hooks of the video subsession it derives from: sink, framer, codec name and fmtp
// line; every other behaviour is inherited.
class LiveH264VideoServerMediaSubsession : public LiveVideoServerMediaSubsession {
public:
    // Null when memory runs out, since the object is made with nothrow new.
    static LiveH264VideoServerMediaSubsession* createNew(UsageEnvironment& env, MEDIA_DESC_T* mediaDesc,
                                                         LiveSource* liveSource);

protected:
    using LiveVideoServerMediaSubsession::LiveVideoServerMediaSubsession;
    RTPSink* createNewRTPSink(Groupsock* rtpGroupsock, unsigned char rtpPayloadTypeIfDynamic,
                              FramedSource* inputSource) override;
    FramedSource* createFramer(FramedSource* input) override;
    // The codec name, as a static string.
    char const* codecName() const override { return "H264"; }
    std::string fmtpLineOfDescription(unsigned char payloadType) const override;
};
