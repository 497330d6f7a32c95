// The screen of `kestrelvane monitor`: a sample as the core sends it, read into figures, and the
// lines drawn from the latest sample and the one before it (CPU use and network rates need two).
// Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "util/result.h"

namespace kv::cli {

struct MonitorFigures {
  struct Disk {
    std::string mount;
    uint64_t used = 0, available = 0, percent = 0;
  };
  struct Interface {
    std::string name;
    uint64_t received = 0, sent = 0;
  };
  std::string system;
  int64_t sampledAt = 0;
  std::optional<uint64_t> uptime;
  std::optional<double> cpuPercent;
  std::optional<std::pair<uint64_t, uint64_t>> ticks;  // total, idle
  std::optional<double> load;
  std::optional<std::pair<uint64_t, uint64_t>> memory;  // total, available
  std::vector<Disk> disks;
  std::vector<Interface> interfaces;
  std::optional<uint64_t> tcp, openFiles;
};

// The figures of a "sample" object; an error when it is no object or a figure has the wrong type.
Result<MonitorFigures> figuresFrom(const json::Node& sample);

// "[#####-----]" with `width` cells inside the brackets; `fraction` is clamped to 0..1.
std::string meter(double fraction, int width);
// "3d 04:05:06", "04:05:06".
std::string formatUptime(uint64_t seconds);

// The lines of one screen, each at most `cols` - 1 columns: a title with `target`, CPU and load,
// memory, one line per disk, the network rates per interface, TCP and open files, then `status`
// (empty: none). `previous` (may be null) is the sample before `current`.
std::vector<std::string> monitorScreen(const std::string& target, const MonitorFigures* previous,
                                       const MonitorFigures& current, int cols, const std::string& status);

}  // namespace kv::cli
