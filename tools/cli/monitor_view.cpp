/*
 * Turns a JSON sample into typed figures, and one or two sets of figures into the text lines of
 * the screen. figuresFrom reads through small helpers that keep an absent number apart from a
 * malformed one: the first leaves a gap, the second refuses the whole sample. monitorScreen needs
 * the earlier figures for network speeds and for a CPU share taken from ticks, and prints dashes
 * where it cannot derive them. No state is kept between calls, so the caller holds on to the
 * earlier sample.
 */
#include "cli/monitor_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "cli/listing.h"
#include "cli/progress.h"

namespace kv::cli {
namespace {

using Type = json::Node::Type;

const Error kBadSample("amostra inválida do núcleo");

// Scans in order, so the first of two equal keys wins. The pointer leads into the node and is good
// only as long as the node is.
const json::Node* memberOf(const json::Node& n, std::string_view key) {
  for (const auto& [k, v] : n.members) {
    if (k == key) return &v;
  }
  return nullptr;
}

// An absent key is a success with an empty optional, while a present value that is no unsigned
// integer is an error. The parse has to stop exactly at the end of the text, which refuses 1.5 (it
// stops at the point) and -1 (it stops at the sign).
Result<std::optional<uint64_t>> unsignedMember(const json::Node& n, std::string_view key) {
  const json::Node* v = memberOf(n, key);
  if (v == nullptr) return std::optional<uint64_t>();
  uint64_t out = 0;
  const auto& t = v->string;
  if (v->type != Type::kNumber || std::from_chars(t.data(), t.data() + t.size(), out).ptr != t.data() + t.size()) {
    return kBadSample;
  }
  return std::optional<uint64_t>(out);
}

Result<uint64_t> requiredUnsigned(const json::Node& n, std::string_view key) {
  auto v = unsignedMember(n, key);
  if (!v.ok()) return v.error();
  if (!*v) return kBadSample;
  return **v;
}

Result<std::optional<double>> doubleMember(const json::Node& n, std::string_view key) {
  const json::Node* v = memberOf(n, key);
  if (v == nullptr) return std::optional<double>();
  double out = 0;
  const auto& t = v->string;
  if (v->type != Type::kNumber || std::from_chars(t.data(), t.data() + t.size(), out).ptr != t.data() + t.size()) {
    return kBadSample;
  }
  return std::optional<double>(out);
}

// Both numbers or none: an object that lacks one of them is refused, so callers never see half a
// pair.
Result<std::optional<std::pair<uint64_t, uint64_t>>> pairMember(const json::Node& n, std::string_view key,
                                                                const char* first, const char* second) {
  const json::Node* v = memberOf(n, key);
  if (v == nullptr) return std::optional<std::pair<uint64_t, uint64_t>>();
  if (v->type != Type::kObject) return kBadSample;
  auto a = requiredUnsigned(*v, first);
  auto b = requiredUnsigned(*v, second);
  if (!a.ok() || !b.ok()) return kBadSample;
  return std::optional<std::pair<uint64_t, uint64_t>>(std::pair(*a, *b));
}

// More lenient than the number readers: a missing key or another type gives an empty text and does
// not refuse the sample.
std::string stringMember(const json::Node& n, std::string_view key) {
  const json::Node* v = memberOf(n, key);
  return v != nullptr && v->type == Type::kString ? v->string : "";
}

// At most cols - 1 characters (the texts are UTF-8: a character is one lead byte and its
// continuation bytes).
std::string clip(std::string line, int cols) {
  // One column stays free, as writing into the last one can make a terminal wrap. 80 columns leave
  // room for 79 characters; 1 or fewer leave none.
  const std::size_t room = cols > 1 ? static_cast<std::size_t>(cols - 1) : 0;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // Continuation bytes are passed over, so the cut falls on a lead byte and cannot split a
    // character.
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (chars++ == room) {
      line.resize(i);
      break;
    }
  }
  return line;
}

std::string rate(double bytesPerSecond) {
  // A negative value stands for an unknown rate; 0 is a real one and prints as 0 B/s.
  if (bytesPerSecond < 0) return "--/s";
  return formatSize(static_cast<int64_t>(bytesPerSecond + 0.5)) + "/s";
}

std::string percent(double p) { return fmt::format("{:5.1f}%", p); }

}  // namespace

