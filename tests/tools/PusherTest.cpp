// Pushing file media in real time and live Annex-B input as it arrives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "AudioFile.h"
#include "ChannelPusher.h"
#include "FrameSink.h"
#include "LiveVideoStream.h"
#include "PushRecorder.h"
#include "ServeChannel.h"
#include "VideoFile.h"

using Bytes = std::vector<uint8_t>;

namespace {

const Bytes kSps = {0x67, 0x64, 0x00, 0x1F, 0xAC};
const Bytes kPps = {0x68, 0xEE, 0x3C, 0x80};
const Bytes kIdrA = {0x65, 0x88, 0x84, 0x21};
const Bytes kIdrB = {0x65, 0x40, 0x21, 0x12};
const Bytes kP1 = {0x41, 0x9A, 0x02, 0x03};
const Bytes kP2 = {0x41, 0x9A, 0x04, 0x05};

// Copies the recorder's frames of one media type in push order, so tests can index video and audio
// separately although both are recorded in one list.
std::vector<PushedFrame> ofType(uint32_t mediaType) {
    std::vector<PushedFrame> selected;
    for (const PushedFrame& frame : PushRecorder::frames()) {
        if (frame.mediaType == mediaType) selected.push_back(frame);
    }
    return selected;
}

class PusherTest : public ::testing::Test {
protected:
    // The recorder is static and outlives each test, so frames left over from an earlier test are
    // dropped first.
    void SetUp() override { PushRecorder::clear(); }
    // Every frame pushed through this sink is recorded with channel 7, which the first test
    // checks.
    FrameSink fSink{&PushRecorder::push, 7, "test"};
};

// Two loops of SPS PPS IDR IDR | P1 | P2 at 200 fps, with 20 ms audio blocks
// on the same timeline.
TEST_F(PusherTest, FilesLoopWithOneTimePerAccessUnit) {
    TempFile videoFile(".h264", annexB({kSps, kPps, kIdrA, kIdrB, kP1, kP2}));
    // Two 160-byte blocks of 8000 Hz audio, 20 ms each. Only the first byte of the second block is
    // 0xAA, so the pushed blocks alternate 0x00, 0xAA, 0x00 and show the file looping.
    Bytes pcm(160 * 2);
    pcm[160] = 0xAA;
    TempFile audioFile(".ul", pcm);
    VideoFile video;
    AudioFile audio;
    std::string error;
    ASSERT_TRUE(video.load(videoFile.path(), VideoCodec::Unknown, error)) << error;
    ASSERT_TRUE(audio.load(AudioOptions{AudioCodec::Pcmu, audioFile.path(), 8000, 1, 0}, error)) << error;

    // At 200 fps one access unit lasts 5000 us, and the six units form three access units per
    // loop.
    ChannelPusher pusher(fSink, &video, &audio, 200.0);
    pusher.launch();
    pusher.play();
    // Three audio blocks end at 40000 us and twelve video units (two loops) at 25000 us; both
    // waits are needed because either medium can finish last.
    ASSERT_TRUE(PushRecorder::waitFor(NERIVO_MEDIA_AUDIO, 3));
    ASSERT_TRUE(PushRecorder::waitFor(NERIVO_MEDIA_VIDEO, 12));
    pusher.stop();

    std::vector<PushedFrame> videoFrames = ofType(NERIVO_MEDIA_VIDEO);
    const std::vector<Bytes> order = {kSps, kPps, kIdrA, kIdrB, kP1, kP2};
    const uint32_t types[] = {1, 1, 1, 1, 0, 0};
    const int accessUnitOf[] = {0, 0, 0, 0, 1, 2};
    // Both media start at offset 0 and video wins the tie, so the first video unit's stamp is the
    // origin for both media.
    int64_t origin = videoFrames[0].stampUs;
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(videoFrames[i].data, order[i % 6]) << i;
        EXPECT_EQ(videoFrames[i].frameType, types[i % 6]) << i;
        EXPECT_EQ(videoFrames[i].channel, 7);
        // The access unit's place on the timeline: for i = 10 (P1 in the second loop) it is 1 + 3
        // * 1 = 4, so the expected offset is 20000 us.
        int64_t accessUnit = accessUnitOf[i % 6] + 3 * static_cast<int64_t>(i / 6);
        EXPECT_NEAR(videoFrames[i].stampUs - origin, accessUnit * 5000, 1) << i;
    }
    std::vector<PushedFrame> audioFrames = ofType(NERIVO_MEDIA_AUDIO);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(audioFrames[i].data.size(), 160u);
        EXPECT_EQ(audioFrames[i].data[0], i % 2 ? 0xAA : 0x00) << i;
        EXPECT_NEAR(audioFrames[i].stampUs - origin, static_cast<int64_t>(i) * 20000, 1) << i;
    }
}

