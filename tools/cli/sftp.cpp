// `kestrelvane sftp`: an SFTP-only session of the core that runs one file command and closes again.
// Transfers go through the core's verified "files.download"/"files.upload" with a transfer id, so
// their progress can be drawn and Ctrl+C can cancel them: the command then waits for the core to
// confirm (its temporary files are gone by then) before it exits. `get --resume` is a resumable
// download: Ctrl+Z pauses it and a lost connection stops it with the bytes kept in the core; it goes
// on from there after fg, or in a new session once one can be opened again.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "cli/commands.h"
#include "cli/listing.h"
#include "cli/progress_bar.h"
#include "cli/remote_path.h"
#include "cli/saved_profiles.h"
#include "cli/signals.h"
#include "cli/ssh.h"
#include "cli/tty.h"

namespace kv::cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const Error kTransferCancelled = Error::sentinel("transferência cancelada");

// Opens the "sftp" session `id` of `inv` (or of the saved profile it names) and waits until it is
// ready.
Status openSftpSession(Client& client, const Invocation& inv, const std::string& id) {
  auto profile = inv.profile.empty() ? Result<json::Object>(sshProfile(inv, "sftp"))
                                     : savedSessionProfile(client, inv, "sftp");
  if (!profile.ok()) return profile.error();
  json::Message open;
  open["session"] = id;
  open["profile"] = std::move(*profile);
  auto opened = client.call("session.open", std::move(open));
  if (!opened.ok()) return opened.error();
  return waitReady(client, id);
}

class SftpSession {
 public:
  SftpSession(Client& client, std::string id) : client_(client), id_(std::move(id)) {}

  Status run(const Invocation& inv) {
    inv_ = &inv;
    const std::string& cmd = inv.sftpCommand;
    const auto& a = inv.sftpArgs;
    if (cmd.empty()) {
      auto cwd = startDirectory();
      if (!cwd.ok()) return cwd.error();
      writeAll(stdout, *cwd + "\n");
      return okStatus();
    }
    if (cmd == "ls") return list(a.empty() ? "" : a[0]);
    if (cmd == "get") {
      return get(a[0], a.size() > 1 ? std::optional<std::string>(a[1]) : std::nullopt, inv.sftpResume);
    }
    if (cmd == "put") return put(a[0], a.size() > 1 ? std::optional<std::string>(a[1]) : std::nullopt);
    if (cmd == "mkdir") return manage("files.mkdir", a[0]);
    if (cmd == "rm") return manage("files.remove", a[0]);
    if (cmd == "mv") {
      auto to = remote(a[1]);
      if (!to.ok()) return to.error();
      json::Message m;
      m["newPath"] = *to;
      return manage("files.rename", a[0], std::move(m));
    }
    json::Message m;  // chmod
    m["mode"] = inv.mode;
    return manage("files.chmod", a[1], std::move(m));
  }

 private:
  Result<Message> call(std::string_view op, json::Message m) {
    m["session"] = id_;
    return client_.call(op, std::move(m));
  }

  // The server's start directory: the base of relative remote paths.
  Result<std::string> startDirectory() {
    if (!cwd_) {
      json::Message m;
      m["path"] = "";
      auto listing = call("files.list", std::move(m));
      if (!listing.ok()) return listing.error();
      cwd_ = listing->str("path");
    }
    return *cwd_;
  }

  // `typed` in the clean form the core takes. Relative paths stay relative (the server resolves
  // them against its start directory) unless they climb above it.
  Result<std::string> remote(const std::string& typed) {
    const std::string clean = cleanRemotePath(typed);
    if (!climbsAbove(clean)) return clean;
    auto cwd = startDirectory();
    if (!cwd.ok()) return cwd.error();
    return cleanRemotePath(*cwd + "/" + clean);
  }

