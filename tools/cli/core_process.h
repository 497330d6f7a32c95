// The kestrelvane-core child: started beside this program with its standard input and output on
// pipes (standard error is shared, for the core's few start-up texts), ended by closing its input.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "util/fdwait.h"
#include "util/result.h"

namespace kv::cli {

// kestrelvane-core in the directory of the running executable.
Result<std::string> coreBesideSelf();

class CoreProcess {
 public:
  // Starts `program` (with "--data-dir DIR" when `dataDir` is not empty) in a process group of its
  // own, so keyboard signals reach only the front end, which then ends the core in order. The
  // returned descriptors are non-blocking (Windows: loopback sockets the front end's waits can
  // watch, pumped to and from the core's pipes). A program that cannot be executed is an error here.
  static Result<std::unique_ptr<CoreProcess>> start(const std::string& program, const std::string& dataDir);
  ~CoreProcess();  // finish() unless it already ran
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  UniqueFd::Handle toCore() const;
  UniqueFd::Handle fromCore() const;

  // Closes the core's input (which shuts it down), discards its remaining output and reaps it. A
  // core still running after `grace` is killed. Returns its exit code, or -1 when it did not exit
  // by itself.
  int finish(std::chrono::milliseconds grace = std::chrono::seconds(10));

 private:
  struct Impl;  // the process and the system's side of its pipes
  explicit CoreProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::cli
