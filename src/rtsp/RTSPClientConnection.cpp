/*
 * Handles one RTSP client's TCP connection. It reads bytes and frames them into RTSP or HTTP
 * requests, '$' interleaved frames and tunnel POST heads. It dispatches requests to the server and
 * its client sessions and sends the answers. Handlers that might end the connection only call
 * requestClose inside enter()/leave(), and the outermost leave deletes the object or resumes
 * reading. A request waiting for a session's description stays in the buffer with reading paused,
 * and a task handles it again after descriptionDone. HTTP tunnelling pairs a GET connection, which
 * answers, with a POST connection whose Base64 body is decoded into the GET's input. One timer
 * task covers both the idle limit and the incomplete-request limit.
 */
#include "rtsp/RTSPClientConnection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "event/BasicTaskScheduler.h"
#include "rtp/TCPStreamSocket.h"
#include "rtsp/AccessCheck.h"
#include "rtsp/RTSPClientSession.h"
#include "rtsp/RTSPRequest.h"
#include "rtsp/RTSPResponses.h"
#include "rtsp/RTSPServer.h"
#include "rtsp/ServerMediaSession.h"
#include "rtsp/SocketUtil.h"

namespace {

// Bytes asked of the socket per read (and the first size of the input buffer).
constexpr size_t kReadChunk = 4096;
// Longest x-sessioncookie accepted.
constexpr size_t kMaxCookieLength = 255;
// A time-out check that cannot act now (a handler of the connection runs,
// or a request waits for a description) looks again this much later (µs).
constexpr int64_t kTimeoutRecheckDelay = 100000;
// Means no time-out applies. armTimeout unschedules its task when the due time equals this value.
constexpr int64_t kNoDeadline = INT64_MAX;

// Example: "1A2b" gives 0x1A2B. At most 8 hex digits are taken, so the value fits in 32 bits.
// Empty, longer or non-hex text fails, and no session is found.
bool parseSessionId(std::string_view text, uint32_t& id) {
    if (text.empty() || text.size() > 8) return false;
    uint32_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else {
            return false;
        }
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    id = value;
    return true;
}

std::string joinPath(std::string const& urlPreSuffix, std::string const& urlSuffix) {
    // Example: "live" and "cam1" give "live/cam1"; an empty pre-suffix gives "cam1".
    return urlPreSuffix.empty() ? urlSuffix : urlPreSuffix + "/" + urlSuffix;
}

// The buffered bytes (after leading line ends) begin a tunnel's POST.
bool looksLikeTunnelPost(const char* data, size_t size) {
    size_t start = 0;
    while (start < size && (data[start] == '\r' || data[start] == '\n')) ++start;
    // Leading line ends are skipped as in processOne. Fewer than five bytes after them answer no.
    return size - start >= 5 && memcmp(data + start, "POST ", 5) == 0;
}

bool isSessionCommand(RTSPCommand command) {
    // Commands aimed at an existing session. A request naming another connection's session with
    // one of these, or with SETUP, goes through mayUseSession.
    return command == RTSPCommand::PLAY || command == RTSPCommand::PAUSE ||
           command == RTSPCommand::TEARDOWN || command == RTSPCommand::GET_PARAMETER ||
           command == RTSPCommand::SET_PARAMETER;
}

}  // namespace

RTSPClientConnection* RTSPClientConnection::createNew(RTSPServer& server, int clientSocket,
                                                      sockaddr_in const& clientAddr) {
    auto* connection = new (std::nothrow) RTSPClientConnection(server, clientSocket, clientAddr);
    if (connection == nullptr) return nullptr;
    if (!connection->init()) {
        // A failed init leaves the socket open for the caller. With fSocket at -1 the destructor
        // neither ends its streams nor closes it.
        connection->fSocket = -1;  // stays with the caller
        delete connection;
        return nullptr;
    }
    return connection;
}

RTSPClientConnection::RTSPClientConnection(RTSPServer& server, int clientSocket,
                                           sockaddr_in const& clientAddr)
    : fServer(server),
      fConnectionId(server.takeConnectionId()),
      fSocket(clientSocket),
      fClientAddr(clientAddr) {}

bool RTSPClientConnection::init() {
    fStreamSocket = TCPStreamSocket::createNew(fServer.envir(), fSocket);
    if (fStreamSocket == nullptr) return false;
    fStreamSocket->setReadHandler(readHandler, this);
    fStreamSocket->attachClient(this);
    // Records the start time and arms the first time-out, so a client that never sends anything is
    // still reclaimed.
    noteActivity();
    return true;
}

