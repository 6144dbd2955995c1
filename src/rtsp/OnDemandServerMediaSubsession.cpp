/*
 * Serves one track on demand. For each client that sets it up, a StreamState ties together a
 * source from the subclass, an RTP sink, an RTP/RTCP socket pair and an RTCP instance created at
 * the first play. getStreamParameters creates a stream, or with reuseFirstSource shares the first
 * one, and records the client's destinations. startStream adds those destinations and starts the
 * sink. deleteStream removes them and destroys the stream when its reference count reaches zero.
 * Two maps keyed by client session id, fClientStreams and fDestinations, carry this state between
 * the calls. The SDP lines come once from a source and sink made only to describe the track.
 */
#include "rtsp/OnDemandServerMediaSubsession.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <set>
#include <vector>

#include "rtp/FramedSource.h"
#include "rtp/Groupsock.h"
#include "rtp/RTCPInstance.h"
#include "rtp/RTPSink.h"
#include "rtp/SocketBuffers.h"
#include "rtp/TCPStreamSocket.h"

namespace {

std::string hostName() {
    char name[256] = "";
    // gethostname gets one byte less than the buffer and the last byte is forced to '\0', because
    // a truncated name need not be terminated. Any failure falls back to "localhost".
    if (gethostname(name, sizeof name - 1) != 0) return "localhost";
    name[sizeof name - 1] = '\0';
    return name;
}

}  // namespace

// One stream of the track: what its clients share.
class OnDemandServerMediaSubsession::StreamState {
public:
    // The stream owns source, sink and both sockets: the destructor closes them all. rtpGS and
    // rtcpGS are the same object when RTCP is multiplexed with RTP.
    StreamState(OnDemandServerMediaSubsession& master, FramedSource* source, RTPSink* sink,
                Groupsock* rtpGS, Groupsock* rtcpGS, unsigned totalBandwidth)
        : fMaster(master),
          fSource(source),
          fSink(sink),
          fRTPGS(rtpGS),
          fRTCPGS(rtcpGS),
          fTotalBandwidth(totalBandwidth) {}

    // RTCP first (it refers to the sink), then sink, source, sockets.
    ~StreamState() {
        if (fSink != nullptr) fSink->stopPlaying();
        Medium::close(fRTCP);
        Medium::close(fSink);
        if (fSource != nullptr) fMaster.closeStreamSource(fSource);
        // With multiplexing both pointers name one socket, so it is closed once, on the next line.
        if (fRTCPGS != fRTPGS) Medium::close(fRTCPGS);
        Medium::close(fRTPGS);
    }

    uint16_t rtpPort() const { return fRTPGS->port(); }
    uint16_t rtcpPort() const { return fRTCPGS->port(); }
    RTPSink* sink() const { return fSink; }
    // The number of client sessions in fClientStreams that point at this stream. It starts at 1
    // for the client that created it, and deleteStream deletes the stream when it reaches 0.
    unsigned fReferenceCount = 1;

