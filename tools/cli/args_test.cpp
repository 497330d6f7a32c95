// The command line: the forms it accepts, and bad usage ending with the usage text and exit 2.
#include "cli/args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace kv::cli {
namespace {

using ::testing::HasSubstr;

// The table maps argument lists to the Invocation they must give, with a field the arguments don't
// mention expected to stay "". Two rows pin less obvious rules: `--shell=` is accepted and gives
// the same empty shell as leaving the option out, and the word after `profiles delete` is taken as
// the ID even when it starts with dashes, as in `--odd-id`.
TEST(Args, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    Command command;
    // Rows fill these by position, so a new field belongs after `argument`. Placed earlier, it
    // would shift the strings of the existing rows, and they would still compile because the types
    // match.
    std::string dataDir, shell, cwd, argument;
  };
  const Case cases[] = {
      {{"hello"}, Command::kHello, "", "", "", ""},
      {{"--data-dir", "/d", "hello"}, Command::kHello, "/d", "", "", ""},
      {{"--data-dir=/d e", "profiles", "list"}, Command::kProfilesList, "/d e", "", "", ""},
      {{"local"}, Command::kLocal, "", "", "", ""},
      {{"local", "--shell", "cmd", "--cwd=/tmp"}, Command::kLocal, "", "cmd", "/tmp", ""},
      {{"local", "--shell="}, Command::kLocal, "", "", "", ""},
      {{"profiles", "save", "p.json"}, Command::kProfilesSave, "", "", "", "p.json"},
      {{"profiles", "delete", "--odd-id"}, Command::kProfilesDelete, "", "", "", "--odd-id"},
      {{"profiles", "import", "all.json"}, Command::kProfilesImport, "", "", "", "all.json"},
      {{"--help"}, Command::kHelp, "", "", "", ""},
  };
  for (const auto& c : cases) {
    // The rows share the same assertion lines, so a failure needs the arguments in its trace to
    // show which row it came from.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto inv = parseArgs(c.args);
    // ASSERT rather than EXPECT, because the checks below dereference `inv`. It also leaves the
    // test function, so rows after the first refused one are not run.
    ASSERT_TRUE(inv.ok()) << inv.error().text();
    EXPECT_EQ(inv->command, c.command);
    EXPECT_EQ(inv->dataDir, c.dataDir);
    EXPECT_EQ(inv->shell, c.shell);
    EXPECT_EQ(inv->cwd, c.cwd);
    EXPECT_EQ(inv->argument, c.argument);
  }
}

// These rows go through test::runCli instead of parseArgs, which lets them check the exit code,
// both output streams and the hint after the message. The hint names the command even when the
// fault comes before it on the line: `--persist x hello` points at `hello`. With no command, or an
// unknown one such as `connect`, it points at the general help.
TEST(Args, BadUsageExitsTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string help;  // the command whose --help the error points at; "" for the whole usage
  };
  // The `--persist` rows fix the edges of its range: -1 and 1000000 are just outside 0 to 999999.
  // Unlike `--shell=`, an empty `--data-dir=` counts as a missing value.
  const Case cases[] = {
      {{}, "falta o comando", ""},
      {{"--data-dir"}, "--data-dir requer um valor", ""},
      {{"--data-dir=", "hello"}, "--data-dir requer um valor", "hello"},
      {{"--verbose", "hello"}, "opção desconhecida: --verbose", "hello"},
      {{"--persist", "x", "hello"}, "--persist requer segundos (0 a 999999)", "hello"},
      {{"--persist=-1", "hello"}, "--persist requer segundos (0 a 999999)", "hello"},
      {{"--persist", "1000000", "sessions"}, "--persist requer segundos (0 a 999999)", "sessions"},
      {{"--persist"}, "--persist requer um valor", ""},
      {{"sessions", "now"}, "argumento inesperado: now", "sessions"},
      {{"connect"}, "comando desconhecido: connect", ""},
      {{"help", "connect"}, "comando desconhecido: connect", ""},
      {{"help", "ssh", "sftp"}, "argumento inesperado: sftp", ""},
      {{"hello", "now"}, "argumento inesperado: now", "hello"},
      {{"--data-dir", "/d", "local", "--shell"}, "--shell requer um valor", "local"},
      {{"local", "--term", "xterm"}, "argumento inesperado: --term", "local"},
      {{"profiles"}, "profiles requer list, show, save, delete ou import", "profiles"},
      {{"profiles", "rename"}, "subcomando desconhecido: profiles rename", "profiles"},
      {{"profiles", "save"}, "profiles save requer o ARQUIVO", "profiles"},
      {{"profiles", "delete"}, "profiles delete requer o ID", "profiles"},
      {{"profiles", "list", "all"}, "argumento inesperado: all", "profiles"},
      {{"ssh", "-o", "Ciphers=aes128-ctr", "a@b"}, "opção -o não suportada: Ciphers", "ssh"},
      {{"cp", "-o", "Port=x", "a", "b:c"}, "porta inválida: x", "cp"},
      {{"known-hosts", "forget"}, "known-hosts forget requer o HOST", "known-hosts"},
      {{"sftp", "-oStrictHostKeyChecking=no", "a@b"}, "StrictHostKeyChecking aceita accept-new ou ask: no", "sftp"},
      {{"ssh", "-o"}, "-o requer um valor", "ssh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = test::runCli(c.args);
    EXPECT_EQ(r.code, 2);
    // Usage errors belong on standard error alone, so a script that reads the output never takes a
    // message for data.
    EXPECT_EQ(r.out, "");
    // For {"ssh", "-o"} the expected line is "kestrelvane: -o requer um valor (veja kestrelvane
    // ssh --help)"; a row with an empty `help` ends in "(veja kestrelvane --help)".
    const std::string help = c.help.empty() ? "kestrelvane --help" : "kestrelvane " + c.help + " --help";
    // The whole stream is compared, so an additional line, such as the full usage text, would fail
    // the row.
    EXPECT_EQ(r.err, "kestrelvane: " + c.message + " (veja " + help + ")\n");
  }
}

