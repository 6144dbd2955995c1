/*
 * Provides the helpers the channel tests share. sdpTracks and sdpSessionValue read an SDP text
 * line by line, and PlayingClient drives one RTSP session through DESCRIBE, one SETUP per track
 * and PLAY. After that, receive() routes incoming RTP into one TrackAssembly per track, matched by
 * interleaved channel or by the position of each UDP pair. start() must have succeeded before
 * receive(), because receive() indexes fAssemblies, and fUdp grows in step with it.
 * expectDelivered then checks an assembly against the pushed units: payload bytes, RTP timestamps
 * derived from presentation times, and marker bits.
 */
#include "ChannelTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <sstream>

std::string rtspUrl(uint16_t port, const std::string& name) {
    return "rtsp://127.0.0.1:" + std::to_string(port) + "/" + name;
}

// Matches by prefix only, so "a=rtpmap" also matches "a=rtpmap:96 ..."; the track's m= line is in
// lines too.
std::string SdpTrack::line(const std::string& prefix) const {
    for (const std::string& l : lines)
        if (l.compare(0, prefix.size(), prefix) == 0) return l;
    return "";
}

std::vector<SdpTrack> sdpTracks(const std::string& sdp) {
    std::vector<SdpTrack> tracks;
    std::istringstream in(sdp);
    std::string l;
    while (std::getline(in, l)) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        // Each m= line opens a new track and is itself stored as the track's first line. For
        // example, "m=video 0 RTP/AVP 96" gives media "video" and payloadType 96.
        if (l.compare(0, 2, "m=") == 0) {
            SdpTrack track;
            std::istringstream m(l.substr(2));
            std::string port, proto;
            m >> track.media >> port >> proto >> track.payloadType;
            tracks.push_back(track);
        }
        // Session-level lines before the first m= belong to no track and are dropped.
        if (tracks.empty()) continue;
        tracks.back().lines.push_back(l);
        // The value is kept verbatim; a second a=control in the same section overwrites the first.
        if (l.compare(0, 10, "a=control:") == 0) tracks.back().control = l.substr(10);
    }
    return tracks;
}

std::string sdpSessionValue(const std::string& sdp, char type) {
    std::istringstream in(sdp);
    std::string l;
    while (std::getline(in, l)) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        // Stops at the first media section, so a media-level line of the same type is never
        // returned.
        if (l.compare(0, 2, "m=") == 0) break;
        if (l.size() >= 2 && l[0] == type && l[1] == '=') return l.substr(2);
    }
    return "";
}

const char* transportName(Transport transport) { return transport == Transport::Tcp ? "tcp" : "udp"; }

PlayingClient::PlayingClient(uint16_t port, const std::string& name) : fClient(port), fUrl(rtspUrl(port, name)) {}

bool PlayingClient::start(Transport transport, const std::vector<TrackAssembly::Format>& formats) {
    fTransport = transport;
    RtspResponse describe = fClient.describe(fUrl);
    if (describe.status != 200) {
        fFailure = "DESCRIBE: " + describe.text;
        return false;
    }
    fSdp = describe.body();
    // Later requests go to the session's own URL, as real clients do.
    std::string base = describe.header("Content-Base");
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!base.empty()) fUrl = base;
    std::vector<SdpTrack> tracks = sdpTracks(fSdp);
    if (tracks.size() != formats.size()) {
        fFailure = "expected " + std::to_string(formats.size()) + " tracks in\n" + fSdp;
        return false;
    }
    for (size_t i = 0; i < tracks.size(); ++i) {
        std::string trackUrl = fUrl + "/" + tracks[i].control;
        RtspResponse setup;
        if (transport == Transport::Tcp) {
            // Track i uses interleaved channels 2i for RTP and 2i+1 for RTCP; receive() relies on
            // this mapping.
            setup = fClient.setupTcp(trackUrl, static_cast<int>(2 * i));
        } else {
            // One port pair per track; fUdp[i] and fAssemblies[i] stay aligned by index.
            fUdp.emplace_back(new UdpPair());
            if (!fUdp.back()->ok()) {
                fFailure = "no UDP port pair";
                return false;
            }
            setup = fClient.setupUdp(trackUrl, fUdp.back()->rtpPort);
        }
        if (setup.status != 200) {
            fFailure = "SETUP " + trackUrl + ": " + setup.text;
            return false;
        }
        std::string t = setup.header("Transport");
        size_t sp = t.find("server_port=");
        // Takes the value up to the next ';', so "server_port=6970-6971;ssrc=1" gives "6970-6971".
        // When no ';' follows, the length wraps and substr takes the rest. An absent parameter
        // stores "" to keep one entry per track.
        fServerPorts.push_back(sp == std::string::npos ? "" : t.substr(sp + 12, t.find(';', sp) - sp - 12));
        fAssemblies.emplace_back(new TrackAssembly(formats[i]));
    }
    // PLAY goes to the aggregate URL, which is the Content-Base when given, rather than to a track
    // URL.
    RtspResponse play = fClient.play(fUrl);
    if (play.status != 200) {
        fFailure = "PLAY: " + play.text;
        return false;
    }
    return true;
}

