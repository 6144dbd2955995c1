#include "media/LiveStreamSource.h"

#include <sys/time.h>

#include <new>

#include "media/KeyPictureStart.h"
#include "media/LiveSource.h"

namespace {

// Units read and dropped per request while a video reader waits for a key
// picture; the rest waits for the next turn of the event loop.
constexpr int kMaxSkippedPerRead = 256;

}  // namespace

LiveStreamSource::LiveStreamSource(UsageEnvironment& env, LiveSource* liveSource, int mediaKind)
    : FramedSource(env), fLiveSource(liveSource), fMediaKind(mediaKind) {}

LiveStreamSource::~LiveStreamSource() {
    if (fAliveFlag != nullptr) *fAliveFlag = false;
    if (fLiveSource->fPollSet != nullptr) fLiveSource->fPollSet->unpark(this);
}

void LiveStreamSource::doGetNextFrame() {
    fLiveSource->notifyPlayOnce();
    if (!fReading) {
        fReading = true;
        if (!fDescriptionOnly) startAtLiveEdge();
    }
    if (!isCurrentlyAwaitingData()) return;
    if (fInBurst && deliverWithinBurst()) return;
    // A frame that is queued goes at once, from the event loop; an empty
    // queue (or one with only the quiet lead of a picture) is looked at again
    // a millisecond later.
    const bool ready = readyToRead();
    nextTask() = envir().taskScheduler().scheduleDelayedTask(ready ? 0 : kPollIntervalUs, pollQueue, this);
}

void LiveStreamSource::doStopGettingFrames() {
    if (fLiveSource->fPollSet != nullptr) fLiveSource->fPollSet->unpark(this);
    FramedSource::doStopGettingFrames();
    // A reader that starts again starts at the live edge.
    fReading = false;
}

void LiveStreamSource::pollQueue(void* clientData) {
    auto* source = static_cast<LiveStreamSource*>(clientData);
    source->nextTask() = nullptr;
    source->tryDelivery();
}

void LiveStreamSource::queueReady() { tryDelivery(); }

void LiveStreamSource::tryDelivery() {
    if (readyToRead() && readFrame() == 0) {
        // The units of this frame's picture that the reader asks for while it
        // handles this one follow in the same burst.
        bool alive = true;
        fAliveFlag = &alive;
        fInBurst = true;
        fBurstBytes = 0;
        deliver();
        if (!alive) return;
        fInBurst = false;
        fAliveFlag = nullptr;
        return;
    }
    if (!isCurrentlyAwaitingData()) return;
    QueuePollSet* pollSet = fLiveSource->fPollSet;
    if (pollSet != nullptr && !fDescriptionOnly) {
        if (!QueuePollSet::isParked(this)) pollSet->park(this, queue());
    } else {
        // Without the shared set (it could not be made) the source keeps its
        // own timer; so does a description's short-lived reader, which takes
        // the quiet units too (a parameter set may be all it waits for).
        nextTask() = envir().taskScheduler().scheduleDelayedTask(kPollIntervalUs, pollQueue, this);
    }
}

bool LiveStreamSource::readyToRead() const {
    return fDescriptionOnly ? !FrameQueue_IsEmpty(queue()) : FrameQueue_IsReadyToRead(queue());
}

bool LiveStreamSource::deliverWithinBurst() {
    if (fBurstBytes >= kMaxBurstBytes) return false;
    // The next unit is only taken if it continues the burst: one of the next
    // picture stays queued for a burst of its own, and nothing is written at
    // fTo meanwhile (the sinks' frame area serves other channels between bursts).
    fOnlyContinuing = true;
    const int result = readFrame();
    fOnlyContinuing = false;
    if (result != 0) return false;
    deliver();
    return true;
}

bool LiveStreamSource::continuesBurstTest(void* context, const FRAME_INFO_T* next) {
    return static_cast<const LiveStreamSource*>(context)->continuesBurst(*next);
}

