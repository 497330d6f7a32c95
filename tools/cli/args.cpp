// Command-line parsing and the usage text.
#include "cli/args.h"

#include <algorithm>
#include <optional>

namespace kv::cli {
namespace {

// Reads option `name` at args[i] ("--name VALUE" or "--name=VALUE"); advances i past its value.
// nullopt when args[i] is not this option; an error when the value is missing.
Result<std::optional<std::string>> option(const std::vector<std::string>& args, std::size_t& i,
                                          const std::string& name) {
  // The caller must have checked that args[i] exists. The result has three outcomes: an error, an
  // empty optional with i unmoved, or the value with i past it.
  const std::string& a = args[i];
  if (a == name) {
    // The next argument is taken as the value whatever it looks like: "--shell --cwd" makes
    // "--cwd" the shell.
    if (i + 1 >= args.size()) return Error(name + " requer um valor");
    i += 2;
    // i has already moved by two, so the value is the argument just before it.
    return std::optional<std::string>(args[i - 1]);
  }
  // "--cwd=" matches and gives an empty string; whether that is acceptable is for the caller to
  // decide.
  if (a.rfind(name + "=", 0) == 0) {
    ++i;
    return std::optional<std::string>(a.substr(name.size() + 1));
  }
  return std::optional<std::string>();
}

Error extra(const std::string& a) { return Error("argumento inesperado: " + a); }

// Reads a port from 1 to 65535. The digits are checked first, so a sign, a blank or an empty text
// is refused, and at most five of them keep stoll from overflowing. Text that is no number becomes
// 0 and fails the same range check as "65536". Callers that accept port 0 cannot use this
// function.
Result<int64_t> portNumber(const std::string& a) {
  const bool digits = !a.empty() && a.size() <= 5 && a.find_first_not_of("0123456789") == std::string::npos;
  const int64_t port = digits ? std::stoll(a) : 0;
  if (port < 1 || port > 65535) return Error("porta inválida: " + a);
  return port;
}

// The value of -L, -R or -D at args[i], in the forms "-L VALUE", "-L=VALUE" and "-LVALUE"; advances i
// past it. nullopt when args[i] is none of them.
Result<std::optional<Forward>> forwardOption(const std::vector<std::string>& args, std::size_t& i) {
  const std::string& a = args[i];
  // An argument shorter than two characters, such as "-", is left to the caller with i unmoved.
  if (a.size() < 2 || a[0] != '-' || (a[1] != 'L' && a[1] != 'R' && a[1] != 'D')) return std::optional<Forward>();
  const char letter = a[1];
  std::string value;
  if (a.size() == 2) {
    if (i + 1 >= args.size()) return Error(a + " requer um valor");
    value = args[i + 1];
    i += 2;
  } else {
    // At least three characters are present here, so a[2] exists. "-L=8080:db:80" loses three
    // characters and "-L8080:db:80" two; both give "8080:db:80".
    value = a.substr(a[2] == '=' ? 3 : 2);
    ++i;
  }
  // i is already past the option when the value turns out to be wrong; that does no harm because
  // an error ends the whole parse.
  auto f = parseForward(letter, value);
  if (!f.ok()) return f.error();
  return std::optional<Forward>(std::move(*f));
}

// One row for a command of `sftp`. min and max bound its arguments after the options, and `usage`
// completes the message "sftp NAME requer ...".
struct SftpCommand {
  const char* name;
  std::size_t min, max;
  const char* usage;
  const char* flags;  // the option letters it takes
};
// The mode of chmod counts as an argument, hence 2 and 2. An empty flags text makes
// optionLetters() refuse whatever letter is given.
constexpr SftpCommand kSftpCommands[] = {
    {"ls", 0, 1, "[CAMINHO]", "la"},     {"get", 1, 2, "REMOTO [LOCAL]", "rp"}, {"put", 1, 2, "LOCAL [REMOTO]", "rp"},
    {"mkdir", 1, 1, "CAMINHO", ""},      {"mv", 2, 2, "DE PARA", ""},           {"rm", 1, 1, "CAMINHO", ""},
    {"chmod", 2, 2, "MODO CAMINHO", ""},
};

// Option letters at args[i] ("-l", "-la", "-l -a"), getopt style: they end at the first other
// argument or after "--"; "-" alone is an argument. Each letter is recorded once in `into`.
Status optionLetters(const std::vector<std::string>& args, std::size_t& i, const std::string& allowed,
                     const std::string& command, std::string& into, bool* resume = nullptr) {
  // The size test keeps a lone "-" out of the options, so it stays an argument.
  while (i < args.size() && args[i].size() > 1 && args[i][0] == '-') {
    if (args[i] == "--") {
      // "--" is consumed too, so what follows may begin with a dash: "rm -- -x" names the file
      // "-x".
      ++i;
      break;
    }
    // `resume` is null except for get, so for the other commands "--resume" falls to the
    // unknown-option error below.
    if (resume != nullptr && args[i] == "--resume") {  // sftp get's one long option
      *resume = true;
      ++i;
      continue;
    }
    if (args[i].starts_with("--")) return Error(command + ": opção desconhecida: " + args[i]);
    // "-la" is read as 'l' and 'a'. A repeated letter is recorded once, so `into` can be searched
    // for a letter without regard to how often it was typed.
    for (const char c : args[i].substr(1)) {
      if (allowed.find(c) == std::string::npos) return Error(command + ": opção desconhecida: -" + std::string(1, c));
      if (into.find(c) == std::string::npos) into += c;
    }
    ++i;
  }
  return okStatus();
}

// `sftp ... user@host CMD ARGS...`: everything from args[i] on belongs to the command.
Status parseSftpCommand(const std::vector<std::string>& args, std::size_t& i, Invocation& inv) {
  // The caller guarantees that args[i] exists.
  const std::string& name = args[i++];
  const SftpCommand* cmd = nullptr;
  for (const auto& c : kSftpCommands) {
    if (name == c.name) cmd = &c;
  }
  // An unknown name stops here, before cmd is used below.
  if (cmd == nullptr) return Error("comando sftp desconhecido: " + name);
  inv.sftpCommand = name;
  // Options have to come before the paths. In "ls /tmp -l" the path ends them, and since ls takes
  // one path, "-l" is then reported as an extra argument.
  KV_TRY(optionLetters(args, i, cmd->flags, "sftp " + name, inv.sftpFlags, name == "get" ? &inv.sftpResume : nullptr));
  while (i < args.size() && inv.sftpArgs.size() < cmd->max) inv.sftpArgs.push_back(args[i++]);
  if (i < args.size()) return extra(args[i]);
  if (inv.sftpArgs.size() < cmd->min) return Error("sftp " + name + " requer " + cmd->usage);
  if (name == "chmod") {
    const std::string& m = inv.sftpArgs[0];
    // Up to 11 octal digits fit easily; the core judges the range.
    if (m.empty() || m.size() > 11 || m.find_first_not_of("01234567") != std::string::npos) {
      return Error("modo inválido: " + m + " (use octal, como 644)");
    }
    // Base 8 turns "644" into the number 420, which is what inv.mode holds.
    inv.mode = std::stoll(m, nullptr, 8);
  }
  return okStatus();
}

// `monitor`'s own options: --every SECONDS, --all-mounts, --json. False when args[i] is none of them.
Result<bool> monitorOption(const std::vector<std::string>& args, std::size_t& i, Invocation& inv) {
  // The two flags are tested first because they take no value and so do not go through option().
  if (args[i] == "--all-mounts" || args[i] == "--json") {
    (args[i] == "--json" ? inv.json : inv.allMounts) = true;
    ++i;
    return true;
  }
  auto every = option(args, i, "--every");
  if (!every.ok()) return every.error();
  // i has not moved, so parseSsh can try the same argument as something else.
  if (!*every) return false;
  const std::string& t = **every;
  // Four digits are enough for the limit of 3600. Text that is no number becomes 0 and is refused
  // by the range check, like a real 0.
  const bool digits = !t.empty() && t.size() <= 4 && t.find_first_not_of("0123456789") == std::string::npos;
  inv.every = digits ? std::stoll(t) : 0;
  if (inv.every < 1 || inv.every > 3600) return Error("--every requer segundos de 1 a 3600: " + t);
  return true;
}

// `help [COMMAND]` and `COMMAND ... --help` (for a command the usage describes): the help of that
// command, whatever else the line holds.
Result<bool> helpRequest(const std::vector<std::string>& args, std::size_t i, const std::string& cmd, Invocation& inv) {
  // True means that inv is complete and parseArgs returns it at once. i is a copy here, so when
  // the answer is false the command's own parser starts from the same argument.
  if (cmd == "help") {
    inv.command = Command::kHelp;
    if (i >= args.size()) return true;
    if (i + 1 < args.size()) return extra(args[i + 1]);
    // The usage text serves as the list of known commands: a word without an entry there has no
    // help.
    if (commandUsage(args[i]).empty()) return Error("comando desconhecido: " + args[i]);
    inv.helpTopic = args[i];
    return true;
  }
  // The search covers the rest of the line, so "--help" counts even where an option would take it
  // as a value, as in "ssh -l --help". A word without a usage entry goes on to parseArgs, which
  // reports it as an unknown command.
  if (std::find(args.begin() + static_cast<std::ptrdiff_t>(i), args.end(), "--help") == args.end() ||
      commandUsage(cmd).empty()) {
    return false;
  }
  inv.command = Command::kHelp;
  inv.helpTopic = cmd;
  return true;
}

// Declared ahead because sshOption() needs it for ProxyJump.
Status parseJumps(const std::string& list, Invocation& inv);

// `-o Key=Value` (or "Key Value"); the key without regard to case: the keywords of ~/.ssh/config
// the front end knows (HostName, User, Port, IdentityFile, ProxyJump) and the host-key policy.
// Each replaces what the configuration says.
Status sshOption(const std::string& text, Invocation& inv) {
  // The key ends at the first '=', blank or tab; min() turns "not found" into the whole length,
  // which leaves the value empty.
  const std::size_t cut = std::min(text.find_first_of("= \t"), text.size());
  const std::string key = text.substr(0, cut);
  std::size_t from = text.find_first_not_of(" \t", cut);
  // One '=' is skipped together with the blanks around it. For "Port = 2222" the key ends at 4,
  // `from` first finds the '=' at 5 and then the "2" at 7.
  if (from != std::string::npos && text[from] == '=') from = text.find_first_not_of(" \t", from + 1);
  const std::string value = from == std::string::npos ? "" : text.substr(from);
  std::string lower = key;
  // Lowered by hand for ASCII, so the result does not depend on the locale.
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const bool known = lower == "stricthostkeychecking" || lower == "hostname" || lower == "user" || lower == "port" ||
                     lower == "identityfile" || lower == "proxyjump";
  if (!known) return Error("opção -o não suportada: " + key);
  // An empty StrictHostKeyChecking passes here on purpose: the last branch answers it with the
  // list of values it accepts.
  if (lower != "stricthostkeychecking" && value.empty()) return Error("-o " + key + " requer um valor");
  if (lower == "hostname") {
    // Kept apart from inv.host, which goes on holding the destination as it was typed.
    inv.hostName = value;
  } else if (lower == "user") {
    inv.user = value;
  } else if (lower == "port") {
    auto n = portNumber(value);
    if (!n.ok()) return n.error();
    inv.port = *n;
    // parseArgs fills in 22 beforehand, so the number alone cannot show whether the user chose a
    // port; this flag does.
    inv.portSet = true;
  } else if (lower == "identityfile") {
    inv.keyPath = value;
  } else if (lower == "proxyjump") {
    // parseJumps() appends, so the earlier hops have to go first for this option to replace them.
    inv.jumps.clear();
    // Set for "none" as well: an empty list with this flag means that no jump is wanted, which is
    // different from saying nothing about jumps.
    inv.jumpsSet = true;
    std::string none = value;
    for (char& c : none) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // The lowered copy serves for the comparison with "none"; the hops are read from `value`,
    // which keeps the case of user names.
    if (none != "none") KV_TRY(parseJumps(value, inv));
  } else if (value == "accept-new") {
    // Unlike the key, the value is compared with its case: "Accept-New" is refused. When the
    // option is repeated, the last one decides.
    inv.acceptNewHostKeys = true;
  } else if (value == "ask") {
    inv.acceptNewHostKeys = false;
  } else {
    return Error("StrictHostKeyChecking aceita accept-new ou ask: " + value);
  }
  return okStatus();
}

// `profiles list [--json]`, `profiles show NAME|ID [--json]`.
Status parseProfilesView(const std::vector<std::string>& args, std::size_t& i, Invocation& inv, const std::string& sub) {
  // `sub` must already be "list" or "show"; parseArgs checks that.
  inv.command = sub == "list" ? Command::kProfilesList : Command::kProfilesShow;
  bool haveKey = false;
  for (; i < args.size(); ++i) {
    if (args[i] == "--json") {
      inv.json = true;
    } else if (sub == "show" && !haveKey) {
      inv.argument = args[i];
      haveKey = true;
    } else {
      return extra(args[i]);
    }
  }
  // An empty argument sets haveKey but names nothing, so both conditions are needed.
  if (sub == "show" && (!haveKey || inv.argument.empty())) return Error("profiles show requer o NOME ou ID");
  return okStatus();
}

// A destination without '@' names a saved profile (by name or id).
bool isProfileKey(const std::string& a) {
  // "web1" is a profile key; "ana@web1", "-x" and an empty text are not.
  return !a.empty() && a[0] != '-' && a.find('@') == std::string::npos;
}

// The hops of `-J [user@]jump[:port],...`, in order; a hop without a user takes it from
// ~/.ssh/config or the local user's name later.
Status parseJumps(const std::string& list, Invocation& inv) {
  // Appends to inv.jumps without clearing it, so "-J a@h1 -J b@h2" gives two hops in that order.
  if (list.empty()) return Error("-J requer um valor");
  inv.jumpsSet = true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    // For the last hop `comma` is npos, and the oversized length makes substr run to the end.
    // "a@h1,h2:2222" gives "a@h1" and then "h2:2222".
    const std::string text = list.substr(start, comma - start);
    const bool withUser = text.find('@') != std::string::npos;
    // parseDestination() insists on a user, so a hop without one borrows the user "-" for the
    // check. An empty item, as in "h1,,h2", becomes "-@" and is refused for its empty host.
    auto hop = parseDestination(withUser ? text : "-@" + text, true);
    if (!hop.ok()) {
      // The port error quotes just the port and can be passed on. Other messages would show the
      // borrowed "-@", so they are written again with the text as typed.
      if (withUser || hop.error().text().starts_with("porta inválida")) return hop.error();
      return Error("salto inválido: " + text + " (use usuário@host[:porta])");
    }
    // Takes the borrowed "-" off again; an empty user is the sign that the name is to be filled in
    // later.
    if (!withUser) hop->user.clear();
    inv.jumps.push_back(std::move(*hop));
    if (comma == std::string::npos) return okStatus();
    start = comma + 1;
  }
}

// [user@]host:PATH; without a user, the user is left empty for ~/.ssh/config or the local user.
Result<RemoteSpec> remoteSpecMaybeUser(const std::string& text) {
  // npos is the largest value, so a missing '@' counts as standing behind the colon. In "host:a@b"
  // the '@' belongs to the path, and the user is taken as absent.
  const bool withUser = text.find('@') < text.find(':');
  auto spec = parseRemoteSpec(withUser ? text : "-@" + text);
  if (!spec.ok()) {
    if (withUser) return spec.error();
    return Error("destino inválido: " + text + " (use [usuário@]host:CAMINHO)");
  }
  // Removes the placeholder, as parseJumps() does.
  if (!withUser) spec->destination.user.clear();
  return spec;
}

// The connection options of the ssh-like commands and cp: PORT_FLAG PORT, -i KEY, -J JUMPS,
// -o OPTION (also -oOPTION and -o=OPTION), -v, and -l USER where `login`. True when args[i] was
// one of them (i is past it then).
Result<bool> connectionOption(const std::vector<std::string>& args, std::size_t& i, const std::string& portFlag,
                              bool login, Invocation& inv) {
  // `a` refers into args and stays valid while the helpers move i. When false is returned i has
  // not moved, so a caller may go on testing the same argument.
  const std::string& a = args[i];
  if (a == "-v") {
    inv.verbose = true;
    ++i;
    return true;
  }
  // The joined forms are caught here because option() knows only "-o VALUE" and "-o=VALUE";
  // "-oPort=2222" would match neither. A bare "-o" is left to the option() call further down.
  if (a.starts_with("-o") && a != "-o") {
    KV_TRY(sshOption(a.substr(a[2] == '=' ? 3 : 2), inv));
    ++i;
    return true;
  }
  // cp passes false, so "-l" ends there as an unknown letter instead of naming a user.
  if (login) {
    auto user = option(args, i, "-l");
    if (!user.ok()) return user.error();
    if (*user) {
      if ((*user)->empty()) return Error("-l requer um valor");
      inv.user = **user;
      return true;
    }
  }
  // The flag differs by caller: cp uses "-P", as its "-p" is the letter that preserves permissions
  // and dates.
  auto port = option(args, i, portFlag);
  if (!port.ok()) return port.error();
  if (*port) {
    auto n = portNumber(**port);
    if (!n.ok()) return n.error();
    // The order on the line decides between this option and "-o Port=": the later one stays.
    inv.port = *n;
    inv.portSet = true;
    return true;
  }
  auto key = option(args, i, "-i");
  if (!key.ok()) return key.error();
  if (*key) {
    if ((*key)->empty()) return Error("-i requer um valor");
    inv.keyPath = **key;
    return true;
  }
  auto opt = option(args, i, "-o");
  if (!opt.ok()) return opt.error();
  if (*opt) {
    KV_TRY(sshOption(**opt, inv));
    return true;
  }
  auto jumps = option(args, i, "-J");
  if (!jumps.ok()) return jumps.error();
  if (*jumps) {
    KV_TRY(parseJumps(**jumps, inv));
    return true;
  }
  return false;
}

// `cp [-r] [-p] [-v] [-P PORT] [-i KEY] [-J ...] [-o KEY=VALUE] FROM TO` as scp takes it: one side
// is [user@]host:PATH (a colon before any slash makes a side remote, so "./a:b" is local;
// "user@host:" is the start directory). A remote FROM downloads, a remote TO uploads; the rest is sftp get/put.
Status parseCp(const std::vector<std::string>& args, std::size_t& i, Invocation& inv) {
  std::vector<std::string> paths;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == "--") {
      // After "--" the rest are paths even when they begin with a dash.
      paths.insert(paths.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      i = args.size();
      break;
    }
    // Tried before the letters, so that "-i" or "-J" is not taken for a group of them. "-r" and
    // "-p" come through to the loop below.
    auto shared = connectionOption(args, i, "-P", false, inv);
    if (!shared.ok()) return shared.error();
    if (*shared) continue;
    if (a.size() > 1 && a[0] == '-') {
      // A group may hold r and p, as in "-rp". "-v" is recognised only on its own, so "-rv" is
      // refused at the 'v'.
      for (const char c : a.substr(1)) {
        if (c != 'r' && c != 'p') return Error("cp: opção desconhecida: -" + std::string(1, c));
        if (inv.sftpFlags.find(c) == std::string::npos) inv.sftpFlags += c;
      }
      ++i;
      continue;
    }
    paths.push_back(a);
    ++i;
  }
  if (paths.size() != 2) return Error("cp requer ORIGEM e DESTINO");
  // The user may be left out (it comes from ~/.ssh/config or is the local user's name later).
  auto isRemote = [](const std::string& p) {
    const std::size_t colon = p.find(':');
    // A missing slash is npos and larger than the colon's position, so "web1:x" is remote. A colon
    // at position 0 has no host before it and leaves the argument local.
    return colon != std::string::npos && colon > 0 && colon < p.find('/');
  };
  const bool download = isRemote(paths[0]);
  // Equal answers mean two local sides or two remote ones; neither can be turned into a get or a
  // put.
  if (download == isRemote(paths[1])) return Error("cp requer um lado local e outro usuário@host:CAMINHO");
  // A reference to the element in `paths`; the other element stays as typed and becomes the local
  // side below.
  std::string& far = download ? paths[0] : paths[1];
  // parseRemoteSpec() refuses an empty path, so "web1:" becomes "web1:.", the start directory.
  if (far.ends_with(':')) far += '.';
  auto side = remoteSpecMaybeUser(far);
  if (!side.ok()) return side.error();
  if (!side->destination.user.empty()) inv.user = side->destination.user;  // else -o User, config, local
  inv.host = side->destination.host;
  inv.sftpCommand = download ? "get" : "put";
  // The same order that parseSftpCommand() gives: remote first for get, local first for put.
  inv.sftpArgs =
      download ? std::vector<std::string>{side->path, paths[1]} : std::vector<std::string>{paths[0], side->path};
  return okStatus();
}

