// The host and port of an rtsp:// URL (IPv4 addresses and localhost).
#pragma once

#include <cstdint>
#include <string>

struct RtspUrl {
    std::string host;
    uint16_t port = 554;
};

bool parseRtspUrl(const std::string& url, RtspUrl& parts);
