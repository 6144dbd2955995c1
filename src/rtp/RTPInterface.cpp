/*
 * Carries one RTP or RTCP stream to a UDP groupsock's destinations and to interleaved TCP
 * destinations (a stream socket and a channel id), and delivers what arrives back to a single read
 * handler along with its origin. sendPacket writes at once, while queuePacket adds to the
 * environment's shared datagram and interleaved bursts, which one interface holds at a time until
 * flush sends them. TCP destinations attach the interface to their socket, set channel readers
 * while reading is on, and are dropped when the socket reports it is gone.
 */
#include "rtp/RTPInterface.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "log/Log.h"
#include "rtp/SocketBuffers.h"

namespace {

void dropUnframeablePacket() { Log_Write(LOG_ERROR, "Video rtp packet .....\n"); }

}  // namespace

RTPInterface::RTPInterface(Medium* owner, Groupsock* gs)
    : fOwner(owner), fGS(gs), fBurst(DatagramBurst::acquire(owner->envir())) {
    if (fGS != nullptr) increaseSendBufferTo(fOwner->envir(), fGS->socketNum(), kSocketSendBufferSize);
}

RTPInterface::~RTPInterface() {
    stopNetworkReading();
    removeAllStreamSockets();
    // Packets queued and never flushed go with their interface, as before.
    if (fBurst != nullptr) {
        // The bursts are shared by the environment, so only the holder discards its queued
        // packets; another interface's pending burst survives.
        if (fBurst->holder() == this) fBurst->clear();
        fBurst->release();
    }
    if (fTCPBurst != nullptr) {
        if (fTCPBurst->holder() == this) fTCPBurst->clear();
        fTCPBurst->release();
    }
}

bool RTPInterface::sendPacket(const uint8_t* packet, unsigned size) {
    // Only the UDP result is returned, and with no groupsock the send counts as done; TCP failures
    // show in each socket's failed state.
    bool ok = fGS == nullptr || fGS->output(packet, size);
    if (!fTCPDestinations.empty()) sendOverTCPNow(nullptr, 0, packet, size);
    return ok;
}

void RTPInterface::queuePacket(const uint8_t* header, unsigned headerSize, const uint8_t* payload,
                               unsigned payloadSize) {
    // Without UDP destinations nothing is queued, so the shared burst never holds packets that
    // would go nowhere.
    if (fGS != nullptr && fBurst != nullptr && !fGS->destinations().empty()) {
        // Bursts do not overlap; should one begin before another has left,
        // the older leaves first.
        if (!fBurst->empty() && fBurst->holder() != this) fBurst->holder()->flushUDP();
        // A full burst is sent before the packet is added, so a burst never exceeds its room.
        if (!fBurst->hasRoomFor(headerSize, payloadSize)) flushUDP();
        fBurst->add(this, header, headerSize, payload, payloadSize);
    }
    if (fTCPDestinations.empty()) return;
    if (fTCPBurst == nullptr || !InterleavedBurst::fits(headerSize, payloadSize)) {
        // Without a burst (or with a header too long for it) the packet
        // leaves at once; the order is kept all the same.
        sendOverTCPNow(header, headerSize, payload, payloadSize);
        return;
    }
    InterleavedBurst& burst = *fTCPBurst;
    // Bursts do not overlap; should one begin before another has left, the
    // older leaves first.
    if (!burst.empty() && burst.holder() != this) burst.holder()->flushTCP();
    if (!burst.hasRoomFor(headerSize, payloadSize)) flushTCP();
    burst.add(this, header, headerSize, payload, payloadSize);
}

void RTPInterface::flushUDP() {
    if (fBurst == nullptr || fBurst->empty() || fBurst->holder() != this) return;
    if (fGS == nullptr) {
        fBurst->clear();
    } else if (fBurst->sendTo(fGS->socketNum(), fGS->destinations(), fGSOUsable) != 0) {
        fUDPFailed = true;
    }
}

bool RTPInterface::flush() {
    flushUDP();
    flushTCP();
    // Only UDP failure is reported here; TCP sends report through each socket's failed state.
    bool ok = !fUDPFailed;
    fUDPFailed = false;
    return ok;
}

template <typename SetChannelId>
void RTPInterface::sendToEachDestination(const iovec* pieces, size_t count, SetChannelId setChannelId) {
    // A failed send removes destinations while we walk them: walk a copy.
    fFlushSnapshot.assign(fTCPDestinations.begin(), fTCPDestinations.end());
    for (const TCPDestination& destination : fFlushSnapshot) {
        if (destination.socket->failed()) continue;
        // Each destination needs its own channel id in the frame header, patched into the shared
        // pieces before its send.
        setChannelId(destination.channelId);
        // The socket copies what the kernel does not take: the pieces may
        // change as soon as it returns.
        destination.socket->send(pieces, count);
    }
    fFlushSnapshot.clear();
}

