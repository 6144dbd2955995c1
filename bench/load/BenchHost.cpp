/*
 * Runs the library's server for the benchmark. start registers the static callback with this
 * object as its user pointer, then runs a ticker that calls onTick every 40 ms. The callback only
 * sets per-channel atomics (play state and key frame wanted), which the pusher thread reads; each
 * channel's position and the push-time histogram are touched by that thread alone. Window commands
 * reach the pusher through an atomic exchange. An optional thread resets channels that have a
 * session, one at a time.
 */
#include "BenchHost.h"

#include <chrono>
#include <cstdio>

#include "BenchClock.h"

BenchHost::BenchHost(const StreamFile& file, unsigned channels, const Options& options)
    : fFile(file),
      fOptions(options),
      fState(new std::atomic<uint8_t>[channels]),
      fKeyFrameWanted(new std::atomic<bool>[channels]),
      fPosition(channels, 0) {
    for (unsigned i = 0; i < channels; ++i) {
        CHANNEL_INFO_T info{};
        info.channel_id = static_cast<int32_t>(i);
        snprintf(info.stream_name, sizeof info.stream_name, "ch%u", i);
        fChannels.push_back(info);
        fState[i] = kStopped;
        fKeyFrameWanted[i] = false;
    }
}

BenchHost::~BenchHost() { stop(); }

int BenchHost::start(uint16_t port) {
    int result = Nerivo_Startup(port, 0, nullptr, nullptr, nullptr, callback, this, fChannels.data(),
                                static_cast<unsigned>(fChannels.size()));
    // On failure neither the ticker nor the reset thread starts, and fStarted stays false, so stop
    // does not call Nerivo_Shutdown.
    if (result != 0) return result;
    fStarted = true;
    fTicker.start(40000, [this](uint64_t, int64_t dueWallUs) { onTick(dueWallUs); });
    // When resetFrom is at or beyond the channel count there is no channel to reset, so no thread
    // is made.
    if (fOptions.resetEveryS > 0 && fOptions.resetFrom < fChannels.size()) {
        fStopResets = false;
        fResetThread = std::thread(&BenchHost::resetLoop, this);
    }
    return 0;
}

void BenchHost::stop() {
    // The reset thread is stopped first, so no Nerivo_ResetChannel call is still running when
    // Nerivo_Shutdown is called. Setting the flag under the mutex means the thread cannot miss the
    // wake-up between checking the flag and starting to wait.
    if (fResetThread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(fResetMutex);
            fStopResets = true;
        }
        fResetWake.notify_all();
        fResetThread.join();
    }
    fTicker.stop();
    if (fStarted) Nerivo_Shutdown();
    fStarted = false;
}

int BenchHost::callback(int channelId, int event, MEDIA_DESC_T* desc, void* userPtr) {
    auto* host = static_cast<BenchHost*>(userPtr);
    if (channelId < 0 || static_cast<size_t>(channelId) >= host->fChannels.size()) return -1;
    switch (event) {
    case CHANNEL_EVT_DESCRIBE:
        if (desc == nullptr) return -1;
        *desc = host->fFile.description();
        if (host->fOptions.keyFrameRequests) desc->reserved2 |= NERIVO_DESC_KEYFRAME_REQUESTS;
        return 0;
    // PLAY only marks the channel as starting; the pusher thread sets its position and moves it to
    // playing, because fPosition belongs to that thread.
    case CHANNEL_EVT_PLAY: host->fState[channelId] = kStarting; return 0;
    case CHANNEL_EVT_STOP: host->fState[channelId] = kStopped; return 0;
    case CHANNEL_EVT_KEYFRAME:
        // Answered by the pusher at its next tick; the callback must not wait.
        ++host->fRequests;
        host->fKeyFrameWanted[channelId].store(true, std::memory_order_release);
        return 0;
    default: return 0;
    }
}

