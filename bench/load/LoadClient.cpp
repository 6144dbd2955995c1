/*
 * Runs a load benchmark against a streaming server. The constructor builds the main sessions, the
 * joiners and the churner slots. run() then loops on one epoll instance: it hands ready events to
 * the sessions, ticks them every 0.1 s and moves through the phases Setup, Settle, Warmup, Window,
 * Teardown and Done. Sessions call back into the client to get UDP port pairs and the shared
 * datagram batch, and to count packets, latency and pictures. At each edge of the window it
 * snapshots the main sessions' RTP counters and the server's process figures, and report() prints
 * the differences as JSON on stdout and as one summary line on stderr.
 */
#include "LoadClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "BenchClock.h"
#include "DescribeVisit.h"
#include "LoadSession.h"

namespace {

// Each UDP socket asks for 4 MiB of receive buffer, so bursts from many streams can wait in the
// kernel until the loop reads them.
constexpr int kUdpReceiveBuffer = 4 << 20;
// run() calls tickSessions at most once per 100 000 µs, which is 0.1 s.
constexpr int64_t kTickUs = 100000;
// The Teardown phase ends after 5 s even if some sessions still report TearingDown.
constexpr int64_t kTeardownWaitUs = 5000000;
// The window waits at most this long past its duration for joiners.
constexpr int64_t kJoinOvertimeUs = 30000000;
// A churner that has left is followed by the next after [gap, 2 gap).
constexpr double kChurnGapS = 0.1;

// Returns -1 if socket or bind fails, so openUdpPair simply moves on to the next pair when a port
// is taken. Failures of the buffer and timestamp options are ignored.
int openBoundUdp(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    int size = kUdpReceiveBuffer;
    // Root may go past rmem_max; otherwise the kernel caps the request.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    int one = 1;
    // SO_TIMESTAMPNS makes the kernel attach each datagram's arrival time as a control message,
    // which is why each batch slot has 64 control bytes.
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    return fd;
}

// A text fit for a JSON string.
std::string quoted(const std::string& text) {
    std::string result;
    // Quotes, backslashes and control characters are each replaced by a single quote rather than
    // escaped, so the text can sit inside a JSON string. Other bytes pass through unchanged.
    for (char c : text) result += (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '\'' : c;
    return result;
}

// Returns the value at rank fraction of a sorted copy: index = floor(fraction × n), clamped to n −
// 1. With n = 10, 0.5 gives index 5 (the upper middle), 0.99 gives 9, and 1.0 gives 10, clamped to
// 9, the maximum. Empty input gives 0.
double median(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size()));
    return values[std::min(index, values.size() - 1)];
}

}  // namespace

// Allocates one block of kCount slots of kSize bytes, plus 64 control bytes per slot; reset() then
// points the headers and vectors into these blocks.
DatagramBatch::DatagramBatch()
    : data(static_cast<size_t>(kCount) * kSize), control(static_cast<size_t>(kCount) * 64), headers(kCount),
      vectors(kCount) {
    reset();
}

// Slot i reads into data[i × kSize] with its control area at control[i × 64]. The memset also
// clears msg_name, so sender addresses are not collected.
void DatagramBatch::reset() {
    for (unsigned i = 0; i < kCount; ++i) {
        vectors[i].iov_base = data.data() + static_cast<size_t>(i) * kSize;
        vectors[i].iov_len = kSize;
        msghdr& header = headers[i].msg_hdr;
        memset(&header, 0, sizeof header);
        header.msg_iov = &vectors[i];
        header.msg_iovlen = 1;
        header.msg_control = control.data() + static_cast<size_t>(i) * 64;
        header.msg_controllen = 64;
        headers[i].msg_len = 0;
    }
}