void RTPInterface::flushTCP() {
    if (fTCPBurst == nullptr || fTCPBurst->empty() || fTCPBurst->holder() != this) return;
    InterleavedBurst& burst = *fTCPBurst;
    sendToEachDestination(burst.pieces(), burst.pieceCount(),
                          [&burst](uint8_t channelId) { burst.setChannelId(channelId); });
    // Clearing empties the shared burst, so another interface's queuePacket need not flush it
    // first.
    burst.clear();
}

void RTPInterface::sendOverTCPNow(const uint8_t* header, unsigned headerSize, const uint8_t* payload,
                                  unsigned payloadSize) {
    unsigned length = headerSize + payloadSize;
    // Packets longer than an interleaved frame can describe are logged and dropped for all TCP
    // destinations.
    if (length > InterleavedBurst::kMaxFramedPacket) {
        dropUnframeablePacket();
        return;
    }
    // Packets this interface queued earlier leave first, so TCP receivers see packets in the order
    // given.
    flushTCP();
    uint8_t frameHeader[InterleavedBurst::kFrameHeaderSize];
    // The header is written with channel 0, and the lambda sets byte 1 to each destination's
    // channel.
    InterleavedBurst::putFrameHeader(frameHeader, 0, length);
    iovec pieces[3];
    size_t count = 0;
    pieces[count++] = {frameHeader, sizeof frameHeader};
    // Empty pieces are left out, since sendPacket passes no separate header.
    if (headerSize > 0) pieces[count++] = {const_cast<uint8_t*>(header), headerSize};
    if (payloadSize > 0) pieces[count++] = {const_cast<uint8_t*>(payload), payloadSize};
    sendToEachDestination(pieces, count, [&frameHeader](uint8_t channelId) { frameHeader[1] = channelId; });
}

bool RTPInterface::addStreamSocket(int socketNum, uint8_t channelId) {
    return addStreamSocket(TCPStreamSocket::lookup(fOwner->envir(), socketNum), channelId);
}

bool RTPInterface::addStreamSocket(TCPStreamSocket* socket, uint8_t channelId) {
    if (socket == nullptr || socket->failed()) return false;
    // Adding an existing (socket, channel) pair succeeds without change.
    if (hasTCPDestination(socket->socketNum(), channelId)) return true;
    try {
        fTCPDestinations.insert(fTCPDestinations.begin(), TCPDestination{socket, channelId});
        // Keeps fFlushSnapshot's capacity at least the destination count, so flushing never
        // allocates.
        fFlushSnapshot.reserve(fTCPDestinations.size());
    } catch (const std::bad_alloc&) {
        return false;
    }
    socket->attachClient(this);
    // A channel reader is set only while reading is on; startNetworkReading sets readers for
    // destinations added before it.
    if (fReadHandler != nullptr) socket->setChannelReader(channelId, this);
    // Taken with the first destination rather than at the first packet, so
    // that the send path never allocates.
    if (fTCPBurst == nullptr) fTCPBurst = InterleavedBurst::acquire(fOwner->envir());
    return true;
}

bool RTPInterface::hasTCPDestination(int socketNum, uint8_t channelId) const {
    return std::any_of(fTCPDestinations.begin(), fTCPDestinations.end(),
                       [&](const TCPDestination& d) {
                           return d.socket->socketNum() == socketNum && d.channelId == channelId;
                       });
}

void RTPInterface::removeStreamSocket(int socketNum, uint8_t channelId) {
    removeMatching([&](const TCPDestination& d) {
        // Channel id 0xFF matches every channel of the socket.
        return d.socket->socketNum() == socketNum && (channelId == 0xFF || d.channelId == channelId);
    });
}

void RTPInterface::removeStreamSocket(TCPStreamSocket* socket, uint8_t channelId) {
    // Compared, never followed: a socket that has gone has no destination here.
    removeMatching([&](const TCPDestination& d) {
        return d.socket == socket && (channelId == 0xFF || d.channelId == channelId);
    });
}

template <typename Matches>
void RTPInterface::removeMatching(Matches matches) {
    TCPStreamSocket* socket = nullptr;
    // Readers are cleared before the entries go, while each entry still names its channel.
    for (const TCPDestination& d : fTCPDestinations) {
        if (matches(d)) {
            socket = d.socket;
            d.socket->clearChannelReader(d.channelId, this);
        }
    }
    if (socket == nullptr) return;
    fTCPDestinations.erase(std::remove_if(fTCPDestinations.begin(), fTCPDestinations.end(), matches),
                           fTCPDestinations.end());
    // The socket is detached only once no destination of this interface uses it.
    forgetSocketIfUnused(socket);
}

