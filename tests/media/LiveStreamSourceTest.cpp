// Live stream sources on a real scheduler: the first poll after a request,
// the shared poll set that idle sources wait in, and closing while waiting.
#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "event/BasicTaskScheduler.h"
#include "event/BasicUsageEnvironment.h"
#include "media/LiveSource.h"
#include "media/LiveStreamSource.h"
#include "media/QueuePollSet.h"

namespace {

constexpr uint32_t kQueueSize = 64 * 1024;

// One channel: its queues, its live source and the reader's side of a request.
struct Channel {
    FRAME_QUEUE_T video{};
    FRAME_QUEUE_T audio{};
    LiveSource* live = nullptr;
    unsigned char buffer[2048];
    int delivered = 0;
    int64_t deliveredAt = 0;
    unsigned lastSize = 0;

    uint32_t pictures = 0;

    // One key picture of one unit: a reader may start at every push.
    void push(uint32_t length) { pushUnit(length, 1, ++pictures); }

    // quiet: the unit leads its picture and leaves the reader asleep.
    void pushUnit(uint32_t length, uint32_t type, uint32_t picture, bool quiet = false) {
        std::vector<uint8_t> data(length, 0x41);
        FRAME_INFO_T info{};
        info.type = type;
        info.length = length;
        info.timestamp_sec = 7;
        info.timestamp_usec = picture * 40000;
        const auto write = quiet ? FrameQueue_WriteQuiet : FrameQueue_Write;
        ASSERT_EQ(0, write(&video, video.channel_id, 1, &info, data.data(), 1));
    }

    bool askAgainAtOnce = false;  // as a sink does inside a burst
    std::vector<unsigned> sizes;

    static void afterGetting(void* clientData, unsigned frameSize, unsigned, struct timeval, unsigned) {
        auto* channel = static_cast<Channel*>(clientData);
        channel->delivered += 1;
        channel->lastSize = frameSize;
        channel->sizes.push_back(frameSize);
        channel->deliveredAt = BasicTaskScheduler::nowMicroseconds();
        if (channel->askAgainAtOnce) channel->request();
    }

    void pushAudio(uint32_t length, uint32_t picture) {
        std::vector<uint8_t> data(length, 0x55);
        FRAME_INFO_T info{};
        info.length = length;
        info.timestamp_sec = 7;
        info.timestamp_usec = picture * 40000;
        ASSERT_EQ(0, FrameQueue_Write(&audio, audio.channel_id, 2, &info, data.data(), 1));
    }

    static void afterGettingAudio(void* clientData, unsigned frameSize, unsigned, struct timeval, unsigned) {
        auto* channel = static_cast<Channel*>(clientData);
        channel->audioSizes.push_back(frameSize);
        channel->requestAudio();
    }
    std::vector<unsigned> audioSizes;
    unsigned char audioBuffer[2048];
    void requestAudio() {
        live->audioStreamSource()->getNextFrame(audioBuffer, sizeof audioBuffer, afterGettingAudio, this, nullptr,
                                                nullptr);
    }

