/*
 * Supplies the H.265 parts of a channel's video track. The RTP sink and the fmtp line come from
 * the description's VPS, SPS and PPS, and incoming units pass through a discrete framer. Without a
 * description there is no sink and the fmtp line is empty.
 */
#include "media/LiveH265VideoServerMediaSubsession.h"

#include <new>

#include "rtp/H264or5FmtpLine.h"
#include "rtp/H265VideoRTPSink.h"
#include "rtp/H265VideoStreamDiscreteFramer.h"
#include "rtp/OutPacketBuffer.h"

LiveH265VideoServerMediaSubsession* LiveH265VideoServerMediaSubsession::createNew(
    UsageEnvironment& env, MEDIA_DESC_T* mediaDesc, LiveSource* liveSource) {
    return new (std::nothrow) LiveH265VideoServerMediaSubsession(env, mediaDesc, liveSource);
}

RTPSink* LiveH265VideoServerMediaSubsession::createNewRTPSink(Groupsock* rtpGroupsock,
                                                              unsigned char rtpPayloadTypeIfDynamic,
                                                              FramedSource*) {
    if (fMediaDesc == nullptr) return nullptr;
    // maxSize is a static of OutPacketBuffer, so this 1048576-byte value holds for the whole
    // process from here on, not just this track. It is set before the sink is made so that the
    // sink is created with it.
    OutPacketBuffer::maxSize = 1048576;
    // Takes all three parameter sets, in the order VPS, SPS, PPS.
    return H265VideoRTPSink::createNew(envir(), rtpGroupsock, rtpPayloadTypeIfDynamic, fMediaDesc->vps,
                                       fMediaDesc->vps_length, fMediaDesc->sps, fMediaDesc->sps_length,
                                       fMediaDesc->pps, fMediaDesc->pps_length);
}

FramedSource* LiveH265VideoServerMediaSubsession::createFramer(FramedSource* input) {
    // The discrete framer wraps the live source's stream.
    return H265VideoStreamDiscreteFramer::createNew(envir(), input);
}

std::string LiveH265VideoServerMediaSubsession::fmtpLineOfDescription(unsigned char payloadType) const {
    if (fMediaDesc == nullptr) return std::string();
    // Built from the same three parameter sets as the sink, so the description matches the stream.
    return h265FmtpLine(payloadType, NalBytes(fMediaDesc->vps, fMediaDesc->vps_length),
                        NalBytes(fMediaDesc->sps, fMediaDesc->sps_length),
                        NalBytes(fMediaDesc->pps, fMediaDesc->pps_length));
}