// `ssh|sftp|monitor|diag [-p PORT] [-i KEY] [-J user@jump[:port],...] user@host` (or a saved
// PROFILE in its place), options in any order; ssh also takes -L, -R and -D; sftp may end with a
// command and its arguments; monitor takes its own options; diag ends with the TARGET, passed on
// as given (the core judges it).
Status parseSsh(const std::vector<std::string>& args, std::size_t& i, Invocation& inv, const std::string& cmd) {
  // Set by a profile as well as by a host. It also changes how later plain arguments are read: as
  // a command for sftp, the target for diag, or the local directory for compare.
  bool haveDestination = false;
  while (i < args.size()) {
    // The shared options are tried first in each round, so they are recognised on both sides of
    // the destination. The helpers move i themselves, hence the plain `continue`.
    auto shared = connectionOption(args, i, "-p", true, inv);
    if (!shared.ok()) return shared.error();
    if (*shared) continue;
    if (cmd == "monitor") {
      auto mine = monitorOption(args, i, inv);
      if (!mine.ok()) return mine.error();
      if (*mine) continue;
    }
    if (cmd == "diag" && haveDestination) {
      // The first argument after the destination that is no connection option is the target, even
      // with a leading dash. It must be the last one, so options have to stand before it.
      inv.argument = args[i++];
      if (i < args.size()) return extra(args[i]);
      return okStatus();
    }
    if (cmd == "ssh") {
      auto fw = forwardOption(args, i);
      if (!fw.ok()) return fw.error();
      if (*fw) {
        inv.forwards.push_back(std::move(**fw));
        continue;
      }
    }
    const std::string& a = args[i];
    if (a.rfind("-", 0) != 0 && haveDestination && cmd == "sftp") {
      // The command takes the rest of the line, so connection options are no longer recognised
      // behind it.
      KV_TRY(parseSftpCommand(args, i, inv));
      break;
    }
    if (cmd == "compare" && a == "--json") {
      inv.json = true;
      ++i;
      continue;
    }
    // localDir is filled once; a second directory fails this test and is reported as extra below.
    if (cmd == "compare" && haveDestination && inv.localDir.empty() && !a.empty() && a.rfind("-", 0) != 0) {
      inv.localDir = a;
      ++i;
      continue;
    }
    if (a.rfind("-", 0) == 0 || haveDestination) return extra(a);
    // These two commands need a path behind the host. Their "host:PATH" may come without a user,
    // so a missing '@' cannot mark a saved profile for them.
    const bool withPath = cmd == "edit" || cmd == "compare";
    if (!withPath && isProfileKey(a)) {
      inv.profile = a;
      haveDestination = true;
      ++i;
      continue;
    }
    // Commands without a path get an empty spec, which passes the check below and leaves
    // inv.remotePath empty.
    auto spec = withPath ? remoteSpecMaybeUser(a) : Result<RemoteSpec>(RemoteSpec{});
    if (!spec.ok()) return spec.error();
    auto dest = withPath ? Result<JumpHost>(spec->destination) : parseDestination(a, false);
    if (!dest.ok()) return dest.error();
    // An absent user must not wipe out one that "-l" or "-o User=" gave before. If both are
    // present, the later one on the line stays.
    if (!dest->user.empty()) inv.user = dest->user;
    inv.host = dest->host;
    inv.remotePath = spec->path;
    haveDestination = true;
    ++i;
  }
  if (!haveDestination) return Error(cmd + (cmd == "edit" || cmd == "compare" ? " requer usuário@host:CAMINHO" : " requer usuário@host"));
  if (cmd == "compare" && inv.localDir.empty()) return Error("compare requer o DIRETÓRIO local");
  // With a target the function has already returned from inside the loop, so getting here for diag
  // means that it is missing.
  if (cmd == "diag") return Error("diag requer o ALVO");
  return okStatus();
}

