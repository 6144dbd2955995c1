// The a=fmtp line as a pure function of a track's parameter sets. Every
// expected line is the one the sinks gave for the same sets before the line
// had a function of its own: parameter sets of ffmpeg's libx264 and libx265
// (320x240 test pattern), those of the channel tests' host and of the sink
// tests, and the sets that give no line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RtpTestEnv.h"
#include "rtp/H264VideoRTPSink.h"
#include "rtp/H264or5FmtpLine.h"
#include "rtp/H265VideoRTPSink.h"

namespace {

std::vector<uint8_t> fromHex(const std::string& text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

const char kX264Sps[] = "6764000dacb20283f60220000003002000000641e28549";
const char kX264Pps[] = "68ebc3cb22c0";
const char kX265Vps[] = "40010c01ffff01600000030090000003000003003c928090";
const char kX265Sps[] = "42010101600000030090000003000003003ca00a080f16592a4932bc05a02000000300200000030321";
const char kX265Pps[] = "4401c172b46240";

struct FmtpCase {
    const char* name;
    int hNumber;
    unsigned payloadType;
    std::string vps, sps, pps;  // hex
    std::string line;           // empty: no line
};

const FmtpCase kCases[] = {
    {"libx264", 264, 96, "", kX264Sps, kX264Pps,
     "a=fmtp:96 packetization-mode=1;profile-level-id=64000D;"
     "sprop-parameter-sets=Z2QADayyAoP2AiAAAAMAIAAABkHihUk=,aOvDyyLA\r\n"},
    {"libx264, second track", 264, 97, "", kX264Sps, kX264Pps,
     "a=fmtp:97 packetization-mode=1;profile-level-id=64000D;"
     "sprop-parameter-sets=Z2QADayyAoP2AiAAAAMAIAAABkHihUk=,aOvDyyLA\r\n"},
    {"test host", 264, 96, "", "6742C01ED900A047FEC8", "68CE3880",
     "a=fmtp:96 packetization-mode=1;profile-level-id=42C01E;sprop-parameter-sets=Z0LAHtkAoEf+yA==,aM44gA==\r\n"},
    {"4-byte SPS", 264, 96, "", "6742C01EDA", "68CE3C80",
     "a=fmtp:96 packetization-mode=1;profile-level-id=42C01E;sprop-parameter-sets=Z0LAHto=,aM48gA==\r\n"},
    {"3-byte SPS", 264, 96, "", "6742C0", "68CE3C80", ""},
    {"SPS of 3 bytes after emulation prevention", 264, 96, "", "67000003", "68CE3C80", ""},
    {"no PPS", 264, 96, "", "6742C01E", "", ""},
    {"libx265", 265, 96, kX265Vps, kX265Sps, kX265Pps,
     "a=fmtp:96 profile-space=0;profile-id=1;tier-flag=0;level-id=60;interop-constraints=900000000000;"
     "sprop-vps=QAEMAf//AWAAAAMAkAAAAwAAAwA8koCQ;"
     "sprop-sps=QgEBAWAAAAMAkAAAAwAAAwA8oAoIDxZZKkkyvAWgIAAAAwAgAAADAyE=;sprop-pps=RAHBcrRiQA==\r\n"},
    // The VPS cut short: 21 bytes are 18 without their three emulation-prevention bytes, 20 are 17.
    {"VPS of 18 bytes after emulation prevention", 265, 96, std::string(kX265Vps, 42), kX265Sps, kX265Pps,
     "a=fmtp:96 profile-space=0;profile-id=1;tier-flag=0;level-id=60;interop-constraints=900000000000;"
     "sprop-vps=QAEMAf//AWAAAAMAkAAAAwAAAwA8;"
     "sprop-sps=QgEBAWAAAAMAkAAAAwAAAwA8oAoIDxZZKkkyvAWgIAAAAwAgAAADAyE=;sprop-pps=RAHBcrRiQA==\r\n"},
    {"VPS of 17 bytes after emulation prevention", 265, 96, std::string(kX265Vps, 40), kX265Sps, kX265Pps, ""},
    {"no VPS", 265, 96, "", kX265Sps, kX265Pps, ""},
};

class FmtpLineTest : public RtpTestEnv {};

// The function, and a sink seeded with the same sets (what a stream's
// sink announces), give the line recorded for the case.
TEST_F(FmtpLineTest, RecordedLinesFromParameterSets) {
    Groupsock* gs = Groupsock::createNew(*env, 0);
    for (const FmtpCase& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> vps = fromHex(c.vps), sps = fromHex(c.sps), pps = fromHex(c.pps);
        std::string line = c.hNumber == 264 ? h264FmtpLine(c.payloadType, sps, pps)
                                            : h265FmtpLine(c.payloadType, vps, sps, pps);
        EXPECT_EQ(line, c.line);
        auto payloadType = static_cast<unsigned char>(c.payloadType);
        RTPSink* sink =
            c.hNumber == 264
                ? static_cast<RTPSink*>(H264VideoRTPSink::createNew(*env, gs, payloadType, sps.data(), sps.size(),
                                                                    pps.data(), pps.size()))
                : H265VideoRTPSink::createNew(*env, gs, payloadType, vps.data(), vps.size(), sps.data(), sps.size(),
                                              pps.data(), pps.size());
        ASSERT_NE(sink, nullptr);
        const char* sinkLine = sink->auxSDPLine();
        EXPECT_EQ(sinkLine != nullptr ? std::string(sinkLine) : std::string(), c.line);
        Medium::close(sink);
    }
    Medium::close(gs);
}

}  // namespace