// Session indices run 0..clients−1 for the main sessions, then the joiners, then the churners (set
// in churn). URLs are dealt round-robin: with 3 URLs and 5 clients, the clients get URLs 0, 1, 2,
// 0, 1, and the joiners also start from URL 0.
LoadClient::LoadClient(const LoadOptions& options) : fOptions(options), fNextPort(options.udpBase) {
    // A failed epoll_create1 leaves fEpoll negative; run() reports it.
    fEpoll = epoll_create1(EPOLL_CLOEXEC);
    for (unsigned i = 0; i < fOptions.clients; ++i)
        fSessions.push_back(std::make_unique<LoadSession>(*this, i, fOptions.urls[i % fOptions.urls.size()]));
    for (unsigned i = 0; i < fOptions.joiners; ++i)
        fJoiners.push_back(std::make_unique<LoadSession>(*this, fOptions.clients + i,
                                                         fOptions.urls[i % fOptions.urls.size()],
                                                         LoadSession::Role::Joiner));
    // Churners prefer URLs that no client uses. With 5 URLs and 2 clients, spare = 3, so churners
    // 0–3 take URLs 2, 3, 4, 2. With no spare URLs they share all URLs round-robin.
    size_t urls = fOptions.urls.size();
    size_t spare = urls > fOptions.clients ? urls - fOptions.clients : 0;
    for (unsigned i = 0; i < fOptions.churners; ++i) {
        // A slot starts with no session and counted = true, so churn() skips the end-counting and
        // waits until nextMono before creating its first session.
        Churner churner;
        churner.url = spare > 0 ? fOptions.urls[fOptions.clients + i % spare] : fOptions.urls[i % urls];
        fChurners.push_back(std::move(churner));
    }
}

// Sessions, joiners and churners are destroyed while the epoll descriptor is still open; it is
// closed last.
LoadClient::~LoadClient() {
    fSessions.clear();
    fJoiners.clear();
    fChurners.clear();
    if (fEpoll >= 0) close(fEpoll);
}

// Pairs are tried upward from fNextPort in steps of two and never reused within a run. An odd
// start is rounded up to even. For example, udpBase 5001 first tries 5002/5003; if 5003 is taken,
// 5002 is closed and 5004/5005 is tried next. Returns false once the port reaches 65534.
bool LoadClient::openUdpPair(int& rtpFd, int& rtcpFd, uint16_t& port) {
    if (fNextPort % 2 != 0) ++fNextPort;
    while (fNextPort < 65534) {
        uint16_t candidate = fNextPort;
        fNextPort = static_cast<uint16_t>(fNextPort + 2);
        int rtp = openBoundUdp(candidate);
        if (rtp < 0) continue;
        int rtcp = openBoundUdp(static_cast<uint16_t>(candidate + 1));
        if (rtcp < 0) {
            close(rtp);
            continue;
        }
        rtpFd = rtp;
        rtcpFd = rtcp;
        port = candidate;
        return true;
    }
    return false;
}

// The bucket is whole seconds since the window opened, clamped to the vector's range. With 11
// buckets, an arrival at 12.3 s lands in bucket 10, and one before the window start lands in
// bucket 0.
void LoadClient::notePacket(size_t bytes, int64_t arrivalWallUs) {
    ++fPackets;
    fBytes += bytes;
    int64_t second = (arrivalWallUs - fWindowStartWallUs) / 1000000;
    if (second < 0) second = 0;
    if (static_cast<size_t>(second) >= fPacketsPerSecond.size()) second = static_cast<int64_t>(fPacketsPerSecond.size()) - 1;
    ++fPacketsPerSecond[static_cast<size_t>(second)];
    fBytesPerSecond[static_cast<size_t>(second)] += bytes;
}

void LoadClient::noteLatency(int64_t micros) { fLatency.add(micros); }

// Every picture counts toward units per picture; only key pictures add their spread and last-start
// time to the two histograms.
void LoadClient::notePicture(const PictureSpread::Picture& picture) {
    ++fPictures;
    fPictureUnits += picture.units;
    if (!picture.key) return;
    fKeySpread.add(picture.spreadUs);
    fKeyLastStart.add(picture.lastStartUs);
}

// Does nothing unless --window-signals was given and a server PID is known.
void LoadClient::signalServer(int signal) const {
    if (fOptions.windowSignals && fOptions.serverPid > 0) kill(fOptions.serverPid, signal);
}