    void request() {
        live->videoStreamSource()->getNextFrame(buffer, sizeof buffer, afterGetting, this, nullptr, nullptr);
    }
};

class LiveStreamSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Waits of up to a second: a frame is only taken promptly if its write wakes the loop.
        fScheduler = BasicTaskScheduler::createNew(1000000);
        fEnv = BasicUsageEnvironment::createNew(*fScheduler);
    }

    void TearDown() override {
        for (auto& channel : fChannels) closeChannel(*channel);
        EXPECT_EQ(nullptr, fEnv->liveSourcePriv) << "the poll set outlived the last live source";
        fEnv->reclaim();
        delete fScheduler;
    }

    Channel& addChannel(MEDIA_DESC_T* desc = nullptr, SERVER_CALLBACK callback = nullptr) {
        fChannels.push_back(std::make_unique<Channel>());
        Channel& channel = *fChannels.back();
        int id = 900 + static_cast<int>(fChannels.size());
        EXPECT_EQ(0, FrameQueue_Create(&channel.video, id, kQueueSize));
        EXPECT_EQ(0, FrameQueue_Create(&channel.audio, id, kQueueSize));
        channel.live = LiveSource::createNew(*fEnv, id, desc, &channel.video, &channel.audio, callback, &fEvents);
        return channel;
    }

    static int recordEvent(int, int event, MEDIA_DESC_T*, void* user) {
        static_cast<std::vector<int>*>(user)->push_back(event);
        return 0;
    }
    int countEvents(int event) const {
        int n = 0;
        for (int e : fEvents) n += e == event ? 1 : 0;
        return n;
    }
    std::vector<int> fEvents;

    static void closeChannel(Channel& channel) {
        if (channel.live != nullptr) Medium::close(channel.live);
        channel.live = nullptr;
        FrameQueue_Destroy(&channel.video);
        FrameQueue_Destroy(&channel.audio);
    }

    // Runs the loop for about `microseconds`.
    void runFor(int64_t microseconds) {
        int64_t end = BasicTaskScheduler::nowMicroseconds() + microseconds;
        while (BasicTaskScheduler::nowMicroseconds() < end) fScheduler->SingleStep(1000);
    }

    QueuePollSet* pollSet() const { return static_cast<QueuePollSet*>(fEnv->liveSourcePriv); }

    BasicTaskScheduler* fScheduler = nullptr;
    BasicUsageEnvironment* fEnv = nullptr;
    std::vector<std::unique_ptr<Channel>> fChannels;
};

TEST_F(LiveStreamSourceTest, QueuedFrameGoesAtTheNextTurnOfTheLoopNotInsideTheRequest) {
    Channel& channel = addChannel();
    channel.push(100);
    channel.request();
    EXPECT_EQ(0, channel.delivered) << "delivered inside the request";
    fScheduler->SingleStep(0);
    ASSERT_EQ(1, channel.delivered) << "a queued frame waited for a poll";
    EXPECT_EQ(100u, channel.lastSize);
    ASSERT_NE(nullptr, pollSet());
    EXPECT_EQ(0u, pollSet()->parkedCount());
}

TEST_F(LiveStreamSourceTest, IdleSourcesShareTheSweepAndWakeOnlyWhenTheirQueueFills) {
    constexpr int kChannels = 200;
    for (int i = 0; i < kChannels; ++i) addChannel().request();
    runFor(10000);
    ASSERT_NE(nullptr, pollSet());
    EXPECT_EQ(static_cast<size_t>(kChannels), pollSet()->parkedCount());
    EXPECT_EQ(0u, pollSet()->polledCount()) << "empty queues wake their readers: nothing to poll";
    for (auto& channel : fChannels) EXPECT_EQ(0, channel->delivered);

    // Every seventh channel gets a frame while its source waits.
    for (int i = 0; i < kChannels; i += 7) fChannels[i]->push(50 + i);
    runFor(20000);
    int woken = 0;
    for (int i = 0; i < kChannels; ++i) {
        bool pushed = i % 7 == 0;
        EXPECT_EQ(pushed ? 1 : 0, fChannels[i]->delivered) << "channel " << i;
        if (pushed) {
            EXPECT_EQ(static_cast<unsigned>(50 + i), fChannels[i]->lastSize);
            woken += 1;
        }
    }
    EXPECT_EQ(static_cast<size_t>(kChannels - woken), pollSet()->parkedCount());

    // A new request waits again and receives the next frame.
    fChannels[0]->request();
    fChannels[0]->push(33);
    runFor(20000);
    EXPECT_EQ(2, fChannels[0]->delivered);
    EXPECT_EQ(33u, fChannels[0]->lastSize);
}