// `mosh|x11 [-p PORT] user@host`.
Status parseWsl(const std::vector<std::string>& args, std::size_t& i, Invocation& inv, const std::string& cmd) {
  // These commands take just "-p" and one user@host. Keys, jumps and saved profiles are not
  // recognised, and a destination without '@' is an error from parseDestination().
  bool haveDestination = false;
  while (i < args.size()) {
    auto port = option(args, i, "-p");
    if (!port.ok()) return port.error();
    if (*port) {
      auto n = portNumber(**port);
      if (!n.ok()) return n.error();
      // Replaces the 22 that parseArgs sets before the call.
      inv.port = *n;
      continue;
    }
    const std::string& a = args[i];
    if (a.rfind("-", 0) == 0 || haveDestination) return extra(a);
    auto dest = parseDestination(a, false);
    if (!dest.ok()) return dest.error();
    inv.user = dest->user;
    inv.host = dest->host;
    haveDestination = true;
    ++i;
  }
  if (!haveDestination) return Error(cmd + " requer usuário@host");
  return okStatus();
}

// Splits a forwarding value at its colons; a field in brackets may hold colons. nullopt when a
// bracket is not closed or not followed by a colon or the end.
std::optional<std::vector<std::pair<std::string, bool>>> forwardFields(const std::string& value) {
  // The flag is kept because the brackets themselves are dropped, and parseForward() accepts them
  // around hosts only.
  std::vector<std::pair<std::string, bool>> fields;  // text, was bracketed
  std::size_t pos = 0;
  for (;;) {
    if (pos < value.size() && value[pos] == '[') {
      const std::size_t close = value.find(']', pos);
      if (close == std::string::npos) return std::nullopt;
      // "[::1]:8080" gives the text "::1" marked as bracketed, then "8080" unmarked.
      fields.emplace_back(value.substr(pos + 1, close - pos - 1), true);
      pos = close + 1;
      // Text directly behind the bracket, as in "[::1]x:80", is refused instead of being glued to
      // a field.
      if (pos < value.size() && value[pos] != ':') return std::nullopt;
    } else {
      // Without another colon the field runs to the end of the value.
      const std::size_t colon = std::min(value.find(':', pos), value.size());
      fields.emplace_back(value.substr(pos, colon - pos), false);
      pos = colon;
    }
    if (pos >= value.size()) return fields;
    // Stepping over a colon at the very end leads to one more round with nothing left, so "8080:"
    // gives "8080" and an empty field. The caller sees the empty field and can refuse it.
    ++pos;  // the colon
  }
}

