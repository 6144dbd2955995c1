/*
 * Checks parseTransportHeader and formatTransportHeader against RTSP Transport header texts. The
 * Table test runs one TransportCase per text and compares the fields only for texts both sides
 * accept. Another test parses twice into the same TransportSpec to show that a second parse keeps
 * nothing from the first. The round-trip cases build a TransportSpec by hand, format it, parse the
 * text and format the result again. The last test shows that unreadable server-side parameters
 * leave a transport accepted.
 */
#include "rtsp/TransportHeader.h"

#include <gtest/gtest.h>

namespace {

// One row of the Table test: the header text, whether it must be accepted, and the fields the
// parse must fill. The fields after accepted are read only when the text is accepted.
struct TransportCase {
    const char* value;
    bool accepted;
    // UDP, TCP or RAW, taken from the transport's first token, such as "RTP/AVP/TCP".
    StreamingMode mode;
    bool hasClientPorts;
    // When only one port is given, the table expects RTCP on the next port: "client_port=5000"
    // gives 5000 and 5001.
    int rtpPort;
    int rtcpPort;
    bool hasInterleaved;
    // The same rule holds for channels: "interleaved=4" gives 4 and 5.
    int rtpChannel;
    int rtcpChannel;
};

// Short names that keep each table row on one or two lines.
constexpr StreamingMode UDP = StreamingMode::RTP_UDP;
constexpr StreamingMode TCP = StreamingMode::RTP_TCP;
constexpr StreamingMode RAW = StreamingMode::RAW_UDP;

// Besides the plain cases, the rows expect case-insensitive names, spaces around tokens and '=',
// and unknown or empty parameters to be skipped. A list is read as comma-separated transports, and
// the first one that parses wins. A port pair may run up to 65535 but not past it, so
// "client_port=65535" is rejected, because its implied RTCP port would be 65536. "interleaved=255"
// is rejected the same way, and "ttl=256" because it does not fit in a byte.
TEST(ParseTransportHeader, Table) {
    const TransportCase cases[] = {
        {"RTP/AVP;unicast;client_port=5000-5001", true, UDP, true, 5000, 5001, false, 0, 0},
        {"RTP/AVP/UDP;unicast;client_port=5000", true, UDP, true, 5000, 5001, false, 0, 0},
        {"RTP/AVP;client_port=7000-7003", true, UDP, true, 7000, 7003, false, 0, 0},
        {"RTP/AVP;unicast", true, UDP, false, 0, 0, false, 0, 0},
        {"RTP/AVP/TCP;unicast;interleaved=0-1", true, TCP, false, 0, 0, true, 0, 1},
        {"RTP/AVP/TCP;interleaved=4", true, TCP, false, 0, 0, true, 4, 5},
        {"RTP/AVP/TCP;unicast", true, TCP, false, 0, 0, false, 0, 0},
        {"RTP/AVP/TCP;interleaved=254-255", true, TCP, false, 0, 0, true, 254, 255},
        {"RAW/RAW/UDP;unicast;client_port=6000-6001", true, RAW, true, 6000, 6001, false, 0, 0},
        {"MP2T/H2221/UDP;client_port=6000", true, RAW, true, 6000, 6001, false, 0, 0},
        {"rtp/avp;CLIENT_PORT=6000-6001", true, UDP, true, 6000, 6001, false, 0, 0},
        {" RTP/AVP ; unicast ; client_port = 7000-7001 ;mode=\"PLAY\"", true, UDP, true, 7000, 7001, false,
         0, 0},
        {"RTP/AVP;ssrc=1234ABCD;foo;client_port=8000-8001;bar=", true, UDP, true, 8000, 8001, false, 0, 0},
        // Port 0 is within range and passed on; the server decides.
        {"RTP/AVP;client_port=0-1", true, UDP, true, 0, 1, false, 0, 0},
        {"RTP/AVP;client_port=65534-65535", true, UDP, true, 65534, 65535, false, 0, 0},
        // First acceptable transport of a list.
        {"RTP/SAVP;client_port=1-2, RTP/AVP;client_port=3-4", true, UDP, true, 3, 4, false, 0, 0},
        {"RTP/AVP;client_port=99999,RTP/AVP/TCP;interleaved=0-1", true, TCP, false, 0, 0, true, 0, 1},
        {"RTP/AVP/TCP;interleaved=0-1,RTP/AVP;client_port=3-4", true, TCP, false, 0, 0, true, 0, 1},
        // Out of range or malformed.
        {"RTP/AVP;client_port=65535", false, UDP, false, 0, 0, false, 0, 0},
        {"RTP/AVP;client_port=70000-70001", false, UDP, false, 0, 0, false, 0, 0},
        {"RTP/AVP;client_port=5000-65536", false, UDP, false, 0, 0, false, 0, 0},
        {"RTP/AVP;client_port=-1", false, UDP, false, 0, 0, false, 0, 0},
        {"RTP/AVP;client_port=5000-", false, UDP, false, 0, 0, false, 0, 0},
        {"RTP/AVP;client_port=", false, UDP, false, 0, 0, false, 0, 0},
        {"RTP/AVP;client_port=50x0", false, UDP, false, 0, 0, false, 0, 0},
        {"RTP/AVP;client_port=99999999999999999999999", false, UDP, false, 0, 0, false, 0, 0},
        {"RTP/AVP/TCP;interleaved=255", false, TCP, false, 0, 0, false, 0, 0},
        {"RTP/AVP/TCP;interleaved=256-257", false, TCP, false, 0, 0, false, 0, 0},
        {"RTP/AVP/TCP;interleaved", false, TCP, false, 0, 0, false, 0, 0},
        {"RTP/AVP;ttl=256", false, UDP, false, 0, 0, false, 0, 0},
        {"garbage", false, UDP, false, 0, 0, false, 0, 0},
        {"", false, UDP, false, 0, 0, false, 0, 0},
        {",,,", false, UDP, false, 0, 0, false, 0, 0},
        {";client_port=1-2", false, UDP, false, 0, 0, false, 0, 0},
        {"RTP/AVP/SCTP;client_port=1-2", false, UDP, false, 0, 0, false, 0, 0},
    };
    // Each case gets a fresh TransportSpec, so no row can pass on fields left from an earlier row.
    for (const TransportCase& c : cases) {
        TransportSpec transportSpec;
        bool accepted = parseTransportHeader(c.value, transportSpec);
        // The streamed text names the failing row in the test output.
        EXPECT_EQ(accepted, c.accepted) << c.value;
        // Field checks are skipped when either side rejects the text. A wrongly accepted text has
        // already failed on the line above, and the fields of rejected rows are not compared.
        if (!accepted || !c.accepted) continue;
        EXPECT_EQ(transportSpec.streamingMode, c.mode) << c.value;
        EXPECT_EQ(transportSpec.hasClientPorts, c.hasClientPorts) << c.value;
        EXPECT_EQ(transportSpec.clientRTPPort, c.rtpPort) << c.value;
        EXPECT_EQ(transportSpec.clientRTCPPort, c.rtcpPort) << c.value;
        EXPECT_EQ(transportSpec.hasInterleaved, c.hasInterleaved) << c.value;
        EXPECT_EQ(transportSpec.rtpChannelId, c.rtpChannel) << c.value;
        EXPECT_EQ(transportSpec.rtcpChannelId, c.rtcpChannel) << c.value;
    }
}

TEST(ParseTransportHeader, MulticastDestinationAndTTL) {
    TransportSpec transportSpec;
    // In multicast the "port" parameter is read, while the checks here cover the cast flag, the
    // destination, the TTL and the mode text kept as written.
    ASSERT_TRUE(parseTransportHeader("RTP/AVP;multicast;destination=232.1.2.3;ttl=16;port=9000-9001", transportSpec));
    EXPECT_TRUE(transportSpec.isMulticast);
    EXPECT_EQ(transportSpec.destinationAddress, "232.1.2.3");
    EXPECT_TRUE(transportSpec.hasTTL);
    EXPECT_EQ(transportSpec.destinationTTL, 16);
    EXPECT_EQ(transportSpec.streamingModeString, "RTP/AVP");

    // The same TransportSpec is reused on purpose, so the checks below fail if the parser keeps
    // multicast, destination or TTL from the call before.
    ASSERT_TRUE(parseTransportHeader("RTP/AVP;unicast;client_port=1-2", transportSpec));
    EXPECT_FALSE(transportSpec.isMulticast);  // nothing left over from the previous parse
    EXPECT_TRUE(transportSpec.destinationAddress.empty());
    EXPECT_FALSE(transportSpec.hasTTL);

    // A destination one character longer than kMaxTransportDestinationLength must make the whole
    // header fail.
    std::string longDestination = "RTP/AVP;destination=" + std::string(kMaxTransportDestinationLength + 1, '1');
    EXPECT_FALSE(parseTransportHeader(longDestination, transportSpec));
    // An empty destination is rejected, unlike an empty source, which the last test shows is only
    // ignored.
    EXPECT_FALSE(parseTransportHeader("RTP/AVP;destination=", transportSpec));
}

// Each case both ways: the text parses into the transport, and the transport formats
// into the same text (the server's SETUP answers are made this way).
TEST(TransportHeader, RoundTrip) {
    // A round-trip case holds the exact formatted text and the fields it stands for. The texts
    // also fix the order the formatter writes parameters in: mode, cast, destination, source, ttl,
    // client_port, interleaved, server_port.
    struct RoundTripCase {
        const char* text;
        StreamingMode mode;
        const char* modeText;
        bool multicast;
        const char* destination;
        const char* source;
        int ttl;  // -1: none
        int clientPorts[2];  // -1: none
        int interleaved[2];  // -1: none
        int serverPorts[2];  // -1: none
    };
    // These include the edge values: channels 254-255, client ports 0-1 and 65534-65535, and
    // server ports 0-1.
    const RoundTripCase cases[] = {
        {"RTP/AVP;unicast;destination=127.0.0.1;source=127.0.0.1;client_port=5000-5001;server_port=6970-6971",
         UDP, "RTP/AVP", false, "127.0.0.1", "127.0.0.1", -1, {5000, 5001}, {-1, -1}, {6970, 6971}},
        {"RTP/AVP/TCP;unicast;destination=10.0.0.2;source=10.0.0.1;interleaved=0-1", TCP, "RTP/AVP/TCP", false,
         "10.0.0.2", "10.0.0.1", -1, {-1, -1}, {0, 1}, {-1, -1}},
        {"RTP/AVP/TCP;unicast;interleaved=254-255", TCP, "RTP/AVP/TCP", false, "", "", -1, {-1, -1}, {254, 255},
         {-1, -1}},
        {"RTP/AVP;unicast;client_port=40000-40001", UDP, "RTP/AVP", false, "", "", -1, {40000, 40001}, {-1, -1},
         {-1, -1}},
        {"RTP/AVP/UDP;unicast;client_port=0-1", UDP, "RTP/AVP/UDP", false, "", "", -1, {0, 1}, {-1, -1}, {-1, -1}},
        {"RTP/AVP;multicast;destination=232.1.2.3;ttl=16;client_port=9000-9001", UDP, "RTP/AVP", true,
         "232.1.2.3", "", 16, {9000, 9001}, {-1, -1}, {-1, -1}},
        {"RAW/RAW/UDP;unicast;client_port=6000-6001", RAW, "RAW/RAW/UDP", false, "", "", -1, {6000, 6001},
         {-1, -1}, {-1, -1}},
        {"RTP/AVP;unicast;client_port=65534-65535;server_port=0-1", UDP, "RTP/AVP", false, "", "", -1,
         {65534, 65535}, {-1, -1}, {0, 1}},
    };
    // Each case is checked in three steps: fields to text, text to fields, and parsed fields back
    // to the same text.
    for (const RoundTripCase& c : cases) {
        // Every failure below is labelled with the case text.
        SCOPED_TRACE(c.text);
        TransportSpec expected;
        expected.streamingMode = c.mode;
        expected.streamingModeString = c.modeText;
        expected.isMulticast = c.multicast;
        expected.destinationAddress = c.destination;
        expected.sourceAddress = c.source;
        // A -1 in the case leaves the optional field at its default. Both specs are
        // default-constructed, so the comparisons of the unset values further down still match.
        expected.hasTTL = c.ttl >= 0;
        // A TTL of 16 is stored as uint8_t 16.
        if (c.ttl >= 0) expected.destinationTTL = static_cast<uint8_t>(c.ttl);
        expected.hasClientPorts = c.clientPorts[0] >= 0;
        if (expected.hasClientPorts) {
            expected.clientRTPPort = static_cast<uint16_t>(c.clientPorts[0]);
            expected.clientRTCPPort = static_cast<uint16_t>(c.clientPorts[1]);
        }
        expected.hasInterleaved = c.interleaved[0] >= 0;
        if (expected.hasInterleaved) {
            expected.rtpChannelId = static_cast<uint8_t>(c.interleaved[0]);
            expected.rtcpChannelId = static_cast<uint8_t>(c.interleaved[1]);
        }
        expected.hasServerPorts = c.serverPorts[0] >= 0;
        if (expected.hasServerPorts) {
            expected.serverRTPPort = static_cast<uint16_t>(c.serverPorts[0]);
            expected.serverRTCPPort = static_cast<uint16_t>(c.serverPorts[1]);
        }

        // Formatting comes first, so it is tested on hand-built fields that do not depend on the
        // parser.
        EXPECT_EQ(formatTransportHeader(expected), c.text);
        TransportSpec parsed;
        ASSERT_TRUE(parseTransportHeader(c.text, parsed));
        EXPECT_EQ(parsed.streamingMode, expected.streamingMode);
        EXPECT_EQ(parsed.streamingModeString, expected.streamingModeString);
        EXPECT_EQ(parsed.isMulticast, expected.isMulticast);
        EXPECT_EQ(parsed.destinationAddress, expected.destinationAddress);
        EXPECT_EQ(parsed.sourceAddress, expected.sourceAddress);
        EXPECT_EQ(parsed.hasTTL, expected.hasTTL);
        // This is compared even without a TTL, because the parser must leave the default as it
        // was.
        EXPECT_EQ(parsed.destinationTTL, expected.destinationTTL);
        EXPECT_EQ(parsed.hasClientPorts, expected.hasClientPorts);
        EXPECT_EQ(parsed.clientRTPPort, expected.clientRTPPort);
        EXPECT_EQ(parsed.clientRTCPPort, expected.clientRTCPPort);
        EXPECT_EQ(parsed.hasInterleaved, expected.hasInterleaved);
        EXPECT_EQ(parsed.rtpChannelId, expected.rtpChannelId);
        EXPECT_EQ(parsed.rtcpChannelId, expected.rtcpChannelId);
        EXPECT_EQ(parsed.hasServerPorts, expected.hasServerPorts);
        EXPECT_EQ(parsed.serverRTPPort, expected.serverRTPPort);
        EXPECT_EQ(parsed.serverRTCPPort, expected.serverRTCPPort);
        // Formatting the parsed spec must give back the original text, so anything the parser
        // drops or changes shows up here.
        EXPECT_EQ(formatTransportHeader(parsed), c.text);
    }
}

// Only servers send these: a value that cannot be read leaves the transport
// acceptable, as an unknown parameter does.
TEST(TransportHeader, UnreadableServerParametersAreIgnored) {
    // server_port=70000 is out of range, source= is empty and server_port=x-y is not numeric. Each
    // of these would reject a client parameter, yet the transport still parses from its
    // client_port.
    for (const char* text : {"RTP/AVP;client_port=1-2;server_port=70000", "RTP/AVP;client_port=1-2;source=",
                             "RTP/AVP;client_port=1-2;server_port=x-y"}) {
        TransportSpec parsed;
        ASSERT_TRUE(parseTransportHeader(text, parsed)) << text;
        // The unreadable value is dropped rather than half stored.
        EXPECT_FALSE(parsed.hasServerPorts) << text;
        EXPECT_TRUE(parsed.sourceAddress.empty()) << text;
    }
}

}  // namespace
