// The client against the project's S3 test server, reached in-process through libcurl's
// CONNECT_TO so the URLs keep the real endpoint name. The core's own path through the pinned name
// is covered end to end in tests/e2e.
#include "s3/client.h"

#include <gtest/gtest.h>

#include "s3/errors.h"
#include "s3_server.h"

#include <fstream>

namespace kv::s3 {
namespace {

using testpeer::S3Server;

class S3Client : public ::testing::Test {
 protected:
  // The CA path is exported before a client connects, because systemRoots makes OpenSSL read
  // SSL_CERT_FILE when it sets up a TLS context.
  void SetUp() override {
    ASSERT_TRUE(server.ready()) << server.errors();
    ::setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);
  }
  // An empty argument means the server's own secret; another value gives a client whose signatures
  // the server should reject.
  Result<std::shared_ptr<Client>> open(const std::string& secret = "") {
    const auto& o = server.options();
    return Client::New(o.region, o.accessKey, Secret(secret.empty() ? o.secretKey : secret), Secret(),
                       Transport{server.connectTo()});
  }
  S3Server server;
  ContextPtr ctx = Context::background();
};

// Calls PinnedHttp directly, below the Client, so that requests no Client operation would build
// can be tried.
TEST_F(S3Client, PinnedSenderRefusesAnyOtherRequestBeforeTheNetwork) {
  auto http = makeHttp(Transport{server.connectTo()});
  ASSERT_TRUE(http.ok());
  const std::string host = S3Server::endpoint("us-east-1");
  PinnedHttp pinned(*http, host);
  Credentials auth{server.options().accessKey, Secret(server.options().secretKey), Secret()};
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  struct Case {
    const char* what;
    std::string method, url, header;
  };
  // Each case breaks a rule that allowed() or the URL parser applies before a handle is made. Port
  // 443 is refused even though it is the default for https, because a URL may not name a port at
  // all.
  for (const Case& c : std::initializer_list<Case>{
           {"plain http", "GET", "http://" + host + "/", ""},
           {"other host", "GET", "https://s3.eu-west-1.amazonaws.com/", ""},
           {"host suffix", "GET", "https://" + host + ".evil.example/", ""},
           {"explicit port", "GET", "https://" + host + ":443/", ""},
           {"user information", "GET", "https://user:pw@" + host + "/", ""},
           {"other method", "DELETE", "https://" + host + "/alpha/x", ""},
           {"other Host header", "GET", "https://" + host + "/", "Host: s3.eu-west-1.amazonaws.com"},
           {"no URL", "GET", "https:/", ""},
       }) {
    Call call;
    call.method = c.method;
    call.url = c.url;
    call.payloadHash = empty;
    if (!c.header.empty()) call.headers.push_back(c.header);
    auto r = pinned.send(*ctx, auth, "us-east-1", call);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(r.error().is(kFailure)) << c.what << ": " << r.error().text();
  }
  // Zero connections, not just zero requests, shows that the refusals came before any TCP or TLS
  // set-up.
  EXPECT_EQ(server.requests(), 0);
  EXPECT_EQ(server.connections(), 0);

  // The same sender then accepts a proper request, so the refusals above were not caused by a
  // broken set-up. Its Host header is allowed because it equals the pinned host.
  Call good;
  good.method = "GET";
  good.url = "https://" + host + "/?max-buckets=200";
  good.payloadHash = empty;
  good.headers.push_back("Host: " + host);
  auto r = pinned.send(*ctx, auth, "us-east-1", good);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("<Name>alpha</Name>"), std::string::npos);
}

TEST_F(S3Client, ReusesItsConnectionAcrossRequestsAndRegions) {
  auto client = open();
  ASSERT_TRUE(client.ok()) << client.error().text();
  for (int i = 0; i < 3; ++i) {
    auto page = (*client)->ListBuckets(*ctx, "");
    ASSERT_TRUE(page.ok()) << page.error().text();
    ASSERT_EQ(page->entries.size(), 1u);
  }
  EXPECT_EQ(server.requests(), 3);
  // Every send makes its own easy and multi handle; one connection for three requests is possible
  // because idle connections live in the Http's share.
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(S3Client, WrongSecretIsRefusedByTheVerifier) {
  auto client = open("another-secret");
  // New checks the form of the credentials without contacting the service, so a wrong secret shows
  // up at the first listing.
  ASSERT_TRUE(client.ok());
  auto page = (*client)->ListBuckets(*ctx, "");
  ASSERT_FALSE(page.ok());
  EXPECT_TRUE(page.error().is(kAccess)) << page.error().text();
  EXPECT_NE(server.log().find("\"status\": 403"), std::string::npos);
}

TEST_F(S3Client, RedirectIsNotFollowedAndCloseEndsEverything) {
  auto client = open();
  ASSERT_TRUE(client.ok());
  server.faults(R"({"redirect": true})");
  auto page = (*client)->ListBuckets(*ctx, "");
  ASSERT_FALSE(page.ok());
  // The redirect surfaces as the text of kRegion, and the single request counted below shows that
  // its target was not fetched.
  EXPECT_EQ(page.error().text(), "Confira a região AWS do bucket S3.");
  EXPECT_EQ(server.requests(), 1);

  (*client)->Close();
  (*client)->Close();
  // The second Close finds the members already null, and later calls report the closed session
  // without a request: the count stays at 1.
  auto after = (*client)->ListBuckets(*ctx, "");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().text(), "A sessão S3 foi encerrada.");
  EXPECT_TRUE((*client)->SetRegion("eu-west-1").error().is(kClosed));
  EXPECT_EQ(server.requests(), 1);
}