TEST_F(LiveStreamSourceTest, ClosingOrStoppingAWaitingSourceLeavesTheSet) {
    Channel& closed = addChannel();
    Channel& stopped = addChannel();
    Channel& waiting = addChannel();
    for (auto& channel : fChannels) channel->request();
    runFor(10000);
    ASSERT_EQ(3u, pollSet()->parkedCount());

    closeChannel(closed);  // closes its stream source while parked
    stopped.live->videoStreamSource()->stopGettingFrames();
    EXPECT_EQ(1u, pollSet()->parkedCount());

    for (auto& channel : fChannels)
        if (channel->live != nullptr) channel->push(10);
    runFor(20000);
    EXPECT_EQ(0, stopped.delivered);
    EXPECT_EQ(1, waiting.delivered);
}

// A source without a queue cannot be woken: it is polled, and yields nothing.
TEST_F(LiveStreamSourceTest, SourceWithoutAQueueIsPolledAndYieldsNothing) {
    fChannels.push_back(std::make_unique<Channel>());
    Channel& channel = *fChannels.back();
    channel.live = LiveSource::createNew(*fEnv, 950, nullptr, nullptr, nullptr, nullptr, nullptr);
    channel.request();
    runFor(10000);
    EXPECT_EQ(0, channel.delivered);
    EXPECT_EQ(1u, pollSet()->polledCount());
}

// Frames written by a host thread while the server thread waits, parks and
// closes sources: every frame is delivered once, and nothing outlives its queue.
TEST_F(LiveStreamSourceTest, HostThreadWritesWakeWaitingSourcesPromptly) {
    constexpr int kFrames = 200;
    Channel& channel = addChannel();
    std::atomic<bool> stop{false};
    channel.request();
    runFor(5000);
    std::thread host([&] {
        for (int i = 0; i < kFrames && !stop.load(); ++i) {
            channel.push(20 + i % 50);
            std::this_thread::sleep_for(std::chrono::microseconds(2000));
        }
    });
    int64_t end = BasicTaskScheduler::nowMicroseconds() + 5000000;
    while (channel.delivered < kFrames && BasicTaskScheduler::nowMicroseconds() < end) {
        int before = channel.delivered;
        fScheduler->SingleStep(0);
        if (channel.delivered != before) channel.request();
    }
    stop.store(true);
    host.join();
    EXPECT_EQ(kFrames, channel.delivered) << "a write did not wake the waiting loop";
}

// A source whose turn closes another waiting channel (as a reader that tears
// a session down would) leaves the sweep sound.
TEST_F(LiveStreamSourceTest, ATurnThatClosesAnotherWaitingSourceIsSafe) {
    Channel& first = addChannel();
    Channel& second = addChannel();
    struct Closer {
        Channel* victim;
        static void afterGetting(void* clientData, unsigned, unsigned, struct timeval, unsigned) {
            closeChannel(*static_cast<Closer*>(clientData)->victim);
        }
    } closer{&second};
    unsigned char buffer[256];
    first.live->videoStreamSource()->getNextFrame(buffer, sizeof buffer, Closer::afterGetting, &closer, nullptr,
                                                  nullptr);
    second.request();
    runFor(10000);
    first.push(10);
    second.push(10);
    runFor(20000);
    EXPECT_EQ(nullptr, second.live);
    EXPECT_EQ(0, second.delivered);
    EXPECT_EQ(0u, pollSet()->parkedCount());
}

// A reader that starts late begins at the newest queued key picture (its
// first unit), and audio at that picture's time.
TEST_F(LiveStreamSourceTest, ReaderStartsAtTheNewestKeyPictureAndAudioAtItsTime) {
    MEDIA_DESC_T h264{};
    h264.video_codec = NERIVO_CODEC_H264;
    Channel& channel = addChannel(&h264);
    const uint32_t units[][3] = {
        // length, type, picture
        {10, 0, 1}, {11, 1, 2}, {12, 1, 2}, {13, 0, 3}, {14, 1, 4}, {15, 1, 4}, {16, 0, 5},
    };
    for (const auto& unit : units) channel.pushUnit(unit[0], unit[1], unit[2]);
    for (uint32_t picture = 1; picture <= 5; ++picture) channel.pushAudio(20 + picture, picture);
    channel.askAgainAtOnce = true;
    channel.request();
    channel.requestAudio();
    runFor(20000);
    EXPECT_EQ(channel.sizes, (std::vector<unsigned>{14, 15, 16}));
    EXPECT_EQ(channel.audioSizes, (std::vector<unsigned>{24, 25}));
}

