// Raw mode and window size through the console API: virtual-terminal input (keys arrive as the
// bytes a terminal sends, Ctrl+C among them) and output, UTF-8 both ways.
#include "cli/tty.h"

#include "cli/sys/windows/win.h"

namespace kv::cli {

struct RawMode::Modes {
  HANDLE in, out;  // out: null without a console output
  DWORD savedIn, savedOut, rawIn, rawOut;
  UINT savedInCP, savedOutCP;
};

namespace {

void apply(const RawMode::Modes& m, bool raw) {
  ::SetConsoleMode(m.in, raw ? m.rawIn : m.savedIn);
  if (m.out != nullptr) ::SetConsoleMode(m.out, raw ? m.rawOut : m.savedOut);
  ::SetConsoleCP(raw ? CP_UTF8 : m.savedInCP);
  ::SetConsoleOutputCP(raw ? CP_UTF8 : m.savedOutCP);
}

}  // namespace

RawMode::RawMode(std::unique_ptr<Modes> modes) : modes_(std::move(modes)) {}

Result<std::unique_ptr<RawMode>> RawMode::enter(platform::OsHandle fd) {
  HANDLE in = reinterpret_cast<HANDLE>(fd);
  DWORD savedIn = 0;
  if (!::GetConsoleMode(in, &savedIn)) return Error("modo do terminal: " + sys::win::message(::GetLastError()));
  HANDLE out = sys::win::consoleOut();
  DWORD savedOut = 0;
  if (out != nullptr && !::GetConsoleMode(out, &savedOut)) out = nullptr;
  const DWORD rawIn = (savedIn & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT)) |
                      ENABLE_VIRTUAL_TERMINAL_INPUT | ENABLE_WINDOW_INPUT;
  const DWORD rawOut =
      savedOut | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING | DISABLE_NEWLINE_AUTO_RETURN;
  std::unique_ptr<Modes> m(
      new Modes{in, out, savedIn, savedOut, rawIn, rawOut, ::GetConsoleCP(), ::GetConsoleOutputCP()});
  if (!::SetConsoleMode(in, rawIn)) {
    const DWORD code = ::GetLastError();
    ::SetConsoleMode(in, savedIn);
    return Error("modo do terminal: " + sys::win::message(code));
  }
  apply(*m, true);
  return std::unique_ptr<RawMode>(new RawMode(std::move(m)));
}

RawMode::~RawMode() { apply(*modes_, false); }

void RawMode::suspend() {
  if (!raw_on_) return;
  apply(*modes_, false);
  raw_on_ = false;
}

void RawMode::resume() {
  if (raw_on_) return;
  apply(*modes_, true);
  raw_on_ = true;
}

std::optional<WindowSize> windowSize(platform::OsHandle fd) {
  // The size belongs to the console's screen buffer: an input handle asks its output.
  HANDLE h = reinterpret_cast<HANDLE>(fd);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(h, &info)) {
    h = sys::win::consoleOut();
    if (h == nullptr || !::GetConsoleScreenBufferInfo(h, &info)) return std::nullopt;
  }
  const int cols = info.srWindow.Right - info.srWindow.Left + 1;
  const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
  if (cols <= 0 || rows <= 0) return std::nullopt;
  return WindowSize{cols, rows};
}

}  // namespace kv::cli