    void startPlaying(Destinations const& dest, unsigned clientSessionId, TaskFunc* rrHandler,
                      void* rrClientData) {
        // RTCP is created at the first play, not at set-up. If creation fails, the client is
        // neither added nor started, and the next startPlaying tries again.
        if (fRTCP == nullptr) {
            fRTCP = RTCPInstance::createNew(fMaster.envir(), fRTCPGS, fTotalBandwidth,
                                            hostName().c_str(), fSink);
            if (fRTCP == nullptr) return;
        }
        // A client that joins a running stream whose receivers need a sync
        // point gets its first RTP packet there; RTCP reaches it at once.
        const bool joinsLater = fPlaying && fSink->holdsJoinersUntilSyncPoint();
        // joinsLater is taken before fPlaying can change below. The client that starts a stopped
        // stream therefore always gets RTP at once; only later joiners can be held.
        if (dest.isTCP) {
            fRTCP->addStreamSocket(dest.tcpSocket, dest.rtcpChannelId);
            fRTCP->setSpecificRRHandlerForStream(dest.tcpSocketNum, dest.rtcpChannelId, rrHandler,
                                                 rrClientData);
        } else {
            // On a separate RTCP socket the client's RTCP port is added as a destination. When
            // multiplexed, the RTP destination added below carries RTCP too, and rtcpPortOf keys
            // the report handler by the RTP port instead.
            if (fRTCPGS != fRTPGS) fRTCPGS->addDestination(dest.address, dest.rtcpPort, clientSessionId);
            fRTCP->setSpecificRRHandler(dest.address, rtcpPortOf(dest), rrHandler, rrClientData);
        }
        if (joinsLater) {
            holdUntilSyncPoint(dest, clientSessionId);
        } else {
            addRTPDestination(dest, clientSessionId);
        }
        // A sender report before the first RTP packet lets receivers
        // synchronise their clocks at once.
        fRTCP->sendReport();
        // A stream that already plays, such as a shared one with earlier clients, is not
        // restarted. fPlaying turns false on pause or when the source ends (afterPlaying), and the
        // next startPlaying starts the sink again with the same source.
        if (!fPlaying) {
            fPlaying = fSink->startPlaying(*fSource, afterPlaying, this);
        }
        if (joinsLater) fMaster.clientWaitsForSyncPoint();
    }

    // Stops the sink for every client of this stream. The destinations are not removed here.
    void pause() {
        if (!fPlaying) return;
        fSink->stopPlaying();
        fPlaying = false;
    }

    // The stream ends for good: its clients learn it from an RTCP BYE while
    // they are still its destinations.
    void sayGoodbye() {
        if (fRTCP != nullptr) fRTCP->sendBYE();
    }

    // The departing client leaves the waiting list first. The sink's sync-point handler is cleared
    // once no one waits, so syncPointReached can no longer add this client. TCP destinations are
    // then removed by socket and channel, UDP ones by session id.
    void endPlaying(Destinations const& dest, unsigned clientSessionId) {
        fWaiting.erase(std::remove_if(fWaiting.begin(), fWaiting.end(),
                                      [&](const WaitingDestination& w) { return w.sessionId == clientSessionId; }),
                       fWaiting.end());
        if (fWaiting.empty()) fSink->setSyncPointHandler(nullptr, nullptr);
        if (dest.isTCP) {
            fSink->removeStreamSocket(dest.tcpSocket, dest.rtpChannelId);
            if (fRTCP != nullptr) {
                fRTCP->removeStreamSocket(dest.tcpSocket, dest.rtcpChannelId);
                fRTCP->unsetSpecificRRHandlerForStream(dest.tcpSocketNum, dest.rtcpChannelId);
            }
        } else {
            fRTPGS->removeDestinations(clientSessionId);
            if (fRTCPGS != fRTPGS) fRTCPGS->removeDestinations(clientSessionId);
            if (fRTCP != nullptr) fRTCP->unsetSpecificRRHandler(dest.address, rtcpPortOf(dest));
        }
    }

private:
    struct WaitingDestination {
        Destinations dest;
        unsigned sessionId;
    };

    void addRTPDestination(Destinations const& dest, unsigned clientSessionId) {
        if (dest.isTCP)
            fSink->addStreamSocket(dest.tcpSocket, dest.rtpChannelId);
        else
            fRTPGS->addDestination(dest.address, dest.rtpPort, clientSessionId);
    }

    // Each joiner is queued and the handler set again. At the sink's next sync point, every queued
    // joiner is added together.
    void holdUntilSyncPoint(Destinations const& dest, unsigned clientSessionId) {
        fWaiting.push_back({dest, clientSessionId});
        fSink->setSyncPointHandler(syncPointReached, this);
    }

    // Called by the sink at a sync point: adds each queued destination, then empties the queue, so
    // a client is added once.
    static void syncPointReached(void* clientData) {
        auto* self = static_cast<StreamState*>(clientData);

        for (const WaitingDestination& waiting : self->fWaiting)
            self->addRTPDestination(waiting.dest, waiting.sessionId);
        self->fWaiting.clear();
    }

