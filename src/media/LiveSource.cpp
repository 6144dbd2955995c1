#include "media/LiveSource.h"

#include <new>

#include "media/KeyPictureStart.h"
#include "media/LiveStreamSource.h"
#include "media/QueuePollSet.h"
#include "media/ServerThreadPolicy.h"

namespace {

bool isKeyPictureStart(void*, const FRAME_INFO_T* previous, const FRAME_INFO_T* frame) {
    return startsKeyPicture(previous, *frame, LiveStreamSource::kMaxFrameSize);
}

// context: the live edge. Frames without the host's time cannot be placed
// against it: they go too.
bool isBeforeLiveEdge(void* context, const FRAME_INFO_T* frame) {
    auto* edge = static_cast<const FRAME_INFO_T*>(context);
    return !hasHostTime(*frame) || hostTimeBefore(*frame, *edge);
}

bool isAnyFrame(void*, const FRAME_INFO_T*) { return true; }
bool isAnyStart(void*, const FRAME_INFO_T*, const FRAME_INFO_T*) { return true; }

bool hasVideoTrack(const MEDIA_DESC_T* desc) {
    return desc != nullptr && (desc->video_codec == NERIVO_CODEC_H264 || desc->video_codec == NERIVO_CODEC_H265);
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
    if (fCallback != nullptr)
        ServerThreadPolicy_CallHost(fCallback, fChannelId, CHANNEL_EVT_PLAY, fMediaDesc, fUserPtr);
}

// ---- live edge ----

bool LiveSource::startVideoAtLiveEdge() {
    FRAME_INFO_T start{};
    const bool found = FrameQueue_DropBeforeNewestStart(fVideoQueue, isKeyPictureStart, nullptr, &start) == 1;
    noteLiveEdge(start);
    // The audio reader, if it runs already, is not moved under its client.
    if (fAudioSource == nullptr || !fAudioSource->isReading()) dropAudioBeforeLiveEdge();
    return found;
}

void LiveSource::startAudioAtLiveEdge() {
    if (!hasVideoTrack(fMediaDesc)) {
        // Audio alone: its newest queued frame is the live edge.
        if (fAudioQueue != nullptr) FrameQueue_DropBeforeNewestStart(fAudioQueue, isAnyStart, nullptr, nullptr);
        return;
    }
    if (fLiveEdgeKind == LiveEdge::Unknown && fVideoQueue != nullptr) {
        FRAME_INFO_T start{};
        // A video reader that runs already is left its frames; without one,
        // video starts at the same place when it comes.
        if (fVideoSource != nullptr && fVideoSource->isReading())
            FrameQueue_FindNewestStart(fVideoQueue, isKeyPictureStart, nullptr, &start);
        else
            FrameQueue_DropBeforeNewestStart(fVideoQueue, isKeyPictureStart, nullptr, &start);
        noteLiveEdge(start);
    }
    dropAudioBeforeLiveEdge();
}

void LiveSource::noteLiveEdge(const FRAME_INFO_T& unit) {
    if (unit.length == 0) return;  // nothing queued: nothing known
    fLiveEdge = unit;
    fLiveEdgeKind = hasHostTime(unit) ? LiveEdge::Timed : LiveEdge::Untimed;
}

void LiveSource::dropAudioBeforeLiveEdge() {
    if (fAudioQueue == nullptr) return;
    switch (fLiveEdgeKind) {
        case LiveEdge::Timed: FrameQueue_DropOldestWhile(fAudioQueue, isBeforeLiveEdge, &fLiveEdge); break;
        // Untimed video: queued audio cannot be placed against it.
        case LiveEdge::Untimed: FrameQueue_DropOldestWhile(fAudioQueue, isAnyFrame, nullptr); break;
        // No video yet: nothing says the audio is stale.
        case LiveEdge::Unknown: break;
    }
}

void LiveSource::noteKeyPictureDelivered(const FRAME_INFO_T& unit) {
    noteLiveEdge(unit);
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
    ServerThreadPolicy_CallHost(fCallback, fChannelId, CHANNEL_EVT_KEYFRAME, fMediaDesc, fUserPtr);
}
