// Stream sources of a live channel: each frame request is answered with one
// queued frame, unchanged. A source starts at the channel's live edge (see
// LiveSource). A frame that is queued when it is asked for goes out at once:
// the units of one picture (one presentation time; for audio, whatever is
// queued) within the request that delivered the picture's first unit, so the
// sink sends them as one burst; the next picture in a burst of its own from
// the event loop, so that other channels get their turn in between. An empty
// queue is polled a millisecond after the request; while it then stays empty
// the source waits in the environment's poll set, which the next write into
// the queue wakes.
#pragma once

#include "media/QueuePollSet.h"
#include "queue/FrameQueue.h"
#include "rtp/FramedSource.h"

class LiveSource;

class LiveStreamSource : public FramedSource, public QueuePollSet::Waiter {
public:
    static constexpr unsigned kMaxFrameSize = 1048576;
    static constexpr int64_t kPollIntervalUs = 1000;
    // A burst ends after this many bytes, even inside a picture.
    static constexpr unsigned kMaxBurstBytes = 1048576;

    unsigned maxFrameSize() const override { return kMaxFrameSize; }
    bool lastFrameIsSyncPoint() const override { return fLastFrameIsSyncPoint; }
    // Nothing is written at fTo before a frame is delivered.
    bool retargetPendingFrame(unsigned char* to) override {
        if (!isCurrentlyAwaitingData()) return false;
        fTo = to;
        return true;
    }
    // Started by a reader and not stopped since.
    bool isReading() const { return fReading; }
    // The source only serves a track's description: it neither moves to the
    // live edge nor asks the host for anything but PLAY.
    void setDescriptionOnly() { fDescriptionOnly = true; }

protected:
    LiveStreamSource(UsageEnvironment& env, LiveSource* liveSource, int mediaKind);
    ~LiveStreamSource() override;

    void doGetNextFrame() override;
    void doStopGettingFrames() override;
    // 0 when a frame was placed at fTo (its record in fLastFrame); non-zero
    // when none was taken.
    virtual int readFrame() = 0;
    // A reader starts: skip what it should never see.
    virtual void startAtLiveEdge() = 0;
    // Whether the queued frame `next` joins the burst of the one read last.
    virtual bool continuesBurst(const FRAME_INFO_T& next) const = 0;
    int readFrameFrom(FRAME_QUEUE_T* queue);

    LiveSource* fLiveSource;
    int fMediaKind;  // 1 video, 2 audio
    FRAME_INFO_T fLastFrame{};  // record of the frame read last
    bool fHaveLastFrame = false;
    bool fLastFrameIsSyncPoint = true;
    bool fDescriptionOnly = false;

private:
    static void pollQueue(void* clientData);
    void queueReady() override;
    // Delivers a frame when one comes out of the queue, otherwise waits on.
    void tryDelivery();
    // Inside a burst: takes the next unit of the picture if it is queued.
    bool deliverWithinBurst();
    static bool continuesBurstTest(void* context, const FRAME_INFO_T* next);
    void deliver();
    FRAME_QUEUE_T* queue() const;
    // A turn may start: a frame is queued (for a client, not only the quiet
    // lead of a picture whose slice is still being written).
    bool readyToRead() const;

    bool fReading = false;
    bool fInBurst = false;
    bool fOnlyContinuing = false;  // reads take only a unit that continues the burst
    unsigned fBurstBytes = 0;
    bool* fAliveFlag = nullptr;  // cleared by the destructor during a delivery
};

class LiveVideoStreamSource : public LiveStreamSource {
public:
    static LiveVideoStreamSource* createNew(UsageEnvironment& env, LiveSource* liveSource);

protected:
    using LiveStreamSource::LiveStreamSource;
    ~LiveVideoStreamSource() override;
    int readFrame() override;
    void startAtLiveEdge() override;
    bool continuesBurst(const FRAME_INFO_T& next) const override;

private:
    // Units are read and dropped until a key picture starts.
    bool fWaitingForKeyPicture = false;
};

class LiveAudioStreamSource : public LiveStreamSource {
public:
    static LiveAudioStreamSource* createNew(UsageEnvironment& env, LiveSource* liveSource);

protected:
    using LiveStreamSource::LiveStreamSource;
    ~LiveAudioStreamSource() override;
    int readFrame() override;
    void startAtLiveEdge() override;
    bool continuesBurst(const FRAME_INFO_T&) const override { return true; }
};