TEST_F(PusherTest, StopHaltsAndPlayStartsOver) {
    TempFile videoFile(".h264", annexB({kSps, kPps, kIdrA, kP1, kP2}));
    VideoFile video;
    std::string error;
    ASSERT_TRUE(video.load(videoFile.path(), VideoCodec::Unknown, error)) << error;
    // 100 fps with no audio file: one access unit every 10000 us.
    ChannelPusher pusher(fSink, &video, nullptr, 100.0);
    pusher.launch();
    pusher.play();
    ASSERT_TRUE(PushRecorder::waitFor(NERIVO_MEDIA_VIDEO, 4));
    pusher.stop();
    // A unit being pushed when stop() came may still land; then nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Sampled once any in-flight unit has landed; the count must then stay put for another 100 ms.
    size_t stopped = PushRecorder::count(NERIVO_MEDIA_VIDEO);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(PushRecorder::count(NERIVO_MEDIA_VIDEO), stopped);

    // A play() after stop() starts a fresh pass from the loop start, so the first new unit is the
    // SPS again.
    pusher.play();
    ASSERT_TRUE(PushRecorder::waitFor(NERIVO_MEDIA_VIDEO, stopped + 1));
    std::vector<PushedFrame> frames = ofType(NERIVO_MEDIA_VIDEO);
    EXPECT_EQ(frames[stopped].data, kSps);
    EXPECT_GT(frames[stopped].stampUs, frames[stopped - 1].stampUs);
    pusher.quit();
    // quit() has set the quit flag, so play() returns without waking anything.
    pusher.play();  // after quit: nothing more
    size_t quitted = PushRecorder::count(NERIVO_MEDIA_VIDEO);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(PushRecorder::count(NERIVO_MEDIA_VIDEO), quitted);
}

// Pictures told apart by their last byte, each one access unit.
Bytes idr(uint8_t tag) { return {0x65, 0x88, tag}; }
Bytes pSlice(uint8_t tag) { return {0x41, 0x9A, tag}; }

// file lists the units in file order; next lists the units expected right after the one equal to
// requestAfter.
struct KeyFrameCase {
    const char* what;
    std::vector<Bytes> file;
    Bytes requestAfter;  // the request is made right after this unit is pushed
    std::vector<Bytes> next;
};

// First case: the request follows pSlice(1), so pSlice(2) and pSlice(3) are never pushed and
// idr(4)'s access unit, led by its own SPS and PPS, comes next. Second case: no key unit follows
// pSlice(5) before the end, so the skip wraps to idr(9).
const KeyFrameCase kKeyFrameCases[] = {
    {"skips ahead to the next IDR picture",
     {kSps, kPps, idr(9), pSlice(1), pSlice(2), pSlice(3), kSps, kPps, idr(4), pSlice(5), pSlice(6)},
     pSlice(1),
     {kSps, kPps, idr(4), pSlice(5)}},
    {"wraps round the loop",
     {kSps, kPps, idr(9), pSlice(1), pSlice(2), pSlice(3), kSps, kPps, idr(4), pSlice(5), pSlice(6)},
     pSlice(5),
     {kSps, kPps, idr(9), pSlice(1)}},
    {"an IDR picture that is next anyway is pushed as it comes",
     {kSps, kPps, idr(9), pSlice(1), pSlice(2), pSlice(3), kSps, kPps, idr(4), pSlice(5), pSlice(6)},
     pSlice(3),
     {kSps, kPps, idr(4), pSlice(5)}},
    {"an IDR picture without parameter sets gets the ones in force",
     {kSps, kPps, idr(9), pSlice(1), pSlice(2), idr(3), pSlice(4)},
     pSlice(1),
     {kSps, kPps, idr(3), pSlice(4)}},
};

