/*
 * Builds a channel's RTSP session from the media description stored in its slot, and reports the
 * session's end to the host. createChannelSession adds an H.264 or H.265 video subsession, an
 * audio subsession, or both, and each is handed the slot's one live source.
 * reclaimUnlessSetUpWithin arms a delayed task that removes the session from its server if no
 * client has set it up by then. The destructor cancels that task, detaches the live source from
 * the slot and sends CHANNEL_EVT_STOP to the host through the server's callback.
 */
#include "server/LiveServerMediaSession.h"

#include <new>

#include "log/Log.h"
#include "media/LiveAudioServerMediaSubsession.h"
#include "media/LiveH264VideoServerMediaSubsession.h"
#include "media/LiveH265VideoServerMediaSubsession.h"
#include "media/ServerThreadPolicy.h"
#include "rtp/OutPacketBuffer.h"
#include "rtsp/ProductName.h"

namespace {

const char kH264Description[] = "H.264 Video, streamed by the Nerivo " NERIVO_VERSION_TEXT;
const char kH265Description[] = "H.265 Video, streamed by the Nerivo " NERIVO_VERSION_TEXT;
const char kAudioDescription[] = "Live Audio, streamed by the Nerivo " NERIVO_VERSION_TEXT;

}  // namespace

LiveServerMediaSession* LiveServerMediaSession::createNew(UsageEnvironment& env, CHANNEL_SLOT_T* slot,
                                                          char const* description,
                                                          SERVER_CALLBACK* serverCallback,
                                                          void* userPtr) {
    // The nothrow form yields null on allocation failure instead of throwing, and
    // createChannelSession returns that null as is.
    return new (std::nothrow) LiveServerMediaSession(env, slot, description, serverCallback, userPtr);
}

LiveServerMediaSession::LiveServerMediaSession(UsageEnvironment& env, CHANNEL_SLOT_T* s,
                                               char const* description,
                                               SERVER_CALLBACK* serverCallback, void* userPtr)
    : ServerMediaSession(env, s->info.stream_name, s->info.stream_name, description),
      slot(s),
      server_callback(serverCallback),
      user_ptr(userPtr) {}

LiveServerMediaSession::~LiveServerMediaSession() {
    // A reclaim task still pending would otherwise fire later with a pointer to this destroyed
    // session.
    envir().taskScheduler().unscheduleDelayedTask(fReclaimTask);
    // Either a null pointer to the server's member or a callback the server has already cleared
    // leads to the error line instead of a host call.
    SERVER_CALLBACK callback = server_callback != nullptr ? *server_callback : nullptr;
    // The subsessions end the live source below; the slot (still alive, also
    // at teardown, where sessions go before the table) must not keep it.
    if (slot != nullptr) slot->live_source = nullptr;
    if (callback == nullptr)
        Log_Write(LOG_ERROR, "Callback not be set.\n");
    else if (slot != nullptr)
        ServerThreadPolicy_CallHost(callback, slot->info.channel_id, CHANNEL_EVT_STOP, &slot->media_desc, user_ptr);
    // The base closes the subsessions; the video track closes the live source.
}

void LiveServerMediaSession::reclaimUnlessSetUpWithin(RTSPServer& server, unsigned seconds) {
    // Calling this again restarts the wait, because any earlier task is cancelled first, so at
    // most one reclaim task is pending.
    envir().taskScheduler().unscheduleDelayedTask(fReclaimTask);
    if (seconds == 0) return;
    fServer = &server;
    // The cast comes before the multiply so the microsecond count cannot wrap in 32-bit unsigned
    // arithmetic. The default 65 becomes 65,000,000, and anything above about 4294 seconds would
    // otherwise overflow.
    fReclaimTask = envir().taskScheduler().scheduleDelayedTask(static_cast<int64_t>(seconds) * 1000000,
                                                               reclaimIfNotSetUp, this);
}

void LiveServerMediaSession::reclaimIfNotSetUp(void* clientData) {
    auto* session = static_cast<LiveServerMediaSession*>(clientData);
    // The task has already fired, so the token is cleared and the destructor's unschedule does not
    // refer to a spent task.
    session->fReclaimTask = nullptr;
    // Removing it ends it as its last client's leaving would: the host gets
    // CHANNEL_EVT_STOP, and the next request describes the channel afresh.
    if (!session->hasBeenSetUp()) session->fServer->deleteServerMediaSession(session);
}

LiveServerMediaSession* createChannelSession(CHANNEL_SLOT_T* slot, UsageEnvironment& env,
                                             SERVER_CALLBACK* serverCallback, void* userPtr) {
    MEDIA_DESC_T* desc = &slot->media_desc;
    LiveServerMediaSession* session = nullptr;
    ServerMediaSubsession* video = nullptr;
    // Video is built only for these two codecs; any other video_codec value gives a session
    // without a video track.
    if (desc->video_codec == NERIVO_CODEC_H264 || desc->video_codec == NERIVO_CODEC_H265) {
        bool h264 = desc->video_codec == NERIVO_CODEC_H264;
        session = LiveServerMediaSession::createNew(env, slot, h264 ? kH264Description : kH265Description,
                                                    serverCallback, userPtr);
        if (session == nullptr) return nullptr;
        // A class-wide static, raised to 0x100000 (1,048,576 bytes) before the video subsession is
        // made. Audio-only sessions leave it as it was.
        OutPacketBuffer::maxSize = 0x100000;
        if (h264)
            video = LiveH264VideoServerMediaSubsession::createNew(env, desc, slot->live_source);
        else
            video = LiveH265VideoServerMediaSubsession::createNew(env, desc, slot->live_source);
        session->addSubsession(video);
    }
    // An audio codec of 0 means no audio track. With audio but no video, the session is created
    // here with the audio description.
    if (desc->audio_codec != 0) {
        if (session == nullptr) {
            session = LiveServerMediaSession::createNew(env, slot, kAudioDescription, serverCallback, userPtr);
            if (session == nullptr) return nullptr;
        }
        auto* audio = LiveAudioServerMediaSubsession::createNew(env, desc, slot->live_source);
        // Without a video track the audio track ends the live source itself.
        if (audio != nullptr && video == nullptr) audio->setOwnsLiveSource(true);
        session->addSubsession(audio);
    }
    return session;
}
