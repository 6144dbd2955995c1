/*
 * Runs one RTSP client session on the client's shared epoll set. begin() starts a non-blocking TCP
 * connect, and handleEvent sends each event to the connect check, the control reader or a UDP
 * reader. Each response moves the state from Describing through SettingUp and Starting to Playing,
 * and each handler sends the next request. Only one request is outstanding at a time, named by
 * fPending. tick() must be called regularly for time-outs and keep-alives. RTP feeds the receive
 * stats, the probe and, for steady sessions while the client is measuring, the client's figures;
 * fail() and TEARDOWN end in closeSockets().
 */
#include "LoadSession.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "BenchClock.h"
#include "LoadClient.h"
#include "RtspUrl.h"

namespace {

// Capacity of the control-connection reader; once its free space is zero, readControl fails the
// session.
constexpr size_t kControlBuffer = 128 * 1024;
// Caps the recv calls per control event; with level-triggered registration, anything left unread
// raises a fresh event.
constexpr int kMaxReadsPerEvent = 8;
// Bound on frames held back for the first sender report; frames beyond it get no latency.
constexpr size_t kMaxUnmapped = 1024;

// The video section's control attribute, clock rate and codec from an SDP text.
bool parseVideoSection(const std::string& sdp, std::string& control, uint32_t& clockRate, bool& h265) {
    // The section runs from "m=video" to the next line starting "m=", or to the end of the text;
    // no video section or no control attribute means failure.
    size_t video = sdp.find("m=video");
    if (video == std::string::npos) return false;
    size_t end = sdp.find("\nm=", video);
    std::string section = sdp.substr(video, end == std::string::npos ? std::string::npos : end - video);
    size_t at = section.find("a=control:");
    if (at == std::string::npos) return false;
    size_t valueEnd = section.find_first_of("\r\n", at);
    // 10 is the length of "a=control:"; the value runs to the end of its line.
    control = section.substr(at + 10, valueEnd == std::string::npos ? std::string::npos : valueEnd - at - 10);
    // Without an rtpmap, clockRate and h265 keep the caller's values. "a=rtpmap:96 H264/90000"
    // gives h265 false and clock rate 90000.
    size_t rtpmap = section.find("a=rtpmap:");
    if (rtpmap != std::string::npos) {
        size_t space = section.find(' ', rtpmap);
        h265 = space != std::string::npos && (section.compare(space + 1, 4, "H265") == 0 ||
                                              section.compare(space + 1, 4, "h265") == 0);
        size_t slash = section.find('/', rtpmap);
        if (slash != std::string::npos) clockRate = static_cast<uint32_t>(strtoul(section.c_str() + slash + 1, nullptr, 10));
    }
    return true;
}

std::string resolveControl(const std::string& base, const std::string& control) {
    if (control.compare(0, 7, "rtsp://") == 0) return control;
    if (control == "*" || control.empty()) return base;
    return base + (base.back() == '/' ? "" : "/") + control;
}

// Arrival in wall microseconds from the SCM_TIMESTAMPNS control message, with nanoseconds
// truncated. The current wall clock is used when the datagram carries no such message.
int64_t arrivalFromControl(msghdr& header) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts;
            memcpy(&ts, CMSG_DATA(c), sizeof ts);
            return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
        }
    }
    return wallMicros();
}

}  // namespace

// Each tag points back at this session so an epoll event can be routed to handleEvent with its
// kind; the session must keep its address while registered, and copying is deleted.
LoadSession::LoadSession(LoadClient& client, unsigned index, std::string url, Role role)
    : fClient(client),
      fIndex(index),
      fUrl(std::move(url)),
      fRole(role),
      fControlTag{this, EventTag::Control},
      fRtpTag{this, EventTag::Rtp},
      fRtcpTag{this, EventTag::Rtcp},
      fReader(kControlBuffer) {}

LoadSession::~LoadSession() { closeSockets(); }

bool LoadSession::addToEpoll(int fd, EventTag* tag, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = tag;
    return epoll_ctl(fClient.epollFd(), EPOLL_CTL_ADD, fd, &event) == 0;
}

