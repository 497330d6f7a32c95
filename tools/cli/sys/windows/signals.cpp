// The console's control events in place of signals: Ctrl+C and Ctrl+Break count as an interrupt,
// closing the console window, logging off and shutting down as termination. They wake the event
// loop through a wake-up event. Windows tells nobody about a new console size, so a watcher thread
// compares it a few times a second and wakes the loop when it changed.
#include "cli/signals.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cli/sys/windows/win.h"
#include "cli/tty.h"

namespace kv::cli {
namespace {

// The numbers the exit code (128 + N) is made of, as on POSIX.
constexpr int kInterrupt = 2;
constexpr int kTerminate = 15;

std::atomic<platform::OsHandle> gWake{platform::kNoOsHandle};
std::atomic<int> gTerminate{0};
std::atomic<bool> gResized{false};

BOOL WINAPI onControl(DWORD type) {
  int none = 0;
  gTerminate.compare_exchange_strong(none, type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT ? kInterrupt : kTerminate);
  platform::signalWakeEvent(gWake.load());
  return TRUE;
}

struct SizeWatch {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
};
SizeWatch* gWatch = nullptr;

std::optional<WindowSize> consoleSize() {
  HANDLE out = sys::win::consoleOut();
  if (out == nullptr) return std::nullopt;
  return windowSize(reinterpret_cast<platform::OsHandle>(out));
}

}  // namespace

Result<std::unique_ptr<SignalPipe>> SignalPipe::install() {
  UniqueFd wake(platform::makeWakeEvent());
  if (!wake.valid()) return Error("criar o canal de sinais: sem eventos");
  gTerminate.store(0);
  gResized.store(false);
  gWake.store(wake.get());
  std::unique_ptr<SignalPipe> p(new SignalPipe(std::move(wake), UniqueFd()));
  ::SetConsoleCtrlHandler(onControl, TRUE);
  sys::win::setTerminatingCheck([] { return gTerminate.load() != 0; });
  gWatch = new SizeWatch;
  gWatch->thread = std::thread([w = gWatch] {
    auto last = consoleSize();
    std::unique_lock lock(w->mu);
    while (!w->cv.wait_for(lock, std::chrono::milliseconds(250), [w] { return w->stop; })) {
      const auto now = consoleSize();
      if (now && last && (now->cols != last->cols || now->rows != last->rows)) {
        gResized.store(true);
        platform::signalWakeEvent(gWake.load());
      }
      if (now) last = now;
    }
  });
  return p;
}

SignalPipe::~SignalPipe() {
  {
    std::lock_guard lock(gWatch->mu);
    gWatch->stop = true;
  }
  gWatch->cv.notify_all();
  gWatch->thread.join();
  delete gWatch;
  gWatch = nullptr;
  ::SetConsoleCtrlHandler(onControl, FALSE);
  sys::win::setTerminatingCheck(nullptr);
  gWake.store(platform::kNoOsHandle);
}

int SignalPipe::drain() {
  platform::drainWakeEvent(read_.get());
  return gTerminate.load();
}

bool SignalPipe::takeResized() { return gResized.exchange(false); }

int SignalPipe::terminatingSignal() { return gTerminate.load(); }

// A console has no job control: Ctrl+Z is a key like the others.
SuspendSignal::SuspendSignal() = default;
SuspendSignal::~SuspendSignal() = default;
bool SuspendSignal::take() { return false; }
void SuspendSignal::stopNow() {}

}  // namespace kv::cli
