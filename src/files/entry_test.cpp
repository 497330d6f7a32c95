// Entry types, mode text, RFC 3339 times and fingerprints.
#include "files/entry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace kv::files {
namespace {

// Sets TZ for the scope and restores it afterwards.
class ScopedTZ {
 public:
  // A null `tz` runs the scope with TZ unset, which leaves the choice of zone to the system.
  explicit ScopedTZ(const char* tz) {
    const char* old = std::getenv("TZ");
    // The old value is copied before set() runs, because setenv may change the storage that
    // getenv's pointer refers to.
    if (old) saved_ = old;
    set(tz);
  }
  // An empty `saved_` means TZ did not exist before, so it is removed again; setting it to ""
  // would be a different state.
  ~ScopedTZ() { set(saved_ ? saved_->c_str() : nullptr); }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;
  // Static, so a test can switch zones several times under one guard. tzset follows either change
  // because localtime_r need not reread TZ by itself.
  static void set(const char* tz) {
    if (tz) {
      ::setenv("TZ", tz, 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(EntryTest, TypeAndModeText) {
  struct Case {
    std::uint32_t mode;
    const char* type;
    const char* text;
  };
  // Example: 0104755 is a regular file (0100000) with setuid (04000) and 0755, so the text is "u"
  // plus "rwxr-xr-x". The leading "-" appears only when neither a type nor a special bit supplies
  // a letter, so such texts can be longer than ten characters, as "dgtrwxrwxrwx" is.
  const Case cases[] = {
      {0040755, "directory", "drwxr-xr-x"},  {0100644, "file", "-rw-r--r--"},
      {0120777, "symlink", "Lrwxrwxrwx"},    {0104755, "file", "urwxr-xr-x"},
      {0102755, "file", "grwxr-xr-x"},       {0106700, "file", "ugrwx------"},
      {0020620, "special", "Dcrw--w----"},   {0060660, "special", "Drw-rw----"},
      {0010644, "special", "prw-r--r--"},    {0140755, "special", "Srwxr-xr-x"},
      {0041777, "directory", "dtrwxrwxrwx"}, {0043777, "directory", "dgtrwxrwxrwx"},
      {0000644, "file", "-rw-r--r--"},     // no type bits at all
      {0170644, "special", "-rw-r--r--"},  // a type no letter stands for
      {0100000, "file", "----------"},       {0100001, "file", "---------x"},
      {0100400, "file", "-r--------"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entryType(c.mode), c.type) << std::oct << c.mode;
    EXPECT_EQ(modeText(c.mode), c.text) << std::oct << c.mode;
  }
}

TEST(EntryTest, Rfc3339) {
  struct Case {
    std::int64_t t;
    int offset;
    const char* text;
  };
  // Offsets are seconds east of UTC. With 5 * 3600 + 1800 = 19800, 22:13:20 becomes 03:43:20 on
  // the next day, and the suffix is +05:30; offset 0 is written as Z.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1700000000, 0, "2023-11-14T22:13:20Z"},
      {1700000000, -3 * 3600, "2023-11-14T19:13:20-03:00"},
      {1700000000, 5 * 3600 + 1800, "2023-11-15T03:43:20+05:30"},
      {0, -3600, "1969-12-31T23:00:00-01:00"},
      {951825600, 0, "2000-02-29T12:00:00Z"},
      {4294967295, 0, "2106-02-07T06:28:15Z"},  // the largest SFTP v3 time
      {1700000000, -(9 * 3600 + 30 * 60), "2023-11-14T12:43:20-09:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339(c.t, c.offset), c.text) << c.t << " " << c.offset;
}

// The local zone is read at each instant, so a zone's summer offset shows in summer only.
TEST(EntryTest, LocalTimeUsesTheMachineZone) {
  // The loop below changes TZ through the static set(), so this one guard is what brings the
  // earlier value back at the end.
  ScopedTZ restore(nullptr);
  struct Zone {
    const char* tz;
    std::int64_t t;
    const char* text;
  };
  // POSIX zone strings count hours west of UTC, so "BRT3" gives -03:00 and "IST-5:30" gives
  // +05:30. The last two rows share one zone, and only the July instant falls between its March
  // and October changes.
  const Zone zones[] = {
      {"UTC0", 1700000000, "2023-11-14T22:13:20Z"},
      {"BRT3", 1700000000, "2023-11-14T19:13:20-03:00"},
      {"IST-5:30", 1700000000, "2023-11-15T03:43:20+05:30"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1700000000, "2023-11-14T23:13:20+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1690000000, "2023-07-22T06:26:40+02:00"},
  };
  for (const auto& z : zones) {
    ScopedTZ::set(z.tz);
    EXPECT_EQ(localRFC3339(z.t), z.text) << z.tz;
  }
}

TEST(EntryTest, EntryAndFingerprintFromAttributes) {
  sftp::Name item;
  item.filename = "report.txt";
  // The two times differ so that showing the access time (1) in place of the modification time
  // would fail.
  item.attrs.setSize(1234).setPermissions(0104751).setTimes(1, 1700000000);
  // Pins the zone, since the expected `modified` text below ends in Z.
  ScopedTZ utc("UTC0");
  const Entry e = makeEntry("/", item);
  EXPECT_EQ(e.name, "report.txt");
  EXPECT_EQ(e.path, "/report.txt");
  EXPECT_FALSE(e.directory);
  EXPECT_EQ(e.size, 1234);
  EXPECT_EQ(e.modified, "2023-11-14T22:13:20Z");
  EXPECT_EQ(e.mode, "urwxr-x--x");
  EXPECT_EQ(e.type, "file");
  EXPECT_EQ(e.permissions, 0751u);  // setuid left out

  const ComparisonItem f = comparisonItem("report.txt", item.attrs);
  // The fingerprint holds the time as raw seconds, so unlike Entry's text it does not depend on
  // TZ.
  EXPECT_EQ(f, (ComparisonItem{"report.txt", "file", 1234, 1700000000, 0751}));
  sftp::Attrs changed = item.attrs;
  changed.mtime += 1;
  EXPECT_NE(comparisonItem("report.txt", changed), f);
  changed = item.attrs;
  changed.permissions = 0100751;  // only the setuid bit differs: not part of the fingerprint
  EXPECT_EQ(comparisonItem("report.txt", changed), f);

  sftp::Name none;  // a server that sent no attributes
  none.filename = "x";
  // Without attributes the item reads like one of mode 0: no type bits gives "file", and no
  // permission bits gives dashes throughout.
  EXPECT_EQ(makeEntry("/d", none).mode, "----------");
  EXPECT_EQ(makeEntry("/d", none).type, "file");
}

}  // namespace
}  // namespace kv::files
