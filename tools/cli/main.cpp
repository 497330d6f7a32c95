// kestrelvane: a terminal front end of kestrelvane-core. It reaches the user's one core through
// the background process (started on first use, see mux.h) or, with KESTRELVANE_DIRECT set, starts
// a core of its own found beside it; it speaks the frame protocol and maps the outcome of the
// command to its exit code.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/core_process.h"
#include "cli/known_hosts_advice.h"
#include "cli/mux.h"
#include "cli/sys/sys.h"

int main(int argc, char** argv) {
  using namespace kv::cli;
  const sys::Utf8Console utf8;  // the texts are UTF-8
  if (argc > 1 && std::strcmp(argv[1], kMuxServerArg) == 0) return runMuxServer(argc, argv);
  auto inv = parseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!inv.ok()) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::fprintf(stderr, "kestrelvane: %s (%s)\n", inv.error().what(), usageHint(args).c_str());
    return 2;
  }
  if (inv->command == Command::kHelp) {
    std::fputs(helpText(inv->helpTopic).c_str(), stdout);
    return 0;
  }
  if (inv->command == Command::kVersion) {
    std::printf("kestrelvane %s\n", kVersion);
    return 0;
  }

  auto signals = SignalPipe::install();
  if (!signals.ok()) {
    std::fprintf(stderr, "kestrelvane: %s\n", signals.error().what());
    return 1;
  }
  // The shared core by default; a core of this command's own in the direct mode, and where the
  // system offers no private local socket for sharing one.
  const char* direct = std::getenv(kDirectEnv);
  std::unique_ptr<CoreProcess> core;
  kv::UniqueFd conn;
  if (sys::sharedCoreAvailable() && (direct == nullptr || *direct == '\0')) {
    auto c = connectMux(inv->dataDir, static_cast<int>(inv->persist));
    if (!c.ok()) {
      std::fprintf(stderr, "kestrelvane: %s\n", c.error().what());
      return 1;
    }
    conn = std::move(*c);
  } else {
    auto program = coreBesideSelf();
    if (!program.ok()) {
      std::fprintf(stderr, "kestrelvane: %s\n", program.error().what());
      return 1;
    }
    auto started = CoreProcess::start(*program, inv->dataDir);
    if (!started.ok()) {
      std::fprintf(stderr, "kestrelvane: %s\n", started.error().what());
      return 1;
    }
    core = std::move(*started);
  }
  Outcome out;
  {
    Channel channel(core ? core->toCore() : conn.get(), core ? core->fromCore() : conn.get());
    Client client(channel, **signals, commandPrompter(inv->acceptNewHostKeys));
    out = run(client, *inv);
  }
  if (!out.error.empty()) {
    std::fprintf(stderr, "%s\n%s", out.error.c_str(), changedHostKeyAdvice(out.error, inv->dataDir).c_str());
  }
  std::fflush(stdout);
  if (core) core->finish();
  return out.code;
}
