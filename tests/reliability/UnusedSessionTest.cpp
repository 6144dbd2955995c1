// A channel's session that clients only describe (a probe, a management
// system checking its cameras) is reclaimed after the reclamation time: the
// host hears STOP and stops encoding; the next request describes afresh. A
// session that a client has set up is kept as long as the client lives.
#include <gtest/gtest.h>

#include "ReliabilitySupport.h"
#include "RtspTestClient.h"

namespace {

TEST(UnusedSession, DescribedOnlyIsReclaimedAndSetUpIsKept) {
    DirectServerOptions options;
    options.channels = 2;
    options.reclamationSeconds = 2;
    DirectServer server(options);
    ASSERT_TRUE(server.ok());

    RtspTestClient probe(server.port());
    ASSERT_EQ(probe.describe(server.url("ch0")).status, 200);
    StreamClient viewer(server.port(), server.url("ch1"), Transport::Tcp);
    ASSERT_TRUE(viewer.start()) << viewer.failure();
    EXPECT_EQ(server.events(0, CHANNEL_EVT_PLAY), 1);

    // Keep-alives keep the viewer's client session (and with it ch1's) alive.
    ASSERT_TRUE(waitUntil(
        [&] {
            viewer.keepAlive();
            return server.events(0, CHANNEL_EVT_STOP) == 1;
        },
        4000))
        << "the described-only session was not reclaimed";
    for (int i = 0; i < 4; ++i) {
        viewer.keepAlive();
        viewer.receiveFor(250);
    }
    EXPECT_EQ(server.events(1, CHANNEL_EVT_STOP), 0) << "a set-up session was reclaimed under its client";

    // The next request asks the host again (the probe's silent connection
    // has been reclaimed too).
    RtspTestClient next(server.port());
    EXPECT_EQ(next.describe(server.url("ch0")).status, 200);
    EXPECT_EQ(server.events(0, CHANNEL_EVT_DESCRIBE), 2);
    EXPECT_EQ(server.events(0, CHANNEL_EVT_PLAY), 2);
}

}  // namespace