// Each churner slot: a session plays for its life and tears down; once it has
// ended (or failed: a channel reset ends it early) the next comes after a gap.
// Sessions are replaced here, between epoll batches, never while one of
// their events is handled.
void LoadClient::churn(int64_t nowMono) {
    // With churn-life 2, a life lasts [2, 4) s; a gap always lasts [0.1, 0.2) s.
    std::uniform_real_distribution<double> life(fOptions.churnLifeS, 2 * fOptions.churnLifeS);
    std::uniform_real_distribution<double> gap(kChurnGapS, 2 * kChurnGapS);
    for (size_t i = 0; i < fChurners.size(); ++i) {
        Churner& churner = fChurners[i];
        LoadSession* session = churner.session.get();
        // A live session is asked to leave only once it is Playing and past its life; one still
        // setting up or tearing down is left alone.
        if (session != nullptr && !session->ended()) {
            if (session->state() == LoadSession::State::Playing && nowMono >= churner.nextMono) session->teardown();
            continue;
        }
        // counted makes each end count once and draws exactly one gap for it. A fresh slot starts
        // counted, so session is never null here.
        if (!churner.counted) {
            churner.counted = true;
            if (session->state() == LoadSession::State::Failed) {
                ++fChurnFailed;
                if (fChurnFailure.empty()) fChurnFailure = session->failure();
            }
            churner.nextMono = nowMono + static_cast<int64_t>(gap(fChurnRandom) * 1e6);
        }
        if (nowMono < churner.nextMono) continue;
        // The index is fixed per slot, so every replacement in a slot reuses it.
        unsigned index = fOptions.clients + fOptions.joiners + static_cast<unsigned>(i);
        churner.session = std::make_unique<LoadSession>(*this, index, churner.url, LoadSession::Role::Churner);
        // The new session's end is not yet counted, and nextMono now means its leave time.
        churner.counted = false;
        churner.nextMono = nowMono + static_cast<int64_t>(life(fChurnRandom) * 1e6);
        ++fChurnStarted;
        // Churner set-ups share fSettingUp with the main sessions; noteSetupFinished lowers it
        // again.
        ++fSettingUp;
        churner.session->begin();
    }
}

// Returns 1 if epoll could not be created or a DESCRIBE-only visit failed. Each pass waits at most
// 10 ms for events, so ticks and phase checks keep running when the sessions are quiet.
int LoadClient::run() {
    if (fEpoll < 0) {
        fprintf(stderr, "nerivo-load: epoll_create1: %s\n", strerror(errno));
        return 1;
    }
    // The visit runs only when describe-before is above zero.
    if (fOptions.describeBeforeS > 0 && !visitFirst()) return 1;
    fStartMono = monoMicros();
    fPhaseStartMono = fStartMono;
    while (fPhase != Phase::Done) {
        if (fPhase == Phase::Setup) startSessions();
        loopOnce(10);
        int64_t now = monoMicros();
        // fLastTickMono starts at 0, so the first pass ticks at once.
        if (now - fLastTickMono >= kTickUs) {
            fLastTickMono = now;
            tickSessions();
        }
        advancePhase();
    }
    report();
    return 0;
}

// Each URL gets a DESCRIBE alone; the sessions start the given time later.
bool LoadClient::visitFirst() {
    // Stops at the first URL whose visit fails. fVisitStatus keeps the highest status seen.
    for (const std::string& url : fOptions.urls) {
        std::string error;
        int status = describeVisit(url, fOptions.requestTimeoutS, error);
        if (status < 0) {
            fprintf(stderr, "nerivo-load: DESCRIBE-only visit to %s: %s\n", url.c_str(), error.c_str());
            return false;
        }
        if (status > fVisitStatus) fVisitStatus = status;
    }
    // Blocking sleep; no session has begun yet, so nothing is waiting on the loop.
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(fOptions.describeBeforeS * 1e6)));
    return true;
}

