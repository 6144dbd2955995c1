// The credentials part of the access check of DESCRIBE and of a SETUP that
// creates a session: no table -> allow; Basic or Digest by the table's mode.
#pragma once

#include <string>
#include <string_view>

#include "rtsp/RTSPResponse.h"

class Authenticator;
class UserAuthenticationDatabase;

enum class AccessResult {
    Allow,             // go on with the request
    Deny,              // `response` holds the complete 401 answer
    AllowIfUserPasses  // Digest passed: ask the user hook about `userName`
};

struct AccessCheckOutcome {
    AccessResult result = AccessResult::Deny;
    RTSPResponse response;  // filled on Deny
    std::string userName;  // filled on AllowIfUserPasses
};

// db may be null (allow). `authenticator` is the connection's Digest state;
// Basic mode neither reads nor writes it. `url` is the request URL as sent,
// which the Digest "uri" must name (same text or same absolute path).
// `requestText` is the full request. Credentials are never logged. Throws
// nothing: when memory runs out the result is Deny, and `response` may then
// be empty (close the connection).
AccessCheckOutcome checkClientAccess(const UserAuthenticationDatabase* db,
                                     Authenticator& authenticator,
                                     std::string_view method, std::string_view url,
                                     std::string_view requestText);

// "401 Unauthorized" without a challenge: the answer when a server hook refuses.
RTSPResponse unauthorizedResponse();
// The challenges of a failed Basic or Digest check.
RTSPResponse basicChallengeResponse(std::string_view realm);
RTSPResponse digestChallengeResponse(std::string_view realm, std::string_view nonce);
