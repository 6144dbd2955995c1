/*
 * Records, in static storage shared under sMutex, every frame passed to push, and calls an
 * optional observer after each one. Tests wait for frames with waitFor, which polls count, and
 * reset everything with clear. TempFile and annexB build input files for the tests.
 */
#include "PushRecorder.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

std::mutex PushRecorder::sMutex;
std::vector<PushedFrame> PushRecorder::sFrames;
std::function<void(const PushedFrame&)> PushRecorder::sObserver;

int PushRecorder::push(int channelId, const PUSH_FRAME_T* frame) {
    // Microseconds: 2 s and 500 us give 2000500.
    int64_t stamp = static_cast<int64_t>(frame->timestamp_sec) * 1000000 + frame->timestamp_usec;
    PushedFrame pushed{channelId, frame->media_type, frame->frame_type,
                       std::vector<uint8_t>(frame->data, frame->data + frame->length), stamp};
    // The observer is copied under the lock and called after the lock is released. It can
    // therefore call frames() or count() without locking the non-recursive mutex twice.
    std::function<void(const PushedFrame&)> observer;
    {
        std::lock_guard<std::mutex> lock(sMutex);
        sFrames.push_back(pushed);
        observer = sObserver;
    }
    if (observer) observer(pushed);
    return 0;
}

void PushRecorder::clear() {
    std::lock_guard<std::mutex> lock(sMutex);
    sFrames.clear();
    // Clearing also drops the observer, so one test's callback never runs in the next.
    sObserver = nullptr;
}

void PushRecorder::setObserver(std::function<void(const PushedFrame&)> observer) {
    std::lock_guard<std::mutex> lock(sMutex);
    sObserver = std::move(observer);
}

std::vector<PushedFrame> PushRecorder::frames() {
    std::lock_guard<std::mutex> lock(sMutex);
    return sFrames;
}

size_t PushRecorder::count(uint32_t mediaType) {
    std::lock_guard<std::mutex> lock(sMutex);
    size_t n = 0;
    for (const PushedFrame& frame : sFrames) n += frame.mediaType == mediaType;
    return n;
}

bool PushRecorder::waitFor(uint32_t mediaType, size_t wanted, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls every 2 ms and returns false once the limit has passed without enough frames of that
    // media type.
    while (count(mediaType) < wanted) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TempFile::TempFile(const std::string& suffix, const std::vector<uint8_t>& contents) {
    const char* dir = getenv("TMPDIR");
    // Uses TMPDIR when it is set and not empty, otherwise /tmp.
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/nerivo-serve-test-XXXXXX" + suffix;
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkstemps leaves the last suffix.size() characters alone, so the name keeps its extension.
    int fd = mkstemps(name.data(), static_cast<int>(suffix.size()));
    fPath = name.data();
    if (fd >= 0) {
        ssize_t written = write(fd, contents.data(), contents.size());
        (void)written;
        close(fd);
    }
}

TempFile::~TempFile() { unlink(fPath.c_str()); }

std::vector<uint8_t> annexB(const std::vector<std::vector<uint8_t>>& units) {
    std::vector<uint8_t> stream;
    for (const auto& unit : units) {
        // Each unit gets a four-byte start code 00 00 00 01 in front of it.
        stream.insert(stream.end(), {0, 0, 0, 1});
        stream.insert(stream.end(), unit.begin(), unit.end());
    }
    return stream;
}