// Starts at most one joiner per call, then draws the next gap in [joinGap, 2 joinGap). With
// join-gap 1.5, the next joiner comes 1.5–3 s later.
void LoadClient::startDueJoiner(int64_t nowMono) {
    if (fNextJoiner >= fJoiners.size() || nowMono < fNextJoinMono) return;
    // Joiners are counted in fSettingUp but are not held back by setupConcurrency.
    ++fSettingUp;
    fJoiners[fNextJoiner++]->begin();
    std::uniform_real_distribution<double> gap(fOptions.joinGapS, 2 * fOptions.joinGapS);
    fNextJoinMono = nowMono + static_cast<int64_t>(gap(fJoinRandom) * 1e6);
}

// Every joiner came, and each has been probed for its first seconds (or gave up).
bool LoadClient::joinersProbed() const {
    // Failed joiners are skipped. Every other joiner must have started its probe and played at
    // least --early seconds by wall clock; with early 3, a joiner that began playing 2 s ago keeps
    // the window open.
    if (fNextJoiner < fJoiners.size()) return false;
    int64_t now = wallMicros();
    for (const auto& joiner : fJoiners) {
        if (joiner->state() == LoadSession::State::Failed) continue;
        const FirstPictureProbe& probe = joiner->probe();
        if (!probe.started() || now - probe.playWallUs() < static_cast<int64_t>(fOptions.earlyS * 1e6)) return false;
    }
    return true;
}

// Called on every pass during Setup, so it tops up as noteSetupFinished lowers fSettingUp. With
// concurrency 4 and 10 sessions, 4 begin at once and each later one begins as an earlier set-up
// finishes.
void LoadClient::startSessions() {
    while (fSettingUp < fOptions.setupConcurrency && fNextToStart < fSessions.size()) {
        ++fSettingUp;
        fSessions[fNextToStart++]->begin();
    }
}

void LoadClient::loopOnce(int timeoutMs) {
    epoll_event events[256];
    // Each registered event's data.ptr must be an EventTag naming its session and descriptor kind.
    // At most 256 events are handled per wait, and an error (-1) handles none.
    int count = epoll_wait(fEpoll, events, 256, timeoutMs);
    for (int i = 0; i < count; ++i) {
        auto* tag = static_cast<EventTag*>(events[i].data.ptr);
        tag->session->handleEvent(tag->kind, events[i].events);
    }
}

// Joiners and churners are ticked with the main sessions; churn slots without a session are
// skipped.
void LoadClient::tickSessions() {
    int64_t now = monoMicros();
    for (auto& session : fSessions) session->tick(now);
    for (auto& joiner : fJoiners) joiner->tick(now);
    for (auto& churner : fChurners)
        if (churner.session) churner.session->tick(now);
    if (fChurning) churn(now);
}

// Only Playing main sessions with no first packet hold Settle back; failed or abandoned ones do
// not.
bool LoadClient::allDelivering() const {
    for (const auto& session : fSessions)
        if (session->state() == LoadSession::State::Playing && !session->hasFirstPacket()) return false;
    return true;
}

bool LoadClient::teardownFinished() const {
    for (const auto& session : fSessions)
        if (session->state() == LoadSession::State::TearingDown) return false;
    for (const auto& joiner : fJoiners)
        if (joiner->state() == LoadSession::State::TearingDown) return false;
    for (const auto& churner : fChurners)
        if (churner.session && churner.session->state() == LoadSession::State::TearingDown) return false;
    return true;
}

