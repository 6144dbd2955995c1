/*
 * Frames and parses RTSP, and HTTP-style, request text in a caller's buffer. scanHead walks the
 * head line by line, enforcing size limits and line-ending rules, counting headers and optionally
 * reading Content-Length. rtspRequestLength and rtspHeadLength run it only to report byte counts:
 * -1 for a bad request, 0 when more input is needed, otherwise the length. parseScanned runs it
 * again to collect headers into an RTSPRequest, then parses the request line, splits the URL and
 * fills the derived fields. The request's text and body are views into the caller's data.
 */
#include "rtsp/RTSPRequest.h"

#include "rtsp/TextUtil.h"

namespace {

// NeedMore means the input ends before the line or head does; Bad means malformed input or a limit
// was exceeded.
enum class ScanStatus { NeedMore, Bad, Complete };

struct HeadScan {
    bool readContentLength = true;  // false: the head alone is framed
    // Counted from the start of the data, including any leading empty lines and the head's
    // terminating empty line.
    size_t headLength = 0;
    size_t contentLength = 0;
    bool sawContentLength = false;
    size_t headerCount = 0;
};

// Header names are RFC 2616 tokens: no blanks, no separators, no controls.
bool isTokenChar(char c) {
    // The cast makes bytes of 0x80 and above compare as large, so they pass while controls, space
    // and DEL fail.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool splitHeaderLine(std::string_view line, std::string_view& name, std::string_view& value) {
    size_t colon = line.find(':');
    // A colon in the first position would leave an empty name, so that line is refused.
    if (colon == std::string_view::npos || colon == 0) return false;
    name = line.substr(0, colon);
    for (char c : name) {
        if (!isTokenChar(c)) return false;
    }
    value = trimBlanks(line.substr(colon + 1));
    return true;
}

// Skips empty lines before the request line. Returns the position of the
// request line, or NeedMore/Bad through `status`.
size_t skipLeadingLineEnds(const char* data, size_t size, ScanStatus& status) {
    size_t pos = 0;
    status = ScanStatus::Complete;
    while (pos < size) {
        if (pos >= kMaxRequestSize) {
            status = ScanStatus::Bad;
            return pos;
        }
        if (data[pos] == '\n') {
            ++pos;
        } else if (data[pos] == '\r') {
            // A CR as the last byte may still be followed by its LF, so more input is awaited.
            if (pos + 1 == size) break;
            if (data[pos + 1] != '\n') {
                status = ScanStatus::Bad;
                return pos;
            }
            pos += 2;
        } else {
            return pos;
        }
    }
    // Input made only of line ends is not yet a request.
    status = ScanStatus::NeedMore;
    return pos;
}

// Finds the end of the line starting at `start`, checking its bytes. On
// Complete, `contentEnd` excludes the line ending and `next` follows it.
ScanStatus scanLine(const char* data, size_t size, size_t start, size_t& contentEnd, size_t& next) {
    for (size_t i = start; i < size; ++i) {
        if (i >= kMaxRequestSize) return ScanStatus::Bad;
        char c = data[i];
        if (c == '\n') {
            // The LF ends the line, and a CR just before it is excluded from the content.
            contentEnd = (i > start && data[i - 1] == '\r') ? i - 1 : i;
            next = i + 1;
            return ScanStatus::Complete;
        }
        if (c == '\0') return ScanStatus::Bad;
        if (c == '\r') {
            // A CR must be followed by LF; a CR as the final byte is left for the next read.
            if (i + 1 < size && data[i + 1] != '\n') return ScanStatus::Bad;
            continue;
        }
        // A line may hold at most kMaxHeaderLineLength content bytes.
        if (i - start >= kMaxHeaderLineLength) return ScanStatus::Bad;
    }
    return ScanStatus::NeedMore;
}

bool takeContentLength(std::string_view value, HeadScan& scan) {
    unsigned long length = 0;
    if (!parseBoundedDecimal(value, kMaxContentLength, length)) return false;
    // A repeated Content-Length with the same value is tolerated, while differing values are
    // refused.
    if (scan.sawContentLength && scan.contentLength != length) return false;
    scan.sawContentLength = true;
    scan.contentLength = length;
    return true;
}

ScanStatus takeHeaderLine(std::string_view line, HeadScan& scan, RTSPRequest* collect) {
    // The line is non-empty here, because scanHead treats an empty line as the end of the head.
    if (isBlank(line.front())) return ScanStatus::Bad;  // folded continuation
    std::string_view name, value;
    if (!splitHeaderLine(line, name, value)) return ScanStatus::Bad;
    // The limit is checked before the store, so at most kMaxHeaderCount headers are taken.
    if (scan.headerCount >= kMaxHeaderCount) return ScanStatus::Bad;
    // When readContentLength is false, Content-Length is kept as an ordinary header and no body is
    // counted.
    if (scan.readContentLength && equalsIgnoreCase(name, "Content-Length") &&
        !takeContentLength(value, scan)) {
        return ScanStatus::Bad;
    }
    if (collect != nullptr) collect->headers[scan.headerCount] = RTSPHeader{name, value};
    ++scan.headerCount;
    return ScanStatus::Complete;
}

// Walks the head line by line; on Complete, scan.headLength covers it.
ScanStatus scanHead(const char* data, size_t size, HeadScan& scan, size_t& requestLineStart,
                    RTSPRequest* collect) {
    ScanStatus status;
    size_t pos = skipLeadingLineEnds(data, size, status);
    if (status != ScanStatus::Complete) return status;
    // skipLeadingLineEnds returned Complete, so data[pos] exists and is not a line end.
    if (isBlank(data[pos])) return ScanStatus::Bad;
    requestLineStart = pos;
    for (bool firstLine = true;; firstLine = false) {
        size_t contentEnd = 0, next = 0;
        status = scanLine(data, size, pos, contentEnd, next);
        if (status != ScanStatus::Complete) return status;
        std::string_view line(data + pos, contentEnd - pos);
        pos = next;
        if (firstLine) {
            if (line.empty()) return ScanStatus::Bad;
            continue;
        }
        if (line.empty()) {
            // This is the offset just past the empty line that ends the head.
            scan.headLength = pos;
            return ScanStatus::Complete;
        }
        status = takeHeaderLine(line, scan, collect);
        if (status != ScanStatus::Complete) return status;
    }
}

bool isMethodChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

bool isURLChar(char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7f; }

bool allOf(std::string_view s, bool (*predicate)(char)) {
    for (char c : s) {
        if (!predicate(c)) return false;
    }
    return true;
}

std::string_view takeWord(std::string_view& rest) {
    size_t end = rest.find(' ');
    std::string_view word = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    return word;
}

bool parseRequestLine(std::string_view line, RTSPRequest& out) {
    std::string_view rest = trimBlanks(line);
    out.method = takeWord(rest);
    out.url = takeWord(rest);
    out.protocol = takeWord(rest);
    if (!rest.empty() || out.method.empty() || out.url.empty()) return false;
    if (!allOf(out.method, isMethodChar) || !allOf(out.url, isURLChar)) return false;
    return out.protocol == "RTSP/1.0" || out.protocol == "HTTP/1.0" || out.protocol == "HTTP/1.1";
}

}  // namespace

