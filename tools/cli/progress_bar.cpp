#include "cli/progress_bar.h"

#include "cli/listing.h"
#include "cli/sys/sys.h"
#include "cli/tty.h"

namespace kv::cli {

void writeAll(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

ProgressBar::ProgressBar(std::string name) : enabled_(sys::isTerminal(sys::stdErr()) != 0), name_(printable(name)) {}

void ProgressBar::update(int64_t bytes, int64_t total, const std::string& phase) {
  const auto now = Clock::now();
  if (!started_) start_ = now;
  started_ = true;
  bytes_ = bytes;
  total_ = total;
  phase_ = printable(phase);
  if (phase == "copy") meter_.add(now, bytes);
  if (!enabled_) return;
  const int width = windowSize(sys::stdErr()).value_or(WindowSize{80, 24}).cols;
  const std::string line = progressLine(ProgressState{bytes, total, meter_.rate(), phase_, name_}, width);
  writeAll(stderr, "\r" + line + "\x1b[K");
  drawn_ = true;
}

void ProgressBar::redraw() {
  // The old line may have wrapped in a narrower window: its rows are left as they are.
  if (drawn_) {
    const int width = windowSize(sys::stdErr()).value_or(WindowSize{80, 24}).cols;
    writeAll(stderr,
             "\r\x1b[K" + progressLine(ProgressState{bytes_, total_, meter_.rate(), phase_, name_}, width) + "\x1b[K");
  }
}

void ProgressBar::clear() {
  if (drawn_) writeAll(stderr, "\r\x1b[K");
  drawn_ = false;
}

void ProgressBar::finish() {
  clear();
  if (enabled_ && started_) writeAll(stderr, doneLine(bytes_, Clock::now() - start_, name_) + "\n");
}

void ProgressBar::note(const std::string& text) {
  clear();
  writeAll(stderr, "kestrelvane: " + text + "\n");
}

}  // namespace kv::cli
