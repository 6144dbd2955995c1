#include "media/LiveSource.h"

#include <new>

#include "media/KeyPictureStart.h"
#include "media/LiveStreamSource.h"
#include "media/QueuePollSet.h"

namespace {

bool isKeyPictureStart(void*, const FRAME_INFO_T* previous, const FRAME_INFO_T* frame) {
    return startsKeyPicture(previous, *frame, LiveStreamSource::kMaxFrameSize);
}

// context: the live edge, or null when none is known (every queued frame is
// older than a key picture still to come). Frames without the host's time
// cannot be placed against it: they go too.
bool isBeforeLiveEdge(void* context, const FRAME_INFO_T* frame) {
    auto* edge = static_cast<const FRAME_INFO_T*>(context);
    if (edge == nullptr || !hasHostTime(*frame)) return true;
    return hostTimeBefore(*frame, *edge);
}

}  // namespace

LiveSource* LiveSource::createNew(UsageEnvironment& env, int channelId, MEDIA_DESC_T* mediaDesc,
                                  FRAME_QUEUE_T* videoQueue, FRAME_QUEUE_T* audioQueue,
                                  SERVER_CALLBACK callback, void* userPtr) {
    return new (std::nothrow)
        LiveSource(env, channelId, mediaDesc, videoQueue, audioQueue, callback, userPtr);
}

LiveSource::LiveSource(UsageEnvironment& env, int channelId, MEDIA_DESC_T* mediaDesc,
                       FRAME_QUEUE_T* videoQueue, FRAME_QUEUE_T* audioQueue, SERVER_CALLBACK callback,
                       void* userPtr)
    : Medium(env),
      fChannelId(channelId),
      fMediaDesc(mediaDesc),
      fVideoQueue(videoQueue),
      fAudioQueue(audioQueue),
      fCallback(callback),
      fUserPtr(userPtr),
      fPollSet(QueuePollSet::acquire(env)) {}

LiveSource::~LiveSource() {
    envir().taskScheduler().unscheduleDelayedTask(fKeyFrameRequestTask);
    // Each stream source clears its pointer here as it goes.
    if (fVideoSource != nullptr) Medium::close(fVideoSource);
    if (fAudioSource != nullptr) Medium::close(fAudioSource);
    fVideoSource = nullptr;
    fAudioSource = nullptr;
    if (fPollSet != nullptr) fPollSet->release();
}

LiveVideoStreamSource* LiveSource::videoStreamSource() {
    if (fVideoSource == nullptr) fVideoSource = LiveVideoStreamSource::createNew(envir(), this);
    return fVideoSource;
}

LiveAudioStreamSource* LiveSource::audioStreamSource() {
    if (fAudioSource == nullptr) fAudioSource = LiveAudioStreamSource::createNew(envir(), this);
    return fAudioSource;
}

void LiveSource::notifyPlayOnce() {
    if (fPlayNotified) return;
    fPlayNotified = true;
    if (fCallback != nullptr) fCallback(fChannelId, CHANNEL_EVT_PLAY, fMediaDesc, fUserPtr);
}

// ---- live edge ----

bool LiveSource::startVideoAtLiveEdge() {
    FRAME_INFO_T start{};
    const bool found = FrameQueue_DropBeforeNewestStart(fVideoQueue, isKeyPictureStart, nullptr, &start) == 1;
    fLiveEdgeKnown = found && hasHostTime(start);
    if (found) fLiveEdge = start;
    // The audio reader, if it runs already, is not moved under its client.
    if (fAudioSource == nullptr || !fAudioSource->isReading()) dropAudioBeforeLiveEdge();
    return found;
}

void LiveSource::startAudioAtLiveEdge() {
    // Without a video reader, the edge is where video would start now.
    if (fVideoSource == nullptr || !fVideoSource->isReading()) {
        FRAME_INFO_T start{};
        FRAME_QUEUE_T* video = fVideoQueue;
        if (video != nullptr &&
            FrameQueue_DropBeforeNewestStart(video, isKeyPictureStart, nullptr, &start) == 1) {
            fLiveEdgeKnown = hasHostTime(start);
            fLiveEdge = start;
        } else {
            fLiveEdgeKnown = false;
        }
    }
    dropAudioBeforeLiveEdge();
}

void LiveSource::dropAudioBeforeLiveEdge() {
    if (fAudioQueue == nullptr) return;
    FrameQueue_DropOldestWhile(fAudioQueue, isBeforeLiveEdge, fLiveEdgeKnown ? &fLiveEdge : nullptr);
}

void LiveSource::noteKeyPictureDelivered(const FRAME_INFO_T& unit) {
    fLiveEdgeKnown = hasHostTime(unit);
    fLiveEdge = unit;
    // Whoever waited for a key picture has it: a deferred request is moot.
    envir().taskScheduler().unscheduleDelayedTask(fKeyFrameRequestTask);
}

// ---- key-frame requests ----

bool LiveSource::keyFrameRequestsWanted() const {
    return fCallback != nullptr && fMediaDesc != nullptr && (fMediaDesc->reserved2 & NERIVO_DESC_KEYFRAME_REQUESTS) != 0;
}

void LiveSource::requestKeyFrame() {
    if (!keyFrameRequestsWanted() || fKeyFrameRequestTask != nullptr) return;
    auto now = std::chrono::steady_clock::now();
    auto due = fLastKeyFrameRequest + kKeyFrameRequestInterval;
    if (!fKeyFrameRequested || now >= due) {
        sendKeyFrameRequest();
        return;
    }
    auto wait = std::chrono::duration_cast<std::chrono::microseconds>(due - now).count();
    fKeyFrameRequestTask = envir().taskScheduler().scheduleDelayedTask(wait, deferredKeyFrameRequest, this);
}

void LiveSource::deferredKeyFrameRequest(void* clientData) {
    auto* source = static_cast<LiveSource*>(clientData);
    source->fKeyFrameRequestTask = nullptr;
    source->sendKeyFrameRequest();
}

void LiveSource::sendKeyFrameRequest() {
    fKeyFrameRequested = true;
    fLastKeyFrameRequest = std::chrono::steady_clock::now();
    fCallback(fChannelId, CHANNEL_EVT_KEYFRAME, fMediaDesc, fUserPtr);
}