// Made from the pushing thread right after a given unit, so the answer is
// exact: the next units pushed, with the timeline going on at the frame rate.
TEST_F(PusherTest, KeyFrameRequestPushesTheNextIdrPictureWithoutBreakingTime) {
    for (const KeyFrameCase& c : kKeyFrameCases) {
        // The fixture clears the recorder only once per test, but each case needs an empty record.
        PushRecorder::clear();
        TempFile videoFile(".h264", annexB(c.file));
        VideoFile video;
        std::string error;
        ASSERT_TRUE(video.load(videoFile.path(), VideoCodec::Unknown, error)) << error;
        ChannelPusher pusher(fSink, &video, nullptr, 100.0);
        bool requested = false;  // pusher thread only
        // The observer runs on the pushing thread right after a unit is recorded, so the request
        // is seen before the next access unit is pushed.
        PushRecorder::setObserver([&](const PushedFrame& frame) {
            if (requested || frame.data != c.requestAfter) return;
            requested = true;
            pusher.requestKeyFrame();
        });
        pusher.launch();
        pusher.play();
        // Three times the file's unit count leaves frames well past the request, wherever the loop
        // wrapped.
        ASSERT_TRUE(PushRecorder::waitFor(NERIVO_MEDIA_VIDEO, 3 * c.file.size())) << c.what;
        pusher.quit();
        // Cleared after quit() has joined the thread and before pusher goes out of scope, because
        // the observer refers to pusher and requested.
        PushRecorder::setObserver(nullptr);

        std::vector<PushedFrame> frames = ofType(NERIVO_MEDIA_VIDEO);
        size_t at = 0;
        while (at < frames.size() && frames[at].data != c.requestAfter) ++at;
        ASSERT_LT(at + c.next.size(), frames.size()) << c.what;
        for (size_t i = 0; i < c.next.size(); ++i) {
            EXPECT_EQ(frames[at + 1 + i].data, c.next[i]) << c.what << ", unit " << i << " after the request";
            // Units whose first byte has low five bits equal to 1 are expected with frame type 0;
            // all others, parameter sets included, with type 1.
            EXPECT_EQ(frames[at + 1 + i].frameType, (c.next[i][0] & 0x1F) == 1 ? 0u : 1u) << c.what;
        }
        // Each access unit one frame interval after the one before.
        int64_t previous = frames[0].stampUs;
        for (const PushedFrame& frame : frames) {
            // Units sharing a stamp belong to one access unit, including parameter sets pushed
            // ahead of a key unit. Only changes of stamp are measured, so a skip must leave no
            // gap: each step is 1e6 / 100 = 10000 us.
            if (frame.stampUs == previous) continue;
            EXPECT_NEAR(frame.stampUs - previous, 10000, 1) << c.what;
            previous = frame.stampUs;
        }
    }
}

