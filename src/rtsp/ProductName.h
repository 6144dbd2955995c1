// The library's name and version as peers and hosts read them: the SDP
// a=tool line, the tunnelling HTTP Server header and the session
// descriptions are all built from the one version text here.
#pragma once

// A macro so that texts can be joined with it at compile time.
#define NERIVO_VERSION_TEXT "v1.3.16.1206"

// The server's name in SDP and HTTP headers.
constexpr char kServerName[] = "Nerivo Streaming Media " NERIVO_VERSION_TEXT;
