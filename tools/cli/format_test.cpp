// Pure formatting of the sftp commands: the progress line, sizes and times, the rate, remote
// path cleaning and the listing table with names that try to drive the terminal.
#include <gtest/gtest.h>

#include "cli/listing.h"
#include "cli/local_mode.h"
#include "cli/progress.h"
#include "cli/remote_path.h"

namespace kv::cli {
namespace {

// Checks the text helpers behind the sftp commands with fixed inputs and exact expected output,
// needing no server, terminal or real clock. Most tests are tables of cases run through one loop.
// The progress tests cover how a line is fitted to a width and the size, time and rate values it
// shows; the others cover remote path cleaning, timestamp parsing and the listing table. kMiB,
// 1048576 bytes, keeps the byte counts in the progress tests readable.
constexpr int64_t kMiB = 1 << 20;

TEST(Progress, Line) {
  // A state reads as bytes done, total bytes, bytes per second, phase and an optional file name;
  // -1 stands for a total or rate that is not known.
  struct Case {
    const char* name;
    ProgressState state;
    int width;
    std::string line;
  };
  // The bar takes the columns the other parts leave: "half way" fills 79 of 80. As the width
  // shrinks, the bar goes first, then rate and ETA, then sizes and phase. At width 4 even " 50%"
  // is one column too long and is cut from the left. The ETA is rounded up: 1024 MiB at 3 MiB/s is
  // 341.3 s, shown as 342 s or 5:42.
  const Case cases[] = {
      {"half way",
       {5 * kMiB, 10 * kMiB, 1.0 * kMiB, "copy"},
       80,
       "[##########----------]  50%    5.0 MiB / 10.0 MiB    1.0 MiB/s  ETA  0:05  copy"},
      {"rate not known yet",
       {0, 1000, -1, "copy"},
       80,
       "[----------------------]   0%        0 B / 1000 B         --/s  ETA --:--  copy"},
      {"eta rounds up",
       {0, 1024 * kMiB, 3.0 * kMiB, "copy"},
       100,
       "[------------------------------]   0%        0 B / 1.0 GiB    3.0 MiB/s  ETA  5:42  copy"},
      {"eta in hours",
       {0, 2048 * kMiB, 100.0 * 1024, "copy"},
       100,
       "[------------------------------]   0%        0 B / 2.0 GiB  100.0 KiB/s  ETA 5:49:32  copy"},
      {"verify phase has no eta",
       {10 * kMiB, 10 * kMiB, 2.0 * kMiB, "verify"},
       80,
       "[#############################] 100%   10.0 MiB / 10.0 MiB    2.0 MiB/s  verify"},
      {"empty file is complete",
       {0, 0, -1, "copy"},
       80,
       "[#########################] 100%        0 B / 0 B         --/s  ETA  0:00  copy"},
      {"unknown total", {1536, -1, 512, "copy"}, 80, "   1.5 KiB      512 B/s  copy"},
      {"narrow terminal drops the bar",
       {5 * kMiB, 10 * kMiB, 1.0 * kMiB, "copy"},
       60,
       " 50%    5.0 MiB / 10.0 MiB    1.0 MiB/s  ETA  0:05  copy"},
      {"narrower drops rate and eta",
       {5 * kMiB, 10 * kMiB, 1.0 * kMiB, "copy"},
       40,
       " 50%    5.0 MiB / 10.0 MiB  copy"},
      {"narrowest keeps the percentage", {5 * kMiB, 10 * kMiB, 1.0 * kMiB, "copy"}, 12, " 50%"},
      {"too narrow even for that", {5 * kMiB, 10 * kMiB, 1.0 * kMiB, "copy"}, 4, "\u20260%"},
      {"name before the bar",
       {5 * kMiB, 10 * kMiB, 1.0 * kMiB, "copy", "data.bin"},
       90,
       "data.bin  [##########----------]  50%    5.0 MiB / 10.0 MiB    1.0 MiB/s  ETA  0:05  copy"},
      {"the bar goes before the name is cut",
       {5 * kMiB, 10 * kMiB, 1.0 * kMiB, "copy", "a-rather-long-file-name.tar.gz"},
       80,
       "\u2026ong-file-name.tar.gz   50%    5.0 MiB / 10.0 MiB    1.0 MiB/s  ETA  0:05  copy"},
      {"a name in wide characters is cut by columns",
       {5 * kMiB, 10 * kMiB, 1.0 * kMiB, "copy", "\u65e5\u672c\u8a9e\u306e\u540d\u524d.txt"},
       48,
       "\u2026\u8a9e\u306e\u540d\u524d.txt   50%    5.0 MiB / 10.0 MiB  copy"},
      {"unknown total with a name", {1536, -1, 512, "copy", "f"}, 30, "f     1.5 KiB  copy"},
      {"unknown total, room for all", {1536, -1, 512, "copy", "f"}, 40, "f     1.5 KiB      512 B/s  copy"},
      {"more than announced stays at 100%",
       {11, 10, -1, "verify"},
       80,
       "[##############################] 100%       11 B / 10 B         --/s  verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = progressLine(c.state, c.width);
    EXPECT_EQ(line, c.line);
    // Strictly less, so the last column stays free; columns are counted, not bytes, since names
    // may hold wide characters.
    EXPECT_LT(displayColumns(line), c.width) << "the line never wraps";
  }
}

TEST(Progress, Columns) {
  // Bytes and columns differ: the three letters of the third text take five bytes, a combining
  // accent adds no column, CJK characters and the emoji take two each, and each byte of invalid
  // UTF-8 counts as one.
  const std::pair<const char*, int> widths[] = {{"", 0},          {"abc", 3},          {"\u00e9t\u00e9", 3},
                                                {"e\u0301", 1},   {"\u65e5\u672c", 4}, {"\xff\xfe", 2},
                                                {"\U0001F600", 2}};
  for (const auto& [text, cols] : widths) EXPECT_EQ(displayColumns(text), cols) << text;
  EXPECT_EQ(fitColumns("abcdef", 6), "abcdef");
  // The end of the text is kept, and the ellipsis uses one of the four columns.
  EXPECT_EQ(fitColumns("abcdef", 4), "\u2026def");
  // After the ellipsis three columns are left, enough for one character of two, so the result is
  // three columns wide and not four.
  EXPECT_EQ(fitColumns("\u65e5\u672c\u8a9e", 4), "\u2026\u8a9e") << "a wide character is not split";
  EXPECT_EQ(fitColumns("xye\u0301", 2), "\u2026e\u0301") << "a combining mark stays with its letter";
  // With no room at all even the ellipsis is left out.
  EXPECT_EQ(fitColumns("abc", 0), "");
  using namespace std::chrono_literals;
  // 3 MiB in 2 s gives the 1.5 MiB/s shown.
  EXPECT_EQ(doneLine(3 * kMiB, 2s, "f.bin"), "f.bin  3.0 MiB em 0:02 (1.5 MiB/s), verificado");
  EXPECT_EQ(doneLine(3 * kMiB, 2s), "3.0 MiB em 0:02 (1.5 MiB/s), verificado");
}

TEST(Progress, SizesTimesAndRate) {
  // The unit changes at 1024, not at 1000. The last value is shifted as int64_t because 3 << 40
  // does not fit an int.
  const std::pair<int64_t, std::string> sizes[] = {
      {0, "0 B"},        {1023, "1023 B"},          {1024, "1.0 KiB"},
      {1536, "1.5 KiB"}, {200 * kMiB, "200.0 MiB"}, {int64_t{3} << 40, "3.0 TiB"}};
  for (const auto& [n, text] : sizes) EXPECT_EQ(formatSize(n), text) << n;
  // Hours appear from 3600 s on; a negative time and one of 100 hours both show as unknown.
  const std::pair<int64_t, std::string> times[] = {{0, "0:00"},       {59, "0:59"},  {61, "1:01"},
                                                   {3600, "1:00:00"}, {-1, "--:--"}, {100 * 3600, "--:--"}};
  for (const auto& [s, text] : times) EXPECT_EQ(formatDuration(s), text) << s;

  using namespace std::chrono_literals;
  RateMeter meter(2s);
  // Times are counted from a fixed point and passed in, so the test does not sleep.
  const auto t0 = RateMeter::Clock::time_point{};
  // A negative rate means "not known", the same convention as the -1 in the progress states.
  EXPECT_LT(meter.rate(), 0);
  meter.add(t0, 0);
  EXPECT_LT(meter.rate(), 0) << "one report says nothing about speed";
  meter.add(t0 + 1s, 100);
  EXPECT_DOUBLE_EQ(meter.rate(), 100);
  // Old reports leave the window: the rate follows the recent speed.
  meter.add(t0 + 2s, 200);
  meter.add(t0 + 3s, 1200);
  meter.add(t0 + 4s, 2200);
  // The window of 2 s reaches back to t0 + 2s: (2200 - 200) / 2 = 1000. The mean since the start
  // would be 2200 / 4 = 550.
  EXPECT_DOUBLE_EQ(meter.rate(), 1000);
}

TEST(RemotePath, Clean) {
  struct Case {
    std::string in, clean;
    bool climbs;
  };
  // A ".." removes the part before it. With nothing left to remove it stays in a relative path and
  // vanishes at the root: "a/../../x" becomes "../x", "/../a" becomes "/a".
  const Case cases[] = {
      {"", ".", false},
      {".", ".", false},
      {"a", "a", false},
      {"./a/", "a", false},
      {"a//b/./c", "a/b/c", false},
      {"a/../b", "b", false},
      {"a/..", ".", false},
      {"..", "..", true},
      {"../x", "../x", true},
      {"a/../../x", "../x", true},
      {"/", "/", false},
      {"//a/", "/a", false},
      {"/../a", "/a", false},
      {"/a/b/../c", "/a/c", false},
      {"..x/y", "..x/y", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanRemotePath(c.in), c.clean) << c.in;
    // climbsAbove gets the cleaned path, where any climb stands at the front. "..x/y" shows that a
    // name may begin with two dots without climbing.
    EXPECT_EQ(climbsAbove(c.clean), c.climbs) << c.in;
  }
  EXPECT_EQ(remoteBaseName("/a/b"), "b");
  EXPECT_EQ(remoteBaseName("b"), "b");
  EXPECT_EQ(remoteBaseName("/"), "/");
  // A relative path of one part has "." as its parent, and "." is its own parent.
  const std::pair<const char*, const char*> parents[] = {
      {"/a/b", "/a"}, {"/a", "/"}, {"a/b", "a"}, {"b", "."}, {".", "."}};
  for (const auto& [path, parent] : parents) EXPECT_EQ(remoteParent(path), parent) << path;
}

TEST(Listing, TimesOfTheCore) {
  // The offset is subtracted: 23:59:59+05:30 is 18:29:59 UTC. Refused are a space instead of "T",
  // a missing zone, month 13, an offset without a colon and a letter among the digits. The
  // optional keeps the valid result 0 apart from a failure.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"2023-11-14T22:13:20Z", 1700000000},
      {"2023-11-14T23:13:20+01:00", 1700000000},
      {"2023-11-14T19:13:20-03:00", 1700000000},
      {"2024-12-31T23:59:59+05:30", 1735669799},
      {"1970-01-01T00:00:00Z", 0},
      {"2023-11-14 22:13:20Z", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},
      {"2023-13-14T22:13:20Z", std::nullopt},
      {"2023-11-14T22:13:20+0100", std::nullopt},
      {"2023-11-14T2a:13:20Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(parseRfc3339(text), seconds) << text;
}

TEST(Listing, Table) {
  // The name is split after \x9b because the hex escape would otherwise take in the digits "31"
  // that follow.
  const std::vector<ListingRow> rows = {
      {"drwxr-xr-x", 4096, "2024-05-01T12:34:56-03:00", "dir"},
      {"-rw-r--r--", 7, "2024-05-01T01:02:03Z", "a.txt"},
      {"dtrwxrwxrwx", 123456, "2024-12-31T23:59:59+05:30", "sticky"},
      {"-rw-------", 0, "odd",
       "evil\x1b]0;title\x07\r\n\xc2\x9b"
       "31m\x7f\xc3\xa9"},
  };
  // Times are printed as written, without their offset and without conversion; "odd", which is no
  // timestamp, passes unchanged. Each control character becomes one "?", also the two-byte
  // \xc2\x9b, while the é stays. The longest mode and size set the column widths.
  EXPECT_EQ(listingTable(rows),
            "drwxr-xr-x     4096  2024-05-01 12:34:56  dir\n"
            "-rw-r--r--        7  2024-05-01 01:02:03  a.txt\n"
            "dtrwxrwxrwx  123456  2024-12-31 23:59:59  sticky\n"
            "-rw-------        0  odd  evil?]0;title????31m?\xc3\xa9\n");
  EXPECT_EQ(listingTable({}), "");
}

}  // namespace
}  // namespace kv::cli
