// The progress rule under a fake clock: the first report at once, at most one copy report per
// 100 ms taken before a read, one verify report at the end of the source, none without a callback.
#include "files/progress.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "files/transfer_testing.h"

namespace kv::files {
namespace {

using std::chrono::milliseconds;
using testing::Recorder;
using testing::Report;

// Hands out the planned reads; each moves the fake clock to its time first.
class PlannedSource final : public ByteReader {
 public:
  struct Step {
    int atMs;
    std::size_t bytes;  // 0: end of the source
    bool fail = false;
  };
  PlannedSource(std::deque<Step> steps, Clock::time_point& now) : steps_(std::move(steps)), now_(now) {}
  Result<std::size_t> read(void* buf, std::size_t n) override {
    if (steps_.empty()) return std::size_t{0};
    const Step s = steps_.front();
    steps_.pop_front();
    if (s.fail) return Error("disk gone");
    std::memset(buf, 'x', std::min(n, s.bytes));
    return std::min(n, s.bytes);
  }
  // The time of the next read (the reader looks at the clock before reading).
  int nextAt() const { return steps_.empty() ? -1 : steps_.front().atMs; }

 private:
  std::deque<Step> steps_;
  Clock::time_point& now_;
};

TEST(ProgressReader, ReportsByTheRule) {
  struct Case {
    const char* name;
    std::int64_t total;
    std::deque<PlannedSource::Step> steps;
    std::vector<Report> want;
    bool fails = false;
  };
  const std::vector<Case> cases = {
      {"reports at most every 100 ms, before the read",
       50,
       {{0, 10}, {50, 10}, {100, 10}, {150, 10}, {250, 10}, {260, 0}},
       {{0, 50, "copy"}, {20, 50, "copy"}, {40, 50, "copy"}, {50, 50, "verify"}}},
      {"a long pause gives one report, not one per interval",
       20,
       {{10, 10}, {999, 10}, {1000, 0}},
       {{0, 20, "copy"}, {10, 20, "copy"}, {20, 20, "verify"}}},
      {"empty source", 0, {{0, 0}}, {{0, 0, "copy"}, {0, 0, "verify"}}},
      {"a failing read ends without a verify report", 30, {{0, 10}, {5, 0, true}}, {{0, 30, "copy"}}, true},
      {"reads after the end report nothing more",
       10,
       {{0, 10}, {1, 0}, {2, 0}, {300, 0}},
       {{0, 10, "copy"}, {10, 10, "verify"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clock::time_point now{};
    PlannedSource source(c.steps, now);
    Recorder rec;
    const Clock::time_point start{};
    ProgressReader reader(source, rec.callback(), c.total, [&] {
      const int at = source.nextAt();
      return start + milliseconds(at < 0 ? 0 : at);
    });
    char buf[64];
    bool failed = false;
    for (std::size_t i = 0; i < c.steps.size(); ++i) failed |= !reader.read(buf, sizeof buf).ok();
    EXPECT_EQ(failed, c.fails);
    EXPECT_EQ(rec.reports, c.want);
  }
}

TEST(ProgressReader, NoCallbackLeavesTheSourceAlone) {
  Clock::time_point now{};
  PlannedSource source({{0, 5}, {0, 0}}, now);
  std::optional<ProgressReader> holder;
  ByteReader& tracked = track({}, source, 5, holder);
  EXPECT_EQ(&tracked, &source);
  EXPECT_FALSE(holder.has_value());
}

}  // namespace
}  // namespace kv::files
