/*
 * Parses an RTSP Transport header value into a TransportSpec and formats one back.
 * parseTransportHeader splits the value at commas and keeps the first alternative that
 * parseOneTransport accepts; that function maps the protocol before the first semicolon to a
 * StreamingMode and passes each later parameter to takeParameter, which range-checks the
 * parameters that shape delivery and rejects the alternative when one fails. formatTransportHeader
 * writes the fields back in a fixed order, each optional part only when its flag or string is set.
 */
#include "rtsp/TransportHeader.h"

#include "rtsp/TextUtil.h"

namespace {

// Matching ignores case; an unknown protocol rejects this alternative, so the next one is tried.
bool parseStreamingMode(std::string_view protocol, StreamingMode& mode) {
    if (equalsIgnoreCase(protocol, "RTP/AVP") || equalsIgnoreCase(protocol, "RTP/AVP/UDP")) {
        mode = StreamingMode::RTP_UDP;
    } else if (equalsIgnoreCase(protocol, "RTP/AVP/TCP")) {
        mode = StreamingMode::RTP_TCP;
    } else if (equalsIgnoreCase(protocol, "RAW/RAW/UDP") || equalsIgnoreCase(protocol, "MP2T/H2221/UDP")) {
        mode = StreamingMode::RAW_UDP;
    } else {
        return false;
    }
    return true;
}

// "a" or "a-b" with both in 0..maxValue; "a" alone gives b = a + 1.
bool parseRange(std::string_view text, unsigned long maxValue, unsigned long& first,
                unsigned long& second) {
    // Without a dash substr(0, npos) is the whole text: "5000" gives 5000 and 5001, while "65535"
    // is refused because 65536 exceeds the maximum.
    size_t dash = text.find('-');
    if (!parseBoundedDecimal(text.substr(0, dash), maxValue, first)) return false;
    if (dash == std::string_view::npos) {
        second = first + 1;
        return second <= maxValue;
    }
    return parseBoundedDecimal(text.substr(dash + 1), maxValue, second);
}

bool takeParameter(std::string_view parameter, TransportSpec& transportSpec) {
    // A parameter without "=" gets an empty value, which the flag parameters "multicast" and
    // "unicast" need.
    size_t equals = parameter.find('=');
    std::string_view name = trimBlanks(parameter.substr(0, equals));
    std::string_view value =
        equals == std::string_view::npos ? std::string_view() : trimBlanks(parameter.substr(equals + 1));
    unsigned long first = 0, second = 0;
    // Unreadable client_port, interleaved, ttl and destination values reject the alternative;
    // source and server_port are skipped when unreadable, and unknown names are ignored.
    if (equalsIgnoreCase(name, "client_port")) {
        if (!parseRange(value, 65535, first, second)) return false;
        transportSpec.hasClientPorts = true;
        transportSpec.clientRTPPort = static_cast<uint16_t>(first);
        transportSpec.clientRTCPPort = static_cast<uint16_t>(second);
    } else if (equalsIgnoreCase(name, "interleaved")) {
        if (!parseRange(value, 255, first, second)) return false;
        transportSpec.hasInterleaved = true;
        transportSpec.rtpChannelId = static_cast<uint8_t>(first);
        transportSpec.rtcpChannelId = static_cast<uint8_t>(second);
    } else if (equalsIgnoreCase(name, "ttl")) {
        if (!parseBoundedDecimal(value, 255, first)) return false;
        transportSpec.hasTTL = true;
        transportSpec.destinationTTL = static_cast<uint8_t>(first);
    } else if (equalsIgnoreCase(name, "destination")) {
        // destination must hold 1 to kMaxTransportDestinationLength characters.
        if (value.empty() || value.size() > kMaxTransportDestinationLength) return false;
        transportSpec.destinationAddress.assign(value);
    } else if (equalsIgnoreCase(name, "source")) {
        if (!value.empty() && value.size() <= kMaxTransportDestinationLength) {
            transportSpec.sourceAddress.assign(value);
        }
    } else if (equalsIgnoreCase(name, "server_port")) {
        if (parseRange(value, 65535, first, second)) {
            transportSpec.hasServerPorts = true;
            transportSpec.serverRTPPort = static_cast<uint16_t>(first);
            transportSpec.serverRTCPPort = static_cast<uint16_t>(second);
        }
    } else if (equalsIgnoreCase(name, "multicast")) {
        // When both multicast and unicast appear, the later one wins.
        transportSpec.isMulticast = true;
    } else if (equalsIgnoreCase(name, "unicast")) {
        transportSpec.isMulticast = false;
    }
    return true;
}

bool parseOneTransport(std::string_view text, TransportSpec& transportSpec) {
    // Resetting the spec keeps fields of an earlier rejected alternative from carrying over.
    transportSpec = TransportSpec();
    size_t semicolon = text.find(';');
    std::string_view protocol = trimBlanks(text.substr(0, semicolon));
    if (!parseStreamingMode(protocol, transportSpec.streamingMode)) return false;
    // The trimmed protocol keeps the client's spelling and case, so formatting echoes it back.
    transportSpec.streamingModeString.assign(protocol);
    // Each pass drops the text up to and including the semicolon; empty parameters from ";;" or a
    // trailing ";" are skipped.
    while (semicolon != std::string_view::npos) {
        text.remove_prefix(semicolon + 1);
        semicolon = text.find(';');
        std::string_view parameter = trimBlanks(text.substr(0, semicolon));
        if (!parameter.empty() && !takeParameter(parameter, transportSpec)) return false;
    }
    return true;
}

}  // namespace

