// Request bytes from a client: framing, parsing, Transport, credentials and
// the access check in both modes, with the invariants the server relies on.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rtsp/AccessCheck.h"
#include "rtsp/Authenticator.h"
#include "rtsp/Credentials.h"
#include "rtsp/RTSPRequest.h"
#include "rtsp/TransportHeader.h"
#include "rtsp/UserAuthenticationDatabase.h"

namespace {

// Aborts on any broken invariant, which the fuzzer records as a crash for the current input.
void require(bool condition) {
    if (!condition) std::abort();
}

// Compares pointers, so it is true only when part lies in whole's own memory, not merely when the
// text matches; an empty part passes wherever its data pointer points.
bool inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// As the checks below read rtspRequestLength, -1 rejects the bytes, 0 means more bytes are needed,
// and a positive value is the length of one complete request; that length never exceeds size or
// the head plus body limits.
void checkFraming(const char* data, size_t size) {
    int length = rtspRequestLength(data, size);
    require(length >= -1);
    require(static_cast<size_t>(length < 0 ? 0 : length) <= size);
    require(length <= static_cast<int>(kMaxRequestSize + kMaxContentLength));
    // Incompleteness must hold for prefixes: if 10 bytes give 0, the first 5 bytes must also give
    // 0, neither -1 nor a length.
    if (length == 0 && size > 0) {
        // Bytes that still may become a request never fail on a prefix.
        require(rtspRequestLength(data, size / 2) == 0);
    }
    if (length > 0) {
        // The length is minimal. If 40 bytes frame a request, exactly 40 bytes still give 40 and
        // 39 bytes give 0.
        require(rtspRequestLength(data, static_cast<size_t>(length)) == length);
        require(rtspRequestLength(data, static_cast<size_t>(length) - 1) == 0);
    }
    // The head alone: never stricter than the whole request.
    int head = rtspHeadLength(data, size);
    // A rejected head implies a rejected request, and a complete request has a complete head no
    // longer than the request.
    require(head != -1 || length == -1);
    if (length > 0) require(head > 0 && head <= length);
    RTSPRequest request;
    if (head > 0 && parseRTSPRequestHead(data, static_cast<size_t>(head), request)) {
        // A head parsed alone covers exactly the head bytes and has no body.
        require(request.body.empty() && request.text.size() == static_cast<size_t>(head));
    }
}

void checkRequest(const char* data, size_t size) {
    RTSPRequest request;
    if (!parseRTSPRequest(data, size, request)) return;
    std::string_view whole(data, size);
    // After a successful parse, the request text has the framed length, and every view points into
    // the caller's bytes with no copy.
    require(request.text.size() == static_cast<size_t>(rtspRequestLength(data, size)));
    require(inside(request.text, whole) && inside(request.url, request.text));
    require(inside(request.urlSuffix, request.url) && inside(request.urlPreSuffix, request.url));
    // The body view is exactly as long as the Content-Length value the parser stored.
    require(inside(request.body, request.text) && request.body.size() == request.contentLength);
    require(request.headerCount <= kMaxHeaderCount);
    TransportSpec transport;
    // The Transport result is not checked. Any header() return value must only parse without a
    // crash or sanitizer report.
    parseTransportHeader(request.header("Transport"), transport);
}

void checkCredentials(std::string_view text) {
    CredentialsMatch match = findCredentials(text);
    if (match.kind == CredentialsKind::Basic) {
        BasicCredentials basic;
        if (decodeBasicCredentials(match.rest, basic)) {
            require(basic.username.size() <= kMaxBasicFieldLength);
            require(basic.password.size() <= kMaxBasicFieldLength);
        }
    } else if (match.kind == CredentialsKind::Digest) {
        DigestCredentials digest;
        // Decoded fields stay within their fixed limits for any input the decoders accept.
        if (parseDigestCredentials(match.rest, digest)) require(digest.response.size() <= kMaxDigestValueLength);
    }
}

void checkAccess(std::string_view text) {
    // Both tables are function statics, so they are built once and reused for every input. Auth
    // type 0 selects Basic; 1 selects Digest with the given realm.
    static UserAuthenticationDatabase* basic = [] {
        auto* db = UserAuthenticationDatabase::createNew(0, nullptr);
        db->addUserRecord("admin", "Secret1");
        return db;
    }();
    static UserAuthenticationDatabase* digest = [] {
        auto* db = UserAuthenticationDatabase::createNew(1, "Realm");
        db->addUserRecord("admin", "Secret1");
        return db;
    }();
    Authenticator authenticator;
    AccessCheckOutcome outcome = checkClientAccess(basic, authenticator, "DESCRIBE", "rtsp://h/s", text);
    // With the Basic table and a fresh authenticator, the outcome is never AllowIfUserPasses, and
    // no nonce is ever created.
    require(outcome.result != AccessResult::AllowIfUserPasses);
    require(!authenticator.hasNonce());
    // A fixed realm and nonce let the Digest path run. Its outcome is then never a plain Allow,
    // and a response text is present exactly when access is denied.
    authenticator.setRealmAndNonce("Realm", "00112233445566778899aabbccddeeff");
    outcome = checkClientAccess(digest, authenticator, "DESCRIBE", "rtsp://h/s", text);
    require(outcome.result != AccessResult::Allow);
    require((outcome.result == AccessResult::Deny) == !outcome.response.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const char* data = reinterpret_cast<const char*>(bytes);
    checkFraming(data, size);
    checkRequest(data, size);
    TransportSpec transport;
    parseTransportHeader(std::string_view(data, size), transport);
    checkCredentials(std::string_view(data, size));
    checkAccess(std::string_view(data, size));
    return 0;
}
