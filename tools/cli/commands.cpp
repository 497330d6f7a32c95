// Dispatch of the parsed command and the mapping of failures to exit codes.
#include "cli/commands.h"

#include "cli/ssh_target.h"

namespace kv::cli {

// Picks the function that carries out a parsed command and turns failures into an Outcome. For the
// SSH commands it lists, run() works on a copy that resolveSshTarget() completes, and a failure
// there ends the run before the command starts; the others get the invocation as given. A wait
// ended by a signal gives 128 plus its number and no text, so signal 2 gives 130, while other
// errors give 1 with their text.
Outcome failure(const Error& err) {
  if (err.is(kInterrupted)) return Outcome{128 + SignalPipe::terminatingSignal(), ""};
  return Outcome{1, err.text()};
}

Outcome run(Client& client, const Invocation& given) {
  // The SSH commands' destination: saved profile, ~/.ssh/config, defaults.
  Invocation resolved;
  // kMosh and kX11 are not in this list, so their user@host reaches runMosh() and runX11() as it
  // was parsed.
  const bool ssh = given.command == Command::kSsh || given.command == Command::kSftp || given.command == Command::kCp ||
                   given.command == Command::kEdit || given.command == Command::kCompare ||
                   given.command == Command::kMonitor || given.command == Command::kDiag;
  if (ssh) {
    resolved = given;
    // True for kSsh and kSftp alone. kCp passes false, although it ends in runSftp() just as kSftp
    // does.
    const bool saved = given.command == Command::kSsh || given.command == Command::kSftp;
    if (auto st = resolveSshTarget(client, resolved, currentSshEnvironment(), saved); !st.ok()) return failure(st.error());
  }
  const Invocation& inv = ssh ? resolved : given;
  switch (inv.command) {
    case Command::kLocal: return runLocal(client, inv);
    case Command::kTelnet: return runTelnet(client, inv);
    case Command::kSerialList: return runSerialList(client);
    case Command::kSerial: return runSerial(client, inv);
    case Command::kSsh: return runSsh(client, inv);
    case Command::kSftp:
    case Command::kCp: return runSftp(client, inv);
    case Command::kMosh: return runMosh(client, inv);
    case Command::kX11: return runX11(client, inv);
    case Command::kEdit: return runEdit(client, inv);
    case Command::kEditList: return runEditList(client);
    case Command::kEditResume: return runEditResume(client, inv);
    case Command::kCompare: return runCompare(client, inv);
    case Command::kS3: return runS3(client, inv);
    case Command::kMonitor: return runMonitor(client, inv);
    case Command::kDiag: return runDiag(client, inv);
    case Command::kHello: return runHello(client);
    case Command::kSessions: return runSessions(client);
    case Command::kVnc: return runVnc(client, inv);
    case Command::kProfilesList:
    case Command::kProfilesShow:
    case Command::kProfilesSave:
    case Command::kProfilesDelete:
    case Command::kProfilesImport: return runProfiles(client, inv);
    case Command::kKnownHostsImport:
    case Command::kKnownHostsForget: return runKnownHosts(inv);
    // These two have nothing to run here and end with code 2, like a command value that no case
    // covers.
    case Command::kHelp:
    case Command::kVersion: break;
  }
  return Outcome{2, "comando sem execução"};
}

}  // namespace kv::cli