RTSPClientConnection::~RTSPClientConnection() {
    // Set first so that callbacks reached during teardown, such as streamSocketGone, see the
    // connection closing and schedule no task. Every task is unscheduled before anything is freed,
    // so none runs on a deleted connection.
    fCloseRequested = true;
    TaskScheduler& scheduler = fServer.envir().taskScheduler();
    scheduler.unscheduleDelayedTask(fResumeTask);
    if (fAwaitedSession != nullptr) fAwaitedSession->removeDescriptionWaiter(this);
    scheduler.unscheduleDelayedTask(fFailureTask);
    scheduler.unscheduleDelayedTask(fTimeoutTask);
    if (fStreamSocket != nullptr) fStreamSocket->detachClient(this);
    detachTunnel();
    // Streams first: they drop their destinations on this socket cleanly.
    if (fSocket >= 0) fServer.endTCPStreams(fSocket);
    delete fStreamSocket;
    if (fSocket >= 0) {
        // At server teardown the connection is reset rather than closed, so that
        // no TIME_WAIT holds the port and a rebuilt server can bind it again.
        if (fServer.fDestroying) {
            linger abort{1, 0};
            setsockopt(fSocket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        ::close(fSocket);
    }
    // Last, after the socket is closed, so the server forgets the connection only once it has
    // fully ended.
    fServer.connectionDeleted(this);
}

// ---- closing and re-entrance ----

void RTSPClientConnection::requestClose() { fCloseRequested = true; }

bool RTSPClientConnection::leave() {
    // fDepth counts nested enter() calls, and only the outermost leave acts. A false return means
    // the object is deleted and must not be touched. A POST partner paused because this GET
    // connection was busy is also resumed.
    if (--fDepth > 0) return true;
    if (fCloseRequested) {
        delete this;
        return false;
    }
    if (!waiting()) resumeReading();
    RTSPClientConnection* post = fTunnelInput;
    if (post != nullptr && post != this && !post->busy()) post->resumeReading();
    return true;
}

// While a request is in progress or waits for a description, nothing more is
// read, so the buffered bytes stay as they are.
void RTSPClientConnection::pauseReading() {
    // With the read handler removed, unread bytes stay in the socket until resumeReading puts the
    // handler back.
    if (fReadPaused || fStreamSocket == nullptr) return;
    fReadPaused = true;
    fStreamSocket->setReadHandler(nullptr, nullptr);
}

void RTSPClientConnection::resumeReading() {
    if (!fReadPaused) return;
    fReadPaused = false;
    fStreamSocket->setReadHandler(readHandler, this);
}

// ---- reading ----

void RTSPClientConnection::readHandler(void* clientData, int /*mask*/) {
    auto* connection = static_cast<RTSPClientConnection*>(clientData);
    RTSPClientConnection* output = connection->fTunnelOutput;
    // Reading pauses while this connection, or the GET connection a POST feeds, is inside a
    // handler or waits for a description. leave() of the busy one turns reading back on.
    if (connection->busy() || connection->waiting() ||
        (output != nullptr && (output->busy() || output->waiting()))) {
        connection->pauseReading();
        return;
    }
    connection->readSocket();
}

void RTSPClientConnection::readSocket() {
    enter();
    // A POST connection linked to a GET connection decodes its bytes into the GET's buffer; any
    // other connection reads into its own.
    if (fTunnelOutput != nullptr) {
        readTunnelPost();
    } else {
        readFromSocket();
    }
    leave();
}

void RTSPClientConnection::readFromSocket() {
    size_t room = kInputCapacity - fInputLength;
    // A buffer already full holds no complete request, so the connection closes.
    if (room == 0) {
        requestClose();
        return;
    }
    // The buffer grows one chunk beyond what is held, up to kInputCapacity. Example: 4096 bytes
    // held in a 4096-byte buffer grow it to 8192 and allow up to 4096 more.
    size_t wanted = std::max(kReadChunk, fInputLength + kReadChunk);
    if (fInput.size() < wanted) fInput.resize(std::min(wanted, kInputCapacity));
    ssize_t got = recv(fSocket, fInput.data() + fInputLength, fInput.size() - fInputLength, 0);
    if (got <= 0) {
        // 0 means the peer closed. EAGAIN, EWOULDBLOCK and EINTR only wait for the next read
        // event; other errors close.
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            requestClose();
        }
        return;
    }
    // A tunnel's GET connection whose requests come over a separate POST
    // connection takes nothing more from its own socket.
    if (fTunnelInput != nullptr && fTunnelInput != this) return;
    fInputLength += static_cast<size_t>(got);
    processInput();
}

void RTSPClientConnection::readTunnelPost() {
    char chars[kReadChunk];
    // The POST's bytes never enter its own buffer. They are read into a stack chunk and decoded at
    // once.
    ssize_t got = recv(fSocket, chars, sizeof chars, 0);
    if (got <= 0) {
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            requestClose();
        }
        return;
    }
    feedTunnelBytes(chars, static_cast<size_t>(got));
}