// Puts back the brackets that forwardFields() removed: "::1" and "8080" become "[::1]:8080", while
// "db" and "80" become "db:80".
std::string hostPort(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

}  // namespace

// Turns the value of -L, -R or -D into a Forward. forwardFields() splits it, the number of fields
// shows whether an address precedes the port, and hostPort() joins the parts again for `bind` and
// `target`. A letter other than D or R counts as local.
Result<Forward> parseForward(char letter, const std::string& value) {
  const bool dynamic = letter == 'D';
  Forward f;
  // The normal form with a blank, whichever way the option was typed; the error message quotes it.
  f.option = std::string("-") + letter + " " + value;
  f.direction = dynamic ? "dynamic" : letter == 'R' ? "remote" : "local";
  const Error bad("encaminhamento inválido: " + f.option +
                  (dynamic ? " (use [endereço:]porta)" : " (use [endereço:]porta:host:porta)"));
  auto fields = forwardFields(value);
  if (value.empty() || !fields) return bad;
  // The fields needed without a listening address: the port for -D, or port, host and port for -L
  // and -R. One more field means that an address comes first.
  const std::size_t want = dynamic ? 1 : 3;
  if (fields->size() != want && fields->size() != want + 1) return bad;
  // Only a host may be in brackets, and a host with colons must be.
  const std::size_t portAt = fields->size() - want;
  for (std::size_t k = 0; k < fields->size(); ++k) {
    const auto& [text, bracketed] = (*fields)[k];
    // In "[::1]:8080:db:5432" portAt is 1, so fields 0 and 2 are the hosts. Without an address
    // portAt is 0, the first test cannot hold, and only the target's host may have brackets.
    const bool isHost = k + 1 == portAt || (!dynamic && k == portAt + 1);
    if (bracketed && (!isHost || text.empty())) return bad;
  }
  // Without an address the listener goes on the IPv4 loopback.
  const std::string bindHost = portAt == 1 ? (*fields)[0].first : "127.0.0.1";
  const std::string& bindPort = (*fields)[portAt].first;
  // portNumber() is not used because 0 is allowed for the listening port. The length is tested
  // before stoll, so a long run of digits cannot overflow it.
  if (bindPort.empty() || bindPort.size() > 5 || bindPort.find_first_not_of("0123456789") != std::string::npos ||
      std::stoll(bindPort) > 65535) {
    return Error("porta inválida: " + bindPort);
  }
  f.bind = hostPort(bindHost, bindPort);
  if (!dynamic) {
    const std::string& host = (*fields)[portAt + 1].first;
    const std::string& port = (*fields)[portAt + 2].first;
    if (host.empty()) return bad;
    // The target is a port to connect to, so 0 is refused here.
    auto n = portNumber(port);
    if (!n.ok()) return n.error();
    f.target = hostPort(host, port);
  }
  return f;
}