// State changes that leave the setup states (Connecting to Starting) go through here so the client
// hears of it, whether the session reached Playing or Failed. Steps that stay within setup set
// fState directly.
void LoadSession::setState(State state) {
    bool wasSettingUp = settingUp();
    fState = state;
    if (wasSettingUp && !settingUp()) fClient.noteSetupFinished();
}

void LoadSession::begin() {
    fState = State::Connecting;
    // The pending time starts here so tick() times the connect out after requestTimeoutS.
    fPendingSinceMono = monoMicros();
    fBeganMono = fPendingSinceMono;
    RtspUrl parts;
    if (!parseRtspUrl(fUrl, parts)) return fail("bad URL " + fUrl);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(parts.port);
    // Only a numeric IPv4 host is accepted; no name is resolved.
    if (inet_pton(AF_INET, parts.host.c_str(), &address.sin_addr) != 1) return fail("host must be an IPv4 address");
    fControlFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fControlFd < 0) return fail(std::string("socket: ") + strerror(errno));
    int one = 1;
    setsockopt(fControlFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int result = connect(fControlFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // A non-blocking connect normally reports EINPROGRESS; EPOLLOUT then announces completion to
    // onConnected.
    if (result != 0 && errno != EINPROGRESS) return fail(std::string("connect: ") + strerror(errno));
    if (!addToEpoll(fControlFd, &fControlTag, EPOLLIN | EPOLLOUT)) return fail("epoll_ctl failed");
}

void LoadSession::onConnected() {
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR carries the outcome of the asynchronous connect.
    getsockopt(fControlFd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return fail(std::string("connect: ") + strerror(error));
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &fControlTag;
    // EPOLLOUT is dropped: a connected socket stays writable and would wake the level-triggered
    // loop on every wait.
    epoll_ctl(fClient.epollFd(), EPOLL_CTL_MOD, fControlFd, &event);
    fState = State::Describing;
    sendRequest("DESCRIBE", fUrl, "Accept: application/sdp\r\n");
}

void LoadSession::handleEvent(EventTag::Kind kind, uint32_t events) {
    // An ended session ignores any further event.
    if (fState == State::Failed || fState == State::Closed) return;
    switch (kind) {
    case EventTag::Control:
        if (fState == State::Connecting) {
            // While connecting, writability, error or hang-up all mean the connect is over;
            // onConnected tells success from failure.
            if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) onConnected();
            return;
        }
        readControl();
        return;
    case EventTag::Rtp: readUdp(fRtpFd, false); return;
    case EventTag::Rtcp: readUdp(fRtcpFd, true); return;
    }
}

void LoadSession::readControl() {
    for (int i = 0; i < kMaxReadsPerEvent; ++i) {
        size_t room = 0;
        uint8_t* into = fReader.space(room);
        // A full buffer with nothing parsable in it could never make progress, so the session
        // fails.
        if (room == 0) return fail("control buffer full");
        ssize_t got = recv(fControlFd, into, room, MSG_DONTWAIT);
        // End of stream is expected after TEARDOWN and closes the session quietly; at any other
        // time it is a failure.
        if (got == 0) {
            if (fState == State::TearingDown) {
                setState(State::Closed);
                closeSockets();
                return;
            }
            return fail("server closed the connection");
        }
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) return;
            return fail(std::string("recv: ") + strerror(errno));
        }
        fReader.commit(static_cast<size_t>(got));
        handleItems();
        // handleItems may have ended the session and closed its socket, so reading stops.
        if (fState == State::Failed || fState == State::Closed) return;
        // A read shorter than the room means the socket is drained for now.
        if (static_cast<size_t>(got) < room) return;
    }
}