void RTSPClientConnection::feedTunnelBytes(const char* chars, size_t size) {
    // fDecoder may call decodedSink several times per feed. A false return closes this POST
    // connection.
    if (!fDecoder.feed(chars, size, decodedSink, this)) requestClose();
}

void RTSPClientConnection::decodedSink(void* clientData, const uint8_t* data, size_t size) {
    // The output connection may have closed during an earlier piece.
    RTSPClientConnection* output = static_cast<RTSPClientConnection*>(clientData)->fTunnelOutput;
    if (output != nullptr) output->handleIncomingBytes(data, size);
}

void RTSPClientConnection::handleIncomingBytes(const uint8_t* data, size_t size) {
    enter();
    // Decoded bytes are taken in pieces that fit the GET connection's buffer, processing after
    // each piece so completed requests free room. enter/leave defers any close until the loop
    // ends.
    while (size > 0 && !fCloseRequested) {
        size_t room = kInputCapacity - fInputLength;
        size_t taken = std::min(room, size);
        if (taken == 0) {
            // Full while a request waits: more than any request holds.
            refuseInput(badRequestResponse());
            break;
        }
        if (fInput.size() < fInputLength + taken) {
            fInput.resize(std::min(std::max(fInputLength + taken, kReadChunk), kInputCapacity));
        }
        memcpy(fInput.data() + fInputLength, data, taken);
        fInputLength += taken;
        data += taken;
        size -= taken;
        processInput();
    }
    leave();
}

// ---- framing ----

void RTSPClientConnection::processInput() {
    // While a request waits for a description nothing behind it is parsed, so requests keep their
    // order.
    if (waiting()) return;  // the waiting request comes first
    uint64_t unitsBefore = fUnitsProcessed;
    size_t offset = 0;
    // Each consumed unit advances offset. The consumed prefix is moved out once, after the loop.
    while (offset < fInputLength && !fCloseRequested) {
        if (processOne(offset) != Step::Consumed) break;
    }
    if (offset > 0) {
        memmove(fInput.data(), fInput.data() + offset, fInputLength - offset);
        fInputLength -= offset;
    }
    // Full, yet no complete request: it can never become one.
    if (!fCloseRequested && fInputLength >= kInputCapacity) {
        refuseInput(badRequestResponse());
    }
    // Completed units reset the idle clock and restart the incomplete-request clock.
    if (!fCloseRequested) noteInputState(fUnitsProcessed != unitsBefore);
}

RTSPClientConnection::Step RTSPClientConnection::processOne(size_t& offset) {
    // Line ends between requests and frames carry nothing.
    while (offset < fInputLength && (fInput[offset] == '\r' || fInput[offset] == '\n')) ++offset;
    // Only line ends were buffered: nothing to do until more arrives.
    if (offset == fInputLength) return Step::NeedMore;
    const char* data = reinterpret_cast<const char*>(fInput.data()) + offset;
    size_t available = fInputLength - offset;
    // The first byte chooses the unit: '$' is an interleaved frame, "POST " a tunnel head,
    // anything else an RTSP or HTTP request.
    if (data[0] == '$') return processInterleavedFrame(offset);
    if (looksLikeTunnelPost(data, available)) return processTunnelPost(offset);
    return processRequest(offset);
}