// Splits "user@host:PATH" at the colon that ends the host, and leaves the part before it to
// parseDestination(). cp adds a "." beforehand when its path is empty, since an empty path is an
// error here.
Result<RemoteSpec> parseRemoteSpec(const std::string& text) {
  const Error bad("destino inválido: " + text + " (use usuário@host:CAMINHO)");
  const std::size_t at = text.find('@');
  if (at == std::string::npos) return bad;
  std::size_t colon = std::string::npos;
  // A bracketed host may hold colons, so the separator is the one right behind the bracket:
  // "ana@[::1]:/etc" gives the path "/etc".
  if (text.compare(at + 1, 1, "[") == 0) {
    const std::size_t close = text.find(']', at);
    if (close != std::string::npos && text.compare(close + 1, 1, ":") == 0) colon = close + 1;
  } else {
    // The first colon after the '@' separates, so the path may hold more of them: "ana@web1:a:b"
    // has the path "a:b".
    colon = text.find(':', at);
  }
  if (colon == std::string::npos || colon + 1 >= text.size()) return bad;
  auto dest = parseDestination(text.substr(0, colon), false);
  // The inner message would quote only the part before the path; `bad` shows the whole argument
  // and the expected form.
  if (!dest.ok()) return bad;
  return RemoteSpec{std::move(*dest), text.substr(colon + 1)};
}

// Reads "user@host", with ":port" where allowPort is set. Jump hops and --via set it; main
// destinations do not, because their port comes from an option of its own. The user is required,
// so callers that let it be left out add a placeholder first.
Result<JumpHost> parseDestination(const std::string& text, bool allowPort) {
  const Error bad(allowPort ? "salto inválido: " + text + " (use usuário@host[:porta])"
                            : "destino inválido: " + text + " (use usuário@host)");
  const std::size_t at = text.find('@');
  // Position 0 means an empty user, as in "@web1".
  if (at == std::string::npos || at == 0) return bad;
  JumpHost d;
  d.user = text.substr(0, at);
  const std::string rest = text.substr(at + 1);
  std::string port;
  if (rest.starts_with("[")) {
    const std::size_t close = rest.find(']');
    if (close == std::string::npos) return bad;
    // The brackets are taken off, so d.host holds the bare address.
    d.host = rest.substr(1, close - 1);
    const std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      // Behind the bracket only ":port" may follow, and only where a port is allowed.
      if (!allowPort || after[0] != ':') return bad;
      port = after.substr(1);
      if (port.empty()) return bad;
    }
  } else {
    // The number of colons tells the forms apart: none is a plain host, one is host and port, more
    // are an IPv6 address.
    const std::size_t colons = static_cast<std::size_t>(std::count(rest.begin(), rest.end(), ':'));
    d.host = rest;
    if (colons == 1) {  // host:port; two or more colons are a bare IPv6 address
      if (!allowPort) return bad;
      d.host = rest.substr(0, rest.find(':'));
      port = rest.substr(rest.find(':') + 1);
      if (port.empty()) return bad;
    }
  }
  // The user ends at the first '@', so "a@b@c" gives the host "b@c" and is refused for its second
  // '@'.
  if (d.host.empty() || d.host.find_first_of("@[]/ ") != std::string::npos) return bad;
  // Without a port, d.port keeps the default of JumpHost.
  if (!port.empty()) {
    auto n = portNumber(port);
    if (!n.ok()) return n.error();
    d.port = *n;
  }
  return d;
}

// Reads a host with an optional display or port. "h" gives 5900, "h:1" gives 5901, "h::5901" gives
// 5901 as a port, and "[::1]:2" gives 5902. The user of the result stays unset.
Result<JumpHost> parseVncTarget(const std::string& text) {
  const Error bad("destino VNC inválido: " + text);
  JumpHost d;
  std::string rest;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) return bad;
    d.host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
  } else {
    const auto colon = text.find(':');
    d.host = text.substr(0, colon);
    // `rest` keeps its leading colon, so both kinds of host go through the same checks below.
    if (colon != std::string::npos) rest = text.substr(colon);
  }
  if (d.host.empty() || d.host.find_first_of("@[]/ ") != std::string::npos) return bad;
  d.port = 5900;
  if (rest.empty()) return d;
  if (rest[0] != ':') return bad;
  // One colon introduces a display number to be added to 5900, two introduce the port itself.
  const bool isPort = rest.size() > 1 && rest[1] == ':';
  const std::string num = rest.substr(isPort ? 2 : 1);
  if (num.empty() || num.size() > 5 || num.find_first_not_of("0123456789") != std::string::npos) return bad;
  const int64_t n = std::stoll(num);
  d.port = isPort ? n : 5900 + n;
  // Checked after the addition: display 59635 gives 65535 and is the last one accepted.
  if (d.port < 1 || d.port > 65535) return bad;
  return d;
}

