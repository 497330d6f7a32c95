// `kestrelvane s3` against the project's S3 test server: the command line, listings as a table and
// as JSON, transfers that never replace, and credentials taken from the environment alone. The
// program runs inside the server's network and mount namespace (needs root).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "s3_server.h"
#include "test_support.h"

namespace kv::cli::test {
namespace {

namespace fs = std::filesystem;
using testpeer::S3Server;
using testpeer::S3ServerOptions;

// The field checks are written for the single accepted row, so they expect JSON output and exactly
// one S3 argument. A second accepted row with other arguments would need its expected values added
// to Case.
TEST(S3Args, Table) {
  struct Case {
    std::vector<std::string> args;
    // Empty for the command line that must parse.
    std::string error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{"s3"}, "s3 requer ls, get ou put"},
           {{"s3", "rm", "a/b"}, "subcomando desconhecido: s3 rm"},
           {{"s3", "get"}, "s3 get requer BUCKET/CHAVE"},
           {{"s3", "put", "file"}, "s3 put requer LOCAL e BUCKET/CHAVE"},
           {{"s3", "ls", "a", "b"}, "argumento inesperado: b"},
           {{"s3", "get", "--json", "a/b"}, "argumento inesperado: --json"},
           {{"s3", "put", "--secret-key", "x", "f", "a/b"}, "argumento inesperado: --secret-key"},
           {{"s3", "ls", "--json", "alpha/photos/"}, ""},
       }) {
    auto inv = parseOrRefuse(c.args, c.error);
    if (inv) {
      EXPECT_EQ(inv->command, Command::kS3);
      EXPECT_TRUE(inv->json);
      // The trailing slash has to survive parsing, and --json must not stay among the S3
      // arguments.
      EXPECT_EQ(inv->s3Args, std::vector<std::string>{"alpha/photos/"});
    }
  }
}

// Gives each test a server and two directories of its own. The variables are set in the test
// process itself, so a change made by one test stays until the next SetUp sets that variable
// again.
class S3Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT in SetUp keeps the test body from running, so no test body uses
    // server before it is ready.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for private network and mount namespaces";
    S3ServerOptions opts;
    opts.privateNamespace = true;
    // beta has no region, which makes the bucket listing cover an empty region as well.
    opts.buckets = {{"alpha", "us-east-1"}, {"beta", ""}};
    // "photos/" is an empty object whose key equals the prefix listed below. The JSON check
    // expects "2024" as the first entry, so showing this object ahead of it fails the test.
    opts.objects = {{"alpha", "photos/", ""}, {"alpha", "photos/a.jpg", "jpeg"}, {"alpha", "photos/2024/x", "x"},
                    {"alpha", "held.bin", std::string(64 * 1024, 'h')}};
    server = std::make_unique<S3Server>(opts);
    ASSERT_TRUE(server->ready()) << server->errors();
    ::setenv("SSL_CERT_FILE", server->caFile().c_str(), 1);
    ::setenv("AWS_ACCESS_KEY_ID", opts.accessKey.c_str(), 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", opts.secretKey.c_str(), 1);
    ::unsetenv("AWS_SESSION_TOKEN");
    ::setenv("AWS_REGION", "us-east-1", 1);
  }

  // Runs the wrapped command to its end and checks on every call that the secret key shows up in
  // neither output stream. The wrapper's first element becomes the program, and the rest become
  // its arguments.
  RunResult s3(std::vector<std::string> args) {
    std::vector<std::string> all = command(std::move(args));
    // Copied before the erase, which moves the next element into the front place.
    const std::string program = all.front();
    all.erase(all.begin());
    auto r = runCli(all, "", 30s, program);
    EXPECT_EQ(r.out.find(server->options().secretKey), std::string::npos);
    EXPECT_EQ(r.err.find(server->options().secretKey), std::string::npos);
    return r;
  }

  // Builds the full argument list: the server's wrapper, the program, its data directory, then the
  // S3 arguments. InterruptCancelsTheDownloadThroughTheCore uses it directly because it starts the
  // process itself.
  std::vector<std::string> command(std::vector<std::string> args) const {
    std::vector<std::string> all = server->wrap();
    // Goes in just before the wrapper's last element, so wrap() must return at least one. It makes
    // relative names such as "up.bin" and "down" resolve inside dir.
    all.insert(all.end() - 1, "--wd=" + dir.path());
    all.push_back(cliPath());
    all.push_back("--data-dir");
    all.push_back(data.path());
    all.push_back("s3");
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  // Serves both ways: a match shows that a download has begun, and no match after the end shows
  // that nothing was left behind.
  bool temporaryFileIn(const std::string& path) const {
    for (const auto& e : fs::directory_iterator(path)) {
      if (e.path().filename().string().starts_with(".kestrelvane-")) return true;
    }
    return false;
  }

  std::unique_ptr<S3Server> server;
  // The working directory and the --data-dir are kept apart, so the scans of dir do not meet the
  // program's own data.
  TempDir dir, data;
};