// "RTP/AVP/TCP;interleaved=300,RTP/AVP;client_port=5000" rejects the first alternative (300 > 255)
// and yields UDP with client ports 5000 and 5001.
bool parseTransportHeader(std::string_view value, TransportSpec& out) {
    while (true) {
        size_t comma = value.find(',');
        TransportSpec transportSpec;
        if (parseOneTransport(value.substr(0, comma), transportSpec)) {
            out = std::move(transportSpec);
            return true;
        }
        // out is written only on success and is left untouched when no alternative fits.
        if (comma == std::string_view::npos) return false;
        value.remove_prefix(comma + 1);
    }
}

namespace {

char const* protocolText(TransportSpec const& transport) {
    // The stored spelling wins; only a spec built without one falls back to a name from the mode.
    if (!transport.streamingModeString.empty()) return transport.streamingModeString.c_str();
    switch (transport.streamingMode) {
        case StreamingMode::RTP_TCP: return "RTP/AVP/TCP";
        case StreamingMode::RAW_UDP: return "RAW/RAW/UDP";
        case StreamingMode::RTP_UDP: break;
    }
    return "RTP/AVP";
}

// Both numbers are always written, so a parsed "5000" comes back as "5000-5001".
void appendRange(std::string& text, char const* name, unsigned first, unsigned second) {
    text += ';';
    text += name;
    text += '=';
    text += std::to_string(first);
    text += '-';
    text += std::to_string(second);
}

void appendText(std::string& text, char const* name, std::string const& value) {
    // An empty string means the parameter was absent, so nothing is written.
    if (value.empty()) return;
    text += ';';
    text += name;
    text += '=';
    text += value;
}

}  // namespace

std::string formatTransportHeader(TransportSpec const& transport) {
    std::string text = protocolText(transport);
    // unicast is written explicitly even when the client sent neither flag.
    text += transport.isMulticast ? ";multicast" : ";unicast";
    appendText(text, "destination", transport.destinationAddress);
    appendText(text, "source", transport.sourceAddress);
    // std::to_string takes the uint8_t as an integer, so ttl 16 gives "16" and not a character.
    if (transport.hasTTL) text += ";ttl=" + std::to_string(transport.destinationTTL);
    if (transport.hasClientPorts) appendRange(text, "client_port", transport.clientRTPPort, transport.clientRTCPPort);
    if (transport.hasInterleaved) appendRange(text, "interleaved", transport.rtpChannelId, transport.rtcpChannelId);
    if (transport.hasServerPorts) appendRange(text, "server_port", transport.serverRTPPort, transport.serverRTCPPort);
    return text;
}