// --help alone, `help COMMAND` and `COMMAND ... --help` (whatever else the line holds) show help on
// standard output, without a core.
TEST(Args, HelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    // Both lists hold substrings of standard output. The `hidden` ones prove that help for one
    // command leaves out the others. The two leading spaces in entries like "  ssh" tie them to an
    // indented usage line, so the same word inside a sentence doesn't count.
    std::vector<std::string> shown, hidden;
  };
  const Case cases[] = {
      {{"--help"}, {"uso: kestrelvane [--data-dir DIR] COMANDO\n", "  ssh [-v] [-l USUÁRIO] [-p PORTA]", "  profiles import"}, {}},
      {{"help"}, {"  serial list", "Código de saída:"}, {}},
      {{"ssh", "--help"},
       {"uso: kestrelvane [--data-dir DIR] ssh ...\n  ssh [-v] [-l USUÁRIO] [-p PORTA]", "      -D [endereço:]porta",
        "\nkestrelvane --help mostra todos os comandos.\n"},
       {"sftp", "telnet", "Código de saída"}},
      {{"--data-dir", "/nowhere", "sftp", "-p", "0", "--help"}, {"      get [-r] [-p] REMOTO [LOCAL]"}, {"  ssh ["}},
      {{"help", "profiles"}, {"  profiles list [--json]", "  profiles delete NOME|ID"}, {"  local"}},
      {{"serial", "--help"}, {"  serial list", "  serial PERFIL"}, {"  ssh"}},
      {{"edit", "--help"}, {"  edit --list", "  edit --resume ID"}, {"  compare"}},
      {{"known-hosts", "forget", "--help"}, {"  known-hosts import [ARQUIVO]", "  known-hosts forget HOST"}, {"  profiles"}},
      {{"--version"}, {"kestrelvane 1.0.0\n"}, {"uso"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = test::runCli(c.args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    for (const auto& s : c.shown) EXPECT_THAT(r.out, HasSubstr(s));
    for (const auto& s : c.hidden) EXPECT_THAT(r.out, ::testing::Not(HasSubstr(s)));
  }
  // The rows above only look for fragments; this compares the complete output, so `--help` can't
  // add to or drop from usageText().
  EXPECT_EQ(test::runCli({"--help"}).out, usageText());
}

TEST(Args, ForwardValues) {
  struct Case {
    char letter;
    std::string value;
    // A non-empty `error` marks a row that must be refused, and its `bind` and `target` are then
    // not looked at.
    std::string bind, target, error;
  };
  const std::string useL = " (use [endereço:]porta:host:porta)";
  const Case cases[] = {
      {'L', "8080:example:80", "127.0.0.1:8080", "example:80", ""},
      {'L', "localhost:0:db:5432", "localhost:0", "db:5432", ""},
      {'L', "[::1]:0:host:80", "[::1]:0", "host:80", ""},
      {'L', "0:[fe80::1]:22", "127.0.0.1:0", "[fe80::1]:22", ""},
      {'L', "[127.0.0.2]:9:[h]:1", "127.0.0.2:9", "h:1", ""},
      {'R', "2222:127.0.0.1:22", "127.0.0.1:2222", "127.0.0.1:22", ""},
      {'D', "1080", "127.0.0.1:1080", "", ""},
      {'D', "[::1]:1080", "[::1]:1080", "", ""},
      {'D', "127.0.0.2:0", "127.0.0.2:0", "", ""},
      // The listener's host is the core's to judge ("*" and "" are not loopback there).
      {'L', "*:80:h:80", "*:80", "h:80", ""},
      {'L', ":80:h:80", ":80", "h:80", ""},
      {'L', "", "", "", "encaminhamento inválido: -L " + useL},
      {'L', "8080", "", "", "encaminhamento inválido: -L 8080" + useL},
      {'R', "8080:h", "", "", "encaminhamento inválido: -R 8080:h" + useL},
      {'L', "a:1:b:2:3", "", "", "encaminhamento inválido: -L a:1:b:2:3" + useL},
      {'L', "::1:0:h:80", "", "", "encaminhamento inválido: -L ::1:0:h:80" + useL},
      {'L', "[::1:0:h:80", "", "", "encaminhamento inválido: -L [::1:0:h:80" + useL},
      {'L', "[::1]x:0:h:80", "", "", "encaminhamento inválido: -L [::1]x:0:h:80" + useL},
      {'L', "[]:0:h:80", "", "", "encaminhamento inválido: -L []:0:h:80" + useL},
      {'L', "80:h:[80]", "", "", "encaminhamento inválido: -L 80:h:[80]" + useL},
      {'L', "80::80", "", "", "encaminhamento inválido: -L 80::80" + useL},
      {'D', "h:1080:x", "", "", "encaminhamento inválido: -D h:1080:x (use [endereço:]porta)"},
      {'D', "", "", "", "encaminhamento inválido: -D  (use [endereço:]porta)"},
      {'L', "x:h:80", "", "", "porta inválida: x"},
      {'L', "65536:h:80", "", "", "porta inválida: 65536"},
      {'L', "80:h:0", "", "", "porta inválida: 0"},
      {'L', "80:h:", "", "", "porta inválida: "},
      {'D', "1080:x", "", "", "porta inválida: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("-") + c.letter + " " + c.value);
    auto f = parseForward(c.letter, c.value);
    // A refused value has no Forward to read, so the row ends after its message is compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(f.ok()) << f.error().text();
    EXPECT_EQ(f->bind, c.bind);
    EXPECT_EQ(f->target, c.target);
    EXPECT_EQ(f->direction, c.letter == 'L' ? "local" : c.letter == 'R' ? "remote" : "dynamic");
    EXPECT_EQ(f->option, std::string("-") + c.letter + " " + c.value);
  }
}

// The four options use the three spellings (next argument, attached to the letter, after "=") and
// stand on both sides of the destination. The result must keep the order of the command line
// across the letters, not group them by direction.
TEST(Args, ForwardOptionsOfSsh) {
  auto inv = parseArgs({"ssh", "-L", "8080:h:80", "a@b", "-L8081:h:81", "-R=2222:h:22", "-D", "1080"});
  ASSERT_TRUE(inv.ok()) << inv.error().text();
  // The loop below indexes up to 3, so the count has to be asserted first.
  ASSERT_EQ(inv->forwards.size(), 4u);
  // `option` is normalised to the letter, one space and the value, so `-L8081:h:81` and
  // `-R=2222:h:22` read the same as the spaced form in later messages.
  const std::pair<std::string, std::string> want[] = {{"-L 8080:h:80", "127.0.0.1:8080"},
                                                      {"-L 8081:h:81", "127.0.0.1:8081"},
                                                      {"-R 2222:h:22", "127.0.0.1:2222"},
                                                      {"-D 1080", "127.0.0.1:1080"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(inv->forwards[i].option, want[i].first);
    EXPECT_EQ(inv->forwards[i].bind, want[i].second);
  }
  // An option takes the next argument whatever it looks like: in `ssh -D a@b` the destination
  // becomes the value of -D, and the error is about a port rather than a missing destination. sftp
  // has no forwards, so it reports the option as an unexpected argument, attached value included.
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"ssh", "a@b", "-L"}, "-L requer um valor"},
      {{"ssh", "-D", "a@b"}, "porta inválida: a@b"},
      {{"sftp", "-L", "1:h:2", "a@b"}, "argumento inesperado: -L"},
      {{"sftp", "-D1080", "a@b"}, "argumento inesperado: -D1080"},
  };
  for (const auto& [args, message] : bad) {
    auto r = parseArgs(args);
    ASSERT_FALSE(r.ok()) << ::testing::PrintToString(args);
    EXPECT_EQ(r.error().text(), message);
  }
}

// A destination without '@' is looked up as a saved profile, and one with '@' leaves `profile`
// empty. For telnet and serial a lone word may be a profile, but a port or an option after it
// settles that a host or device is meant.
TEST(Args, SavedProfileForms) {
  struct Case {
    std::vector<std::string> args;
    std::string profile;  // the saved profile looked up, "" for none
    std::string error;
  };
  const Case cases[] = {
      {{"ssh", "srv"}, "srv", ""},
      {{"ssh", "-p", "2222", "-L", "1:h:2", "web"}, "web", ""},
      {{"sftp", "0b7e4c1a-2f3d-4e5f-8a9b-0c1d2e3f4a5b"}, "0b7e4c1a-2f3d-4e5f-8a9b-0c1d2e3f4a5b", ""},
      {{"ssh", "ana@srv"}, "", ""},
      {{"local", "casa", "--cwd", "/tmp"}, "casa", ""},
      {{"local", "--shell", "cmd"}, "", ""},
      {{"telnet", "roteador"}, "roteador", ""},           // a saved profile, else the host
      {{"telnet", "roteador", "2323"}, "", ""},           // a port: a host
      {{"telnet", "roteador", "--enter", "lf"}, "", ""},  // an option: a host
      {{"serial", "bancada"}, "bancada", ""},
      {{"serial", "/dev/ttyS0", "--baud", "115200"}, "", ""},
      {{"local", "a", "b"}, "", "argumento inesperado: b"},
      {{"ssh", "web", "ana@srv"}, "", "argumento inesperado: ana@srv"},
      {{"profiles", "show"}, "", "profiles show requer o NOME ou ID"},
      {{"profiles", "show", "a", "b"}, "", "argumento inesperado: b"},
      {{"profiles", "list", "--xml"}, "", "argumento inesperado: --xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto inv = test::parseOrRefuse(c.args, c.error);
    // The checks below need a parsed Invocation, so a row without one ends here.
    if (!inv) continue;
    EXPECT_EQ(inv->profile, c.profile);
  }
  // `--json` stands before the name here, so the parser must not take it as the profile to show.
  auto show = parseArgs({"profiles", "show", "--json", "web"});
  ASSERT_TRUE(show.ok()) << show.error().text();
  EXPECT_EQ(show->command, Command::kProfilesShow);
  EXPECT_EQ(show->argument, "web");
  EXPECT_TRUE(show->json);
  auto port = parseArgs({"ssh", "web"});
  ASSERT_TRUE(port.ok());
  EXPECT_FALSE(port->portSet) << "a saved port is kept unless -p is given";
}

// cp is turned into the sftp form: the side written as host:PATH decides the direction. A remote
// source gives "get" and a remote destination gives "put", with the arguments in source,
// destination order. Two remote sides or two local ones are refused.
TEST(Args, CopyLikeScp) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    // The defaults let refused rows stop after `error`, and accepted rows leave out the port when
    // it is 22.
    std::string command = "";
    std::vector<std::string> commandArgs = {};
    std::string flags = "", user = "", host = "";
    int64_t port = 22;
  };
  // Some rows fix how the sides are told apart. "./a@b:c" is a local file in spite of its '@' and
  // ':', and after `--` the name "-f" is a file rather than an option. An empty remote path
  // becomes ".", so "u@h:" gives {"f", "."}. The port is the capital -P here, because the small -p
  // is one of the copied flags.
  const Case cases[] = {
      {{"cp", "u@h:f", "."}, "", "get", {"f", "."}, "", "u", "h"},
      {{"cp", "h:f", "."}, "", "get", {"f", "."}, "", "", "h"},  // the user comes later
      {{"cp", "-o", "User=u", "f", "[::1]:"}, "", "put", {"f", "."}, "", "u", "::1"},
      {{"cp", "-r", "-p", "d", "u@h:/srv/"}, "", "put", {"d", "/srv/"}, "rp", "u", "h"},
      {{"cp", "-pr", "-P", "2222", "-i", "k", "u@[::1]:x", "l"}, "", "get", {"x", "l"}, "pr", "u", "::1", 2222},
      {{"cp", "f", "u@h:"}, "", "put", {"f", "."}, "", "u", "h"},
      {{"cp", "./a@b:c", "u@h:d"}, "", "put", {"./a@b:c", "d"}, "", "u", "h"},
      {{"cp", "--", "-f", "u@h:d"}, "", "put", {"-f", "d"}, "", "u", "h"},
      {{"cp", "u@h:a", "v@g:b"}, "cp requer um lado local e outro usuário@host:CAMINHO"},
      {{"cp", "a", "b"}, "cp requer um lado local e outro usuário@host:CAMINHO"},
      {{"cp", "a"}, "cp requer ORIGEM e DESTINO"},
      {{"cp", "a", "u@h:b", "c"}, "cp requer ORIGEM e DESTINO"},
      {{"cp", "-x", "a", "u@h:b"}, "cp: opção desconhecida: -x"},
      {{"cp", "-P", "0", "a", "u@h:b"}, "porta inválida: 0"},
      {{"cp", "a", "@h:b"}, "destino inválido: @h:b (use usuário@host:CAMINHO)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto inv = test::parseOrRefuse(c.args, c.error);
    if (!inv) continue;
    EXPECT_EQ(inv->command, Command::kCp);
    EXPECT_EQ(inv->sftpCommand, c.command);
    EXPECT_EQ(inv->sftpArgs, c.commandArgs);
    // Letters are kept in the order typed: `-r -p` gives "rp" and `-pr` gives "pr".
    EXPECT_EQ(inv->sftpFlags, c.flags);
    EXPECT_EQ(inv->user, c.user);
    EXPECT_EQ(inv->host, c.host);
    EXPECT_EQ(inv->port, c.port);
  }
}

// Position decides what an option means. Up to the sftp command, `-p 2222` is the port, on either
// side of the destination; after the command, letters belong to that command, so `get -rp` sets
// flags and `mv -p y` is refused. The options of a command end at its first operand or at `--`.
TEST(Args, SftpCommands) {
  struct Case {
    std::vector<std::string> args;
    std::string command;
    std::vector<std::string> commandArgs;
    std::string error;
    // Invocation::port starts at 23 for telnet, so the 22 expected here shows that the parser sets
    // it for sftp when -p is absent.
    int64_t port = 22, mode = 0;
    std::string flags = "";
    bool resume = false;
  };
  // An option after the first operand is just another operand. `get x --resume` therefore takes
  // "--resume" as the LOCAL name, while `ls d -l` fails because ls has room for one path only.
  // Bundled letters are judged one by one, so the error for `-lR` names only -R.
  const Case cases[] = {
      {{"sftp", "a@b"}, "", {}, ""},
      {{"sftp", "a@b", "get", "--resume", "x", "y"}, "get", {"x", "y"}, "", 22, 0, "", true},
      {{"sftp", "a@b", "get", "x", "--resume"}, "get", {"x", "--resume"}, ""},  // only before REMOTE
      {{"sftp", "a@b", "get", "--resume"}, "", {}, "sftp get requer REMOTO [LOCAL]"},
      {{"sftp", "a@b", "put", "--resume", "x"}, "", {}, "sftp put: opção desconhecida: --resume"},
      {{"sftp", "a@b", "ls"}, "ls", {}, ""},
      {{"sftp", "a@b", "ls", "/tmp"}, "ls", {"/tmp"}, ""},
      {{"sftp", "-p", "2222", "a@b", "get", "x"}, "get", {"x"}, "", 2222},
      {{"sftp", "a@b", "-p", "2222", "put", "l", "r"}, "put", {"l", "r"}, "", 2222},
      {{"sftp", "a@b", "mv", "--", "-p", "y"}, "mv", {"-p", "y"}, ""},  // after "--", nothing is an option
      {{"sftp", "a@b", "rm", "-"}, "rm", {"-"}, ""},
      {{"sftp", "a@b", "mv", "-p", "y"}, "", {}, "sftp mv: opção desconhecida: -p"},
      {{"sftp", "a@b", "ls", "-la"}, "ls", {}, "", 22, 0, "la"},
      {{"sftp", "a@b", "ls", "-a", "-l", "-a", "d"}, "ls", {"d"}, "", 22, 0, "al"},
      {{"sftp", "a@b", "ls", "d", "-l"}, "", {}, "argumento inesperado: -l"},
      {{"sftp", "a@b", "ls", "-lR"}, "", {}, "sftp ls: opção desconhecida: -R"},
      {{"sftp", "a@b", "get", "-rp", "d", "l"}, "get", {"d", "l"}, "", 22, 0, "rp"},
      {{"sftp", "a@b", "put", "-r", "--", "-d"}, "put", {"-d"}, "", 22, 0, "r"},
      {{"sftp", "a@b", "get", "-l", "f"}, "", {}, "sftp get: opção desconhecida: -l"},
      {{"sftp", "a@b", "get", "-r"}, "", {}, "sftp get requer REMOTO [LOCAL]"},
      {{"sftp", "a@b", "mkdir", "d"}, "mkdir", {"d"}, ""},
      {{"sftp", "a@b", "rm", "f"}, "rm", {"f"}, ""},
      {{"sftp", "a@b", "chmod", "755", "f"}, "chmod", {"755", "f"}, "", 22, 0755},
      {{"sftp", "a@b", "chmod", "0644", "f"}, "chmod", {"0644", "f"}, "", 22, 0644},
      {{"sftp", "a@b", "chmod", "4777", "f"}, "chmod", {"4777", "f"}, "", 22, 04777},  // the core judges it
      {{"sftp", "a@b", "cp", "x", "y"}, "", {}, "comando sftp desconhecido: cp"},
      {{"sftp", "a@b", "ls", "a", "b"}, "", {}, "argumento inesperado: b"},
      {{"sftp", "a@b", "get"}, "", {}, "sftp get requer REMOTO [LOCAL]"},
      {{"sftp", "a@b", "put"}, "", {}, "sftp put requer LOCAL [REMOTO]"},
      {{"sftp", "a@b", "mv", "x"}, "", {}, "sftp mv requer DE PARA"},
      {{"sftp", "a@b", "rm"}, "", {}, "sftp rm requer CAMINHO"},
      {{"sftp", "a@b", "chmod", "644"}, "", {}, "sftp chmod requer MODO CAMINHO"},
      {{"sftp", "a@b", "chmod", "9", "f"}, "", {}, "modo inválido: 9 (use octal, como 644)"},
      {{"sftp", "a@b", "chmod", "u+x", "f"}, "", {}, "modo inválido: u+x (use octal, como 644)"},
      {{"sftp", "a@b", "chmod", "", "f"}, "", {}, "modo inválido:  (use octal, como 644)"},
      {{"sftp", "ls"}, "", {}, ""},  // a saved profile named ls
      {{"sftp", "web", "ls", "/tmp"}, "ls", {"/tmp"}, ""},
      {{"ssh", "a@b", "ls"}, "", {}, "argumento inesperado: ls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto inv = test::parseOrRefuse(c.args, c.error);
    if (!inv) continue;
    EXPECT_EQ(inv->sftpCommand, c.command);
    // Flags, `--resume` and the `--` marker are removed from the arguments, but the MODE of chmod
    // stays in front of the path.
    EXPECT_EQ(inv->sftpArgs, c.commandArgs);
    EXPECT_EQ(inv->port, c.port);
    // The mode is compared as a number: the text "755" must give 0755, which is 493 in decimal. A
    // leading zero changes nothing, so "0644" gives 0644.
    EXPECT_EQ(inv->mode, c.mode);
    // A repeated letter is kept once, at its first place: `-a -l -a` gives "al".
    EXPECT_EQ(inv->sftpFlags, c.flags);
    EXPECT_EQ(inv->sftpResume, c.resume);
  }
}

}  // namespace
}  // namespace kv::cli
