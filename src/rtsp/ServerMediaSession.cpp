/*
 * Keeps one stream name's tracks and builds its SDP description. Each added subsession is owned by
 * the session, numbered from 1 in order with a "trackN" id, and closed when the session is
 * destroyed. Describing can wait on media: readyToDescribe asks every track, a track whose wait
 * ends calls sdpLinesDone, which reaches trackDescribed, and once no track is pending every listed
 * DescriptionWaiter is told and dropped. generateSDPDescription then joins the session-level
 * lines, a range line from the longest track duration, and each track's own lines.
 */
#include "rtsp/ServerMediaSession.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "rtsp/ProductName.h"


// ---- ServerMediaSubsession ----

ServerMediaSubsession::ServerMediaSubsession(UsageEnvironment& env) : Medium(env) {}

ServerMediaSubsession::~ServerMediaSubsession() = default;

// A non-null fParentSession is what makes addSubsession refuse a second owner; number 3 gives the
// id "track3".
void ServerMediaSubsession::attach(ServerMediaSession* parent, unsigned trackNumber) {
    fParentSession = parent;
    fTrackNumber = trackNumber;
    snprintf(fTrackId, sizeof fTrackId, "track%u", trackNumber);
}

// A subsession that was never added has no session to tell, so the call does nothing.
void ServerMediaSubsession::sdpLinesDone() {
    if (fParentSession != nullptr) fParentSession->trackDescribed();
}

void ServerMediaSubsession::pauseStream(unsigned /*clientSessionId*/, void* /*streamToken*/) {}

void ServerMediaSubsession::seekStream(unsigned /*clientSessionId*/, void* /*streamToken*/,
                                       double& /*seekNPT*/) {}

// The base keeps no per-stream state, so ending a stream only clears the caller's token.
void ServerMediaSubsession::deleteStream(unsigned /*clientSessionId*/, void*& streamToken) {
    streamToken = nullptr;
}

// ---- ServerMediaSession ----

ServerMediaSession* ServerMediaSession::createNew(UsageEnvironment& env, char const* streamName,
                                                  char const* info, char const* description) {
    // nothrow: allocation failure yields null, which the caller must check.
    return new (std::nothrow) ServerMediaSession(env, streamName, info, description);
}

ServerMediaSession::ServerMediaSession(UsageEnvironment& env, char const* streamName,
                                       char const* info, char const* description)
    : Medium(env),
      fStreamName(streamName != nullptr ? streamName : ""),
      fInfo(info != nullptr ? info : ""),
      fDescription(description != nullptr ? description : "") {
    // The creation time becomes the session id in the "o=" line.
    gettimeofday(&fCreationTime, nullptr);
}

ServerMediaSession::~ServerMediaSession() {
    // Waiters learn of the session's end before its tracks are closed.
    releaseDescriptionWaiters();
    for (ServerMediaSubsession* subsession : fSubsessions) Medium::close(subsession);
}

bool ServerMediaSession::addSubsession(ServerMediaSubsession* subsession) {
    if (subsession == nullptr || subsession->fParentSession != nullptr) return false;
    fSubsessions.push_back(subsession);
    // The number is the size after the push, so the first track added is 1 and the third is 3.
    subsession->attach(this, static_cast<unsigned>(fSubsessions.size()));
    return true;
}

ServerMediaSubsession* ServerMediaSession::subsession(unsigned index) const {
    return index < fSubsessions.size() ? fSubsessions[index] : nullptr;
}

ServerMediaSubsession* ServerMediaSession::lookupByTrackId(char const* trackId) const {
    if (trackId == nullptr) return nullptr;
    for (ServerMediaSubsession* subsession : fSubsessions) {
        if (strcmp(subsession->trackId(), trackId) == 0) return subsession;
    }
    return nullptr;
}