RTSPClientConnection::Step RTSPClientConnection::processInterleavedFrame(size_t& offset) {
    const uint8_t* frame = fInput.data() + offset;
    size_t available = fInputLength - offset;
    if (available < 4) return Step::NeedMore;
    // Layout: '$', channel byte, 16-bit big-endian length, payload. Example: 24 01 05 DC is
    // channel 1 with length 0x05DC = 1500, taking 1504 bytes.
    size_t length = static_cast<size_t>(frame[2]) << 8 | frame[3];
    if (available < 4 + length) return Step::NeedMore;  // always fits the buffer
    offset += 4 + length;
    ++fUnitsProcessed;
    fStreamSocket->deliverInterleavedFrame(frame[1], frame + 4, length);
    return Step::Consumed;
}

RTSPClientConnection::Step RTSPClientConnection::processRequest(size_t& offset) {
    const char* data = reinterpret_cast<const char*>(fInput.data()) + offset;
    size_t available = fInputLength - offset;
    int length = rtspRequestLength(data, available);
    // 0 means the request is not complete yet. A negative length cannot be framed, and the
    // connection is closed because the next request's start cannot be found.
    if (length == 0) return Step::NeedMore;
    if (length < 0) {
        refuseInput(badRequestResponse());
        return Step::Stop;
    }
    // Parsed from a copy kept by the connection, so the request does not depend on fInput, which
    // is compacted afterwards.
    fRequestCopy.assign(data, static_cast<size_t>(length));
    RTSPRequest request;
    if (!parseRTSPRequest(fRequestCopy.data(), fRequestCopy.size(), request)) {
        // Framed, so the connection can go on with the next request.
        offset += static_cast<size_t>(length);
        ++fUnitsProcessed;
        // Sent without a CSeq, since none could be read from an unparsable request.
        sendResponse(badRequestResponse(), false);
        return fCloseRequested ? Step::Stop : Step::Consumed;
    }
    handleRequest(request);
    // Left in the buffer, with what follows it, until its description is done.
    if (waiting()) return Step::Stop;
    offset += static_cast<size_t>(length);
    ++fUnitsProcessed;
    return fCloseRequested ? Step::Stop : Step::Consumed;
}

void RTSPClientConnection::waitForDescription(ServerMediaSession* session) {
    // fAwaitedSession lets the destructor take this connection off the session's waiters.
    fAwaitedSession = session;
    session->addDescriptionWaiter(this);
    pauseReading();
}

// From the event loop (or the session's destructor): the waiting request is
// handled again from a task of its own, with nothing of the session's on the stack.
void RTSPClientConnection::descriptionDone() {
    fAwaitedSession = nullptr;
    // rescheduleDelayedTask keeps a single pending resume task however often the description is
    // reported done.
    fServer.envir().taskScheduler().rescheduleDelayedTask(fResumeTask, 0, resumeInput, this);
}

void RTSPClientConnection::resumeInput(void* clientData) {
    auto* connection = static_cast<RTSPClientConnection*>(clientData);
    // The waiting request is still at the front of fInput, so processInput parses and handles it
    // again from the start.
    connection->fResumeTask = nullptr;
    connection->enter();
    connection->processInput();
    connection->leave();
}

// The session a SETUP would set up while a track of it is being described
// (its stream would take the channel's source from the description), or null.
ServerMediaSession* RTSPClientConnection::sessionBeingDescribed(RTSPClientSession* clientSession,
                                                                std::string const& urlPreSuffix,
                                                                std::string const& path) const {
    // Example: pre-suffix "live/cam1" and suffix "track1" look up "live/cam1" and
    // "live/cam1/track1", after the client session's own server session.
    ServerMediaSession* candidates[] = {
        clientSession != nullptr ? clientSession->serverMediaSession() : nullptr,
        fServer.findRegisteredSession(urlPreSuffix.c_str()),
        fServer.findRegisteredSession(path.c_str()),
    };
    for (ServerMediaSession* session : candidates) {
        if (session != nullptr && session->descriptionPending()) return session;
    }
    return nullptr;
}

void RTSPClientConnection::streamSocketGone(TCPStreamSocket* socket) {
    // Closing is deferred to a task so the socket's own call finishes before the connection goes.
    // At most one such task is scheduled.
    socket->detachClient(this);
    if (fFailureTask == nullptr && !fCloseRequested) {
        fFailureTask =
            fServer.envir().taskScheduler().scheduleDelayedTask(0, closeAfterFailure, this);
    }
}

void RTSPClientConnection::closeAfterFailure(void* clientData) {
    auto* connection = static_cast<RTSPClientConnection*>(clientData);
    connection->fFailureTask = nullptr;
    connection->enter();
    connection->requestClose();
    connection->leave();
}