void LoadSession::handleItems() {
    RtspMessage message;
    uint8_t channel = 0;
    ByteSpan packet;
    // One arrival time serves every interleaved packet handled in this pass.
    int64_t arrival = wallMicros();
    for (;;) {
        switch (fReader.next(message, channel, packet)) {
        case RtspReader::Item::None: return;
        case RtspReader::Item::Error: return fail("malformed RTSP data");
        case RtspReader::Item::Interleaved:
            // Channels 0 and 1 match the interleaved=0-1 asked for in SETUP; other channels are
            // dropped.
            if (channel == 0) onRtp(packet.data, packet.size, arrival);
            else if (channel == 1) onRtcp(packet.data, packet.size);
            break;
        case RtspReader::Item::Message:
            // Only messages with a status code of zero or more are handled as responses.
            if (message.statusCode() >= 0) onResponse(message);
            if (fState == State::Failed || fState == State::Closed) return;
            break;
        }
    }
}

void LoadSession::onResponse(const RtspMessage& response) {
    const char* method = fPending;
    // Clearing fPending first ties this response to the one outstanding request; a response with
    // nothing pending is dropped.
    fPending = nullptr;
    if (method == nullptr) return;
    bool ok = response.statusCode() == 200;
    // TEARDOWN closes the session whatever its status.
    if (strcmp(method, "TEARDOWN") == 0) {
        setState(State::Closed);
        closeSockets();
        return;
    }
    // A refused keep-alive only goes uncounted; the stream keeps playing.
    if (strcmp(method, "KEEPALIVE") == 0) {
        if (ok) ++fKeepAlivesAnswered;
        return;
    }
    if (!ok) return fail(std::string(method) + " answered " + response.startLine);
    if (fState == State::Describing) onDescribed(response);
    else if (fState == State::SettingUp) onSetUp(response);
    else if (fState == State::Starting) onStarted();
}

void LoadSession::onDescribed(const RtspMessage& response) {
    std::string control;
    // 90000 stays the clock rate when the SDP gives none, and a parsed zero is ignored.
    uint32_t clockRate = 90000;
    if (!parseVideoSection(response.body, control, clockRate, fH265)) return fail("no video track in the SDP");
    if (clockRate != 0) fRtp.setClockRate(clockRate);
    fSpread.setH265(fH265);
    const std::string* base = response.header("Content-Base");
    if (base == nullptr) base = response.header("Content-Location");
    // The track URL is resolved against Content-Base, else Content-Location, else the session's
    // URL.
    fTrackUrl = resolveControl(base != nullptr ? *base : fUrl, control);
    std::string transport;
    if (fClient.options().transport == LoadTransport::Tcp) {
        transport = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
    } else {
        if (!fClient.openUdpPair(fRtpFd, fRtcpFd, fClientPort)) return fail("no free UDP port pair");
        if (!addToEpoll(fRtpFd, &fRtpTag, EPOLLIN) || !addToEpoll(fRtcpFd, &fRtcpTag, EPOLLIN))
            return fail("epoll_ctl failed");
        // The pair's two ports are consecutive, e.g. client_port=20000-20001.
        transport = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(fClientPort) + "-" +
                    std::to_string(fClientPort + 1) + "\r\n";
    }
    fState = State::SettingUp;
    sendRequest("SETUP", fTrackUrl, transport);
}

void LoadSession::onSetUp(const RtspMessage& response) {
    const std::string* session = response.header("Session");
    if (session == nullptr) return fail("SETUP without Session");
    // The id is the Session header up to any ';', so "abc;timeout=60" gives "abc".
    fSessionId = session->substr(0, session->find(';'));
    fState = State::Starting;
    // The PLAY send time is the zero of the first-packet delay and of the probe.
    fPlaySentWallUs = wallMicros();
    // Joiners are always probed, steady sessions only with firstPicture, and churners never.
    if (fRole == Role::Joiner || (fRole == Role::Steady && fClient.options().firstPicture))
        fProbe.start(fPlaySentWallUs, static_cast<int64_t>(fClient.options().earlyS * 1e6), fH265);
    sendRequest("PLAY", fUrl, "Range: npt=0.000-\r\n");
}