bool ServerMediaSession::readyToDescribe() {
    // The call sits left of "&& ready", so a track that is not ready never stops later tracks
    // being asked; with no tracks the answer is true.
    bool ready = true;
    // Every track is asked, so that all waits begin at once.
    for (ServerMediaSubsession* subsession : fSubsessions) ready = subsession->sdpLinesReady() && ready;
    return ready;
}

// Unlike readyToDescribe, this only reads state and starts no wait.
bool ServerMediaSession::descriptionPending() const {
    for (ServerMediaSubsession* subsession : fSubsessions) {
        if (subsession->sdpLinesPending()) return true;
    }
    return false;
}

void ServerMediaSession::addDescriptionWaiter(DescriptionWaiter* waiter) {
    // A waiter already listed is not added again, so it is told once.
    if (std::find(fDescriptionWaiters.begin(), fDescriptionWaiters.end(), waiter) == fDescriptionWaiters.end())
        fDescriptionWaiters.push_back(waiter);
}

void ServerMediaSession::removeDescriptionWaiter(DescriptionWaiter* waiter) {
    // Erase-remove drops every copy of the waiter; one that is not listed leaves the list as it
    // was.
    fDescriptionWaiters.erase(std::remove(fDescriptionWaiters.begin(), fDescriptionWaiters.end(), waiter),
                              fDescriptionWaiters.end());
}

void ServerMediaSession::trackDescribed() {
    // Tracks finishing while others still wait release nobody; only the last one does.
    if (!descriptionPending()) releaseDescriptionWaiters();
}

void ServerMediaSession::releaseDescriptionWaiters() {
    std::vector<DescriptionWaiter*> waiters;
    // The list is emptied before any callback, so a waiter that adds or removes waiters from
    // descriptionDone changes the fresh list, not the one being walked.
    waiters.swap(fDescriptionWaiters);
    for (DescriptionWaiter* waiter : waiters) waiter->descriptionDone();
}

float ServerMediaSession::duration() const {
    float longest = 0.0f;
    for (ServerMediaSubsession* subsession : fSubsessions) {
        // Live tracks report 0, so tracks of 12.5 and 30 seconds give 30, and an all-live session
        // gives 0.
        if (subsession->duration() > longest) longest = subsession->duration();
    }
    return longest;
}

std::string ServerMediaSession::generateSDPDescription(uint32_t serverAddress) {
    in_addr address{};
    // serverAddress is already in network order and goes into s_addr unchanged.
    address.s_addr = serverAddress;
    char addressText[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &address, addressText, sizeof addressText);

    char origin[128];
    // The session id is seconds followed by microseconds padded to six digits: 12 s and 42 us give
    // "12000042"; the version is fixed at 1.
    snprintf(origin, sizeof origin, "o=- %ld%06ld %d IN IP4 %s\r\n",
             static_cast<long>(fCreationTime.tv_sec), static_cast<long>(fCreationTime.tv_usec), 1,
             addressText);

    std::string sdp;
    sdp.reserve(1024);
    sdp += "v=0\r\n";
    sdp += origin;
    sdp += "s=" + fDescription + "\r\n";
    sdp += "i=" + fInfo + "\r\n";
    sdp += "t=0 0\r\n";
    sdp += std::string("a=tool:") + kServerName + "\r\n";
    sdp += "a=type:broadcast\r\n";
    sdp += "a=control:*\r\n";
    sdp += rangeLine();
    // Tracks appear in the order they were added; one with null lines is left out.
    for (ServerMediaSubsession* subsession : fSubsessions) {
        char const* lines = subsession->sdpLines();
        if (lines != nullptr) sdp += lines;
    }
    return sdp;
}

std::string ServerMediaSession::rangeLine() const {
    float length = duration();
    // Live or unknown length gives an open range; 12.5 seconds gives "a=range:npt=0-12.500".
    if (length <= 0.0f) return "a=range:npt=0-\r\n";
    char line[64];
    snprintf(line, sizeof line, "a=range:npt=0-%.3f\r\n", length);
    return line;
}
