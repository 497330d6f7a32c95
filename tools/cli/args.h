// The command line of kestrelvane: `kestrelvane [--data-dir DIR] COMMAND ...`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/result.h"

namespace kv::cli {

// The front end's version (it ships with the core of the same version).
inline constexpr const char* kVersion = "1.0.0";

enum class Command { kVersion, kHelp, kLocal, kHello, kProfilesList, kProfilesSave, kProfilesDelete, kProfilesImport, kTelnet,
                     kSerialList, kSerial, kSsh, kSftp, kMosh, kX11,
                     kEdit, kEditList, kEditResume, kCompare, kS3, kVnc, kMonitor, kDiag, kProfilesShow, kCp,
                     kKnownHostsImport, kKnownHostsForget, kSessions };

// One `-L`, `-R` or `-D` of `kestrelvane ssh`, as "tunnel.start" takes it.
struct Forward {
  std::string option;     // as written, for messages: "-L 8080:example:80"
  std::string direction;  // "local", "remote" or "dynamic"
  std::string bind;       // "host:port" ("[host]:port" for IPv6); host 127.0.0.1 when only a port was given
  std::string target;     // "host:port"; empty for "dynamic"
};

// One hop of `-J [user@]host[:port]`; port 0 leaves the core's 22. An empty user comes from
// ~/.ssh/config (or the local user's name) once the hop is resolved.
struct JumpHost {
  std::string user;
  std::string host;
  int64_t port = 0;
};

struct Invocation {
  std::string dataDir;  // empty: the core's default
  int64_t persist = 10;  // --persist: seconds the background process stays after its last command
  Command command = Command::kHelp;
  std::string shell;     // local: "" = the login shell
  std::string cwd;       // local: "" = the home directory
  std::string argument;  // FILE of save/import, ID of delete
  std::string host;      // telnet
  int64_t port = 23;     // telnet: 1..65535
  std::string enter;     // telnet: "cr", "lf", "crlf"; "" = the core's default (CR LF)
  std::string device;    // serial: the port; the numbers below are 0 and the texts "" for the core's default
  int64_t baud = 0;
  int64_t dataBits = 0;
  std::string parity;
  int64_t stopBits = 0;
  std::string flow;
  std::string user;              // ssh/sftp/mosh/x11 (host and port above; port 0 = 22)
  std::string keyPath;           // ssh/sftp: "" = the core's default
  std::vector<JumpHost> jumps;   // ssh/sftp: in order, the first is dialled first
  std::vector<Forward> forwards; // ssh: in the order given
  std::string sftpCommand;       // sftp: "" (show the remote directory), ls, get, put, mkdir, mv, rm, chmod
  std::vector<std::string> sftpArgs;
  bool sftpResume = false;       // sftp get --resume
  std::string sftpFlags;         // sftp ls (l, a), get/put (r, p) and cp (r, p): the option letters given
  int64_t mode = 0;              // sftp chmod: the octal MODE's value
  std::string remotePath;        // edit, compare: the PATH of user@host:PATH as typed
  std::string localDir;          // compare: LOCALDIR
  std::string s3Command;         // s3: ls, get, put
  std::vector<std::string> s3Args;
  bool json = false;             // compare --json, s3 ls --json, monitor --json, profiles list/show --json
  bool tls = false;              // vnc: VeNCrypt with TLS
  bool allowNone = false;        // vnc: accept a server that asks for no password
  std::string via;               // vnc: user@sshhost[:port] that carries the desktop; "" = direct
  std::string passwordFile;      // vnc: the password's file; "" = asked on the terminal
  std::string screenshot;        // vnc: one PNG of the first complete frame
  std::string watchDir;          // vnc: a PNG a second into this directory
  int64_t every = 2;             // monitor: seconds between samples, 1..3600
  bool allMounts = false;        // monitor: every mounted file system, not only the root
  std::string diagnostic;        // diag: "ping" or "dns" (TARGET in `argument`)
  // ssh, sftp, telnet, serial, local: the saved profile named (or numbered) by a destination
  // without '@'; telnet and serial fall back to a host or device of that name.
  std::string profile;
  std::string helpTopic;         // kHelp: the COMMAND of `COMMAND --help` or `help COMMAND`; "" for all
  bool portSet = false;          // ssh/sftp: -p was given (it replaces a saved profile's port)
  // ssh/sftp/edit/compare `-o StrictHostKeyChecking=accept-new`: unknown host keys are accepted and
  // recorded without a question (a changed key is still refused).
  bool acceptNewHostKeys = false;
  // ssh and the other SSH commands: what ~/.ssh/config may not replace, and what it gave.
  std::string hostName;    // -o HostName: the address dialled for `host`
  bool jumpsSet = false;   // -J or -o ProxyJump was given (`jumps` empty for "none")
  bool verbose = false;    // -v: what was resolved goes to standard error
  std::vector<std::string> identityFiles;  // further keys the core tries (defaults, more IdentityFile lines)
  std::vector<std::string> jumpKeys;       // per hop of `jumps` once resolved: its own key, "" = keyPath
};

// Parses the arguments after the program name. Options take their value in the next argument or
// after "=". The error text says what is wrong; the caller adds the usage.
Result<Invocation> parseArgs(const std::vector<std::string>& args);

std::string usageText();

// The lines of usageText() about `command` ("" when it has none), for `COMMAND --help`.
std::string commandUsage(const std::string& command);
// What `--help` shows for `topic` ("" = everything).
std::string helpText(const std::string& topic);
// The one line after a usage error: where to read more ("kestrelvane ssh --help").
std::string usageHint(const std::vector<std::string>& args);

// "user@host" of ssh/sftp: the host may be in brackets ("[::1]"). With `allowPort`, a ":port"
// may follow ("user@[::1]:2222", "user@host:22"); a bare IPv6 address then has no port.
Result<JumpHost> parseDestination(const std::string& text, bool allowPort);

// "user@host:PATH" of edit and compare ("user@[::1]:PATH" for IPv6); PATH may be relative to the
// remote start directory but not empty.
struct RemoteSpec {
  JumpHost destination;
  std::string path;
};
Result<RemoteSpec> parseRemoteSpec(const std::string& text);

// The value of `-L`/`-R` (`letter` 'L' or 'R': [bind:]port:host:port) or `-D` ([bind:]port).
// Addresses with colons go in brackets ("[::1]:0:[fe80::1]:80"). The bind's host and the target
// are passed on as given; the core decides which addresses it accepts.
// `vnc`'s HOST[:DISPLAY|::PORT] ("[::1]:1" for IPv6): port 5900 + DISPLAY, or PORT; 5900 alone.
Result<JumpHost> parseVncTarget(const std::string& text);

Result<Forward> parseForward(char letter, const std::string& value);

}  // namespace kv::cli