int rtspRequestLength(const char* data, size_t size) {
    HeadScan scan;
    size_t requestLineStart = 0;
    switch (scanHead(data, size, scan, requestLineStart, nullptr)) {
    case ScanStatus::Bad: return -1;
    case ScanStatus::NeedMore: return 0;
    case ScanStatus::Complete: break;
    }
    // With a 120-byte head and Content-Length 30, 130 bytes give 0 (wait for more) and 150 bytes
    // give 150.
    size_t total = scan.headLength + scan.contentLength;
    return total > size ? 0 : static_cast<int>(total);
}

int rtspHeadLength(const char* data, size_t size) {
    HeadScan scan;
    // Only the head is framed, so any body is left to the caller.
    scan.readContentLength = false;
    size_t requestLineStart = 0;
    switch (scanHead(data, size, scan, requestLineStart, nullptr)) {
    case ScanStatus::Bad: return -1;
    case ScanStatus::NeedMore: return 0;
    case ScanStatus::Complete: break;
    }
    return static_cast<int>(scan.headLength);
}

// The first matching header wins, compared without case; an absent header gives an empty view.
std::string_view RTSPRequest::header(std::string_view name) const {
    for (size_t i = 0; i < headerCount; ++i) {
        if (equalsIgnoreCase(headers[i].name, name)) return headers[i].value;
    }
    return {};
}

