// The RTSP server with fake tracks: methods, responses, sessions and their
// lifetime, stream start after the response, and hostile input.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include <memory>

#include "RTSPTestSupport.h"
#include "rtp/TCPStreamSocket.h"
#include "rtsp/RTSPClientSession.h"

namespace {

// Transport line with no interleaved channel ids, so the server chooses them; the SETUP tests
// expect 0-1 for a connection's first TCP track and 2-3 for its second.
constexpr char kTCPTransport[] = "Transport: RTP/AVP/TCP;unicast\r\n";

// Builds an RTP/RTCP client port pair from one number; for example, 5000 gives
// "client_port=5000-5001", which the SETUP answer must echo back unchanged.
std::string udpTransport(int port) {
    return "Transport: RTP/AVP;unicast;client_port=" + std::to_string(port) + "-" +
           std::to_string(port + 1) + "\r\n";
}

// Carries its own CRLF so it can be concatenated with other header lines into the extra text that
// request() sends.
std::string sessionHeader(std::string const& id) { return "Session: " + id + "\r\n"; }

// Every response carries CSeq (when the request had one) and a Date line.
void expectCommonHeaders(std::string const& response, std::string const& cseq) {
    // The Date check looks only for a line that begins "Date: " and for a line that ends " GMT",
    // so the actual time is never pinned.
    EXPECT_EQ(headerValue(response, "CSeq"), cseq) << response;
    EXPECT_NE(response.find("\r\nDate: "), std::string::npos) << response;
    EXPECT_NE(response.find(" GMT\r\n"), std::string::npos) << response;
}

// The listening socket must be non-blocking, close-on-exec, have SO_REUSEADDR set to 1, and have a
// send buffer of at least 0x80000 (524288) bytes.
TEST(RTSPServerSocket, ListeningSocketSettingsAndBindError) {
    TestServer ts;
    int fd = ts.server().socketNum();
    int flags = fcntl(fd, F_GETFL);
    EXPECT_TRUE(flags & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    int reuse = 0;
    socklen_t length = sizeof reuse;
    getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &length);
    EXPECT_EQ(reuse, 1);
    int sendBuffer = 0;
    length = sizeof sendBuffer;
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length);
    EXPECT_GE(sendBuffer, 0x80000);

    // The port is taken now: address reuse does not let a second listener in.
    EXPECT_EQ(RTSPServer::setUpOurSocket(ts.env(), ts.port()), -1);
    // rfind(prefix, 0) == 0 is the starts-with idiom: the message must begin with the
    // port-specific prefix, and only "in use" is checked in the system error text that follows it.
    std::string message = ts.env().getResultMsg();
    EXPECT_EQ(message.rfind("bind() error (port number: " + std::to_string(ts.port()) + "): ", 0),
              0u)
        << message;
    EXPECT_NE(message.find("in use"), std::string::npos) << message;
}

// Finds the server's accepted descriptor for this client and checks that it got the same large
// send buffer and non-blocking mode as the listener.
TEST(RTSPServerSocket, AcceptedSocketsGetTheLargerSendBuffer) {
    TestServer ts;
    TestClient client(ts);
    // runUntil drives the server's event loop until the predicate holds, so the accept has
    // happened before the descriptors are scanned.
    ASSERT_TRUE(ts.runUntil([&] { return ts.server().numClientConnections() == 1; }));
    // The accepted socket is the newest descriptor of this process.
    EXPECT_EQ(statusLine(client.request("OPTIONS", "*")), "RTSP/1.0 200 OK");
    bool found = false;
    // Scans descriptors 3 to 1023, skipping the standard streams, and stops at the first connected
    // socket whose local port is the server port; the client's own socket has that port as its
    // peer instead, so it does not match.
    for (int fd = 3; fd < 1024 && !found; ++fd) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        // getpeername fails on files, unconnected sockets and the listening socket, so those are
        // skipped.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
        sockaddr_in local{};
        length = sizeof local;
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
        if (ntohs(local.sin_port) != ts.port()) continue;
        int size = 0;
        length = sizeof size;
        getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length);
        EXPECT_GE(size, 0x80000);
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
        found = true;
    }
    EXPECT_TRUE(found);
}

// This is the client's first request, so CSeq must come back as "1"; the Public value is compared
// as a whole string, so the order of the eight methods matters.
TEST(RTSPServerMethods, OptionsListsTheMethods) {
    TestServer ts;
    TestClient client(ts);
    std::string response = client.request("OPTIONS", ts.url("x"));
    EXPECT_EQ(statusLine(response), "RTSP/1.0 200 OK");
    expectCommonHeaders(response, "1");
    EXPECT_EQ(headerValue(response, "Public"),
              "OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER");
}

