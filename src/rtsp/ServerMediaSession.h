// A named media session (one stream name) and the abstract track interface
// the RTSP server talks to.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "event/Medium.h"

class ServerMediaSession;
class TCPStreamSocket;

// What a client's stream of one track is set up with, and what the track
// answers. The stream socket is the RTSP connection's; it outlives the
// stream (a connection ends its streams before its socket goes).
struct StreamParameters {
    // The client: IPv4 address in network order; for UDP its ports (host order).
    uint32_t clientAddress = 0;
    uint16_t clientRTPPort = 0;
    uint16_t clientRTCPPort = 0;
    // Interleaved delivery: the connection's stream socket (null for UDP)
    // and the channel ids on it.
    TCPStreamSocket* tcpSocket = nullptr;
    uint8_t rtpChannelId = 0;
    uint8_t rtcpChannelId = 0;
    // Answered by the track: its ports, and the stream's token (null when
    // the stream could not be set up).
    uint16_t serverRTPPort = 0;
    uint16_t serverRTCPPort = 0;
    void* streamToken = nullptr;
};

// One track of a session. OnDemandServerMediaSubsession implements it with
// the RTP stack; tests implement it directly.
class ServerMediaSubsession : public Medium {
public:
    // Numbered from 1 in the order the tracks were added.
    unsigned trackNumber() const { return fTrackNumber; }
    // "track%d" with the track number.
    char const* trackId() const { return fTrackId; }
    ServerMediaSession* parentSession() const { return fParentSession; }

    // The track's SDP lines, from "m=" through "a=control:"; null when the
    // track cannot be described (it is then left out of the description).
    virtual char const* sdpLines() = 0;
    // Whether sdpLines() can answer now. A track whose lines wait for media
    // (an a=fmtp line from in-band parameter sets) begins that wait at the
    // first call, answers false (sdpLinesPending() true) until it ends, and then
    // tells its session through sdpLinesDone(). Default: always ready.
    virtual bool sdpLinesReady() { return true; }
    virtual bool sdpLinesPending() const { return false; }

    // Prepares the client's stream from the client's half of `parameters`
    // and fills in the track's half.
    virtual void getStreamParameters(unsigned clientSessionId, StreamParameters& parameters) = 0;
    // Starts sending to the client. rtcpRRHandler(rtcpRRHandlerClientData) is
    // called for each RTCP receiver report of the client.
    virtual void startStream(unsigned clientSessionId, void* streamToken,
                             TaskFunc* rtcpRRHandler, void* rtcpRRHandlerClientData,
                             uint16_t& rtpSeqNum, uint32_t& rtpTimestamp) = 0;
    virtual void pauseStream(unsigned clientSessionId, void* streamToken);
    // Live tracks cannot seek; seekNPT is left as it is.
    virtual void seekStream(unsigned clientSessionId, void* streamToken, double& seekNPT);
    // Ends the client's stream and clears the token.
    virtual void deleteStream(unsigned clientSessionId, void*& streamToken);
    // Seconds; 0 for a live track.
    virtual float duration() const { return 0.0f; }

protected:
    explicit ServerMediaSubsession(UsageEnvironment& env);
    ~ServerMediaSubsession() override;
    // The wait begun by sdpLinesReady() has ended; from the event loop.
    void sdpLinesDone();

private:
    friend class ServerMediaSession;
    void attach(ServerMediaSession* parent, unsigned trackNumber);

    ServerMediaSession* fParentSession = nullptr;
    unsigned fTrackNumber = 0;
    char fTrackId[20] = "";
};

// Told when a session's description no longer waits for a track.
class DescriptionWaiter {
public:
    // Once per wait, from the event loop: every track can be described now,
    // or the session is being destroyed (it must not be used any more).
    virtual void descriptionDone() = 0;

protected:
    ~DescriptionWaiter() = default;
};

class ServerMediaSession : public Medium {
public:
    // Null strings are taken as empty.
    static ServerMediaSession* createNew(UsageEnvironment& env, char const* streamName,
                                         char const* info, char const* description);

    bool isServerMediaSession() const override { return true; }

    char const* streamName() const { return fStreamName.c_str(); }
    char const* info() const { return fInfo.c_str(); }
    char const* description() const { return fDescription.c_str(); }

    // Takes ownership; false (nothing taken) for null or a subsession that
    // already belongs to a session.
    bool addSubsession(ServerMediaSubsession* subsession);
    unsigned numSubsessions() const { return static_cast<unsigned>(fSubsessions.size()); }
    // Index from 0; null when out of range.
    ServerMediaSubsession* subsession(unsigned index) const;
    // By "trackN" (null when none).
    ServerMediaSubsession* lookupByTrackId(char const* trackId) const;

    // Whether every track can be described now; tracks that must wait for
    // media begin their wait (see ServerMediaSubsession::sdpLinesReady).
    bool readyToDescribe();
    // A track's description waits: requests that need it wait too.
    bool descriptionPending() const;
    // The waiter is told once when no track waits any more (or the session
    // goes); removing one that is not listed does nothing.
    void addDescriptionWaiter(DescriptionWaiter* waiter);
    void removeDescriptionWaiter(DescriptionWaiter* waiter);

    // The SDP description; serverAddress (IPv4, network order) goes into the
    // "o=" line. Tracks whose sdpLines() is null are left out.
    std::string generateSDPDescription(uint32_t serverAddress);

    // Client sessions that have set this session up.
    unsigned referenceCount() const { return fReferenceCount; }
    void incrementReferenceCount() {
        ++fReferenceCount;
        fHasBeenSetUp = true;
    }
    void decrementReferenceCount() {
        if (fReferenceCount > 0) --fReferenceCount;
    }
    // Whether any client session has ever set it up.
    bool hasBeenSetUp() const { return fHasBeenSetUp; }

    // Longest duration of its tracks (0: live).
    float duration() const;

protected:
    ServerMediaSession(UsageEnvironment& env, char const* streamName, char const* info,
                       char const* description);
    // Tells the waiters, then closes every subsession.
    ~ServerMediaSession() override;

private:
    friend class RTSPServer;
    friend class ServerMediaSubsession;
    std::string rangeLine() const;
    void trackDescribed();
    void releaseDescriptionWaiters();

    std::string fStreamName;
    std::string fInfo;
    std::string fDescription;
    std::vector<ServerMediaSubsession*> fSubsessions;
    struct timeval fCreationTime;
    unsigned fReferenceCount = 0;
    std::vector<DescriptionWaiter*> fDescriptionWaiters;

    // Kept by the server: requests in progress that use the session (it is
    // not destroyed under them), and whether it is in the server's table.
    // An unregistered session goes as soon as nothing uses it; a registered
    // one once it has been set up and its count drops to 0.
    unsigned fHoldCount = 0;
    bool fRegistered = false;
    bool fHasBeenSetUp = false;
};