// Each phase returns early until its exit condition holds. A transition resets fPhaseStartMono, so
// inPhase restarts at zero.
void LoadClient::advancePhase() {
    int64_t now = monoMicros();
    int64_t inPhase = now - fPhaseStartMono;
    switch (fPhase) {
    case Phase::Setup: {
        bool allStarted = fNextToStart == fSessions.size() && fSettingUp == 0;
        // Setup ends once every session has begun and none is still setting up, or when
        // setup-timeout passes; sessions still setting up or Waiting are then abandoned.
        if (!allStarted && inPhase < static_cast<int64_t>(fOptions.setupTimeoutS * 1e6)) return;
        for (auto& session : fSessions)
            if (session->settingUp() || session->state() == LoadSession::State::Waiting)
                session->abandon("not playing before the set-up time-out");
        fSetupSeconds = static_cast<double>(inPhase) / 1e6;
        fPhase = Phase::Settle;
        fPhaseStartMono = now;
        return;
    }
    case Phase::Settle:
        // Settle ends when every playing session has a first packet, or after settleS.
        if (!allDelivering() && inPhase < static_cast<int64_t>(fOptions.settleS * 1e6)) return;
        fPhase = Phase::Warmup;
        fPhaseStartMono = now;
        // The first churners come one by one over a life, not all at once.
        for (size_t i = 0; i < fChurners.size(); ++i)
            fChurners[i].nextMono = now + static_cast<int64_t>(fOptions.churnLifeS * 1e6 * static_cast<double>(i) /
                                                               static_cast<double>(fChurners.size()));
        fChurning = true;
        return;
    case Phase::Warmup:
        if (inPhase < static_cast<int64_t>(fOptions.warmupS * 1e6)) return;
        openWindow();
        return;
    case Phase::Window: {
        startDueJoiner(now);
        int64_t duration = static_cast<int64_t>(fOptions.durationS * 1e6);
        // The window stays open for its duration, then up to 30 s longer while any joiner is
        // unprobed. closeWindow runs before any teardown, so its snapshots are taken before
        // sessions start leaving.
        if (inPhase < duration || (!joinersProbed() && inPhase < duration + kJoinOvertimeUs)) return;
        closeWindow();
        for (auto& session : fSessions) session->teardown();
        for (auto& joiner : fJoiners) joiner->teardown();
        for (auto& churner : fChurners)
            if (churner.session) churner.session->teardown();
        fPhase = Phase::Teardown;
        fPhaseStartMono = now;
        return;
    }
    case Phase::Teardown:
        // Done comes when no session is tearing down, or after 5 s.
        if (teardownFinished() || inPhase > kTeardownWaitUs) fPhase = Phase::Done;
        return;
    case Phase::Done: return;
    }
}

void LoadClient::openWindow() {
    // One bucket per started second plus one: duration 10.0 gives 11 buckets and 10.2 gives 12.
    // notePacket clamps later arrivals into the last bucket.
    size_t seconds = static_cast<size_t>(std::ceil(fOptions.durationS)) + 1;
    fPacketsPerSecond.assign(seconds, 0);
    fBytesPerSecond.assign(seconds, 0);
    fSeqAtStart.clear();
    fGapsAtStart.clear();
    fPlayingAtStart = 0;
    // Only main sessions are snapshotted, so joiners and churners stay out of the loss and gap
    // figures.
    for (const auto& session : fSessions) {
        fSeqAtStart.push_back(session->rtp().snapshot());
        fGapsAtStart.push_back(session->rtp().gapEvents());
        if (session->state() == LoadSession::State::Playing) ++fPlayingAtStart;
    }
    fServerAtStart = sampleProcess(fOptions.serverPid);
    fOwnCpuAtStart = ownCpuSeconds();
    // Wall time is the base for packet arrival buckets; monotonic time measures the window's
    // length.
    fWindowStartWallUs = wallMicros();
    fWindowStartMono = monoMicros();
    fPhase = Phase::Window;
    signalServer(SIGUSR1);
    fPhaseStartMono = fWindowStartMono;
    std::uniform_real_distribution<double> gap(fOptions.joinGapS, 2 * fOptions.joinGapS);
    // The first joiner comes one drawn gap after the window opens.
    fNextJoinMono = fWindowStartMono + static_cast<int64_t>(gap(fJoinRandom) * 1e6);
}

void LoadClient::closeWindow() {
    signalServer(SIGUSR2);
    // No new churners start after the window closes; those already running stay until the general
    // teardown.
    fChurning = false;
    fWindowSeconds = static_cast<double>(monoMicros() - fWindowStartMono) / 1e6;
    fServerAtEnd = sampleProcess(fOptions.serverPid);
    fOwnCpuAtEnd = ownCpuSeconds();
    fSeqAtEnd.clear();
    fGapsAtEnd.clear();
    fReportsAtEnd.clear();
    // Entries line up by index with fSessions and with the start snapshots, which report() relies
    // on.
    for (const auto& session : fSessions) {
        fSeqAtEnd.push_back(session->rtp().snapshot());
        fGapsAtEnd.push_back(session->rtp().gapEvents());
        fReportsAtEnd.push_back(session->rtp().senderReports());
    }
}

