/*
 * Builds a channel's audio track. A track is usable only when its description names a codec, a
 * channel count and a sample rate. The RTP sink is picked by codec, and the stream source is the
 * live source's single audio stream source. The destructor closes the live source only after
 * setOwnsLiveSource(true).
 */
#include "media/LiveAudioServerMediaSubsession.h"

#include <new>

#include "media/AacConfig.h"
#include "media/LiveSource.h"
#include "media/LiveStreamSource.h"
#include "rtp/MPEG4GenericRTPSink.h"
#include "rtp/SimpleRTPSink.h"

namespace {

// Static RTP payload types for G.711 at 8000 Hz mono; any other rate or channel count takes the
// dynamic type.
constexpr unsigned char kPayloadPCMU = 0;
constexpr unsigned char kPayloadPCMA = 8;

// Maps bits per sample to the encoding name. Any value other than 24, 32 or 40, including 0, names
// the 16 kbit/s variant; for example, audio_bits 32 gives "G726-32".
const char* g726Name(uint32_t bits) {
    switch (bits) {
        case 24: return "G726-24";
        case 32: return "G726-32";
        case 40: return "G726-40";
        default: return "G726-16";
    }
}

}  // namespace

LiveAudioServerMediaSubsession* LiveAudioServerMediaSubsession::createNew(UsageEnvironment& env,
                                                                          MEDIA_DESC_T* mediaDesc,
                                                                          LiveSource* liveSource) {
    // Null when memory runs out; every audio subsession reports the fixed 500 kbit/s estimate.
    return new (std::nothrow) LiveAudioServerMediaSubsession(env, mediaDesc, liveSource, kAudioBitrate);
}

LiveAudioServerMediaSubsession::~LiveAudioServerMediaSubsession() {
    // The pointer is cleared even when the source is not owned, so nothing here uses it after
    // destruction.
    if (fOwnsLiveSource && fLiveSource != nullptr) Medium::close(fLiveSource);
    fLiveSource = nullptr;
}

bool LiveAudioServerMediaSubsession::describable() const {
    return fMediaDesc != nullptr && fMediaDesc->audio_codec != 0 && fMediaDesc->audio_channels != 0 &&
           fMediaDesc->audio_sample_rate != 0;
}

FramedSource* LiveAudioServerMediaSubsession::createNewStreamSource(unsigned /*clientSessionId*/, unsigned& estBitrate) {
    // The estimate is filled in even when no source is returned.
    estBitrate = fEstBitrate;
    if (!describable() || fLiveSource == nullptr) return nullptr;
    // Every client session gets the same source object while it exists, because the live source
    // makes a new one only when none exists.
    return fLiveSource->audioStreamSource();
}

// The sink alone describes the track: the channel's audio source, which a
// stream may be reading, is left alone.
std::string LiveAudioServerMediaSubsession::describeTrack() {
    // An empty description when the track cannot be described.
    if (!describable() || fLiveSource == nullptr) return std::string();
    return describeWithSink(nullptr, fEstBitrate);
}

RTPSink* LiveAudioServerMediaSubsession::createNewRTPSink(Groupsock* rtpGroupsock,
                                                          unsigned char rtpPayloadTypeIfDynamic,
                                                          FramedSource*) {
    if (!describable()) return nullptr;
    const MEDIA_DESC_T& d = *fMediaDesc;
    // For example, PCMU at 16000 Hz mono is not narrowMono, so it gets rtpPayloadTypeIfDynamic
    // instead of type 0.
    const bool narrowMono = d.audio_sample_rate == 8000 && d.audio_channels == 1;
    switch (d.audio_codec) {
        case NERIVO_CODEC_PCMU:
            return SimpleRTPSink::createNew(envir(), rtpGroupsock, narrowMono ? kPayloadPCMU : rtpPayloadTypeIfDynamic,
                                            d.audio_sample_rate, "audio", "PCMU", d.audio_channels, true, true);
        case NERIVO_CODEC_PCMA:
            return SimpleRTPSink::createNew(envir(), rtpGroupsock, narrowMono ? kPayloadPCMA : rtpPayloadTypeIfDynamic,
                                            d.audio_sample_rate, "audio", "PCMA", d.audio_channels, true, true);
        // G.726 has no static payload type here, so it always uses the dynamic one.
        case NERIVO_CODEC_G726:
            return SimpleRTPSink::createNew(envir(), rtpGroupsock, rtpPayloadTypeIfDynamic, d.audio_sample_rate,
                                            "audio", g726Name(d.audio_bits), d.audio_channels, true, true);
        case NERIVO_CODEC_AAC:
            return MPEG4GenericRTPSink::createNew(envir(), rtpGroupsock, rtpPayloadTypeIfDynamic,
                                                  d.audio_sample_rate, "audio", "AAC-hbr",
                                                  aacConfigString(d.audio_sample_rate, d.audio_channels).c_str(),
                                                  d.audio_channels);
        // Any other codec gives no sink, so the track cannot be set up.
        default:
            return nullptr;
    }
}