void LiveStreamSource::deliver() {
    fBurstBytes += fFrameSize;
    FramedSource::afterGetting(this);
}

FRAME_QUEUE_T* LiveStreamSource::queue() const {
    return fMediaKind == 1 ? fLiveSource->videoQueue() : fLiveSource->audioQueue();
}

int LiveStreamSource::readFrameFrom(FRAME_QUEUE_T* queue) {
    if (queue == nullptr) return -1;
    // An empty queue is told apart without its lock: idle channels stay cheap.
    if (FrameQueue_IsEmpty(queue)) return -1;
    FRAME_INFO_T info{};
    // Inside a burst the test and the read take the queue's lock once.
    int result = fOnlyContinuing ? FrameQueue_ReadIf(queue, continuesBurstTest, this, &info, fTo, fMaxSize)
                                 : FrameQueue_Read(queue, &info, nullptr, fTo, fMaxSize, 1);
    if (result < 0) return result;
    if (hasHostTime(info)) {
        fPresentationTime.tv_sec = info.timestamp_sec;
        fPresentationTime.tv_usec = info.timestamp_usec;
    } else {
        gettimeofday(&fPresentationTime, nullptr);
    }
    if (info.length <= fMaxSize) {
        fFrameSize = info.length;
        fNumTruncatedBytes = 0;
    } else {
        fFrameSize = fMaxSize;
        fNumTruncatedBytes = info.length - fMaxSize;
    }
    fLastFrame = info;
    fHaveLastFrame = true;
    return 0;
}

// ---- video ----

LiveVideoStreamSource* LiveVideoStreamSource::createNew(UsageEnvironment& env, LiveSource* liveSource) {
    return new (std::nothrow) LiveVideoStreamSource(env, liveSource, 1);
}

LiveVideoStreamSource::~LiveVideoStreamSource() { fLiveSource->fVideoSource = nullptr; }

void LiveVideoStreamSource::startAtLiveEdge() {
    fHaveLastFrame = false;
    fWaitingForKeyPicture = !fLiveSource->startVideoAtLiveEdge();
    if (fWaitingForKeyPicture) fLiveSource->requestKeyFrame();
}

int LiveVideoStreamSource::readFrame() {
    for (int skipped = 0; skipped <= kMaxSkippedPerRead; ++skipped) {
        const FRAME_INFO_T previous = fLastFrame;
        const bool hadPrevious = fHaveLastFrame;
        int result = readFrameFrom(fLiveSource->videoQueue());
        if (result != 0) return result;
        fLastFrameIsSyncPoint = startsKeyPicture(hadPrevious ? &previous : nullptr, fLastFrame, kMaxFrameSize);
        if (fLastFrameIsSyncPoint) {
            fWaitingForKeyPicture = false;
            if (!fDescriptionOnly) fLiveSource->noteKeyPictureDelivered(fLastFrame);
        }
        if (!fWaitingForKeyPicture) return 0;
    }
    return -1;
}

bool LiveVideoStreamSource::continuesBurst(const FRAME_INFO_T& next) const {
    // One picture: the units that share its time (units without the host's
    // time cannot be told apart: they share bursts up to the byte bound).
    return next.timestamp_sec == fLastFrame.timestamp_sec && next.timestamp_usec == fLastFrame.timestamp_usec;
}

// ---- audio ----

LiveAudioStreamSource* LiveAudioStreamSource::createNew(UsageEnvironment& env, LiveSource* liveSource) {
    return new (std::nothrow) LiveAudioStreamSource(env, liveSource, 2);
}

LiveAudioStreamSource::~LiveAudioStreamSource() { fLiveSource->fAudioSource = nullptr; }

void LiveAudioStreamSource::startAtLiveEdge() { fLiveSource->startAudioAtLiveEdge(); }

int LiveAudioStreamSource::readFrame() { return readFrameFrom(fLiveSource->audioQueue()); }