void LoadClient::report() const {
    // Loss comes from the per-session differences between the end and start sequence snapshots.
    // noReport counts sessions that received packets but had no sender report by the window's end.
    // noFirst counts sessions without a first packet that have not failed.
    uint64_t expected = 0, received = 0, gaps = 0;
    unsigned failed = 0, noFirst = 0, noReport = 0, closedClean = 0;
    uint64_t keepAlives = 0;
    std::vector<double> firstPacketMs;
    std::string firstFailure;
    for (size_t i = 0; i < fSessions.size(); ++i) {
        const LoadSession& session = *fSessions[i];
        if (i < fSeqAtEnd.size()) {
            expected += fSeqAtEnd[i].expected - fSeqAtStart[i].expected;
            received += fSeqAtEnd[i].received - fSeqAtStart[i].received;
            gaps += fGapsAtEnd[i] - fGapsAtStart[i];
            if (fReportsAtEnd[i] == 0 && session.rtp().received() > 0) ++noReport;
        }
        if (session.state() == LoadSession::State::Failed) {
            ++failed;
            if (firstFailure.empty()) firstFailure = session.failure();
        }
        if (session.state() == LoadSession::State::Closed) ++closedClean;
        keepAlives += session.keepAlivesAnswered();
        if (session.hasFirstPacket()) firstPacketMs.push_back(static_cast<double>(session.firstPacketDelayUs()) / 1000.0);
        else if (session.state() != LoadSession::State::Failed) ++noFirst;
    }
    // Lost is clamped at zero when more packets arrived than were expected.
    uint64_t lost = expected > received ? expected - received : 0;
    double lossPct = expected == 0 ? 0 : 100.0 * static_cast<double>(lost) / static_cast<double>(expected);
    // -1 marks server CPU as unknown when either sample is invalid. A zero window is treated as 1
    // s. For example, 1.25e9 bytes over 10 s gives 1000 Mbit/s.
    double serverCpu = fServerAtStart.valid && fServerAtEnd.valid ? fServerAtEnd.cpuSeconds - fServerAtStart.cpuSeconds : -1;
    double window = fWindowSeconds > 0 ? fWindowSeconds : 1;
    double mbps = static_cast<double>(fBytes) * 8 / window / 1e6;
    double gib = static_cast<double>(fBytes) / (1024.0 * 1024.0 * 1024.0);
    double cpuPerGib = serverCpu >= 0 && gib > 0 ? serverCpu / gib : -1;
    std::string perSecond;
    for (size_t i = 0; i < fPacketsPerSecond.size(); ++i) {
        if (!perSecond.empty()) perSecond += ",";
        perSecond += "[" + std::to_string(fPacketsPerSecond[i]) + "," + std::to_string(fBytesPerSecond[i]) + "]";
    }
    std::string quotedFailure = quoted(firstFailure);
    // client_cpu_s covers only the window, while client_cpu_total_s is this process's CPU time up
    // to the report.
    printf("{\"label\":\"%s\",\"transport\":\"%s\",\"clients\":%u,\"streams\":%zu,\"playing\":%u,\"failed\":%u,"
           "\"closed\":%u,\"keepalives\":%llu,\"setup_s\":%.3f,\"window_s\":%.3f,\"packets\":%llu,\"bytes\":%llu,\"mbps\":%.3f,"
           "\"expected\":%llu,\"lost\":%llu,\"loss_pct\":%.4f,\"gap_events\":%llu,"
           "\"lat_samples\":%llu,\"lat_p50_ms\":%.3f,\"lat_p99_ms\":%.3f,\"lat_min_ms\":%.3f,\"lat_max_ms\":%.3f,"
           "\"first_p50_ms\":%.3f,\"first_p99_ms\":%.3f,\"first_max_ms\":%.3f,\"no_first\":%u,\"no_sr\":%u,"
           "\"server_cpu_s\":%.3f,\"server_cpu_pct\":%.2f,\"server_cpu_s_per_gib\":%.3f,\"server_hwm_kb\":%llu,"
           "\"server_rss_kb\":%llu,\"client_cpu_s\":%.3f,\"client_cpu_total_s\":%.3f,\"first_failure\":\"%s\","
           "\"visit_status\":%d,\"pictures_n\":%llu,\"units_per_picture\":%.3f,\"kp_n\":%llu,"
           "\"kp_spread_p50_ms\":%.3f,\"kp_spread_max_ms\":%.3f,\"kp_last_start_p50_ms\":%.3f,"
           "\"kp_last_start_max_ms\":%.3f,\"churn_started\":%u,\"churn_played\":%u,\"churn_failed\":%u,"
           "\"churn_failure\":\"%s\",\"pictures\":[%s],\"per_second\":[%s]}\n",
           fOptions.label.c_str(), fOptions.transport == LoadTransport::Tcp ? "tcp" : "udp", fOptions.clients,
           fOptions.urls.size(), fPlayingAtStart, failed, closedClean, static_cast<unsigned long long>(keepAlives),
           fSetupSeconds, fWindowSeconds,
           static_cast<unsigned long long>(fPackets), static_cast<unsigned long long>(fBytes), mbps,
           static_cast<unsigned long long>(expected), static_cast<unsigned long long>(lost), lossPct,
           static_cast<unsigned long long>(gaps), static_cast<unsigned long long>(fLatency.count()),
           fLatency.percentileMs(0.5), fLatency.percentileMs(0.99), fLatency.minMs(), fLatency.maxMs(),
           median(firstPacketMs, 0.5), median(firstPacketMs, 0.99), median(firstPacketMs, 1.0), noFirst, noReport,
           serverCpu, serverCpu >= 0 ? 100.0 * serverCpu / window : -1.0, cpuPerGib,
           static_cast<unsigned long long>(fServerAtEnd.peakRssKb), static_cast<unsigned long long>(fServerAtEnd.rssKb),
           fOwnCpuAtEnd - fOwnCpuAtStart, ownCpuSeconds(), quotedFailure.c_str(), fVisitStatus,
           static_cast<unsigned long long>(fPictures),
           fPictures == 0 ? 0.0 : static_cast<double>(fPictureUnits) / static_cast<double>(fPictures),
           static_cast<unsigned long long>(fKeySpread.count()), fKeySpread.percentileMs(0.5), fKeySpread.maxMs(),
           fKeyLastStart.percentileMs(0.5), fKeyLastStart.maxMs(), fChurnStarted, fChurnPlayed, fChurnFailed,
           quoted(fChurnFailure).c_str(), picturesJson().c_str(), perSecond.c_str());
    // Flushing puts the JSON line out before the human line is written to stderr, even when stdout
    // is buffered.
    fflush(stdout);
    fprintf(stderr,
            "nerivo-load %s: %u/%u sessions playing (%u failed%s%s), %.1f s: %.1f Mbit/s, %llu packets, loss %.3f%% "
            "(%llu), latency p50 %.2f ms p99 %.2f ms (%llu frames), first packet p50 %.1f ms max %.1f ms, "
            "server CPU %.2f s (%.3f s/GiB), peak RSS %.1f MiB, own CPU %.2f s, key picture spread p50 %.3f ms "
            "max %.3f ms (%llu), %.2f units per picture%s%s\n",
            fOptions.label.c_str(), fPlayingAtStart, fOptions.clients, failed, firstFailure.empty() ? "" : ": ",
            firstFailure.c_str(), fWindowSeconds, mbps, static_cast<unsigned long long>(fPackets), lossPct,
            static_cast<unsigned long long>(lost), fLatency.percentileMs(0.5), fLatency.percentileMs(0.99),
            static_cast<unsigned long long>(fLatency.count()), median(firstPacketMs, 0.5), median(firstPacketMs, 1.0),
            serverCpu, cpuPerGib, static_cast<double>(fServerAtEnd.peakRssKb) / 1024.0, fOwnCpuAtEnd - fOwnCpuAtStart,
            fKeySpread.percentileMs(0.5), fKeySpread.maxMs(), static_cast<unsigned long long>(fKeySpread.count()),
            fPictures == 0 ? 0.0 : static_cast<double>(fPictureUnits) / static_cast<double>(fPictures),
            pictureSummary().c_str(), churnSummary().c_str());
}

