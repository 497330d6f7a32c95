// Cloud sessions through the real core against the project's S3 test server. The core runs in the
// server's own network and mount namespace, where the regional endpoint name points at 127.0.0.1
// and the test CA is trusted through SSL_CERT_FILE, so the pinned endpoint is reached unchanged.
// Needs root for the namespaces; skipped otherwise.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "harness.h"
#include "s3_server.h"

namespace kv::e2e {
namespace {

using testpeer::jsonString;
using testpeer::S3Object;
using testpeer::S3Server;
using testpeer::S3ServerOptions;

// The session id that call() uses unless a test passes another one. Tests that need a second
// session spell out their own id, because an id that is already open is refused.
const char* const kCloud = "0f0e0d0c-0b0a-4909-8807-060504030201";

// The inputs of one operation, built with designated initializers so that a test names just what
// it cares about. A field left out stays empty, apart from the region.
struct S3Args {
  std::string region = "us-east-1";
  std::string bucket{}, key{}, token{}, localPath{};
};

// A file that can't be opened yields an empty string, not an error, so comparing with known
// non-empty contents also catches a missing file.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class S3Test : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp, and googletest then leaves out the test body, so start() isn't
  // reached without root and the tools checked below.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for private network and mount namespaces";
    for (const char* tool : {"/usr/bin/unshare", "/usr/bin/nsenter", "/usr/bin/python3"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
    }
  }

  // Starts the server with `opts`, then a core inside its namespaces.
  void start(S3ServerOptions opts = {}) {
    // Set here so that a test's own options can't turn the namespace off; the core's launch below
    // depends on it.
    opts.privateNamespace = true;
    server = std::make_unique<S3Server>(std::move(opts));
    ASSERT_TRUE(server->ready()) << server->errors();
    CoreOptions co;
    // The core is launched through the server's wrapper, which is why the server must be up and
    // ready before the core is built.
    co.wrapper = server->wrap();
    co.env["SSL_CERT_FILE"] = server->caFile();
    // A proxy from the environment must never be used: one that goes nowhere would fail every call.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) co.env[name] = "http://127.0.0.1:9";
    core = std::make_unique<Core>(co);
  }

  // One request on `session`; its reply. Every text the core sent is checked for the secrets.
  Message call(const std::string& op, const std::string& s3 = "", const std::string& extra = "",
               const std::string& session = kCloud) {
    // Ids run r1, r2 and so on. Tests that call core->request directly use d1, d2 or u1, so the
    // two kinds don't collide.
    const std::string id = "r" + std::to_string(++next_);
    // The members begin with a comma, and `extra` must do the same when it isn't empty. `s3` is
    // the inside of an object without its braces; left empty, as for s3.cancel and s3.close, the
    // member is dropped.
    std::string members = ",\"session\":" + jsonString(session);
    if (!s3.empty()) members += ",\"s3\":{" + s3 + "}";
    core->request(id, op, members + extra);
    auto reply = core->reply(id, 30s);
    if (!reply) {
      // ADD_FAILURE is used because the ASSERT macros need a function returning void. The test is
      // marked failed and goes on with an empty Message.
      ADD_FAILURE() << op << ": no reply";
      return {};
    }
    noSecrets(reply->text);
    return *reply;
  }

  // Looks for the secrets the server was configured with, so a secret made up by a test case needs
  // its own check.
  void noSecrets(const std::string& text) const {
    EXPECT_EQ(text.find(server->options().secretKey), std::string::npos) << text;
    // Searching for an empty string finds it at position 0, which isn't npos, so without this
    // guard each test that sets no session token would fail.
    if (!server->options().sessionToken.empty()) {
      EXPECT_EQ(text.find(server->options().sessionToken), std::string::npos) << text;
    }
  }

  // The values come from the server's own options, so a session opened with them is one the server
  // accepts. allowUpload is written as a JSON boolean, without quotes.
  std::string credentials(bool allowUpload = true) const {
    const auto& o = server->options();
    return "\"region\":" + jsonString(o.region) + ",\"accessKey\":" + jsonString(o.accessKey) +
           ",\"secretKey\":" + jsonString(o.secretKey) + ",\"sessionToken\":" + jsonString(o.sessionToken) +
           ",\"allowUpload\":" + (allowUpload ? "true" : "false");
  }

  // Opens the kCloud session. A result here means that the core accepted the form of the
  // credentials; the server hasn't been asked yet, so wrong ones show up at the first operation.
  void open(bool allowUpload = true) {
    auto r = call("s3.open", credentials(allowUpload));
    ASSERT_EQ(r.str("event"), "result") << r.text;
  }

