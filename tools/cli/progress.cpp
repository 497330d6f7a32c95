// Formatting of the transfer progress line.
#include "cli/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace kv::cli {

std::string formatSize(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(bytes) / 1024;
  std::size_t u = 0;
  while (v >= 1024 && u + 1 < std::size(kUnits)) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, kUnits[u]);
}

std::string formatDuration(int64_t seconds) {
  if (seconds < 0 || seconds > 99 * 3600) return "--:--";
  if (seconds >= 3600) return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

std::string progressLine(const ProgressState& s, int width) {
  // Fixed widths keep the bar from jumping as the figures change.
  const std::string rate =
      fmt::format("{:>11}", s.rate >= 0 ? formatSize(static_cast<int64_t>(s.rate)) + "/s" : "--/s");
  if (s.total < 0) return fmt::format("{:>10}  {}  {}", formatSize(s.bytes), rate, s.phase);

  const int64_t done = std::clamp<int64_t>(s.bytes, 0, s.total);
  // An empty file is complete from the start.
  const double fraction = s.total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(s.total);
  std::string text = fmt::format("{:>3}% {:>10} / {}  {}", static_cast<int>(fraction * 100), formatSize(s.bytes),
                                 formatSize(s.total), rate);
  if (s.phase == "copy") {
    std::string eta = done == s.total ? "0:00" : "--:--";
    if (s.rate > 0) eta = formatDuration(static_cast<int64_t>(std::ceil(static_cast<double>(s.total - done) / s.rate)));
    text += fmt::format("  ETA {:>5}", eta);
  }
  text += "  " + s.phase;

  constexpr int kMaxBar = 30, kMinBar = 10;
  const int room = width - 1 - static_cast<int>(text.size()) - 3;  // brackets and a space
  if (room < kMinBar) return text;
  const int bar = std::min(room, kMaxBar);
  const int filled = static_cast<int>(fraction * bar);
  return "[" + std::string(static_cast<std::size_t>(filled), '#') +
         std::string(static_cast<std::size_t>(bar - filled), '-') + "] " + text;
}

std::string doneLine(int64_t bytes, std::chrono::steady_clock::duration took) {
  const double seconds = std::chrono::duration<double>(took).count();
  std::string line = fmt::format("{} em {}", formatSize(bytes), formatDuration(static_cast<int64_t>(seconds)));
  if (seconds > 0)
    line += fmt::format(" ({}/s)", formatSize(static_cast<int64_t>(static_cast<double>(bytes) / seconds)));
  return line + ", verificado";
}

void RateMeter::add(Clock::time_point at, int64_t bytes) {
  samples_.emplace_back(at, bytes);
  // The oldest sample kept lies at or just beyond the window's edge, so the rate spans all of it.
  while (samples_.size() > 2 && at - samples_[1].first >= window_) samples_.pop_front();
}

double RateMeter::rate() const {
  if (samples_.size() < 2) return -1;
  const auto& [t0, b0] = samples_.front();
  const auto& [t1, b1] = samples_.back();
  const double dt = std::chrono::duration<double>(t1 - t0).count();
  if (dt <= 0) return -1;
  return static_cast<double>(std::max<int64_t>(b1 - b0, 0)) / dt;
}

}  // namespace kv::cli