// With no key picture queued nothing is sent until one comes; a host that
// opted in is asked for one, and at most once per interval.
TEST_F(LiveStreamSourceTest, WithoutAKeyPictureTheReaderWaitsAndTheHostIsAskedOnce) {
    MEDIA_DESC_T optedIn{};
    optedIn.reserved2 = NERIVO_DESC_KEYFRAME_REQUESTS;
    MEDIA_DESC_T silent{};
    Channel& asking = addChannel(&optedIn, recordEvent);
    Channel& quiet = addChannel(&silent, recordEvent);
    for (Channel* channel : {&asking, &quiet}) {
        channel->pushUnit(30, 0, 1);
        channel->pushUnit(31, 0, 2);
        channel->askAgainAtOnce = true;
        channel->request();
    }
    runFor(10000);
    EXPECT_EQ(0, asking.delivered + quiet.delivered) << "a unit of an undecodable picture went out";
    EXPECT_EQ(1, countEvents(CHANNEL_EVT_KEYFRAME)) << "only the opted-in channel is asked";

    asking.live->requestKeyFrame();  // a joiner within the interval: deferred
    asking.pushUnit(32, 0, 3);
    runFor(10000);
    EXPECT_EQ(0, asking.delivered);
    asking.pushUnit(40, 1, 4);
    asking.pushUnit(41, 0, 5);
    runFor(10000);
    EXPECT_EQ(asking.sizes, (std::vector<unsigned>{40, 41}));
    // The key picture came: the deferred request is dropped.
    runFor(LiveSource::kKeyFrameRequestInterval.count() * 1000 + 100000);
    EXPECT_EQ(1, countEvents(CHANNEL_EVT_KEYFRAME));
    EXPECT_EQ(2, countEvents(CHANNEL_EVT_PLAY));
}

// The units of one picture that are queued go to a reader that asks again at
// once within the turn that delivered the first; the next picture waits for
// the next turn, so that other channels get theirs in between.
// The units that lead a picture are written quietly: a waiting reader stays
// parked, also through another channel's wake-up, until the picture's slice
// wakes it, and then takes the whole picture in one turn.
TEST_F(LiveStreamSourceTest, QuietlyWrittenUnitsWaitForTheSliceThatWakes) {
    Channel& leading = addChannel();
    Channel& other = addChannel();
    leading.askAgainAtOnce = true;
    leading.request();
    other.request();
    runFor(10000);
    ASSERT_EQ(2u, pollSet()->parkedCount());

    leading.pushUnit(12, 1, 1, true);
    leading.pushUnit(6, 1, 1, true);
    EXPECT_FALSE(FrameQueue_IsReadyToRead(&leading.video));
    other.push(40);  // wakes the set: the sweep looks at every waiter
    runFor(20000);
    EXPECT_EQ(1, other.delivered);
    EXPECT_EQ(0, leading.delivered) << "a parameter set left ahead of its slice";

    leading.pushUnit(1500, 1, 1);
    runFor(20000);
    EXPECT_EQ(leading.sizes, (std::vector<unsigned>{12, 6, 1500}));
}

TEST_F(LiveStreamSourceTest, OnePictureGoesInOneTurnTheNextInTheNext) {
    Channel& channel = addChannel();
    channel.pushUnit(50, 1, 1);
    channel.pushUnit(51, 1, 1);
    channel.pushUnit(52, 1, 1);
    channel.pushUnit(53, 0, 2);
    channel.pushUnit(54, 0, 2);
    channel.askAgainAtOnce = true;
    channel.request();
    fScheduler->SingleStep(0);
    EXPECT_EQ(channel.sizes, (std::vector<unsigned>{50, 51, 52}));
    fScheduler->SingleStep(0);
    EXPECT_EQ(channel.sizes, (std::vector<unsigned>{50, 51, 52, 53, 54}));
}

}  // namespace