void LoadSession::onStarted() {
    setState(State::Playing);
    if (fRole == Role::Churner) fClient.noteChurnerPlaying();
    // Spread the keep-alives of sessions that started together.
    int64_t interval = static_cast<int64_t>(fClient.options().keepAliveS * 1e6);
    // The first keep-alive is offset by (index % 100) steps of interval/400. With keepAliveS 30 a
    // step is 75 ms, so session 150 sends first at 30 s + 50 × 75 ms = 33.75 s.
    fNextKeepAliveMono = monoMicros() + interval + static_cast<int64_t>(fIndex % 100) * (interval / 400);
}

void LoadSession::readUdp(int fd, bool rtcp) {
    DatagramBatch& batch = fClient.batch();
    // At most four batches per event; an empty or failed read, or a batch that is not full, means
    // the socket is drained.
    for (int round = 0; round < 4; ++round) {
        batch.reset();
        int got = recvmmsg(fd, batch.headers.data(), DatagramBatch::kCount, MSG_DONTWAIT, nullptr);
        if (got <= 0) return;
        for (int i = 0; i < got; ++i) {
            // Datagram i sits in slot i of the client's shared batch, kSize bytes apart.
            const uint8_t* data = batch.data.data() + static_cast<size_t>(i) * DatagramBatch::kSize;
            size_t size = batch.headers[i].msg_len;
            if (rtcp) onRtcp(data, size);
            else onRtp(data, size, arrivalFromControl(batch.headers[i].msg_hdr));
        }
        if (got < static_cast<int>(DatagramBatch::kCount)) return;
    }
}

void LoadSession::onRtp(const uint8_t* data, size_t size, int64_t arrivalWallUs) {
    // A packet the receive stats reject counts nowhere.
    if (!fRtp.notePacket(data, size)) return;
    // The first-packet delay is taken once, and only after PLAY was sent.
    if (fFirstPacketUs < 0 && fPlaySentWallUs != 0) fFirstPacketUs = arrivalWallUs - fPlaySentWallUs;
    if (fProbe.started()) fProbe.notePacket(data, size, arrivalWallUs);
    if (fRole != Role::Steady) return;
    PictureSpread::Picture picture;
    // PictureSpread sees every packet of a steady session so its sequence tracking stays
    // continuous outside the window. Only pictures finished while measuring are reported.
    if (fSpread.notePacket(data, size, arrivalWallUs, picture) && fClient.measuring()) fClient.notePicture(picture);
    if (!fClient.measuring()) return;
    fClient.notePacket(size, arrivalWallUs);
    // A frame's latency is taken on its marker packet.
    if (!fRtp.lastMarker()) return;
    // A frame's latency: its last packet against the sender's clock.
    int64_t senderUs = 0;
    if (fRtp.senderWallUs(fRtp.lastTimestamp(), senderUs)) {
        fClient.noteLatency(arrivalWallUs - senderUs);
        if (fIndex == 0 && fClient.options().trace)
            fprintf(stderr, "trace: frame %u latency %.3f ms\n", fRtp.lastTimestamp(),
                    static_cast<double>(arrivalWallUs - senderUs) / 1000.0);
    }
    else if (fUnmapped.size() < kMaxUnmapped) fUnmapped.push_back({fRtp.lastTimestamp(), arrivalWallUs});
}

void LoadSession::onRtcp(const uint8_t* data, size_t size) {
    // The count of sender reports before and after shows whether this packet brought a new one;
    // that is used only for the trace.
    uint64_t reports = fRtp.senderReports();
    fRtp.noteRtcp(data, size);
    int64_t mapped = 0;
    if (fIndex == 0 && fClient.options().trace && fRtp.senderReports() != reports && fRtp.senderWallUs(0, mapped))
        fprintf(stderr, "trace: SR at %lld, received %llu packets, RTP 0 maps to %lld\n",
                static_cast<long long>(wallMicros()), static_cast<unsigned long long>(fRtp.received()),
                static_cast<long long>(mapped));
    int64_t senderUs = 0;
    // Once a mapping exists, every held frame gets its latency and the list is emptied.
    if (fUnmapped.empty() || !fRtp.senderWallUs(0, senderUs)) return;
    for (const Unmapped& frame : fUnmapped) {
        fRtp.senderWallUs(frame.rtpTime, senderUs);
        fClient.noteLatency(frame.arrivalWallUs - senderUs);
    }
    fUnmapped.clear();
}

