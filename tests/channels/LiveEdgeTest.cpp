// Live from the first frame: a client after a description-only visit starts
// at the newest queued key picture, not at the backlog; a client that joins a
// running stream gets audio at once and video from the next key picture;
// hosts that opted in are asked for key frames, others never; audio blocks
// pushed in real time leave one per packet, a backlog in full packets.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <chrono>
#include <memory>
#include <thread>

#include "ChannelTestSupport.h"
#include "ClientProcess.h"
#include "FramePusher.h"
#include "TestHost.h"
#include "media/LiveSource.h"

namespace {

const std::vector<TrackAssembly::Format> kVideoOnly = {TrackAssembly::Format::H264};

// Synthetic pictures: a key picture is SPS, PPS and an IDR slice, a
// predicted one a single slice; byte 1 of every unit names its picture.
class PicturePusher {
public:
    explicit PicturePusher(int channelId) : fChannel(channelId) { gettimeofday(&fBase, nullptr); }

    void picture(int index, bool key) {
        if (key) {
            parameterSets(index);
            keySlice(index);
        } else {
            push(index, 0x41, 0, 800);
        }
    }
    void parameterSets(int index) {
        push(index, 0x67, NERIVO_FRAME_KEY, 12);
        push(index, 0x68, NERIVO_FRAME_KEY, 6);
    }
    void keySlice(int index) { push(index, 0x65, NERIVO_FRAME_KEY, 3000); }
    // 20 ms of G.711 at the time of picture index + half a picture.
    void audio(int index, uint8_t tag) {
        Bytes block(160, tag);
        PUSH_FRAME_T frame{};
        frame.media_type = NERIVO_MEDIA_AUDIO;
        frame.length = 160;
        frame.data = block.data();
        stamp(frame, index * 40000 + 20000);
        ASSERT_EQ(Nerivo_PushFrame(fChannel, &frame), 0);
    }

private:
    void push(int index, uint8_t header, uint32_t type, size_t size) {
        Bytes unit(size, 0x11);
        unit[0] = header;
        unit[1] = static_cast<uint8_t>(index);
        PUSH_FRAME_T frame{};
        frame.media_type = NERIVO_MEDIA_VIDEO;
        frame.frame_type = type;
        frame.length = static_cast<uint32_t>(size);
        frame.data = unit.data();
        stamp(frame, index * 40000);
        ASSERT_EQ(Nerivo_PushFrame(fChannel, &frame), 0);
    }
    void stamp(PUSH_FRAME_T& frame, int64_t offsetUs) {
        int64_t us = fBase.tv_usec + offsetUs;
        frame.timestamp_sec = static_cast<uint32_t>(fBase.tv_sec + us / 1000000);
        frame.timestamp_usec = static_cast<uint32_t>(us % 1000000);
    }

    int fChannel;
    timeval fBase{};
};

int pictureOf(const Bytes& unit) { return unit.size() > 1 ? unit[1] : -1; }

// One H.264 channel "cam" whose session a description-only visit has made.
class LiveEdge : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        fHost.addChannel(kChannel, "cam", TestHost::h264Description());
        fPort = freeTcpPort();
        ASSERT_EQ(fHost.start(fPort), 0);
        fProbe = std::make_unique<RtspTestClient>(fPort);
        ASSERT_EQ(fProbe->describe(rtspUrl(fPort, "cam")).status, 200);
    }

    static constexpr int kChannel = 1;
    TestHost fHost;
    uint16_t fPort = 0;
    std::unique_ptr<RtspTestClient> fProbe;
    PicturePusher fPusher{kChannel};
};

// A backlog of three GOPs behind a description-only visit: the next client
// begins with the newest key picture's SPS and gets nothing older.
TEST_P(LiveEdge, ClientAfterADescriptionOnlyVisitStartsAtTheNewestKeyPicture) {
    for (int i = 0; i < 30; ++i) fPusher.picture(i, i % 10 == 0);
    PlayingClient client(fPort, "cam");
    ASSERT_TRUE(client.start(GetParam(), kVideoOnly)) << client.failure();
    for (int i = 30; i < 33; ++i) fPusher.picture(i, false);
    // Pictures 20 to 32: the key picture's three units and twelve slices.
    ASSERT_TRUE(client.receiveUntil([&] { return client.track(0).units().size() >= 15; }, 3000));
    client.receive(200);
    const auto& units = client.track(0).units();
    ASSERT_EQ(units.size(), 15u);
    EXPECT_EQ(units[0].data[0], 0x67);
    EXPECT_EQ(pictureOf(units[0].data), 20);
    EXPECT_EQ(pictureOf(units.back().data), 32);
    EXPECT_EQ(client.track(0).error(), "");
}