    uint16_t rtcpPortOf(Destinations const& dest) const {
        // Example: with multiplexing, client ports 5000/5001 give 5000, the port RTCP shares with
        // RTP; without it they give 5001.
        return fRTCPGS == fRTPGS ? dest.rtpPort : dest.rtcpPort;
    }

    // The source ended: the stream sends nothing more until it is restarted.
    static void afterPlaying(void* clientData) {
        // The destinations stay in place. Only the flag changes, so the next startPlaying starts
        // the sink again.
        static_cast<StreamState*>(clientData)->fPlaying = false;
    }

    OnDemandServerMediaSubsession& fMaster;
    FramedSource* fSource;
    RTPSink* fSink;
    Groupsock* fRTPGS;
    Groupsock* fRTCPGS;
    unsigned fTotalBandwidth;
    RTCPInstance* fRTCP = nullptr;
    bool fPlaying = false;
    std::vector<WaitingDestination> fWaiting;  // joiners before their sync point
};

OnDemandServerMediaSubsession::OnDemandServerMediaSubsession(UsageEnvironment& env,
                                                             bool reuseFirstSource,
                                                             uint16_t initialPortNum,
                                                             bool multiplexRTCPWithRTP)
    : ServerMediaSubsession(env),
      fReuseFirstSource(reuseFirstSource),
      fInitialPortNum(initialPortNum),
      fMultiplexRTCPWithRTP(multiplexRTCPWithRTP) {}

OnDemandServerMediaSubsession::~OnDemandServerMediaSubsession() {
    // A shared stream is listed under several session ids, so the pointers are gathered into a set
    // first and each stream is deleted once.
    std::set<StreamState*> streams;
    for (auto& entry : fClientStreams) streams.insert(entry.second);
    for (StreamState* stream : streams) delete stream;
}

void OnDemandServerMediaSubsession::closeStreamSource(FramedSource* inputSource) {
    Medium::close(inputSource);
}

// ---- SDP ----

char const* OnDemandServerMediaSubsession::sdpLines() {
    // Only a non-empty result is cached. A track that cannot yet be described returns null, and
    // the next call tries again once sdpLinesReady() holds.
    if (fSDPLines.empty() && sdpLinesReady()) fSDPLines = describeTrack();
    return fSDPLines.empty() ? nullptr : fSDPLines.c_str();
}

std::string OnDemandServerMediaSubsession::describeTrack() {
    unsigned estBitrate = 0;
    // Session id 0 marks a source made only for describing. It is closed as soon as the lines are
    // built.
    FramedSource* source = createNewStreamSource(0, estBitrate);
    if (source == nullptr) return std::string();
    std::string lines = describeWithSink(source, estBitrate);
    closeStreamSource(source);
    return lines;
}

std::string OnDemandServerMediaSubsession::describeWithSink(FramedSource* source, unsigned estBitrate) {
    // A socket on port 0 gives the sink something to be built on. The sink is never started, and
    // both are closed before returning on every path.
    Groupsock* dummyGroupsock = Groupsock::createNew(envir(), 0);
    RTPSink* sink = nullptr;
    if (dummyGroupsock != nullptr) sink = createNewRTPSink(dummyGroupsock, dynamicPayloadType(), source);
    std::string lines;
    if (sink != nullptr) {
        lines = sdpLinesFor(sink->sdpMediaType(), sink->rtpPayloadType(), sink->rtpmapLine(),
                            sink->auxSDPLine(), estBitrate);
    }
    Medium::close(sink);
    Medium::close(dummyGroupsock);
    return lines;
}

std::string OnDemandServerMediaSubsession::sdpLinesFor(char const* mediaType, unsigned char payloadType,
                                                       std::string const& rtpmapLine,
                                                       char const* fmtpLine, unsigned estBitrate) const {
    char head[160];
    snprintf(head, sizeof head, "m=%s %u RTP/AVP %d\r\nc=IN IP4 0.0.0.0\r\nb=AS:%u\r\n", mediaType, 0u,
             payloadType, estBitrate);
    char control[48];
    snprintf(control, sizeof control, "a=control:%s\r\n", trackId());
    std::string lines = head;
    lines += rtpmapLine;
    if (fmtpLine != nullptr) lines += fmtpLine;
    lines += control;
    return lines;
}

