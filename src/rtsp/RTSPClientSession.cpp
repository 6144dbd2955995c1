/*
 * Implements one client RTSP session. SETUP binds it to a server media session, sizes one
 * StreamState per track and sets up the named track's stream. Later requests resolve either one
 * track or the whole session, then seek, pause, start or end the addressed streams. A liveness
 * timer deletes the session unless a request or an RTCP receiver report restarts it in time. The
 * session deletes itself on liveness timeout, on a TEARDOWN that leaves no stream, and when a
 * closed TCP socket ends its last stream, so callers must not use it after those paths.
 */
#include "rtsp/RTSPClientSession.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "rtsp/RTSPClientConnection.h"
#include "rtsp/RTSPRequest.h"
#include "rtsp/RTSPResponses.h"
#include "rtsp/RTSPServer.h"
#include "rtsp/ServerMediaSession.h"
#include "rtsp/SocketUtil.h"
#include "rtsp/TransportHeader.h"

namespace {

std::string addressText(uint32_t address) {
    in_addr in{};
    in.s_addr = address;
    char text[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

// For example ("live", "track1") gives "live/track1", and ("", "cam") gives "cam".
std::string joinPath(std::string const& urlPreSuffix, std::string const& urlSuffix) {
    return urlPreSuffix.empty() ? urlSuffix : urlPreSuffix + "/" + urlSuffix;
}

// Start of the "npt=" range of a Range header (0 when absent or unreadable).
double rangeStart(std::string_view range) {
    // Reads at most 32 characters after "npt=", copied into a string so strtod sees a terminator.
    // "npt=12.5-30" gives 12.5, "npt=now-" gives 0 because nothing converts, and the !(start >= 0)
    // test maps negative values and NaN to 0.
    size_t pos = range.find("npt=");
    if (pos == std::string_view::npos) return 0.0;
    std::string value(range.substr(pos + 4, 32));
    char* end = nullptr;
    double start = strtod(value.c_str(), &end);
    return end == value.c_str() || !(start >= 0.0) ? 0.0 : start;
}

}  // namespace

// The nothrow new returns null when allocation fails, so callers must check the result.
RTSPClientSession* RTSPClientSession::createNew(RTSPServer& server, uint32_t sessionId,
                                                uint64_t ownerConnectionId) {
    return new (std::nothrow) RTSPClientSession(server, sessionId, ownerConnectionId);
}

RTSPClientSession::RTSPClientSession(RTSPServer& server, uint32_t sessionId,
                                     uint64_t ownerConnectionId)
    : fServer(server), fSessionId(sessionId), fOwnerConnectionId(ownerConnectionId) {
    // The timer runs from creation, so a session that never receives another request is still
    // reclaimed.
    noteLiveness();
}

RTSPClientSession::~RTSPClientSession() {
    // Cancelled first so the timer cannot fire into a session being destroyed; on the timeout path
    // the token has already been nulled.
    fServer.envir().taskScheduler().unscheduleDelayedTask(fLivenessTask);
    // Unlisted first, so that nothing below finds a half-ended session.
    fServer.clientSessionDeleted(fSessionId);
    for (StreamState& stream : fStreams) {
        if (stream.setUp) endStream(stream);
    }
    // The reference taken in bindServerMediaSession is dropped here, and the server is then told
    // about the unreferenced media session.
    if (fServerMediaSession != nullptr) {
        fServerMediaSession->decrementReferenceCount();
        fServer.sessionUnreferenced(fServerMediaSession);
    }
}

void RTSPClientSession::noteLiveness() {
    fServer.noteConnectionActivity(fOwnerConnectionId);
    TaskScheduler& scheduler = fServer.envir().taskScheduler();
    unsigned seconds = fServer.reclamationSeconds();
    // A reclamation period of 0 disables the timer altogether.
    if (seconds == 0) {
        scheduler.unscheduleDelayedTask(fLivenessTask);
        return;
    }
    // The period is in microseconds; the int64 cast comes before the multiply, so 65 s gives
    // 65,000,000 without 32-bit overflow.
    scheduler.rescheduleDelayedTask(fLivenessTask, static_cast<int64_t>(seconds) * 1000000,
                                    livenessTimeout, this);
}

void RTSPClientSession::livenessTimeout(void* clientData) {
    auto* session = static_cast<RTSPClientSession*>(clientData);
    // The token is nulled before the delete so the destructor does not unschedule a task that has
    // already fired.
    session->fLivenessTask = nullptr;
    delete session;
}

void RTSPClientSession::rtcpReceiverReport(void* clientData) {
    // Given to startStream as its RTCP callback, so each receiver report counts as liveness.
    static_cast<RTSPClientSession*>(clientData)->noteLiveness();
}

unsigned RTSPClientSession::numStreamsSetUp() const {
    unsigned count = 0;
    for (StreamState const& stream : fStreams) count += stream.setUp ? 1 : 0;
    return count;
}

bool RTSPClientSession::isTrackStreaming(unsigned trackNum) const {
    // Track numbers are 1-based; 0, or any number past the last track, gives false.
    return trackNum >= 1 && trackNum <= fStreams.size() && fStreams[trackNum - 1].setUp &&
           fStreams[trackNum - 1].streaming;
}

RTSPClientSession::StreamState* RTSPClientSession::streamOf(unsigned trackNum) {
    return trackNum >= 1 && trackNum <= fStreams.size() ? &fStreams[trackNum - 1] : nullptr;
}

bool RTSPClientSession::bindServerMediaSession(ServerMediaSession* session) {
    // A session binds only once. A later call succeeds only for the same media session and changes
    // nothing.
    if (fServerMediaSession != nullptr) return fServerMediaSession == session;
    fServerMediaSession = session;
    session->incrementReferenceCount();
    // One default StreamState per subsession, indexed by track number minus one.
    fStreams.assign(session->numSubsessions(), StreamState());
    return true;
}

void RTSPClientSession::endStream(StreamState& stream) {
    ServerMediaSubsession* subsession = stream.subsession;
    if (stream.tcpSocketNum >= 0) {
        // The server's registration of the TCP stream is removed first, using the track number the
        // stream still holds.
        fServer.unregisterTCPStream(stream.tcpSocketNum, fSessionId, subsession->trackNumber());
    }
    // The token is saved and the state reset before deleteStream, so the slot already reads as not
    // set up while the subsession tears the stream down.
    void* token = stream.streamToken;
    stream = StreamState();
    subsession->deleteStream(fSessionId, token);
}

bool RTSPClientSession::endStreamOnClosedSocket(unsigned trackNum, int socketNum) {
    StreamState* stream = streamOf(trackNum);
    // The stream ends only if it is still set up on that same socket; a repeated SETUP may have
    // moved it elsewhere.
    if (stream != nullptr && stream->setUp && stream->tcpSocketNum == socketNum) endStream(*stream);
    if (numStreamsSetUp() != 0) return true;
    // After this the caller's pointer is dangling, which the false return signals.
    delete this;
    return false;
}

void RTSPClientSession::dropStreamsOnSocket(int socketNum) {
    // Unlike endStreamOnClosedSocket, this never deletes the session, even when no stream is left.
    for (StreamState& stream : fStreams) {
        if (stream.setUp && stream.tcpSocketNum == socketNum) endStream(stream);
    }
}

// ---- SETUP ----

// Resolve the track, negotiate the transport, set up the stream, answer.
RTSPResponse RTSPClientSession::handleCmd_SETUP(RTSPClientConnection* connection,
                                                std::string const& urlPreSuffix,
                                                std::string const& urlSuffix,
                                                RTSPRequest const& request) {
    noteLiveness();
    ServerMediaSession* session = nullptr;
    ServerMediaSubsession* subsession = nullptr;
    // A non-null result is the status line of the refusal.
    char const* refusal = resolveSetupTrack(urlPreSuffix, urlSuffix, session, subsession);
    if (refusal != nullptr) return RTSPResponse(refusal);
    TransportSpec transport;
    if (!negotiateTransport(request, *subsession, transport)) {
        return RTSPResponse("461 Unsupported Transport");
    }
    if (!setUpStream(*connection, *session, *subsession, transport)) {
        return RTSPResponse("500 Internal Server Error");
    }
    // The reply carries the completed transport and the session id with the reclamation timeout.
    return RTSPResponse("200 OK")
        .header("Transport", formatTransportHeader(transport))
        .session(fSessionId, fServer.reclamationSeconds());
}

// The track a SETUP names: "<stream>/<trackId>", or the stream alone when it
// has a single track. Null, or the status of the refusal.
char const* RTSPClientSession::resolveSetupTrack(std::string const& urlPreSuffix,
                                                 std::string const& urlSuffix,
                                                 ServerMediaSession*& session,
                                                 ServerMediaSubsession*& subsession) {
    std::string path = joinPath(urlPreSuffix, urlSuffix);
    session = fServerMediaSession;
    subsession = nullptr;
    bool wholeSession = false;
    // Once bound, either urlPreSuffix names our stream and urlSuffix is a track id, or the whole
    // path must name our stream.
    if (session != nullptr) {
        if (namesOurSession(urlPreSuffix)) {
            subsession = session->lookupByTrackId(urlSuffix.c_str());
        } else {
            wholeSession = namesOurSession(path);
        }
    } else {
        // Unbound: first try "<stream>/<trackId>". For example, "live/cam/track2" is the stream
        // "live/cam" with track "track2".
        if (!urlPreSuffix.empty()) {
            session = fServer.lookupServerMediaSession(urlPreSuffix.c_str(), true);
            if (session != nullptr) subsession = session->lookupByTrackId(urlSuffix.c_str());
            if (subsession != nullptr) fRequestedName = urlPreSuffix;
        }
        // Otherwise the whole path is taken as a stream name, such as "cam", and the name is
        // remembered for later requests.
        if (subsession == nullptr) {
            session = fServer.lookupServerMediaSession(path.c_str(), true);
            wholeSession = session != nullptr;
            fRequestedName = path;
        }
    }
    if (wholeSession) {
        // A stream named without a track is accepted only when it has exactly one track.
        if (session->numSubsessions() > 1) return "459 Aggregate Operation Not Allowed";
        subsession = session->subsession(0);
    }
    return subsession == nullptr ? "404 Stream Not Found" : nullptr;
}

// RTP over UDP to the client's ports, or interleaved on the connection (the
// track's own channel pair when the client names none). False when the
// client offers nothing we serve.
bool RTSPClientSession::negotiateTransport(RTSPRequest const& request,
                                           ServerMediaSubsession const& subsession,
                                           TransportSpec& transport) {
    // Refused: an unparseable Transport header, raw UDP, multicast, and RTP over UDP without
    // client ports or with RTP port 0.
    if (!parseTransportHeader(request.header("Transport"), transport) ||
        transport.streamingMode == StreamingMode::RAW_UDP || transport.isMulticast ||
        (transport.streamingMode == StreamingMode::RTP_UDP &&
         (!transport.hasClientPorts || transport.clientRTPPort == 0))) {
        return false;
    }
    if (transport.streamingMode == StreamingMode::RTP_TCP && !transport.hasInterleaved) {
        unsigned trackIndex = subsession.trackNumber() - 1;
        transport.hasInterleaved = true;
        // Default channels follow the track: track 1 uses 0 and 1, track 3 uses 4 and 5; the
        // uint8_t cast wraps past track 128.
        transport.rtpChannelId = static_cast<uint8_t>(2 * trackIndex);
        transport.rtcpChannelId = static_cast<uint8_t>(2 * trackIndex + 1);
    }
    return true;
}

// Sets the track's stream up (a repeated SETUP replaces it) and completes
// `transport` into the answer's form: our end, the client's, the server ports.
bool RTSPClientSession::setUpStream(RTSPClientConnection& connection, ServerMediaSession& session,
                                    ServerMediaSubsession& subsession, TransportSpec& transport) {
    bool overTCP = transport.streamingMode == StreamingMode::RTP_TCP;
    bindServerMediaSession(&session);
    StreamState& stream = fStreams[subsession.trackNumber() - 1];
    // A repeated SETUP for the track ends its old stream before the new one is made.
    if (stream.setUp) endStream(stream);

    StreamParameters parameters;
    parameters.clientAddress = connection.clientAddr().sin_addr.s_addr;
    parameters.clientRTPPort = transport.clientRTPPort;
    parameters.clientRTCPPort = transport.clientRTCPPort;
    parameters.tcpSocket = overTCP ? connection.streamSocket() : nullptr;
    parameters.rtpChannelId = transport.rtpChannelId;
    parameters.rtcpChannelId = transport.rtcpChannelId;
    // The subsession fills in streamToken and the server ports; a null token means the stream
    // could not be set up.
    subsession.getStreamParameters(fSessionId, parameters);
    if (parameters.streamToken == nullptr) return false;
    stream.subsession = &subsession;
    stream.streamToken = parameters.streamToken;
    stream.setUp = true;
    stream.tcpSocketNum = overTCP ? connection.socketNum() : -1;
    stream.rtpChannelId = transport.rtpChannelId;
    stream.rtcpChannelId = transport.rtcpChannelId;

    // The request's transport is rewritten into the reply: client address as destination, the
    // server's address on this socket as source.
    transport.streamingModeString.clear();
    transport.destinationAddress = addressText(parameters.clientAddress);
    transport.sourceAddress = addressText(serverAddressForSocket(connection.socketNum()));
    // Server and client ports appear only for UDP and interleaved channels only for TCP; TTL is
    // never echoed.
    transport.hasServerPorts = !overTCP;
    transport.serverRTPPort = parameters.serverRTPPort;
    transport.serverRTCPPort = parameters.serverRTCPPort;
    transport.hasClientPorts = !overTCP;
    transport.hasInterleaved = overTCP;
    transport.hasTTL = false;
    return true;
}

RTSPResponse RTSPClientSession::sessionResponse() const {
    return RTSPResponse("200 OK").session(fSessionId);
}

// ---- requests within the session ----

// The session's own name, or the name the client set it up with (a request
// may select a stream by a part of its name).
bool RTSPClientSession::namesOurSession(std::string const& name) const {
    // fRequestedName is compared only when non-empty, so an empty name never matches through it.
    return fServerMediaSession != nullptr &&
           (name == fServerMediaSession->streamName() || (!fRequestedName.empty() && name == fRequestedName));
}

bool RTSPClientSession::resolveTrack(std::string const& urlPreSuffix, std::string const& urlSuffix,
                                     ServerMediaSubsession*& subsession) const {
    subsession = nullptr;
    // "*" or a path naming the session addresses the whole session, which leaves subsession null.
    if (urlSuffix == "*" || namesOurSession(joinPath(urlPreSuffix, urlSuffix))) return true;
    if (namesOurSession(urlPreSuffix)) {
        subsession = fServerMediaSession->lookupByTrackId(urlSuffix.c_str());
        return subsession != nullptr;
    }
    return false;
}

RTSPResponse RTSPClientSession::handleCmd_withinSession(RTSPClientConnection* connection,
                                                        RTSPCommand command,
                                                        std::string const& urlPreSuffix,
                                                        std::string const& urlSuffix,
                                                        RTSPRequest const& request) {
    noteLiveness();
    // Before any SETUP has bound a media session, no request within the session is accepted.
    if (fServerMediaSession == nullptr) return RTSPResponse("455 Method Not Valid in This State");
    ServerMediaSubsession* subsession = nullptr;
    if (!resolveTrack(urlPreSuffix, urlSuffix, subsession)) return RTSPResponse("404 Stream Not Found");
    // Each handler is the last thing done here: TEARDOWN may delete the session.
    switch (command) {
        case RTSPCommand::TEARDOWN: return handleCmd_TEARDOWN(connection, subsession, request);
        case RTSPCommand::PLAY: return handleCmd_PLAY(connection, subsession, request);
        // RTCP is the start step run after a response has already been written, so it answers with
        // an empty response.
        case RTSPCommand::RTCP: handleCmd_RTCP(connection, subsession, request); return RTSPResponse();
        case RTSPCommand::PAUSE: return handleCmd_PAUSE(connection, subsession, request);
        case RTSPCommand::GET_PARAMETER: return handleCmd_GET_PARAMETER(connection, subsession, request);
        case RTSPCommand::SET_PARAMETER: return handleCmd_SET_PARAMETER(connection, subsession, request);
        default: return methodNotAllowedResponse();
    }
}

RTSPResponse RTSPClientSession::handleCmd_TEARDOWN(RTSPClientConnection* /*connection*/,
                                                   ServerMediaSubsession* subsession,
                                                   RTSPRequest const& /*request*/) {
    // The response is built before the loop because the session may be deleted below and no member
    // may be read afterwards.
    RTSPResponse response = sessionResponse();
    for (StreamState& stream : fStreams) {
        if (stream.setUp && addresses(subsession, stream)) endStream(stream);
    }
    // Tearing down one track of several keeps the session alive; removing the last stream deletes
    // it.
    if (numStreamsSetUp() == 0) delete this;
    return response;
}

RTSPResponse RTSPClientSession::handleCmd_PLAY(RTSPClientConnection* /*connection*/,
                                               ServerMediaSubsession* subsession,
                                               RTSPRequest const& request) {
    if (numStreamsSetUp() == 0) return RTSPResponse("455 Method Not Valid in This State");
    RTSPResponse response("200 OK");
    // A live stream plays at normal speed only; a Scale request is answered
    // with the scale in effect.
    if (request.hasHeader("Scale")) response.header("Scale", "1.000000");
    // The duration comes from the addressed track, or from the whole media session when subsession
    // is null.
    float duration = subsession != nullptr ? subsession->duration()
                                           : fServerMediaSession->duration();
    char range[96];
    // A duration of 0 or less is treated as open-ended: no seek, and the Range is "npt=0.000-".
    if (duration <= 0.0f) {
        snprintf(range, sizeof range, "npt=0.000-");
    } else {
        double start = request.hasRange ? rangeStart(request.header("Range")) : 0.0;
        // The start is clamped to the duration: "npt=40-" with duration 30 seeks to 30 and answers
        // "npt=30.000-30.000". PLAY only seeks; streaming begins in handleCmd_RTCP.
        if (start > duration) start = duration;
        for (StreamState& stream : fStreams) {
            if (stream.setUp && addresses(subsession, stream)) {
                stream.subsession->seekStream(fSessionId, stream.streamToken, start);
            }
        }
        snprintf(range, sizeof range, "npt=%.3f-%.3f", start, duration);
    }
    return response.header("Range", range).session(fSessionId);
}

void RTSPClientSession::handleCmd_RTCP(RTSPClientConnection* connection,
                                       ServerMediaSubsession* subsession,
                                       RTSPRequest const& /*request*/) {
    int socketNum = connection->socketNum();
    // Every stream set up on this connection's socket is registered, whether or not it is
    // addressed.
    for (StreamState& stream : fStreams) {
        if (stream.setUp && stream.tcpSocketNum == socketNum) {
            fServer.registerTCPStream(socketNum, fSessionId, stream.subsession->trackNumber());
        }
    }
    for (StreamState& stream : fStreams) {
        if (!stream.setUp || !addresses(subsession, stream)) continue;
        // startStream reports the starting sequence number and timestamp through these, but they
        // are not used here.
        uint16_t rtpSeqNum = 0;
        uint32_t rtpTimestamp = 0;
        stream.subsession->startStream(fSessionId, stream.streamToken, rtcpReceiverReport, this,
                                       rtpSeqNum, rtpTimestamp);
        stream.streaming = true;
    }
}

RTSPResponse RTSPClientSession::handleCmd_PAUSE(RTSPClientConnection* /*connection*/,
                                                ServerMediaSubsession* subsession,
                                                RTSPRequest const& /*request*/) {
    for (StreamState& stream : fStreams) {
        // Tracks not addressed keep their state, and the answer is 200 even when no stream
        // matched.
        if (!stream.setUp || !addresses(subsession, stream)) continue;
        stream.subsession->pauseStream(fSessionId, stream.streamToken);
        stream.streaming = false;
    }
    return sessionResponse();
}

RTSPResponse RTSPClientSession::handleCmd_GET_PARAMETER(RTSPClientConnection* /*connection*/,
                                                        ServerMediaSubsession* /*subsession*/,
                                                        RTSPRequest const& /*request*/) {
    // A keep-alive: the liveness timer has been restarted already.
    return sessionResponse();
}

RTSPResponse RTSPClientSession::handleCmd_SET_PARAMETER(RTSPClientConnection* /*connection*/,
                                                        ServerMediaSubsession* /*subsession*/,
                                                        RTSPRequest const& /*request*/) {
    // The value in the request is not read; the request is simply accepted.
    return sessionResponse();
}
