/*
 * Pins the S3 rules for names, credentials, keys, tokens, times and encodings with tables of
 * accepted and refused input, most limits being tried at the last allowed size and one beyond. Two
 * further tests cover local file names and the mapping of service and internal errors to the fixed
 * set callers see. The tests share no state, and the loops print the failing input so that a table
 * row can be identified.
 */
#include "s3/validate.h"

#include <gtest/gtest.h>

#include "s3/errors.h"
#include "s3/local.h"
#include "s3/safe_error.h"

namespace kv::s3 {
namespace {

TEST(S3Validate, Regions) {
  for (const char* ok : {"us-east-1", "us-gov-west-1", "eu-central-2", "ap-southeast-10", "cn-north-1"}) {
    EXPECT_TRUE(validRegion(ok)) << ok;
  }
  // Each entry breaks one part of the pattern: letter case, number zero, unlisted area, three
  // digits, nothing at all, a two-letter middle word, and a trailing space.
  for (const char* bad : {"US-EAST-1", "us-east-0", "xx-east-1", "us-east-100", "", "us-ea-1", "us-east-1 "}) {
    EXPECT_FALSE(validRegion(bad)) << bad;
  }
  EXPECT_EQ(endpointHost("us-east-1"), "s3.us-east-1.amazonaws.com");
  EXPECT_EQ(endpointHost("cn-north-1"), "s3.cn-north-1.amazonaws.com.cn");
}

TEST(S3Validate, Credentials) {
  // Exactly the longest token accepted; the table below appends one "T" to pass the limit.
  const std::string token16k(16384, 'T');
  EXPECT_TRUE(validCredentials("AKID0123", "s/e+c=r~t", ""));
  EXPECT_TRUE(validCredentials("AKID0123", "secret", token16k));
  // Both keys at their longest, with "!" (33) as the lowest byte a secret may hold.
  EXPECT_TRUE(validCredentials(std::string(128, 'A'), std::string(2048, '!'), ""));
  struct Case {
    std::string access, secret, token;
  };
  // Each row spoils a single field and leaves the others valid, so a pass can't be credited to the
  // wrong check.
  for (const Case& c : std::initializer_list<Case>{{"AKID-0123", "secret", ""},
                                                   {"AKID 0123", "secret", ""},
                                                   {"", "secret", ""},
                                                   {std::string(129, 'A'), "secret", ""},
                                                   {"AKID", "", ""},
                                                   {"AKID", std::string(2049, 'x'), ""},
                                                   {"AKID", "sec ret", ""},
                                                   {"AKID", "secr\xc3\xa9t", ""},
                                                   {"AKID", "secret", token16k + "T"},
                                                   {"AKID", "secret", "tok en"}}) {
    EXPECT_FALSE(validCredentials(c.access, c.secret, c.token)) << c.access << " / " << c.secret.size();
  }
}

TEST(S3Validate, Buckets) {
  for (const char* ok : {"my.bucket", "abc", "a-b.c1", "192.168.0.1a"}) EXPECT_TRUE(validBucket(ok)) << ok;
  for (const char* bad : {"ab", "My-Bucket", "my..bucket", "192.168.0.1", "xn--abc", "data-s3alias", "-abc", "abc-",
                          "sthree-x", "amzn-s3-demo-x", "x--ol-s3", "x.mrap", "x--x-s3", "x--table-s3",
                          "a_b", "abc/d"}) {
    EXPECT_FALSE(validBucket(bad)) << bad;
  }
  // 63 characters is the upper limit of the shape pattern, so 64 must fail.
  EXPECT_TRUE(validBucket(std::string(63, 'a')));
  EXPECT_FALSE(validBucket(std::string(64, 'a')));
}

TEST(S3Validate, Keys) {
  // The two flags are the results expected from validKey for the same text, first as an object key
  // and then as a prefix. No row has both true, since the final slash decides which one it can be.
  struct Case {
    std::string key;
    bool object, prefix;
  };
  // A segment may begin with a space, as in "a/ b/", but may not consist of spaces. A tab is
  // refused anywhere as a control character. The literals are split before "b" because a hex
  // escape would otherwise take that letter as another digit.
  for (const Case& c : std::initializer_list<Case>{
           {"a/b.txt", true, false},
           {"a/b/", false, true},
           {"", false, true},
           {"a//b", false, false},
           {"a/./b", false, false},
           {"a/../b", false, false},
           {"a/ /b", false, false},
           {"a\\b", false, false},
           {"a/ b/", false, true},
           {"a/\tb/", false, false},
           {"/a", false, false},
           {"a\x01" "b", false, false},
           {"a\xe2\x80\x8b" "b", false, false},  // U+200B
           {"a\xe2\x80\xa8" "b", false, false},  // U+2028
           {"a\xc2\x85" "b", false, false},      // U+0085
           {"bad\xff", false, false},
           {"fotos/ação.jpg", true, false},
           {std::string(1024, 'k'), true, false},
           {std::string(1025, 'k'), false, false},
       }) {
    EXPECT_EQ(validKey(c.key, false), c.object) << c.key;
    EXPECT_EQ(validKey(c.key, true), c.prefix) << c.key;
  }
}

TEST(S3Validate, TokensStampsAndEncodings) {
  // Two layers are tested here: the Result is a success, and the optional inside it is empty.
  EXPECT_FALSE(continuation("")->has_value());
  EXPECT_EQ(continuation("abc")->value(), "abc");
  EXPECT_TRUE(continuation(std::string(kMaxToken, 'x')).ok());
  // The limit counts bytes: kMaxToken of them pass and one more is an invalid response, as is a
  // control character in a short token.
  EXPECT_TRUE(continuation(std::string(kMaxToken + 1, 'x')).error().is(kInvalidResponse));
  EXPECT_TRUE(continuation("a\nb").error().is(kInvalidResponse));

  EXPECT_EQ(stamp("2024-05-06T07:08:09.000Z"), "2024-05-06T07:08:09Z");
  EXPECT_EQ(stamp("2024-05-06T07:08:09Z"), "2024-05-06T07:08:09Z");
  // No time is a success with an empty string, unlike the nullopt expected for the malformed texts
  // below.
  EXPECT_EQ(stamp(""), "");
  EXPECT_FALSE(stamp("yesterday"));
  // Only "Z" is taken as the zone; an offset is refused rather than converted to UTC.
  EXPECT_FALSE(stamp("2024-05-06T07:08:09+01:00"));

  EXPECT_EQ(urlDecode("a%20b+c%2Fd"), "a b+c/d");
  // Lower-case hex is read here, while uriEncode below writes the same three bytes in upper case.
  EXPECT_EQ(urlDecode("%e2%9c%93"), "\xe2\x9c\x93");
  // The escapes are cut after the percent sign, cut after one digit, or made of non-hex letters.
  for (const char* bad : {"%", "%2", "%zz", "a%2"}) EXPECT_FALSE(urlDecode(bad)) << bad;
  EXPECT_EQ(uriEncode("a b+c/d~e_f.g-h\xe2\x9c\x93", true), "a%20b%2Bc/d~e_f.g-h%E2%9C%93");
  EXPECT_EQ(uriEncode("p/q", false), "p%2Fq");
}

TEST(S3Validate, LocalNames) {
  // Letter case, an extension, trailing spaces and a trailing dot don't free a device name. Below,
  // COM0, COM10 and a bare "lpt" show that exactly one digit from 1 up is needed.
  for (const char* r : {"CON", "con.txt", "Nul", "COM1", "lpt9.log", "AUX  ", "PRN."}) {
    EXPECT_TRUE(reservedDeviceName(r)) << r;
  }
  for (const char* ok : {"CONSOLE", "COM0", "COM10", "lpt", "file.txt", "xcon"}) EXPECT_FALSE(reservedDeviceName(ok)) << ok;
  // Refused by form: empty, relative, with a "..", "." or empty segment, ending in a slash, the
  // root itself, or holding a control character.
  for (const char* bad : {"", "relative/x", "/tmp/../x", "/tmp//x", "/tmp/x/", "/", "/tmp/.", "/tmp/a\nb"}) {
    EXPECT_TRUE(parent(bad).error().is(kLocalFile)) << bad;
  }
  // This path is well formed; it fails because its directory doesn't exist.
  EXPECT_TRUE(parent("/no-such-directory-kv/x").error().is(kLocalFile));
  auto ok = parent("/tmp/x.bin");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->name, "x.bin");
}

TEST(S3SafeError, Tables) {
  auto ctx = Context::background();
  struct Case {
    long status;
    const char* code;
    const Error& want;
  };
  // Rows with a known code come first. An empty or unknown code leaves the choice to the status:
  // 403 with "Other" is still kAccess, while 400 with "InvalidArgument" falls through to kFailure.
  for (const Case& c : std::initializer_list<Case>{
           {404, "NotFound", kNotFound},
           {404, "NoSuchKey", kNotFound},
           {404, "NoSuchBucket", kNotFound},
           {400, "BadDigest", kIntegrity},
           {400, "InvalidDigest", kIntegrity},
           {403, "AccessDenied", kAccess},
           {403, "InvalidSecurity", kAccess},
           {403, "InvalidAccessKeyId", kAccess},
           {403, "InvalidClientTokenId", kAccess},
           {403, "SignatureDoesNotMatch", kAccess},
           {400, "ExpiredToken", kExpired},
           {400, "InvalidToken", kExpired},
           {400, "TokenRefreshRequired", kExpired},
           {400, "ExpiredTokenException", kExpired},
           {400, "IncorrectEndpoint", kRegion},
           {301, "PermanentRedirect", kRegion},
           {400, "AuthorizationHeaderMalformed", kRegion},
           {400, "IllegalLocationConstraintException", kRegion},
           {412, "PreconditionFailed", kExists},
           {409, "ConditionalRequestConflict", kExists},
           // The code decides before the status.
           {403, "NoSuchKey", kNotFound},
           {301, "", kRegion},
           {302, "", kRegion},
           {307, "", kRegion},
           {308, "", kRegion},
           {401, "", kAccess},
           {403, "Other", kAccess},
           {404, "", kNotFound},
           {409, "", kExists},
           {412, "", kExists},
           {500, "InternalError", kFailure},
           {400, "InvalidArgument", kFailure},
           {503, "", kFailure},
       }) {
    const Error got = serviceError(*ctx, c.status, c.code);
    EXPECT_TRUE(got.is(c.want)) << c.status << " " << c.code << " gave " << got.text();
  }
  EXPECT_EQ(kFailure.text(), "Falha na operação S3. Confira a conexão e a região AWS.");
  // An error without a known identity becomes the general kFailure, whereas kInvalidResponse keeps
  // its own.
  EXPECT_TRUE(safeError(*ctx, Error("curl: connection refused")).is(kFailure));
  EXPECT_TRUE(safeError(*ctx, kInvalidResponse).is(kInvalidResponse));
  EXPECT_TRUE(safeError(*ctx, kDeadlineExceeded).is(kTimeout));
  EXPECT_TRUE(safeError(*ctx, kCanceled).is(kCanceled));

  // An ended context outranks the error passed in: even a 404 for a missing key is reported as
  // canceled.
  auto [cancelled, cancel] = Context::withCancel(ctx);
  cancel();
  EXPECT_TRUE(safeError(*cancelled, kFailure).is(kCanceled));
  EXPECT_TRUE(serviceError(*cancelled, 404, "NoSuchKey").is(kCanceled));
  // A negative timeout has already expired on creation, so the test needs no waiting.
  auto [expired, release] = Context::withTimeout(ctx, std::chrono::seconds(-1));
  EXPECT_TRUE(safeError(*expired, kFailure).is(kTimeout));
  release();
}

}  // namespace
}  // namespace kv::s3