// Every case runs on one connection in order; the local cseq counter follows the client's
// numbering, so the responses must carry CSeq 1 through 13, and no case may leave a client session
// behind.
TEST(RTSPServerMethods, StatusOfEachMethodWithoutSession) {
    TestServer ts;
    ts.addSession("cam");
    struct Case {
        const char* method;
        const char* extra;
        const char* status;
    } cases[] = {
        {"REGISTER", "", "RTSP/1.0 405 Method Not Allowed"},
        {"RTCP", "", "RTSP/1.0 405 Method Not Allowed"},
        {"ANNOUNCE", "", "RTSP/1.0 405 Method Not Allowed"},
        {"RECORD", "Session: 12345678\r\n", "RTSP/1.0 405 Method Not Allowed"},
        {"PLAY", "", "RTSP/1.0 454 Session Not Found"},
        {"PLAY", "Session: 12345678\r\n", "RTSP/1.0 454 Session Not Found"},
        {"PLAY", "Session: not-hex\r\n", "RTSP/1.0 454 Session Not Found"},
        {"PAUSE", "Session: 1\r\n", "RTSP/1.0 454 Session Not Found"},
        {"TEARDOWN", "Session: ABCDEF01\r\n", "RTSP/1.0 454 Session Not Found"},
        {"SETUP", "Session: ABCDEF01\r\nTransport: RTP/AVP/TCP\r\n",
         "RTSP/1.0 454 Session Not Found"},
        {"GET_PARAMETER", "", "RTSP/1.0 200 OK"},
        {"SET_PARAMETER", "", "RTSP/1.0 200 OK"},
        {"GET_PARAMETER", "Session: ABCDEF01\r\n", "RTSP/1.0 454 Session Not Found"},
    };
    TestClient client(ts);
    int cseq = 0;
    // Unknown session ids give 454 whatever their form (short, non-hex or well-formed);
    // GET_PARAMETER is 200 without a Session header but 454 with an unknown one.
    for (const Case& c : cases) {
        std::string response = client.request(c.method, ts.url("cam"), c.extra);
        ++cseq;
        EXPECT_EQ(statusLine(response), c.status) << c.method << " " << c.extra;
        expectCommonHeaders(response, std::to_string(cseq));
        // For 405 responses the Allow header must list the supported methods; only the presence of
        // DESCRIBE is checked.
        if (std::string(c.status).find("405") != std::string::npos) {
            EXPECT_NE(headerValue(response, "Allow").find("DESCRIBE"), std::string::npos);
        }
    }
    EXPECT_EQ(ts.server().numClientSessions(), 0u);
}

TEST(RTSPServerDescribe, SessionDescriptionLayout) {
    TestServer ts;
    ts.addSession("live/cam", 2);
    TestClient client(ts);
    std::string response = client.request("DESCRIBE", ts.url("live/cam"));
    ASSERT_EQ(statusLine(response), "RTSP/1.0 200 OK");
    expectCommonHeaders(response, "1");
    EXPECT_EQ(headerValue(response, "Content-Type"), "application/sdp");
    // Content-Base is the stream URL as the server sees it (loopback address and port) with a
    // trailing slash, so relative track controls resolve beneath it.
    EXPECT_EQ(headerValue(response, "Content-Base"),
              "rtsp://127.0.0.1:" + std::to_string(ts.port()) + "/live/cam/");
    std::string sdp = bodyOf(response);
    // Content-Length must equal the exact byte size of the SDP body.
    EXPECT_EQ(headerValue(response, "Content-Length"), std::to_string(sdp.size()));

    // o=- <seconds><microseconds> 1 IN IP4 <server address>
    size_t originEnd = sdp.find("\r\n", 5);
    // The body begins with "v=0\r\n", which is 5 bytes, so the origin line runs from offset 5 to
    // the next CRLF; its value depends on the clock, so it is spliced into the expected text
    // instead of being written out.
    std::string origin = sdp.substr(5, originEnd - 5);
    EXPECT_EQ(origin.rfind("o=- ", 0), 0u) << origin;
    EXPECT_NE(origin.find(" 1 IN IP4 127.0.0.1"), std::string::npos) << origin;
    std::string expected =
        "v=0\r\n" + origin +
        "\r\n"
        "s=Test session description\r\n"
        "i=live/cam\r\n"
        "t=0 0\r\n"
        "a=tool:Nerivo Streaming Media v1.3.16.1206\r\n"
        "a=type:broadcast\r\n"
        "a=control:*\r\n"
        "a=range:npt=0-\r\n"
        "m=video 0 RTP/AVP 96\r\nc=IN IP4 0.0.0.0\r\nb=AS:500\r\n"
        "a=rtpmap:96 H264/90000\r\na=control:track1\r\n"
        "m=video 0 RTP/AVP 97\r\nc=IN IP4 0.0.0.0\r\nb=AS:500\r\n"
        "a=rtpmap:97 H264/90000\r\na=control:track2\r\n";
    // One m= block per added track, with dynamic payload types 96 and 97 and controls track1 and
    // track2 in order, after the fixed session-level lines.
    EXPECT_EQ(sdp, expected);
}

TEST(RTSPServerDescribe, UnknownStreamIsNotFound) {
    TestServer ts;
    ts.addSession("cam");
    TestClient client(ts);
    // An unregistered stream name gives 404 and leaves the registered "cam" untouched.
    std::string response = client.request("DESCRIBE", ts.url("other"));
    EXPECT_EQ(statusLine(response), "RTSP/1.0 404 Stream Not Found");
    expectCommonHeaders(response, "1");
    // Describing a session creates nothing and keeps it registered.
    EXPECT_EQ(statusLine(client.request("DESCRIBE", ts.url("cam"))), "RTSP/1.0 200 OK");
    EXPECT_NE(ts.server().findRegisteredSession("cam"), nullptr);
    EXPECT_EQ(ts.server().numClientSessions(), 0u);
}

