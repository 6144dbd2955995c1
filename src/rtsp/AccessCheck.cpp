/*
 * Decides whether a request may go on by checking its credentials against a user table, in Basic
 * or Digest mode as the table says, and builds the 401 challenge answers. checkClientAccess wraps
 * runAccessCheck so that running out of memory ends in Deny instead of an exception. In Digest
 * mode, runAccessCheck accepts only credentials that match the realm and nonce the connection's
 * Authenticator last issued. Otherwise it gives the Authenticator a fresh random nonce and
 * challenges with it. Password copies taken from the table or the request are overwritten by the
 * helpers that made them before they return.
 */
#include "rtsp/AccessCheck.h"

#include "rtsp/Authenticator.h"
#include "rtsp/ConstantTime.h"
#include "rtsp/Credentials.h"
#include "rtsp/UserAuthenticationDatabase.h"

#include <openssl/crypto.h>

#include <new>

namespace {

// OPENSSL_cleanse overwrites the bytes in place and is not removed as a dead store. The string
// keeps its length; only the content is cleared. An empty string is skipped because &secret[0]
// would point at nothing to clear.
void wipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(&secret[0], secret.size());
}

bool basicCredentialsPass(const UserAuthenticationDatabase& db, std::string_view requestText) {
    CredentialsMatch match = findCredentials(requestText);
    if (match.kind != CredentialsKind::Basic) return false;  // none, or Digest first
    BasicCredentials given;
    if (!decodeBasicCredentials(match.rest, given)) return false;
    bool pass = false;
    std::string stored;
    // An empty password is refused before the table is consulted, even for a user whose stored
    // password is empty. The comparison takes constant time, so the answer time does not reveal
    // how many leading characters matched.
    if (!given.password.empty() && db.lookupPassword(given.username.c_str(), stored)) {
        pass = constantTimeEquals(given.password, stored);
    }
    // Both copies are wiped on the paths that reach here, whether the lookup failed, the password
    // differed or it matched.
    wipe(stored);
    wipe(given.password);
    return pass;
}

// The absolute path of a URL ("rtsp://h:554/a/b" and "/a/b" both give "/a/b").
std::string_view pathOf(std::string_view url) {
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return url;
    size_t slash = url.find('/', scheme + 3);
    return slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
}

// The Digest "uri" must name the resource of the request line (RFC 2617
// 3.2.2.5), either as the same text or as the same absolute path.
bool uriNamesRequest(std::string_view uri, std::string_view requestURL) {
    return uri == requestURL || pathOf(uri) == pathOf(requestURL);
}

// The checks run in order, each failing at once: a nonce was issued on this connection; the first
// credentials are Digest; realm and nonce equal the issued ones; uri names this request; the user
// exists; and the response matches. userName is written only when every check passes.
bool digestCredentialsPass(const UserAuthenticationDatabase& db, Authenticator& authenticator,
                           std::string_view method, std::string_view url,
                           std::string_view requestText, std::string& userName) {
    if (!authenticator.hasNonce()) return false;
    CredentialsMatch match = findCredentials(requestText);
    if (match.kind != CredentialsKind::Digest) return false;  // none, or Basic first
    DigestCredentials given;
    if (!parseDigestCredentials(match.rest, given)) return false;
    if (given.realm != authenticator.realm() || given.nonce != authenticator.nonce()) return false;
    if (!uriNamesRequest(given.uri, url)) return false;
    std::string stored;
    if (!db.lookupPassword(given.username.c_str(), stored)) return false;
    // The expected response is computed from the stored password, so the Authenticator is loaded
    // with this user's password first. The local copy is wiped right after. The hash uses
    // given.uri, the text the client hashed, not the request URL.
    authenticator.setUsernameAndPassword(given.username, stored);
    wipe(stored);
    if (!constantTimeEquals(given.response, authenticator.computeDigestResponse(method, given.uri))) {
        return false;
    }
    userName = given.username;
    return true;
}

}  // namespace

RTSPResponse unauthorizedResponse() { return RTSPResponse("401 Unauthorized"); }

RTSPResponse basicChallengeResponse(std::string_view realm) {
    std::string challenge = "Basic realm=\"";
    challenge.append(realm);
    challenge += '"';
    return unauthorizedResponse().header("WWW-Authenticate", challenge);
}

RTSPResponse digestChallengeResponse(std::string_view realm, std::string_view nonce) {
    std::string challenge = "Digest realm=\"";
    challenge.append(realm);
    challenge += "\", nonce=\"";
    challenge.append(nonce);
    challenge += '"';
    return unauthorizedResponse().header("WWW-Authenticate", challenge);
}

namespace {

// There are three outcomes. No table means Allow with no user. Basic mode either allows outright
// or challenges. A Digest pass gives AllowIfUserPasses, so the caller still asks the user hook.
// Any Digest failure draws a new random nonce before the challenge is built. A response computed
// for the earlier nonce then fails the nonce comparison.
void runAccessCheck(const UserAuthenticationDatabase* db, Authenticator& authenticator, std::string_view method,
                    std::string_view url, std::string_view requestText, AccessCheckOutcome& outcome) {
    if (db == nullptr) {
        outcome.result = AccessResult::Allow;
    } else if (db->usesBasic()) {
        if (basicCredentialsPass(*db, requestText)) {
            outcome.result = AccessResult::Allow;
        } else {
            outcome.response = basicChallengeResponse(db->realm());
        }
    } else if (digestCredentialsPass(*db, authenticator, method, url, requestText, outcome.userName)) {
        outcome.result = AccessResult::AllowIfUserPasses;
    } else {
        authenticator.setRealmAndRandomNonce(db->realm());
        outcome.response = digestChallengeResponse(authenticator.realm(), authenticator.nonce());
    }
}

}  // namespace

AccessCheckOutcome checkClientAccess(const UserAuthenticationDatabase* db, Authenticator& authenticator,
                                     std::string_view method, std::string_view url,
                                     std::string_view requestText) {
    // The outcome starts as Deny with an empty response. A bad_alloc thrown partway therefore
    // leaves a Deny that may carry a partly built or empty answer.
    AccessCheckOutcome outcome;
    try {
        runAccessCheck(db, authenticator, method, url, requestText, outcome);
    } catch (const std::bad_alloc&) {
        // Out of memory while copying credentials: refuse, with whatever
        // answer could still be built.
        outcome.result = AccessResult::Deny;
        // Clearing userName keeps a name written by a Digest pass from surviving into a Deny.
        outcome.userName.clear();
    }
    return outcome;
}
