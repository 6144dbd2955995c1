/*
 * Supplies the H.264 parts of a channel's video track. The RTP sink and the fmtp line are both
 * built from the description's SPS and PPS, and incoming units pass through a discrete framer.
 * Without a description there is no sink and the fmtp line is empty.
 */
#include "media/LiveH264VideoServerMediaSubsession.h"

#include <new>

#include "rtp/H264VideoRTPSink.h"
#include "rtp/H264or5FmtpLine.h"
#include "rtp/H264VideoStreamDiscreteFramer.h"

LiveH264VideoServerMediaSubsession* LiveH264VideoServerMediaSubsession::createNew(
    UsageEnvironment& env, MEDIA_DESC_T* mediaDesc, LiveSource* liveSource) {
    return new (std::nothrow) LiveH264VideoServerMediaSubsession(env, mediaDesc, liveSource);
}

RTPSink* LiveH264VideoServerMediaSubsession::createNewRTPSink(Groupsock* rtpGroupsock,
                                                              unsigned char rtpPayloadTypeIfDynamic,
                                                              FramedSource*) {
    // No description means no parameter sets to give the sink.
    if (fMediaDesc == nullptr) return nullptr;
    // The sink gets the SPS and PPS from the description as they stand when the sink is made.
    return H264VideoRTPSink::createNew(envir(), rtpGroupsock, rtpPayloadTypeIfDynamic, fMediaDesc->sps,
                                       fMediaDesc->sps_length, fMediaDesc->pps, fMediaDesc->pps_length);
}

FramedSource* LiveH264VideoServerMediaSubsession::createFramer(FramedSource* input) {
    // The discrete framer wraps the live source's stream.
    return H264VideoStreamDiscreteFramer::createNew(envir(), input);
}

std::string LiveH264VideoServerMediaSubsession::fmtpLineOfDescription(unsigned char payloadType) const {
    if (fMediaDesc == nullptr) return std::string();
    // Uses the same parameter sets as the sink, so the description and the stream agree.
    return h264FmtpLine(payloadType, NalBytes(fMediaDesc->sps, fMediaDesc->sps_length),
                        NalBytes(fMediaDesc->pps, fMediaDesc->pps_length));
}
