/*
 * Holds the one source a sink plays from, with the after-playing callback given in startPlaying.
 * stopPlaying and source closure both unschedule the sink's next task and clear that state. Only
 * closure calls the callback.
 */
#include "rtp/MediaSink.h"

// The call is qualified, so the destructor stops playing through this class's own version.
MediaSink::~MediaSink() { MediaSink::stopPlaying(); }

bool MediaSink::sourceIsCompatibleWithUs(MediaSource& source) { return source.isFramedSource(); }

bool MediaSink::startPlaying(MediaSource& source, afterPlayingFunc* afterFunc,
                             void* afterClientData) {
    // A second start while a source is set fails with an error and leaves the current source in
    // place.
    if (fSource != nullptr) {
        envir().setResultMsg("This sink is already being played");
        envir().reportBackgroundError();
        return false;
    }
    if (!sourceIsCompatibleWithUs(source)) {
        envir().setResultMsg("MediaSink::startPlaying(): source is not compatible!");
        envir().reportBackgroundError();
        return false;
    }
    // The cast relies on sourceIsCompatibleWithUs, whose default accepts only framed sources.
    fSource = static_cast<FramedSource*>(&source);
    fAfterFunc = afterFunc;
    fAfterClientData = afterClientData;
    return continuePlaying();
}

void MediaSink::stopPlaying() {
    if (fSource != nullptr) fSource->stopGettingFrames();
    envir().taskScheduler().unscheduleDelayedTask(nextTask());
    fSource = nullptr;
    fAfterFunc = nullptr;
    fAfterClientData = nullptr;
}

void MediaSink::onSourceClosure(void* clientData) {
    static_cast<MediaSink*>(clientData)->onSourceClosure();
}

void MediaSink::onSourceClosure() {
    envir().taskScheduler().unscheduleDelayedTask(nextTask());
    fSource = nullptr;
    // The callback and its data are copied and cleared first, so the callback may start the sink
    // again or close it.
    afterPlayingFunc* afterFunc = fAfterFunc;
    void* afterClientData = fAfterClientData;
    fAfterFunc = nullptr;
    fAfterClientData = nullptr;
    // Last: the function may close this sink.
    if (afterFunc != nullptr) afterFunc(afterClientData);
}
