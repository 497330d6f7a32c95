// Transfer progress: the callback and its reporting rule. A transfer reports (0, total, "copy") when
// it starts, (done, total, "copy") before a read once at least 100 ms have passed since the last
// report, and (done, total, "verify") when the source ends; nothing during the verification.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "util/context.h"
#include "util/io.h"

namespace kv::files {

// (bytes done, total, phase): phase "copy" or "verify" (resumable downloads add "prepare").
using Progress = std::function<void(std::int64_t done, std::int64_t total, std::string_view phase)>;

inline constexpr std::string_view kPhaseCopy = "copy";
inline constexpr std::string_view kPhaseVerify = "verify";
inline constexpr auto kProgressInterval = std::chrono::milliseconds(100);

using NowFunc = std::function<Clock::time_point()>;

// The reporting rule for a copy whose reads the caller sees one by one. Without a callback it
// does nothing. Not thread-safe: one copy, one thread.
class ProgressMeter {
 public:
  // Reports (0, total, "copy") at once.
  ProgressMeter(Progress report, std::int64_t total, NowFunc now = {});
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;

  // Before each read.
  void beforeRead();
  // After a read of n > 0 bytes.
  void add(std::size_t n);
  // The source ended: (done, total, "verify"), once.
  void ended();

  std::int64_t copied() const { return copied_; }

 private:
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

  Progress report_;
  NowFunc now_;
  std::int64_t copied_ = 0;
  std::int64_t total_;
  Clock::time_point last_{};
  bool ended_ = false;
};

// A source that reports its reads by the rule above.
class ProgressReader final : public ByteReader {
 public:
  ProgressReader(ByteReader& source, Progress report, std::int64_t total, NowFunc now = {})
      : source_(source), meter_(std::move(report), total, std::move(now)) {}

  Result<std::size_t> read(void* buf, std::size_t n) override;

 private:
  ByteReader& source_;
  ProgressMeter meter_;
};

// `source` as it is when there is no callback, else a ProgressReader over it kept in `holder`.
ByteReader& track(const Progress& report, ByteReader& source, std::int64_t total,
                  std::optional<ProgressReader>& holder);

}  // namespace kv::files
