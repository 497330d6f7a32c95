#include "cli/progress_bar.h"

#include <unistd.h>

#include "cli/listing.h"
#include "cli/tty.h"

namespace kv::cli {

void writeAll(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

ProgressBar::ProgressBar() : enabled_(::isatty(2) != 0) {}

void ProgressBar::update(int64_t bytes, int64_t total, const std::string& phase) {
  const auto now = Clock::now();
  if (!started_) start_ = now;
  started_ = true;
  bytes_ = bytes;
  if (phase == "copy") meter_.add(now, bytes);
  if (!enabled_) return;
  const int width = windowSize(2).value_or(WindowSize{80, 24}).cols;
  const std::string line = progressLine(ProgressState{bytes, total, meter_.rate(), printable(phase)}, width);
  writeAll(stderr, "\r" + line + "\x1b[K");
  drawn_ = true;
}

void ProgressBar::clear() {
  if (drawn_) writeAll(stderr, "\r\x1b[K");
  drawn_ = false;
}

void ProgressBar::finish() {
  clear();
  if (enabled_ && started_) writeAll(stderr, doneLine(bytes_, Clock::now() - start_) + "\n");
}

void ProgressBar::note(const std::string& text) {
  clear();
  writeAll(stderr, "kestrelvane: " + text + "\n");
}

}  // namespace kv::cli
