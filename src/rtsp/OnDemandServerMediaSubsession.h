// A track served with the RTP stack: a stream (source, RTP sink, RTP/RTCP
// port pair, RTCP instance) made when a client sets the track up. With
// reuseFirstSource all clients share one stream, which ends with its last
// client. Subclasses supply the source and the sink.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "rtsp/ServerMediaSession.h"

class FramedSource;
class Groupsock;
class RTCPInstance;
class RTPSink;

class OnDemandServerMediaSubsession : public ServerMediaSubsession {
public:
    // Built once (describeTrack), when sdpLinesReady(); null (and retried
    // next time) when the track cannot be described.
    char const* sdpLines() override;
    void getStreamParameters(unsigned clientSessionId, StreamParameters& parameters) override;
    void startStream(unsigned clientSessionId, void* streamToken, TaskFunc* rtcpRRHandler,
                     void* rtcpRRHandlerClientData, uint16_t& rtpSeqNum,
                     uint32_t& rtpTimestamp) override;
    // No effect on a shared stream (other clients keep receiving it).
    void pauseStream(unsigned clientSessionId, void* streamToken) override;
    void deleteStream(unsigned clientSessionId, void*& streamToken) override;

    bool reuseFirstSource() const { return fReuseFirstSource; }
    uint16_t initialPortNum() const { return fInitialPortNum; }
    // Clients with a stream of this track.
    size_t numClients() const { return fDestinations.size(); }

    // Send buffer of a stream's RTP socket: 0.1 s at the estimated bitrate
    // (12.5 bytes per kbit/s), at least this much.
    static constexpr unsigned kMinRTPSendBufferSize = 51200;

protected:
    OnDemandServerMediaSubsession(UsageEnvironment& env, bool reuseFirstSource,
                                  uint16_t initialPortNum = 6970,
                                  bool multiplexRTCPWithRTP = false);
    // Ends every stream still open.
    ~OnDemandServerMediaSubsession() override;

    // A new source for a client (clientSessionId 0 while describing the
    // track); estBitrate (kbit/s) goes into b=AS, the RTCP bandwidth and the
    // RTP socket's send buffer.
    virtual FramedSource* createNewStreamSource(unsigned clientSessionId,
                                                unsigned& estBitrate) = 0;
    virtual RTPSink* createNewRTPSink(Groupsock* rtpGroupsock,
                                      unsigned char rtpPayloadTypeIfDynamic,
                                      FramedSource* inputSource) = 0;
    // The track's SDP lines, empty when it cannot be described. Default:
    // from a source and a sink made for the purpose (never started) and
    // closed again.
    virtual std::string describeTrack();
    // The lines the sink gives (rtpmap, a=fmtp) with `source` as its input,
    // which may be null for sinks that do not look at it.
    std::string describeWithSink(FramedSource* source, unsigned estBitrate);
    // The lines from their parts: media, bandwidth, rtpmap, a=fmtp, control.
    std::string sdpLinesFor(char const* mediaType, unsigned char payloadType,
                            std::string const& rtpmapLine, char const* fmtpLine,
                            unsigned estBitrate) const;
    // 96 for the first track, 97 for the second...
    unsigned char dynamicPayloadType() const {
        return static_cast<unsigned char>(96 + trackNumber() - 1);
    }
    // Default: Medium::close.
    virtual void closeStreamSource(FramedSource* inputSource);
    // A client joined the running stream and waits for its sink's next sync
    // point (default: nothing).
    virtual void clientWaitsForSyncPoint() {}

private:
    class StreamState;
    struct Destinations {
        bool isTCP = false;
        uint32_t address = 0;  // network order
        uint16_t rtpPort = 0;
        uint16_t rtcpPort = 0;
        TCPStreamSocket* tcpSocket = nullptr;
        int tcpSocketNum = -1;  // the key of the client's RTCP reports
        uint8_t rtpChannelId = 0;
        uint8_t rtcpChannelId = 0;
    };

    static Destinations destinationsOf(StreamParameters const& parameters);
    StreamState* createStreamState(unsigned clientSessionId);
    bool reservePorts(Groupsock*& rtpGroupsock, Groupsock*& rtcpGroupsock);

    bool fReuseFirstSource;
    uint16_t fInitialPortNum;
    bool fMultiplexRTCPWithRTP;
    std::string fSDPLines;
    StreamState* fSharedStream = nullptr;
    std::map<unsigned, Destinations> fDestinations;  // by client session id
    std::map<unsigned, StreamState*> fClientStreams;  // by client session id
};