  // True when `path` names a remote directory (a listing of it succeeds).
  bool remoteDirectory(const std::string& path) {
    json::Message m;
    m["path"] = path;
    return call("files.list", std::move(m)).ok();
  }

  Status list(const std::string& path) {
    json::Message m;
    m["path"] = path;
    auto listing = call("files.list", std::move(m));
    if (!listing.ok()) return listing.error();
    std::vector<ListingRow> rows;
    if (const json::Node* entries = listing->get("entries"); entries != nullptr) {
      for (const json::Node& e : entries->items) {
        const Message entry{e};
        rows.push_back(
            ListingRow{entry.str("mode"), entry.integer("size").value_or(0), entry.str("modified"), entry.str("name")});
      }
    }
    writeAll(stdout, listingTable(rows));
    return okStatus();
  }

  Status manage(std::string_view op, const std::string& typed, json::Message m = {}) {
    auto path = remote(typed);
    if (!path.ok()) return path.error();
    m["remotePath"] = *path;
    auto done = call(op, std::move(m));
    if (!done.ok()) return done.error();
    return okStatus();
  }

  Status get(const std::string& typedRemote, const std::optional<std::string>& typedLocal, bool resumable) {
    auto from = remote(typedRemote);
    if (!from.ok()) return from.error();
    const std::string name = remoteBaseName(*from);
    const bool named = name != "/" && name != "." && name != "..";
    std::string local;
    if (!typedLocal) {
      if (!named) return Error("sftp get requer o destino LOCAL para " + *from);
      local = name;
    } else {
      local = *typedLocal;
      std::error_code ec;
      if (!local.empty() && named && fs::is_directory(local, ec)) local = (fs::path(local) / name).string();
    }
    if (resumable) return resumableGet(absoluteLocal(local), *from);
    return transfer("files.download", absoluteLocal(local), *from);
  }

  Status put(const std::string& typedLocal, const std::optional<std::string>& typedRemote) {
    const std::string local = absoluteLocal(typedLocal);
    const std::string name = fs::path(local).filename().string();
    std::string to;
    if (!typedRemote) {
      to = name.empty() ? "." : name;  // in the start directory; the core refuses a local directory
    } else {
      auto dest = remote(*typedRemote);
      if (!dest.ok()) return dest.error();
      to = *dest;
      const bool intoDirectory = typedRemote->ends_with("/") || to == "." || to == "/" || remoteDirectory(to);
      if (intoDirectory && !name.empty()) to = to == "." ? name : to == "/" ? "/" + name : to + "/" + name;
    }
    return transfer("files.upload", typedLocal.empty() ? "" : local, to);
  }

  // Local paths go to the core absolute: it need not share our working directory.
  static std::string absoluteLocal(const std::string& path) {
    if (path.empty()) return path;  // the core names the missing path
    std::error_code ec;
    const fs::path abs = fs::absolute(path, ec);
    return ec ? path : abs.lexically_normal().string();
  }

  // One transfer with a transfer id of its own, until the core's reply. A terminating signal
  // cancels it; the reply to that comes once the core has cleaned up.
  Status transfer(std::string_view op, const std::string& localPath, const std::string& remotePath) {
    const std::string transferID = newSessionID();
    ProgressBar bar;
    auto end = follow(op, transferRequest(transferID, localPath, remotePath), transferID, bar, false);
    if (!end.ok()) return end.error();
    if (end->reply.event() == "error") return Error(end->reply.str("message"));
    if (end->reply.flag("cancelled")) return kTransferCancelled;
    if (end->stopAsked) bar.note("a transferência terminou antes do cancelamento");
    bar.finish();
    return okStatus();
  }

  json::Message transferRequest(const std::string& transferID, const std::string& localPath,
                                const std::string& remotePath) const {
    json::Message m;
    m["session"] = id_;
    m["transferID"] = transferID;
    m["localPath"] = localPath;
    m["remotePath"] = remotePath;
    m["overwrite"] = false;
    return m;
  }

