/*
 * Runs the parser over a table of argument lists with a fixed default directory, then compares the
 * usage text character for character.
 */
#include "host/cli.h"

#include <gtest/gtest.h>

namespace kv::host {
namespace {

TEST(CommandLine, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string dataDir;
    bool help;
    std::string error;
  };
  // The row with two options shows that the last one wins, and "-data-dir=" that an explicit empty
  // value replaces the default. In the "plain" and "--" rows the unknown option goes unreported
  // because parsing has already stopped.
  const Case cases[] = {
      {{}, "/def", false, ""},
      {{"--data-dir", "/a"}, "/a", false, ""},
      {{"-data-dir", "/a"}, "/a", false, ""},
      {{"--data-dir=/a"}, "/a", false, ""},
      {{"-data-dir=/a=b"}, "/a=b", false, ""},
      {{"-data-dir="}, "", false, ""},
      {{"--data-dir", "/a", "--data-dir", "/b"}, "/b", false, ""},
      {{"-h"}, "/def", true, ""},
      {{"--help"}, "/def", true, ""},
      {{"--data-dir"}, "/def", false, "flag needs an argument: -data-dir"},
      {{"--verbose"}, "/def", false, "flag provided but not defined: -verbose"},
      {{"-x=1"}, "/def", false, "flag provided but not defined: -x"},
      {{"---data-dir", "/a"}, "/def", false, "bad flag syntax: ---data-dir"},
      {{"plain", "--bogus"}, "/def", false, ""},
      {{"--", "--bogus"}, "/def", false, ""},
      {{"-"}, "/def", false, ""},
  };
  for (const auto& c : cases) {
    auto cl = parseCommandLine(c.args, "/def");
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // All rows share the checks below, so a failure needs the joined arguments to tell which row
    // it came from.
    SCOPED_TRACE(joined);
    EXPECT_EQ(cl.error, c.error);
    EXPECT_EQ(cl.help, c.help);
    // The directory is compared only when parsing succeeds without a help request.
    if (c.error.empty() && !c.help) {
      EXPECT_EQ(cl.dataDir, c.dataDir);
    }
  }
}

TEST(CommandLine, UsageNamesTheOptionAndItsDefault) {
  EXPECT_EQ(usage("kestrelvane-core", "/home/u/.config/Kestrelvane"),
            "Usage of kestrelvane-core:\n  -data-dir string\n    \tdiretório privado de dados (default "
            "\"/home/u/.config/Kestrelvane\")\n");
}

}  // namespace
}  // namespace kv::host