namespace {

// Joins values with commas at three decimals; an empty vector gives an empty string, so the JSON
// array prints as [].
std::string numbers(const std::vector<double>& values) {
    std::string text;
    char item[32];
    for (double value : values) {
        snprintf(item, sizeof item, "%s%.3f", text.empty() ? "" : ",", value);
        text += item;
    }
    return text;
}

std::string pictureJson(const LoadSession& session) {
    // Builds one JSON object from the probe's figures for this session; the two per-second arrays
    // are appended after the fixed fields.
    FirstPictureProbe::Figures f = session.probe().figures(session.rtp());
    char head[512];
    snprintf(head, sizeof head,
             "{\"joiner\":%s,\"picture_ms\":%.3f,\"first_unit\":%d,\"first_key\":%s,\"mapped\":%s,"
             "\"first_lat_ms\":%.3f,\"first_age_ms\":%.3f,\"post_play_n\":%u,\"first_post_play_ms\":%.3f,"
             "\"post_play_p50_ms\":%.3f,\"post_play_max_ms\":%.3f,",
             session.joiner() ? "true" : "false", f.pictureMs, f.firstUnitType, f.firstUnitIsKey ? "true" : "false",
             f.mapped ? "true" : "false", f.firstLatencyMs, f.firstAgeAtPlayMs, f.postPlayFrames, f.firstPostPlayMs,
             f.postPlayP50Ms, f.postPlayMaxMs);
    return head + std::string("\"second_p50_ms\":[") + numbers(f.secondP50Ms) + "],\"second_max_ms\":[" +
           numbers(f.secondMaxMs) + "]}";
}

}  // namespace