  // Writes the four members even when they are empty: an empty key lists from the bucket's root,
  // and an empty token asks for the first page.
  static std::string args(const S3Args& a) {
    return "\"region\":" + jsonString(a.region) + ",\"bucket\":" + jsonString(a.bucket) +
           ",\"key\":" + jsonString(a.key) + ",\"token\":" + jsonString(a.token);
  }

  // localPath goes beside the "s3" object, not inside it, and is sent just when set. The request
  // runs on kCloud and blocks until its reply, so an operation that is meant to hang must go
  // through core->request instead.
  Message op(const std::string& name, const S3Args& a) {
    std::string extra;
    if (!a.localPath.empty()) extra = ",\"localPath\":" + jsonString(a.localPath);
    return call(name, args(a), extra);
  }

  // Null when the reply has no page, as with an error. entries() copes with that, but next() and
  // skipped() dereference it, so check that the event is a result before calling them.
  static const json::Node* page(const Message& m) { return m.get("page"); }
  // Returns the first member with that name, or null. The pointer leads into the node passed in,
  // so the Message that owns it must outlive its use.
  static const json::Node* member(const json::Node& n, const std::string& key) {
    for (const auto& [k, v] : n.members) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  // "kind:name:key" of each entry, in order.
  static std::vector<std::string> entries(const Message& m) {
    std::vector<std::string> out;
    const json::Node* p = page(m);
    if (p == nullptr) return out;
    for (const auto& e : member(*p, "entries")->items) {
      out.push_back(member(e, "kind")->string + ":" + member(e, "name")->string + ":" + member(e, "key")->string);
    }
    return out;
  }
  static std::string next(const Message& m) { return member(*page(m), "next")->string; }
  // The count is taken from the text of the JSON node and converted; std::stoll throws if that
  // text isn't a number.
  static long long skipped(const Message& m) { return std::stoll(member(*page(m), "skipped")->string); }

  // Looks for the core's temporary download files, known by their name prefix. The search doesn't
  // enter subfolders, so download targets under test should sit directly in `local`.
  bool leftovers() const {
    for (const auto& e : std::filesystem::directory_iterator(local.path())) {
      if (e.path().filename().string().starts_with(".kestrelvane-s3-")) return true;
    }
    return false;
  }

  // Members are destroyed in reverse order, so the core goes before the server whose namespaces it
  // runs in. Keep the server declared first.
  std::unique_ptr<S3Server> server;
  std::unique_ptr<Core> core;
  TempDir local;
  int next_ = 0;
};

// Input is checked in the core alone: bad values are refused, good ones accepted, and the server's
// counters must still be zero at the end.
TEST_F(S3Test, OpenChecksCredentialsRegionsAndIdsBeforeAnyRequest) {
  start();
  const auto& o = server->options();
  struct Case {
    std::string session, access, secret, token, region, want;
  };
  // Two digits short of a full id. id() adds them from a counter that starts at 11, so the counter
  // must stay below 100. Each case gets a fresh id, so a refusal can't come from an id already in
  // use.
  const std::string good = "1f0e0d0c-0b0a-4909-8807-0605040302";
  int n = 10;
  auto id = [&] { return good + std::to_string(++n); };
  // Each case spoils one field and keeps the rest valid, so the message names the check that
  // fired. The lengths sit just past the limit: a token of 16,385 characters is refused here,
  // while one of 16,384 is accepted below. The regions fail on upper case, the number 0, an
  // unknown prefix and a three-digit number.
  for (const Case& c : std::initializer_list<Case>{
           {id(), "AKID-HYPHEN", o.secretKey, "", "us-east-1", "Confira as credenciais da sessão AWS."},
           {id(), "AKID BLANK", o.secretKey, "", "us-east-1", "Confira as credenciais da sessão AWS."},
           {id(), o.accessKey, std::string(2049, 's'), "", "us-east-1", "Confira as credenciais da sessão AWS."},
           {id(), o.accessKey, "with blank", "", "us-east-1", "Confira as credenciais da sessão AWS."},
           {id(), o.accessKey, o.secretKey, std::string(16385, 't'), "us-east-1",
            "Confira as credenciais da sessão AWS."},
           {id(), o.accessKey, o.secretKey, "", "US-EAST-1", "Confira a região AWS do bucket S3."},
           {id(), o.accessKey, o.secretKey, "", "us-east-0", "Confira a região AWS do bucket S3."},
           {id(), o.accessKey, o.secretKey, "", "xx-east-1", "Confira a região AWS do bucket S3."},
           {id(), o.accessKey, o.secretKey, "", "us-east-100", "Confira a região AWS do bucket S3."},
           {"not-an-id", o.accessKey, o.secretKey, "", "us-east-1", "identificador da sessão inválido"},
       }) {
    const std::string s3 = "\"region\":" + jsonString(c.region) + ",\"accessKey\":" + jsonString(c.access) +
                           ",\"secretKey\":" + jsonString(c.secret) + ",\"sessionToken\":" + jsonString(c.token);
    auto r = call("s3.open", s3, "", c.session);
    EXPECT_EQ(r.str("event"), "error") << c.access << " " << c.region;
    EXPECT_EQ(r.str("message"), c.want) << c.access << " " << c.region;
    // call() searches for the server's secret; this looks for the case's own, such as "with
    // blank", which an error message might quote back.
    EXPECT_EQ(r.text.find(c.secret), std::string::npos);
  }
  // Accepted: a 16,384-character token, the GovCloud region (both checked without traffic).
  auto longToken = call("s3.open",
                        "\"region\":\"us-gov-west-1\",\"accessKey\":\"AKID\",\"secretKey\":\"x\",\"sessionToken\":" +
                            jsonString(std::string(16384, 't')),
                        "", id());
  EXPECT_EQ(longToken.str("event"), "result") << longToken.text;
  open();
  // The same id with the same valid credentials, so the id being in use is the one reason left to
  // refuse.
  auto again = call("s3.open", credentials());
  EXPECT_EQ(again.str("message"), "identificador da sessão já está em uso");
  auto none = call("s3.buckets", args({}), "", "2f0e0d0c-0b0a-4909-8807-060504030201");
  EXPECT_EQ(none.str("message"), "sessão inexistente ou encerrada");
  // Cancelling with nothing running is a success, so a caller needn't know whether an operation
  // has just ended.
  auto idle = call("s3.cancel");
  EXPECT_EQ(idle.str("event"), "result");
  // Requests and connections are both checked, since opening a session must not even connect. This
  // has to stay ahead of any operation that reaches the server.
  EXPECT_EQ(server->requests(), 0);
  EXPECT_EQ(server->connections(), 0);
}

TEST_F(S3Test, BucketsPageByPageWithRegionsAndSkips) {
  S3ServerOptions opts;
  // Bad_Bucket is skipped for its name and gamma for its region, which gives the count of 2 below.
  // beta has no region and is kept, with the region reported as empty.
  opts.buckets = {{"alpha", "us-east-1"}, {"beta", ""}, {"Bad_Bucket", "us-east-1"}, {"gamma", "moon-1"},
                  {"delta", "eu-west-1"}};
  start(opts);
  open();
  auto first = op("s3.buckets", {});
  ASSERT_EQ(first.str("event"), "result") << first.text;
  EXPECT_EQ(entries(first), (std::vector<std::string>{"bucket:alpha:alpha", "bucket:beta:beta",
                                                      "bucket:delta:delta"}));
  EXPECT_EQ(skipped(first), 2);
  EXPECT_EQ(next(first), "");
  // Compares raw text, so it also pins the order of the members and the unquoted size, which the
  // parsed helpers wouldn't notice.
  EXPECT_NE(first.text.find(R"({"kind":"bucket","name":"alpha","key":"alpha","region":"us-east-1","size":0,)"
                            R"("modified":"2024-05-06T07:08:09Z"})"),
            std::string::npos)
      << first.text;
  EXPECT_NE(first.text.find(R"("key":"beta","region":"")"), std::string::npos);

  // 2,000 more: ten pages of 200 and a last one, each token new.
  server->faults(R"({"manyBuckets": 2000})");
  std::string token;
  int pages = 0;
  std::size_t listed = 0;
  // The limit of 20 pages ends the loop if the tokens never run out; the page count below then
  // fails instead of the test hanging.
  do {
    auto p = op("s3.buckets", {.token = token});
    ASSERT_EQ(p.str("event"), "result") << p.text;
    listed += entries(p).size();
    token = next(p);
    ++pages;
  } while (!token.empty() && pages < 20);
  EXPECT_EQ(pages, 11);
  // The five buckets set above and the 2,000 added make 2,005: ten pages of 200 and one of 5. Two
  // of the five are skipped, which leaves 2,003 entries.
  EXPECT_EQ(listed, 2003u);

  struct Fault {
    std::string faults, token, want;
  };
  // The first case asks with t200, so that an answer handing back the same token can be
  // recognised; following it would fetch one page forever. Status 204 is a success code but
  // carries no listing, so it is refused as well. The redirect is reported as a region problem.
  for (const Fault& f : std::initializer_list<Fault>{
           {R"({"manyBuckets": 400, "repeatToken": true})", "t200", "Resposta S3 inválida ou incompleta."},
           {R"({"manyBuckets": 400, "oversizePage": true})", "", "Resposta S3 inválida ou incompleta."},
           {R"({"malformed": true})", "", "Resposta S3 inválida ou incompleta."},
           {R"({"truncate": true})", "", "Resposta S3 inválida ou incompleta."},
           {R"({"hugeBody": true})", "", "Resposta S3 inválida ou incompleta."},
           {R"({"status": 204})", "", "Resposta S3 inválida ou incompleta."},
           {R"({"redirect": true})", "", "Confira a região AWS do bucket S3."},
       }) {
    server->faults(f.faults);
    auto r = op("s3.buckets", {.token = f.token});
    EXPECT_EQ(r.str("message"), f.want) << f.faults;
  }
  server->faults("{}");
  // With the faults cleared and the count noted, an unchanged count below proves that the core
  // refused the control character and the unknown region by itself.
  const int before = server->requests();
  auto badToken = op("s3.buckets", {.token = "t\x01"});
  EXPECT_EQ(badToken.str("message"), "Resposta S3 inválida ou incompleta.");
  auto badRegion = op("s3.buckets", {.region = "mars-north-1"});
  EXPECT_EQ(badRegion.str("message"), "Confira a região AWS do bucket S3.");
  EXPECT_EQ(server->requests(), before);
}

TEST_F(S3Test, ObjectsOneLevelWithEverySkipRule) {
  S3ServerOptions opts;
  // A \x escape in a C++ literal takes in as many hex digits as follow it. The "." and the "w"
  // after the escapes here end them; a letter from a to f in that place would change the byte.
  opts.objects = {
      {"alpha", "photos/", ""},                  // the folder's marker: dropped, not counted
      {"alpha", "photos/a.jpg", "jpeg"},
      {"alpha", "photos/2024/x.jpg", "x"},
      {"alpha", "photos/2024/y.jpg", "y"},
      {"alpha", "photos/a b+c%.txt", "plus"},    // escaped in the answer, decoded here
      {"alpha", "photos/ação.txt", "acao"},
      {"alpha", "photos/bad\x01.txt", "ctl"},    // control character: skipped
      {"alpha", "photos/back\\slash", "bs"},     // backslash: skipped
      {"alpha", "photos/zero\xe2\x80\x8bwidth", "cf"},  // format character: skipped
      {"alpha", "photos/ /x", "blank"},          // a blank segment: its prefix is skipped
      {"alpha", "top.txt", "top"},
  };
  start(opts);
  open();
  auto r = op("s3.objects", {.bucket = "alpha", .key = "photos/"});
  ASSERT_EQ(r.str("event"), "result") << r.text;
  // The two keys under 2024/ fold into one prefix, and prefixes come ahead of objects. Objects
  // follow in byte order: the blank in "a b" sorts before the dot in "a.jpg", and the bytes of "ç"
  // after both.
  EXPECT_EQ(entries(r), (std::vector<std::string>{"prefix:2024:photos/2024/", "object:a b+c%.txt:photos/a b+c%.txt",
                                                  "object:a.jpg:photos/a.jpg", "object:ação.txt:photos/ação.txt"}));
  // Three objects (control character, backslash, format character) and the prefix with the blank
  // segment. The folder's marker isn't counted.
  EXPECT_EQ(skipped(r), 4);
  EXPECT_NE(r.text.find(R"("name":"a.jpg","key":"photos/a.jpg","region":"","size":4,"modified":")"),
            std::string::npos)
      << r.text;
  EXPECT_NE(r.text.find(R"("kind":"prefix","name":"2024","key":"photos/2024/","region":"","size":0,"modified":""})"),
            std::string::npos);

  // An empty prefix lists the root. The odd names under photos/ don't matter here, as the whole
  // folder is one entry.
  auto root = op("s3.objects", {.bucket = "alpha"});
  EXPECT_EQ(entries(root), (std::vector<std::string>{"prefix:photos:photos/", "object:top.txt:top.txt"}));

  struct Fault {
    std::string faults, want;
  };
  // Ties server errors to the messages users see. The known codes each lead to a specific text,
  // SlowDown falls to the general one, and the case with an empty code shows that status 409 is
  // enough by itself.
  for (const Fault& f : std::initializer_list<Fault>{
           {R"({"otherBucket": true})", "Resposta S3 inválida ou incompleta."},
           {R"({"truncFlag": true})", "Resposta S3 inválida ou incompleta."},
           {R"({"malformed": true})", "Resposta S3 inválida ou incompleta."},
           {R"({"truncate": true})", "Resposta S3 inválida ou incompleta."},
           {R"({"error": {"code": "NoSuchBucket", "status": 404}})", "Bucket ou objeto S3 não encontrado."},
           {R"({"error": {"code": "AccessDenied", "status": 403}})", "Acesso S3 negado. Confira as credenciais e permissões."},
           {R"({"error": {"code": "ExpiredToken", "status": 400}})", "Sessão AWS expirada. Reconecte com novas credenciais."},
           {R"({"error": {"code": "PermanentRedirect", "status": 301}})", "Confira a região AWS do bucket S3."},
           {R"({"error": {"code": "AuthorizationHeaderMalformed", "status": 400}})", "Confira a região AWS do bucket S3."},
           {R"({"error": {"code": "SlowDown", "status": 503}})", "Falha na operação S3. Confira a conexão e a região AWS."},
           {R"({"error": {"code": "", "status": 409}})", "O objeto S3 já existe ou foi alterado. Escolha outro nome."},
           {R"({"redirect": true})", "Confira a região AWS do bucket S3."},
       }) {
    server->faults(f.faults);
    auto failed = op("s3.objects", {.bucket = "alpha", .key = "photos/"});
    EXPECT_EQ(failed.str("message"), f.want) << f.faults;
  }
  server->faults("{}");

  const int before = server->requests();
  struct Bad {
    std::string bucket, prefix, want;
  };
  // Refused before any request: a name of two characters, upper case, a name shaped like an IPv4
  // address, a prefix without its closing slash, an empty segment and a ".." segment.
  for (const Bad& b : std::initializer_list<Bad>{
           {"ab", "", "Nome de bucket S3 inválido ou incompatível."},
           {"My-Bucket", "", "Nome de bucket S3 inválido ou incompatível."},
           {"192.168.0.1", "", "Nome de bucket S3 inválido ou incompatível."},
           {"alpha", "photos", "Chave ou prefixo S3 inválido."},
           {"alpha", "a//b/", "Chave ou prefixo S3 inválido."},
           {"alpha", "a/../", "Chave ou prefixo S3 inválido."},
       }) {
    auto refused = op("s3.objects", {.bucket = b.bucket, .key = b.prefix});
    EXPECT_EQ(refused.str("message"), b.want) << b.bucket << " " << b.prefix;
  }
  EXPECT_EQ(server->requests(), before);
}

TEST_F(S3Test, ObjectPagesFollowTheirTokens) {
  S3ServerOptions opts;
  // Counting from 1000 gives names of equal length, many/1000 to many/1449, so their byte order is
  // also their numeric order.
  for (int i = 0; i < 450; ++i) opts.objects.push_back({"alpha", "many/" + std::to_string(1000 + i), ""});
  start(opts);
  open();
  std::string token;
  std::vector<std::size_t> sizes;
  do {
    auto p = op("s3.objects", {.bucket = "alpha", .key = "many/", .token = token});
    ASSERT_EQ(p.str("event"), "result") << p.text;
    sizes.push_back(entries(p).size());
    token = next(p);
  } while (!token.empty() && sizes.size() < 5);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));
  server->faults(R"({"repeatToken": true})");
  // The second page is asked for with t200, and an answer that repeats that token must be refused,
  // as for buckets.
  auto repeated = op("s3.objects", {.bucket = "alpha", .key = "many/", .token = "t200"});
  EXPECT_EQ(repeated.str("message"), "Resposta S3 inválida ou incompleta.");
  // 201 items in one answer, objects and common prefixes together.
  server->faults(R"({"oversizePage": true})");
  auto oversize = op("s3.objects", {.bucket = "alpha", .key = "many/"});
  EXPECT_EQ(oversize.str("message"), "Resposta S3 inválida ou incompleta.");
}

