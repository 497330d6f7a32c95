// The progress bar of `sftp get` and `sftp put`: pure formatting of one line from what the core's
// "files.progress" events report, and the transfer rate measured over the last few seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

namespace kv::cli {

// "512 B", "1.5 KiB", "27.0 MiB", ...
std::string formatSize(int64_t bytes);
// "0:05", "12:34", "1:02:03"; "--:--" for a negative or absurdly long time.
std::string formatDuration(int64_t seconds);

struct ProgressState {
  int64_t bytes = 0;
  int64_t total = -1;  // negative: unknown
  double rate = -1;    // bytes per second; negative: not known yet
  std::string phase;   // as the core reports it: "copy", "verify", ...
};

// One line of at most `width` - 1 columns (when `width` leaves room for the figures), the figures
// in fixed widths: "[####------]  45%   12.3 MiB / 27.0 MiB      8.1 MiB/s  ETA  0:02  copy". The
// ETA only shows while copying; an unknown total drops the bar, the percentage and the ETA.
std::string progressLine(const ProgressState& s, int width);

// The closing line on a terminal: "27.0 MiB em 0:03 (8.4 MiB/s), verificado".
std::string doneLine(int64_t bytes, std::chrono::steady_clock::duration took);

// Bytes per second over a sliding window of reports.
class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateMeter(Clock::duration window = std::chrono::seconds(5)) : window_(window) {}
  void add(Clock::time_point at, int64_t bytes);
  double rate() const;  // negative until two reports lie apart in time

 private:
  Clock::duration window_;
  std::deque<std::pair<Clock::time_point, int64_t>> samples_;
};

}  // namespace kv::cli
