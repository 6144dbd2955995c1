/*
 * A ServeChannel is one served stream. It owns a FrameSink bound to its id and name, optional
 * looped video and audio files driven by a ChannelPusher, and optional live video and audio
 * readers on file descriptors. load() must come before launch(). The on* handlers translate
 * library events: DESCRIBE fills the video part from the file's parameter sets or from the live
 * stream, and the audio part from fAudio. fAudio is set either by loading an audio file or by
 * attachLiveAudio().
 */
#include "ServeChannel.h"

#include <cstring>

#include "ChannelPusher.h"
#include "ConsoleOutput.h"
#include "LiveAudioStream.h"
#include "LiveVideoStream.h"
#include "VideoFile.h"

ServeChannel::ServeChannel(int id, ChannelOptions options, PushFunction push)
    : fId(id), fOptions(std::move(options)), fSink(push, id, fOptions.name) {}

ServeChannel::~ServeChannel() { quit(); }

bool ServeChannel::load(std::string& error) {
    // A live channel ("-") has no video file; its video comes only from attachLiveVideo().
    if (!fOptions.isLive()) {
        fVideoFile = std::make_unique<VideoFile>();
        if (!fVideoFile->load(fOptions.video, fOptions.h265 ? VideoCodec::H265 : VideoCodec::Unknown, error)) {
            return false;
        }
        // Oversized units only produce a warning; the file still loads.
        if (fVideoFile->oversizedUnits() != 0) {
            printErrorLine("nerivo-serve: %s: %llu NAL units over 8 MiB left out", fOptions.video.c_str(),
                           static_cast<unsigned long long>(fVideoFile->oversizedUnits()));
        }
    }
    if (fOptions.audio.codec != AudioCodec::None) {
        fAudioFile = std::make_unique<AudioFile>();
        if (!fAudioFile->load(fOptions.audio, error)) return false;
        // Used by describeAudio() and audioSummary(); without audio it stays at its default.
        fAudio = {fAudioFile->codecId(), fAudioFile->sampleRate(), fAudioFile->channels(), fAudioFile->bits()};
    }
    // A live-only channel gets no pusher, so onPlay(), onStop() and onKeyFrame() only print.
    if (fVideoFile || fAudioFile) {
        fPusher = std::make_unique<ChannelPusher>(fSink, fVideoFile.get(), fAudioFile.get(), fOptions.fps);
    }
    return true;
}

void ServeChannel::attachLiveVideo(int fd, VideoCodec codec) {
    // Replaces any earlier live video reader.
    fLiveVideo = std::make_unique<LiveVideoStream>(fSink, fd, codec, fOptions.fps);
}

void ServeChannel::attachLiveAudio(int fd, const AudioFormat& format, size_t blockSize, double blockDurationUs) {
    fAudio = format;
    fLiveAudio = std::make_unique<LiveAudioStream>(fSink, fd, blockSize, blockDurationUs);
}

void ServeChannel::launch() {
    if (fLiveVideo) fLiveVideo->launch();
    if (fLiveAudio) fLiveAudio->launch();
    if (fPusher) fPusher->launch();
}

void ServeChannel::quit() {
    // The pusher is quit first, which joins its thread, then the live readers are stopped.
    if (fPusher) fPusher->quit();
    if (fLiveVideo) fLiveVideo->stop();
    if (fLiveAudio) fLiveAudio->stop();
}

bool ServeChannel::describeVideo(MEDIA_DESC_T& desc, std::string& refusal) {
    if (fVideoFile) {
        desc.video_codec = videoCodecId(fVideoFile->codec());
        fVideoFile->parameterSets().fillDescription(desc);
        // The key-frame flag is set only for file video, which can be skipped ahead to an IDR
        // picture.
        desc.reserved2 |= NERIVO_DESC_KEYFRAME_REQUESTS;
        return true;
    }
    // Live video is described only once its parameter sets have been seen, waiting at most
    // kParameterSetWait.
    if (fLiveVideo && fLiveVideo->describe(desc, kParameterSetWait)) return true;
    // The refusal tells apart an input that has ended from one that has not yet produced parameter
    // sets.
    refusal = fLiveVideo && fLiveVideo->ended() ? "the live input has ended"
                                                : "no parameter sets seen on the live input within 2 s";
    return false;
}

void ServeChannel::describeAudio(MEDIA_DESC_T& desc) const {
    desc.audio_codec = fAudio.codecId;
    desc.audio_sample_rate = fAudio.sampleRate;
    desc.audio_channels = fAudio.channels;
    desc.audio_bits = fAudio.bits;
}

int ServeChannel::onDescribe(MEDIA_DESC_T& desc) {
    std::string refusal;
    if (!describeVideo(desc, refusal)) {
        printLine("DESCRIBE %s (channel %d) refused: %s", name().c_str(), fId, refusal.c_str());
        return -1;
    }
    describeAudio(desc);
    printLine("DESCRIBE %s (channel %d)", name().c_str(), fId);
    return 0;
}

void ServeChannel::onPlay() {
    printLine("PLAY %s (channel %d)", name().c_str(), fId);
    if (fPusher) fPusher->play();
}

void ServeChannel::onStop() {
    printLine("STOP %s (channel %d)", name().c_str(), fId);
    if (fPusher) fPusher->stop();
}

// Only a flag for the pusher thread: the callback must not wait.
void ServeChannel::onKeyFrame() {
    printLine("KEYFRAME %s (channel %d)%s", name().c_str(), fId, fVideoFile ? "" : ": not answered (live input)");
    // Live input is never asked for a key frame; only a file-fed pusher gets the request.
    if (fPusher && fVideoFile) fPusher->requestKeyFrame();
}

bool ServeChannel::liveVideoEnded() const { return fLiveVideo && fLiveVideo->ended(); }

CHANNEL_INFO_T ServeChannel::info() const {
    CHANNEL_INFO_T info{};
    info.channel_id = fId;
    // Copies at most size - 1 bytes; the value-initialised struct keeps the last byte zero, so a
    // long name is cut off but still terminated.
    strncpy(info.stream_name, fOptions.name.c_str(), sizeof info.stream_name - 1);
    return info;
}

std::string ServeChannel::audioSummary() const {
    switch (fAudio.codecId) {
    // A codec id of 0 means no audio, so the summary adds nothing.
    case 0: return "";
    case NERIVO_CODEC_G726: return ", G.726-" + std::to_string(fAudio.bits);
    default: break;
    }
    // Any codec that is not PCMU or PCMA is named AAC here.
    const char* codec = fAudio.codecId == NERIVO_CODEC_PCMU   ? "PCMU"
                        : fAudio.codecId == NERIVO_CODEC_PCMA ? "PCMA"
                                                              : "AAC";
    return std::string(", ") + codec + " " + std::to_string(fAudio.sampleRate) + " Hz " +
           std::to_string(fAudio.channels) + " ch";
}

std::string ServeChannel::summary() const {
    char fps[32];
    // %g drops trailing zeros: 25.0 prints as "25" and 29.97 as "29.97".
    snprintf(fps, sizeof fps, "%g", fOptions.fps);
    std::string video = fVideoFile ? std::string(videoCodecName(fVideoFile->codec())) + " " + fOptions.video
                                   : std::string("live video");
    return video + " at " + fps + " fps" + audioSummary();
}
