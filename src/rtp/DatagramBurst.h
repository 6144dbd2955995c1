// The RTP packets of one burst, sent to each UDP destination with one
// sendmmsg call. Where the kernel has UDP GSO, a run of equal-size packets
// (the fragments of a NAL unit) becomes one message that the kernel splits.
// The packets are laid out once, back to back, so that every message is one
// contiguous piece (the kernel copies a few large pieces much faster than two
// small ones per packet), and the messages are built once for all
// destinations.
//
// One burst serves every interface of an environment, as the sinks' frame area
// does (no two sinks' bursts overlap), so its resident pages are those of the
// largest burst sent rather than one set per channel. The interface whose
// packets it holds is its holder; should another start queueing first, the
// holder's packets must leave before.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "event/EnvironmentShared.h"
#include "rtp/Groupsock.h"

class RTPInterface;
class UsageEnvironment;

class DatagramBurst : public EnvironmentShared {
public:
    // A picture of up to 1 MiB (about 720 packets) is one burst.
    static constexpr unsigned kMaxPackets = 1024;
    static constexpr unsigned kMaxHeaderSize = 16;
    // Largest packet the burst takes (a UDP datagram's payload).
    static constexpr unsigned kMaxPacketSize = 65507;

    // The environment's burst, made on first use; null when no memory is left.
    // Every acquire is paired with a release().
    static DatagramBurst* acquire(UsageEnvironment& env);

    bool empty() const { return fCount == 0; }
    unsigned size() const { return fCount; }
    // The interface whose packets are queued; null when empty.
    RTPInterface* holder() const { return fHolder; }
    // Whether add() takes such a packet now; when not, the burst must be sent
    // first (it is full, or its area has no room left for the packet).
    bool hasRoomFor(unsigned headerSize, unsigned payloadSize) const;
    // Headers longer than kMaxHeaderSize are cut to it. False (nothing added)
    // when the packet is too large, when !hasRoomFor(), or when the burst holds
    // another interface's packets.
    bool add(RTPInterface* holder, const uint8_t* header, unsigned headerSize, const uint8_t* payload,
             unsigned payloadSize);
    // Sends every packet to every destination, then empties the burst. GSO is
    // used while gsoUsable is set; a path that refuses it clears it (the
    // caller keeps it per sender). Returns the number of destinations for
    // which a send failed.
    unsigned sendTo(int socketNum, const std::vector<GroupsockDestination>& destinations, bool& gsoUsable);
    void clear();

    // Whether this kernel takes UDP_SEGMENT (probed once per process).
    static bool kernelHasGSO();
    // Test and benchmark hook: use GSO only if the kernel has it and this is true.
    static void setGSOAllowed(bool allowed);

private:
    friend class EnvironmentShared;
    DatagramBurst(void*& slot, size_t capacity);
    ~DatagramBurst() override;
    bool valid() const { return fBytes != nullptr; }

    // Messages for the packets from firstPacket on, without an address;
    // returns their count.
    unsigned buildMessages(bool useGSO, unsigned firstPacket);
    void addressMessages(const sockaddr_in& destination, unsigned messageCount);
    unsigned packetSize(unsigned index) const { return fPacketOffsets[index + 1] - fPacketOffsets[index]; }
    // False on a failed call, with the first packet not sent.
    bool sendMessages(int socketNum, unsigned messageCount, unsigned& unsentPacket, bool& gsoRefused);

    RTPInterface* fHolder = nullptr;
    unsigned fCount = 0;
    size_t fCapacity;
    uint8_t* fBytes;
    // Packet i is bytes [fPacketOffsets[i], fPacketOffsets[i + 1]).
    uint32_t fPacketOffsets[kMaxPackets + 1] = {};
    uint16_t fMessageFirstPacket[kMaxPackets];
    iovec fIov[kMaxPackets];
    mmsghdr fMessages[kMaxPackets];
    // One control block per message for its UDP_SEGMENT size.
    alignas(cmsghdr) uint8_t fControl[kMaxPackets][CMSG_SPACE(sizeof(uint16_t))];
};
