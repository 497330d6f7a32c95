// The commands of kestrelvane. Each talks to the core through a Client and returns an Outcome;
// the caller prints the error after every terminal mode has been restored.
#pragma once

#include <string>

#include "cli/args.h"
#include "cli/client.h"

namespace kv::cli {

struct Outcome {
  int code = 0;
  std::string error;  // shown on standard error when not empty
};

// The Outcome of a failed step: 128+N after signal N, else 1 with the error's text.
Outcome failure(const Error& err);

// Runs the command of `inv` (anything but kHelp).
Outcome run(Client& client, const Invocation& inv);

// `local`: a local shell session on this terminal, until its final state.
Outcome runLocal(Client& client, const Invocation& inv);
// A terminal session of `profile` on this terminal (raw mode, size, prompts), until its final
// state; `local`, `serial` and the other terminal commands differ only in the profile. Once the
// session is ready, one "tunnel.start" goes out per forward; each listening address is shown on
// standard error, and a refused tunnel ends the command with its error.
// With `allowWSL` the request carries the user's consent to run the session's client in WSL.
// `identityFiles`: further SSH key files the core tries (Invocation::identityFiles).
Outcome runTerminalSession(Client& client, json::Object profile, const std::vector<Forward>& forwards = {},
                           bool allowWSL = false, const std::vector<std::string>& identityFiles = {});
// `telnet HOST [PORT] [--enter ...]`: a Telnet session on this terminal, until its final state.
Outcome runTelnet(Client& client, const Invocation& inv);
// `serial list`: the machine's serial ports in a table. `serial PORT [...]`: a serial session on
// this terminal, until its final state.
Outcome runSerialList(Client& client);
Outcome runSerial(Client& client, const Invocation& inv);
// `ssh [...] user@host`: an SSH session on this terminal with its tunnels, until its final state.
// `sftp [...] user@host [CMD ARGS...]`: an SFTP-only session that runs one file command (without
// one it prints the remote working directory) and closes again.
Outcome runSsh(Client& client, const Invocation& inv);
// `cp ... FROM TO` comes parsed as the sftp get or put it amounts to and runs as one.
Outcome runSftp(Client& client, const Invocation& inv);
// `mosh [-p PORT] user@host`: the core logs in over SSH (host-key and password questions on this
// terminal), then mosh-client runs on this terminal until its final state. `x11 [-p PORT]
// user@host`: ssh with X11 forwarding on this terminal, which asks its own questions. Running the
// command is the consent to use WSL.
Outcome runMosh(Client& client, const Invocation& inv);
Outcome runX11(Client& client, const Invocation& inv);
// `edit [...] user@host:PATH`: the remote text file in $VISUAL/$EDITOR/vi through the core's
// drafts, uploaded on exit unless it changed meanwhile. `edit --list`: the unsaved edits.
// `edit --resume ID`: an unsaved edit continued in a new session to its destination.
Outcome runEdit(Client& client, const Invocation& inv);
Outcome runEditList(Client& client);
Outcome runEditResume(Client& client, const Invocation& inv);
// `compare [...] user@host:DIR LOCALDIR [--json]`: one level of both directories, item by item.
Outcome runCompare(Client& client, const Invocation& inv);
// `s3 ls|get|put ...`: one S3 operation (a listing runs through all its pages) in a cloud session
// made from the AWS environment variables.
Outcome runS3(Client& client, const Invocation& inv);
// `vnc ...`: a desktop session whose frames become PNG files (one of the first complete frame, or
// one a second until interrupted).
Outcome runVnc(Client& client, const Invocation& inv);
// `monitor [...] user@host`: samples of the host's figures every few seconds, drawn live on a
// terminal (q or Ctrl+C leaves) or one JSON sample per line, until stopped.
// `diag ping|dns [...] user@host TARGET`: the cleaned output of one check; 0 when it succeeded.
Outcome runMonitor(Client& client, const Invocation& inv);
Outcome runDiag(Client& client, const Invocation& inv);
// `hello`: the core's versions, capabilities and policy.
Outcome runHello(Client& client);
// `sessions`: the sessions of the shared core: id, kind, target and the owning command's pid.
Outcome runSessions(Client& client);
// `profiles ...`.
Outcome runProfiles(Client& client, const Invocation& inv);
// `known-hosts import [FILE]`, `known-hosts forget HOST[:PORT]`: the core's trust file, directly.
Outcome runKnownHosts(const Invocation& inv);

}  // namespace kv::cli
