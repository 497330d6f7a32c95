// Console control events (Ctrl+C, Ctrl+Break, the console closing, log-off, shut-down) arrive on a
// thread the system starts for the handler; the handler only signals an event, and a watcher thread
// of ours runs the callback, so the callback never runs inside the system's handler thread. Windows
// has no SIGPIPE: a write to a closed pipe already fails with an error.
#include "platform/signals.h"

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

namespace kv::platform {
namespace {

std::atomic<HANDLE> gSignalEvent{nullptr};

BOOL WINAPI onConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      HANDLE ev = gSignalEvent.load();
      if (ev == nullptr) return FALSE;
      ::SetEvent(ev);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

class WindowsSignalWatcher final : public SignalWatcher {
 public:
  WindowsSignalWatcher(HANDLE signal, HANDLE stop, std::function<void()> fn)
      : signal_(signal), stop_(stop), fn_(std::move(fn)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~WindowsSignalWatcher() override {
    ::SetConsoleCtrlHandler(onConsoleControl, FALSE);
    gSignalEvent.store(nullptr);
    ::SetEvent(stop_);
    thread_.join();
    ::CloseHandle(signal_);
    ::CloseHandle(stop_);
  }

 private:
  void loop() {
    const HANDLE handles[2] = {signal_, stop_};
    for (;;) {
      const DWORD w = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
      if (w != WAIT_OBJECT_0) return;  // stopped, or the wait itself failed
      fn_();
    }
  }

  HANDLE signal_, stop_;
  std::function<void()> fn_;
  std::thread thread_;
};

Error sysError(const char* op) { return Error(std::string(op) + ": error " + std::to_string(::GetLastError())); }

}  // namespace

Result<std::unique_ptr<SignalWatcher>> watchTerminationSignals(std::function<void()> onSignal) {
  // Auto-reset: one wake-up of the watcher per burst of events.
  HANDLE signal = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (signal == nullptr) return sysError("CreateEvent");
  HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stop == nullptr) {
    Error e = sysError("CreateEvent");
    ::CloseHandle(signal);
    return e;
  }
  gSignalEvent.store(signal);
  auto watcher = std::make_unique<WindowsSignalWatcher>(signal, stop, std::move(onSignal));
  if (!::SetConsoleCtrlHandler(onConsoleControl, TRUE)) return sysError("SetConsoleCtrlHandler");
  return std::unique_ptr<SignalWatcher>(std::move(watcher));
}

}  // namespace kv::platform
