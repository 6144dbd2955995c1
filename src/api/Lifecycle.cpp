// Nerivo_Startup and Nerivo_Shutdown: the context and the start/stop handshakes.
#include <unistd.h>

#include <cstring>
#include <new>

#include "api/ServerContext.h"
#include "api/ServerThread.h"
#include "log/CrashDumpFilter.h"

namespace {

// Poll interval shared by the start and stop handshakes.
constexpr useconds_t kHandshakePollUs = 100 * 1000;

bool longerThan(const char* text, size_t limit) {
    // strnlen reads at most limit + 1 bytes. With limit 3, "abcd" gives 4 > 3, so it is too long.
    // A null pointer is never too long.
    return text != nullptr && strnlen(text, limit + 1) > limit;
}

void copySettings(SERVER_CTX_T* ctx, unsigned short port, int auth_type, const char* realm,
                  const char* user_name, const char* password, SERVER_CALLBACK callback,
                  void* user_ptr, const CHANNEL_INFO_T* channels, unsigned int channel_count) {
    // Channels past kMaxChannels are dropped without an error.
    unsigned count = channel_count > kMaxChannels ? kMaxChannels : channel_count;
    memcpy(ctx->channels, channels, count * sizeof(CHANNEL_INFO_T));
    ctx->channel_count = static_cast<int32_t>(count);
    // The fields are zeroed first, so a missing name or password leaves an empty string, which the
    // server thread takes to mean authentication is off.
    memset(ctx->user_name, 0, sizeof ctx->user_name);
    memset(ctx->password, 0, sizeof ctx->password);
    if (user_name != nullptr && user_name[0] != '\0') strcpy(ctx->user_name, user_name);
    if (password != nullptr && password[0] != '\0') strcpy(ctx->password, password);
    // Without a realm, the field keeps its previous content, which is zero on a freshly allocated
    // context.
    if (realm != nullptr && realm[0] != '\0') {
        memset(ctx->realm, 0, sizeof ctx->realm);
        strcpy(ctx->realm, realm);
    }
    ctx->auth_type = auth_type;
    ctx->port = port;
    ctx->callback = callback;
    ctx->user_ptr = user_ptr;
}

// First waits until the thread has left STARTING, then until it has published its server. A
// STOPPED state ends either wait, because the build failed.
void waitUntilStarted(SERVER_CTX_T* ctx) {
    int32_t state;
    while ((state = ctx->state.load()) != SERVER_STATE_RUNNING && state != SERVER_STATE_STOPPED)
        usleep(kHandshakePollUs);
    while (ctx->server.load() == nullptr && ctx->state.load() != SERVER_STATE_STOPPED)
        usleep(kHandshakePollUs);
}

}  // namespace

extern "C" NERIVO_API int Nerivo_Startup(unsigned short port, int auth_type, const char* realm,
                                         const char* user_name, const char* password,
                                         SERVER_CALLBACK callback, void* user_ptr,
                                         const CHANNEL_INFO_T* channels,
                                         unsigned int channel_count) {
    if (port == 0) return -1;
    if (channels == nullptr) return -2;
    if (channel_count == 0) return -3;
    if (longerThan(user_name, kMaxCredentialLength) || longerThan(password, kMaxCredentialLength) ||
        longerThan(realm, kMaxRealmLength))
        return -6;
    CrashDumpFilter_Install();
    // An existing context is reused. A second start while the thread exists skips setup, and only
    // the state decides the result.
    SERVER_CTX_T* ctx = g_serverCtx.load();
    if (ctx == nullptr) {
        ctx = new (std::nothrow) SERVER_CTX_T();  // value-initialised: zero-filled
        if (ctx == nullptr) return -4;
        g_serverCtx.store(ctx);
    }
    if (!ctx->has_thread) {
        copySettings(ctx, port, auth_type, realm, user_name, password, callback, user_ptr, channels,
                     channel_count);
        ctx->state.store(SERVER_STATE_STARTING);
        if (pthread_create(&ctx->thread, nullptr, RtspServerProcThread, ctx) == 0) {
            ctx->has_thread = true;
            waitUntilStarted(ctx);
        } else {
            ctx->state.store(SERVER_STATE_STOPPED);
        }
    }
    // Gives -5 when thread creation failed or when the thread stopped before it could serve.
    return ctx->state.load() != SERVER_STATE_STOPPED ? 0 : -5;
}

extern "C" NERIVO_API int Nerivo_Shutdown(void) {
    SERVER_CTX_T* ctx = g_serverCtx.load();
    if (ctx == nullptr) return 0;
    // From the host callback the stop would wait for the very thread that waits.
    if (ctx->has_thread && pthread_equal(pthread_self(), ctx->thread)) return -7;
    // Only RUNNING is swapped to STOPPING. While the thread is still STARTING, the loop keeps
    // polling, because the thread's own store of RUNNING would overwrite an earlier STOPPING. The
    // loop ends once the thread reports STOPPED.
    for (;;) {
        int32_t running = SERVER_STATE_RUNNING;
        ctx->state.compare_exchange_strong(running, SERVER_STATE_STOPPING);
        if (ctx->state.load() == SERVER_STATE_STOPPED) break;
        usleep(kHandshakePollUs);
    }
    if (ctx->has_thread) {
        pthread_join(ctx->thread, nullptr);
        ctx->has_thread = false;
    }
    // The context is unpublished before the wait, so no new API call can find it; calls already
    // inside finish before the memory is freed.
    g_serverCtx.store(nullptr);
    ApiCall::waitForCallsToLeave();
    delete ctx;
    return 0;
}