TEST(RTSPServerSetup, UDPAndInterleavedTransports) {
    TestServer ts;
    ServerMediaSession* session = ts.addSession("cam", 2);
    TestClient client(ts);

    // A SETUP without a Session header creates a new client session, which holds one reference on
    // the media session.
    std::string udp = client.request("SETUP", ts.url("cam/track1"), udpTransport(5000));
    ASSERT_EQ(statusLine(udp), "RTSP/1.0 200 OK");
    expectCommonHeaders(udp, "1");
    // The server echoes the client ports and adds its own server port pair plus loopback
    // destination and source.
    EXPECT_EQ(headerValue(udp, "Transport"),
              "RTP/AVP;unicast;destination=127.0.0.1;source=127.0.0.1;client_port=5000-5001;"
              "server_port=6970-6971");
    std::string id = sessionIdOf(udp);
    ASSERT_EQ(id.size(), 8u);
    // Under the default TestServer the Session header adds ";timeout=65" to the 8-character id.
    EXPECT_EQ(headerValue(udp, "Session"), id + ";timeout=65");
    EXPECT_EQ(ts.track(session, 0)->lastStream.clientRTPPort, 5000);
    // A UDP stream has no TCP socket, and the fake track records this as tcpSocketNum -1.
    EXPECT_EQ(ts.track(session, 0)->lastStream.tcpSocketNum, -1);
    EXPECT_EQ(session->referenceCount(), 1u);

    // Second track in the same session over TCP without channel ids: 2-3.
    std::string tcp = client.request("SETUP", ts.url("cam/track2"),
                                     kTCPTransport + sessionHeader(id));
    ASSERT_EQ(statusLine(tcp), "RTSP/1.0 200 OK");
    EXPECT_EQ(headerValue(tcp, "Transport"),
              "RTP/AVP/TCP;unicast;destination=127.0.0.1;source=127.0.0.1;interleaved=2-3");
    EXPECT_EQ(sessionIdOf(tcp), id);
    EXPECT_EQ(ts.track(session, 1)->lastStream.rtpChannelId, 2);
    EXPECT_EQ(ts.track(session, 1)->lastStream.rtcpChannelId, 3);
    EXPECT_GE(ts.track(session, 1)->lastStream.tcpSocketNum, 0);
    // The reference count stays at 1 after the second track, because references are held per
    // client session, not per track.
    EXPECT_EQ(session->referenceCount(), 1u);

    // Channel ids the client names are kept.
    TestClient other(ts);
    std::string named = other.request("SETUP", ts.url("cam/track1"),
                                      "Transport: RTP/AVP/TCP;unicast;interleaved=6-7\r\n");
    EXPECT_NE(headerValue(named, "Transport").find("interleaved=6-7"), std::string::npos);
    // A SETUP on another connection creates a second client session, and the count rises to 2.
    EXPECT_EQ(session->referenceCount(), 2u);
    EXPECT_EQ(ts.server().numClientSessions(), 2u);
}

// Each refused SETUP must answer without a Session header and must not create a client session or
// take a reference on the media session.
TEST(RTSPServerSetup, RefusedSetupsLeaveNoSession) {
    TestServer ts;
    ts.addSession("cam", 2);
    ts.addSession("one", 1);
    struct Case {
        const char* path;
        const char* transport;
        const char* status;
    } cases[] = {
        {"cam/track1", "Transport: RTP/AVP;multicast;client_port=5000-5001\r\n",
         "RTSP/1.0 461 Unsupported Transport"},
        {"cam/track1", "Transport: RAW/RAW/UDP;unicast;client_port=5000-5001\r\n",
         "RTSP/1.0 461 Unsupported Transport"},
        {"cam/track1", "Transport: RTP/AVP;unicast\r\n", "RTSP/1.0 461 Unsupported Transport"},
        {"cam/track1", "", "RTSP/1.0 461 Unsupported Transport"},
        {"cam/track1", "Transport: SRTP/XYZ\r\n", "RTSP/1.0 461 Unsupported Transport"},
        {"cam/track9", "Transport: RTP/AVP/TCP\r\n", "RTSP/1.0 404 Stream Not Found"},
        {"nothing/track1", "Transport: RTP/AVP/TCP\r\n", "RTSP/1.0 404 Stream Not Found"},
        {"cam", "Transport: RTP/AVP/TCP\r\n", "RTSP/1.0 459 Aggregate Operation Not Allowed"},
    };
    TestClient client(ts);
    for (const Case& c : cases) {
        std::string response = client.request("SETUP", ts.url(c.path), c.transport);
        EXPECT_EQ(statusLine(response), c.status) << c.path << " " << c.transport;
        EXPECT_EQ(headerValue(response, "Session"), "");
    }
    EXPECT_EQ(ts.server().numClientSessions(), 0u);
    EXPECT_EQ(ts.server().findRegisteredSession("cam")->referenceCount(), 0u);
    // The stream alone names the only track of a single-track session.
    EXPECT_EQ(statusLine(client.request("SETUP", ts.url("one"), kTCPTransport)),
              "RTSP/1.0 200 OK");
}