// ---- time-outs ----

void RTSPClientConnection::noteActivity() {
    fLastActivityUs = BasicTaskScheduler::nowMicroseconds();
    // What a tunnel's POST carries is its client's activity too.
    RTSPClientConnection* post = fTunnelInput;
    // A POST link keeps the GET connection's idle time in step with its POST, so neither is
    // reclaimed while the tunnel carries requests.
    if (post != nullptr && post != this) post->fLastActivityUs = fLastActivityUs;
    armTimeout();
}

// After buffered input was processed: the time-out of an incomplete request
// runs from the last request or frame completed while bytes stay buffered.
void RTSPClientConnection::noteInputState(bool progressed) {
    if (progressed) noteActivity();
    // All input consumed: no incomplete-request limit applies.
    if (fInputLength == 0) {
        fIncompleteSinceUs = 0;
        return;
    }
    // The clock is set only on progress or when bytes first appear. Example: half a request at t=0
    // followed by a trickle of bytes keeps t=0, so the limit still applies.
    if (progressed || fIncompleteSinceUs == 0) {
        fIncompleteSinceUs = BasicTaskScheduler::nowMicroseconds();
        armTimeout();
    }
}

int64_t RTSPClientConnection::nextDeadline() const {
    int64_t deadline = kNoDeadline;
    unsigned silenceSeconds = fServer.reclamationSeconds();
    // Example: 60 s reclamation, last activity at T, 5000 ms incomplete limit, bytes pending since
    // S, gives min(T+60000000, S+5000000). A setting of 0 drops its term.
    if (silenceSeconds != 0) deadline = fLastActivityUs + int64_t{silenceSeconds} * 1000000;
    unsigned incompleteMs = fServer.incompleteRequestTimeoutMs();
    if (incompleteMs != 0 && fIncompleteSinceUs != 0) {
        deadline = std::min(deadline, fIncompleteSinceUs + int64_t{incompleteMs} * 1000);
    }
    return deadline;
}

// One task per connection, due at the nearest deadline. A deadline that
// moves later leaves the task alone: it looks again when it runs.
void RTSPClientConnection::armTimeout(int64_t minimumDelay) {
    TaskScheduler& scheduler = fServer.envir().taskScheduler();
    int64_t now = BasicTaskScheduler::nowMicroseconds();
    // Example: with the task due at 10 s and a new deadline at 70 s the task is kept. At 10 s
    // timeoutCheck sees the deadline ahead and re-arms for 70 s. An earlier deadline reschedules.
    int64_t due = std::max(nextDeadline(), now + minimumDelay);
    if (due == kNoDeadline) {
        scheduler.unscheduleDelayedTask(fTimeoutTask);
        return;
    }
    if (fTimeoutTask != nullptr && fTimeoutDueUs <= due) return;
    fTimeoutDueUs = due;
    scheduler.rescheduleDelayedTask(fTimeoutTask, due - now, timeoutCheck, this);
}

void RTSPClientConnection::timeoutCheck(void* clientData) {
    auto* connection = static_cast<RTSPClientConnection*>(clientData);
    connection->fTimeoutTask = nullptr;
    // The connection cannot be deleted inside a handler or while a request waits, so the check
    // runs again 100 ms later.
    if (connection->busy() || connection->waiting()) {
        connection->armTimeout(kTimeoutRecheckDelay);
        return;
    }
    if (connection->nextDeadline() > BasicTaskScheduler::nowMicroseconds()) {
        connection->armTimeout();
        return;
    }
    // enter/requestClose/leave makes the outermost leave delete the connection.
    connection->enter();
    connection->requestClose();
    connection->leave();
}

RTSPClientConnection::Step RTSPClientConnection::processTunnelPost(size_t& offset) {
    // Its Content-Length announces the Base64 stream, not a body to wait for.
    const char* data = reinterpret_cast<const char*>(fInput.data()) + offset;
    // Only the head is framed; what follows is Base64, not a body to wait for.
    int length = rtspHeadLength(data, fInputLength - offset);
    if (length == 0) return Step::NeedMore;
    RTSPRequest request;
    if (length > 0) fRequestCopy.assign(data, static_cast<size_t>(length));
    if (length < 0 || !parseRTSPRequestHead(fRequestCopy.data(), fRequestCopy.size(), request)) {
        refuseInput(httpBadRequestResponse());
        return Step::Stop;
    }
    offset += static_cast<size_t>(length);
    ++fUnitsProcessed;
    // The rest of the buffer is handed over as tunnel data and offset reset, so framing stops
    // here.
    handleTunnelPost(request, offset);
    return Step::Stop;
}