bool LoadSession::sendRequest(const char* method, const std::string& url, const std::string& extraHeaders) {
    bool keepAlive = strcmp(method, "KEEPALIVE") == 0;
    // KEEPALIVE is internal: OPTIONS or GET_PARAMETER goes on the wire, while fPending keeps
    // "KEEPALIVE" so onResponse and tick recognise it.
    const char* wire = keepAlive ? (fClient.options().optionsKeepAlive ? "OPTIONS" : "GET_PARAMETER") : method;
    std::string request = std::string(wire) + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++fCSeq) +
                          "\r\nUser-Agent: nerivo-load\r\n";
    // The Session header is sent once SETUP has given an id.
    if (!fSessionId.empty()) request += "Session: " + fSessionId + "\r\n";
    request += extraHeaders + "\r\n";
    ssize_t sent = send(fControlFd, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // There is no send queue, so anything short of the whole request, including a partial send,
    // fails the session.
    if (sent != static_cast<ssize_t>(request.size())) {
        fail(std::string("cannot send ") + wire);
        return false;
    }
    // Only the pointer is kept, so the method must outlive the wait; every caller here passes a
    // literal.
    fPending = method;
    fPendingSinceMono = monoMicros();
    return true;
}

void LoadSession::tick(int64_t nowMono) {
    int64_t timeout = static_cast<int64_t>(fClient.options().requestTimeoutS * 1e6);
    bool waiting = fState == State::Connecting || fPending != nullptr;
    // The wait runs from the connect start or from the last request sent.
    if (waiting && nowMono - fPendingSinceMono > timeout) {
        // An unanswered TEARDOWN still ends the session as Closed, not Failed.
        if (fState == State::TearingDown) {
            setState(State::Closed);
            closeSockets();
            return;
        }
        if (fPending != nullptr && strcmp(fPending, "KEEPALIVE") == 0) {
            // Clearing it lets the next keep-alive go out.
            fPending = nullptr;  // counted as unanswered; the stream goes on
        } else {
            return fail(std::string("no answer to ") + (fPending != nullptr ? fPending : "connect"));
        }
    }
    if (fState == State::Playing && fPending == nullptr && nowMono >= fNextKeepAliveMono) {
        // The next time advances from the scheduled time, not from now, so the keep-alives keep
        // their grid.
        fNextKeepAliveMono += static_cast<int64_t>(fClient.options().keepAliveS * 1e6);
        sendRequest("KEEPALIVE", fUrl, "");
    }
}

void LoadSession::teardown() {
    // A session still setting up at the end counts as failed. Waiting and ended sessions are left
    // as they are.
    if (fState != State::Playing) {
        if (settingUp()) fail("still setting up at the end");
        return;
    }
    // An outstanding keep-alive is dropped so TEARDOWN becomes the pending request and its answer
    // closes the session.
    fPending = nullptr;
    setState(State::TearingDown);
    sendRequest("TEARDOWN", fUrl, "");
}

void LoadSession::fail(const std::string& why) {
    if (fState == State::Failed || fState == State::Closed) return;
    // Only the first reason is kept; an ended session is not changed.
    if (fFailure.empty()) fFailure = why;
    setState(State::Failed);
    fPending = nullptr;
    closeSockets();
}

void LoadSession::closeSockets() {
    for (int* fd : {&fControlFd, &fRtpFd, &fRtcpFd}) {
        if (*fd >= 0) {
            // Each descriptor leaves the epoll set before it is closed and is set to -1, so later
            // calls, such as the destructor's, do nothing.
            epoll_ctl(fClient.epollFd(), EPOLL_CTL_DEL, *fd, nullptr);
            close(*fd);
            *fd = -1;
        }
    }
}
