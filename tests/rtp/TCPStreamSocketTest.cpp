/*
 * Tests TCPStreamSocket on one end of a socket pair: gathered sends, the backlog that holds what
 * the kernel refuses, failure on backlog overflow or send error, delivery of interleaved frames by
 * channel, the per-environment lookup of sockets, and a read handler that deletes its own socket.
 * Each test makes its socket with createNew and deletes it itself. RecordingClient is the client
 * and channel reader in the tests that need one: it counts gone notices and keeps copies of
 * frames.
 */
#include "rtp/TCPStreamSocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "RtpTestEnv.h"

namespace {

// Counts streamSocketGone calls and keeps every interleaved frame with its channel, so tests can
// check after the fact what reached the client.
struct RecordingClient : TCPStreamSocketClient {
    int goneCount = 0;
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> frames;
    void streamSocketGone(TCPStreamSocket* socket) override {
        ++goneCount;
        // Detaching inside the notice is what lets the overflow test expect the count to stay at 1
        // after the socket is deleted.
        socket->detachClient(this);
    }
    void incomingInterleavedFrame(TCPStreamSocket*, uint8_t channelId, const uint8_t* data,
                                  size_t size) override {
        // Copies the bytes so the frame can still be compared after the call has returned.
        frames.emplace_back(channelId, std::vector<uint8_t>(data, data + size));
    }
};

class TCPStreamSocketTest : public RtpTestEnv {};

// 2500 pieces of 3 bytes; the expected record sizes assume at most 1024 pieces go in one call:
// 1024 + 1024 + 452 = 2500 pieces, giving 3072, 3072 and 1356 bytes.
TEST_F(TCPStreamSocketTest, GatheredPiecesLeaveInTheFewestCallsIovMaxAllows) {
    // On a SEQPACKET pair every call is one record.
    SocketPair pair(SOCK_SEQPACKET);
    TCPStreamSocket* socket = TCPStreamSocket::createNew(*env, pair.a);
    ASSERT_NE(socket, nullptr);
    std::vector<uint8_t> bytes(2500 * 3);
    // Each byte depends on its index, so a piece sent twice, dropped or out of order makes the
    // final comparison fail.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    std::vector<iovec> pieces;
    for (size_t i = 0; i < 2500; ++i) pieces.push_back({bytes.data() + 3 * i, 3});
    ASSERT_TRUE(socket->send(pieces.data(), pieces.size()));
    // The SEQPACKET peer took all 7500 bytes at once, so nothing was left to queue.
    EXPECT_EQ(socket->backlogSize(), 0u);
    std::vector<size_t> sizes;
    std::vector<uint8_t> received;
    uint8_t buffer[65536];
    ssize_t n;
    // MSG_DONTWAIT ends the loop once the peer has nothing left instead of blocking.
    while ((n = recv(pair.b, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
        sizes.push_back(static_cast<size_t>(n));
        received.insert(received.end(), buffer, buffer + n);
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{1024 * 3, 1024 * 3, 452 * 3}));
    EXPECT_EQ(received, bytes);
    delete socket;
}

// The 4096-byte send buffer and 400 chunks of 1000 bytes (400000 bytes in all) force most of the
// data into the backlog.
TEST_F(TCPStreamSocketTest, BacklogKeepsOrderAndDrainsWhenWritable) {
    SocketPair pair(SOCK_STREAM);
    setSendBuffer(pair.a, 4096);
    TCPStreamSocket* socket = TCPStreamSocket::createNew(*env, pair.a);
    ASSERT_NE(socket, nullptr);

    std::vector<uint8_t> sent;
    uint8_t chunk[1000];
    for (int i = 0; i < 400; ++i) {
        // The bytes depend on i, so chunks swapped between the direct queue and the backlog would
        // show in the comparison.
        for (size_t j = 0; j < sizeof chunk; ++j) chunk[j] = static_cast<uint8_t>(i * 7 + j);
        if (i % 2 == 0) {
            ASSERT_TRUE(socket->send(chunk, sizeof chunk));
        } else {  // pieces in one call, possibly cut anywhere, one of them empty
            // 300 + 0 + 4 + 696 = 1000 bytes; the cuts and the empty piece must not change the
            // byte stream.
            iovec pieces[] = {{chunk, 300}, {chunk + 300, 0}, {chunk + 300, 4}, {chunk + 304, sizeof chunk - 304}};
            ASSERT_TRUE(socket->send(pieces, 4));
        }
        sent.insert(sent.end(), chunk, chunk + sizeof chunk);
    }
    EXPECT_GT(socket->backlogSize(), 0u);  // the kernel could not take it all

    // The backlog can only drain while the peer is read and the loop runs, so the reader steps the
    // scheduler until all 400000 bytes have arrived.
    std::vector<uint8_t> received = readWhileStepping(pair.b, sent.size());
    EXPECT_EQ(received, sent);
    EXPECT_EQ(socket->backlogSize(), 0u);
    EXPECT_FALSE(socket->failed());
    delete socket;
}

// One case overflows the 64 KiB backlog limit given to createNew while nobody reads; the other
// closes the peer so a send itself errors. Both must end in the same failed state.
TEST_F(TCPStreamSocketTest, OverflowAndSendErrorFailTheSocketAndReachClients) {
    struct Case {
        const char* name;
        bool closePeer;
    } cases[] = {{"backlog overflow", false}, {"peer gone", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair(SOCK_STREAM);
        setSendBuffer(pair.a, 4096);
        TCPStreamSocket* socket = TCPStreamSocket::createNew(*env, pair.a, 64 * 1024);
        ASSERT_NE(socket, nullptr);
        RecordingClient client;
        socket->attachClient(&client);
        socket->setChannelReader(1, &client);
        if (c.closePeer) pair.closeB();

        uint8_t chunk[1000] = {};
        int sends = 0;
        // Sends until send returns false; the cap of 10000 ends the loop if the socket never
        // fails.
        while (socket->send(chunk, sizeof chunk) && ++sends < 10000) {
        }
        EXPECT_TRUE(socket->failed());
        EXPECT_EQ(client.goneCount, 1);
        // A failed socket keeps no backlog.
        EXPECT_EQ(socket->backlogSize(), 0u);
        EXPECT_FALSE(socket->send(chunk, 1));  // stays failed
        // Channel 1 still named this client as reader, but failure dropped the readers, so nothing
        // is recorded.
        socket->deliverInterleavedFrame(1, chunk, 4);
        EXPECT_TRUE(client.frames.empty());  // the failed socket dropped its readers
        delete socket;
        EXPECT_EQ(client.goneCount, 1);  // detached: not told twice
    }
}

// Frames go only to the reader set for their channel; a channel with no reader drops them.
TEST_F(TCPStreamSocketTest, InterleavedFramesReachTheChannelsReader) {
    SocketPair pair(SOCK_STREAM);
    TCPStreamSocket* socket = TCPStreamSocket::createNew(*env, pair.a);
    ASSERT_NE(socket, nullptr);
    RecordingClient rtcp, other;
    socket->setChannelReader(1, &rtcp);
    socket->setChannelReader(3, &other);
    // clearChannelReader only removes the reader it is given; channel 1 keeps rtcp.
    socket->clearChannelReader(1, &other);  // not its reader: no effect

    const uint8_t data[] = {0x80, 0xC9, 0x00, 0x01};
    socket->deliverInterleavedFrame(1, data, sizeof data);
    socket->deliverInterleavedFrame(2, data, sizeof data);  // nobody reads channel 2
    // A zero-size frame is still delivered, and recorded as an empty vector.
    socket->deliverInterleavedFrame(3, data, 0);
    ASSERT_EQ(rtcp.frames.size(), 1u);
    EXPECT_EQ(rtcp.frames[0].first, 1);
    EXPECT_EQ(rtcp.frames[0].second, std::vector<uint8_t>(data, data + sizeof data));
    ASSERT_EQ(other.frames.size(), 1u);
    EXPECT_TRUE(other.frames[0].second.empty());

    socket->clearChannelReader(1, &rtcp);
    socket->deliverInterleavedFrame(1, data, sizeof data);
    EXPECT_EQ(rtcp.frames.size(), 1u);
    delete socket;
}

// At most one socket object exists per descriptor in an environment, and the environment's
// registry is freed when the last object goes.
TEST_F(TCPStreamSocketTest, RegistryPerEnvironmentIsRemovedWhenEmpty) {
    SocketPair first(SOCK_STREAM), second(SOCK_STREAM);
    TCPStreamSocket* a = TCPStreamSocket::createNew(*env, first.a);
    TCPStreamSocket* b = TCPStreamSocket::createNew(*env, second.a);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // first.a is already wrapped by a, so a second object for it is refused.
    EXPECT_EQ(TCPStreamSocket::createNew(*env, first.a), nullptr);  // one object per socket
    EXPECT_EQ(TCPStreamSocket::lookup(*env, first.a), a);
    EXPECT_EQ(TCPStreamSocket::lookup(*env, second.a), b);
    // second.b was never wrapped.
    EXPECT_EQ(TCPStreamSocket::lookup(*env, second.b), nullptr);

    RecordingClient client;
    a->attachClient(&client);
    delete a;
    EXPECT_EQ(client.goneCount, 1);
    EXPECT_EQ(TCPStreamSocket::lookup(*env, first.a), nullptr);
    // b is still registered, so the registry stays.
    EXPECT_NE(env->groupsockPriv, nullptr);
    delete b;
    EXPECT_EQ(env->groupsockPriv, nullptr);
}

// The handler deletes the socket from inside its own callback; afterwards the scheduler must hold
// no handler for the descriptor.
TEST_F(TCPStreamSocketTest, ReadHandlerMayDeleteTheSocket) {
    SocketPair pair(SOCK_STREAM);
    TCPStreamSocket* socket = TCPStreamSocket::createNew(*env, pair.a);
    ASSERT_NE(socket, nullptr);
    struct Reader {
        TCPStreamSocket* socket;
        int calls = 0;
    } reader{socket};
    socket->setReadHandler(
        [](void* clientData, int) {
            auto* r = static_cast<Reader*>(clientData);
            ++r->calls;
            char buffer[16];
            ssize_t n = recv(r->socket->socketNum(), buffer, sizeof buffer, 0);
            (void)n;
            delete r->socket;
        },
        &reader);
    ASSERT_EQ(write(pair.b, "OPTIONS", 7), 7);
    // Up to 20 steps of 10 ms each, stopping after the first call.
    for (int i = 0; i < 20 && reader.calls == 0; ++i) scheduler->SingleStep(10000);
    EXPECT_EQ(reader.calls, 1);
    // Deleting the socket removed its read handling from the scheduler.
    EXPECT_EQ(scheduler->handledConditions(pair.a), 0);
}

}  // namespace
