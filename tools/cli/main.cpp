// kestrelvane: a terminal front end of kestrelvane-core. It starts the core found beside it, speaks
// the frame protocol over pipes, and maps the outcome of the command to its exit code.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/core_process.h"
#include "cli/known_hosts_advice.h"

int main(int argc, char** argv) {
  using namespace kv::cli;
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
  auto program = coreBesideSelf();
  if (!program.ok()) {
    std::fprintf(stderr, "kestrelvane: %s\n", program.error().what());
    return 1;
  }
  auto core = CoreProcess::start(*program, inv->dataDir);
  if (!core.ok()) {
    std::fprintf(stderr, "kestrelvane: %s\n", core.error().what());
    return 1;
  }
  Outcome out;
  {
    Channel channel((*core)->toCore(), (*core)->fromCore());
    Client client(channel, **signals, commandPrompter(inv->acceptNewHostKeys));
    out = run(client, *inv);
  }
  if (!out.error.empty()) {
    std::fprintf(stderr, "%s\n%s", out.error.c_str(), changedHostKeyAdvice(out.error, inv->dataDir).c_str());
  }
  std::fflush(stdout);
  (*core)->finish();
  return out.code;
}
