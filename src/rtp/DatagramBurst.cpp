/*
 * Lays a burst of RTP packets back to back in one page-backed area and sends them to each
 * destination with sendmmsg. add copies a header and payload to the next free offset and records
 * where the packet ends in fPacketOffsets. sendTo builds the messages once, folding runs of
 * equal-size packets into UDP GSO messages when allowed, then addresses and sends them for each
 * destination in turn. When a path refuses a GSO message, the packets not yet sent go again as
 * plain messages and the caller's gsoUsable is cleared. sendTo ends by clearing the burst,
 * whatever the sends returned.
 */
#include "rtp/DatagramBurst.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "event/UsageEnvironment.h"
#include "log/PageBlock.h"
#include "rtp/OutPacketBuffer.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace {

// Kernel limits of one GSO message: segment count and UDP payload size.
constexpr unsigned kMaxSegments = 64;
constexpr unsigned kMaxGSOBytes = 65000;

// Process-wide switch, read by sendTo each time it builds messages.
std::atomic<bool> gGSOAllowed{true};

// Room for a burst of the sinks' whole frame area and the RTP headers of as
// many packets as a burst holds; never less than one largest packet. Pages
// are only made resident as bursts reach them.
size_t burstCapacity() {
    // Example: with a largest burst below one packet, capacity is 65507 + 1024 * 16 = 81891 bytes.
    size_t payloads = std::max<size_t>(OutPacketBuffer::largestBurst(), DatagramBurst::kMaxPacketSize);
    return payloads + DatagramBurst::kMaxPackets * DatagramBurst::kMaxHeaderSize;
}

}  // namespace

DatagramBurst* DatagramBurst::acquire(UsageEnvironment& env) {
    return acquireIn<DatagramBurst>(env.datagramBurstPriv, burstCapacity());
}

DatagramBurst::DatagramBurst(void*& slot, size_t capacity)
    : EnvironmentShared(slot), fCapacity(capacity), fBytes(PageBlock_Allocate(capacity)) {}

DatagramBurst::~DatagramBurst() { PageBlock_Free(fBytes, fCapacity); }

bool DatagramBurst::kernelHasGSO() {
    static bool hasGSO = false;
    static std::once_flag probed;
    // call_once makes concurrent callers share a single probe; if the socket cannot be made,
    // hasGSO stays false.
    std::call_once(probed, [] {
        int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (probe < 0) return;
        int size = 1400;
        hasGSO = setsockopt(probe, SOL_UDP, UDP_SEGMENT, &size, sizeof size) == 0;
        ::close(probe);
    });
    return hasGSO;
}

void DatagramBurst::setGSOAllowed(bool allowed) { gGSOAllowed.store(allowed); }

bool DatagramBurst::hasRoomFor(unsigned headerSize, unsigned payloadSize) const {
    headerSize = std::min(headerSize, kMaxHeaderSize);
    // fPacketOffsets[fCount] is the end of the queued bytes; two 1200-byte packets put it at 2400,
    // so a 16 + 1184 packet needs 3600 bytes of capacity. fCount < kMaxPackets also keeps
    // fPacketOffsets[fCount + 1] in range for add.
    return fCount < kMaxPackets && fPacketOffsets[fCount] + headerSize + payloadSize <= fCapacity;
}

bool DatagramBurst::add(RTPInterface* holder, const uint8_t* header, unsigned headerSize,
                        const uint8_t* payload, unsigned payloadSize) {
    headerSize = std::min(headerSize, kMaxHeaderSize);
    if (headerSize + payloadSize > kMaxPacketSize || !hasRoomFor(headerSize, payloadSize)) return false;
    // An empty burst takes any holder; a non-empty one only its current holder.
    if (fCount > 0 && holder != fHolder) return false;
    fHolder = holder;
    uint8_t* packet = fBytes + fPacketOffsets[fCount];
    if (headerSize > 0) memcpy(packet, header, headerSize);
    if (payloadSize > 0) memcpy(packet + headerSize, payload, payloadSize);
    fPacketOffsets[fCount + 1] = fPacketOffsets[fCount] + headerSize + payloadSize;
    ++fCount;
    return true;
}

void DatagramBurst::clear() {
    fCount = 0;
    fHolder = nullptr;
}

