// nerivo-load: the benchmark's RTSP load client.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "LoadClient.h"
#include "LoadOptions.h"

namespace {

// Room for a control socket and a UDP pair per session.
void raiseFileLimit(unsigned sessions) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    // Three descriptors per session plus 64 spare: 100 sessions want 364.
    rlim_t wanted = static_cast<rlim_t>(sessions) * 3 + 64;
    if (limit.rlim_cur >= wanted) return;
    // Capped at the hard limit, which an unprivileged process cannot exceed; setrlimit failing
    // leaves the old limit.
    limit.rlim_cur = wanted < limit.rlim_max ? wanted : limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
    LoadOptions options;
    std::string error;
    // --help is honoured only as the first argument, before any parsing, and exits 0.
    if (argc > 1 && std::string(argv[1]) == "--help") {
        fputs(loadUsage(), stdout);
        return 0;
    }
    if (!parseLoadOptions(argc, argv, options, error)) {
        fprintf(stderr, "nerivo-load: %s\n%s", error.c_str(), loadUsage());
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    // Clients, joiners and churners each hold their own sockets, so all three count.
    raiseFileLimit(options.clients + options.joiners + options.churners);
    LoadClient client(options);
    return client.run();
}