// s3rver checks signatures with its own code: a second opinion on the requests libcurl signs.
class S3rver {
 public:
  explicit S3rver(const std::string& pem) : dir_(testpeer::makeTempDir("kv-s3rver")) {
    peer_.start({"/usr/bin/node", KV_S3RVER_PEER, dir_, pem}, "");
  }
  ~S3rver() {
    // The peer is stopped before its directory is removed. The error_code overload keeps a failed
    // removal from throwing out of the destructor.
    peer_.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  S3rver(const S3rver&) = delete;
  S3rver& operator=(const S3rver&) = delete;
  int port() const { return peer_.port(); }

 private:
  std::string dir_;
  testpeer::PortPeer peer_;
};

TEST_F(S3Client, SignaturesAlsoPassS3rver) {
  if (::access("/usr/bin/node", X_OK) != 0 ||
      !std::filesystem::exists("/usr/local/lib/kestrelvane-test-peers/node_modules/@20minutes/s3rver")) {
    GTEST_SKIP() << "s3rver is not installed (scripts/setup.sh)";
  }
  // The peer is given the test server's PEM, so the CA file exported in SetUp serves for both.
  S3rver peer(server.dir() + "/server.pem");
  ASSERT_GT(peer.port(), 0);
  // The format is host:port:connect-host:connect-port. Only the TCP target changes to the local
  // port; the URL, the signature and the certificate check keep the endpoint name.
  const Transport toPeer{S3Server::endpoint("us-east-1") + ":443:127.0.0.1:" + std::to_string(peer.port())};
  auto client = Client::New("us-east-1", "S3RVER", Secret("S3RVER"), Secret(), toPeer);
  ASSERT_TRUE(client.ok());
  auto buckets = (*client)->ListBuckets(*ctx, "");
  ASSERT_TRUE(buckets.ok()) << buckets.error().text();
  ASSERT_EQ(buckets->entries.size(), 1u);
  EXPECT_EQ(buckets->entries[0].name, "alpha");

  const std::string dir = testpeer::makeTempDir("kv-s3rver-local");
  // 2 MiB + 3 = 2097155 bytes is just over the 2 MiB upload buffer set in send, so the body cannot
  // go out in one read.
  const std::string data(2 * 1024 * 1024 + 3, 'z');
  std::ofstream(dir + "/up.bin", std::ios::binary) << data;
  // The space, plus sign, accented letters and tilde are where URL encoding and the signed path
  // could disagree; the slash must stay a separator.
  const std::string key = "dir one/a+b ação~.bin";
  auto up = (*client)->Upload(*ctx, "alpha", key, dir + "/up.bin");
  ASSERT_TRUE(up.ok()) << up.error().text();
  auto page = (*client)->ListObjects(*ctx, "alpha", "dir one/", "");
  ASSERT_TRUE(page.ok()) << page.error().text();
  ASSERT_EQ(page->entries.size(), 1u);
  EXPECT_EQ(page->entries[0].key, key);
  auto down = (*client)->Download(*ctx, "alpha", key, dir + "/down.bin");
  ASSERT_TRUE(down.ok()) << down.error().text();
  std::ifstream got(dir + "/down.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}), data);

  // A wrong secret must fail here too, otherwise the successes above would not prove that this
  // peer checks signatures.
  auto wrong = Client::New("us-east-1", "S3RVER", Secret("not-it"), Secret(), toPeer);
  ASSERT_TRUE(wrong.ok());
  auto refused = (*wrong)->ListBuckets(*ctx, "");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(kAccess)) << refused.error().text();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace kv::s3
