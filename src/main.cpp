// kestrelvane-core: finds the data directory, opens the profile store, reads the administrator
// policy and serves the front end on standard input and output until either side ends.
#include <openssl/crypto.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/app.h"
#include "host/cli.h"
#include "host/startup.h"
#include "platform/dirs.h"
#include "platform/signals.h"
#include "platform/stdio.h"
#include "policy/policy.h"
#include "util/context.h"

int main(int argc, char** argv) {
  using namespace kv;
  // No crypto clean-up at exit: detached tasks may still be running their thread-exit handlers in
  // the crypto library, and freeing its locks under them is a race. The process's end frees all.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  auto configDir = platform::userConfigDir();
  if (!configDir) {
    std::fputs("diretório de dados indisponível\n", stderr);
    return 1;
  }
  const std::string defaultDir = *configDir + platform::kPathSeparator + "Kestrelvane";

  std::vector<std::string> args(argv + 1, argv + argc);
  std::string program = argc > 0 ? argv[0] : "kestrelvane-core";
  auto cl = host::parseCommandLine(args, defaultDir);
  if (cl.help || !cl.error.empty()) {
    if (!cl.error.empty()) std::fprintf(stderr, "%s\n", cl.error.c_str());
    std::fputs(host::usage(program, defaultDir).c_str(), stderr);
    return cl.help ? 0 : 2;
  }

  auto store = host::openStore(cl.dataDir);
  if (!store) {
    std::fprintf(stderr, "abrir dados Kestrelvane: %s\n", store.error().what());
    return 1;
  }

  auto [processCtx, cancelProcess] = Context::withCancel(Context::background());
  auto signals = platform::watchTerminationSignals([cancel = cancelProcess] { cancel(); });
  if (!signals) {
    std::fprintf(stderr, "encerrar IPC: %s\n", signals.error().what());
    return 0;
  }

  policy::Policy pol = policy::Load();

  auto io = platform::openStdio(0, 1);
  if (!io) {
    std::fprintf(stderr, "encerrar IPC: %s\n", io.error().what());
    return 0;
  }
  auto& streams = **io;
  auto st = host::run(processCtx, store->get(), streams.in(), streams.out(), [&streams] { streams.close(); },
                      std::move(pol));
  cancelProcess();
  if (!st) std::fprintf(stderr, "encerrar IPC: %s\n", st.error().what());
  return 0;
}