// Only predicted pictures queued: nothing goes until the next key picture.
TEST_P(LiveEdge, WithoutAQueuedKeyPictureNothingGoesUntilTheNextOne) {
    for (int i = 0; i < 10; ++i) fPusher.picture(i, false);
    PlayingClient client(fPort, "cam");
    ASSERT_TRUE(client.start(GetParam(), kVideoOnly)) << client.failure();
    fPusher.picture(10, false);
    client.receive(300);
    EXPECT_EQ(client.packetsReceived(), 0u) << "a slice of an undecodable picture went out";
    fPusher.picture(11, true);
    fPusher.picture(12, false);
    ASSERT_TRUE(client.receiveUntil([&] { return client.track(0).units().size() >= 4; }, 3000));
    EXPECT_EQ(client.track(0).units()[0].data[0], 0x67);
    EXPECT_EQ(pictureOf(client.track(0).units()[0].data), 11);
}

// A key picture's parameter sets pushed a while before its slice (a host
// preempted between the pushes) stay queued and leave with the slice.
TEST_P(LiveEdge, ParameterSetsLeaveWithTheirPicturesSlice) {
    fPusher.picture(0, true);
    PlayingClient client(fPort, "cam");
    ASSERT_TRUE(client.start(GetParam(), kVideoOnly)) << client.failure();
    ASSERT_TRUE(client.receiveUntil([&] { return client.track(0).units().size() >= 3; }, 3000));
    fPusher.parameterSets(1);
    client.receive(200);
    EXPECT_EQ(client.track(0).units().size(), 3u) << "a parameter set left ahead of its picture's slice";
    fPusher.keySlice(1);
    ASSERT_TRUE(client.receiveUntil([&] { return client.track(0).units().size() >= 6; }, 3000));
    const auto& units = client.track(0).units();
    EXPECT_EQ(units[3].data[0], 0x67);
    EXPECT_EQ(units[4].data[0], 0x68);
    EXPECT_EQ(units[5].data[0], 0x65);
    EXPECT_EQ(pictureOf(units[5].data), 1);
    EXPECT_EQ(client.track(0).error(), "");
}

INSTANTIATE_TEST_SUITE_P(Transports, LiveEdge, ::testing::Values(Transport::Tcp, Transport::Udp),
                         [](const auto& info) { return std::string(transportName(info.param)); });

// What one interleaved client receives, in arrival order.
struct Arrivals {
    std::vector<InterleavedFrame> frames;
    void take(RtspTestClient& client, int ms) {
        for (InterleavedFrame& frame : client.readFrames(1000000, ms)) frames.push_back(std::move(frame));
    }
    // Index of the first RTP packet on `channel`, or -1.
    int first(uint8_t channel) const {
        for (size_t i = 0; i < frames.size(); ++i)
            if (frames[i].channel == channel) return static_cast<int>(i);
        return -1;
    }
};

