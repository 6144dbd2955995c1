#include "RtspUrl.h"

#include <cstdlib>

bool parseRtspUrl(const std::string& url, RtspUrl& parts) {
    const char* prefix = "rtsp://";
    if (url.compare(0, 7, prefix) != 0) return false;
    size_t hostEnd = url.find_first_of(":/", 7);
    parts.host = url.substr(7, hostEnd == std::string::npos ? std::string::npos : hostEnd - 7);
    if (parts.host == "localhost") parts.host = "127.0.0.1";
    if (hostEnd != std::string::npos && url[hostEnd] == ':') {
        long port = strtol(url.c_str() + hostEnd + 1, nullptr, 10);
        if (port <= 0 || port > 65535) return false;
        parts.port = static_cast<uint16_t>(port);
    }
    return !parts.host.empty();
}