// ---- streams ----

bool OnDemandServerMediaSubsession::reservePorts(Groupsock*& rtpGroupsock,
                                                 Groupsock*& rtcpGroupsock) {
    // Even RTP port, RTCP on the next; pairs in use are skipped.
    unsigned port = fInitialPortNum & ~1u;
    // Example: an initial port of 6971 rounds down to 6970. If 6970 cannot be bound, 6972 is
    // tried. If 6970 binds but 6971 does not, 6970 is closed and 6972/6973 is tried. The last pair
    // tried is 65534/65535. With multiplexing, only the even port is needed.
    for (; port + 1 <= 65535; port += 2) {
        rtpGroupsock = Groupsock::createNew(envir(), static_cast<uint16_t>(port));
        if (rtpGroupsock == nullptr) continue;
        if (fMultiplexRTCPWithRTP) {
            rtcpGroupsock = rtpGroupsock;
            return true;
        }
        rtcpGroupsock = Groupsock::createNew(envir(), static_cast<uint16_t>(port + 1));
        if (rtcpGroupsock != nullptr) return true;
        Medium::close(rtpGroupsock);
    }
    rtpGroupsock = rtcpGroupsock = nullptr;
    envir().setResultMsg("no free RTP/RTCP port pair");
    envir().reportBackgroundError();
    return false;
}

OnDemandServerMediaSubsession::StreamState* OnDemandServerMediaSubsession::createStreamState(
    unsigned clientSessionId) {
    // Source, then ports, then sink. Any failure closes whatever was already made, and the caller
    // gets null.
    unsigned estBitrate = 0;
    FramedSource* source = createNewStreamSource(clientSessionId, estBitrate);
    if (source == nullptr) return nullptr;
    Groupsock* rtpGS = nullptr;
    Groupsock* rtcpGS = nullptr;
    RTPSink* sink = nullptr;
    if (reservePorts(rtpGS, rtcpGS)) {
        sink = createNewRTPSink(rtpGS, dynamicPayloadType(), source);
    }
    StreamState* stream = nullptr;
    if (sink != nullptr) {
        // 0.1 s of the stream in the socket (12.5 bytes per kbit/s).
        unsigned bufferSize = std::max(estBitrate * 25 / 2, kMinRTPSendBufferSize);
        // Example: 8000 kbit/s gives 8000*25/2 = 100000 bytes, which is 0.1 s at 1 MB/s. 2000
        // kbit/s gives 25000, below the floor, so the buffer is 51200.
        increaseSendBufferTo(envir(), rtpGS->socketNum(), bufferSize);
        // Allocated with nothrow, so a failed allocation falls into the clean-up below instead of
        // throwing.
        stream = new (std::nothrow) StreamState(*this, source, sink, rtpGS, rtcpGS, estBitrate);
    }
    if (stream == nullptr) {
        Medium::close(sink);
        closeStreamSource(source);
        if (rtcpGS != rtpGS) Medium::close(rtcpGS);
        Medium::close(rtpGS);
    }
    return stream;
}

void OnDemandServerMediaSubsession::getStreamParameters(unsigned clientSessionId,
                                                        StreamParameters& parameters) {
    // A null streamToken on return tells the caller that set-up failed; the server ports are then
    // left as they were.
    parameters.streamToken = nullptr;
    if (fClientStreams.count(clientSessionId) != 0) {
        // operator[] is used only after count() found the key, so it inserts nothing. A repeated
        // set-up drops this session's old stream first. If it was a shared stream with no other
        // client, that stream is destroyed and a new one is made below.
        void* previous = fClientStreams[clientSessionId];
        deleteStream(clientSessionId, previous);  // a repeated set-up replaces the stream
    }
    // With reuseFirstSource, later clients only take a reference to the first stream, and no
    // source is created for them. deleteStream clears fSharedStream when the last reference goes.
    StreamState* stream = fReuseFirstSource ? fSharedStream : nullptr;
    if (stream != nullptr) {
        ++stream->fReferenceCount;
    } else {
        stream = createStreamState(clientSessionId);
        if (stream == nullptr) return;
        if (fReuseFirstSource) fSharedStream = stream;
    }
    // The destinations are only recorded here. They reach the stream's sink and sockets in
    // startStream.
    fDestinations[clientSessionId] = destinationsOf(parameters);
    fClientStreams[clientSessionId] = stream;
    parameters.serverRTPPort = stream->rtpPort();
    parameters.serverRTCPPort = stream->rtcpPort();
    parameters.streamToken = stream;
}

