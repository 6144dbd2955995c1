// Interleaved delivery: framing, one gathered write per destination and burst,
// per-destination channel ids, the order of RTP, RTCP and responses on one
// connection, removal of failed or stalled destinations. Writes are counted on
// SOCK_SEQPACKET socket pairs, where every send is one record.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <numeric>

#include "RtpPackets.h"
#include "RtpTestEnv.h"
#include "TestFrameSource.h"
#include "rtp/H264VideoRTPSink.h"
#include "rtp/H264VideoStreamDiscreteFramer.h"
#include "rtp/RTCPInstance.h"
#include "rtp/SimpleRTPSink.h"
#include "rtp/TCPStreamSocket.h"

namespace {

// On a SOCK_SEQPACKET socket each recv returns exactly one record, that is, one send by the server
// end. MSG_DONTWAIT makes the loop stop at the first empty read, so only what is already queued is
// collected.
std::vector<std::vector<uint8_t>> readRecords(int fd) {
    std::vector<std::vector<uint8_t>> records;
    uint8_t buffer[65536];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        records.emplace_back(buffer, buffer + n);
    }
    return records;
}

std::vector<size_t> sizesOf(const std::vector<std::vector<uint8_t>>& records) {
    std::vector<size_t> sizes;
    for (const auto& r : records) sizes.push_back(r.size());
    return sizes;
}

// Every framed packet of the records, in order.
std::vector<InterleavedFrame> framesOf(const std::vector<std::vector<uint8_t>>& records) {
    // splitInterleaved() parses the '$'-framed packets of one record. The EXPECT fails the test
    // when a record does not split into whole frames.
    std::vector<InterleavedFrame> frames;
    for (const auto& r : records) EXPECT_TRUE(splitInterleaved(r, frames));
    return frames;
}

// One client connection: a SEQPACKET pair whose server end has a TCPStreamSocket.
struct Client {
    SocketPair pair{SOCK_SEQPACKET};
    TCPStreamSocket* socket = nullptr;
    Client(UsageEnvironment& env, size_t backlogLimit = TCPStreamSocket::kDefaultBacklogLimit) {
        socket = TCPStreamSocket::createNew(env, pair.a, backlogLimit);
    }
    ~Client() { delete socket; }
    std::vector<std::vector<uint8_t>> records() { return readRecords(pair.b); }
};

// A packet of `size` bytes whose bytes tell which packet it is.
std::vector<uint8_t> packetOf(unsigned size, uint8_t id) { return std::vector<uint8_t>(size, id); }

class TCPBatchTest : public RtpTestEnv {
protected:
    // A NAL unit of 1 + 1442 * full bytes (+ tail): `full` 1456-byte fragments and,
    // with a tail, one shorter packet.
    static std::vector<uint8_t> nalOfFragments(unsigned full, unsigned tail) {
        return makeNalUnit(264, 1 + 1442 * full + tail, true);
    }

    struct VideoStream {
        Groupsock* gs;
        H264VideoRTPSink* sink;
        FramedSource* framer;
        TestFrameSource* source;
    };
    // The sink gets its TCP destinations before it starts. The frames get presentation times 40 ms
    // apart from 10 s, and `delayUs` is passed on to the source. A delay of -1 is used where every
    // unit should be sent during startPlaying().
    VideoStream startVideo(std::vector<std::vector<uint8_t>> nals, int64_t delayUs,
                           const std::vector<std::pair<int, uint8_t>>& destinations) {
        VideoStream s;
        s.gs = Groupsock::createNew(*env, 0);
        s.sink = H264VideoRTPSink::createNew(*env, s.gs, 96, nullptr, 0, nullptr, 0);
        for (const auto& d : destinations) EXPECT_TRUE(s.sink->addStreamSocket(d.first, d.second));
        std::vector<TestFrame> frames;
        int64_t usec = 0;
        for (auto& nal : nals) {
            frames.push_back({std::move(nal), {10, static_cast<suseconds_t>(usec)}});
            usec += 40000;
        }
        s.source = TestFrameSource::createNew(*env, frames, delayUs, false);
        s.framer = H264VideoStreamDiscreteFramer::createNew(*env, s.source);
        EXPECT_TRUE(s.sink->startPlaying(*s.framer, nullptr, nullptr));
        return s;
    }
    // The sink is closed before the framer it pulls from, and the groupsock it sends through is
    // closed last.
    void stop(VideoStream& s) {
        Medium::close(s.sink);
        Medium::close(s.framer);
        Medium::close(s.gs);
    }
    // The scheduler is stepped in 1 ms slices for at most 5 s. The closing ASSERT_EQ fails on a
    // shortfall and also on an overshoot past `count`.
    void runUntilDelivered(TestFrameSource* source, unsigned count) {
        int64_t deadline = BasicTaskScheduler::nowMicroseconds() + 5000000;
        while (source->delivered() < count && BasicTaskScheduler::nowMicroseconds() < deadline) {
            scheduler->SingleStep(1000);
        }
        ASSERT_EQ(source->delivered(), count);
    }
};