// A second client joins while the first plays: audio reaches it at once,
// video from the next key picture's SPS; the first client loses nothing.
// The opted-in channel's host is asked for a key frame, the other's never.
TEST(Joiner, GetsAudioAtOnceAndVideoFromTheNextKeyPicture) {
    TestHost host;
    MEDIA_DESC_T asking = TestHost::h264Description(NERIVO_CODEC_PCMU);
    asking.reserved2 = NERIVO_DESC_KEYFRAME_REQUESTS;
    host.addChannel(3, "asking", asking);
    host.addChannel(4, "quiet", TestHost::h264Description(NERIVO_CODEC_PCMU));
    uint16_t port = freeTcpPort();
    ASSERT_EQ(host.start(port), 0);
    const std::vector<TrackAssembly::Format> formats = {TrackAssembly::Format::H264, TrackAssembly::Format::RawAudio};
    for (int channel : {3, 4}) {
        std::string name = channel == 3 ? "asking" : "quiet";
        SCOPED_TRACE(name);
        PicturePusher pusher(channel);
        // Pushed once described, so the first client starts with a key picture.
        RtspTestClient probe(port);
        ASSERT_EQ(probe.describe(rtspUrl(port, name)).status, 200);
        for (int i = 0; i < 3; ++i) {
            pusher.picture(i, i == 0);
            pusher.audio(i, static_cast<uint8_t>(i));
        }
        PlayingClient first(port, name);
        ASSERT_TRUE(first.start(Transport::Tcp, formats)) << first.failure();
        ASSERT_TRUE(first.receiveUntil([&] { return first.track(0).units().size() >= 5; }, 3000));

        PlayingClient joiner(port, name);
        ASSERT_TRUE(joiner.start(Transport::Tcp, formats)) << joiner.failure();
        if (channel == 3) {
            EXPECT_TRUE(host.waitForEvents(3, CHANNEL_EVT_KEYFRAME, 1)) << "no key-frame request";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the join's start step has run
        Arrivals arrivals;
        for (int i = 3; i < 6; ++i) {
            pusher.picture(i, i == 5);
            pusher.audio(i, static_cast<uint8_t>(i));
            arrivals.take(joiner.rtsp(), 100);
        }
        arrivals.take(joiner.rtsp(), 300);
        int firstVideo = arrivals.first(0), firstAudio = arrivals.first(2);
        ASSERT_GE(firstVideo, 0) << "the joiner got no video";
        ASSERT_GE(firstAudio, 0) << "the joiner got no audio";
        EXPECT_LT(firstAudio, firstVideo) << "audio waited for the key picture";
        const Bytes& unit = arrivals.frames[static_cast<size_t>(firstVideo)].data;
        ASSERT_GT(unit.size(), 13u);
        EXPECT_EQ(unit[12], 0x67) << "the joiner's first video unit is not the key picture's SPS";
        EXPECT_EQ(unit[13], 5);
        // The first client got every picture: 5 + 2 + 3 + 1 + 1 + 3 units.
        ASSERT_TRUE(first.receiveUntil([&] { return first.track(0).units().size() >= 10; }, 3000));
        EXPECT_EQ(first.track(0).error(), "");
    }
    EXPECT_EQ(host.countEvents(3, CHANNEL_EVT_KEYFRAME), 1);
    EXPECT_EQ(host.countEvents(4, CHANNEL_EVT_KEYFRAME), 0) << "a host without the flag was asked";
}

// Joiners that come in a burst make one request; one more comes once the
// interval is over if no key picture came meanwhile.
TEST(Joiner, ABurstOfJoinsMakesOneKeyFrameRequestPerInterval) {
    TestHost host;
    MEDIA_DESC_T asking = TestHost::h264Description();
    asking.reserved2 = NERIVO_DESC_KEYFRAME_REQUESTS;
    host.addChannel(5, "asking", asking);
    uint16_t port = freeTcpPort();
    ASSERT_EQ(host.start(port), 0);
    PicturePusher pusher(5);
    RtspTestClient probe(port);
    ASSERT_EQ(probe.describe(rtspUrl(port, "asking")).status, 200);
    pusher.picture(0, true);
    PlayingClient first(port, "asking");
    ASSERT_TRUE(first.start(Transport::Udp, kVideoOnly)) << first.failure();
    ASSERT_TRUE(first.receiveUntil([&] { return first.track(0).units().size() >= 3; }, 3000));
    const int before = host.countEvents(5, CHANNEL_EVT_KEYFRAME);
    EXPECT_EQ(before, 0) << "a first client that found a key picture asked";
    std::this_thread::sleep_for(LiveSource::kKeyFrameRequestInterval + std::chrono::milliseconds(100));

    std::vector<std::unique_ptr<PlayingClient>> joiners;
    auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) {
        joiners.push_back(std::make_unique<PlayingClient>(port, "asking"));
        ASSERT_TRUE(joiners.back()->start(Transport::Udp, kVideoOnly)) << joiners.back()->failure();
    }
    bool burstWithinInterval = std::chrono::steady_clock::now() - began < std::chrono::milliseconds(400);
    if (burstWithinInterval) {
        EXPECT_EQ(host.countEvents(5, CHANNEL_EVT_KEYFRAME), before + 1);
    }
    // No key picture comes: the interval's deferred request follows, once.
    EXPECT_TRUE(host.waitForEvents(5, CHANNEL_EVT_KEYFRAME, before + 2, 1500));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(host.countEvents(5, CHANNEL_EVT_KEYFRAME), before + 2);
    pusher.picture(1, true);
    for (auto& joiner : joiners) {
        ASSERT_TRUE(joiner->receiveUntil([&] { return joiner->track(0).units().size() >= 3; }, 3000));
        EXPECT_EQ(pictureOf(joiner->track(0).units()[0].data), 1);
    }
}