TEST_F(S3Test, UploadsNeverReplaceAnObject) {
  S3ServerOptions opts;
  opts.objects = {{"alpha", "taken.txt", "original"}};
  start(opts);
  open();
  std::string data(300 * 1024, '\0');
  // i * 7 alone repeats every 256 bytes; adding i / 251 shifts the pattern, so a lost, doubled or
  // swapped block shows up. Byte 0 is 0, but byte 256 is 1792 + 1, which is 1 after the cast.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  const std::string file = local.path() + "/data.bin";
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before the upload reads it.
  std::ofstream(file, std::ios::binary) << data;

  auto up = op("s3.upload", {.bucket = "alpha", .key = "dir/ação data.bin", .localPath = file});
  ASSERT_EQ(up.str("event"), "result") << up.text;
  EXPECT_EQ(up.num("size"), static_cast<long long>(data.size()));
  EXPECT_EQ(server->object("alpha", "dir/ação data.bin"), data);
  // Passes when some event reports 0 bytes in the copy phase and some event the full 307,200 in
  // the verify phase. Their order and the steps between them aren't checked.
  bool started = false, verified = false;
  for (const auto& e : core->events) {
    if (e.str("event") != "s3.progress") continue;
    EXPECT_EQ(e.str("session"), kCloud);
    EXPECT_EQ(e.num("total"), static_cast<long long>(data.size()));
    started = started || (e.num("bytes") == 0 && e.str("phase") == "copy");
    verified = verified || (e.num("bytes") == static_cast<long long>(data.size()) && e.str("phase") == "verify");
  }
  EXPECT_TRUE(started && verified);

  auto taken = op("s3.upload", {.bucket = "alpha", .key = "taken.txt", .localPath = file});
  EXPECT_EQ(taken.str("message"), "O objeto S3 já existe ou foi alterado. Escolha outro nome.");
  EXPECT_EQ(server->object("alpha", "taken.txt"), "original");

  // The server's answer doesn't confirm the checksum of what was sent, so the upload must be
  // reported as unconfirmed even though the request itself went through.
  server->faults(R"({"badEcho": true})");
  auto echo = op("s3.upload", {.bucket = "alpha", .key = "echo.bin", .localPath = file});
  EXPECT_EQ(echo.str("message"), "A integridade da transferência S3 não pôde ser confirmada.");
  server->faults("{}");

  std::filesystem::create_directory(local.path() + "/folder");
  std::filesystem::create_symlink(file, local.path() + "/link.bin");
  // resize_file needs an existing file, so an empty one is created first.
  std::ofstream(local.path() + "/huge.bin").close();
  std::filesystem::resize_file(local.path() + "/huge.bin", 5368709121);  // sparse: one byte over 5 GiB
  const int before = server->requests();
  struct Bad {
    std::string key, path, want;
  };
  // link.bin points at a perfectly good file, so its refusal shows that symbolic links aren't
  // followed. Paths must also be absolute and free of ".." segments. A key ending in a slash names
  // a folder, not an object.
  for (const Bad& b : std::initializer_list<Bad>{
           {"x.bin", local.path() + "/missing.bin", "Selecione um arquivo local regular para o S3."},
           {"x.bin", local.path() + "/folder", "Selecione um arquivo local regular para o S3."},
           {"x.bin", local.path() + "/link.bin", "Selecione um arquivo local regular para o S3."},
           {"x.bin", "relative.bin", "Selecione um arquivo local regular para o S3."},
           {"x.bin", local.path() + "/../data.bin", "Selecione um arquivo local regular para o S3."},
           {"x.bin", local.path() + "/huge.bin", "O envio simples ao S3 aceita arquivos de até 5 GiB."},
           {"dir/", file, "Chave ou prefixo S3 inválido."},
           {"a\\b", file, "Chave ou prefixo S3 inválido."},
       }) {
    auto refused = op("s3.upload", {.bucket = "alpha", .key = b.key, .localPath = b.path});
    EXPECT_EQ(refused.str("message"), b.want) << b.key << " " << b.path;
  }
  EXPECT_EQ(server->requests(), before);

  auto closed = call("s3.close");
  EXPECT_EQ(closed.str("event"), "result");
  const char* other = "3f0e0d0c-0b0a-4909-8807-060504030201";
  // The permission belongs to the session, so a new one is opened without it. The upload uses
  // call() because op() would send it to kCloud, which has just been closed.
  auto ro = call("s3.open", credentials(false), "", other);
  ASSERT_EQ(ro.str("event"), "result");
  auto disabled = call("s3.upload", args({.bucket = "alpha", .key = "ro.bin"}), ",\"localPath\":" + jsonString(file),
                       other);
  EXPECT_EQ(disabled.str("message"), "O envio está desativado nesta sessão S3.");
  EXPECT_FALSE(server->hasObject("alpha", "ro.bin"));
}