// Queued packets are held until flush() and then leave as exactly one record. That record is the
// sum of 4 + size over the packets, each framed with the case's channel id.
TEST_F(TCPBatchTest, QueuedPacketsLeaveInOneWriteAtTheBurstsEnd) {
    struct Case {
        const char* name;
        uint8_t channel;
        std::vector<unsigned> sizes;
    } cases[] = {
        {"ch 0: full-size packets", 0, {1456, 1456, 1456}},
        {"ch 0: a shorter packet does not end the burst", 0, {1456, 1456, 500, 1456}},
        {"ch 0: more than 8 packets", 0, std::vector<unsigned>(10, 1456)},
        {"ch 1", 1, {100, 100}},
        {"ch 2", 2, {1456, 1456}},
        {"ch 3", 3, {80}},
        {"ch 5: mixed sizes keep their order", 5, {1456, 1456, 1456, 1456, 1456, 1000, 1000, 400, 1456}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(*env);
        // The owner is closed only after the RTPInterface scope ends, so the interface is
        // destroyed before the medium that owns it.
        Medium* owner = Groupsock::createNew(*env, 0);
        {
            RTPInterface rtp(owner, nullptr);
            ASSERT_TRUE(rtp.addStreamSocket(client.pair.a, c.channel));
            std::vector<std::vector<uint8_t>> packets;
            for (unsigned size : c.sizes) packets.push_back(packetOf(size, static_cast<uint8_t>(packets.size())));
            size_t framedBytes = 0;
            for (const auto& packet : packets) {
                // The header is copied, the payload referenced until flush().
                rtp.queuePacket(packet.data(), 12, packet.data() + 12, static_cast<unsigned>(packet.size() - 12));
                // 4 framing bytes per packet: '$', the channel id and a 16-bit length.
                framedBytes += 4 + packet.size();
            }
            EXPECT_TRUE(client.records().empty());
            EXPECT_TRUE(rtp.flush());
            auto records = client.records();
            EXPECT_EQ(sizesOf(records), std::vector<size_t>{framedBytes});
            auto frames = framesOf(records);
            ASSERT_EQ(frames.size(), packets.size());
            for (size_t i = 0; i < frames.size(); ++i) {
                EXPECT_EQ(frames[i].channel, c.channel);
                EXPECT_TRUE(frames[i].data == packets[i]) << "packet " << i;
            }
            // The second flush must find an empty queue; a burst is sent once only.
            EXPECT_TRUE(rtp.flush());  // nothing is sent twice
            EXPECT_TRUE(client.records().empty());
        }
        Medium::close(owner);
    }
}

// Each packet is 4 + 12 + 8 = 24 framed bytes. With 1100 packets the first 1024 fill a burst and
// leave as one write, and flush() sends the other 76.
TEST_F(TCPBatchTest, LongBurstsLeaveInOneWriteUntilTheBurstIsFull) {
    // A burst is one contiguous piece of framed packets; it holds 1024
    // packets and is sent when full.
    struct Case {
        unsigned packets;
        std::vector<size_t> packetsPerWrite;
    } cases[] = {{512, {512}}, {1024, {1024}}, {1100, {1024, 76}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packets);
        Client client(*env);
        Medium* owner = Groupsock::createNew(*env, 0);
        {
            RTPInterface rtp(owner, nullptr);
            ASSERT_TRUE(rtp.addStreamSocket(client.pair.a, 4));
            std::vector<uint8_t> payload(8, 0xAB);
            std::vector<uint8_t> header(12);
            // The packet index is written into the sequence-number bytes 2–3, so the frames' order
            // can be checked after they are split.
            for (unsigned i = 0; i < c.packets; ++i) {
                header[2] = static_cast<uint8_t>(i >> 8);
                header[3] = static_cast<uint8_t>(i);
                rtp.queuePacket(header.data(), 12, payload.data(), 8);
            }
            rtp.flush();
            auto records = client.records();
            std::vector<size_t> expectedSizes;
            for (size_t count : c.packetsPerWrite) expectedSizes.push_back(count * (4 + 12 + 8));
            EXPECT_EQ(sizesOf(records), expectedSizes);
            auto frames = framesOf(records);
            ASSERT_EQ(frames.size(), c.packets);
            for (unsigned i = 0; i < c.packets; ++i) {
                ASSERT_EQ((frames[i].data[2] << 8) | frames[i].data[3], static_cast<int>(i & 0xFFFF));
            }
        }
        Medium::close(owner);
    }
}

// Video's two packets form one record and audio's one packet another. Although audio queues
// nothing of video's, video.flush() returns true because its packets were already written when
// audio's burst began.
TEST_F(TCPBatchTest, InterfacesShareOneBurstAndAnUnsentOneLeavesBeforeTheNext) {
    // Two interfaces on one connection (two tracks): the burst area is the
    // environment's, so a burst begun while another is still queued sends
    // the older first. Payloads are copied in: changing them after queueing
    // changes nothing on the wire.
    Client client(*env);
    Medium* owner = Groupsock::createNew(*env, 0);
    {
        RTPInterface video(owner, nullptr), audio(owner, nullptr);
        ASSERT_TRUE(video.addStreamSocket(client.pair.a, 0));
        ASSERT_TRUE(audio.addStreamSocket(client.pair.a, 2));
        std::vector<uint8_t> header(12, 0), payload = packetOf(100, 0x11);
        video.queuePacket(header.data(), 12, payload.data(), 100);
        video.queuePacket(header.data(), 12, payload.data(), 100);
        // Video's frames still end in 0x11 after this, so the earlier payload was not read from
        // this buffer at send time.
        payload.assign(100, 0x22);
        audio.queuePacket(header.data(), 12, payload.data(), 50);
        EXPECT_TRUE(video.flush()) << "nothing of video's is left to send";
        audio.flush();
        auto records = client.records();
        EXPECT_EQ(sizesOf(records), (std::vector<size_t>{2 * (4 + 12 + 100), 4 + 12 + 50}));
        auto frames = framesOf(records);
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[0].channel, 0);
        EXPECT_EQ(frames[1].data.back(), 0x11);
        EXPECT_EQ(frames[2].channel, 2);
        EXPECT_EQ(frames[2].data.back(), 0x22);
    }
    Medium::close(owner);
}

