/*
 * Builds a loopback RTSP test bench in which the server and a scripted client share one thread.
 * TestServer owns the scheduler, the environment and a TestRTSPServer bound to a port the kernel
 * chooses, and nothing runs until a test calls step(), runUntil() or runFor(). TestClient uses a
 * non-blocking socket and steps the server itself whenever it has to wait, so a blocked send or an
 * empty read gives the server a turn. FakeSubsession tracks count each setup, start, pause and
 * delete the server makes, and the free helpers take response text apart.
 */
#include "RTSPTestSupport.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "rtp/TCPStreamSocket.h"

// ---- FakeSubsession ----

int FakeSubsession::liveCount = 0;

FakeSubsession* FakeSubsession::createNew(UsageEnvironment& env) {
    return new FakeSubsession(env);
}

FakeSubsession::FakeSubsession(UsageEnvironment& env) : ServerMediaSubsession(env) {
    // Paired with the decrement in the destructor, so liveCount equals the number of
    // FakeSubsession objects alive in the process.
    ++liveCount;
}

FakeSubsession::~FakeSubsession() { --liveCount; }

char const* FakeSubsession::sdpLines() {
    // The text is built once and cached in fSDPLines, so trackNumber() and trackId() are read only
    // on the first call and later calls return the same buffer.
    if (fSDPLines.empty()) {
        char lines[256];
        // The payload type follows the track number: track 1 gives 96 and track 2 gives 97.
        int payloadType = 95 + static_cast<int>(trackNumber());
        snprintf(lines, sizeof lines,
                 "m=video 0 RTP/AVP %d\r\nc=IN IP4 0.0.0.0\r\nb=AS:500\r\n"
                 "a=rtpmap:%d H264/90000\r\na=control:%s\r\n",
                 payloadType, payloadType, trackId());
        fSDPLines = lines;
    }
    return fSDPLines.c_str();
}

void FakeSubsession::getStreamParameters(unsigned clientSessionId, StreamParameters& parameters) {
    // Each setup allocates its own Stream and hands it to the server as streamToken, and
    // deleteStream frees it; lastStream keeps a copy that tests can inspect.
    auto* stream = new Stream;
    stream->clientSessionId = clientSessionId;
    // A value of -1 marks a setup with no TCP socket, and startStream checks it before sending
    // anything.
    stream->tcpSocketNum = parameters.tcpSocket != nullptr ? parameters.tcpSocket->socketNum() : -1;
    stream->rtpChannelId = parameters.rtpChannelId;
    stream->rtcpChannelId = parameters.rtcpChannelId;
    stream->clientRTPPort = parameters.clientRTPPort;
    lastStream = *stream;
    // Server ports step by two per track: track 1 gets RTP 6970 and RTCP 6971, and track 2 gets
    // 6972 and 6973.
    parameters.serverRTPPort = static_cast<uint16_t>(6970 + 2 * (trackNumber() - 1));
    parameters.serverRTCPPort = static_cast<uint16_t>(parameters.serverRTPPort + 1);
    parameters.streamToken = stream;
    ++streamsSetUp;
}

void FakeSubsession::startStream(unsigned /*clientSessionId*/, void* streamToken,
                                 TaskFunc* rtcpRRHandler, void* rtcpRRHandlerClientData,
                                 uint16_t& rtpSeqNum, uint32_t& rtpTimestamp) {
    ++starts;
    // The receiver-report handler is stored so a test can call it directly, and the stream is
    // reported as starting at sequence number 0 and timestamp 0.
    rrHandler = rtcpRRHandler;
    rrClientData = rtcpRRHandlerClientData;
    rtpSeqNum = 0;
    rtpTimestamp = 0;
    auto* stream = static_cast<Stream*>(streamToken);
    if (stream->tcpSocketNum < 0) return;
    // The socket is looked up by number in the environment, and if it is no longer there nothing
    // is sent.
    TCPStreamSocket* socket = TCPStreamSocket::lookup(envir(), stream->tcpSocketNum);
    if (socket == nullptr) return;
    // This is an interleaved frame: '$', the RTCP channel, a two-byte big-endian length of 4 and
    // then four payload bytes, eight bytes in all.
    const uint8_t frame[] = {'$', stream->rtcpChannelId, 0, 4, 'R', 'T', 'C', 'P'};
    socket->send(frame, sizeof frame);
}