// Parses in two stages: the options before the command, then the command's own arguments in its
// branch. Each branch moves i past what it understands, and what is left over is reported at the
// end. The first error ends the parse, so a caller gets either a complete Invocation or one
// message.
Result<Invocation> parseArgs(const std::vector<std::string>& args) {
  Invocation inv;
  std::size_t i = 0;
  while (i < args.size() && args[i].rfind("-", 0) == 0) {
    if (args[i] == "-h" || args[i] == "--help") {
      inv.command = Command::kHelp;
      // Returns at once, so the rest of the line is not checked.
      return inv;
    }
    if (args[i] == "--version") {
      inv.command = Command::kVersion;
      return inv;
    }
    auto persist = option(args, i, "--persist");
    if (!persist.ok()) return persist.error();
    if (*persist) {
      const std::string& v = **persist;
      // Six digits give the limit of 999999 and keep stoll in range.
      if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos) {
        return Error("--persist requer segundos (0 a 999999)");
      }
      inv.persist = std::stoll(v);
      continue;
    }
    auto dir = option(args, i, "--data-dir");
    if (!dir.ok()) return dir.error();
    // The last of the options known here; an argument that is not this one either is unknown.
    if (!*dir) return Error("opção desconhecida: " + args[i]);
    if ((*dir)->empty()) return Error("--data-dir requer um valor");
    inv.dataDir = **dir;
  }
  if (i >= args.size()) return Error("falta o comando");
  const std::string cmd = args[i++];
  // Asked before the command's parser runs, so "ssh --help" works although the destination is
  // missing.
  auto help = helpRequest(args, i, cmd, inv);
  if (!help.ok()) return help.error();
  if (*help) return inv;

  if (cmd == "help") {
    inv.command = Command::kHelp;
  } else if (cmd == "hello") {
    inv.command = Command::kHello;
  } else if (cmd == "sessions") {
    inv.command = Command::kSessions;
  } else if (cmd == "local") {
    inv.command = Command::kLocal;
    while (i < args.size()) {
      auto shell = option(args, i, "--shell");
      if (!shell.ok()) return shell.error();
      if (*shell) {
        // An empty value from "--shell=" is accepted: the usage text lists the empty shell as the
        // login shell.
        inv.shell = **shell;
        continue;
      }
      auto cwd = option(args, i, "--cwd");
      if (!cwd.ok()) return cwd.error();
      if (*cwd) {
        inv.cwd = **cwd;
        continue;
      }
      // The first plain word is the profile; a second one, or one with an '@', is reported as
      // extra.
      if (inv.profile.empty() && isProfileKey(args[i])) {
        inv.profile = args[i++];
        continue;
      }
      return extra(args[i]);
    }
  } else if (cmd == "telnet") {
    inv.command = Command::kTelnet;
    bool havePort = false;
    while (i < args.size()) {
      auto enter = option(args, i, "--enter");
      if (!enter.ok()) return enter.error();
      if (*enter) {
        if (**enter != "cr" && **enter != "lf" && **enter != "crlf") return Error("--enter aceita cr, lf ou crlf");
        inv.enter = **enter;
        continue;
      }
      const std::string& a = args[i];
      if (a.rfind("-", 0) == 0 || havePort) return extra(a);
      // The first plain argument is the host and the second the port, with options allowed between
      // them. An empty host has to be refused here, or the next argument would be taken for the
      // host.
      if (inv.host.empty()) {
        if (a.empty()) return Error("telnet requer o HOST");
        inv.host = a;
      } else {
        const bool digits = !a.empty() && a.size() <= 5 && a.find_first_not_of("0123456789") == std::string::npos;
        inv.port = digits ? std::stoll(a) : 0;
        if (inv.port < 1 || inv.port > 65535) return Error("porta inválida: " + a);
        havePort = true;
      }
      ++i;
    }
    if (inv.host.empty()) return Error("telnet requer o HOST");
    // A single word may be a host or a saved profile, so both fields are filled. A port or --enter
    // shows that a host is meant, and then the profile stays empty.
    if (!havePort && inv.enter.empty() && isProfileKey(inv.host)) inv.profile = inv.host;
  } else if (cmd == "serial") {
    // "list" is therefore reserved: "serial list" shows the ports and cannot open a device of that
    // name.
    if (i < args.size() && args[i] == "list") {
      inv.command = Command::kSerialList;
      ++i;
    } else {
      inv.command = Command::kSerial;
      if (i >= args.size() || args[i].empty() || args[i].rfind("-", 0) == 0) return Error("serial requer a PORTA ou list");
      inv.device = args[i++];
      // Tables of option names and the fields they fill, so one loop handles the numbers and
      // another the texts.
      const std::pair<const char*, int64_t*> numbers[] = {
          {"--baud", &inv.baud}, {"--data", &inv.dataBits}, {"--stop", &inv.stopBits}};
      const std::pair<const char*, std::string*> texts[] = {{"--parity", &inv.parity}, {"--flow", &inv.flow}};
      while (i < args.size()) {
        bool matched = false;
        for (const auto& [name, field] : numbers) {
          auto v = option(args, i, name);
          if (!v.ok()) return v.error();
          if (!*v) continue;
          const std::string& t = **v;
          // Ten digits fit easily in 64 bits; which values make sense is not judged here.
          if (t.empty() || t.size() > 10 || t.find_first_not_of("0123456789") != std::string::npos) {
            return Error(std::string(name) + " requer um número");
          }
          *field = std::stoll(t);
          matched = true;
          break;
        }
        for (const auto& [name, field] : texts) {
          // After a match i has moved on and may stand past the end, so args[i] must not be read
          // again in this round.
          if (matched) break;
          auto v = option(args, i, name);
          if (!v.ok()) return v.error();
          if (!*v) continue;
          *field = **v;
          matched = true;
        }
        if (!matched) return extra(args[i]);
      }
      // Without settings the word may also be a profile's name, so it is kept as both. Zero and
      // empty stand for "not given", which makes "--baud 0" look like no setting.
      if (inv.baud == 0 && inv.dataBits == 0 && inv.stopBits == 0 && inv.parity.empty() && inv.flow.empty()) {
        inv.profile = inv.device;
      }
    }
  } else if (cmd == "ssh" || cmd == "sftp") {
    inv.command = cmd == "ssh" ? Command::kSsh : Command::kSftp;
    // The default goes in before the parser so that "-p" can replace it. portSet stays untouched
    // by it.
    inv.port = 22;
    if (auto st = parseSsh(args, i, inv, cmd); !st.ok()) return st.error();
  } else if (cmd == "cp") {
    inv.command = Command::kCp;
    inv.port = 22;
    KV_TRY(parseCp(args, i, inv));
  } else if (cmd == "mosh" || cmd == "x11") {
    inv.command = cmd == "mosh" ? Command::kMosh : Command::kX11;
    inv.port = 22;
    if (auto st = parseWsl(args, i, inv, cmd); !st.ok()) return st.error();
  } else if (cmd == "edit" && i < args.size() && args[i] == "--list") {
    // "--list" and "--resume" are recognised only directly after "edit"; further along the line
    // parseSsh() would refuse them.
    inv.command = Command::kEditList;
    ++i;
  } else if (cmd == "edit" && i < args.size() && (args[i] == "--resume" || args[i].starts_with("--resume="))) {
    inv.command = Command::kEditResume;
    // i still stands at "--resume", so option() handles both spellings. The branch condition
    // covers the same two forms, so a successful result holds a value.
    auto id = option(args, i, "--resume");
    if (!id.ok()) return id.error();
    if ((*id)->empty()) return Error("--resume requer o ID da edição");
    inv.argument = **id;
  } else if (cmd == "edit" || cmd == "compare") {
    inv.command = cmd == "edit" ? Command::kEdit : Command::kCompare;
    inv.port = 22;
    if (auto st = parseSsh(args, i, inv, cmd); !st.ok()) return st.error();
  } else if (cmd == "s3") {
    inv.command = Command::kS3;
    if (i >= args.size()) return Error("s3 requer ls, get ou put");
    inv.s3Command = args[i++];
    // ls takes 0 or 1 arguments, get 1 or 2, and put exactly 2. An unknown name also gets numbers
    // here but is refused before they are used.
    const std::size_t min = inv.s3Command == "ls" ? 0 : inv.s3Command == "get" ? 1 : 2;
    const std::size_t max = inv.s3Command == "put" ? 2 : inv.s3Command == "get" ? 2 : 1;
    if (inv.s3Command != "ls" && inv.s3Command != "get" && inv.s3Command != "put") {
      return Error("subcomando desconhecido: s3 " + inv.s3Command);
    }
    for (; i < args.size(); ++i) {
      if (args[i] == "--json" && inv.s3Command == "ls") {
        inv.json = true;
      } else if (args[i].rfind("-", 0) == 0 || inv.s3Args.size() == max) {
        return extra(args[i]);
      } else {
        inv.s3Args.push_back(args[i]);
      }
    }
    // The minimum for ls is 0, so just get and put can fail here, and two messages are enough.
    if (inv.s3Args.size() < min) {
      return Error(inv.s3Command == "get" ? "s3 get requer BUCKET/CHAVE" : "s3 put requer LOCAL e BUCKET/CHAVE");
    }
  } else if (cmd == "monitor") {
    inv.command = Command::kMonitor;
    inv.port = 22;
    if (auto st = parseSsh(args, i, inv, cmd); !st.ok()) return st.error();
  } else if (cmd == "diag") {
    inv.command = Command::kDiag;
    inv.port = 22;
    if (i >= args.size() || (args[i] != "ping" && args[i] != "dns")) return Error("diag requer ping ou dns");
    // The kind of check is taken here; parseSsh() then reads the destination and the target.
    inv.diagnostic = args[i++];
    if (auto st = parseSsh(args, i, inv, cmd); !st.ok()) return st.error();
  } else if (cmd == "profiles") {
    if (i >= args.size()) return Error("profiles requer list, show, save, delete ou import");
    const std::string sub = args[i++];
    if (sub == "list" || sub == "show") {
      if (auto st = parseProfilesView(args, i, inv, sub); !st.ok()) return st.error();
    } else if (sub == "save" || sub == "delete" || sub == "import") {
      inv.command = sub == "save" ? Command::kProfilesSave
                    : sub == "delete" ? Command::kProfilesDelete
                                      : Command::kProfilesImport;
      if (i >= args.size()) return Error("profiles " + sub + (sub == "delete" ? " requer o ID" : " requer o ARQUIVO"));
      // One argument is taken as it is; another one behind it is caught by the final check.
      inv.argument = args[i++];
    } else {
      return Error("subcomando desconhecido: profiles " + sub);
    }
  } else if (cmd == "known-hosts") {
    if (i >= args.size()) return Error("known-hosts requer import ou forget");
    const std::string sub = args[i++];
    if (sub == "import") {
      inv.command = Command::kKnownHostsImport;
      // The file is optional. An argument with a dash is not taken as its name and ends at the
      // final check as extra.
      if (i < args.size() && !args[i].starts_with("-")) inv.argument = args[i++];
    } else if (sub == "forget") {
      inv.command = Command::kKnownHostsForget;
      if (i >= args.size() || args[i].empty() || args[i].starts_with("-")) return Error("known-hosts forget requer o HOST");
      inv.argument = args[i++];
    } else {
      return Error("subcomando desconhecido: known-hosts " + sub);
    }
  } else if (cmd == "vnc") {
    inv.command = Command::kVnc;
    std::string target;
    while (i < args.size()) {
      if (args[i] == "--tls" || args[i] == "--allow-none") {
        (args[i] == "--tls" ? inv.tls : inv.allowNone) = true;
        ++i;
        continue;
      }
      const std::pair<const char*, std::string*> texts[] = {{"--via", &inv.via},
                                                           {"-i", &inv.keyPath},
                                                           {"--password-file", &inv.passwordFile},
                                                           {"--screenshot", &inv.screenshot},
                                                           {"--watch", &inv.watchDir}};
      // Options and the host may come in any order. `matched` carries the result out of the inner
      // loop, because a `continue` there would act on that loop alone.
      bool matched = false;
      for (const auto& [name, field] : texts) {
        auto v = option(args, i, name);
        if (!v.ok()) return v.error();
        if (*v) {
          if ((*v)->empty()) return Error(std::string(name) + " requer um valor");
          *field = **v;
          matched = true;
          break;
        }
      }
      if (matched) continue;
      // A second host is refused like an unknown option.
      if (args[i].rfind("-", 0) == 0 || !target.empty()) return extra(args[i]);
      target = args[i++];
    }
    if (target.empty()) return Error("vnc requer o HOST");
    auto hp = parseVncTarget(target);
    if (!hp.ok()) return hp.error();
    inv.host = hp->host;
    inv.port = hp->port;
    // Equal answers mean that both outputs or neither were given; exactly one is required.
    if (inv.screenshot.empty() == inv.watchDir.empty()) return Error("vnc requer --screenshot ARQUIVO.png ou --watch DIR");
    if (!inv.via.empty()) {
      // Only a check, so a wrong --via fails as a usage error right away. The text itself stays in
      // inv.via, and the parsed result is dropped.
      auto d = parseDestination(inv.via, true);
      if (!d.ok()) return d.error();
    }
  } else {
    return Error("comando desconhecido: " + cmd);
  }
  // The check shared by the branches: commands such as hello and sessions read no arguments and
  // rely on it to refuse extras.
  if (i < args.size()) return extra(args[i]);
  return inv;
}

