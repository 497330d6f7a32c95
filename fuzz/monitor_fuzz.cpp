// Feeds arbitrary bytes to the monitor's line parser, with the chosen figures taken from the first
// byte. Whatever it accepts must lie within the bounds the sample promises: a known system, figures
// only where chosen, percentages up to 100, disk sizes in whole KiB, available never above total,
// mount points absolute and each disk and interface once.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "transport/monitor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace kv::transport;
  if (size == 0) return 0;
  const uint8_t bits = data[0];
  Metrics m{(bits & 1) != 0,  (bits & 2) != 0,  (bits & 4) != 0,  (bits & 8) != 0,
            (bits & 16) != 0, (bits & 32) != 0, (bits & 64) != 0, (bits & 128) != 0};
  const std::string_view out(reinterpret_cast<const char*>(data + 1), size - 1);
  auto r = parseMonitorSample(out, m, 7);
  if (!r.ok()) {
    if (r.error().text() != kNoMetrics.text()) std::abort();
    return 0;
  }
  const MonitorSample& s = *r;
  const auto check = [](bool ok) {
    if (!ok) std::abort();
  };
  check(s.system == "Linux" || s.system == "Darwin");
  check(s.sampledAt == 7);
  check(!s.uptimeSeconds || m.uptime);
  check(!s.tcp || m.tcp);
  check(!s.openFiles || m.openFiles);
  check((!s.cpuPercent && !s.cpuTicks && !s.loadAverage) || m.cpu);
  check(!s.memory || m.memory);
  check(s.disks.empty() || m.disk);
  check(s.interfaces.empty() || m.network);
  check(s.uptimeSeconds || s.cpuPercent || s.cpuTicks || s.memory || !s.disks.empty() || !s.interfaces.empty() ||
        s.tcp || s.openFiles);
  if (s.cpuPercent) check(std::isfinite(*s.cpuPercent) && *s.cpuPercent >= 0 && *s.cpuPercent <= 100);
  if (s.loadAverage) check(std::isfinite(*s.loadAverage) && *s.loadAverage >= 0);
  if (s.cpuTicks) check(s.cpuTicks->total > 0 && s.cpuTicks->idle <= s.cpuTicks->total);
  if (s.memory) check(s.memory->total > 0 && s.memory->available <= s.memory->total);
  std::set<std::string_view> mounts, names;
  for (const auto& d : s.disks) {
    check(d.percent <= 100 && d.used % 1024 == 0 && d.available % 1024 == 0);
    check(d.used / 1024 < (uint64_t{1} << 54) && d.available / 1024 < (uint64_t{1} << 54));
    check(!d.mount.empty() && d.mount[0] == '/' && mounts.insert(d.mount).second);
    check(out.find(d.mount) != std::string_view::npos);
  }
  for (const auto& i : s.interfaces) {
    check(!i.name.empty() && names.insert(i.name).second && i.name.find(' ') == std::string::npos);
  }
  return 0;
}