void FakeSubsession::pauseStream(unsigned /*clientSessionId*/, void* /*streamToken*/) {
    ++pauses;
}

void FakeSubsession::deleteStream(unsigned /*clientSessionId*/, void*& streamToken) {
    // Frees the Stream made in getStreamParameters and clears the caller's token.
    delete static_cast<Stream*>(streamToken);
    streamToken = nullptr;
    ++deletes;
}

// ---- TestRTSPServer ----

TestRTSPServer* TestRTSPServer::createNew(UsageEnvironment& env, int socket, uint16_t port,
                                          UserAuthenticationDatabase* db, unsigned reclamation) {
    return new TestRTSPServer(env, socket, port, db, reclamation);
}

// Socket, address and URL are ignored, so refusal depends only on refuseClient.
bool TestRTSPServer::specialClientAccessCheck(int, sockaddr_in const&, char const*) {
    return !refuseClient;
}

bool TestRTSPServer::specialClientUserAccessCheck(int, sockaddr_in const&, char const*,
                                                  char const* username) {
    // The name is recorded before deciding, so a test can see which user was checked even when
    // that user is refused.
    lastCheckedUser = username;
    return !refuseUser;
}

UserAuthenticationDatabase* TestRTSPServer::getAuthenticationDatabaseForCommand(
    char const* cmdName) {
    // An exact, case-sensitive match against uncheckedMethod returns no table for that command;
    // every other command gets the base class's table.
    if (uncheckedMethod == cmdName) return nullptr;
    return RTSPServer::getAuthenticationDatabaseForCommand(cmdName);
}

void TestRTSPServer::serverMediaSessionAdded(ServerMediaSession*) { ++added; }
void TestRTSPServer::serverMediaSessionRemoved(ServerMediaSession*) { ++removed; }

// ---- TestServer ----

TestServer::TestServer(UserAuthenticationDatabase* db, unsigned reclamation) {
    // The scheduler is created first and the environment is built on it, and the destructor tears
    // them down in the reverse order.
    fScheduler = BasicTaskScheduler::createNew();
    fEnv = BasicUsageEnvironment::createNew(*fScheduler);
    // Port 0 lets the kernel pick a free port, which getsockname then reads back so that url() and
    // TestClient know where to connect.
    int socket = RTSPServer::setUpOurSocket(*fEnv, 0);
    // On failure no server is created and fPort stays 0.
    if (socket < 0) return;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length);
    fPort = ntohs(local.sin_port);
    fServer = TestRTSPServer::createNew(*fEnv, socket, fPort, db, reclamation);
}

TestServer::~TestServer() {
    // The server is closed while the environment and scheduler it was created with still exist.
    Medium::close(fServer);
    fEnv->reclaim();
    delete fScheduler;
}

ServerMediaSession* TestServer::addSession(char const* name, int tracks) {
    ServerMediaSession* session =
        ServerMediaSession::createNew(*fEnv, name, name, "Test session description");
    for (int i = 0; i < tracks; ++i) session->addSubsession(FakeSubsession::createNew(*fEnv));
    fServer->addServerMediaSession(session);
    return session;
}

FakeSubsession* TestServer::track(ServerMediaSession* session, unsigned index) {
    // This cast holds only for sessions built by addSession, whose tracks are all FakeSubsession.
    return static_cast<FakeSubsession*>(session->subsession(index));
}

bool TestServer::runUntil(const std::function<bool()>& pred, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // pred is tested before the deadline, so a predicate that is already true returns true without
    // stepping, and one that turns true on the last step still counts.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        step();
    }
    return true;
}

void TestServer::runFor(int ms) {
    // Each step waits at most 2000 microseconds by default, so the run ends at most about one step
    // past ms.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) step();
}

std::string TestServer::url(std::string const& path) const {
    return "rtsp://127.0.0.1:" + std::to_string(fPort) + "/" + path;
}

// ---- TestClient ----

