/*
 * Pushes a channel's looped video and audio files in real time on one worker thread. run() sleeps
 * on fWake under fMutex until play() or quit(). Each play() bumps fGeneration, so a pushing pass
 * started by an earlier play() sees the change and returns, and the next pass starts again from
 * the loop start on a fresh timeline. pushWhilePlaying() picks whichever medium has the smaller
 * next offset, sleeps in waitUntil() until it is due, and then pushes it. A key-frame request is
 * an atomic flag that the next access unit consumes.
 */
#include "ChannelPusher.h"

#include <limits>

#include "AudioFile.h"
#include "FrameSink.h"
#include "Nerivo.h"
#include "VideoFile.h"

// The video period in microseconds: at 200 fps it is 1e6 / 200 = 5000.
ChannelPusher::ChannelPusher(FrameSink& sink, const VideoFile* video, const AudioFile* audio, double fps)
    : fSink(sink), fVideo(video), fAudio(audio), fVideoPeriodUs(1e6 / fps) {}

ChannelPusher::~ChannelPusher() { quit(); }

void ChannelPusher::launch() {
    std::lock_guard<std::mutex> lock(fMutex);
    // A second launch() is a no-op, and a launch() after quit() starts no thread.
    if (!fThread.joinable() && !fQuit) fThread = std::thread(&ChannelPusher::run, this);
}

void ChannelPusher::play() {
    std::lock_guard<std::mutex> lock(fMutex);
    if (fQuit) return;
    fPlaying = true;
    // A play() while already playing also changes the generation, so the running pass stops and
    // run() starts a new one from the beginning.
    ++fGeneration;
    fWake.notify_all();
}

void ChannelPusher::stop() {
    std::lock_guard<std::mutex> lock(fMutex);
    fPlaying = false;
    fWake.notify_all();
}

void ChannelPusher::quit() {
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fQuit = true;
        fPlaying = false;
        fWake.notify_all();
    }
    // Joined outside the lock, since run() needs fMutex to see fQuit.
    if (fThread.joinable()) fThread.join();
}

void ChannelPusher::run() {
    std::unique_lock<std::mutex> lock(fMutex);
    for (;;) {
        fWake.wait(lock, [this] { return fQuit || fPlaying; });
        if (fQuit) return;
        unsigned generation = fGeneration;
        // Unlocked while pushing, so play(), stop() and quit() can take the mutex and wake the
        // sleeping pass.
        lock.unlock();
        pushWhilePlaying(generation);
        lock.lock();
    }
}

bool ChannelPusher::stillPlaying(unsigned generation) const {
    return !fQuit && fPlaying && fGeneration == generation;
}

bool ChannelPusher::waitUntil(MediaTimeline::Clock::time_point due, unsigned generation) {
    std::unique_lock<std::mutex> lock(fMutex);
    // Returns early on stop, quit or a newer play; the check is repeated so that reaching the due
    // time while still playing yields true.
    fWake.wait_until(lock, due, [&] { return !stillPlaying(generation); });
    return stillPlaying(generation);
}

double ChannelPusher::nextVideoOffset(const Position& position) const {
    // Infinity makes the other medium win every comparison in pushWhilePlaying().
    if (fVideo == nullptr) return std::numeric_limits<double>::infinity();
    return static_cast<double>(position.videoCount) * fVideoPeriodUs;
}

double ChannelPusher::nextAudioOffset(const Position& position) const {
    if (fAudio == nullptr) return std::numeric_limits<double>::infinity();
    return static_cast<double>(position.audioCount) * fAudio->frameDurationUs();
}

// Pushes whichever medium is due next, sleeping until it is due.
void ChannelPusher::pushWhilePlaying(unsigned generation) {
    if (fVideo == nullptr && fAudio == nullptr) return;
    MediaTimeline timeline;
    timeline.start();
    Position position;
    if (fVideo != nullptr) position.accessUnit = fVideo->loopStart();
    // Each play starts at a key frame anyway; a request from before is spent.
    fKeyFrameWanted.store(false, std::memory_order_relaxed);
    for (;;) {
        double videoOffset = nextVideoOffset(position);
        double audioOffset = nextAudioOffset(position);
        // Ties go to video, so at offset 0 the first video access unit is pushed before the first
        // audio frame.
        double offset = videoOffset <= audioOffset ? videoOffset : audioOffset;
        MediaTimeline::Clock::time_point due = timeline.dueTime(offset);
        if (!waitUntil(due, generation)) return;
        auto lag = MediaTimeline::Clock::now() - due;
        // A lag of more than kMaxLag moves the timeline forward by the whole lag, so later units
        // are due from now rather than all at once.
        if (lag > kMaxLag) timeline.shift(lag);
        if (videoOffset <= audioOffset) pushAccessUnit(position, timeline.presentationUs(offset));
        else pushAudioFrame(position, timeline.presentationUs(offset));
    }
}

// All units of an access unit carry the same presentation time.
void ChannelPusher::pushAccessUnit(Position& position, int64_t stampUs) {
    // exchange() consumes the request, so one request causes at most one skip.
    if (fKeyFrameWanted.exchange(false, std::memory_order_relaxed)) skipToKeyFrame(position, stampUs);
    size_t accessUnit = position.accessUnit;
    for (size_t i = 0; i < fVideo->unitCount(accessUnit); ++i) {
        fSink.pushVideo(fVideo->unit(accessUnit, i), fVideo->frameType(accessUnit, i), stampUs);
    }
    ++position.videoCount;
    // After the last access unit the file wraps to loopStart(), not to 0.
    position.accessUnit = accessUnit + 1 < fVideo->accessUnitCount() ? accessUnit + 1 : fVideo->loopStart();
}

// The access units skipped are never pushed; the one pushed instead keeps the
// presentation time the skipped one would have had, so the stream stays
// continuous. A key access unit without parameter sets of its own gets the
// ones in force there first.
void ChannelPusher::skipToKeyFrame(Position& position, int64_t stampUs) {
    position.accessUnit = fVideo->nextKeyAccessUnit(position.accessUnit);
    for (size_t i = 0; i < fVideo->setsInForceCount(position.accessUnit); ++i) {
        fSink.pushVideo(fVideo->setInForce(position.accessUnit, i), NERIVO_FRAME_KEY, stampUs);
    }
}

void ChannelPusher::pushAudioFrame(Position& position, int64_t stampUs) {
    fSink.pushAudio(fAudio->frame(position.audioFrame), stampUs);
    ++position.audioCount;
    // The audio frame index wraps to 0 while audioCount keeps growing for the timeline.
    position.audioFrame = (position.audioFrame + 1) % fAudio->frameCount();
}
