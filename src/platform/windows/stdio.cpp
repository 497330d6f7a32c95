// Windows standard streams are anonymous pipes (or a console), which no wait function can watch
// for data. A pump thread of ours reads the input into a bounded buffer that read() takes from under
// a condition variable, so close() returns a blocked read at once; closing cancels the pump's
// pending read too (CancelSynchronousIo), and a pump whose read cannot be cancelled is left behind
// holding only its own share of the buffer until the process ends. Writes go straight to the
// output handle: the front end drains it, and after close() every write fails.
#include "platform/stdio.h"

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace kv::platform {
namespace {

const Error kClosed("file already closed");

Error sysError(const char* op, DWORD code) { return Error(std::string(op) + ": error " + std::to_string(code)); }

constexpr std::size_t kPumpChunk = 64 * 1024;
constexpr std::size_t kBufferLimit = 1024 * 1024;

struct InputState {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<char> buf;       // guarded by mu
  bool eof = false;           // guarded by mu
  bool closed = false;        // guarded by mu
  DWORD error = 0;            // guarded by mu
};

DWORD WINAPI pump(void* arg) {
  std::unique_ptr<std::shared_ptr<InputState>> holder(static_cast<std::shared_ptr<InputState>*>(arg));
  InputState& st = **holder;
  std::unique_ptr<char[]> chunk(new char[kPumpChunk]);
  for (;;) {
    {
      std::unique_lock lock(st.mu);
      st.cv.wait(lock, [&] { return st.closed || st.buf.size() < kBufferLimit; });
      if (st.closed) return 0;
    }
    DWORD got = 0;
    const BOOL ok = ::ReadFile(st.handle, chunk.get(), static_cast<DWORD>(kPumpChunk), &got, nullptr);
    const DWORD code = ok ? 0 : ::GetLastError();
    std::lock_guard lock(st.mu);
    if (st.closed) return 0;
    if (ok && got > 0) {
      st.buf.insert(st.buf.end(), chunk.get(), chunk.get() + got);
    } else if (ok || code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) {
      st.eof = true;
    } else {
      st.error = code;
    }
    st.cv.notify_all();
    if (st.eof || st.error != 0) return 0;
  }
}

class WindowsStdio final : public StdioStreams {
 public:
  WindowsStdio(std::shared_ptr<InputState> in, HANDLE pumpThread, HANDLE out)
      : in_(*this, std::move(in)), pumpThread_(pumpThread), out_(*this, out) {}

  ~WindowsStdio() override {
    close();
    // The pump may be inside ReadFile: cancel it, a few times in case it was between two calls.
    for (int i = 0; i < 20; ++i) {
      if (::WaitForSingleObject(pumpThread_, 0) == WAIT_OBJECT_0) break;
      ::CancelSynchronousIo(pumpThread_);
      if (::WaitForSingleObject(pumpThread_, 50) == WAIT_OBJECT_0) break;
    }
    ::CloseHandle(pumpThread_);
  }

  ByteReader& in() override { return in_; }
  ByteWriter& out() override { return out_; }

  void close() override {
    {
      std::lock_guard lock(in_.st->mu);
      if (in_.st->closed) return;
      in_.st->closed = true;
      in_.st->cv.notify_all();
    }
    ::CancelSynchronousIo(pumpThread_);
  }

 private:
  bool isClosed() {
    std::lock_guard lock(in_.st->mu);
    return in_.st->closed;
  }

  struct Input final : ByteReader {
    Input(WindowsStdio& o, std::shared_ptr<InputState> s) : owner(o), st(std::move(s)) {}
    WindowsStdio& owner;
    std::shared_ptr<InputState> st;

    Result<std::size_t> read(void* out, std::size_t n) override {
      std::unique_lock lock(st->mu);
      st->cv.wait(lock, [&] { return st->closed || !st->buf.empty() || st->eof || st->error != 0; });
      if (st->closed) return kClosed;
      if (!st->buf.empty()) {
        const std::size_t take = std::min(n, st->buf.size());
        std::copy_n(st->buf.begin(), take, static_cast<char*>(out));
        st->buf.erase(st->buf.begin(), st->buf.begin() + static_cast<std::ptrdiff_t>(take));
        st->cv.notify_all();  // the pump may wait for room
        return take;
      }
      if (st->error != 0) return sysError("read", st->error);
      return std::size_t{0};
    }
  };

  struct Output final : ByteWriter {
    Output(WindowsStdio& o, HANDLE h) : owner(o), handle(h) {}
    WindowsStdio& owner;
    HANDLE handle;

    Result<std::size_t> write(const void* buf, std::size_t n) override {
      if (owner.isClosed()) return kClosed;
      if (n == 0) return std::size_t{0};
      DWORD put = 0;
      const DWORD len = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
      if (!::WriteFile(handle, buf, len, &put, nullptr)) return sysError("write", ::GetLastError());
      return static_cast<std::size_t>(put);
    }
  };

  Input in_;
  HANDLE pumpThread_;
  Output out_;
};

HANDLE stdHandleFor(int fd) {
  switch (fd) {
    case 0:
      return ::GetStdHandle(STD_INPUT_HANDLE);
    case 1:
      return ::GetStdHandle(STD_OUTPUT_HANDLE);
    case 2:
      return ::GetStdHandle(STD_ERROR_HANDLE);
    default:
      return INVALID_HANDLE_VALUE;
  }
}

}  // namespace

Result<std::unique_ptr<StdioStreams>> openStdio(int inFd, int outFd) {
  HANDLE in = stdHandleFor(inFd);
  if (in == INVALID_HANDLE_VALUE || in == nullptr) return sysError("stdin", ::GetLastError());
  HANDLE out = stdHandleFor(outFd);
  if (out == INVALID_HANDLE_VALUE || out == nullptr) return sysError("stdout", ::GetLastError());
  auto st = std::make_shared<InputState>();
  st->handle = in;
  auto* arg = new std::shared_ptr<InputState>(st);
  HANDLE thread = ::CreateThread(nullptr, 0, pump, arg, 0, nullptr);
  if (thread == nullptr) {
    const DWORD code = ::GetLastError();
    delete arg;
    return sysError("CreateThread", code);
  }
  return std::unique_ptr<StdioStreams>(new WindowsStdio(std::move(st), thread, out));
}

}  // namespace kv::platform
