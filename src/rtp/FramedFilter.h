// A framed source that reads another one; it owns (and closes) its input.
#pragma once

#include "rtp/FramedSource.h"

class FramedFilter : public FramedSource {
public:
    FramedSource* inputSource() const { return fInputSource; }
    // Forgets the input without closing it.
    void detachInputSource() { fInputSource = nullptr; }
    // The input's frames pass through unchanged: its word holds.
    bool lastFrameIsSyncPoint() const override {
        return fInputSource == nullptr || fInputSource->lastFrameIsSyncPoint();
    }
    // A filter that hands its input's frame on in place (the input writes at
    // this filter's fTo) moves with it.
    bool retargetPendingFrame(unsigned char* to) override {
        if (!passesFramesInPlace() || !isCurrentlyAwaitingData() || fInputSource == nullptr ||
            !fInputSource->retargetPendingFrame(to))
            return false;
        fTo = to;
        return true;
    }

protected:
    virtual bool passesFramesInPlace() const { return false; }

public:

protected:
    FramedFilter(UsageEnvironment& env, FramedSource* inputSource)
        : FramedSource(env), fInputSource(inputSource) {}
    ~FramedFilter() override;

    void doStopGettingFrames() override;

    FramedSource* fInputSource;
};
