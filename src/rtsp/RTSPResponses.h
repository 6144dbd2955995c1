// The answers the server gives in more than one place, as values (see
// RTSPResponse for how they become bytes).
#pragma once

#include <string>
#include <string_view>

#include "rtsp/RTSPResponse.h"

// Methods the server implements (the "Public:" and "Allow:" lists).
constexpr char kPublicMethods[] =
    "OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER";

RTSPResponse optionsResponse();
RTSPResponse methodNotAllowedResponse();
// For requests that cannot be parsed (written without a CSeq).
RTSPResponse badRequestResponse();
RTSPResponse describeResponse(std::string_view contentBase, std::string sdp);

// The answer that opens an HTTP tunnel's GET connection.
RTSPResponse httpTunnelGetResponse();
RTSPResponse httpBadRequestResponse();
