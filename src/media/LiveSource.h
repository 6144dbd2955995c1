// A channel's frames on the server thread: holds the channel's queues and
// makes at most one video and one audio stream source at a time. Tells the
// host once, at the first frame request, that the channel's frames are wanted.
// It also keeps the channel's live edge: a stream that starts reading begins
// at the newest queued key picture, and audio at the same time; hosts that
// opted in are asked for a key frame when a reader waits for one.
#pragma once

#include <sys/time.h>

#include <chrono>

#include "Nerivo.h"
#include "event/Medium.h"
#include "queue/FrameQueue.h"

class LiveVideoStreamSource;
class LiveAudioStreamSource;
class QueuePollSet;

class LiveSource : public Medium {
public:
    // Key-frame requests to one channel are at least this far apart.
    static constexpr std::chrono::milliseconds kKeyFrameRequestInterval{500};

    // The description and queues belong to the channel table, which keeps
    // them alive and in place while this object lives.
    static LiveSource* createNew(UsageEnvironment& env, int channelId, MEDIA_DESC_T* mediaDesc,
                                 FRAME_QUEUE_T* videoQueue, FRAME_QUEUE_T* audioQueue,
                                 SERVER_CALLBACK callback, void* userPtr);

    // The current stream source of its kind, made when there is none; null
    // when memory runs out.
    LiveVideoStreamSource* videoStreamSource();
    LiveAudioStreamSource* audioStreamSource();

    // Whether a stream source of that kind exists (a stream reads it).
    bool hasVideoStreamSource() const { return fVideoSource != nullptr; }
    bool hasAudioStreamSource() const { return fAudioSource != nullptr; }

    // CHANNEL_EVT_PLAY, once per live source.
    void notifyPlayOnce();

    // A video reader starts: the video queue keeps its newest key picture and
    // what follows, audio what is not older than it. False when no key
    // picture is queued (the video queue is then emptied).
    bool startVideoAtLiveEdge();
    // An audio reader starts: audio older than the channel's live edge goes.
    void startAudioAtLiveEdge();
    // The video reader delivered the first unit of a key picture.
    void noteKeyPictureDelivered(const FRAME_INFO_T& unit);

    // A reader waits for a key picture: CHANNEL_EVT_KEYFRAME for hosts that
    // opted in, at most once per interval (a request within the interval is
    // sent when it ends, unless a key picture came meanwhile).
    void requestKeyFrame();
    bool keyFrameRequestsWanted() const;

    FRAME_QUEUE_T* videoQueue() const { return fVideoQueue; }
    FRAME_QUEUE_T* audioQueue() const { return fAudioQueue; }
    MEDIA_DESC_T* mediaDesc() const { return fMediaDesc; }

protected:
    LiveSource(UsageEnvironment& env, int channelId, MEDIA_DESC_T* mediaDesc, FRAME_QUEUE_T* videoQueue,
               FRAME_QUEUE_T* audioQueue, SERVER_CALLBACK callback, void* userPtr);
    ~LiveSource() override;

private:
    friend class LiveStreamSource;
    friend class LiveVideoStreamSource;
    friend class LiveAudioStreamSource;

    // Where video starts, as far as the video queue tells: its newest key
    // picture, else its newest unit (a key picture to come is later still).
    void noteLiveEdge(const FRAME_INFO_T& unit);
    void dropAudioBeforeLiveEdge();
    void sendKeyFrameRequest();
    static void deferredKeyFrameRequest(void* clientData);

    bool fPlayNotified = false;
    int fChannelId;
    MEDIA_DESC_T* fMediaDesc;
    FRAME_QUEUE_T* fVideoQueue;
    FRAME_QUEUE_T* fAudioQueue;
    SERVER_CALLBACK fCallback;
    void* fUserPtr;
    LiveVideoStreamSource* fVideoSource = nullptr;
    LiveAudioStreamSource* fAudioSource = nullptr;
    QueuePollSet* fPollSet;  // shared by the environment's sources; null when it could not be made

    // The newest key picture started or delivered (or, with none queued, the
    // newest video unit): audio that starts later begins at its time.
    enum class LiveEdge { Unknown, Timed, Untimed };
    LiveEdge fLiveEdgeKind = LiveEdge::Unknown;
    FRAME_INFO_T fLiveEdge{};
    bool fKeyFrameRequested = false;  // no request sent yet
    std::chrono::steady_clock::time_point fLastKeyFrameRequest{};
    TaskToken fKeyFrameRequestTask = nullptr;
};