// The channels of [resetFrom, N) that have a session, one after the other.
void BenchHost::resetLoop() {
    const auto period = std::chrono::microseconds(static_cast<int64_t>(fOptions.resetEveryS * 1e6));
    size_t next = fOptions.resetFrom;
    std::unique_lock<std::mutex> lock(fResetMutex);
    // wait_for returns true only once fStopResets is set, which ends the loop; after a timeout of
    // one period it returns false and one reset is tried. The mutex stays held during the reset,
    // so stop waits until that call returns.
    while (!fResetWake.wait_for(lock, period, [this] { return fStopResets; })) {
        // At most N - resetFrom channels are tried, starting where the last round stopped; stopped
        // channels are skipped and the first one with a session is reset. Example: with resetFrom
        // 2, N 5 and channel 4 stopped, channel 2 is reset and next becomes 3.
        for (size_t tried = fOptions.resetFrom; tried < fChannels.size(); ++tried) {
            size_t channel = next;
            next = next + 1 < fChannels.size() ? next + 1 : fOptions.resetFrom;
            if (fState[channel].load(std::memory_order_acquire) == kStopped) continue;
            if (Nerivo_ResetChannel(static_cast<int>(channel)) == 0) ++fResets;
            break;
        }
    }
}

void BenchHost::takeWindowCommand() {
    // exchange consumes the command, so each one is acted on once. Since recording starts true, a
    // close before any open ends the initial all-calls window.
    int command = fWindowCommand.exchange(kNoCommand);
    if (command == kOpenWindow) {
        fPushTimes.reset();
        fRecording = true;
        fResetsAtOpen = fResets.load();
        // -1 marks the window as open, so windowResets keeps counting until the window closes.
        fResetsInWindow = -1;
    } else if (command == kCloseWindow && fRecording) {
        fRecording = false;
        fResetsInWindow = static_cast<int64_t>(fResets.load() - fResetsAtOpen);
    }
}

uint64_t BenchHost::windowResets() const {
    int64_t closed = fResetsInWindow.load();
    return closed >= 0 ? static_cast<uint64_t>(closed) : fResets.load() - fResetsAtOpen;
}

void BenchHost::onTick(int64_t dueWallUs) {
    if (fOptions.idle) return;
    takeWindowCommand();
    int64_t start = wallMicros();
    // Only this thread writes the two maxima, so a load followed by a store cannot lose a larger
    // value.
    if (start - dueWallUs > fLongestLagUs.load()) fLongestLagUs = start - dueWallUs;
    for (size_t i = 0; i < fChannels.size(); ++i) {
        uint8_t state = fState[i].load(std::memory_order_acquire);
        if (state == kStopped) continue;
        if (state == kStarting) {
            fPosition[i] = 0;  // an IDR picture: a request from before is spent
            fKeyFrameWanted[i].store(false, std::memory_order_relaxed);
            uint8_t expected = kStarting;
            // The compare-exchange means a STOP that arrived during this tick is not overwritten
            // with kPlaying.
            fState[i].compare_exchange_strong(expected, kPlaying);
        }
        if (fKeyFrameWanted[i].exchange(false, std::memory_order_acq_rel)) {
            fPosition[i] = fFile.nextKeyPosition(fPosition[i]);
        }
        // The position only grows; at() wraps it round the loop.
        pushAccessUnit(static_cast<int>(i), fFile.at(fPosition[i]++), wallMicros());
    }
    int64_t took = wallMicros() - start;
    if (took > fLongestTickUs.load()) fLongestTickUs = took;
}

void BenchHost::pushAccessUnit(int channel, const AccessUnit& au, int64_t stampUs) {
    using Clock = std::chrono::steady_clock;
    for (size_t k = 0; k < au.units.size(); ++k) {
        PUSH_FRAME_T frame{};
        frame.media_type = NERIVO_MEDIA_VIDEO;
        frame.length = static_cast<uint32_t>(au.units[k].size);
        frame.frame_type = au.frameTypes[k];
        frame.data = au.units[k].data;
        frame.timestamp_sec = static_cast<uint32_t>(stampUs / 1000000);
        frame.timestamp_usec = static_cast<uint32_t>(stampUs % 1000000);
        // Each push is timed on its own, and the time goes into the histogram only while
        // recording.
        Clock::time_point before = Clock::now();
        int result = Nerivo_PushFrame(channel, &frame);
        Clock::time_point after = Clock::now();
        if (fRecording) fPushTimes.add(std::chrono::duration_cast<std::chrono::nanoseconds>(after - before).count());
        if (result == 0) ++fPushed;
        else ++fRefused;
    }
}
