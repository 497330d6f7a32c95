// Starting and ending the core with fork/exec and pipes.
#include "cli/core_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace kv::cli {
namespace {

// Runs the core as a child process with pipes for its standard input and output. start() returns
// only once exec has succeeded or failed, and callers then use the two non-blocking ends from
// toCore() and fromCore(). finish() closes the input to ask for the end, drains the output while
// it waits, kills the child when the grace period is over, and remembers the code for later calls;
// the destructor runs it if nobody did.
Error sysError(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

}  // namespace

struct CoreProcess::Impl {
  pid_t pid;
  UniqueFd in, out;
  // Once set, pid must not be waited for or signalled again, as the system may reuse the number.
  bool reaped = false;
  int code = -1;
};

CoreProcess::CoreProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UniqueFd::Handle CoreProcess::toCore() const { return impl_->in.get(); }
UniqueFd::Handle CoreProcess::fromCore() const { return impl_->out.get(); }

Result<std::string> coreBesideSelf() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("localizar o próprio executável: " + ec.message());
  return (self.parent_path() / "kestrelvane-core").string();
}

Result<std::unique_ptr<CoreProcess>> CoreProcess::start(const std::string& program, const std::string& dataDir) {
  std::vector<std::string> args{program};
  if (!dataDir.empty()) {
    args.emplace_back("--data-dir");
    args.push_back(dataDir);
  }
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until exec.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], out[2], status[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return sysError("criar os canais do núcleo", errno);
  UniqueFd inR(in[0]), inW(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return sysError("criar os canais do núcleo", errno);
  UniqueFd outR(out[0]), outW(out[1]);
  // The child reports a failed exec through this pipe; a successful exec closes it empty.
  if (::pipe2(status, O_CLOEXEC) != 0) return sysError("criar os canais do núcleo", errno);
  UniqueFd statusR(status[0]), statusW(status[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return sysError("iniciar o núcleo", errno);
  if (pid == 0) {
    ::setpgid(0, 0);
    ::signal(SIGPIPE, SIG_DFL);  // an ignored disposition would survive exec
    ::dup2(inR.get(), 0);
    ::dup2(outW.get(), 1);
    ::execv(argv[0], argv.data());
    const int err = errno;
    [[maybe_unused]] ssize_t r = ::write(statusW.get(), &err, sizeof err);
    ::_exit(127);
  }
  // With this copy open, the read below would never see the end of the pipe after a successful
  // exec.
  statusW.reset();
  inR.reset();
  outW.reset();
  int err = 0;
  ssize_t n;
  do {
    n = ::read(statusR.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  // A full int is the child's errno, such as ENOENT for a missing program; 0 bytes mean exec
  // succeeded.
  if (n == static_cast<ssize_t>(sizeof err)) {
    int st;
    ::waitpid(pid, &st, 0);
    return sysError("iniciar " + program, err);
  }
  ::fcntl(inW.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(outR.get(), F_SETFL, O_NONBLOCK);
  return std::unique_ptr<CoreProcess>(
      new CoreProcess(std::unique_ptr<Impl>(new Impl{pid, std::move(inW), std::move(outR)})));
}

CoreProcess::~CoreProcess() {
  if (!impl_->reaped) finish();
}

int CoreProcess::finish(std::chrono::milliseconds grace) {
  if (impl_->reaped) return impl_->code;
  impl_->in.reset();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  char buf[65536];
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(impl_->pid, &st, WNOHANG);
    if (r == impl_->pid) {
      // An exit with 3 gives 3; death by a signal gives -1.
      impl_->code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(impl_->pid, SIGKILL);
      ::waitpid(impl_->pid, &st, 0);
      impl_->code = -1;
      break;
    }
    // Keep its output moving so a core blocked on writing can reach its end.
    if (impl_->out.valid()) {
      pollfd p{impl_->out.get(), POLLIN, 0};
      ::poll(&p, 1, 10);
      ssize_t n;
      // Stops with an error once the pipe is empty, because start() made it non-blocking;
      // otherwise it could wait past the deadline.
      while ((n = ::read(impl_->out.get(), buf, sizeof buf)) > 0) {
      }
      // At end of file poll would return at once each time, so later rounds sleep instead.
      if (n == 0) impl_->out.reset();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  impl_->out.reset();
  impl_->reaped = true;
  return impl_->code;
}

}  // namespace kv::cli