// ---- dispatch ----

void RTSPClientConnection::handleRequest(RTSPRequest const& request) {
    // Saved so sendResponse can echo this request's CSeq.
    fCurrentCSeq.assign(request.cseq.data(), request.cseq.size());
    if (request.isHTTP()) {
        handleHTTPRequest(request);
    } else {
        handleRTSPRequest(request);
    }
}

RTSPClientSession* RTSPClientConnection::lookupSession(std::string_view sessionId) const {
    uint32_t id = 0;
    return parseSessionId(sessionId, id) ? fServer.lookupClientSession(id) : nullptr;
}

void RTSPClientConnection::handleRTSPRequest(RTSPRequest const& request) {
    RTSPCommand command = rtspCommandOf(request.method);
    // An id that does not parse or is not found leaves named null; the command handlers then
    // answer 454.
    RTSPClientSession* named = request.sessionId.empty() ? nullptr : lookupSession(request.sessionId);
    if (named != nullptr) {
        // Only SETUP and session commands on another connection's session need authorization.
        // Other requests naming a session only refresh it when this connection owns it.
        if (command == RTSPCommand::SETUP || isSessionCommand(command)) {
            RTSPResponse refusal;
            if (!mayUseSession(*named, request, refusal)) {
                sendResponse(refusal);
                return;
            }
            named->noteLiveness();
        } else if (named->ownerConnectionId() == fConnectionId) {
            named->noteLiveness();  // any request of its own client keeps it alive
        }
    }
    SessionOutcome outcome;
    // An empty response sends nothing, as with a request left waiting. The start step runs after
    // the answer, so the client gets the reply before the streams start.
    RTSPResponse response = dispatch(command, request, outcome);
    sendResponse(response);
    if (outcome.startAfterResponse && !fCloseRequested) {
        runStartStep(request, outcome.sessionId, command == RTSPCommand::SETUP);
    }
}

RTSPResponse RTSPClientConnection::dispatch(RTSPCommand command, RTSPRequest const& request,
                                            SessionOutcome& outcome) {
    switch (command) {
        case RTSPCommand::OPTIONS: return optionsResponse();
        case RTSPCommand::DESCRIBE: return handleCmd_DESCRIBE(request);
        case RTSPCommand::SETUP: outcome = handleCmd_SETUP(request); break;
        case RTSPCommand::TEARDOWN:
        case RTSPCommand::PLAY:
        case RTSPCommand::PAUSE:
        case RTSPCommand::GET_PARAMETER:
        case RTSPCommand::SET_PARAMETER: outcome = handleCmd_withinSession(command, request); break;
        // REGISTER, RTCP and anything else we do not implement.
        case RTSPCommand::RTCP:
        case RTSPCommand::Unknown: return methodNotAllowedResponse();
    }
    // SETUP and session commands return through outcome, so the session id and start flag stay
    // with the caller while the response moves out.
    return std::move(outcome.response);
}

void RTSPClientConnection::sendResponse(RTSPResponse const& response, bool withCSeq) {
    // An empty response stands for a request still waiting: nothing is sent.
    if (response.empty()) return;
    std::string text =
        withCSeq ? response.toText(std::string_view(fCurrentCSeq)) : response.toText(std::nullopt);
    // A failed send closes the connection.
    if (!fStreamSocket->send(text.data(), text.size())) requestClose();
}

void RTSPClientConnection::refuseInput(RTSPResponse const& response) {
    sendResponse(response, false);
    requestClose();
}

// After the response has gone out: a play-now SETUP plays, then the session's
// streams start (a PLAY's only step). What these steps answer is not sent:
// the client has had its answer.
void RTSPClientConnection::runStartStep(RTSPRequest const& request, uint32_t sessionId,
                                        bool afterSetup) {
    // After a play-now SETUP the session is looked up again, since the PLAY handler may have
    // deleted it. The RTCP command then starts the streams.
    std::string urlPreSuffix(request.urlPreSuffix), urlSuffix(request.urlSuffix);
    RTSPClientSession* session = fServer.lookupClientSession(sessionId);
    if (afterSetup && session != nullptr) {
        session->handleCmd_withinSession(this, RTSPCommand::PLAY, urlPreSuffix, urlSuffix, request);
        session = fServer.lookupClientSession(sessionId);
    }
    if (session == nullptr) return;
    session->handleCmd_withinSession(this, RTSPCommand::RTCP, urlPreSuffix, urlSuffix, request);
}