// ffmpeg joining a running stream decodes it without an error: its first
// packet is a key picture's.
TEST(Joiner, FfmpegDecodesAJoinedStreamWithoutErrors) {
    const TestStream& stream = testStream(StreamKind::H264);
    if (stream.units.empty()) GTEST_SKIP() << "ffmpeg could not make the stream";
    TestHost host;
    host.addChannel(6, "live", describeStreams(&stream, nullptr));
    uint16_t port = freeTcpPort();
    ASSERT_EQ(host.start(port), 0);
    // Six loops of the one-second stream (one key picture each): more than
    // ffmpeg needs, also on a busy machine.
    std::vector<PushUnit> units;
    for (int loop = 0; loop < 6; ++loop)
        for (PushUnit unit : stream.units) {
            unit.ptsUs += loop * 1000000;
            units.push_back(unit);
        }
    PlayingClient first(port, "live");
    ASSERT_TRUE(first.start(Transport::Tcp, kVideoOnly)) << first.failure();
    FramePusher pushing(6, units);
    pushing.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // mid-GOP
    ClientProcess ffmpeg({"ffmpeg", "-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp", "-timeout",
                          "5000000", "-i", rtspUrl(port, "live"), "-t", "1", "-f", "null", "-"});
    ASSERT_TRUE(ffmpeg.started());
    bool ended = ffmpeg.waitForExit(20000);
    pushing.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.errors();
    EXPECT_EQ(ffmpeg.errors(), "") << "ffmpeg reported decoding errors";
}

// G.711 pushed in 20 ms blocks in real time leaves one block per packet at
// once; a backlog leaves in packets of the preferred size.
TEST(AudioPackets, RealTimeBlocksLeaveAloneABacklogInFullPackets) {
    TestHost host;
    host.addChannel(7, "talk", TestHost::h264Description(NERIVO_CODEC_PCMU));
    uint16_t port = freeTcpPort();
    ASSERT_EQ(host.start(port), 0);
    PicturePusher pusher(7);
    PlayingClient client(port, "talk");
    ASSERT_TRUE(client.start(Transport::Udp, {TrackAssembly::Format::H264, TrackAssembly::Format::RawAudio}))
        << client.failure();
    // Audio pushed before the stream's start step has run would be older
    // than the stream's start: let it run.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto& packets = client.track(1).units();
    int64_t slowestUs = 0;
    for (size_t i = 0; i < 5; ++i) {
        auto pushed = std::chrono::steady_clock::now();
        pusher.audio(static_cast<int>(i), static_cast<uint8_t>(i));
        ASSERT_TRUE(client.receiveUntil([&] { return packets.size() > i; }, 20)) << "block " << i << " waited";
        auto took = std::chrono::steady_clock::now() - pushed;
        slowestUs = std::max<int64_t>(slowestUs, std::chrono::duration_cast<std::chrono::microseconds>(took).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(20) - took);
    }
    client.receive(50);
    ASSERT_EQ(packets.size(), 5u) << "blocks waited for later ones";
    for (const auto& packet : packets) EXPECT_EQ(packet.data.size(), 160u);
    RecordProperty("slowest_block_us", static_cast<int>(slowestUs));

    // 30 blocks at once (the host caught up after a stall).
    for (int i = 5; i < 35; ++i) pusher.audio(i, static_cast<uint8_t>(i));
    client.receive(300);
    ASSERT_GT(packets.size(), 5u);
    size_t backlogBytes = 0;
    size_t fullPackets = 0;
    for (size_t p = 5; p < packets.size(); ++p) {
        backlogBytes += packets[p].data.size();
        if (packets[p].data.size() == 1120u) ++fullPackets;
    }
    EXPECT_EQ(backlogBytes, 30u * 160);
    // The reader may be woken by the first of the 30 and send what is queued
    // by then on its own: a short packet or two round the full ones.
    EXPECT_LE(packets.size() - 5, 8u) << "a backlog left block by block";
    EXPECT_GE(fullPackets, 3u) << "a backlog left in short packets";
}

}  // namespace