bool RTSPRequest::hasHeader(std::string_view name) const {
    for (size_t i = 0; i < headerCount; ++i) {
        if (equalsIgnoreCase(headers[i].name, name)) return true;
    }
    return false;
}

void splitRTSPURL(std::string_view url, std::string_view& urlPreSuffix, std::string_view& urlSuffix) {
    urlPreSuffix = {};
    urlSuffix = {};
    // "*" is kept whole in urlSuffix, which resolveTrack treats as the whole session.
    if (url == "*") {
        urlSuffix = url;
        return;
    }
    std::string_view path = url;
    size_t scheme = url.find("://");
    if (scheme != std::string_view::npos) {
        size_t slash = url.find('/', scheme + 3);
        path = slash == std::string_view::npos ? std::string_view() : url.substr(slash + 1);
    } else if (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    // One trailing slash is dropped, so "live/cam/" splits as "live" and "cam".
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    size_t last = path.rfind('/');
    if (last == std::string_view::npos) {
        urlSuffix = path;
    } else {
        urlPreSuffix = path.substr(0, last);
        urlSuffix = path.substr(last + 1);
    }
}

namespace {

bool parseScanned(const char* data, size_t length, bool readContentLength, RTSPRequest& out) {
    // Resetting first means no field of a previously parsed request survives.
    out = RTSPRequest();
    HeadScan scan;
    scan.readContentLength = readContentLength;
    size_t requestLineStart = 0;
    if (scanHead(data, length, scan, requestLineStart, &out) != ScanStatus::Complete) return false;
    size_t total = scan.headLength + scan.contentLength;
    // The body given by Content-Length must fit inside the supplied length.
    if (total > length) return false;
    out.headerCount = scan.headerCount;
    out.text = std::string_view(data, total);
    std::string_view head(data + requestLineStart, scan.headLength - requestLineStart);
    // The request line is the head up to its first CR or LF.
    if (!parseRequestLine(head.substr(0, head.find_first_of("\r\n")), out)) return false;
    splitRTSPURL(out.url, out.urlPreSuffix, out.urlSuffix);
    out.contentLength = scan.contentLength;
    out.body = out.text.substr(scan.headLength);
    out.cseq = out.header("CSeq");
    std::string_view session = out.header("Session");
    // Parameters after ';' are dropped, so "12345678;timeout=60" gives "12345678".
    out.sessionId = trimBlanks(session.substr(0, session.find(';')));
    out.hasRange = out.hasHeader("Range");
    out.hasPlayNow = out.hasHeader("x-playNow");
    return true;
}

}  // namespace

bool parseRTSPRequest(const char* data, size_t length, RTSPRequest& out) {
    return parseScanned(data, length, true, out);
}

bool parseRTSPRequestHead(const char* data, size_t headLength, RTSPRequest& out) {
    // Content-Length is not counted here, so the body comes out empty.
    return parseScanned(data, headLength, false, out);
}

RTSPCommand rtspCommandOf(std::string_view method) {
    struct Name {
        std::string_view text;
        RTSPCommand command;
    };
    static constexpr Name kNames[] = {
        {"OPTIONS", RTSPCommand::OPTIONS},   {"DESCRIBE", RTSPCommand::DESCRIBE},
        {"SETUP", RTSPCommand::SETUP},       {"TEARDOWN", RTSPCommand::TEARDOWN},
        {"PLAY", RTSPCommand::PLAY},         {"PAUSE", RTSPCommand::PAUSE},
        {"GET_PARAMETER", RTSPCommand::GET_PARAMETER},
        {"SET_PARAMETER", RTSPCommand::SET_PARAMETER},
    };
    for (Name const& name : kNames) {
        // Matching is exact and case-sensitive, so "play" or any unlisted method gives Unknown.
        if (name.text == method) return name.command;
    }
    return RTSPCommand::Unknown;
}