// Cuts the entries of one command out of usageText(), so the help of a command cannot differ from
// the full text. An empty result means that the command is unknown, which helpRequest() and
// usageHint() rely on.
std::string commandUsage(const std::string& command) {
  if (command.empty() || command[0] == '-') return "";
  const std::string text = usageText();
  std::string out;
  bool inBlock = false;
  for (std::size_t pos = 0; pos < text.size();) {
    // min() lets a last line without a newline end at the text's end; pos then passes it and stops
    // the loop.
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // A command's entry starts two blanks in; its continuation lines are indented further.
    const bool entry = line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] != ' ';
    if (entry) {
      // If no blank follows the word, the oversized length makes substr take the rest of the line.
      const std::string word = line.substr(2, line.find(' ', 2) - 2);
      // Decided anew at each entry, so several entries with the same first word are collected:
      // "telnet" gets both the HOST and the PERFIL form.
      inBlock = word == command;
    } else if (line.compare(0, 3, "   ") != 0) {
      // A blank line or one with less indentation ends the block, which keeps the closing
      // paragraphs out of the last command's help.
      inBlock = false;
    }
    if (inBlock) out += line + "\n";
  }
  return out;
}

// The topic must have an entry in the usage text; helpRequest() has checked this for the topics it
// sets. An empty topic gives the full text.
std::string helpText(const std::string& topic) {
  if (topic.empty()) return usageText();
  return "uso: kestrelvane [--data-dir DIR] " + topic + " ...\n" + commandUsage(topic) +
         "\nkestrelvane --help mostra todos os comandos.\n";
}

// Suggests which help to read after a usage error. It skips the leading options by itself, since
// the parse may have failed before reaching the command; "--data-dir" and "--persist" take a
// second argument with them, so "--data-dir D ssh" arrives at "ssh".
std::string usageHint(const std::vector<std::string>& args) {
  std::size_t i = 0;
  while (i < args.size() && args[i].starts_with("-")) i += args[i] == "--data-dir" || args[i] == "--persist" ? 2 : 1;
  // The skipping may have gone past the end, as with a lone "--persist", so i is checked before it
  // is used. Without a known command the hint names the general help.
  if (i < args.size() && !commandUsage(args[i]).empty()) return "veja kestrelvane " + args[i] + " --help";
  return "veja kestrelvane --help";
}