// ---- methods ----

bool RTSPClientConnection::authorizationOK(RTSPRequest const& request, std::string const& urlSuffix,
                                           RTSPResponse& refusal) {
    // Three checks, in order: the server's address hook, then the credential table, then the user
    // hook for a Digest pass.
    if (!fServer.specialClientAccessCheck(fSocket, fClientAddr, urlSuffix.c_str())) {
        refusal = unauthorizedResponse();
        return false;
    }
    std::string method(request.method);
    UserAuthenticationDatabase* db = fServer.getAuthenticationDatabaseForCommand(method.c_str());
    AccessCheckOutcome outcome =
        checkClientAccess(db, fAuthenticator, request.method, request.url, request.text);
    switch (outcome.result) {
    case AccessResult::Allow: return true;
    case AccessResult::Deny: refusal = std::move(outcome.response); return false;
    case AccessResult::AllowIfUserPasses: break;
    }
    if (fServer.specialClientUserAccessCheck(fSocket, fClientAddr, urlSuffix.c_str(),
                                             outcome.userName.c_str())) {
        return true;
    }
    refusal = unauthorizedResponse();
    return false;
}

bool RTSPClientConnection::mayUseSession(RTSPClientSession const& session,
                                         RTSPRequest const& request, RTSPResponse& refusal) {
    // The owner, and commands with no table, pass without credentials.
    if (session.ownerConnectionId() == fConnectionId) return true;
    std::string method(request.method);
    if (fServer.getAuthenticationDatabaseForCommand(method.c_str()) == nullptr) return true;
    std::string path =
        joinPath(std::string(request.urlPreSuffix), std::string(request.urlSuffix));
    return authorizationOK(request, path, refusal);
}

RTSPResponse RTSPClientConnection::handleCmd_DESCRIBE(RTSPRequest const& request) {
    std::string path =
        joinPath(std::string(request.urlPreSuffix), std::string(request.urlSuffix));
    RTSPResponse refusal;
    if (!authorizationOK(request, path, refusal)) return refusal;
    ServerMediaSession* session = fServer.lookupServerMediaSession(path.c_str(), true);
    if (session == nullptr) return RTSPResponse("404 Stream Not Found");
    // A track that waits for media to describe itself: the request waits
    // too, and is handled again once the description is done.
    if (!session->readyToDescribe()) {
        // An empty response makes sendResponse send nothing, and processRequest keeps the request
        // in the buffer.
        waitForDescription(session);
        return RTSPResponse();
    }
    std::string sdp = session->generateSDPDescription(serverAddressForSocket(fSocket));
    // The base URL ends with '/' so that relative track controls resolve under the session.
    return describeResponse(fServer.rtspURL(session, fSocket) + "/", std::move(sdp));
}

RTSPClientConnection::SessionOutcome RTSPClientConnection::handleCmd_SETUP(
    RTSPRequest const& request) {
    std::string urlPreSuffix(request.urlPreSuffix), urlSuffix(request.urlSuffix);
    SessionOutcome outcome;
    RTSPClientSession* session = nullptr;
    bool created = false;
    if (!request.sessionId.empty()) {
        // A SETUP naming a session adds a stream to it; an unknown id answers 454 before any
        // authorization.
        session = lookupSession(request.sessionId);
        if (session == nullptr) {
            outcome.response = RTSPResponse("454 Session Not Found");
            return outcome;
        }
    }
    // A stream is not set up while its session is being described.
    if (ServerMediaSession* described =
            sessionBeingDescribed(session, urlPreSuffix, joinPath(urlPreSuffix, urlSuffix))) {
        waitForDescription(described);
        return outcome;
    }
    if (session == nullptr) {
        // Authorization happens only when a new session is made. SETUP on another connection's
        // session was checked by mayUseSession in handleRTSPRequest.
        if (!authorizationOK(request, urlSuffix, outcome.response)) return outcome;
        session = fServer.createClientSession(fConnectionId);
        if (session == nullptr) {
            outcome.response = RTSPResponse("500 Internal Server Error");
            return outcome;
        }
        created = true;
    }
    outcome.sessionId = session->sessionId();
    outcome.response = session->handleCmd_SETUP(this, urlPreSuffix, urlSuffix, request);
    if (created && session->numStreamsSetUp() == 0) {
        delete session;  // a failed first SETUP leaves no session behind
        return outcome;
    }
    // A Range or play-now SETUP plays right after its answer, but only if the SETUP succeeded.
    outcome.startAfterResponse = (request.hasRange || request.hasPlayNow) && outcome.response.succeeded();
    return outcome;
}

