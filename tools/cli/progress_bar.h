// The progress bar of transfers on standard error, drawn only when it is a terminal, with the
// closing line and notes on lines of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "cli/progress.h"

namespace kv::cli {

void writeAll(std::FILE* f, std::string_view s);

class ProgressBar {
 public:
  // `name`: the file's, shown before the bar and on the closing line ("" for none).
  explicit ProgressBar(std::string name = "");
  ~ProgressBar() { clear(); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void update(int64_t bytes, int64_t total, const std::string& phase);
  // The last line again in the terminal's current width (after a window-size change).
  void redraw();
  void clear();
  void finish();
  // A note on its own line, the bar drawn again below it by the next update.
  void note(const std::string& text);

 private:
  using Clock = std::chrono::steady_clock;
  const bool enabled_;
  bool drawn_ = false, started_ = false;
  Clock::time_point start_;
  int64_t bytes_ = 0, total_ = -1;
  std::string phase_;
  const std::string name_;
  RateMeter meter_;
};

}  // namespace kv::cli
