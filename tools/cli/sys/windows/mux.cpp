// No shared background core here: Windows offers the front end no private local socket of the
// kind the POSIX background process serves on, so every command starts a core of its own
// (sys::sharedCoreAvailable() is false and these are never reached from main).
#include "cli/mux.h"

#include <cstdio>

namespace kv::cli {

Result<UniqueFd> connectMux(const std::string&, int) {
  return Error("núcleo compartilhado indisponível neste sistema");
}

int runMuxServer(int, char**) {
  std::fputs("kestrelvane: núcleo compartilhado indisponível neste sistema\n", stderr);
  return 1;
}

}  // namespace kv::cli