// The steps build on each other: the refused second put needs the first one, and the get reads
// back what that put stored.
TEST_F(S3Cli, ListsPutsAndGets) {
  auto buckets = s3({"ls"});
  ASSERT_EQ(buckets.code, 0) << buckets.err;
  EXPECT_NE(buckets.out.find("us-east-1"), std::string::npos) << buckets.out;
  // The newline in the searched text checks that the bucket name closes its row.
  EXPECT_NE(buckets.out.find("alpha\n"), std::string::npos);
  EXPECT_NE(buckets.out.find("beta\n"), std::string::npos);

  auto listing = s3({"ls", "--json", "alpha/photos"});
  ASSERT_EQ(listing.code, 0) << listing.err;
  // Compares only up to the first modification time that begins with 2, since the time itself
  // varies. The prefix entry has an empty time, so the cut falls inside the a.jpg entry, whose
  // size 4 is the length of "jpeg".
  EXPECT_EQ(listing.out.substr(0, listing.out.find("\"modified\":\"2")),
            R"({"entries":[{"kind":"prefix","name":"2024","key":"photos/2024/","region":"","size":0,"modified":""},)"
            R"({"kind":"object","name":"a.jpg","key":"photos/a.jpg","region":"","size":4,)");
  EXPECT_TRUE(listing.out.ends_with(R"(],"skipped":0})" "\n")) << listing.out;

  // 3,145,745 bytes. The extra 17 keep the length from being a multiple of a usual buffer size, so
  // the last piece is a short one.
  const std::string content(3 * 1024 * 1024 + 17, 'q');
  // The unnamed stream is closed at the end of this statement, so the whole file is on disk before
  // put reads it.
  std::ofstream(dir.path() + "/up.bin", std::ios::binary) << content;
  // A destination ending in a slash takes the local file name, giving the key "in/up.bin".
  auto put = s3({"put", "up.bin", "alpha/in/"});
  ASSERT_EQ(put.code, 0) << put.err;
  EXPECT_EQ(server->object("alpha", "in/up.bin"), content);
  // Names the same key in full, so this put meets the object just stored and must be refused.
  auto again = s3({"put", "up.bin", "alpha/in/up.bin"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "O objeto S3 já existe ou foi alterado. Escolha outro nome.\n");

  fs::create_directory(dir.path() + "/down");
  // "down" is an existing directory, so the file takes the last part of the key as its name.
  auto get = s3({"get", "alpha/in/up.bin", "down"});
  ASSERT_EQ(get.code, 0) << get.err;
  std::ifstream got(dir.path() + "/down/up.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}), content);
  auto overwrite = s3({"get", "alpha/photos/a.jpg", "down/up.bin"});
  EXPECT_EQ(overwrite.code, 1);
  EXPECT_EQ(overwrite.err, "O destino local já existe. Escolha outro nome.\n");
  // Covers both the finished download and the refused one.
  for (const auto& e : fs::directory_iterator(dir.path() + "/down")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".kestrelvane-")) << e.path();
  }
}

TEST_F(S3Cli, CredentialsComeFromTheEnvironmentOnly) {
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  auto noKey = s3({"ls"});
  EXPECT_EQ(noKey.code, 1);
  EXPECT_EQ(noKey.err, "defina AWS_ACCESS_KEY_ID e AWS_SECRET_ACCESS_KEY no ambiente\n");
  ::setenv("AWS_SECRET_ACCESS_KEY", server->options().secretKey.c_str(), 1);
  ::unsetenv("AWS_REGION");
  ::unsetenv("AWS_DEFAULT_REGION");
  auto noRegion = s3({"ls"});
  EXPECT_EQ(noRegion.code, 1);
  EXPECT_EQ(noRegion.err, "defina AWS_REGION ou AWS_DEFAULT_REGION no ambiente\n");
  ::setenv("AWS_DEFAULT_REGION", "us-east-1", 1);
  // Both refusals above must happen before any request reaches the server.
  EXPECT_EQ(server->requests(), 0);
  // AWS_REGION is still unset here, so AWS_DEFAULT_REGION alone has to be enough.
  auto fallback = s3({"ls"});
  EXPECT_EQ(fallback.code, 0) << fallback.err;
  ::setenv("AWS_ACCESS_KEY_ID", "AKID-BAD", 1);
  auto bad = s3({"ls"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "Confira as credenciais da sessão AWS.\n");
  // The total covers both listings since the check for zero, so the one refused for its key must
  // not add a second.
  EXPECT_EQ(server->requests(), 1);
}

// Forks by hand instead of using s3(), because the signal has to be sent while the transfer is
// still running.
TEST_F(S3Cli, InterruptCancelsTheDownloadThroughTheCore) {
  // The server sends a first piece, then holds the body: the temporary file shows the copy runs.
  server->faults(R"({"slowBody": true, "holdBody": true})");
  std::vector<std::string> argv = command({"get", "alpha/held.bin", "held.jpg"});
  // Holds pointers into the strings of argv, which must stay unchanged until execv. The list has
  // to end with a null pointer.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int err[2];
  // Close-on-exec drops both original descriptors at execv. The copy that dup2 makes as descriptor
  // 2 does not carry the flag, so it stays open as stderr.
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err[1], 2);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(err[1]);
  bool copying = false;
  // Waits for at least 20 seconds in steps of one millisecond, and stops at the first sight of the
  // temporary file.
  for (int i = 0; i < 20000 && !copying; ++i) {
    copying = temporaryFileIn(dir.path());
    if (!copying) ::usleep(1000);
  }
  // Not fatal on purpose of order: the child must still be signalled and reaped below when no file
  // appeared.
  EXPECT_TRUE(copying);
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  std::string text;
  char buf[256];
  // Reads to end of file before waitpid, so the child cannot block on a full pipe. The end comes
  // only because the parent has closed its own write end.
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  server->faults("{}");
  ASSERT_TRUE(WIFEXITED(status));
  // 130 is 128 plus 2, the number of SIGINT. The program must exit with it by itself, not be
  // killed by the signal.
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_EQ(text, "kestrelvane: cancelando a transferência; aguardando o núcleo\n"
                  "Operação S3 cancelada ou tempo esgotado.\n");
  // A cancelled download leaves neither the final name nor the temporary file.
  EXPECT_FALSE(fs::exists(dir.path() + "/held.jpg"));
  EXPECT_FALSE(temporaryFileIn(dir.path()));
}

}  // namespace
}  // namespace kv::cli::test
