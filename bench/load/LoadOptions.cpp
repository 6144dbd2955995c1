/*
 * Parses the command line into LoadOptions. ArgList checks each name against the valued options
 * and the flags. URLs come from repeated --url, with a --url-template expanded over --streams
 * appended after them. Transport and flags are read next, and readNumbers range-checks the numeric
 * options last. Any failure returns false with a message in error.
 */
#include "LoadOptions.h"

#include <cstdio>

#include "ArgList.h"

namespace {

bool expandTemplate(const std::string& pattern, long streams, std::vector<std::string>& urls, std::string& error) {
    size_t at = pattern.find("%d");
    if (at == std::string::npos || pattern.find('%', at + 2) != std::string::npos) {
        error = "--url-template needs exactly one %d";
        return false;
    }
    for (long i = 0; i < streams; ++i)
        urls.push_back(pattern.substr(0, at) + std::to_string(i) + pattern.substr(at + 2));
    return true;
}

bool readNumbers(const ArgList& args, LoadOptions& options, std::string& error) {
    // Clients, set-up concurrency and UDP base start from the values already in options, while
    // server PID, joiners and churners start at zero.
    long clients = options.clients, concurrency = options.setupConcurrency, udpBase = options.udpBase,
         pid = 0, joiners = 0, churners = 0;
    // The && chain stops at the first option that is out of range, leaving its message in error;
    // the assignments below run either way.
    bool ok = args.integer("clients", 1, 20000, clients, error) &&
              args.integer("joiners", 0, 1000, joiners, error) &&
              args.integer("churn", 0, 4096, churners, error) &&
              args.number("churn-life", 0.1, 600, options.churnLifeS, error) &&
              args.number("describe-before", 0, 600, options.describeBeforeS, error) &&
              args.number("join-gap", 0.1, 600, options.joinGapS, error) &&
              args.number("early", 0.1, 60, options.earlyS, error) &&
              args.integer("setup-concurrency", 1, 4096, concurrency, error) &&
              args.integer("udp-base", 1024, 64000, udpBase, error) &&
              args.integer("server-pid", 1, 1 << 30, pid, error) &&
              args.number("duration", 0.1, 3600, options.durationS, error) &&
              args.number("keepalive", 0.1, 3600, options.keepAliveS, error) &&
              args.number("settle", 0, 600, options.settleS, error) &&
              args.number("warmup", 0, 600, options.warmupS, error) &&
              args.number("setup-timeout", 1, 3600, options.setupTimeoutS, error) &&
              args.number("request-timeout", 0.1, 600, options.requestTimeoutS, error);
    // After a successful chain, the ranges make each narrowing cast exact; for example, a UDP base
    // of at most 64000 fits in uint16_t.
    options.clients = static_cast<unsigned>(clients);
    options.joiners = static_cast<unsigned>(joiners);
    options.churners = static_cast<unsigned>(churners);
    options.setupConcurrency = static_cast<unsigned>(concurrency);
    options.udpBase = static_cast<uint16_t>(udpBase);
    options.serverPid = static_cast<pid_t>(pid);
    return ok;
}

}  // namespace

const char* loadUsage() {
    // The usage text lists the same option names that parseLoadOptions passes to ArgList.
    return "nerivo-load --url rtsp://127.0.0.1:8554/ch0 [--url ...] | --url-template rtsp://h:p/ch%d --streams N\n"
           "  [--clients N] [--transport udp|tcp] [--duration S] [--keepalive S] [--options-keepalive]\n"
           "  [--settle S] [--warmup S] [--setup-timeout S] [--request-timeout S] [--setup-concurrency N]\n"
           "  [--udp-base PORT] [--server-pid PID] [--label TEXT] [--trace]\n"
           "  [--describe-before S] [--first-picture] [--joiners N] [--join-gap S] [--early S]\n"
           "  [--churn N] [--churn-life S] [--window-signals]\n"
           "Sessions DESCRIBE/SETUP/PLAY the video track, receive for --duration seconds, then TEARDOWN.\n"
           "Time to first picture: --describe-before S visits each URL with a DESCRIBE alone S seconds before\n"
           "the sessions start; --first-picture probes each session's first picture (PLAY to the last packet\n"
           "of the first key picture, first NAL unit type, latency of the first --early S seconds, default 3);\n"
           "--joiners N starts N probed sessions one by one once the window is open, each [S, 2S) seconds\n"
           "after the one before (--join-gap S, default 1.5); the window stays open until they are probed.\n"
           "Churn: --churn N sessions on the URLs after the clients' (the sessions' own when there are none\n"
           "left) come and go from the warm-up to the window's end: each plays [S, 2S) seconds (--churn-life S,\n"
           "default 2), tears down, and another takes its place; they stay out of the figures. --window-signals\n"
           "sends SIGUSR1 to --server-pid when the window opens and SIGUSR2 when it closes.\n"
           "Prints one JSON line (stdout) and one human line (stderr).\n";
}

bool parseLoadOptions(int argc, char* const* argv, LoadOptions& options, std::string& error) {
    ArgList args;
    // The first list holds options that take a value; the second holds flags.
    if (!args.parse(argc, argv,
                    {"url", "url-template", "streams", "clients", "transport", "duration", "keepalive", "settle", "warmup",
                     "setup-timeout", "request-timeout", "setup-concurrency", "udp-base", "server-pid", "label",
                     "describe-before", "joiners", "join-gap", "early", "churn", "churn-life"},
                    {"options-keepalive", "trace", "first-picture", "window-signals"}, error))
        return false;
    // All --url values are kept in the order given; a template adds its expansion after them.
    options.urls = args.all("url");
    if (args.has("url-template")) {
        long streams = 1;
        // --streams is read only with a template and defaults to 1.
        if (!args.integer("streams", 1, 20000, streams, error)) return false;
        if (!expandTemplate(args.text("url-template"), streams, options.urls, error)) return false;
    }
    if (options.urls.empty()) {
        error = "no --url or --url-template";
        return false;
    }
    // Transport defaults to udp; any value other than udp or tcp is rejected.
    std::string transport = args.text("transport", "udp");
    if (transport != "udp" && transport != "tcp") {
        error = "--transport is udp or tcp";
        return false;
    }
    options.transport = transport == "tcp" ? LoadTransport::Tcp : LoadTransport::Udp;
    options.optionsKeepAlive = args.has("options-keepalive");
    options.label = args.text("label");
    options.trace = args.has("trace");
    options.firstPicture = args.has("first-picture");
    options.windowSignals = args.has("window-signals");
    // The numbers are read last, so their result decides the return value once everything above
    // has passed.
    return readNumbers(args, options, error);
}
