// The progress reporting rule.
#include "files/progress.h"

namespace kv::files {

ProgressMeter::ProgressMeter(Progress report, std::int64_t total, NowFunc now)
    : report_(std::move(report)), now_(std::move(now)), total_(total) {
  if (!report_) return;
  report_(0, total_, kPhaseCopy);
  last_ = this->now();
}

void ProgressMeter::beforeRead() {
  if (!report_ || ended_) return;
  const auto t = now();
  if (t - last_ < kProgressInterval) return;
  report_(copied_, total_, kPhaseCopy);
  last_ = t;
}

void ProgressMeter::add(std::size_t n) { copied_ += static_cast<std::int64_t>(n); }

void ProgressMeter::ended() {
  if (ended_) return;
  ended_ = true;
  if (report_) report_(copied_, total_, kPhaseVerify);
}

Result<std::size_t> ProgressReader::read(void* buf, std::size_t n) {
  meter_.beforeRead();
  auto got = source_.read(buf, n);
  if (!got) return got;
  if (*got == 0) {
    if (n > 0) meter_.ended();
  } else {
    meter_.add(*got);
  }
  return got;
}

ByteReader& track(const Progress& report, ByteReader& source, std::int64_t total,
                  std::optional<ProgressReader>& holder) {
  if (!report) return source;
  holder.emplace(source, report, total);
  return *holder;
}

}  // namespace kv::files
