/*
 * Tests checkClientAccess, the user table and the Authenticator against fixed Basic and Digest
 * requests. Each table case builds a fresh table and Authenticator, optionally gives the
 * Authenticator kNonce as if a challenge had already gone out on the connection, and then checks
 * the result, the accepted user, the nonce left behind and, on refusal, the exact 401 text. That
 * text is compared in pieces because its Date line varies, and matchesPattern checks the Date line
 * and fresh nonces by character class. The other tests cover default realms, a
 * challenge-then-answer exchange, record changes, MD5 digests, nonce generation, date formatting
 * and constantTimeEquals.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AuthTestSupport.h"
#include "rtsp/AccessCheck.h"
#include "rtsp/Authenticator.h"
#include "rtsp/ConstantTime.h"
#include "rtsp/RTSPDate.h"
#include "rtsp/UserAuthenticationDatabase.h"

using namespace authtest;

namespace {

const std::string kRealm = "TestRealm";
// 32 lower-case hex characters, the same shape as a generated nonce, so it also fits
// kNoncePattern.
const std::string kNonce = "0123456789abcdef0123456789abcdef";
const std::string kURL = "rtsp://127.0.0.1:8554/live";
// The table expects 35-byte user names and passwords to be accepted and 36-byte ones to be
// refused.
const std::string kLong35(35, 'u');
const std::string kLong36(36, 'u');

std::string describe(const std::string& headers) {
    // CSeq 3 matches the CSeq that expectChallenge looks for, and each header passed in must end
    // with CRLF.
    return "DESCRIBE " + kURL + " RTSP/1.0\r\nCSeq: 3\r\n" + headers + "Accept: application/sdp\r\n\r\n";
}

// A correct Digest answer for admin, but it is valid only when the Authenticator holds kNonce.
std::string goodDigest() { return digestHeader("admin", kRealm, "Secret1", kNonce, "DESCRIBE", kURL); }

enum class Mode { Basic, Digest };

struct AuthCase {
    const char* name;
    Mode mode;
    bool nonceIssued;  // Digest: the connection received kNonce before
    std::string headers;
    AccessResult expected;
};

std::vector<AuthCase> authCases() {
    // 128 Base64 characters, one more than the 127 named in the case.
    const std::string over127 = "Authorization: Basic " + std::string(128, 'Q') + "\r\n";
    // The cases with two Authorization lines show that only the first one counts, and its scheme
    // must match the table. The unterminated-quote case is refused even though a later line
    // supplies a quote, and a bare path is accepted as the digest uri.
    return {
        {"basic: no header", Mode::Basic, false, "", AccessResult::Deny},
        {"basic: correct", Mode::Basic, false, basicHeader("admin:Secret1"), AccessResult::Allow},
        {"basic: prefix in other letter case", Mode::Basic, false,
         "aUTHORIZATION: bASIC " + basicHeader("admin:Secret1").substr(21), AccessResult::Allow},
        {"basic: password in other case", Mode::Basic, false, basicHeader("admin:secret1"), AccessResult::Deny},
        {"basic: user in other case", Mode::Basic, false, basicHeader("Admin:Secret1"), AccessResult::Deny},
        {"basic: wrong password", Mode::Basic, false, basicHeader("admin:Secret2"), AccessResult::Deny},
        {"basic: password prefix", Mode::Basic, false, basicHeader("admin:Secret"), AccessResult::Deny},
        {"basic: unknown user", Mode::Basic, false, basicHeader("nobody:Secret1"), AccessResult::Deny},
        {"basic: one-character token", Mode::Basic, false, "Authorization: Basic Y\r\n", AccessResult::Deny},
        {"basic: no colon", Mode::Basic, false, basicHeader("admin"), AccessResult::Deny},
        {"basic: empty password", Mode::Basic, false, basicHeader("admin:"), AccessResult::Deny},
        {"basic: not Base64", Mode::Basic, false, "Authorization: Basic !!!!\r\n", AccessResult::Deny},
        {"basic: token over 127", Mode::Basic, false, over127, AccessResult::Deny},
        {"basic: 35-byte user and password", Mode::Basic, false, basicHeader(kLong35 + ":" + kLong35),
         AccessResult::Allow},
        {"basic: 36-byte user", Mode::Basic, false, basicHeader(kLong36 + ":pw"), AccessResult::Deny},
        {"basic: 36-byte password", Mode::Basic, false, basicHeader("long:" + kLong36), AccessResult::Deny},
        {"basic: password holding ':'", Mode::Basic, false, basicHeader("colon:a:b"), AccessResult::Allow},
        {"basic: digest header of known user", Mode::Basic, true, goodDigest(), AccessResult::Deny},
        {"basic: basic first, digest second", Mode::Basic, true, basicHeader("admin:Secret1") + goodDigest(),
         AccessResult::Allow},
        {"basic: digest first, basic second", Mode::Basic, true, goodDigest() + basicHeader("admin:Secret1"),
         AccessResult::Deny},
        {"basic: repeated, wrong first", Mode::Basic, false,
         basicHeader("admin:bad") + basicHeader("admin:Secret1"), AccessResult::Deny},
        {"basic: repeated, right first", Mode::Basic, false,
         basicHeader("admin:Secret1") + basicHeader("admin:bad"), AccessResult::Allow},

        {"digest: no header", Mode::Digest, true, "", AccessResult::Deny},
        {"digest: correct", Mode::Digest, true, goodDigest(), AccessResult::AllowIfUserPasses},
        {"digest: correct but no nonce issued", Mode::Digest, false, goodDigest(), AccessResult::Deny},
        {"digest: prefix in other letter case", Mode::Digest, true,
         "authorization: digest " + goodDigest().substr(22), AccessResult::AllowIfUserPasses},
        {"digest: basic credentials", Mode::Digest, true, basicHeader("admin:Secret1"), AccessResult::Deny},
        {"digest: wrong password", Mode::Digest, true,
         digestHeader("admin", kRealm, "secret1", kNonce, "DESCRIBE", kURL), AccessResult::Deny},
        {"digest: user in other case", Mode::Digest, true,
         digestHeader("ADMIN", kRealm, "Secret1", kNonce, "DESCRIBE", kURL), AccessResult::Deny},
        {"digest: unknown user", Mode::Digest, true,
         digestHeader("nobody", kRealm, "Secret1", kNonce, "DESCRIBE", kURL), AccessResult::Deny},
        {"digest: stale nonce", Mode::Digest, true,
         digestHeader("admin", kRealm, "Secret1", "ffffffffffffffffffffffffffffffff", "DESCRIBE", kURL),
         AccessResult::Deny},
        {"digest: other realm", Mode::Digest, true,
         digestHeader("admin", "Other", "Secret1", kNonce, "DESCRIBE", kURL), AccessResult::Deny},
        {"digest: made for another method", Mode::Digest, true,
         digestHeader("admin", kRealm, "Secret1", kNonce, "SETUP", kURL), AccessResult::Deny},
        {"digest: uri of another resource", Mode::Digest, true,
         digestHeader("admin", kRealm, "Secret1", kNonce, "DESCRIBE", "rtsp://127.0.0.1:8554/other"),
         AccessResult::Deny},
        {"digest: uri as absolute path", Mode::Digest, true,
         digestHeader("admin", kRealm, "Secret1", kNonce, "DESCRIBE", "/live"), AccessResult::AllowIfUserPasses},
        {"digest: unterminated quote", Mode::Digest, true,
         "Authorization: Digest username=\"admin\", realm=\"" + kRealm + "\", nonce=\"" + kNonce + "\", uri=\"" +
             kURL + "\", response=\"" + digestResponse("admin", kRealm, "Secret1", kNonce, "DESCRIBE", kURL) +
             "\r\nX: \"\r\n",
         AccessResult::Deny},
        {"digest: missing response", Mode::Digest, true,
         "Authorization: Digest username=\"admin\", realm=\"" + kRealm + "\", nonce=\"" + kNonce + "\", uri=\"" +
             kURL + "\"\r\n",
         AccessResult::Deny},
        {"digest: basic first, digest second", Mode::Digest, true, basicHeader("admin:Secret1") + goodDigest(),
         AccessResult::Deny},
        {"digest: digest first, basic second", Mode::Digest, true, goodDigest() + basicHeader("admin:Secret1"),
         AccessResult::AllowIfUserPasses},
        {"digest: repeated, wrong first", Mode::Digest, true,
         digestHeader("admin", kRealm, "bad", kNonce, "DESCRIBE", kURL) + goodDigest(), AccessResult::Deny},
    };
}

std::unique_ptr<UserAuthenticationDatabase> makeTable(Mode mode, const char* realm) {
    std::unique_ptr<UserAuthenticationDatabase> db(
        UserAuthenticationDatabase::createNew(mode == Mode::Basic ? 0 : 1, realm));
    db->addUserRecord("admin", "Secret1");
    db->addUserRecord(kLong35.c_str(), kLong35.c_str());
    db->addUserRecord(kLong36.c_str(), "pw");
    db->addUserRecord("long", kLong36.c_str());
    db->addUserRecord("colon", "a:b");
    return db;
}

// Pattern letters: 'A' upper case, 'a' lower case, '9' digit, 'x' lower-case
// hex digit; anything else stands for itself.
bool matchesPattern(const std::string& text, const std::string& pattern) {
    // Lengths must match, so a pattern also fixes the length of the text.
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        switch (pattern[i]) {
        case 'A': if (c < 'A' || c > 'Z') return false; break;
        case 'a': if (c < 'a' || c > 'z') return false; break;
        case '9': if (c < '0' || c > '9') return false; break;
        // Only lower-case hex passes; upper-case A to F fail.
        case 'x': if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false; break;
        default: if (c != pattern[i]) return false;
        }
    }
    return true;
}

// Matches a line such as "Date: Thu, Jan 01 1970 00:00:00 GMT\r\n"; it checks the letter case of
// day and month names, not their spelling.
const std::string kDatePattern = "Date: Aaa, Aaa 99 9999 99:99:99 GMT\r\n";
const std::string kNoncePattern(32, 'x');

// The whole 401 answer: status, CSeq, Date line, then `tail`.
void expectUnauthorized(const std::string& response, const std::string& cseq, const std::string& tail,
                        const char* name) {
    const std::string head = "RTSP/1.0 401 Unauthorized\r\nCSeq: " + cseq + "\r\n";
    // The ASSERT leaves only this helper, so the calling loop goes on to later cases.
    ASSERT_GE(response.size(), head.size() + kDatePattern.size()) << name << "\n" << response;
    EXPECT_EQ(response.substr(0, head.size()), head) << name;
    EXPECT_TRUE(matchesPattern(response.substr(head.size(), kDatePattern.size()), kDatePattern)) << name;
    // Everything after the Date line must equal tail exactly, including the closing blank line.
    EXPECT_EQ(response.substr(head.size() + kDatePattern.size()), tail) << name;
}

// The challenge must be the complete 401 answer, realm included.
void expectChallenge(const std::string& response, Mode mode, const std::string& realm,
                     const std::string& nonce, const char* name) {
    // The caller passes the nonce the Authenticator holds after the refusal, so the challenge must
    // announce that fresh nonce and not kNonce.
    const std::string tail = mode == Mode::Basic
                                 ? "WWW-Authenticate: Basic realm=\"" + realm + "\"\r\n\r\n"
                                 : "WWW-Authenticate: Digest realm=\"" + realm + "\", nonce=\"" + nonce + "\"\r\n\r\n";
    expectUnauthorized(response, "3", tail, name);
}

TEST(AccessCheck, CredentialsTable) {
    for (const AuthCase& c : authCases()) {
        // A fresh table and Authenticator for each case keep nonces and record changes from
        // leaking between cases.
        auto db = makeTable(c.mode, kRealm.c_str());
        Authenticator authenticator;
        // This stands for a challenge already sent on the connection; without it a correct Digest
        // answer is refused.
        if (c.nonceIssued) authenticator.setRealmAndNonce(kRealm, kNonce);
        std::string request = describe(c.headers);
        AccessCheckOutcome outcome = checkClientAccess(db.get(), authenticator, "DESCRIBE", kURL, request);
        EXPECT_EQ(outcome.result, c.expected) << c.name;
        // A Digest success leaves the final decision to the user check and must name the user
        // taken from the header.
        if (outcome.result == AccessResult::AllowIfUserPasses) {
            EXPECT_EQ(outcome.userName, "admin") << c.name;
        }
        if (c.mode == Mode::Basic) {
            // Basic mode keeps no per-connection state.
            EXPECT_EQ(authenticator.nonce(), c.nonceIssued ? kNonce : "") << c.name;
        }
        // A result that is not a refusal carries no response text, so only refusals are checked
        // further.
        if (outcome.result != AccessResult::Deny) {
            EXPECT_TRUE(outcome.response.empty()) << c.name;
            continue;
        }
        if (c.mode == Mode::Digest) {
            // A refused Digest request must leave a different nonce in the Authenticator while
            // keeping the table's realm.
            EXPECT_NE(authenticator.nonce(), kNonce) << c.name << ": a refusal issues a new nonce";
            EXPECT_EQ(authenticator.realm(), kRealm) << c.name;
        }
        // toText("3") renders the response with CSeq 3, the request's own CSeq.
        expectChallenge(outcome.response.toText("3"), c.mode, kRealm, authenticator.nonce(), c.name);
    }
}

TEST(AccessCheck, NoTableAllowsEverything) {
    Authenticator authenticator;
    // A null table means no authentication: the request is allowed with no challenge, and no nonce
    // is created.
    AccessCheckOutcome outcome = checkClientAccess(nullptr, authenticator, "DESCRIBE", kURL, describe(""));
    EXPECT_EQ(outcome.result, AccessResult::Allow);
    EXPECT_TRUE(outcome.response.empty());
    EXPECT_FALSE(authenticator.hasNonce());
}

TEST(AccessCheck, DefaultRealmInBothChallenges) {
    for (Mode mode : {Mode::Basic, Mode::Digest}) {
        auto db = makeTable(mode, nullptr);
        // A null realm selects the built-in default, while the RecordsAndLookups test shows that
        // an empty realm is kept as it is.
        EXPECT_STREQ(db->realm(), "LIVE555 Streaming Media");
        Authenticator authenticator;
        AccessCheckOutcome outcome = checkClientAccess(db.get(), authenticator, "DESCRIBE", kURL, describe(""));
        ASSERT_EQ(outcome.result, AccessResult::Deny);
        expectChallenge(outcome.response.toText("3"), mode, "LIVE555 Streaming Media", authenticator.nonce(), "default");
    }
}

// The usual client exchange: refused, then answered with the issued nonce;
// the nonce stays valid on the connection for the following SETUP.
TEST(AccessCheck, DigestChallengeThenSuccessOnTheSameConnection) {
    auto db = makeTable(Mode::Digest, kRealm.c_str());
    Authenticator authenticator;
    AccessCheckOutcome first = checkClientAccess(db.get(), authenticator, "DESCRIBE", kURL, describe(""));
    ASSERT_EQ(first.result, AccessResult::Deny);
    const std::string nonce = authenticator.nonce();
    EXPECT_TRUE(matchesPattern(nonce, kNoncePattern));
    std::string header = digestHeader("admin", kRealm, "Secret1", nonce, "DESCRIBE", kURL);
    EXPECT_EQ(checkClientAccess(db.get(), authenticator, "DESCRIBE", kURL, describe(header)).result,
              AccessResult::AllowIfUserPasses);
    const std::string track = kURL + "/track1";
    // The SETUP answer is computed over the SETUP method and the track URL with the same nonce,
    // and the extra CRLF closes the head.
    std::string setup = "SETUP " + track + " RTSP/1.0\r\nCSeq: 5\r\n" +
                        digestHeader("admin", kRealm, "Secret1", nonce, "SETUP", track) + "\r\n";
    EXPECT_EQ(checkClientAccess(db.get(), authenticator, "SETUP", track, setup).result,
              AccessResult::AllowIfUserPasses);
    // A successful check does not rotate the nonce.
    EXPECT_EQ(authenticator.nonce(), nonce);
}

TEST(AccessCheck, AddUserReplacesThePasswordAndDelUserOfUnknownChangesNothing) {
    for (Mode mode : {Mode::Basic, Mode::Digest}) {
        auto db = makeTable(mode, kRealm.c_str());
        // Each probe starts a new Authenticator that already holds kNonce, so only the table's
        // contents decide the result.
        auto passes = [&](const std::string& password) {
            Authenticator authenticator;
            authenticator.setRealmAndNonce(kRealm, kNonce);
            std::string header = mode == Mode::Basic
                                     ? basicHeader("admin:" + password)
                                     : digestHeader("admin", kRealm, password, kNonce, "DESCRIBE", kURL);
            return checkClientAccess(db.get(), authenticator, "DESCRIBE", kURL, describe(header)).result !=
                   AccessResult::Deny;
        };
        EXPECT_TRUE(passes("Secret1"));
        // Adding a user that already exists replaces the password.
        db->addUserRecord("admin", "NewPass");
        EXPECT_FALSE(passes("Secret1"));
        EXPECT_TRUE(passes("NewPass"));
        // Removing an unknown user leaves the table unchanged.
        db->removeUserRecord("nobody");
        EXPECT_TRUE(passes("NewPass"));
        db->removeUserRecord("admin");
        EXPECT_FALSE(passes("NewPass"));
    }
}

TEST(UserAuthenticationDatabase, RecordsAndLookups) {
    std::unique_ptr<UserAuthenticationDatabase> db(UserAuthenticationDatabase::createNew(0, "R"));
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->authType(), 0);
    EXPECT_TRUE(db->usesBasic());
    EXPECT_FALSE(db->passwordsAreMD5());
    EXPECT_STREQ(db->realm(), "R");
    std::string password = "stale";
    // A miss clears the output string, so the old value "stale" does not survive.
    EXPECT_FALSE(db->lookupPassword("u", password));
    EXPECT_TRUE(password.empty());
    EXPECT_TRUE(db->addUserRecord("u", "p1"));
    EXPECT_TRUE(db->lookupPassword("u", password));
    EXPECT_EQ(password, "p1");
    db->removeUserRecord("u");
    // The password was copied out, so removing the record leaves it unchanged.
    EXPECT_EQ(password, "p1");  // the copy outlives the record
    EXPECT_FALSE(db->lookupPassword("u", password));
    // replaceUserRecord also creates a record that does not exist.
    EXPECT_TRUE(db->replaceUserRecord("u", "p2"));
    EXPECT_TRUE(db->lookupPassword("u", password));
    EXPECT_EQ(password, "p2");
    // User names are case-sensitive.
    EXPECT_FALSE(db->lookupPassword("U", password));
    // A null user or password is refused on add and on lookup, and removing null does nothing.
    EXPECT_FALSE(db->addUserRecord(nullptr, "p"));
    EXPECT_FALSE(db->addUserRecord("x", nullptr));
    EXPECT_FALSE(db->lookupPassword(nullptr, password));
    db->removeUserRecord(nullptr);

    // Any non-zero type selects Digest, as type 7 shows.
    std::unique_ptr<UserAuthenticationDatabase> digest(UserAuthenticationDatabase::createNew(7, ""));
    EXPECT_FALSE(digest->usesBasic());
    EXPECT_EQ(digest->authType(), 7);
    EXPECT_STREQ(digest->realm(), "");  // only null selects the default
}

TEST(Authenticator, DigestResponseMatchesIndependentMD5) {
    // RFC 2617 section 3.5 account, answered without qop.
    EXPECT_EQ(md5("Mufasa:testrealm@host.com:Circle Of Life"), "939e7578ed9e3c518a452acee763bce9");
    // The md5 helper is pinned to known values before it serves as the reference.
    EXPECT_EQ(md5("GET:/dir/index.html"), "39aff3a2bab6126f332b942af96d3366");
    Authenticator authenticator;
    authenticator.setRealmAndNonce("testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093");
    authenticator.setUsernameAndPassword("Mufasa", "Circle Of Life");
    // Without qop the response is the MD5 of HA1, nonce and HA2 joined by colons, where HA1 and
    // HA2 are the two hashes checked above.
    EXPECT_EQ(authenticator.computeDigestResponse("GET", "/dir/index.html"),
              md5("939e7578ed9e3c518a452acee763bce9:dcd98b7102dd2f0e8b11d0f600bfb0c093:"
                  "39aff3a2bab6126f332b942af96d3366"));
    // The Authenticator and the helper digestResponse must also agree on a second request.
    EXPECT_EQ(authenticator.computeDigestResponse("DESCRIBE", kURL),
              digestResponse("Mufasa", "testrealm@host.com", "Circle Of Life",
                             "dcd98b7102dd2f0e8b11d0f600bfb0c093", "DESCRIBE", kURL));
    // Also checks md5Hex on empty input.
    EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Authenticator, RandomNoncesAreFreshHex) {
    Authenticator authenticator;
    EXPECT_FALSE(authenticator.hasNonce());
    authenticator.setRealmAndRandomNonce("R");
    const std::string first = authenticator.nonce();
    authenticator.setRealmAndRandomNonce("R");
    EXPECT_TRUE(matchesPattern(first, kNoncePattern));
    EXPECT_TRUE(matchesPattern(authenticator.nonce(), kNoncePattern));
    // Two successive nonces must differ, and both must be 32 lower-case hex characters.
    EXPECT_NE(first, authenticator.nonce());
    // reset() clears both the nonce and the realm.
    authenticator.reset();
    EXPECT_FALSE(authenticator.hasNonce());
    EXPECT_TRUE(authenticator.realm().empty());
}

TEST(ResponseTexts, PlainUnauthorizedAndDate) {
    // With no extra headers, only the blank line follows the Date line.
    expectUnauthorized(unauthorizedResponse().toText("9"), "9", "\r\n", "plain");
    // rtspDateHeader takes seconds since the epoch; the cases cover the epoch itself and the leap
    // day of 2000.
    EXPECT_EQ(rtspDateHeader(0), "Date: Thu, Jan 01 1970 00:00:00 GMT\r\n");
    EXPECT_EQ(rtspDateHeader(1700000000), "Date: Tue, Nov 14 2023 22:13:20 GMT\r\n");
    EXPECT_EQ(rtspDateHeader(951782400), "Date: Tue, Feb 29 2000 00:00:00 GMT\r\n");
}

TEST(ConstantTimeEquals, Table) {
    struct Case {
        const char* given;
        const char* expected;
        bool equal;
    };
    // Equality needs equal length as well as equal bytes, so a prefix, a longer string and empty
    // against non-empty all compare unequal.
    const Case cases[] = {
        {"", "", true},     {"a", "a", true},     {"Secret1", "Secret1", true}, {"Secret1", "secret1", false},
        {"Secret", "Secret1", false}, {"Secret12", "Secret1", false}, {"", "x", false}, {"x", "", false},
        {"abcabc", "abc", false},
    };
    for (const Case& c : cases) EXPECT_EQ(constantTimeEquals(c.given, c.expected), c.equal) << c.given;
}

}  // namespace