TEST_F(S3Test, DownloadsNeverOverwriteAndLeaveNothingBehind) {
  std::string big(200 * 1024, 'b');
  S3ServerOptions opts;
  opts.objects = {{"alpha", "docs/report.txt", "the report"}, {"alpha", "big.bin", big}, {"alpha", "empty", ""}};
  start(opts);
  open();
  const std::string dest = local.path() + "/report.txt";
  auto down = op("s3.download", {.bucket = "alpha", .key = "docs/report.txt", .localPath = dest});
  ASSERT_EQ(down.str("event"), "result") << down.text;
  EXPECT_EQ(down.num("size"), 10);
  EXPECT_EQ(readFile(dest), "the report");
  // The file must be readable and writable by its owner alone. The mask drops the set-id and
  // sticky bits, which perms::all doesn't include.
  EXPECT_EQ(std::filesystem::status(dest).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto empty = op("s3.download", {.bucket = "alpha", .key = "empty", .localPath = local.path() + "/empty"});
  EXPECT_EQ(empty.num("size"), 0) << empty.text;

  // Asks for a different object than the one already saved, so an overwrite would change the
  // contents checked below.
  auto exists = op("s3.download", {.bucket = "alpha", .key = "big.bin", .localPath = dest});
  EXPECT_EQ(exists.str("message"), "O destino local já existe. Escolha outro nome.");
  EXPECT_EQ(readFile(dest), "the report");

  struct Fault {
    std::string faults, want;
  };
  // A cut or overlong body counts as an integrity failure here, while a cut listing is an invalid
  // answer. Status 206 is refused because the whole object was asked for. The cases share one
  // target, which works since each must leave it absent; a leftover would turn the next message
  // into "already exists".
  for (const Fault& f : std::initializer_list<Fault>{
           {R"({"badChecksum": true})", "A integridade da transferência S3 não pôde ser confirmada."},
           {R"({"overlong": true})", "A integridade da transferência S3 não pôde ser confirmada."},
           {R"({"truncate": true})", "A integridade da transferência S3 não pôde ser confirmada."},
           {R"({"contentRange": true})", "Resposta S3 inválida ou incompleta."},
           {R"({"status": 206})", "Resposta S3 inválida ou incompleta."},
           {R"({"error": {"code": "NoSuchKey", "status": 404}})", "Bucket ou objeto S3 não encontrado."},
           {R"({"error": {"code": "BadDigest", "status": 400}})", "A integridade da transferência S3 não pôde ser confirmada."},
       }) {
    server->faults(f.faults);
    const std::string target = local.path() + "/fault.bin";
    auto r = op("s3.download", {.bucket = "alpha", .key = "big.bin", .localPath = target});
    EXPECT_EQ(r.str("message"), f.want) << f.faults;
    EXPECT_FALSE(std::filesystem::exists(target)) << f.faults;
    EXPECT_FALSE(leftovers()) << f.faults;
  }
  // A composite checksum is no digest of the whole object: not compared.
  server->faults(R"({"composite": true})");
  auto composite = op("s3.download", {.bucket = "alpha", .key = "big.bin", .localPath = local.path() + "/c.bin"});
  EXPECT_EQ(composite.num("size"), static_cast<long long>(big.size())) << composite.text;
  // No checksum is compared for this one, so the test compares the bytes itself.
  EXPECT_EQ(readFile(local.path() + "/c.bin"), big);
  server->faults("{}");

  const int before = server->requests();
  // A missing parent folder, a relative path and a ".." segment are all refused before any
  // request, as the unchanged count below confirms.
  for (const std::string& path : {local.path() + "/no-dir/x", std::string("rel"), local.path() + "/a/../b"}) {
    auto r = op("s3.download", {.bucket = "alpha", .key = "big.bin", .localPath = path});
    EXPECT_EQ(r.str("message"), "Selecione um arquivo local regular para o S3.") << path;
  }
  auto badKey = op("s3.download", {.bucket = "alpha", .key = "docs/", .localPath = local.path() + "/k"});
  EXPECT_EQ(badKey.str("message"), "Chave ou prefixo S3 inválido.");
  EXPECT_EQ(server->requests(), before);
  EXPECT_FALSE(leftovers());
}

TEST_F(S3Test, OneOperationAtATimeCancelAndClose) {
  S3ServerOptions opts;
  opts.objects = {{"alpha", "slow.bin", std::string(256 * 1024, 's')}};
  start(opts);
  open();
  const std::string dest = local.path() + "/slow.bin";
  // The server sends one piece of the body, then holds the rest until the switch is lifted.
  server->faults(R"({"slowBody": true, "holdBody": true})");
  // Sends the request without waiting for its reply, which can't come while the server holds the
  // body. Waiting for the first progress event instead makes sure the transfer is running before
  // the test goes on.
  auto startDownload = [&](const std::string& id) {
    core->request(id, "s3.download",
                  ",\"session\":\"" + std::string(kCloud) + "\",\"s3\":{" +
                      args({.bucket = "alpha", .key = "slow.bin"}) + "},\"localPath\":" + jsonString(dest));
    auto progress = core->nextEvent(kCloud, "s3.progress");
    ASSERT_TRUE(progress.has_value());
    EXPECT_EQ(progress->num("total"), 256 * 1024);
  };
  startDownload("d1");
  // A second operation on the same session is refused at once, not queued.
  auto busy = op("s3.objects", {.bucket = "alpha"});
  EXPECT_EQ(busy.str("message"), "Já há uma operação S3 em andamento.");
  // Two replies are due: one for the cancel itself and one for d1, which ends with the
  // cancellation message.
  auto cancel = call("s3.cancel");
  EXPECT_EQ(cancel.str("event"), "result");
  auto cancelled = core->reply("d1", 30s);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->str("message"), "Operação S3 cancelada ou tempo esgotado.");
  EXPECT_FALSE(std::filesystem::exists(dest));
  EXPECT_FALSE(leftovers());
  // After the reply the session is idle again.
  auto listed = op("s3.objects", {.bucket = "alpha"});
  EXPECT_EQ(listed.str("event"), "result") << listed.text;

  // Uses the same destination again, which works because the cancelled download left no file
  // there. Closing the session must end the transfer with the same message as a cancel.
  startDownload("d2");
  auto closed = call("s3.close");
  EXPECT_EQ(closed.str("event"), "result");
  auto ended = core->reply("d2", 30s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->str("message"), "Operação S3 cancelada ou tempo esgotado.");
  EXPECT_FALSE(std::filesystem::exists(dest));
  EXPECT_FALSE(leftovers());
  auto gone = op("s3.buckets", {});
  EXPECT_EQ(gone.str("message"), "sessão inexistente ou encerrada");
  server->faults("{}");

  // An upload cancelled while its body is on the way stores nothing.
  open();
  const std::string source = local.path() + "/up.bin";
  std::ofstream(source, std::ios::binary) << std::string(3 * 1024 * 1024, 'u');
  server->faults(R"({"holdUpload": true})");
  core->request("u1", "s3.upload",
                ",\"session\":\"" + std::string(kCloud) + "\",\"s3\":{" + args({.bucket = "alpha", .key = "held.bin"}) +
                    "},\"localPath\":" + jsonString(source));
  // The cancel has to meet a running upload. On an idle session it would succeed as well, and the
  // test would prove nothing.
  ASSERT_TRUE(core->nextEvent(kCloud, "s3.progress").has_value());
  EXPECT_EQ(call("s3.cancel").str("event"), "result");
  auto upload = core->reply("u1", 30s);
  ASSERT_TRUE(upload.has_value());
  EXPECT_EQ(upload->str("message"), "Operação S3 cancelada ou tempo esgotado.");
  // The hold is lifted before looking for the object, so its absence isn't merely the effect of
  // the hold.
  server->faults("{}");
  EXPECT_FALSE(server->hasObject("alpha", "held.bin"));
  EXPECT_EQ(call("s3.close").str("event"), "result");

  // The id is free again, and the core still ends cleanly with a cloud session open.
  open();
  // The session is left open on purpose: the end of input alone must be enough for the core to
  // exit with status 0.
  core->closeInput();
  EXPECT_EQ(core->wait(), 0);
}

