// nerivo-peer-gst: the comparison server (see PeerServer.h).
#include <glib-unix.h>
#include <gst/gst.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "ArgList.h"
#include "PeerServer.h"
#include "StreamFile.h"

namespace {

// Runs on the main loop when SIGTERM or SIGINT arrives; quitting makes g_main_loop_run return, and
// G_SOURCE_REMOVE removes this source after its first call.
gboolean onStopSignal(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    // GStreamer is initialised first and without argv, so no GStreamer options are taken from the
    // command line.
    gst_init(nullptr, nullptr);
    ArgList args;
    std::string error;
    long port = 8555, mounts = 1, slices = 1;
    // --channels gives the number of mounts served.
    if (!args.parse(argc, argv, {"file", "port", "channels", "slices"}, {"idle"}, error) ||
        !args.integer("port", 1, 65535, port, error) || !args.integer("channels", 1, 1024, mounts, error) ||
        !args.integer("slices", 1, 64, slices, error) || !args.has("file")) {
        fprintf(stderr,
                "nerivo-peer-gst: %s\nusage: nerivo-peer-gst --file H264 [--port P] [--channels N] [--idle] [--slices N]\n",
                error.empty() ? "--file is needed" : error.c_str());
        return 2;
    }
    // --slices N: every slice cut into N NAL units (see StreamFile.h), in the access units appsrc gets.
    StreamFile file;
    if (!file.load(args.text("file"), error, static_cast<unsigned>(slices))) {
        fprintf(stderr, "nerivo-peer-gst: %s\n", error.c_str());
        return 1;
    }
    // Same descriptor raise as the other tools: the soft limit goes up to the hard one when it is
    // lower.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    signal(SIGPIPE, SIG_IGN);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    PeerServer server(file, static_cast<unsigned>(mounts), args.has("idle"));
    // A server that does not start ends the process with status 1, before any ready line.
    if (!server.start(static_cast<uint16_t>(port))) return 1;
    // The handlers are added before the loop runs, so a stop signal that arrives early is
    // dispatched as soon as the loop starts.
    g_unix_signal_add(SIGTERM, onStopSignal, loop);
    g_unix_signal_add(SIGINT, onStopSignal, loop);
    printf("ready port=%ld channels=%ld\n", port, mounts);
    fflush(stdout);
    // Blocks until a stop signal quits the loop; the server is stopped before the loop is freed
    // and the counters read.
    g_main_loop_run(loop);
    server.stop();
    g_main_loop_unref(loop);
    fprintf(stderr, "nerivo-peer-gst: %llu access units pushed, %llu refused\n",
            static_cast<unsigned long long>(server.pushed()), static_cast<unsigned long long>(server.refused()));
    return 0;
}