// Example with GSO: sizes 1200, 1200, 1200, 800, 1200 give one message of packets 0 to 3 with
// segment size 1200 (the shorter 800 ends the run), then packet 4 alone. 1200-byte runs stop at 54
// packets, because a 55th would pass 65000 bytes.
unsigned DatagramBurst::buildMessages(bool useGSO, unsigned firstPacket) {
    unsigned messageCount = 0;
    unsigned index = firstPacket;
    while (index < fCount) {
        unsigned first = index;
        unsigned segmentSize = packetSize(first);
        unsigned total = segmentSize;
        ++index;
        if (useGSO && segmentSize > 0) {
            // Equal sizes, then at most one shorter packet to end the run.
            while (index < fCount && index - first < kMaxSegments &&
                   total + packetSize(index) <= kMaxGSOBytes) {
                unsigned next = packetSize(index);
                // GSO cuts every segment but the last at segmentSize, so a larger or empty packet
                // cannot join the run.
                if (next > segmentSize || next == 0) break;
                total += next;
                ++index;
                if (next < segmentSize) break;
            }
        }
        // The run's packets lie back to back: one piece.
        fIov[messageCount] = {fBytes + fPacketOffsets[first], fPacketOffsets[index] - fPacketOffsets[first]};
        fMessageFirstPacket[messageCount] = static_cast<uint16_t>(first);
        msghdr& message = fMessages[messageCount].msg_hdr;
        memset(&message, 0, sizeof message);
        message.msg_iov = &fIov[messageCount];
        message.msg_iovlen = 1;
        // A single packet gets no control block; msg_controllen then stays 0, which is how
        // sendMessages tells plain messages from GSO ones.
        if (index - first > 1) {
            message.msg_control = fControl[messageCount];
            message.msg_controllen = sizeof fControl[messageCount];
            cmsghdr* control = CMSG_FIRSTHDR(&message);
            control->cmsg_level = SOL_UDP;
            control->cmsg_type = UDP_SEGMENT;
            control->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            uint16_t gsoSize = static_cast<uint16_t>(segmentSize);
            memcpy(CMSG_DATA(control), &gsoSize, sizeof gsoSize);
        }
        ++messageCount;
    }
    return messageCount;
}

void DatagramBurst::addressMessages(const sockaddr_in& destination, unsigned messageCount) {
    for (unsigned i = 0; i < messageCount; ++i) {
        fMessages[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&destination);
        fMessages[i].msg_hdr.msg_namelen = sizeof destination;
    }
}

bool DatagramBurst::sendMessages(int socketNum, unsigned messageCount, unsigned& unsentPacket,
                                 bool& gsoRefused) {
    unsigned sent = 0;
    gsoRefused = false;
    while (sent < messageCount) {
        // With MSG_DONTWAIT a full socket buffer fails the call instead of blocking, and the
        // destination counts as failed; a result of 0 also ends the loop as a failure.
        int result = sendmmsg(socketNum, &fMessages[sent], messageCount - sent, MSG_DONTWAIT);
        if (result > 0) {
            sent += static_cast<unsigned>(result);
            continue;
        }
        if (result < 0 && errno == EINTR) continue;
        // EINVAL/EIO/EOPNOTSUPP on a GSO message: the path cannot take it.
        gsoRefused = result < 0 && fMessages[sent].msg_hdr.msg_controllen != 0 &&
                     (errno == EINVAL || errno == EIO || errno == EOPNOTSUPP || errno == ENOPROTOOPT);
        // Maps the failed message back to its first packet, so that a retry can rebuild the
        // messages from that packet on.
        unsentPacket = fMessageFirstPacket[sent];
        return false;
    }
    return true;
}

unsigned DatagramBurst::sendTo(int socketNum, const std::vector<GroupsockDestination>& destinations,
                               bool& gsoUsable) {
    unsigned failures = 0;
    if (fCount > 0 && !destinations.empty()) {
        // The messages are the same for every destination: built once.
        unsigned messageCount = buildMessages(gsoUsable && gGSOAllowed.load(std::memory_order_relaxed), 0);
        for (const GroupsockDestination& destination : destinations) {
            addressMessages(destination.address, messageCount);
            bool gsoRefused = false;
            unsigned unsent = 0;
            bool ok = sendMessages(socketNum, messageCount, unsent, gsoRefused);
            if (!ok && gsoRefused) {
                // Send the rest again without GSO, and keep GSO off for this sender.
                gsoUsable = false;
                // The retry writes its messages into slots 0 onward, overwriting the set built for
                // all destinations.
                unsigned rest = buildMessages(false, unsent);
                addressMessages(destination.address, rest);
                ok = sendMessages(socketNum, rest, unsent, gsoRefused);
                // Rebuilds every packet as a plain message, because the retry overwrote the slots
                // the remaining destinations would reuse.
                messageCount = buildMessages(false, 0);
            }
            if (!ok) ++failures;
        }
    }
    clear();
    return failures;
}
