/*
 * Builds an answer as a value and turns it into bytes. The constructor or http() sets the status
 * and protocol, and header(), session() and body() chain on the same object to add parts. toText()
 * writes them in a fixed order and adds CSeq (RTSP only), the Date line, the Server line (HTTP
 * only), Session and Content-Length itself. A default-constructed response has an empty status, so
 * it counts as no answer and writes nothing.
 */
#include "rtsp/RTSPResponse.h"

#include <cstdio>

#include "rtsp/ProductName.h"
#include "rtsp/RTSPDate.h"

RTSPResponse::RTSPResponse(std::string_view status) : fStatus(status) {}

RTSPResponse RTSPResponse::http(std::string_view status) {
    RTSPResponse response(status);
    response.fHTTP = true;
    return response;
}

RTSPResponse& RTSPResponse::header(std::string_view name, std::string_view value) {
    fHeaders.emplace_back(name, value);
    return *this;
}

RTSPResponse& RTSPResponse::session(uint32_t sessionId, unsigned timeoutSeconds) {
    fHasSession = true;
    fSessionId = sessionId;
    fSessionTimeout = timeoutSeconds;
    return *this;
}

RTSPResponse& RTSPResponse::body(std::string text) {
    fHasBody = true;
    fBody = std::move(text);
    return *this;
}

unsigned RTSPResponse::statusCode() const {
    unsigned code = 0;
    // Reads at most three leading digits: "404 Stream Not Found" gives 4, then 40, then 404. A
    // status that does not start with a digit gives 0, so succeeded() is false for it.
    for (size_t i = 0; i < 3 && i < fStatus.size() && fStatus[i] >= '0' && fStatus[i] <= '9'; ++i) {
        code = code * 10 + static_cast<unsigned>(fStatus[i] - '0');
    }
    return code;
}

std::string RTSPResponse::toText(std::optional<std::string_view> cseq) const {
    if (empty()) return std::string();
    std::string text;
    text.reserve(192 + fBody.size());
    text += fHTTP ? "HTTP/1.0 " : "RTSP/1.0 ";
    text += fStatus;
    text += "\r\n";
    if (cseq && !fHTTP) {
        text += "CSeq: ";
        text += *cseq;
        text += "\r\n";
    }
    text += rtspDateHeader();
    if (fHTTP) {
        text += "Server: ";
        text += kServerName;
        text += "\r\n";
    }
    for (auto const& line : fHeaders) {
        text += line.first;
        text += ": ";
        text += line.second;
        text += "\r\n";
    }
    if (fHasSession) {
        char line[48];
        if (fSessionTimeout != 0) {
            snprintf(line, sizeof line, "Session: %08X;timeout=%u\r\n", fSessionId, fSessionTimeout);
        } else {
            snprintf(line, sizeof line, "Session: %08X\r\n", fSessionId);
        }
        text += line;
    }
    // The length counts the bytes of fBody, and the line appears whenever body() was called, so an
    // empty body writes "Content-Length: 0".
    if (fHasBody) text += "Content-Length: " + std::to_string(fBody.size()) + "\r\n";
    text += "\r\n";
    text += fBody;
    return text;
}
