// `kestrelvane sftp`: an SFTP-only session of the core that runs one file command and closes again.
// Transfers go through the core's verified "files.download"/"files.upload" with a transfer id, so
// their progress can be drawn and Ctrl+C can cancel them: the command then waits for the core to
// confirm (its temporary files are gone by then) before it exits.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "cli/commands.h"
#include "cli/listing.h"
#include "cli/progress.h"
#include "cli/remote_path.h"
#include "cli/saved_profiles.h"
#include "cli/ssh.h"
#include "cli/tty.h"

namespace kv::cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const Error kTransferCancelled = Error::sentinel("transferência cancelada");

void writeAll(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// The progress bar on standard error, drawn only on a terminal.
class ProgressBar {
 public:
  ProgressBar() : enabled_(::isatty(2) != 0) {}
  ~ProgressBar() { clear(); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void update(int64_t bytes, int64_t total, const std::string& phase) {
    const auto now = Clock::now();
    if (!started_) start_ = now;
    started_ = true;
    bytes_ = bytes;
    if (phase == "copy") meter_.add(now, bytes);
    if (!enabled_) return;
    const int width = windowSize(2).value_or(WindowSize{80, 24}).cols;
    const std::string line = progressLine(ProgressState{bytes, total, meter_.rate(), printable(phase)}, width);
    writeAll(stderr, "\r" + line + "\x1b[K");
    drawn_ = true;
  }
  void clear() {
    if (drawn_) writeAll(stderr, "\r\x1b[K");
    drawn_ = false;
  }
  void finish() {
    clear();
    if (enabled_ && started_) writeAll(stderr, doneLine(bytes_, Clock::now() - start_) + "\n");
  }
  // A note on its own line, the bar drawn again below it by the next update.
  void note(const std::string& text) {
    clear();
    writeAll(stderr, "kestrelvane: " + text + "\n");
  }

 private:
  const bool enabled_;
  bool drawn_ = false, started_ = false;
  Clock::time_point start_;
  int64_t bytes_ = 0;
  RateMeter meter_;
};

class SftpSession {
 public:
  SftpSession(Client& client, std::string id) : client_(client), id_(std::move(id)) {}

  Status run(const Invocation& inv) {
    const std::string& cmd = inv.sftpCommand;
    const auto& a = inv.sftpArgs;
    if (cmd.empty()) {
      auto cwd = startDirectory();
      if (!cwd.ok()) return cwd.error();
      writeAll(stdout, *cwd + "\n");
      return okStatus();
    }
    if (cmd == "ls") return list(a.empty() ? "" : a[0]);
    if (cmd == "get") return get(a[0], a.size() > 1 ? std::optional<std::string>(a[1]) : std::nullopt);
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

  Status get(const std::string& typedRemote, const std::optional<std::string>& typedLocal) {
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
    json::Message m;
    m["session"] = id_;
    m["transferID"] = transferID;
    m["localPath"] = localPath;
    m["remotePath"] = remotePath;
    m["overwrite"] = false;
    Channel& ch = client_.channel();
    auto requestID = ch.request(op, std::move(m));
    if (!requestID.ok()) return requestID.error();
    ProgressBar bar;
    std::string cancelID;  // of our "files.cancel", once sent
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
          if (ev == "error") return Error(msg->str("message"));
          if (msg->flag("cancelled")) return kTransferCancelled;
          if (!cancelID.empty()) bar.note("a transferência terminou antes do cancelamento");
          bar.finish();
          return okStatus();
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
      if (fds[0].revents != 0 && client_.signals().drain() != 0 && cancelID.empty()) {
        json::Message c;
        c["session"] = id_;
        c["transferID"] = transferID;
        auto id = ch.request("files.cancel", std::move(c));
        if (!id.ok()) return id.error();
        cancelID = *id;
        bar.note("cancelando a transferência; aguardando o núcleo");
      }
      if (fds[1].revents != 0) {
        auto st = ch.receive();
        if (!st.ok()) return st.error().is(kEOF) ? kCoreEnded : st.error();
      }
    }
  }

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
  const std::string id_;
  std::optional<std::string> cwd_;
};

}  // namespace

Outcome runSftp(Client& client, const Invocation& inv) {
  auto hello = client.call("hello");
  if (!hello.ok()) return failure(hello.error());
  if (hello->integer("protocolVersion") != 1) return Outcome{1, "versão de protocolo do núcleo incompatível"};

  auto profile = inv.profile.empty() ? Result<json::Object>(sshProfile(inv, "sftp"))
                                     : savedSessionProfile(client, inv, "sftp");
  if (!profile.ok()) return failure(profile.error());
  const std::string id = newSessionID();
  json::Message open;
  open["session"] = id;
  open["profile"] = std::move(*profile);
  auto opened = client.call("session.open", std::move(open));
  if (!opened.ok()) return failure(opened.error());
  if (auto st = waitReady(client, id); !st.ok()) return failure(st.error());

  Outcome out;
  if (auto st = SftpSession(client, id).run(inv); !st.ok()) {
    out = st.error().is(kTransferCancelled) ? Outcome{128 + SignalPipe::terminatingSignal(), st.error().text()}
                                            : failure(st.error());
  }
  json::Message close;
  close["session"] = id;
  auto closed = client.call("session.close", std::move(close));
  if (!closed.ok() && out.code == 0) out = failure(closed.error());
  return out;
}

}  // namespace kv::cli