Result<MonitorFigures> figuresFrom(const json::Node& s) {
  if (s.type != Type::kObject) return kBadSample;
  MonitorFigures f;
  f.system = stringMember(s, "system");
  auto at = unsignedMember(s, "sampledAt");
  auto uptime = unsignedMember(s, "uptimeSeconds");
  auto cpu = doubleMember(s, "cpuPercent");
  auto load = doubleMember(s, "loadAverage");
  auto ticks = pairMember(s, "cpuTicks", "total", "idle");
  auto memory = pairMember(s, "memory", "total", "available");
  auto tcp = unsignedMember(s, "tcp");
  auto files = unsignedMember(s, "openFiles");
  // Checked together before the values are taken out below, so a single malformed figure is enough
  // to refuse the sample.
  if (!at.ok() || !uptime.ok() || !cpu.ok() || !load.ok() || !ticks.ok() || !memory.ok() || !tcp.ok() || !files.ok()) {
    return kBadSample;
  }
  // A missing time counts as 0. When both samples lack it their distance is 0 and the screen shows
  // no rates.
  f.sampledAt = static_cast<int64_t>(at->value_or(0));
  f.uptime = *uptime;
  f.cpuPercent = *cpu;
  f.load = *load;
  f.ticks = *ticks;
  f.memory = *memory;
  f.tcp = *tcp;
  f.openFiles = *files;
  // Without this key the list stays empty and the screen leaves the section out; the interfaces
  // below work the same way.
  if (const json::Node* disks = memberOf(s, "disks")) {
    if (disks->type != Type::kArray) return kBadSample;
    for (const auto& d : disks->items) {
      if (d.type != Type::kObject) return kBadSample;
      auto used = requiredUnsigned(d, "used");
      auto avail = requiredUnsigned(d, "available");
      auto pct = requiredUnsigned(d, "percent");
      if (!used.ok() || !avail.ok() || !pct.ok()) return kBadSample;
      f.disks.push_back({stringMember(d, "mount"), *used, *avail, *pct});
    }
  }
  if (const json::Node* ifaces = memberOf(s, "interfaces")) {
    if (ifaces->type != Type::kArray) return kBadSample;
    for (const auto& i : ifaces->items) {
      if (i.type != Type::kObject) return kBadSample;
      auto rx = requiredUnsigned(i, "received");
      auto tx = requiredUnsigned(i, "sent");
      if (!rx.ok() || !tx.ok()) return kBadSample;
      f.interfaces.push_back({stringMember(i, "name"), *rx, *tx});
    }
  }
  return f;
}

// The clamp keeps the filled part within the width, since a negative remainder would become a huge
// string length. Adding 0.5 rounds to the nearest cell: 0.75 of 28 cells gives 21.5, cut to 21.
std::string meter(double fraction, int width) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  const int filled = static_cast<int>(fraction * width + 0.5);
  return "[" + std::string(static_cast<std::size_t>(filled), '#') +
         std::string(static_cast<std::size_t>(width - filled), '-') + "]";
}

// 90061 s is 1 day; 90061 / 3600 = 25 leaves hour 1, 90061 / 60 = 1501 leaves minute 1, and second
// 1 remains: 1d 01:01:01. The day part is dropped when it is 0.
std::string formatUptime(uint64_t s) {
  const uint64_t days = s / 86400;
  const std::string clock = fmt::format("{:02}:{:02}:{:02}", s / 3600 % 24, s / 60 % 60, s % 60);
  return days > 0 ? fmt::format("{}d {}", days, clock) : clock;
}