// SOCK_STREAM pairs are used here, so the test compares the exact byte stream each client receives
// rather than counting records.
TEST_F(TCPBatchTest, InterleavedBytesAreTheFramedPacketsInOrderPerClient) {
    // RTP and RTCP of one track over two connections with different channel
    // ids, and RTSP bytes written between them. The second client's small send
    // buffer sends part of its stream through the backlog.
    SocketPair firstPair(SOCK_STREAM), secondPair(SOCK_STREAM);
    setSendBuffer(secondPair.a, 4096);
    TCPStreamSocket* first = TCPStreamSocket::createNew(*env, firstPair.a);
    TCPStreamSocket* second = TCPStreamSocket::createNew(*env, secondPair.a);
    Medium* owner = Groupsock::createNew(*env, 0);
    std::vector<uint8_t> expectedFirst, expectedSecond;
    // expectFrame() appends the framing the server should write: '$', the channel id, the
    // big-endian length, then the packet.
    auto expectFrame = [](std::vector<uint8_t>& stream, uint8_t channel, const std::vector<uint8_t>& packet) {
        stream.push_back('$');
        stream.push_back(channel);
        stream.push_back(static_cast<uint8_t>(packet.size() >> 8));
        stream.push_back(static_cast<uint8_t>(packet.size()));
        stream.insert(stream.end(), packet.begin(), packet.end());
    };
    {
        RTPInterface rtp(owner, nullptr), rtcp(owner, nullptr);
        ASSERT_TRUE(rtp.addStreamSocket(firstPair.a, 0));
        ASSERT_TRUE(rtcp.addStreamSocket(firstPair.a, 1));
        ASSERT_TRUE(rtp.addStreamSocket(secondPair.a, 6));
        ASSERT_TRUE(rtcp.addStreamSocket(secondPair.a, 7));
        std::vector<std::vector<uint8_t>> held;  // payloads stay valid until flush()
        auto rtpPacket = [&](unsigned size, uint8_t id) {
            std::vector<uint8_t> packet = packetOf(size, id);
            // 0x80 sets RTP version 2 in the first header byte.
            packet[0] = 0x80;
            rtp.queuePacket(packet.data(), 12, packet.data() + 12, size - 12);
            expectFrame(expectedFirst, 0, packet);
            expectFrame(expectedSecond, 6, packet);
            held.push_back(std::move(packet));
        };
        auto rtcpPacket = [&](unsigned size, uint8_t id) {
            std::vector<uint8_t> packet = packetOf(size, id);
            packet[1] = RTCP_PT_SR;
            // Unlike queued RTP, sendPacket() writes at once, so the RTCP frames sit in the
            // expected stream exactly where they are sent.
            rtcp.sendPacket(packet.data(), size);  // leaves at once
            expectFrame(expectedFirst, 1, packet);
            expectFrame(expectedSecond, 7, packet);
        };
        auto response = [&](const std::string& text) {
            ASSERT_TRUE(first->send(text.data(), text.size()));
            ASSERT_TRUE(second->send(text.data(), text.size()));
            expectedFirst.insert(expectedFirst.end(), text.begin(), text.end());
            expectedSecond.insert(expectedSecond.end(), text.begin(), text.end());
        };
        // The order of calls fixes the expected stream: response, RTCP, seven RTP packets, flush,
        // RTCP, response, one RTP packet, flush. Each client must receive exactly this order under
        // its own channel ids.
        response("RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n");
        rtcpPacket(52, 1);
        for (uint8_t i = 0; i < 6; ++i) rtpPacket(1456, 10 + i);
        rtpPacket(300, 16);
        rtp.flush();
        rtcpPacket(60, 2);
        response("RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n");
        rtpPacket(700, 17);
        rtp.flush();
        // The payloads are needed only until the last flush().
        held.clear();
        // The second client's 4096-byte send buffer cannot take everything, so part of its data
        // waits in the backlog. readWhileStepping() steps the scheduler so that the backlog
        // drains.
        EXPECT_GT(second->backlogSize(), 0u);
        EXPECT_EQ(readWhileStepping(firstPair.b, expectedFirst.size()), expectedFirst);
        EXPECT_EQ(readWhileStepping(secondPair.b, expectedSecond.size()), expectedSecond);
        EXPECT_FALSE(first->failed());
        EXPECT_FALSE(second->failed());
    }
    Medium::close(owner);
    delete first;
    delete second;
}