OnDemandServerMediaSubsession::Destinations OnDemandServerMediaSubsession::destinationsOf(
    StreamParameters const& parameters) {
    Destinations dest;
    dest.isTCP = parameters.tcpSocket != nullptr;
    dest.address = parameters.clientAddress;
    dest.rtpPort = parameters.clientRTPPort;
    dest.rtcpPort = parameters.clientRTCPPort;
    dest.tcpSocket = parameters.tcpSocket;
    // The TCP socket's number is kept to key this client's RTCP report handler when the stream
    // starts and ends.
    dest.tcpSocketNum = dest.isTCP ? parameters.tcpSocket->socketNum() : -1;
    dest.rtpChannelId = parameters.rtpChannelId;
    dest.rtcpChannelId = parameters.rtcpChannelId;
    return dest;
}

void OnDemandServerMediaSubsession::startStream(unsigned clientSessionId, void* /*streamToken*/,
                                                TaskFunc* rtcpRRHandler,
                                                void* rtcpRRHandlerClientData,
                                                uint16_t& rtpSeqNum, uint32_t& rtpTimestamp) {
    auto stream = fClientStreams.find(clientSessionId);
    auto dest = fDestinations.find(clientSessionId);
    // The token is not used: the stream and destinations are found by session id, and an unknown
    // session leaves rtpSeqNum and rtpTimestamp untouched.
    if (stream == fClientStreams.end() || dest == fDestinations.end()) return;
    stream->second->startPlaying(dest->second, clientSessionId, rtcpRRHandler,
                                 rtcpRRHandlerClientData);
    // Read after startPlaying, so a stream just started or a client just joined reports the
    // sequence number the sink holds now.
    rtpSeqNum = stream->second->sink()->currentSeqNo();
    // The RTP timeline is not moved to the PLAY time: no RTP-Info announces it,
    // and moving it by the first frame's age (set only when that frame goes
    // out) would make the sender report sent above disagree with the packets
    // and shift each track by a different amount.
    timeval now;
    gettimeofday(&now, nullptr);
    rtpTimestamp = stream->second->sink()->convertToRTPTimestamp(now);
}

void OnDemandServerMediaSubsession::pauseStream(unsigned clientSessionId, void* /*streamToken*/) {
    // A shared stream would stop for every client, so a shared stream is not paused here.
    if (fReuseFirstSource) return;
    auto stream = fClientStreams.find(clientSessionId);
    if (stream != fClientStreams.end()) stream->second->pause();
}

void OnDemandServerMediaSubsession::deleteStream(unsigned clientSessionId, void*& streamToken) {
    streamToken = nullptr;
    auto stream = fClientStreams.find(clientSessionId);
    if (stream == fClientStreams.end()) return;
    StreamState* state = stream->second;
    auto dest = fDestinations.find(clientSessionId);
    // The BYE goes out only when this is the last client, so the other clients of a shared stream
    // are not told it ended. It is sent before the destinations are removed so this client still
    // receives it.
    if (state->fReferenceCount == 1) state->sayGoodbye();
    if (dest != fDestinations.end()) {
        state->endPlaying(dest->second, clientSessionId);
        fDestinations.erase(dest);
    }
    fClientStreams.erase(stream);
    // The decrement happens after the map entry is erased. A stream that other clients still
    // reference is kept; at zero it is deleted, and fSharedStream is cleared so the next set-up
    // creates a fresh stream.
    if (--state->fReferenceCount > 0) return;
    if (state == fSharedStream) fSharedStream = nullptr;
    delete state;
}