void PlayingClient::receive(int timeoutMs) {
    if (fTransport == Transport::Tcp) {
        for (const InterleavedFrame& frame : fClient.readFrames(std::numeric_limits<size_t>::max(), timeoutMs)) {
            // Even channels carry RTP of track channel/2; odd ones its RTCP.
            size_t index = frame.channel / 2;
            if (frame.channel % 2 == 0 && index < fAssemblies.size())
                fAssemblies[index]->addRaw(frame.data.data(), frame.data.size());
        }
        return;
    }
    // The timeout is split across the pairs, so 300 ms with two tracks waits 150 ms on each socket
    // in turn.
    int perSocket = fUdp.empty() ? timeoutMs : timeoutMs / static_cast<int>(fUdp.size());
    for (size_t i = 0; i < fUdp.size(); ++i) {
        for (const auto& datagram : receiveDatagrams(fUdp[i]->rtp, perSocket))
            fAssemblies[i]->addRaw(datagram.data(), datagram.size());
        // A zero timeout only drains what is already queued, so RTCP never piles up in the socket.
        receiveDatagrams(fUdp[i]->rtcp, 0);  // sender reports: not looked at
    }
}

size_t PlayingClient::packetsReceived() const {
    size_t total = 0;
    for (const auto& assembly : fAssemblies) total += assembly->packets();
    return total;
}

std::vector<PushUnit> unitsOfMedium(const std::vector<PushUnit>& units, uint32_t mediaType) {
    std::vector<PushUnit> out;
    for (const PushUnit& unit : units)
        if (unit.mediaType == mediaType) out.push_back(unit);
    return out;
}

bool assemblyComplete(const TrackAssembly& assembly, const std::vector<PushUnit>& pushed) {
    if (!assembly.error().empty()) return true;  // no point waiting
    // Packetised formats yield one unit per pushed unit, so a count comparison is enough.
    if (assembly.format() != TrackAssembly::Format::RawAudio) return assembly.units().size() >= pushed.size();
    size_t bytes = 0;
    for (const PushUnit& unit : pushed) bytes += unit.data.size();
    // A packet never waits for frames not yet pushed: every byte arrives.
    return assembly.bytes().size() >= bytes;
}

namespace {

// RTP ticks between two presentation times, as the sink rounds each one.
int64_t expectedTicks(int64_t fromUs, int64_t toUs, uint32_t clock) {
    // Integer division truncates toward zero: 40000 us at 90000 Hz gives 3600 ticks. Rounding
    // differences stay within the ±1 tolerance of expectTimestamp.
    return (toUs - fromUs) * static_cast<int64_t>(clock) / 1000000;
}

void expectTimestamp(uint32_t first, uint32_t actual, int64_t ticks, size_t index) {
    // Going through int32_t keeps the delta small and correct even when the 32-bit RTP timestamp
    // wraps between the two packets.
    int64_t delta = static_cast<int32_t>(actual - first);
    EXPECT_LE(std::llabs(delta - ticks), 1) << "RTP timestamp of unit " << index << " is " << delta
                                            << " ticks after the first, expected " << ticks;
}

void expectRawAudio(const std::vector<PushUnit>& pushed, const TrackAssembly& assembly, const TestStream& stream) {
    Bytes all;
    // Maps the byte offset where each pushed frame begins to that frame's index. With 160-byte
    // frames the keys are 0, 160, 320, and so on; each packet must start at one of them.
    std::map<size_t, size_t> unitAtOffset;
    for (size_t i = 0; i < pushed.size(); ++i) {
        unitAtOffset[all.size()] = i;
        all.insert(all.end(), pushed[i].data.begin(), pushed[i].data.end());
    }
    // Frames share a packet only when they were queued together; the last
    // packet leaves with the last frame, so every byte arrives.
    const Bytes& got = assembly.bytes();
    // Failing here stops the test before std::equal could read past the end of all.
    ASSERT_EQ(got.size(), all.size()) << "audio bytes missing";
    EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin())) << "the audio bytes differ from the pushed frames";
    size_t offset = 0;
    const auto& packets = assembly.units();
    for (size_t p = 0; p < packets.size(); ++p) {
        auto it = unitAtOffset.find(offset);
        ASSERT_NE(it, unitAtOffset.end()) << "packet " << p << " starts inside a pushed frame";
        expectTimestamp(packets[0].timestamp, packets[p].timestamp,
                        expectedTicks(pushed[0].ptsUs, pushed[it->second].ptsUs, stream.rtpClock()), p);
        EXPECT_FALSE(packets[p].marker) << "audio packets carry no marker bit";
        offset += packets[p].data.size();
    }
}

}  // namespace

void expectDelivered(const std::vector<PushUnit>& pushed, const TrackAssembly& assembly, const TestStream& stream) {
    SCOPED_TRACE(streamKindName(stream.kind));
    EXPECT_EQ(assembly.error(), "");
    // Raw audio packets may merge frames, so it is checked as one byte stream instead of unit by
    // unit.
    if (TrackAssembly::formatOf(stream.kind) == TrackAssembly::Format::RawAudio)
        return expectRawAudio(pushed, assembly, stream);
    const auto& units = assembly.units();
    // Equal counts are asserted so that the indexed loop below stays within both vectors.
    ASSERT_EQ(units.size(), pushed.size()) << "units arrived";
    for (size_t i = 0; i < units.size(); ++i) {
        ASSERT_TRUE(units[i].data == pushed[i].data)
            << "unit " << i << " differs (" << units[i].data.size() << " bytes, pushed " << pushed[i].data.size() << ")";
        expectTimestamp(units[0].timestamp, units[i].timestamp,
                        expectedTicks(pushed[0].ptsUs, pushed[i].ptsUs, stream.rtpClock()), i);
        // Video: the marker ends each picture; AAC: each access unit.
        bool marker = stream.video() ? isVclNal(stream.hNumber(), pushed[i].data) : true;
        EXPECT_EQ(units[i].marker, marker) << "marker bit of unit " << i;
    }
}