// Sets up every track of `path` over TCP on the client; returns the session id.
std::string setUpTCP(TestServer& ts, TestClient& client, std::string const& path, int tracks,
                     std::string const& extra = "") {
    // The first SETUP is sent without a Session header and creates the session; each later one
    // joins it with the id taken from the previous response. When tracks is 0, the loop is skipped
    // and "" is returned.
    std::string id;
    for (int i = 1; i <= tracks; ++i) {
        std::string response =
            client.request("SETUP", ts.url(path + "/track" + std::to_string(i)),
                           kTCPTransport + (id.empty() ? "" : sessionHeader(id)) + extra);
        EXPECT_EQ(statusLine(response), "RTSP/1.0 200 OK") << response;
        id = sessionIdOf(response);
    }
    return id;
}

TEST(RTSPServerPlay, ResponseComesWholeBeforeTheFirstFrame) {
    TestServer ts;
    ServerMediaSession* session = ts.addSession("cam", 1);
    TestClient client(ts);
    std::string id = setUpTCP(ts, client, "cam", 1);
    // Setting up over TCP alone must not start the stream.
    EXPECT_EQ(ts.track(session, 0)->starts, 0);

    // Sent raw so that the CSeq is 9 and the exact Range value can be checked in the echo.
    client.send("PLAY " + ts.url("cam/") + " RTSP/1.0\r\nCSeq: 9\r\n" + sessionHeader(id) +
                "Range: npt=0.000-\r\n\r\n");
    std::string response = client.readResponse();
    // Nothing precedes the response; the '$' frame follows it directly.
    ASSERT_EQ(response.rfind("RTSP/1.0 200 OK\r\nCSeq: 9\r\nDate: ", 0), 0u) << response;
    // "RTSP/1.0 200 OK\r\nCSeq: 9\r\n" is 26 bytes, so searching from 27 starts inside the Date
    // line and finds the CRLF that ends it.
    size_t dateEnd = response.find("\r\n", 27);
    // After Date, only the echoed Range and a Session header without a timeout may follow before
    // the blank line.
    EXPECT_EQ(response.substr(dateEnd + 2),
              "Range: npt=0.000-\r\nSession: " + id + "\r\n\r\n");
    EXPECT_EQ(response.find("RTP-Info"), std::string::npos);
    std::string frame = client.readBytes(8);
    // An interleaved frame: '$', channel 1 (the RTCP channel of pair 0-1), a two-byte length of 4,
    // then the 4-byte payload. It arrives only after the complete response, and that arrival marks
    // the start.
    EXPECT_EQ(frame, std::string("$\x01\x00\x04RTCP", 8));
    EXPECT_EQ(ts.track(session, 0)->starts, 1);

    // A Scale request is answered with the scale in effect; still no RTP-Info.
    client.send("PLAY " + ts.url("cam/") + " RTSP/1.0\r\nCSeq: 10\r\n" + sessionHeader(id) +
                "Scale: 2.0\r\n\r\n");
    response = client.readResponse();
    // 2.0 was requested, but 1.000000 comes back, which is the scale in effect.
    EXPECT_EQ(headerValue(response, "Scale"), "1.000000");
    EXPECT_EQ(response.find("RTP-Info"), std::string::npos);
}

TEST(RTSPServerPlay, UnknownSessionKeepsTheConnectionUsable) {
    TestServer ts;
    ServerMediaSession* session = ts.addSession("cam", 1);
    TestClient client(ts);
    std::string id = setUpTCP(ts, client, "cam", 1);
    // A wrong id gives 454 but must neither start the stream nor close the connection; the right
    // id then works on the same connection.
    std::string response = client.request("PLAY", ts.url("cam"), "Session: 0BADF00D\r\n");
    EXPECT_EQ(statusLine(response), "RTSP/1.0 454 Session Not Found");
    EXPECT_EQ(ts.track(session, 0)->starts, 0);
    EXPECT_EQ(statusLine(client.request("PLAY", ts.url("cam"), sessionHeader(id))),
              "RTSP/1.0 200 OK");
    EXPECT_EQ(ts.track(session, 0)->starts, 1);
}

TEST(RTSPServerPlay, SingleTrackPlayStartsOnlyThatTrack) {
    TestServer ts;
    ServerMediaSession* session = ts.addSession("cam", 2);
    TestClient client(ts);
    std::string id = setUpTCP(ts, client, "cam", 2);
    // PLAY on the track2 URL starts only the second track (index 1).
    EXPECT_EQ(statusLine(client.request("PLAY", ts.url("cam/track2"), sessionHeader(id))),
              "RTSP/1.0 200 OK");
    // The start may happen after the response has been written, so the loop runs until it is seen.
    ASSERT_TRUE(ts.runUntil([&] { return ts.track(session, 1)->starts == 1; }));
    EXPECT_EQ(ts.track(session, 0)->starts, 0);

    // Both tracks on the connection were registered: closing it ends both
    // streams and, with nothing left, the session and the media session.
    client.close();
    ASSERT_TRUE(ts.runUntil([&] { return ts.server().numClientSessions() == 0; }));
    EXPECT_EQ(ts.server().findRegisteredSession("cam"), nullptr);
    // removed counts the server's unregistrations of media sessions; here it is exactly one.
    EXPECT_EQ(ts.server().removed, 1);
}

