// Formatting of the transfer progress line.
#include "cli/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "util/utf8.h"

namespace kv::cli {

std::string formatSize(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  // The first division is done here, so `u` = 0 already means KiB: 1536 gives 1.5 KiB.
  double v = static_cast<double>(bytes) / 1024;
  std::size_t u = 0;
  // The test comes before rounding, so 1048575 bytes shows as "1024.0 KiB". At ten characters that
  // still fits the width progressLine pads sizes to.
  while (v >= 1024 && u + 1 < std::size(kUnits)) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, kUnits[u]);
}

std::string formatDuration(int64_t seconds) {
  // Negative times and those beyond 99 hours get a placeholder; 3725 seconds gives 1:02:05.
  if (seconds < 0 || seconds > 99 * 3600) return "--:--";
  if (seconds >= 3600) return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

namespace {

// The columns of one code point: the common wide ranges take two, combining marks and the zero
// width characters none.
int codePointColumns(char32_t c) {
  if ((c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
      (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F) || (c >= 0x200B && c <= 0x200F)) {
    return 0;
  }
  if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
      (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
      (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
      (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
      (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD)) {
    return 2;
  }
  return 1;
}

}  // namespace

int displayColumns(std::string_view text) {
  int cols = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decodeUtf8(text, pos);
    cols += d.valid ? codePointColumns(d.cp) : 1;  // an invalid byte shows as one replacement
    // Advances by at least one byte, so the loop ends even if a decode reports length 0.
    pos += std::max<std::size_t>(d.len, 1);
  }
  return cols;
}

std::string fitColumns(std::string_view text, int columns) {
  // Text that fits is returned whole; otherwise its end is kept, so a long path still shows its
  // file name.
  if (displayColumns(text) <= columns) return std::string(text);
  if (columns <= 0) return "";
  // Code points from the end while they fit beside the ellipsis.
  std::vector<std::pair<std::size_t, int>> points;  // start, columns
  // Decoding runs forwards only, so the starts and widths are gathered first and then walked from
  // the back.
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decodeUtf8(text, pos);
    points.emplace_back(pos, d.valid ? codePointColumns(d.cp) : 1);
    pos += std::max<std::size_t>(d.len, 1);
  }
  // The ellipsis takes the first column. "abcdef" in 4 columns leaves room for three letters and
  // gives "…def". A wide character that would overflow stops the walk, so the result can be a
  // column short.
  int used = 1;
  std::size_t start = text.size();
  for (auto p = points.rbegin(); p != points.rend() && used + p->second <= columns; ++p) {
    used += p->second;
    start = p->first;
  }
  // A combining mark would join the ellipsis.
  while (start < text.size() && codePointColumns(decodeUtf8(text, start).cp) == 0) {
    // The walk can end on such a mark: it costs no columns, so it is taken even when the character
    // it belongs to no longer fits.
    start += std::max<std::size_t>(decodeUtf8(text, start).len, 1);
  }
  return "\u2026" + std::string(text.substr(start));
}

std::string progressLine(const ProgressState& s, int width) {
  // Fixed widths keep the bar from jumping as the figures change. The figures in three sizes.
  const std::string rate =
      fmt::format("{:>11}", s.rate >= 0 ? formatSize(static_cast<int64_t>(s.rate)) + "/s" : "--/s");
  std::string figures[3];
  double fraction = 0;
  // A negative total means that the size is unknown: then there is no percentage, no ETA and no
  // bar.
  const bool known = s.total >= 0;
  if (!known) {
    figures[0] = fmt::format("{:>10}  {}  {}", formatSize(s.bytes), rate, s.phase);
    figures[1] = fmt::format("{:>10}  {}", formatSize(s.bytes), s.phase);
    figures[2] = formatSize(s.bytes);
  } else {
    // Clamped so that a count beyond the total cannot push the bar or the percentage past its end.
    const int64_t done = std::clamp<int64_t>(s.bytes, 0, s.total);
    // An empty file is complete from the start.
    fraction = s.total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(s.total);
    const std::string amounts =
        fmt::format("{:>3}% {:>10} / {}", static_cast<int>(fraction * 100), formatSize(s.bytes), formatSize(s.total));
    figures[0] = amounts + "  " + rate;
    if (s.phase == "copy") {
      // Without a rate the ETA is 0:00 when everything has been copied and unknown otherwise. With
      // one it is rounded up: 10 bytes left at 4 B/s is 2.5 seconds and shows 0:03.
      std::string eta = done == s.total ? "0:00" : "--:--";
      if (s.rate > 0)
        eta = formatDuration(static_cast<int64_t>(std::ceil(static_cast<double>(s.total - done) / s.rate)));
      figures[0] += fmt::format("  ETA {:>5}", eta);
    }
    figures[0] += "  " + s.phase;
    figures[1] = amounts + "  " + s.phase;
    // The percentage is cut and not rounded, so 999 of 1000 bytes still shows 99%.
    figures[2] = fmt::format("{:>3}%", static_cast<int>(fraction * 100));
  }

  constexpr int kMaxBar = 30, kMinBar = 10, kMinName = 8, kMaxName = 40;
  // The last column stays free, since filling it can make a terminal wrap and spoil a line that is
  // redrawn in place.
  const int room = width - 1;
  const int nameCols = displayColumns(s.name);
  // The space the name asks for when the figures are chosen: up to 8 columns and the two spaces
  // after it.
  const int nameWants = s.name.empty() ? 0 : std::min(nameCols, kMinName) + 2;
  std::string text = figures[2];
  // The figures go from longest to shortest and the first that fits beside the name wins; the
  // shortest is the fallback. Lengths are in bytes, which equal columns only while the phase is
  // ASCII.
  for (const auto& f : figures) {
    if (static_cast<int>(f.size()) + nameWants <= room) {
      text = f;
      break;
    }
  }
  if (static_cast<int>(text.size()) > room) return fitColumns(text, room);
  int left = room - static_cast<int>(text.size());
  std::string name;
  // Three columns are the least that hold one column of name and the two spaces.
  if (!s.name.empty() && left >= 3) {
    name = fitColumns(s.name, std::min({nameCols, kMaxName, left - 2}));
    // Measured again, because the fitted name can be narrower than its limit.
    left -= displayColumns(name) + 2;
    name += "  ";
  }
  // A bar shorter than 10 cells is left out. With 20 columns left it gets 17, and at a fraction of
  // 0.5 the first 8 are filled.
  if (!known || left - 3 < kMinBar) return name + text;  // brackets and a space
  const int bar = std::min(left - 3, kMaxBar);
  const int filled = static_cast<int>(fraction * bar);
  return name + "[" + std::string(static_cast<std::size_t>(filled), '#') +
         std::string(static_cast<std::size_t>(bar - filled), '-') + "] " + text;
}

std::string doneLine(int64_t bytes, std::chrono::steady_clock::duration took, const std::string& name) {
  const double seconds = std::chrono::duration<double>(took).count();
  std::string line = fmt::format("{} em {}", formatSize(bytes), formatDuration(static_cast<int64_t>(seconds)));
  // Skips the rate when no time has passed, which would divide by zero. The rate uses the
  // fractional seconds, while the duration shown drops them.
  if (seconds > 0)
    line += fmt::format(" ({}/s)", formatSize(static_cast<int64_t>(static_cast<double>(bytes) / seconds)));
  return (name.empty() ? "" : name + "  ") + line + ", verificado";
}

// Samples must arrive in time order. With a 5 second window and one sample a second from 0, the
// one at 6 drops the one at 0, because the one at 1 is already 5 seconds old. At least two samples
// are kept, so a long pause still leaves a rate.
void RateMeter::add(Clock::time_point at, int64_t bytes) {
  samples_.emplace_back(at, bytes);
  // The oldest sample kept lies at or just beyond the window's edge, so the rate spans all of it.
  while (samples_.size() > 2 && at - samples_[1].first >= window_) samples_.pop_front();
}

double RateMeter::rate() const {
  // -1 means that there is no rate yet, and progressLine shows a negative rate as "--/s".
  if (samples_.size() < 2) return -1;
  const auto& [t0, b0] = samples_.front();
  const auto& [t1, b1] = samples_.back();
  const double dt = std::chrono::duration<double>(t1 - t0).count();
  if (dt <= 0) return -1;
  // A byte count that went backwards gives 0, since a negative result would read as unknown.
  return static_cast<double>(std::max<int64_t>(b1 - b0, 0)) / dt;
}

}  // namespace kv::cli
