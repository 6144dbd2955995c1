// What a request is answered with, as a value: a handler says the status,
// its own header lines and the body; RTSPClientConnection alone turns the
// value into bytes (toText), adding the lines every answer shares: CSeq, the
// Date line, the Server line of the tunnelling HTTP answers, Session and
// Content-Length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class RTSPResponse {
public:
    // No answer: nothing is written.
    RTSPResponse() = default;
    // An RTSP answer with a status such as "200 OK" or "404 Stream Not Found".
    explicit RTSPResponse(std::string_view status);
    // An answer of the HTTP tunnel ("HTTP/1.0", a Server line, never a CSeq).
    static RTSPResponse http(std::string_view status);

    // Header lines in the order added.
    RTSPResponse& header(std::string_view name, std::string_view value);
    // "Session: %08X", with ";timeout=%u" when timeoutSeconds is non-zero.
    RTSPResponse& session(uint32_t sessionId, unsigned timeoutSeconds = 0);
    // The body; its Content-Length line is added even when it is empty.
    RTSPResponse& body(std::string text);

    bool empty() const { return fStatus.empty(); }
    // The status code (0 for no answer).
    unsigned statusCode() const;
    bool succeeded() const { return statusCode() / 100 == 2; }

    // The status line, "CSeq: <cseq>" when a CSeq is given (RTSP only), the
    // Date line, the Server line (HTTP only), the header lines, Session,
    // Content-Length, the empty line and the body.
    std::string toText(std::optional<std::string_view> cseq) const;

private:
    bool fHTTP = false;
    std::string fStatus;
    std::vector<std::pair<std::string, std::string>> fHeaders;
    bool fHasSession = false;
    uint32_t fSessionId = 0;
    unsigned fSessionTimeout = 0;
    bool fHasBody = false;
    std::string fBody;
};