TEST(RTSPServerPlay, PlayNowAndRangeInSetupStartAfterTheResponse) {
    // Either header in a SETUP starts that one track right after the SETUP answer, with no PLAY
    // needed.
    for (const char* header : {"x-playNow: \r\n", "Range: npt=0-\r\n"}) {
        TestServer ts;
        ServerMediaSession* session = ts.addSession("cam", 2);
        TestClient client(ts);
        // Sent raw so that the extra header, including x-playNow with its empty value, goes in
        // exactly as given.
        client.send("SETUP " + ts.url("cam/track1") + " RTSP/1.0\r\nCSeq: 1\r\n" +
                    kTCPTransport + header + "\r\n");
        std::string response = client.readResponse();
        ASSERT_EQ(statusLine(response), "RTSP/1.0 200 OK") << header;
        EXPECT_NE(headerValue(response, "Transport").find("interleaved=0-1"), std::string::npos);
        // The SETUP answer only, then the stream's first frame.
        EXPECT_EQ(client.readBytes(8), std::string("$\x01\x00\x04RTCP", 8)) << header;
        EXPECT_EQ(ts.track(session, 0)->starts, 1);
        EXPECT_EQ(ts.track(session, 1)->starts, 0);
        // Nothing beyond the single frame may be buffered: the second track stays idle.
        EXPECT_EQ(client.pending(), "");
    }
}

TEST(RTSPServerPlay, PausePlayAndCloseEndTheStreamsOnce) {
    TestServer ts;
    ServerMediaSession* session = ts.addSession("cam", 1);
    FakeSubsession* track = ts.track(session, 0);
    // Held by unique_ptr so that reset() can close the connection partway through.
    auto client = std::make_unique<TestClient>(ts);
    std::string id = setUpTCP(ts, *client, "cam", 1);
    const std::string senderReport("$\x01\x00\x04RTCP", 8);
    EXPECT_EQ(statusLine(client->request("PLAY", ts.url("cam"), sessionHeader(id))),
              "RTSP/1.0 200 OK");
    // Each start sends one RTCP frame, which is read here so it is not taken as part of the next
    // response.
    EXPECT_EQ(client->readBytes(8), senderReport);
    EXPECT_EQ(statusLine(client->request("PAUSE", ts.url("cam"), sessionHeader(id))),
              "RTSP/1.0 200 OK");
    EXPECT_EQ(track->pauses, 1);
    EXPECT_EQ(statusLine(client->request("PLAY", ts.url("cam"), sessionHeader(id))),
              "RTSP/1.0 200 OK");
    EXPECT_EQ(client->readBytes(8), senderReport);
    // The PLAY after a PAUSE counts as a second start.
    EXPECT_EQ(track->starts, 2);
    client.reset();
    ASSERT_TRUE(ts.runUntil([&] { return ts.server().numClientSessions() == 0; }));
    EXPECT_EQ(FakeSubsession::liveCount, 0);  // the media session went with it
}

TEST(RTSPServerPlay, ConnectionClosedBeforePlayLeavesTheSessionUntilItTimesOut) {
    // A second argument of 1 makes the SETUP answer ";timeout=1", as the idle-session test shows,
    // so the orphaned session can be reclaimed quickly.
    TestServer ts(nullptr, 1);
    ServerMediaSession* session = ts.addSession("cam", 1);
    auto client = std::make_unique<TestClient>(ts);
    setUpTCP(ts, *client, "cam", 1);
    client.reset();
    ASSERT_TRUE(ts.runUntil([&] { return ts.server().numClientConnections() == 0; }));
    // The stream towards the closed socket has ended, the session lingers.
    EXPECT_EQ(ts.track(session, 0)->deletes, 1);
    EXPECT_EQ(ts.server().numClientSessions(), 1u);
    EXPECT_NE(ts.server().findRegisteredSession("cam"), nullptr);
    // A wider limit than the one-second session timeout; when the session is reclaimed, the media
    // session is unregistered too.
    ASSERT_TRUE(ts.runUntil([&] { return ts.server().numClientSessions() == 0; }, 3000));
    EXPECT_EQ(ts.server().findRegisteredSession("cam"), nullptr);
}

TEST(RTSPServerPlay, StalledClientIsDropped) {
    TestServer ts;
    ServerMediaSession* session = ts.addSession("cam", 1);
    TestClient client(ts);
    std::string id = setUpTCP(ts, client, "cam", 1);
    EXPECT_EQ(statusLine(client.request("PLAY", ts.url("cam"), sessionHeader(id))),
              "RTSP/1.0 200 OK");
    // The client reads nothing more: what the kernel does not take overflows
    // the connection's backlog, and the connection with its streams goes.
    TCPStreamSocket* socket =
        TCPStreamSocket::lookup(ts.env(), ts.track(session, 0)->lastStream.tcpSocketNum);
    ASSERT_NE(socket, nullptr);
    // Up to 64 writes of 1 MiB each, stopping once the socket reports failure; the client never
    // reads, so the kernel buffer and the backlog fill up.
    std::vector<uint8_t> media(1 << 20, 0);
    for (int i = 0; i < 64 && !socket->failed(); ++i) socket->send(media.data(), media.size());
    // Dropping the connection must also end its session and unregister the media session.
    ASSERT_TRUE(ts.runUntil([&] { return ts.server().numClientConnections() == 0; }));
    EXPECT_EQ(ts.server().numClientSessions(), 0u);
    EXPECT_EQ(ts.server().findRegisteredSession("cam"), nullptr);
}