TestClient::TestClient(TestServer& server) : fServer(server) {
    fFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(server.port());
    // The kernel completes the handshake from the listen queue.
    connect(fFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

TestClient::~TestClient() { close(); }

void TestClient::close() {
    // Setting fFd to -1 makes close() repeatable, so the destructor does nothing after an explicit
    // close.
    if (fFd >= 0) ::close(fFd);
    fFd = -1;
}

void TestClient::send(std::string const& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // The send is non-blocking because the server runs on this same thread and can drain the
        // socket only while it is stepped; MSG_NOSIGNAL turns a write to a closed peer into an
        // error instead of SIGPIPE.
        ssize_t n = ::send(fFd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN) {
            // Any error other than EAGAIN stops the loop and leaves the rest unsent.
            return;
        } else {
            // When the buffer is full or nothing was sent, the server gets up to 1 ms to read
            // before the next try.
            fServer.step(1000);
        }
    }
}

bool TestClient::fill(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline && !fEOF) {
        // The server is stepped before every read so that it can produce output on this thread.
        fServer.step(1000);
        char chunk[65536];
        ssize_t n = recv(fFd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            fBuffer.append(chunk, static_cast<size_t>(n));
            // Returns on the first chunk received, and callers loop until they have what they
            // need.
            return true;
        }
        // A zero read is an orderly close, and any error other than would-block counts as a close
        // too; once fEOF is set, fill returns false at once.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) fEOF = true;
    }
    return false;
}

std::string TestClient::readResponse(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The head ends at the blank line, and the body length comes from Content-Length, 0 when
        // it is absent. For example, a blank line at index 60 with Content-Length 120 gives 60 + 4
        // + 120 = 184 bytes.
        size_t headEnd = fBuffer.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            std::string head = fBuffer.substr(0, headEnd + 4);
            std::string lengthText = headerValue(head, "Content-Length");
            size_t total = headEnd + 4 + (lengthText.empty() ? 0 : std::stoul(lengthText));
            if (fBuffer.size() >= total) {
                std::string response = fBuffer.substr(0, total);
                // Only this one response is consumed, and anything after it, such as an
                // interleaved frame, stays in fBuffer for the next read.
                fBuffer.erase(0, total);
                return response;
            }
        }
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        // The remaining time is recomputed on every round, so several partial chunks share one
        // deadline.
        if (left <= 0 || !fill(left)) return "";
    }
}

std::string TestClient::readBytes(size_t n, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (fBuffer.size() < n) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0 || !fill(left)) break;
    }
    // substr clamps to what is buffered, so after a time-out only the shorter prefix is returned
    // and consumed.
    std::string bytes = fBuffer.substr(0, n);
    fBuffer.erase(0, bytes.size());
    return bytes;
}

std::string TestClient::request(std::string const& method, std::string const& url,
                                std::string const& extraHeaders) {
    // CSeq is incremented before use, so the first request carries 1. Each extra header line must
    // end in CRLF, because only one more CRLF is added to close the head.
    send(method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++fCSeq) + "\r\n" +
         extraHeaders + "\r\n");
    return readResponse();
}

bool TestClient::waitClosed(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!fEOF && std::chrono::steady_clock::now() < deadline) fill(50);
    return fEOF;
}

// ---- response helpers ----

std::string statusLine(std::string const& response) {
    // If there is no CRLF, the whole text is returned.
    return response.substr(0, response.find("\r\n"));
}

std::string headerValue(std::string const& response, std::string const& name) {
    std::string head = response.substr(0, response.find("\r\n\r\n"));
    // The leading CRLF makes a match start at a line beginning, so the status line is never taken
    // for a header; matching is case-sensitive.
    std::string key = "\r\n" + name + ":";
    size_t pos = head.find(key);
    if (pos == std::string::npos) return "";
    size_t start = pos + key.size();
    while (start < head.size() && head[start] == ' ') ++start;
    size_t end = head.find("\r\n", start);
    // The last header has no CRLF after it, because head stops before the blank line, so npos
    // means taking the rest.
    return head.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string sessionIdOf(std::string const& response) {
    std::string value = headerValue(response, "Session");
    // Cuts at the first ';' to drop parameters such as the timeout; a value with no ';' comes back
    // whole.
    return value.substr(0, value.find(';'));
}

std::string bodyOf(std::string const& response) {
    size_t pos = response.find("\r\n\r\n");
    // A response without a blank line has no body.
    return pos == std::string::npos ? "" : response.substr(pos + 4);
}
