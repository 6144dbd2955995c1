// UDP: the packets of a NAL unit leave in one burst, before the loop serves
// anything else; the sinks' shared frame area; send buffers and destinations
// of the groupsock.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "RtpPackets.h"
#include "RtpTestEnv.h"
#include "TestFrameSource.h"
#include "rtp/DatagramBurst.h"
#include "rtp/H264VideoRTPSink.h"
#include "rtp/H264VideoStreamDiscreteFramer.h"
#include "rtp/RTPInterface.h"
#include "rtp/SocketBuffers.h"

namespace {

// Restores GSO after each test so a test that turns it off cannot change the path later tests
// take.
class UdpDeliveryTest : public RtpTestEnv {
protected:
    void TearDown() override {
        DatagramBurst::setGSOAllowed(true);
        RtpTestEnv::TearDown();
    }
};

// State for the receiver's readable handler: whether it has run yet and the packets it read on
// that first run.
struct ReceiverProbe {
    int socket = -1;
    bool fired = false;
    std::vector<RtpPacket> packets;
};

// Runs once with GSO and once with sendmmsg only. The unit is one header byte plus 99 runs of 1442
// bytes and a last run of 500, which the test expects to leave as exactly 100 packets.
TEST_F(UdpDeliveryTest, HundredPacketUnitIsHandedOverBeforeAnyOtherEvent) {
    for (bool gso : {true, false}) {
        SCOPED_TRACE(gso ? "with GSO" : "sendmmsg only");
        DatagramBurst::setGSOAllowed(gso);
        Groupsock* gs = Groupsock::createNew(*env, 0);
        uint16_t port;
        int receiver = openUdpReceiver(port);
        gs->addDestination(htonl(INADDR_LOOPBACK), port, 7);
        H264VideoRTPSink* sink = H264VideoRTPSink::createNew(*env, gs, 96, nullptr, 0, nullptr, 0);
        std::vector<uint8_t> nal = makeNalUnit(264, 1 + 1442 * 99 + 500, true);
        TestFrameSource* source = TestFrameSource::createNew(*env, {{nal, {5, 0}}}, 3000, false);
        FramedSource* framer = H264VideoStreamDiscreteFramer::createNew(*env, source);
        ASSERT_TRUE(sink->startPlaying(*framer, nullptr, nullptr));

        // The first datagram makes the receiver readable: that event is served
        // only after the sink has handed over the whole unit.
        ReceiverProbe probe;
        probe.socket = receiver;
        // Registered after startPlaying: when this fires, all 100 packets must already be waiting,
        // so reading the socket once gets the whole unit.
        scheduler->setBackgroundHandling(
            receiver, SOCKET_READABLE,
            [](void* data, int) {
                auto* p = static_cast<ReceiverProbe*>(data);
                // Later readiness events are ignored, so the packets are only those present at the
                // first event.
                if (p->fired) return;
                p->fired = true;
                p->packets = receiveRtpPackets(p->socket);
            },
            &probe);
        // Three seconds at most, so a burst that never comes fails the test instead of hanging it.
        int64_t deadline = BasicTaskScheduler::nowMicroseconds() + 3000000;
        while (!probe.fired && BasicTaskScheduler::nowMicroseconds() < deadline) scheduler->SingleStep(1000);
        // The handler holds a pointer to probe, a local of this loop pass, so it is removed before
        // probe goes away.
        scheduler->disableBackgroundHandling(receiver);
        ASSERT_TRUE(probe.fired);
        ASSERT_EQ(probe.packets.size(), 100u);
        NalAssembly assembly = reassembleNalUnits(264, probe.packets);
        EXPECT_EQ(assembly.error, "");
        ASSERT_EQ(assembly.nalUnits.size(), 1u);
        EXPECT_TRUE(assembly.nalUnits[0] == nal);

        Medium::close(sink);
        Medium::close(framer);
        Medium::close(gs);
        ::close(receiver);
    }
}

// Two distinct destinations each get a full copy of every burst, in the same order.
TEST_F(UdpDeliveryTest, EveryDestinationGetsTheBurst) {
    Groupsock* gs = Groupsock::createNew(*env, 0);
    uint16_t port1, port2;
    int receiver1 = openUdpReceiver(port1), receiver2 = openUdpReceiver(port2);
    gs->addDestination(htonl(INADDR_LOOPBACK), port1, 1);
    gs->addDestination(htonl(INADDR_LOOPBACK), port2, 2);
    // Same address and port as the second destination, so the count stays at 2.
    gs->addDestination(htonl(INADDR_LOOPBACK), port2, 3);  // same address and port: once
    EXPECT_EQ(gs->destinations().size(), 2u);
    H264VideoRTPSink* sink = H264VideoRTPSink::createNew(*env, gs, 96, nullptr, 0, nullptr, 0);
    std::vector<uint8_t> nal = makeNalUnit(264, 20000, true);
    TestFrameSource* source = TestFrameSource::createNew(*env, {{nal, {5, 0}}, {nal, {5, 40000}}});
    FramedSource* framer = H264VideoStreamDiscreteFramer::createNew(*env, source);
    ASSERT_TRUE(sink->startPlaying(*framer, nullptr, nullptr));
    std::vector<RtpPacket> a = receiveRtpPackets(receiver1), b = receiveRtpPackets(receiver2);
    // Two 20000-byte units at 14 packets each; a[14] is the first packet of the second unit.
    ASSERT_EQ(a.size(), 28u);
    ASSERT_EQ(b.size(), 28u);
    for (size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(a[i].payload == b[i].payload);
    // 40000 µs × 90 / 1000 = 3600 ticks.
    EXPECT_EQ(a[14].timestamp - a[0].timestamp, 3600u);  // 40 ms at 90 kHz

    // Removes the destination added with 1, leaving the one on port2.
    gs->removeDestinations(1);
    ASSERT_EQ(gs->destinations().size(), 1u);
    EXPECT_EQ(ntohs(gs->destinations()[0].address.sin_port), port2);
    Medium::close(sink);
    Medium::close(framer);
    Medium::close(gs);
    ::close(receiver1);
    ::close(receiver2);
}

// Every sink of an environment reads its frames into one area. Frames that
// come at different times for different sinks (sources that cannot move
// their pending request, so each frame lands wherever its request pointed)
// must still leave whole and unmixed.
TEST_F(UdpDeliveryTest, SinksOfOneEnvironmentShareTheFrameAreaWithoutMixingBytes) {
    // Three sinks in one environment, each with its own groupsock, receiver and source.
    constexpr int kSinks = 3;
    // Sizes range from 1 byte to 150000, so units both smaller than one packet and many packets
    // long share the area.
    const unsigned sizes[] = {5000, 200, 150000, 1, 3000, 1444, 90000};
    struct Stream {
        Groupsock* gs = nullptr;
        int receiver = -1;
        H264VideoRTPSink* sink = nullptr;
        TestFrameSource* source = nullptr;
        FramedSource* framer = nullptr;
        std::vector<std::vector<uint8_t>> units;
    };
    Stream streams[kSinks];
    for (int k = 0; k < kSinks; ++k) {
        Stream& s = streams[k];
        s.gs = Groupsock::createNew(*env, 0);
        uint16_t port;
        s.receiver = openUdpReceiver(port);
        s.gs->addDestination(htonl(INADDR_LOOPBACK), port, 1);
        s.sink = H264VideoRTPSink::createNew(*env, s.gs, 96, nullptr, 0, nullptr, 0);
        ASSERT_NE(s.sink, nullptr);
        std::vector<TestFrame> frames;
        for (unsigned i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
            // The size list is rotated by k, so at any moment the sinks are sending units of
            // different sizes.
            std::vector<uint8_t> nal = makeNalUnit(264, sizes[(i + k) % 7], true);
            // Every byte after the NAL header is shifted by 50 × k, so bytes from another sink's
            // unit make the comparison fail; the header byte stays as it is.
            for (size_t b = 1; b < nal.size(); ++b) nal[b] = static_cast<uint8_t>(nal[b] + 50 * k);
            s.units.push_back(nal);
            frames.push_back({nal, {5, static_cast<suseconds_t>(40000 * i)}});
        }
        // Different delays: the sinks' requests and bursts interleave.
        s.source = TestFrameSource::createNew(*env, frames, 700 + 900 * k, false);
        s.framer = H264VideoStreamDiscreteFramer::createNew(*env, s.source);
        ASSERT_TRUE(s.sink->startPlaying(*s.framer, nullptr, nullptr));
    }
    // The shared area exists as long as any sink does.
    EXPECT_NE(env->rtpSinkPriv, nullptr);
    int64_t deadline = BasicTaskScheduler::nowMicroseconds() + 5000000;
    auto allDelivered = [&] {
        for (const Stream& s : streams)
            if (s.source->delivered() < s.units.size()) return false;
        return true;
    };
    while (!allDelivered() && BasicTaskScheduler::nowMicroseconds() < deadline) scheduler->SingleStep(1000);
    ASSERT_TRUE(allDelivered());
    for (int k = 0; k < kSinks; ++k) {
        SCOPED_TRACE(testing::Message() << "sink " << k);
        // The receiver's socket holds every packet of the stream, so the units can be rebuilt
        // after the loop has stopped.
        NalAssembly assembly = reassembleNalUnits(264, receiveRtpPackets(streams[k].receiver));
        ASSERT_EQ(assembly.error, "");
        ASSERT_EQ(assembly.nalUnits.size(), streams[k].units.size());
        for (size_t i = 0; i < assembly.nalUnits.size(); ++i)
            EXPECT_TRUE(assembly.nalUnits[i] == streams[k].units[i]) << "unit " << i;
    }
    // Sinks close before their framers and groupsocks.
    for (Stream& s : streams) {
        Medium::close(s.sink);
        Medium::close(s.framer);
        Medium::close(s.gs);
        ::close(s.receiver);
    }
    // The last sink gives the area back: the environment can go.
    EXPECT_EQ(env->rtpSinkPriv, nullptr);
}

// Two interfaces on different groupsocks queue into the one burst of the environment, once with
// GSO and once without.
TEST_F(UdpDeliveryTest, InterfacesShareOneBurstAndAnUnsentOneLeavesBeforeTheNext) {
    // The burst is the environment's: packets are copied in when queued (a
    // payload changed afterwards changes nothing), a GSO run keeps every
    // datagram's own size, and a burst begun while another is still queued
    // sends the older first.
    for (bool gso : {true, false}) {
        SCOPED_TRACE(gso ? "with GSO" : "sendmmsg only");
        DatagramBurst::setGSOAllowed(gso);
        Groupsock* gsA = Groupsock::createNew(*env, 0);
        Groupsock* gsB = Groupsock::createNew(*env, 0);
        uint16_t portA, portB;
        int receiverA = openUdpReceiver(portA), receiverB = openUdpReceiver(portB);
        gsA->addDestination(htonl(INADDR_LOOPBACK), portA, 1);
        gsB->addDestination(htonl(INADDR_LOOPBACK), portB, 1);
        {
            // The interfaces live in this block so they are gone before their groupsocks are
            // closed.
            RTPInterface a(gsA, gsA), b(gsB, gsB);
            // A 12-byte header with 1444-, 300- and 40-byte payloads gives datagrams of 1456, 312
            // and 52 bytes.
            std::vector<uint8_t> header(12, 0x80), payload(1444, 0x11);
            a.queuePacket(header.data(), 12, payload.data(), 1444);
            a.queuePacket(header.data(), 12, payload.data(), 1444);
            a.queuePacket(header.data(), 12, payload.data(), 300);
            // Changed after a queued its packets: first[1] must still end in 0x11, because
            // queueing copied the bytes.
            payload.assign(1444, 0x22);
            // Queueing on b while a's three packets wait sends a's packets first; b's packet stays
            // queued.
            b.queuePacket(header.data(), 12, payload.data(), 40);
            auto first = receiveRtpPackets(receiverA);
            ASSERT_EQ(first.size(), 3u) << "a's burst left when b's began";
            EXPECT_EQ(first[0].size, 1456u);
            EXPECT_EQ(first[1].size, 1456u);
            EXPECT_EQ(first[2].size, 312u);
            EXPECT_EQ(first[1].payload.back(), 0x11);
            EXPECT_TRUE(receiveRtpPackets(receiverB).empty());
            // b's packet leaves only on flush; a has nothing left, and A must get no second copy.
            EXPECT_TRUE(a.flush());
            EXPECT_TRUE(b.flush());
            auto second = receiveRtpPackets(receiverB);
            ASSERT_EQ(second.size(), 1u);
            EXPECT_EQ(second[0].size, 52u);
            EXPECT_EQ(second[0].payload.back(), 0x22);
            EXPECT_TRUE(receiveRtpPackets(receiverA).empty());
        }
        Medium::close(gsA);
        Medium::close(gsB);
        ::close(receiverA);
        ::close(receiverB);
    }
}

TEST_F(UdpDeliveryTest, SendBuffersOnlyGrow) {
    int plain = socket(AF_INET, SOCK_DGRAM, 0);
    // The system default for a new UDP socket, to compare with what Groupsock sets.
    unsigned defaultSize = getSendBufferSize(*env, plain);
    ::close(plain);

    Groupsock* gs = Groupsock::createNew(*env, 0);
    ASSERT_NE(gs, nullptr);
    EXPECT_NE(gs->port(), 0);
    unsigned afterCreation = getSendBufferSize(*env, gs->socketNum());
    EXPECT_GT(afterCreation, defaultSize);  // the 20 MiB request, as far as the system grants it
    {
        // Its smaller request must not shrink the larger buffer set at creation.
        RTPInterface rtp(gs, gs);  // asks for at least 512 KiB: never lowers
        EXPECT_GE(getSendBufferSize(*env, gs->socketNum()), afterCreation);
    }
    // Asking for 51200 bytes returns the current size, which is not lowered.
    EXPECT_GE(increaseSendBufferTo(*env, gs->socketNum(), 51200), afterCreation);

    // The port is bound already, so creation fails and the result message names bind().
    EXPECT_EQ(Groupsock::createNew(*env, gs->port()), nullptr);  // port taken
    EXPECT_NE(std::string(env->getResultMsg()).find("bind() error"), std::string::npos);
    // With an invalid descriptor the size cannot be read: the result is 0 and the message starts
    // with the getBufferSize() error text.
    EXPECT_EQ(increaseSendBufferTo(*env, -1, 524288), 0u);
    EXPECT_EQ(std::string(env->getResultMsg()).rfind("getBufferSize() error: ", 0), 0u);
    Medium::close(gs);
}

}  // namespace