// A '$' frame's length has 16 bits, so the 70000-byte packet can be neither sent nor queued; each
// attempt logs one line. The 9000-byte send gives a record of 9004 bytes, and the 50-byte queued
// packet a record of 54 bytes.
TEST_F(TCPBatchTest, UnframeablePacketIsDroppedWithItsLine) {
    Client client(*env);
    Medium* owner = Groupsock::createNew(*env, 0);
    {
        RTPInterface rtp(owner, nullptr);
        ASSERT_TRUE(rtp.addStreamSocket(client.pair.a, 1));
        StdoutCapture out;
        // Beyond the 16-bit length of a '$' frame.
        std::vector<uint8_t> huge(70000, 1), large(9000, 2), small(50, 3);
        rtp.sendPacket(huge.data(), static_cast<unsigned>(huge.size()));
        rtp.sendPacket(large.data(), 9000);
        rtp.queuePacket(huge.data(), 12, huge.data() + 12, static_cast<unsigned>(huge.size() - 12));
        rtp.queuePacket(small.data(), 12, small.data() + 12, 38);
        rtp.flush();
        EXPECT_EQ(out.count("Video rtp packet .....\n"), 2u);
        auto records = client.records();
        EXPECT_EQ(sizesOf(records), (std::vector<size_t>{9004, 54}));
        auto frames = framesOf(records);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_TRUE(frames[0].data == large);
        EXPECT_TRUE(frames[1].data == small);
    }
    Medium::close(owner);
}

// All 21 packets of the unit are in one record: 20 × 1460 + (4 + 12 + 2 + 100) bytes.
TEST_F(TCPBatchTest, FrameOfTwentyFragmentsLeavesInOneWrite) {
    Client client(*env);
    VideoStream s = startVideo({nalOfFragments(20, 100)}, -1, {{client.pair.a, 0}});
    EXPECT_EQ(sizesOf(client.records()), (std::vector<size_t>{20 * 1460 + 4 + 12 + 2 + 100}));
    stop(s);
}

