/*
 * Checks the script builder and the output filter through two tables of inputs and expected
 * results. For scripts, a helper reduces each result to the tool commands in it, or to one word
 * for a refusal, so that accepted and refused targets share a table. No script is run; only its
 * text is examined.
 */
#include "transport/ssh/diagnostic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::transport::ssh {
namespace {

// The tool line a script runs (the one with "exec"), or "refused".
std::string toolOf(const std::string& kind, const std::string& target) {
  auto script = diagnosticScript(kind, target);
  if (!script) {
    EXPECT_EQ(script.error().text(), "diagnostic unavailable");
    return "refused";
  }
  EXPECT_EQ(script->find(target), std::string::npos) << "the target must not be in the script";
  std::string tools;
  std::size_t at = 0;
  // The preamble has an exec of its own, "exec 2>/dev/null", which the "2>" test below leaves out.
  // A script that branches on the system yields both commands joined by " | ", in script order.
  while ((at = script->find("exec ", at)) != std::string::npos) {
    const auto end = script->find_first_of(";\n", at);
    // The 5 skips "exec " itself. A branch ending in " ;;" leaves a blank before the semicolon,
    // which is stripped next.
    std::string tool = script->substr(at + 5, end - at - 5);
    while (!tool.empty() && tool.back() == ' ') tool.pop_back();
    if (!tool.starts_with("2>")) tools += (tools.empty() ? "" : " | ") + tool;
    at = end;
  }
  return tools;
}

TEST(DiagnosticScript, TargetsAndKinds) {
  const std::string ping = "ping -n -c 3 \"$host\"";
  const std::string ping6 = "ping6 -n -c 3 \"$host\" | ping -6 -n -c 3 \"$host\"";
  const std::string dns = "dscacheutil -q host -a name \"$host\" | getent ahosts \"$host\"";
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // Four rounds of 59 letters and a dot give 240 bytes, and 13 more make 253. Adding "c" gives 254
  // with a last label of only 14, so the total length alone causes that refusal.
  std::string longName;  // 253 bytes
  while (longName.size() < 240) longName += label63.substr(0, 59) + ".";
  longName += std::string(253 - longName.size(), 'b');
  struct Case {
    std::string kind, target, want;
  };
  const std::vector<Case> cases = {
      {"ping", "localhost", ping},
      {"dns", "localhost", dns},
      {"ping", "127.0.0.1", ping},
      {"ping", "10.1.2.3", ping},  // private ranges count as global unicast
      {"ping", "169.254.1.1", ping},
      {"ping", "8.8.8.8", ping},
      {"ping", "::1", ping6},
      {"ping", "fe80::1", ping6},
      {"ping", "2001:db8::1", ping6},
      {"dns", "::1", "refused"},
      {"dns", "127.0.0.1", "refused"},
      {"ping", "fe80::1%eth0", "refused"},
      {"ping", "224.0.0.1", "refused"},
      {"ping", "ff02::1", "refused"},
      {"ping", "0.0.0.0", "refused"},
      {"ping", "::", "refused"},
      {"ping", "255.255.255.255", "refused"},
      {"ping", "example..com", "refused"},
      {"ping", "example.com.", "refused"},
      {"ping", ".example.com", "refused"},
      {"ping", "host.123", "refused"},  // last label all digits
      {"ping", "1.2.3", "refused"},
      {"ping", "01.2.3.4", "refused"},
      {"ping", "host.0xff", "refused"},
      {"ping", "host.0Xab1", "refused"},
      {"ping", "host.x0ff", ping},
      {"ping", "a1.b-c.d2", ping},
      {"ping", "-f", "refused"},
      {"ping", "a-.com", "refused"},
      {"ping", "under_score.com", "refused"},
      {"ping", label63 + ".com", ping},
      {"ping", label64 + ".com", "refused"},
      {"ping", longName, ping},
      {"ping", longName + "c", "refused"},
      {"ping", "", "refused"},
      {"ping", "a;reboot", "refused"},
      {"ping", "$(id)", "refused"},
      {"ping", "`id`", "refused"},
      {"ping", "a b", "refused"},
      {"ping", "a\nb", "refused"},
      {"ping", "'a'", "refused"},
      {"ping", "\"a\"", "refused"},
      {"ping", "a|b", "refused"},
      {"trace", "localhost", "refused"},
      {"DNS", "localhost", "refused"},
      {"", "localhost", "refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(toolOf(c.kind, c.target), c.want) << c.kind << " " << c.target;
}

TEST(DiagnosticClean, KeepsPrintableAsciiTabAndNewlineThenTrims) {
  struct Case {
    std::string in, want;
  };
  // Only the escape byte of a colour sequence goes, so "[1m" stays as text. The 0x7f byte lies
  // just past '~', the last one kept. The third case still holds a tab, a newline and a space
  // after filtering, and trimming empties it.
  const std::vector<Case> cases = {
      {"  PING localhost\r\n64 bytes\t ok\n\n", "PING localhost\n64 bytes\t ok"},
      {"caf\xc3\xa9 \x1b[1mbold\x7f!", "caf [1mbold!"},
      {"\t\n \r", ""},
      {"", ""},
      {"~ ", "~"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanDiagnostic(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kv::transport::ssh