TEST_F(S3Test, SessionTokenIsSentAndChecked) {
  S3ServerOptions opts;
  // The slash, plus and equals signs are characters that careless encoding would alter, which
  // would make the token fail to match.
  opts.sessionToken = "IQoJb3JpZ2luX2VjE/token+value=";
  start(opts);
  open();
  auto ok = op("s3.buckets", {});
  EXPECT_EQ(ok.str("event"), "result") << ok.text;
  const char* other = "4f0e0d0c-0b0a-4909-8807-060504030201";
  const auto& o = server->options();
  // The sessionToken member is left out altogether, not sent empty. Opening still succeeds, and
  // the server's refusal arrives with the first operation.
  auto noToken = call("s3.open",
                      "\"region\":\"us-east-1\",\"accessKey\":" + jsonString(o.accessKey) +
                          ",\"secretKey\":" + jsonString(o.secretKey),
                      "", other);
  ASSERT_EQ(noToken.str("event"), "result");
  auto refused = call("s3.buckets", args({}), "", other);
  EXPECT_EQ(refused.str("message"), "Sessão AWS expirada. Reconecte com novas credenciais.");
  // A wrong secret can't be noticed at opening either. It shows when the server checks the
  // signature of the first request, and gives a different message than the absent token.
  auto wrongSecret = call("s3.open",
                          "\"region\":\"us-east-1\",\"accessKey\":" + jsonString(o.accessKey) +
                              ",\"secretKey\":\"wrong\",\"sessionToken\":" + jsonString(o.sessionToken),
                          "", "5f0e0d0c-0b0a-4909-8807-060504030201");
  ASSERT_EQ(wrongSecret.str("event"), "result");
  auto denied = call("s3.buckets", args({}), "", "5f0e0d0c-0b0a-4909-8807-060504030201");
  EXPECT_EQ(denied.str("message"), "Acesso S3 negado. Confira as credenciais e permissões.");
  // call() has checked the replies; this covers the collected events too, with a session token set
  // so that both secrets are searched for.
  for (const auto& e : core->events) noSecrets(e.text);
}

}  // namespace
}  // namespace kv::e2e