// The first unit ends with a full-size fragment, so no short packet marks the end of the burst.
// Its three packets must still be out before the second unit arrives 20 ms later.
TEST_F(TCPBatchTest, FullSizeLastFragmentLeavesWithItsBurst) {
    Client client(*env);
    VideoStream s = startVideo({nalOfFragments(3, 0), nalOfFragments(1, 10)}, 20000,
                               {{client.pair.a, 0}});
    runUntilDelivered(s.source, 1);
    // Before the next unit arrives, the three 1456-byte packets are out.
    EXPECT_EQ(sizesOf(client.records()), std::vector<size_t>{3 * 1460});
    runUntilDelivered(s.source, 2);
    EXPECT_EQ(sizesOf(client.records()), std::vector<size_t>{1460 + 4 + 12 + 2 + 10});
    stop(s);
}

// The fourteen audio frames make two 1120-byte packets, sent as one record of 2 × 1136 bytes. The
// video unit, on channel 2 of the same connection, then arrives in a separate record.
TEST_F(TCPBatchTest, AudioAndVideoBurstsLeaveInOneWriteEach) {
    Client client(*env);
    // Audio: 160-byte frames, seven to a packet of 1132 bytes.
    Groupsock* audioGS = Groupsock::createNew(*env, 0);
    SimpleRTPSink* audio = SimpleRTPSink::createNew(*env, audioGS, 0, 8000, "audio", "PCMU");
    ASSERT_TRUE(audio->addStreamSocket(client.pair.a, 0));
    std::vector<TestFrame> frames(14, TestFrame{std::vector<uint8_t>(160, 0xFF), {1, 0}});
    TestFrameSource* audioSource = TestFrameSource::createNew(*env, frames, -1, false);
    ASSERT_TRUE(audio->startPlaying(*audioSource, nullptr, nullptr));
    EXPECT_EQ(sizesOf(client.records()), (std::vector<size_t>{2 * (4 + 12 + 1120)}));

    VideoStream video = startVideo({nalOfFragments(3, 10)}, -1, {{client.pair.a, 2}});
    auto records = client.records();
    EXPECT_EQ(sizesOf(records), (std::vector<size_t>{3 * 1460 + 4 + 12 + 2 + 10}));
    for (const auto& frame : framesOf(records)) EXPECT_EQ(frame.channel, 2);
    stop(video);
    Medium::close(audio);
    Medium::close(audioSource);
    Medium::close(audioGS);
}

// RTCP on channel 5 is not queued: sendReport() puts one SR frame on the connection at once.
TEST_F(TCPBatchTest, RtcpOnHighChannelLeavesAtOnce) {
    Client client(*env);
    Groupsock* rtpGS = Groupsock::createNew(*env, 0);
    Groupsock* rtcpGS = Groupsock::createNew(*env, 0);
    SimpleRTPSink* sink = SimpleRTPSink::createNew(*env, rtpGS, 0, 8000, "audio", "PCMU");
    RTCPInstance* rtcp = RTCPInstance::createNew(*env, rtcpGS, 500, "host", sink);
    ASSERT_NE(rtcp, nullptr);
    ASSERT_TRUE(rtcp->addStreamSocket(client.pair.a, 5));
    rtcp->sendReport();
    auto frames = framesOf(client.records());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].channel, 5);
    EXPECT_EQ(frames[0].data[1], RTCP_PT_SR);
    // Closing the RTCP instance sends one more frame on the connection.
    Medium::close(rtcp);
    frames = framesOf(client.records());
    ASSERT_EQ(frames.size(), 1u);  // the BYE
    Medium::close(sink);
    Medium::close(rtpGS);
    Medium::close(rtcpGS);
}

// Each client gets the unit's 21 packets in one record with identical bytes. Only the channel id
// differs: 0 for the first client and 2 for the second.
TEST_F(TCPBatchTest, EachClientGetsTheBurstInOneWriteWithItsOwnChannelId) {
    Client first(*env), second(*env);
    VideoStream s = startVideo({nalOfFragments(20, 10)}, -1, {{first.pair.a, 0}, {second.pair.a, 2}});
    auto recordsA = first.records();
    auto recordsB = second.records();
    ASSERT_EQ(recordsA.size(), 1u);
    ASSERT_EQ(recordsB.size(), 1u);
    auto a = framesOf(recordsA);
    auto b = framesOf(recordsB);
    ASSERT_EQ(a.size(), 21u);
    ASSERT_EQ(b.size(), 21u);
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].channel, 0);
        EXPECT_EQ(b[i].channel, 2);
        EXPECT_TRUE(a[i].data == b[i].data);
    }
    stop(s);
}