  // How a transfer ended: the core's reply, and whether we asked it to stop.
  struct Ending {
    Message reply;
    bool stopAsked = false;
  };

  // Sends the transfer request `m` and follows it to the core's reply, drawing its progress. A
  // terminating signal cancels the transfer; with `pausable`, Ctrl+Z pauses it.
  Result<Ending> follow(std::string_view op, json::Message m, const std::string& transferID, ProgressBar& bar,
                        bool pausable) {
    Channel& ch = client_.channel();
    auto requestID = ch.request(op, std::move(m));
    if (!requestID.ok()) return requestID.error();
    Ending end;
    for (;;) {
      for (;;) {
        auto frame = nextFrame();
        if (!frame.ok()) return frame.error();
        if (!*frame) break;
        if ((*frame)->kind != ipc::kControl) continue;
        auto msg = parseMessage((*frame)->payload);
        if (!msg.ok()) return msg.error();
        const std::string ev = msg->event();
        const bool reply = ev == "result" || ev == "error";
        if (ev == "auth") {
          bar.clear();
          KV_TRY(client_.answer(*msg));
        } else if (ev == "files.progress" && msg->str("transferID") == transferID) {
          bar.update(msg->integer("bytes").value_or(0), msg->integer("total").value_or(-1), msg->str("phase"));
        } else if (reply && msg->str("id") == *requestID) {
          end.reply = std::move(*msg);
          return end;
        }
        // The cancel's own answer adds nothing: a refusal means the transfer is ending anyway, and
        // its reply (which may come first) says how.
      }
      KV_TRY(ch.flush());
      pollfd fds[3] = {{client_.signals().fd(), POLLIN, 0},
                       {ch.fromCore(), POLLIN, 0},
                       {ch.toCore(), static_cast<short>(ch.pending() > 0 ? POLLOUT : 0), 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return Error(std::string("poll: ") + std::strerror(errno));
      }
      // Further signals change nothing: the core's answer to the cancel is awaited.
      if (fds[0].revents != 0) {
        const bool terminate = client_.signals().drain() != 0;
        const bool pause = pausable && SuspendSignal::take();
        if ((terminate || pause) && !end.stopAsked) {
          json::Message c;
          c["session"] = id_;
          c["transferID"] = transferID;
          if (!terminate) c["pause"] = true;
          auto id = ch.request("files.cancel", std::move(c));
          if (!id.ok()) return id.error();
          end.stopAsked = true;
          bar.note(terminate ? "cancelando a transferência; aguardando o núcleo" : "pausando a transferência");
        }
      }
      if (fds[1].revents != 0) {
        auto st = ch.receive();
        if (!st.ok()) return st.error().is(kEOF) ? kCoreEnded : st.error();
      }
    }
  }

  // `get --resume`: a resumable download. A pause (Ctrl+Z) or a lost connection leaves the bytes
  // with the core; after fg, or once a new session stands, it goes on from the byte it reached.
  Status resumableGet(const std::string& localPath, const std::string& remotePath) {
    const std::string resumeID = newSessionID();
    const std::string owner = id_;
    SuspendSignal suspend;
    ProgressBar bar;
    std::string transferID = resumeID;
    for (;;) {
      json::Message m = transferRequest(transferID, localPath, remotePath);
      m["resumeID"] = resumeID;
      m["resumeSession"] = owner;
      auto end = follow("files.download", std::move(m), transferID, bar, true);
      if (!end.ok()) return end.error();
      const Message& r = end->reply;
      const bool continuation = transferID != resumeID;
      transferID = newSessionID();
      if (r.event() == "error") {
        // A session that ended while we were stopped: the download waits in the core.
        const std::string why = r.str("message");
        if (!continuation || (why != "sessão inexistente ou encerrada" && why != "sessão não conectada")) {
          return Error(why);
        }
        bar.note("a sessão terminou; reconectando");
        KV_TRY(reconnect(resumeID, owner));
        continue;
      }
      if (r.flag("cancelled")) return kTransferCancelled;
      if (!r.flag("paused")) {
        bar.finish();
        return okStatus();
      }
      const std::string held =
          formatSize(r.integer("bytes").value_or(0)) + " de " + formatSize(r.integer("total").value_or(0));
      if (SignalPipe::terminatingSignal() != 0) {
        discard(resumeID, owner);
        return kTransferCancelled;
      }
      if (r.flag("requested")) {
        bar.note("pausado em " + held + "; fg continua");
        SuspendSignal::stopNow();
        bar.note("continuando de " + held);
        continue;
      }
      bar.note("conexão perdida em " + held + "; reconectando");
      KV_TRY(reconnect(resumeID, owner));
      bar.note("continuando de " + held);
    }
  }

  // A new session in place of one that ended, tried with growing pauses (1 s, doubling up to
  // 30 s) for kReconnectAttempts attempts; giving up drops the download held in the core.
  Status reconnect(const std::string& resumeID, const std::string& owner) {
    static constexpr int kReconnectAttempts = 8;
    std::chrono::milliseconds delay(1000);
    for (int attempt = 1;; ++attempt) {
      closeSession();
      id_ = newSessionID();
      auto st = openSftpSession(client_, *inv_, id_);
      if (st.ok()) return st;
      if (st.error().is(kInterrupted) || attempt == kReconnectAttempts || !sleepUnlessInterrupted(delay)) {
        discard(resumeID, owner);
        return st.error().is(kInterrupted) ? kTransferCancelled : st.error();
      }
      delay = std::min<std::chrono::milliseconds>(delay * 2, std::chrono::seconds(30));
    }
  }

  // Waits `d`; false when a terminating signal came first.
  bool sleepUnlessInterrupted(std::chrono::milliseconds d) {
    const auto until = Clock::now() + d;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return true;
      pollfd p{client_.signals().fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) > 0 && client_.signals().drain() != 0) return false;
    }
  }

  void discard(const std::string& resumeID, const std::string& owner) {
    json::Message m;
    m["session"] = owner;
    m["resumeID"] = resumeID;
    (void)client_.call("files.discard", std::move(m));
  }

 public:
  const std::string& id() const { return id_; }
  // Closes the current session, ignoring errors (it may have ended already).
  void closeSession() {
    json::Message close;
    close["session"] = id_;
    (void)client_.call("session.close", std::move(close));
  }

 private:
  // The next frame: those that arrived during earlier calls first.
  Result<std::optional<ipc::Frame>> nextFrame() {
    if (!client_.backlog.empty()) {
      ipc::Frame f = std::move(client_.backlog.front());
      client_.backlog.pop_front();
      return std::optional<ipc::Frame>(std::move(f));
    }
    return client_.channel().next();
  }

  Client& client_;
  const Invocation* inv_ = nullptr;
  std::string id_;
  std::optional<std::string> cwd_;
};

}  // namespace

Outcome runSftp(Client& client, const Invocation& inv) {
  auto hello = client.call("hello");
  if (!hello.ok()) return failure(hello.error());
  if (hello->integer("protocolVersion") != 1) return Outcome{1, "versão de protocolo do núcleo incompatível"};

  const std::string id = newSessionID();
  if (auto st = openSftpSession(client, inv, id); !st.ok()) return failure(st.error());

  Outcome out;
  SftpSession session(client, id);
  if (auto st = session.run(inv); !st.ok()) {
    out = st.error().is(kTransferCancelled) ? Outcome{128 + SignalPipe::terminatingSignal(), st.error().text()}
                                            : failure(st.error());
  }
  json::Message close;
  close["session"] = session.id();
  auto closed = client.call("session.close", std::move(close));
  if (!closed.ok() && out.code == 0) out = failure(closed.error());
  return out;
}

}  // namespace kv::cli
