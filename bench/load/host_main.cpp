// nerivo-bench-host: serves one file on N channels through the library (see
// BenchHost.h); at the end prints its push-call times as one JSON line.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "ArgList.h"
#include "BenchHost.h"
#include "StreamFile.h"

namespace {

// Lifts the soft descriptor limit to the hard one so that many channels' sockets fit; if getrlimit
// fails or the soft limit is already at the maximum, nothing changes, and a failing setrlimit is
// ignored.
void raiseFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    ArgList args;
    std::string error;
    // Defaults for the options parsed below.
    long port = 8554, channels = 1, slices = 1, resetFrom = 0;
    BenchHost::Options options;
    // The chain stops at the first option that fails; when every parse succeeded, an empty error
    // means that only --file was absent, which picks the message below.
    if (!args.parse(argc, argv, {"file", "port", "channels", "slices", "reset-every", "reset-from"},
                    {"idle", "keyframe-requests"}, error) ||
        !args.integer("port", 1, 65535, port, error) || !args.integer("channels", 1, 1024, channels, error) ||
        !args.integer("slices", 1, 64, slices, error) || !args.number("reset-every", 0, 3600, options.resetEveryS, error) ||
        !args.integer("reset-from", 0, 1023, resetFrom, error) || !args.has("file")) {
        fprintf(stderr,
                "nerivo-bench-host: %s\nusage: nerivo-bench-host --file H264 [--port P] [--channels N] [--idle] "
                "[--keyframe-requests] [--slices N] [--reset-every S [--reset-from K]]\n",
                error.empty() ? "--file is needed" : error.c_str());
        // Exit status 2 is for usage errors; 1 is for a file that cannot be loaded or a library
        // that will not start.
        return 2;
    }
    options.idle = args.has("idle");
    options.keyFrameRequests = args.has("keyframe-requests");
    options.resetFrom = static_cast<unsigned>(resetFrom);
    StreamFile file;
    if (!file.load(args.text("file"), error, static_cast<unsigned>(slices))) {
        fprintf(stderr, "nerivo-bench-host: %s\n", error.c_str());
        return 1;
    }
    raiseFileLimit();
    // Writes to a socket whose peer has closed then fail with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    // The library's threads inherit the blocked set; only sigwait below takes
    // the signals: SIGUSR1 / SIGUSR2 open and close the push-time window.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Built only after the mask is set, so the threads it starts already block these signals.
    BenchHost host(file, static_cast<unsigned>(channels), options);
    int result = host.start(static_cast<uint16_t>(port));
    if (result != 0) {
        fprintf(stderr, "nerivo-bench-host: Nerivo_Startup returned %d\n", result);
        return 1;
    }
    // Printed only after start has returned 0, and flushed so that a reader at the other end of a
    // pipe sees it at once.
    printf("ready port=%ld channels=%ld\n", port, channels);
    fflush(stdout);
    for (;;) {
        int signal = 0;
        // A failed wait is retried; SIGTERM or SIGINT leaves the loop, and the window signals may
        // come any number of times.
        if (sigwait(&signals, &signal) != 0) continue;
        if (signal == SIGUSR1) host.openPushWindow();
        else if (signal == SIGUSR2) host.closePushWindow();
        else break;
    }
    // The counters and histogram are read only after stop returns.
    host.stop();
    const DurationHistogram& pushes = host.pushTimes();
    // The readable summary goes to standard error; standard output carries only the ready line and
    // the JSON line below.
    fprintf(stderr,
            "nerivo-bench-host: %llu units pushed, %llu refused, %llu key-frame requests, %llu resets, %llu late ticks, "
            "longest tick %.1f ms, longest lag %.1f ms; push calls (window) p50 %.2f us p99.9 %.1f us max %.1f us\n",
            static_cast<unsigned long long>(host.pushed()), static_cast<unsigned long long>(host.refused()),
            static_cast<unsigned long long>(host.keyFrameRequests()), static_cast<unsigned long long>(host.resets()),
            static_cast<unsigned long long>(host.lateTicks()), host.longestTickUs() / 1000.0,
            host.longestLagUs() / 1000.0, pushes.percentileUs(0.5), pushes.percentileUs(0.999), pushes.maxUs());
    // For bench/run, which reads the host's standard output once it has stopped.
    printf("{\"push_n\":%llu,\"push_p50_us\":%.3f,\"push_p99_us\":%.3f,\"push_p999_us\":%.3f,\"push_max_us\":%.3f,"
           "\"pushed\":%llu,\"refused\":%llu,\"resets\":%llu,\"window_resets\":%llu,\"late_ticks\":%llu}\n",
           static_cast<unsigned long long>(pushes.count()), pushes.percentileUs(0.5), pushes.percentileUs(0.99),
           pushes.percentileUs(0.999), pushes.maxUs(), static_cast<unsigned long long>(host.pushed()),
           static_cast<unsigned long long>(host.refused()), static_cast<unsigned long long>(host.resets()),
           static_cast<unsigned long long>(host.windowResets()), static_cast<unsigned long long>(host.lateTicks()));
    // Flushed before returning so the JSON line is complete when the process exits.
    fflush(stdout);
    return 0;
}