void RTPInterface::removeAllStreamSockets() {
    while (!fTCPDestinations.empty()) {
        // Each pass removes every channel of the front socket, so the list shrinks until it is
        // empty.
        removeStreamSocket(fTCPDestinations.front().socket->socketNum(), 0xFF);
    }
}

void RTPInterface::removeDestinationsOf(TCPStreamSocket* socket) {
    for (const TCPDestination& d : fTCPDestinations) {
        if (d.socket == socket) socket->clearChannelReader(d.channelId, this);
    }
    fTCPDestinations.erase(std::remove_if(fTCPDestinations.begin(), fTCPDestinations.end(),
                                          [socket](const TCPDestination& d) { return d.socket == socket; }),
                           fTCPDestinations.end());
}

void RTPInterface::forgetSocketIfUnused(TCPStreamSocket* socket) {
    bool used = std::any_of(fTCPDestinations.begin(), fTCPDestinations.end(),
                            [socket](const TCPDestination& d) { return d.socket == socket; });
    if (!used) socket->detachClient(this);
}

void RTPInterface::streamSocketGone(TCPStreamSocket* socket) {
    removeDestinationsOf(socket);
    // The detach is unconditional, since no destination may keep pointing at a socket that is
    // going away.
    socket->detachClient(this);
}

void RTPInterface::incomingInterleavedFrame(TCPStreamSocket* socket, uint8_t channelId,
                                            const uint8_t* data, size_t size) {
    // Nothing is delivered without a read handler or for frames over 65535 bytes.
    if (fReadHandler == nullptr || size > 0xFFFF) return;
    PacketOrigin origin;
    origin.overTCP = true;
    origin.socketNum = socket->socketNum();
    origin.channelId = channelId;
    fReadHandler(fReadClientData, data, static_cast<unsigned>(size), origin);
}

void RTPInterface::startNetworkReading(ReadHandler* handler, void* clientData) {
    fReadHandler = handler;
    fReadClientData = clientData;
    // A null handler is the same as stopNetworkReading.
    if (handler == nullptr) {
        stopNetworkReading();
        return;
    }
    if (fGS != nullptr) {
        fOwner->envir().taskScheduler().setBackgroundHandling(fGS->socketNum(), SOCKET_READABLE,
                                                              incomingDatagramHandler, this);
        fReadingUDP = true;
    }
    for (const TCPDestination& d : fTCPDestinations) d.socket->setChannelReader(d.channelId, this);
}

void RTPInterface::stopNetworkReading() {
    fReadHandler = nullptr;
    fReadClientData = nullptr;
    // fReadingUDP is set only when a groupsock exists, so fGS is not null here.
    if (fReadingUDP) fOwner->envir().taskScheduler().disableBackgroundHandling(fGS->socketNum());
    fReadingUDP = false;
    for (const TCPDestination& d : fTCPDestinations) d.socket->clearChannelReader(d.channelId, this);
}

void RTPInterface::incomingDatagramHandler(void* clientData, int) {
    static_cast<RTPInterface*>(clientData)->readDatagrams();
}

void RTPInterface::readDatagrams() {
    // One datagram per event: the handler may destroy this interface, and the
    // level-triggered loop calls again while more are waiting.
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t size;
    do {
        // MSG_TRUNC makes recvfrom return the datagram's full length even when it was cut, which
        // the size check below uses to drop oversized datagrams. MSG_DONTWAIT keeps a spurious
        // wake-up from blocking the loop, and EINTR retries.
        size = recvfrom(fGS->socketNum(), fReadBuffer, sizeof fReadBuffer, MSG_TRUNC | MSG_DONTWAIT,
                        reinterpret_cast<sockaddr*>(&from), &fromLength);
    } while (size < 0 && errno == EINTR);
    // A datagram larger than our buffer is not an RTCP packet of ours.
    if (size < 0 || static_cast<size_t>(size) > sizeof fReadBuffer || from.sin_family != AF_INET) return;
    // The datagram is read before this check, so it is consumed even when no handler is set.
    if (fReadHandler == nullptr) return;
    PacketOrigin origin;
    origin.address = from.sin_addr.s_addr;
    // The address stays in network order and the port is converted to host order, matching the
    // keys of setSpecificRRHandler.
    origin.port = ntohs(from.sin_port);
    fReadHandler(fReadClientData, fReadBuffer, static_cast<unsigned>(size), origin);
}
