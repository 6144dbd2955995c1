// How one RTP sink or one RTCP instance reaches its receivers: over UDP through
// its groupsock, and interleaved on RTSP connections (TCP destinations, the
// most recently added first). Interleaved packets are framed ('$', channel,
// 16-bit length); a burst's packets leave to each destination in one gathered
// send (payloads referenced in place), each destination's framed with its
// own channel id.
#pragma once

#include <cstdint>
#include <vector>

#include "rtp/DatagramBurst.h"
#include "rtp/Groupsock.h"
#include "rtp/InterleavedBurst.h"
#include "rtp/TCPStreamSocket.h"

// Where an incoming packet came from.
struct PacketOrigin {
    bool overTCP = false;
    uint32_t address = 0;  // UDP: network order
    uint16_t port = 0;     // UDP: host order
    int socketNum = -1;    // TCP
    uint8_t channelId = 0; // TCP
};

class RTPInterface : private TCPStreamSocketClient {
public:
    // Largest RTP packet the sinks send.
    static constexpr unsigned kMaxPacketSize = 1456;
    static constexpr unsigned kSocketSendBufferSize = 524288;

    typedef void ReadHandler(void* clientData, const uint8_t* packet, unsigned size,
                             const PacketOrigin& origin);

    // gs may be null (TCP only). Raises the UDP socket's send buffer.
    RTPInterface(Medium* owner, Groupsock* gs);
    ~RTPInterface();
    RTPInterface(const RTPInterface&) = delete;
    RTPInterface& operator=(const RTPInterface&) = delete;

    bool valid() const { return fBurst != nullptr; }
    Groupsock* gs() const { return fGS; }

    // Sends at once, over UDP and to the TCP destinations (after what this
    // interface has queued); the result is the UDP result alone.
    bool sendPacket(const uint8_t* packet, unsigned size);
    // RTP path: the packet waits for flush(), over UDP and TCP alike; the
    // header is copied, the payload must stay valid until then.
    void queuePacket(const uint8_t* header, unsigned headerSize, const uint8_t* payload,
                     unsigned payloadSize);
    // End of a burst: sends the queued packets. False when a UDP send failed
    // since the last flush.
    bool flush();

    // Adds (socketNum, channelId) as a TCP destination. False when no
    // TCPStreamSocket exists for the socket or it has failed.
    bool addStreamSocket(int socketNum, uint8_t channelId);
    // The same for the socket object itself (null or failed: false).
    bool addStreamSocket(TCPStreamSocket* socket, uint8_t channelId);
    // Removes that destination; channel 0xFF removes every channel of the socket.
    void removeStreamSocket(int socketNum, uint8_t channelId);
    void removeStreamSocket(TCPStreamSocket* socket, uint8_t channelId);
    void removeAllStreamSockets();
    size_t numTCPDestinations() const { return fTCPDestinations.size(); }
    bool hasTCPDestination(int socketNum, uint8_t channelId) const;

    // Incoming packets (UDP datagrams on the groupsock, interleaved frames of
    // the TCP destinations' channels) go to the handler.
    void startNetworkReading(ReadHandler* handler, void* clientData);
    void stopNetworkReading();

private:
    struct TCPDestination {
        TCPStreamSocket* socket;
        uint8_t channelId;
    };

    // Sends the queued UDP packets to every UDP destination.
    void flushUDP();
    // Sends the queued TCP packets to every TCP destination.
    void flushTCP();
    // Sends one packet to every TCP destination at once, behind what is queued.
    void sendOverTCPNow(const uint8_t* header, unsigned headerSize, const uint8_t* payload,
                        unsigned payloadSize);
    // Sends the same pieces to every TCP destination, the channel byte of
    // each destination written first by setChannelId.
    template <typename SetChannelId>
    void sendToEachDestination(const iovec* pieces, size_t count, SetChannelId setChannelId);
    void removeDestinationsOf(TCPStreamSocket* socket);
    // Removes the destinations `matches` selects (all on one socket), then
    // forgets that socket if no destination uses it any more.
    template <typename Matches>
    void removeMatching(Matches matches);
    void forgetSocketIfUnused(TCPStreamSocket* socket);
    void streamSocketGone(TCPStreamSocket* socket) override;
    void incomingInterleavedFrame(TCPStreamSocket* socket, uint8_t channelId, const uint8_t* data,
                                  size_t size) override;
    static void incomingDatagramHandler(void* clientData, int mask);
    void readDatagrams();

    Medium* fOwner;
    Groupsock* fGS;
    // The environment's UDP burst, shared by its interfaces.
    DatagramBurst* fBurst;
    bool fGSOUsable = DatagramBurst::kernelHasGSO();  // until a path refuses it
    bool fUDPFailed = false;
    std::vector<TCPDestination> fTCPDestinations;
    std::vector<TCPDestination> fFlushSnapshot;
    // The environment's TCP burst, taken with the first TCP destination.
    InterleavedBurst* fTCPBurst = nullptr;
    ReadHandler* fReadHandler = nullptr;
    void* fReadClientData = nullptr;
    bool fReadingUDP = false;
    uint8_t fReadBuffer[2048];
};