// The layout is also data: commandUsage() takes a line with exactly two leading blanks and a word
// as the start of that command's entry, and lines with at least three as its continuation. A new
// command needs such an entry, or its "--help" is not recognised; a continuation line indented by
// two would start an entry of its own.
std::string usageText() {
  return "uso: kestrelvane [--data-dir DIR] COMANDO\n"
         "     kestrelvane COMANDO --help | kestrelvane help COMANDO   só a ajuda desse comando\n"
         "     kestrelvane --version\n"
         "\n"
         "Comandos:\n"
         "  local [PERFIL] [--shell NOME] [--cwd DIR]\n"
         "                                    terminal local neste terminal (modo bruto: Ctrl+C vai ao shell)\n"
         "  telnet HOST [PORTA] [--enter E]   sessão Telnet (porta 23; E: cr, lf ou crlf, o padrão)\n"
         "  telnet PERFIL                     o perfil Telnet salvo com esse nome ou id\n"
         "  serial list                       portas seriais: nome, produto e identidade USB\n"
         "  serial PORTA [--baud N] [--data N] [--parity P] [--stop N] [--flow F]\n"
         "                                    sessão serial (9600 8N1; P: none, odd, even, mark, space;\n"
         "                                    F: none, rtscts, xonxoff)\n"
         "  serial PERFIL                     o perfil serial salvo com esse nome ou id\n"
         "  ssh [-v] [-l USUÁRIO] [-p PORTA] [-i CHAVE] [-J [usuário@]salto[:porta],...] [-o CHAVE=VALOR]\n"
         "      [-L|-R|-D ...] [usuário@]host\n"
         "                                    sessão SSH neste terminal (porta 22; IPv6 entre colchetes)\n"
         "                                    ssh PERFIL abre o perfil salvo com esse nome ou id; senão\n"
         "                                    host pode ser um apelido de ~/.ssh/config (HostName, User,\n"
         "                                    Port, IdentityFile, ProxyJump, Include); sem usuário, o\n"
         "                                    usuário local; sem chave, o agente e depois ~/.ssh/id_ed25519,\n"
         "                                    id_ecdsa e id_rsa; -v mostra o destino resolvido\n"
         "      -o StrictHostKeyChecking=accept-new  aceita e grava a chave de um host novo sem perguntar\n"
         "      -o HostName=|User=|Port=|IdentityFile=|ProxyJump=  substituem o que ~/.ssh/config diz\n"
         "      -L [endereço:]porta:host:porta  túnel local (endereço padrão 127.0.0.1; repetível)\n"
         "      -R [endereço:]porta:host:porta  túnel remoto: escuta no servidor, liga daqui\n"
         "      -D [endereço:]porta             túnel dinâmico (SOCKS5)\n"
         "  sftp [-p PORTA] [-i CHAVE] [-J ...] usuário@host [COMANDO]\n"
         "                                    sessão SFTP; sem COMANDO mostra o diretório remoto atual\n"
         "                                    (um PERFIL salvo no lugar de usuário@host)\n"
         "      ls [-l] [-a] [CAMINHO]          nomes de uma pasta, ou o item CAMINHO; -l também modo,\n"
         "                                    tamanho e modificação; -a inclui os nomes com ponto\n"
         "      get [-r] [-p] REMOTO [LOCAL]    baixa, verificado (não substitui arquivos); a cópia fica\n"
         "                                    com as permissões do dono remoto; -p: todas as permissões\n"
         "                                    e a data de modificação; -r: pastas, arquivo a arquivo\n"
         "      get --resume REMOTO [LOCAL]     baixa retomável: Ctrl+Z ou a queda da conexão pausa;\n"
         "                                    continua do byte alcançado (após fg, ou ao reconectar)\n"
         "      put [-r] [-p] LOCAL [REMOTO]    envia, verificado (não substitui arquivos), com as\n"
         "                                    permissões locais; -r: pastas (-p: também as delas);\n"
         "                                    ligações simbólicas dentro das pastas não são seguidas\n"
         "      mkdir CAMINHO | rm CAMINHO | mv DE PARA | chmod MODO CAMINHO (MODO octal, como 644)\n"
         "                                    caminhos remotos relativos partem do diretório inicial\n"
         "  cp [-r] [-p] [-v] [-P PORTA] [-i CHAVE] [-J ...] [-o CHAVE=VALOR] ORIGEM DESTINO\n"
         "                                    como scp: um lado [usuário@]host:CAMINHO, o outro local;\n"
         "                                    sftp get ou put com as mesmas regras\n"
         "  mosh [-p PORTA] usuário@host      sessão Mosh neste terminal (login SSH na porta 22, depois\n"
         "                                    mosh-client; no Windows pelo WSL, que o comando autoriza)\n"
         "  x11 [-p PORTA] usuário@host       ssh com X11 encaminhado para a tela local (no Windows, WSLg)\n"
         "  edit [-p PORTA] [-i CHAVE] [-J ...] usuário@host:CAMINHO\n"
         "                                    edita um arquivo de texto remoto (até 256 KiB) com $VISUAL,\n"
         "                                    $EDITOR ou vi; cada gravação vira rascunho privado, e ao sair\n"
         "                                    o texto é enviado se o arquivo remoto não mudou\n"
         "  edit --list                       rascunhos não salvos: id, alteração, destino, caminho\n"
         "  edit --resume ID                  continua a edição ID numa nova sessão ao mesmo destino\n"
         "  compare [-p PORTA] [-i CHAVE] [-J ...] usuário@host:DIR DIRETÓRIO [--json]\n"
         "                                    compara um nível: igual, difere, só-remoto, só-local\n"
         "                                    (arquivos de mesmo tamanho por SHA-256)\n"
         "  s3 ls [--json] [BUCKET[/PREFIXO/]]\n"
         "                                    buckets, ou um nível de objetos do bucket\n"
         "  s3 get BUCKET/CHAVE [LOCAL]       baixa o objeto, verificado (não substitui arquivos)\n"
         "  s3 put LOCAL BUCKET/CHAVE         envia o arquivo, verificado (não substitui objetos)\n"
         "                                    credenciais e região de AWS_ACCESS_KEY_ID,\n"
         "                                    AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN, AWS_REGION\n"
         "                                    (ou AWS_DEFAULT_REGION); nunca da linha de comando\n"
         "  vnc [--tls] [--via usuário@host[:porta] [-i CHAVE]] [--password-file ARQ] [--allow-none]\n"
         "      HOST[:TELA|::PORTA] (--screenshot ARQUIVO.png | --watch DIR)\n"
         "                                    área de trabalho VNC (porta 5900 + TELA); grava um PNG do\n"
         "                                    primeiro quadro completo, ou um por segundo em DIR\n"
         "  monitor [-p PORTA] [-i CHAVE] [-J ...] usuário@host [--every SEGUNDOS] [--all-mounts] [--json]\n"
         "                                    painel ao vivo do host (a cada 2 s; q ou Ctrl+C sai); com\n"
         "                                    --json, ou fora de um terminal, uma amostra JSON por linha\n"
         "  diag ping|dns [-p PORTA] [-i CHAVE] [-J ...] usuário@host ALVO\n"
         "                                    ping ou consulta de nome feitos pelo host remoto; sai com 0\n"
         "                                    quando a verificação teve sucesso, 1 caso contrário\n"
         "  hello                             versões, capacidades e política do núcleo\n"
         "  sessions                          sessões abertas no núcleo compartilhado: id, tipo, destino\n"
         "                                    e o processo (pid) do comando dono\n"
         "  profiles list [--json]            perfis, um por linha: nome, tipo, usuário@host:porta, id\n"
         "  profiles show NOME|ID [--json]    todos os campos de um perfil\n"
         "  profiles save ARQUIVO             grava o perfil (um objeto JSON) do arquivo; um perfil com\n"
         "                                    o mesmo nome (ou o id do arquivo) é atualizado\n"
         "  profiles delete NOME|ID           remove o perfil\n"
         "  profiles import ARQUIVO           importa os perfis (uma lista JSON) do arquivo\n"
         "  known-hosts import [ARQUIVO]      copia as chaves de host de ~/.ssh/known_hosts (ou ARQUIVO)\n"
         "                                    para o arquivo de confiança do núcleo\n"
         "  known-hosts forget HOST[:PORTA]   esquece as chaves gravadas desse host (de novo perguntadas)\n"
         "\n"
         "Shells: vazio (shell de login), cmd (/bin/sh), pwsh, powershell, wsl.\n"
         "--data-dir é passado ao kestrelvane-core, iniciado do diretório deste programa.\n"
         "Um núcleo por usuário: o primeiro comando inicia um processo de fundo que o mantém e\n"
         "atende os comandos seguintes; ele sai --persist SEGUNDOS (padrão 10) após o último.\n"
         "\n"
         "Código de saída: 0 sucesso (local: sessão \"closed\"); 1 falha (local: sessão \"failed\",\n"
         "ou erro do núcleo; o texto vai para a saída de erro); 2 uso incorreto; 128+N sinal N\n"
         "(Ctrl+C durante get/put cancela a transferência e sai com 130 quando o núcleo confirma).\n";
}

}  // namespace kv::cli