// A file channel asks for key-frame requests; live input (an ffmpeg pipe,
// which cannot be told to encode an IDR picture) leaves the flag clear.
TEST_F(PusherTest, OnlyFileChannelsAskForKeyFrameRequests) {
    TempFile videoFile(".h264", annexB({kSps, kPps, kIdrA, kP1, kP2}));
    const struct {
        const char* what;
        std::string video;
        uint32_t flags;
    } cases[] = {{"file", videoFile.path(), NERIVO_DESC_KEYFRAME_REQUESTS}, {"live", "-", 0}};
    for (const auto& c : cases) {
        ChannelOptions options;
        options.name = "cam";
        options.video = c.video;
        ServeChannel channel(3, options, &PushRecorder::push);
        std::string error;
        ASSERT_TRUE(channel.load(error)) << c.what << ": " << error;
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        Bytes stream = annexB({kSps, kPps, kIdrA, kP1, kP2});
        // Written before launch so the live reader finds parameter sets at once; in the file case
        // the pipe is never read.
        ASSERT_EQ(write(ends[1], stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
        if (options.isLive()) channel.attachLiveVideo(ends[0], VideoCodec::Unknown);
        channel.launch();
        MEDIA_DESC_T desc{};
        ASSERT_EQ(channel.onDescribe(desc), 0) << c.what;
        EXPECT_EQ(desc.reserved2, c.flags) << c.what;
        // For the live channel this only prints a note; for the file channel it sets the pusher's
        // flag.
        channel.onKeyFrame();  // answered, or only noted for live input
        channel.quit();
        close(ends[0]);
        close(ends[1]);
    }
}

// vpsLength is nonzero only for the H.265 case, whose PPS is therefore the third unit;
// accessUnitOf maps each unit to its access unit.
struct LiveCase {
    const char* what;
    std::vector<Bytes> units;
    uint32_t codecId;
    size_t vpsLength;
    std::vector<int> accessUnitOf;
};

const LiveCase kLiveCases[] = {
    {"H.264", {kSps, kPps, kIdrA, kIdrB, kP1, kP2}, NERIVO_CODEC_H264, 0, {0, 0, 0, 0, 1, 2}},
    {"H.265",
     {{0x40, 0x01, 0x0C}, {0x42, 0x01, 0x01}, {0x44, 0x01, 0xC1}, {0x4E, 0x01, 0x05}, {0x26, 0x01, 0xAF},
      {0x02, 0x01, 0xD0}},
     NERIVO_CODEC_H265, 3, {0, 0, 0, 0, 0, 1}},
};

// Written in uneven pieces into a pipe; every unit is pushed in order, the
// last one once the input ends.
TEST_F(PusherTest, LiveInputIsPushedAndDescribed) {
    for (const LiveCase& c : kLiveCases) {
        PushRecorder::clear();
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        LiveVideoStream live(fSink, ends[0], VideoCodec::Unknown, 25.0);
        live.launch();
        MEDIA_DESC_T desc{};
        // Nothing has been written yet, so describe() gives up after 20 ms.
        EXPECT_FALSE(live.describe(desc, std::chrono::milliseconds(20))) << c.what << ": nothing seen yet";

        Bytes stream = annexB(c.units);
        // Pieces grow 1, 3, 5, ... bytes, so start codes and units are split across reads; the
        // last piece is cut to whatever remains.
        for (size_t at = 0, piece = 1; at < stream.size(); at += piece, piece += 2) {
            ASSERT_GT(write(ends[1], stream.data() + at, std::min(piece, stream.size() - at)), 0);
        }
        ASSERT_TRUE(live.describe(desc, std::chrono::seconds(10))) << c.what;
        EXPECT_EQ(desc.video_codec, c.codecId) << c.what;
        EXPECT_EQ(desc.vps_length, c.vpsLength) << c.what;
        EXPECT_EQ(Bytes(desc.pps, desc.pps + desc.pps_length), c.units[c.vpsLength ? 2 : 1]) << c.what;

        // Closing the write end lets the reader see the end of input, which releases the last
        // unit.
        close(ends[1]);
        ASSERT_TRUE(PushRecorder::waitFor(NERIVO_MEDIA_VIDEO, c.units.size())) << c.what;
        live.stop();
        EXPECT_TRUE(live.ended());
        close(ends[0]);
        std::vector<PushedFrame> frames = ofType(NERIVO_MEDIA_VIDEO);
        ASSERT_EQ(frames.size(), c.units.size()) << c.what;
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].data, c.units[i]) << c.what << " unit " << i;
            if (i == 0) continue;
            // Units of one access unit share a stamp; a new access unit must be stamped later.
            bool sameAccessUnit = c.accessUnitOf[i] == c.accessUnitOf[i - 1];
            if (sameAccessUnit) EXPECT_EQ(frames[i].stampUs, frames[i - 1].stampUs) << c.what << " unit " << i;
            else EXPECT_GT(frames[i].stampUs, frames[i - 1].stampUs) << c.what << " unit " << i;
        }
    }
}

TEST_F(PusherTest, LiveDescribeGivesUpWhenTheInputEnds) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    LiveVideoStream live(fSink, ends[0], VideoCodec::H264, 25.0);
    live.launch();
    Bytes onlySps = annexB({kSps});
    // Only an SPS arrives before the input ends, so a description can never be completed.
    ASSERT_GT(write(ends[1], onlySps.data(), onlySps.size()), 0);
    close(ends[1]);
    MEDIA_DESC_T desc{};
    auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(live.describe(desc, std::chrono::seconds(30)));
    // describe() has to return as soon as the input ends, well before its 30 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20)) << "waited for the time-out";
    EXPECT_TRUE(live.ended());
    live.stop();
    close(ends[0]);
}

}  // namespace