TEST(RTSPServerLifetime, LastTeardownDestroysTheSession) {
    TestServer ts;
    ServerMediaSession* session = ts.addSession("cam", 2);
    EXPECT_EQ(ts.server().added, 1);
    TestClient first(ts), second(ts);
    // The first client sets up both tracks and the second only track1; there is one reference per
    // client session, so 2 in all.
    std::string a = setUpTCP(ts, first, "cam", 2);
    std::string b = setUpTCP(ts, second, "cam", 1);
    EXPECT_EQ(session->referenceCount(), 2u);

    // Tearing down one track keeps the session; the whole session ends it.
    EXPECT_EQ(statusLine(first.request("TEARDOWN", ts.url("cam/track2"), sessionHeader(a))),
              "RTSP/1.0 200 OK");
    // Tearing down one track keeps both client sessions.
    EXPECT_EQ(ts.server().numClientSessions(), 2u);
    std::string response = first.request("TEARDOWN", ts.url("cam"), sessionHeader(a));
    EXPECT_EQ(statusLine(response), "RTSP/1.0 200 OK");
    // The TEARDOWN answer echoes the bare id, without a timeout.
    EXPECT_EQ(headerValue(response, "Session"), a);
    EXPECT_EQ(ts.server().numClientSessions(), 1u);
    EXPECT_EQ(session->referenceCount(), 1u);
    // After its TEARDOWN, the id is unknown, so the next PLAY gets 454.
    EXPECT_EQ(statusLine(first.request("PLAY", ts.url("cam"), sessionHeader(a))),
              "RTSP/1.0 454 Session Not Found");

    // The last client session ending unregisters and destroys the media session; liveCount 0 shows
    // that both fake tracks were deleted.
    EXPECT_EQ(statusLine(second.request("TEARDOWN", ts.url("cam"), sessionHeader(b))),
              "RTSP/1.0 200 OK");
    EXPECT_EQ(ts.server().findRegisteredSession("cam"), nullptr);
    EXPECT_EQ(ts.server().removed, 1);
    EXPECT_EQ(FakeSubsession::liveCount, 0);
}

TEST(RTSPServerLifetime, IdleSessionIsReclaimedAndRequestsKeepItAlive) {
    TestServer ts(nullptr, 1);
    ServerMediaSession* session = ts.addSession("cam", 1);
    TestClient client(ts);
    std::string setup = client.request("SETUP", ts.url("cam/track1"), udpTransport(5000));
    // With the one-second timeout, the Session header carries ";timeout=1".
    EXPECT_EQ(headerValue(setup, "Session"), sessionIdOf(setup) + ";timeout=1");
    std::string id = sessionIdOf(setup);
    EXPECT_EQ(statusLine(client.request("PLAY", ts.url("cam"), sessionHeader(id))),
              "RTSP/1.0 200 OK");
    // Keep-alives: a request and a receiver report, each within the time.
    ts.runFor(600);
    EXPECT_EQ(statusLine(client.request("GET_PARAMETER", ts.url("cam"), sessionHeader(id))),
              "RTSP/1.0 200 OK");
    ts.runFor(600);
    FakeSubsession* track = ts.track(session, 0);
    // The server installs a receiver-report handler on the track; calling it directly plays the
    // part of an arriving RTCP report.
    ASSERT_NE(track->rrHandler, nullptr);
    track->rrHandler(track->rrClientData);
    ts.runFor(600);
    EXPECT_EQ(ts.server().numClientSessions(), 1u);
    // Then silence: reclaimed, and the media session with it.
    ASSERT_TRUE(ts.runUntil([&] { return ts.server().numClientSessions() == 0; }, 2000));
    EXPECT_EQ(ts.server().findRegisteredSession("cam"), nullptr);
    EXPECT_EQ(FakeSubsession::liveCount, 0);
}

TEST(RTSPServerLifetime, AddReplacesAndRemoveDestroysUnusedSessions) {
    TestServer ts;
    ServerMediaSession* first = ts.addSession("cam", 1);
    TestClient client(ts);
    std::string id = setUpTCP(ts, client, "cam", 1);
    // Replacing a session in use unregisters it; it lives on for its client.
    ServerMediaSession* second = ts.addSession("cam", 1);
    EXPECT_EQ(ts.server().findRegisteredSession("cam"), second);
    // Replacing a name unregisters the old session once, but its track stays alive for the client,
    // so two fake tracks exist.
    EXPECT_EQ(ts.server().removed, 1);
    EXPECT_EQ(FakeSubsession::liveCount, 2);
    EXPECT_EQ(statusLine(client.request("TEARDOWN", ts.url("cam"), sessionHeader(id))),
              "RTSP/1.0 200 OK");
    // The TEARDOWN releases the last reference to the replaced session, which is then destroyed.
    EXPECT_EQ(FakeSubsession::liveCount, 1);
    EXPECT_EQ(ts.server().findRegisteredSession("cam"), second);  // the new one stays
    (void)first;

    // A session that no client uses is destroyed as soon as it is removed.
    ts.server().removeServerMediaSession(second);
    EXPECT_EQ(FakeSubsession::liveCount, 0);
    EXPECT_EQ(ts.server().removed, 2);
}