RTSPClientConnection::SessionOutcome RTSPClientConnection::handleCmd_withinSession(
    RTSPCommand command, RTSPRequest const& request) {
    SessionOutcome outcome;
    bool parameterCommand =
        command == RTSPCommand::GET_PARAMETER || command == RTSPCommand::SET_PARAMETER;
    if (request.sessionId.empty() && parameterCommand) {
        // A keep-alive of the connection itself.
        outcome.response = RTSPResponse("200 OK");
        return outcome;
    }
    RTSPClientSession* session = lookupSession(request.sessionId);
    if (session == nullptr) {
        outcome.response = RTSPResponse("454 Session Not Found");
        return outcome;
    }
    outcome.sessionId = session->sessionId();
    // A PLAY's streams start after the answer, through runStartStep.
    outcome.startAfterResponse = command == RTSPCommand::PLAY;
    // May delete the session (TEARDOWN).
    outcome.response = session->handleCmd_withinSession(this, command, std::string(request.urlPreSuffix),
                                                        std::string(request.urlSuffix), request);
    return outcome;
}

// ---- HTTP tunnelling ----

void RTSPClientConnection::handleHTTPRequest(RTSPRequest const& request) {
    std::string cookie(request.header("x-sessioncookie"));
    // A tunnel opens only for a GET with a cookie of 1..255 characters, on a connection not
    // already in a tunnel, and only if registerTunnel accepts the cookie.
    bool acceptable = request.method == "GET" && !cookie.empty() &&
                      cookie.size() <= kMaxCookieLength && fTunnelCookie.empty() &&
                      fTunnelOutput == nullptr;
    if (acceptable && fServer.registerTunnel(cookie, this)) {
        fTunnelCookie = cookie;
        sendResponse(httpTunnelGetResponse());
        return;
    }
    // Not a tunnel we can open (no or colliding cookie, or plain HTTP).
    refuseInput(httpBadRequestResponse());
}

void RTSPClientConnection::handleTunnelPost(RTSPRequest const& request, size_t& offset) {
    std::string cookie(request.header("x-sessioncookie"));
    RTSPClientConnection* output = cookie.empty() ? nullptr : fServer.lookupTunnel(cookie);
    // Refused when no GET registered the cookie, when that GET already has a POST, or when this
    // connection is already a POST.
    if (output == nullptr || output->fTunnelInput != nullptr || fTunnelOutput != nullptr) {
        refuseInput(httpBadRequestResponse());
        return;
    }
    fTunnelOutput = output;
    output->fTunnelInput = this;
    fDecoder.reset();
    // What follows the head is already the Base64 stream.
    std::string rest(reinterpret_cast<const char*>(fInput.data()) + offset, fInputLength - offset);
    // This buffer holds no tunnel data from now on: the rest is copied out and the buffer emptied
    // before feeding. offset 0 makes processInput's compaction move nothing.
    fInputLength = 0;
    offset = 0;
    if (!rest.empty()) feedTunnelBytes(rest.data(), rest.size());
}

void RTSPClientConnection::detachTunnel() {
    if (!fTunnelCookie.empty()) {
        fServer.unregisterTunnel(fTunnelCookie, this);
        fTunnelCookie.clear();
    }
    RTSPClientConnection* post = fTunnelInput;
    RTSPClientConnection* output = fTunnelOutput;
    fTunnelInput = nullptr;
    fTunnelOutput = nullptr;
    // Both directions are unlinked so neither side keeps a pointer to the other.
    if (output != nullptr && output != this) output->fTunnelInput = nullptr;
    if (post != nullptr && post != this) {
        // The tunnel's requests have nowhere to go any more.
        post->fTunnelOutput = nullptr;
        // A GET connection ending takes its POST with it. The POST is deleted now, or, when inside
        // a handler, asked to close so its own leave deletes it.
        if (post->busy()) {
            post->requestClose();
        } else {
            delete post;
        }
    }
}
