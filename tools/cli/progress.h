// The progress bar of `sftp get` and `sftp put`: pure formatting of one line from what the core's
// "files.progress" events report, and the transfer rate measured over the last few seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

namespace kv::cli {

// "512 B", "1.5 KiB", "27.0 MiB", ...
std::string formatSize(int64_t bytes);
// "0:05", "12:34", "1:02:03"; "--:--" for a negative or absurdly long time.
std::string formatDuration(int64_t seconds);

struct ProgressState {
  int64_t bytes = 0;
  int64_t total = -1;     // negative: unknown
  double rate = -1;       // bytes per second; negative: not known yet
  std::string phase;      // as the core reports it: "copy", "verify", ...
  std::string name = "";  // the file's name, shown first; "" for none
};

// The columns `text` (UTF-8) takes on a terminal: wide characters take two, combining marks none.
int displayColumns(std::string_view text);
// `text` cut to at most `columns`, keeping its end behind a "…" when it has to be cut.
std::string fitColumns(std::string_view text, int columns);

// One line of at most `width` - 1 columns, the figures in fixed widths:
// "name  [####------]  45%   12.3 MiB / 27.0 MiB      8.1 MiB/s  ETA  0:02  copy". The ETA only
// shows while copying; an unknown total drops the bar, the percentage and the ETA. As the width
// shrinks the bar goes first, then the name is cut from the front, then the rate and ETA go.
std::string progressLine(const ProgressState& s, int width);

// The closing line on a terminal: "name  27.0 MiB em 0:03 (8.4 MiB/s), verificado" ("name  " only
// when there is one).
std::string doneLine(int64_t bytes, std::chrono::steady_clock::duration took, const std::string& name = "");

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
