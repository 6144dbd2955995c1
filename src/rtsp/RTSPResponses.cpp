/*
 * Canned answers built with RTSPResponse's chaining calls. Each function returns a fresh value, so
 * a caller may still add header lines or a session before the answer is written.
 */
#include "rtsp/RTSPResponses.h"

#include <utility>

RTSPResponse optionsResponse() { return RTSPResponse("200 OK").header("Public", kPublicMethods); }

RTSPResponse methodNotAllowedResponse() {
    return RTSPResponse("405 Method Not Allowed").header("Allow", kPublicMethods);
}

RTSPResponse badRequestResponse() { return RTSPResponse("400 Bad Request").header("Allow", kPublicMethods); }

RTSPResponse describeResponse(std::string_view contentBase, std::string sdp) {
    return RTSPResponse("200 OK")
        .header("Content-Base", contentBase)
        .header("Content-Type", "application/sdp")
        .body(std::move(sdp));
}

RTSPResponse httpTunnelGetResponse() {
    return RTSPResponse::http("200 OK")
        .header("Cache-Control", "no-cache")
        .header("Pragma", "no-cache")
        .header("Content-Type", "application/x-rtsp-tunnelled");
}

// body() with an empty string still marks a body, so this answer carries "Content-Length: 0".
// httpTunnelGetResponse calls no body() and so writes no Content-Length line.
RTSPResponse httpBadRequestResponse() { return RTSPResponse::http("400 Bad Request").body(std::string()); }