TEST(RTSPServerLifetime, CloseAllClientSessionsEndsThemAndTheSession) {
    TestServer ts;
    ServerMediaSession* session = ts.addSession("cam", 1);
    ts.addSession("described", 1);
    TestClient a(ts), b(ts);
    setUpTCP(ts, a, "cam", 1);
    setUpTCP(ts, b, "cam", 1);
    // Both client sessions end at once; with no references left, "cam" is unregistered.
    ts.server().closeAllClientSessionsForServerMediaSession(session);
    EXPECT_EQ(ts.server().numClientSessions(), 0u);
    EXPECT_EQ(ts.server().findRegisteredSession("cam"), nullptr);
    // A session nobody set up stays.
    ts.server().closeAllClientSessionsForServerMediaSession(
        ts.server().findRegisteredSession("described"));
    EXPECT_NE(ts.server().findRegisteredSession("described"), nullptr);
}

TEST(RTSPServerLifetime, DestroyingTheServerWithClientsConnected) {
    auto ts = std::make_unique<TestServer>();
    ts->addSession("cam", 2);
    TestClient a(*ts), b(*ts);
    std::string id = setUpTCP(*ts, a, "cam", 2);
    EXPECT_EQ(statusLine(a.request("PLAY", ts->url("cam"), sessionHeader(id))), "RTSP/1.0 200 OK");
    setUpTCP(*ts, b, "cam", 1);
    // The server is destroyed while one connection is playing and the other is set up; all fake
    // tracks must be destroyed with it.
    ts.reset();
    EXPECT_EQ(FakeSubsession::liveCount, 0);
    char byte;
    // The server side is gone: both connections see the end (after any data);
    // teardown resets them, so that no TIME_WAIT keeps the port from a rebuild.
    for (TestClient* client : {&a, &b}) {
        ssize_t n;
        // Drains any data still in flight, such as RTCP frames from the PLAY, until end of stream
        // or an error.
        while ((n = recv(client->fd(), &byte, 1, 0)) > 0) {
        }
        EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n;
    }
}

// A track whose first description waits a while for its media, as a track
// that probes its source for parameter sets does.
class ProbingSubsession : public FakeSubsession {
public:
    // The constructor and destructor are private, so instances come only from createNew and are
    // deleted through the base class's virtual destructor.
    static ProbingSubsession* createNew(UsageEnvironment& env) { return new ProbingSubsession(env); }
    // The first call schedules probeDone after a delay of 200000 and returns false; calls while
    // the probe runs, or after it, schedule nothing more, so probeRuns counts probes.
    bool sdpLinesReady() override {
        if (!fProbed && !fProbing) {
            ++probeRuns;
            fProbing = true;
            fProbeTask = envir().taskScheduler().scheduleDelayedTask(200000, probeDone, this);
        }
        return fProbed;
    }
    bool sdpLinesPending() const override { return fProbing; }
    // Records whether any stream was set up while the probe was still running; the |= keeps it
    // true once it has been set.
    void getStreamParameters(unsigned id, StreamParameters& parameters) override {
        setUpDuringProbe |= fProbing;
        FakeSubsession::getStreamParameters(id, parameters);
    }
    int probeRuns = 0;
    bool setUpDuringProbe = false;

private:
    explicit ProbingSubsession(UsageEnvironment& env) : FakeSubsession(env) {}
    // Cancels a probe still pending, so probeDone never runs on a deleted object.
    ~ProbingSubsession() override { envir().taskScheduler().unscheduleDelayedTask(fProbeTask); }
    // Clears the task token and marks the probe done before calling sdpLinesDone, so sdpLinesReady
    // already returns true from that point on.
    static void probeDone(void* clientData) {
        auto* self = static_cast<ProbingSubsession*>(clientData);
        self->fProbeTask = nullptr;
        self->fProbing = false;
        self->fProbed = true;
        self->sdpLinesDone();
    }
    TaskToken fProbeTask = nullptr;
    bool fProbing = false;
    bool fProbed = false;
};

