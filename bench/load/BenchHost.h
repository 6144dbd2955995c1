// The library's host for the benchmark: N channels "ch0".."chN-1" serving one
// file. A channel's frames are pushed from CHANNEL_EVT_PLAY until
// CHANNEL_EVT_STOP, one access unit every 40 ms from one pusher thread for all
// channels, stamped with the wall clock when pushed (as appsrc stamps the
// peer's buffers on arrival); each channel starts at the file's
// first IDR picture. With `idle`, nothing is ever pushed. With
// `keyFrameRequests` the description asks for CHANNEL_EVT_KEYFRAME, and a
// request makes the channel's next pushed picture the file's next IDR
// picture (the pictures before it are skipped).
//
// Every Nerivo_PushFrame call is timed (steady clock) into a histogram made
// once, so timing allocates nothing. Its window can be set from outside
// (openPushWindow / closePushWindow, which bench/run's load client triggers
// by signals); until then every call counts. With `resetEveryS`, a thread of
// its own resets one channel of [resetFrom, N) with a session every so often,
// in turn, as a host that restarts its channels would.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "DurationHistogram.h"
#include "FrameTicker.h"
#include "Nerivo.h"
#include "StreamFile.h"

class BenchHost {
public:
    struct Options {
        bool idle = false;
        bool keyFrameRequests = false;
        double resetEveryS = 0;  // 0: no resets
        unsigned resetFrom = 0;
    };

    BenchHost(const StreamFile& file, unsigned channels, const Options& options);
    ~BenchHost();

    // Nerivo_Startup and the pusher; the result of Nerivo_Startup.
    int start(uint16_t port);
    void stop();

    // From any thread; the pusher starts a fresh histogram at its next tick.
    void openPushWindow() { fWindowCommand.store(kOpenWindow); }
    void closePushWindow() { fWindowCommand.store(kCloseWindow); }

    uint64_t pushed() const { return fPushed.load(); }
    uint64_t refused() const { return fRefused.load(); }
    uint64_t keyFrameRequests() const { return fRequests.load(); }
    uint64_t lateTicks() const { return fTicker.lateTicks(); }
    uint64_t resets() const { return fResets.load(); }
    // Resets within the push window (all of them while none was opened).
    uint64_t windowResets() const;
    // Longest time one tick took to push all channels' units, and the longest
    // delay from a tick's due time to its start, in microseconds.
    int64_t longestTickUs() const { return fLongestTickUs.load(); }
    int64_t longestLagUs() const { return fLongestLagUs.load(); }
    // The push calls of the window; read after stop().
    const DurationHistogram& pushTimes() const { return fPushTimes; }

private:
    enum : uint8_t { kStopped = 0, kStarting = 1, kPlaying = 2 };
    enum : int { kNoCommand = 0, kOpenWindow = 1, kCloseWindow = 2 };

    static int callback(int channelId, int event, MEDIA_DESC_T* desc, void* userPtr);
    void onTick(int64_t dueWallUs);
    void pushAccessUnit(int channel, const AccessUnit& au, int64_t stampUs);
    void takeWindowCommand();
    void resetLoop();

    const StreamFile& fFile;
    Options fOptions;
    std::vector<CHANNEL_INFO_T> fChannels;
    std::unique_ptr<std::atomic<uint8_t>[]> fState;  // written by the callback, read by the pusher
    std::unique_ptr<std::atomic<bool>[]> fKeyFrameWanted;  // the same
    std::vector<uint64_t> fPosition;                 // pusher thread only
    FrameTicker fTicker;
    std::atomic<uint64_t> fPushed{0};
    std::atomic<uint64_t> fRefused{0};
    std::atomic<uint64_t> fRequests{0};
    std::atomic<uint64_t> fResets{0};
    std::atomic<int64_t> fLongestTickUs{0};
    std::atomic<int64_t> fLongestLagUs{0};
    std::atomic<int> fWindowCommand{kNoCommand};
    bool fRecording = true;         // pusher thread only
    uint64_t fResetsAtOpen = 0;     // pusher thread only
    std::atomic<int64_t> fResetsInWindow{-1};  // set when the window closes
    DurationHistogram fPushTimes;   // pusher thread only, until stop()
    std::thread fResetThread;
    std::mutex fResetMutex;
    std::condition_variable fResetWake;
    bool fStopResets = false;       // guarded by fResetMutex
    bool fStarted = false;
};