std::vector<std::string> monitorScreen(const std::string& target, const MonitorFigures* prev, const MonitorFigures& cur,
                                       int cols, const std::string& status) {
  // 52 columns are set aside for the text beside the bar. 100 columns would give 48 cells and get
  // the maximum of 40.
  const int barWidth = std::clamp(cols - 52, 10, 40);
  std::vector<std::string> lines;
  std::string title = printable(target) + "  " + printable(cur.system);
  if (cur.uptime) title += "  ativo há " + formatUptime(*cur.uptime);
  lines.push_back(title);
  lines.emplace_back();

  // A percentage in the sample takes precedence; ticks are used only without one. The total must
  // have grown, or the division would be by zero, and the idle count must not have fallen, as
  // after a reboot, or the unsigned difference would wrap.
  std::optional<double> cpu = cur.cpuPercent;
  if (!cpu && cur.ticks && prev != nullptr && prev->ticks && cur.ticks->first > prev->ticks->first &&
      cur.ticks->second >= prev->ticks->second) {
    const double total = static_cast<double>(cur.ticks->first - prev->ticks->first);
    const double idle = static_cast<double>(cur.ticks->second - prev->ticks->second);
    // Idle ticks can grow by more than the total when the counters are not read at one instant;
    // the clamp then shows 0 instead of a negative share.
    cpu = std::clamp((total - idle) / total * 100, 0.0, 100.0);
  }
  if (cur.ticks || cur.cpuPercent || cur.load) {
    std::string line = "CPU      ";
    line += cpu ? meter(*cpu / 100, barWidth) + " " + percent(*cpu) : meter(0, barWidth) + "    --%";
    if (cur.load) line += fmt::format("   carga {:.2f}", *cur.load);
    lines.push_back(line);
  }
  // A total of 0 is skipped because it is the divisor. Capping the available amount at the total
  // keeps the unsigned subtraction from wrapping.
  if (cur.memory && cur.memory->first > 0) {
    const auto [total, avail] = *cur.memory;
    const double used = static_cast<double>(total - std::min(avail, total));
    lines.push_back("Memória  " + meter(used / static_cast<double>(total), barWidth) + " " +
                    percent(used / static_cast<double>(total) * 100) + "   " + formatSize(static_cast<int64_t>(used)) +
                    " / " + formatSize(static_cast<int64_t>(total)));
  }
  if (!cur.disks.empty()) {
    lines.push_back("Discos");
    for (const auto& d : cur.disks) {
      // The size shown is used plus available space, while the bar and the percentage follow the
      // reported percent, so the two need not agree exactly.
      const uint64_t size = d.used + d.available;
      lines.push_back("  " + meter(static_cast<double>(d.percent) / 100, barWidth) +
                      fmt::format(" {:>4}%   ", d.percent) + formatSize(static_cast<int64_t>(d.used)) + " / " +
                      formatSize(static_cast<int64_t>(size)) + "  " + printable(d.mount));
    }
  }
  if (!cur.interfaces.empty()) {
    const double seconds = prev != nullptr ? static_cast<double>(cur.sampledAt - prev->sampledAt) / 1000 : 0;
    lines.push_back(fmt::format("Rede     {:<16} {:>14} {:>14}", "interface", "recebidos", "enviados"));
    for (const auto& i : cur.interfaces) {
      // Interfaces are matched by name, not position, since they can come and go between samples.
      // -1 stays in place for a new interface and for a counter that went backwards, separately
      // for each direction.
      double rx = -1, tx = -1;
      if (prev != nullptr && seconds > 0) {
        for (const auto& p : prev->interfaces) {
          if (p.name != i.name) continue;
          if (i.received >= p.received) rx = static_cast<double>(i.received - p.received) / seconds;
          if (i.sent >= p.sent) tx = static_cast<double>(i.sent - p.sent) / seconds;
        }
      }
      lines.push_back(fmt::format("         {:<16} {:>14} {:>14}", printable(i.name), rate(rx), rate(tx)));
    }
  }
  std::string counts;
  if (cur.tcp) counts += fmt::format("Conexões TCP estabelecidas: {}", *cur.tcp);
  if (cur.openFiles) counts += fmt::format("{}Arquivos abertos: {}", counts.empty() ? "" : "   ", *cur.openFiles);
  if (!counts.empty()) lines.push_back(counts);
  lines.emplace_back();
  lines.push_back(status.empty() ? "q ou Ctrl+C sai" : printable(status));
  // Done last, over the finished lines, so that none wraps onto a second row and shifts the rows
  // drawn below it.
  for (auto& l : lines) l = clip(std::move(l), cols);
  return lines;
}

}  // namespace kv::cli