// One entry per probed session: the main ones with --first-picture, then the joiners.
std::string LoadClient::picturesJson() const {
    // Lists main sessions first, then joiners; churners never appear. Sessions whose probe never
    // started are skipped.
    std::string list;
    for (const auto* group : {&fSessions, &fJoiners}) {
        for (const auto& session : *group) {
            if (!session->probe().started()) continue;
            if (!list.empty()) list += ",";
            list += pictureJson(*session);
        }
    }
    return list;
}

std::string LoadClient::pictureSummary() const {
    std::vector<double> pictures;
    unsigned probed = 0, keyFirst = 0;
    for (const auto* group : {&fSessions, &fJoiners}) {
        for (const auto& session : *group) {
            const FirstPictureProbe& probe = session->probe();
            if (!probe.started()) continue;
            ++probed;
            keyFirst += probe.firstUnitIsKey();
            // Only probes that saw a first picture (pictureUs ≥ 0) add a time, so the line shows
            // seen/probed counts.
            if (probe.pictureUs() >= 0) pictures.push_back(static_cast<double>(probe.pictureUs()) / 1000.0);
        }
    }
    // Returns an empty string when nothing was probed, so the stderr line leaves the part out.
    if (probed == 0) return "";
    char text[160];
    snprintf(text, sizeof text, "; first picture p50 %.1f ms max %.1f ms (%zu/%u), first unit a key unit %u/%u",
             median(pictures, 0.5), median(pictures, 1.0), pictures.size(), probed, keyFirst, probed);
    return text;
}

std::string LoadClient::churnSummary() const {
    if (fChurners.empty()) return "";
    char text[320];
    // The first churn failure is cut to fit the 320-byte buffer; the closing parenthesis is added
    // afterward.
    snprintf(text, sizeof text, "; churners: %u started, %u played, %u failed%s%s", fChurnStarted, fChurnPlayed,
             fChurnFailed, fChurnFailure.empty() ? "" : " (first: ", fChurnFailure.empty() ? "" : fChurnFailure.c_str());
    std::string result = text;
    if (!fChurnFailure.empty()) result += ")";
    return result;
}