TEST(RTSPServerInput, RequestsWaitWhileTheirSessionIsDescribed) {
    TestServer ts;
    // Built by hand instead of with addSession, so that the one track is the probing one.
    ServerMediaSession* session = ServerMediaSession::createNew(ts.env(), "cam", "cam", "probe");
    ProbingSubsession* track = ProbingSubsession::createNew(ts.env());
    session->addSubsession(track);
    ts.server().addServerMediaSession(session);
    TestClient a(ts), b(ts), c(ts);
    // All three are readable in the first step: one DESCRIBE probes, the
    // other requests must wait for it instead of describing or setting up
    // the track meanwhile.
    a.send("DESCRIBE " + ts.url("cam") + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    b.send("DESCRIBE " + ts.url("cam") + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    // c sends SETUP and OPTIONS in one write; the OPTIONS answer must still come after the SETUP
    // answer, even though OPTIONS does not need the description.
    c.send("SETUP " + ts.url("cam/track1") + " RTSP/1.0\r\nCSeq: 1\r\n" + kTCPTransport +
           "\r\n" + "OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    for (TestClient* client : {&a, &b}) {
        std::string response = client->readResponse();
        EXPECT_EQ(statusLine(response), "RTSP/1.0 200 OK");
        EXPECT_NE(bodyOf(response).find("a=control:track1"), std::string::npos);
    }
    EXPECT_EQ(statusLine(c.readResponse()), "RTSP/1.0 200 OK");
    EXPECT_EQ(headerValue(c.readResponse(), "CSeq"), "2");  // in order, after the SETUP
    // Only one probe ran, no stream was set up during it, and only c's SETUP created a stream.
    EXPECT_EQ(track->probeRuns, 1);
    EXPECT_FALSE(track->setUpDuringProbe);
    EXPECT_EQ(track->streamsSetUp, 1);
}

TEST(RTSPServerInput, PartialAndPipelinedRequests) {
    TestServer ts;
    ts.addSession("cam", 1);
    TestClient client(ts);
    std::string one = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    // The lower-case "cseq" must still be recognised, and it is answered as CSeq.
    std::string two = "DESCRIBE " + ts.url("cam") + " RTSP/1.0\r\ncseq: 2\r\n\r\n";
    // Byte by byte, then two requests in one write.
    for (char c : one) {
        client.send(std::string(1, c));
        ts.step(0);
    }
    EXPECT_EQ(headerValue(client.readResponse(), "CSeq"), "1");
    // Two requests in one write are answered in order, first CSeq 2 and then CSeq 1.
    client.send(two + one);
    std::string described = client.readResponse();
    EXPECT_EQ(statusLine(described), "RTSP/1.0 200 OK");
    EXPECT_EQ(headerValue(described, "CSeq"), "2");
    EXPECT_EQ(headerValue(client.readResponse(), "CSeq"), "1");
}

TEST(RTSPServerInput, InterleavedFramesBetweenRequests) {
    TestServer ts;
    TestClient client(ts);
    // Frames for channels nobody reads are dropped, whole or split.
    std::string frame("$\x05\x00\x03" "abc", 7);
    // Channel 0 with length 0xffff, the largest 16-bit length, so 65535 payload bytes follow.
    std::string big = std::string("$\x00\xff\xff", 4) + std::string(65535, 'x');
    // Ends with only the first two bytes of a frame, so the next write starts mid-frame, inside
    // its length field.
    client.send(frame + big + "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n" + frame.substr(0, 2));
    EXPECT_EQ(statusLine(client.readResponse()), "RTSP/1.0 200 OK");
    client.send(frame.substr(2) + "OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    EXPECT_EQ(headerValue(client.readResponse(), "CSeq"), "2");
}

TEST(RTSPServerInput, BadInputIsRefusedAndTheServerGoesOn) {
    TestServer ts;
    ts.addSession("cam", 1);
    struct Case {
        const char* name;
        std::string bytes;
        bool closes;
    } cases[] = {
        {"header line without colon", "OPTIONS * RTSP/1.0\r\nCSeq 1\r\n\r\n", true},
        {"oversized head",
         "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", true},
        {"NUL in the head", std::string("OPTIONS * RTSP/1.0\r\nCSeq: \0\r\n\r\n", 32), true},
        {"bad content length", "SET_PARAMETER * RTSP/1.0\r\nContent-Length: -5\r\n\r\n", true},
        {"huge content length", "SET_PARAMETER * RTSP/1.0\r\nContent-Length: 99999999\r\n\r\n",
         true},
        {"binary garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) +
                               "\r\n\r\n", true},
        {"unknown protocol", "OPTIONS * RTSP/2.0\r\nCSeq: 1\r\n\r\n", false},
        {"plain HTTP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
    };
    // Each case uses a fresh connection; each must get a 400 first, and then either be closed or,
    // in the protocol-version case, still answer OPTIONS.
    for (const Case& c : cases) {
        TestClient client(ts);
        client.send(c.bytes);
        std::string response = client.readResponse();
        EXPECT_NE(response.find(" 400 Bad Request\r\n"), std::string::npos) << c.name;
        if (c.closes) {
            EXPECT_TRUE(client.waitClosed()) << c.name;
        } else {
            EXPECT_EQ(statusLine(client.request("OPTIONS", "*")), "RTSP/1.0 200 OK") << c.name;
        }
    }
    // A truncated request and a vanished client leave nothing behind.
    {
        TestClient client(ts);
        // Cut off inside a header line; the client is destroyed at the end of the block without
        // ever finishing the request.
        client.send("DESCRIBE " + ts.url("cam") + " RTSP/1.0\r\nCSeq: 1\r\nAcc");
        ts.runFor(20);
    }
    // The half-read connection must be gone, and a new client must still be served.
    ASSERT_TRUE(ts.runUntil([&] { return ts.server().numClientConnections() == 0; }));
    TestClient client(ts);
    EXPECT_EQ(statusLine(client.request("DESCRIBE", ts.url("cam"))), "RTSP/1.0 200 OK");
}

TEST(RTSPServerInput, FloodWithoutEndIsClosed) {
    TestServer ts;
    TestClient client(ts);
    // A head that never ends: refused once it cannot fit.
    client.send("OPTIONS * RTSP/1.0\r\n");
    // Each filler line is 1012 bytes; up to 80 are sent, with a short wait for closure after each,
    // until the server closes the connection.
    std::string header = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    for (int i = 0; i < 80 && !client.waitClosed(1); ++i) client.send(header);
    EXPECT_TRUE(client.waitClosed());
    // Once the connection is closed, the server must no longer count it.
    EXPECT_EQ(ts.server().numClientConnections(), 0u);
}

}  // namespace