// Each unit is 3 packets. The first unit reaches both clients; then `gone` closes its end. The
// next writes to it fail, and its destination is removed while `staying` receives all 9 packets.
TEST_F(TCPBatchTest, DisconnectedClientIsRemovedOthersKeepReceiving) {
    Client gone(*env), staying(*env);
    VideoStream s = startVideo({nalOfFragments(2, 10), nalOfFragments(2, 10), nalOfFragments(2, 10)},
                               10000, {{gone.pair.a, 0}, {staying.pair.a, 0}});
    runUntilDelivered(s.source, 1);
    EXPECT_EQ(framesOf(gone.records()).size(), 3u);
    gone.pair.closeB();
    runUntilDelivered(s.source, 3);
    EXPECT_EQ(s.sink->rtpInterface().numTCPDestinations(), 1u);
    EXPECT_TRUE(gone.socket->failed());
    EXPECT_EQ(framesOf(staying.records()).size(), 9u);
    stop(s);
}

// The stalled socket has a 4096-byte send buffer and a 64 KiB backlog limit. With 30 units of
// about 20 KB, it must fail and be removed. Meanwhile, after each unit the reader must already
// hold all 15 of that unit's packets.
TEST_F(TCPBatchTest, StalledReaderIsRemovedWithoutDelayingTheOther) {
    // The stalled client reads nothing; its small backlog overflows.
    SocketPair stalledPair(SOCK_STREAM);
    setSendBuffer(stalledPair.a, 4096);
    TCPStreamSocket* stalled = TCPStreamSocket::createNew(*env, stalledPair.a, 64 * 1024);
    Client reader(*env);
    std::vector<std::vector<uint8_t>> nals;
    for (int i = 0; i < 30; ++i) nals.push_back(nalOfFragments(14, 300));  // 15 packets each
    VideoStream s = startVideo(nals, 2000, {{stalledPair.a, 0}, {reader.pair.a, 0}});
    unsigned received = 0;
    for (unsigned delivered = 1; delivered <= nals.size(); ++delivered) {
        runUntilDelivered(s.source, delivered);
        // Right after each unit was taken, all its packets are with the reader.
        received += static_cast<unsigned>(framesOf(reader.records()).size());
        ASSERT_EQ(received, delivered * 15);
    }
    EXPECT_TRUE(stalled->failed());
    EXPECT_EQ(s.sink->rtpInterface().numTCPDestinations(), 1u);
    EXPECT_FALSE(s.sink->rtpInterface().hasTCPDestination(stalledPair.a, 0));
    stop(s);
    delete stalled;
}

// Sending to UDP port 0 fails every time. The error callback counts the failures; with frames 1 ms
// apart, each frame forms its own burst and is reported once.
TEST_F(TCPBatchTest, FailedUdpSendIsLoggedAndReported) {
    Groupsock* gs = Groupsock::createNew(*env, 0);
    gs->addDestination(htonl(INADDR_LOOPBACK), 0, 1);  // port 0: the kernel refuses
    SimpleRTPSink* sink = SimpleRTPSink::createNew(*env, gs, 0, 8000, "audio", "PCMU", 1, false);
    int errors = 0;
    sink->setOnSendErrorFunc([](void* count) { ++*static_cast<int*>(count); }, &errors);
    std::vector<TestFrame> frames(3, TestFrame{std::vector<uint8_t>(160, 0xFF), {1, 0}});
    TestFrameSource* source = TestFrameSource::createNew(*env, frames, 1000, false);
    StdoutCapture out;
    ASSERT_TRUE(sink->startPlaying(*source, nullptr, nullptr));
    runUntilDelivered(source, 3);
    // One more step after the third frame lets its failed send be reported before the counts are
    // checked.
    scheduler->SingleStep(1000);
    EXPECT_EQ(errors, 3);  // one per burst: each frame is its own burst here
    EXPECT_EQ(out.count("sendPacket failed！！！！\n"), 3u);
    // A failing UDP destination is only reported; the sink had no TCP destinations to begin with.
    EXPECT_EQ(sink->rtpInterface().numTCPDestinations(), 0u);
    Medium::close(sink);
    Medium::close(source);
    Medium::close(gs);
}

}  // namespace
