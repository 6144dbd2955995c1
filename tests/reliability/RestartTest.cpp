// A host that crashed or was killed while clients were connected is started
// again at once by its watchdog. The connections of the dead process still
// hold the port (FIN_WAIT2 while a client keeps its end open, TIME_WAIT once
// it has closed it); the new process must bind it and serve at once, while a
// second live server on the port is still refused.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "ClientProcess.h"
#include "LogCapture.h"
#include "Loopback.h"
#include "Nerivo.h"
#include "ReliabilitySupport.h"

namespace {

const char kRestartHost[] = NERIVO_RESTART_HOST;

constexpr int kFinWait2 = 0x05;
constexpr int kTimeWait = 0x06;

// The TCP states (as /proc/net/tcp numbers them) of the sockets bound to
// the local `port` on this machine.
std::set<int> statesOnPort(uint16_t port) {
    std::set<int> states;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
        unsigned localPort = 0;
        unsigned state = 0;
        if (sscanf(line.c_str(), " %*d: %*8x:%x %*8x:%*x %x", &localPort, &state) == 2 && localPort == port)
            states.insert(static_cast<int>(state));
    }
    return states;
}

// True when the peer closed its end within 2 s.
bool closedByPeer(int socket) {
    pollfd p{socket, POLLIN, 0};
    char byte;
    return poll(&p, 1, 2000) == 1 && recv(socket, &byte, 1, 0) == 0;
}

bool answersOptions(int socket) {
    const std::string reply = rtspExchange(socket, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    return reply.rfind("RTSP/1.0 200 OK\r\n", 0) == 0;
}

// A restart-host child; started() once it has printed its start result.
struct HostProcess {
    explicit HostProcess(uint16_t port) : process({kRestartHost, std::to_string(port)}) {}
    // "started N" as printed (the library's log lines aside), or "" when
    // nothing came within timeoutMs.
    std::string waitForStart(int timeoutMs) {
        std::string line;
        waitUntil(
            [&] {
                const std::string out = process.output();
                const size_t at = out.find("started ");
                const size_t end = out.find('\n', at);
                if (at == std::string::npos || end == std::string::npos) return false;
                line = out.substr(at, end - at);
                return true;
            },
            timeoutMs);
        return line;
    }
    ClientProcess process;
};

struct RestartCase {
    const char* what;
    bool clientCloses;  // after the kill; otherwise it keeps the connection open
    int oldState;       // what the dead server's connection is left in
};

void PrintTo(const RestartCase& c, std::ostream* out) { *out << c.what; }

class RestartAfterKill : public ::testing::TestWithParam<RestartCase> {};

TEST_P(RestartAfterKill, NewHostBindsThePortAndServesAtOnce) {
    const RestartCase& c = GetParam();
    const uint16_t port = freeTcpPort();
    HostProcess first(port);
    ASSERT_EQ(first.waitForStart(5000), "started 0") << first.process.errors();
    int client = connectLoopback(port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(answersOptions(client));

    first.process.kill();
    EXPECT_TRUE(closedByPeer(client)) << "the dead server's end was closed";
    if (c.clientCloses) close(client);
    ASSERT_TRUE(waitUntil([&] { return statesOnPort(port).count(c.oldState) == 1; }, 2000))
        << "the old connection holds the port";

    const auto restart = std::chrono::steady_clock::now();
    HostProcess second(port);
    EXPECT_EQ(second.waitForStart(5000), "started 0") << second.process.output() << second.process.errors();
    // The start handshake polls every 100 ms; a minute's wait for the old
    // connection to expire is what must not happen.
    EXPECT_LT(std::chrono::steady_clock::now() - restart, std::chrono::seconds(2));
    int fresh = connectLoopback(port);
    ASSERT_GE(fresh, 0);
    EXPECT_TRUE(answersOptions(fresh));
    close(fresh);
    EXPECT_EQ(statesOnPort(port).count(c.oldState), 1u) << "the restart did not wait for the old connection";

    // Address reuse does not let a second live server onto the port.
    {
        LogCapture log;
        const CHANNEL_INFO_T channels[] = {{0, "cam"}};
        EXPECT_EQ(Nerivo_Startup(port, 0, nullptr, nullptr, nullptr, nullptr, nullptr, channels, 1), -5);
        EXPECT_TRUE(log.contains("Address already in use")) << log.text();
        EXPECT_EQ(Nerivo_Shutdown(), 0);
    }
    fresh = connectLoopback(port);
    ASSERT_GE(fresh, 0);
    EXPECT_TRUE(answersOptions(fresh)) << "the running server keeps serving";
    close(fresh);
    second.process.kill();
    if (!c.clientCloses) close(client);
}

const RestartCase kRestartCases[] = {
    {"client_keeps_its_end_open", false, kFinWait2},
    {"client_closed_its_end", true, kTimeWait},
};

INSTANTIATE_TEST_SUITE_P(Connections, RestartAfterKill, ::testing::ValuesIn(kRestartCases),
                         [](const ::testing::TestParamInfo<RestartCase>& info) { return std::string(info.param.what); });

}  // namespace
