// `kestrelvane sftp`: an SFTP-only session of the core that runs one file command and closes again.
// Transfers go through the core's verified "files.download"/"files.upload" with a transfer id, so
// their progress can be drawn and Ctrl+C can cancel them: the command then waits for the core to
// confirm (its temporary files are gone by then) before it exits. `get --resume` is a resumable
// download: Ctrl+Z pauses it and a lost connection stops it with the bytes kept in the core; it goes
// on from there after fg, or in a new session once one can be opened again.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>

#include "cli/commands.h"
#include "cli/listing.h"
#include "cli/local_mode.h"
#include "cli/progress_bar.h"
#include "cli/remote_path.h"
#include "cli/saved_profiles.h"
#include "cli/signals.h"
#include "cli/ssh.h"
#include "cli/sys/sys.h"
#include "cli/tty.h"

namespace kv::cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const Error kTransferCancelled = Error::sentinel("transferência cancelada");
// The core's answer when a rename's destination is taken.
constexpr std::string_view kItemExists = "já existe um item nesse caminho";

struct RemoteEntry {
  std::string name;
  std::string type;  // "file", "directory", "symlink", "special"
  std::string mode;  // "-rw-r--r--"
  int64_t size = 0;
  std::string modified;  // RFC 3339
  uint32_t permissions = 0;
};

// Opens the "sftp" session `id` of `inv` (or of the saved profile it names) and waits until it is
// ready.
Status openSftpSession(Client& client, const Invocation& inv, const std::string& id) {
  auto profile = inv.profile.empty() ? Result<json::Object>(sshProfile(inv, "sftp"))
                                     : savedSessionProfile(client, inv, "sftp");
  if (!profile.ok()) return profile.error();
  json::Message open;
  open["session"] = id;
  open["profile"] = std::move(*profile);
  addIdentityFiles(open, inv.identityFiles);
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
    flags_ = inv.sftpFlags;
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
      return manage("files.rename", a[0], std::move(m), *to);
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

  bool flag(char c) const { return flags_.find(c) != std::string::npos; }

  // One entry of a listing, as the core describes it.
  static RemoteEntry entryOf(const json::Node& node) {
    const Message e{node};
    return RemoteEntry{e.str("name"),     e.str("type"),
                       e.str("mode"),     e.integer("size").value_or(0),
                       e.str("modified"), static_cast<uint32_t>(e.integer("permissions").value_or(0))};
  }

  // The entries of the directory `path` ("" is the start directory).
  Result<std::vector<RemoteEntry>> entries(const std::string& path) {
    json::Message m;
    m["path"] = path;
    auto listing = call("files.list", std::move(m));
    if (!listing.ok()) return listing.error();
    std::vector<RemoteEntry> out;
    if (const json::Node* list = listing->get("entries"); list != nullptr) {
      for (const json::Node& e : list->items) out.push_back(entryOf(e));
    }
    return out;
  }

  // The entry of `path` itself, found in the listing of its parent (the core lists directories
  // only); nullopt when the parent holds no such name or `path` has no parent.
  Result<std::optional<RemoteEntry>> lookup(const std::string& path) {
    const std::string name = remoteBaseName(path);
    if (name == "/" || name == "." || name == "..") return std::optional<RemoteEntry>();
    const std::string parent = remoteParent(path);
    auto list = entries(parent == "." ? "" : parent);
    if (!list.ok()) return list.error();
    for (auto& e : *list) {
      if (e.name == name) return std::optional<RemoteEntry>(std::move(e));
    }
    return std::optional<RemoteEntry>();
  }

  // `ls [-l] [-a] [PATH]`: a directory's entries, or the item PATH names; names only unless -l,
  // names beginning with "." only with -a (or when named).
  Status list(const std::string& typed) {
    std::string path;
    if (!typed.empty()) {
      auto p = remote(typed);
      if (!p.ok()) return p.error();
      path = *p;
    }
    std::vector<RemoteEntry> shown;
    auto listing = entries(path);
    if (listing.ok()) {
      for (auto& e : *listing) {
        if (flag('a') || !e.name.starts_with(".")) shown.push_back(std::move(e));
      }
    } else {
      // A directory that cannot be listed says why.
      auto item = lookup(path);
      if (!item.ok() || !*item || (*item)->type == "directory") return named(path, listing.error());
      (*item)->name = path;
      shown.push_back(std::move(**item));
    }
    std::string out;
    if (flag('l')) {
      std::vector<ListingRow> rows;
      for (const auto& e : shown) rows.push_back(ListingRow{e.mode, e.size, e.modified, e.name});
      out = listingTable(rows);
    } else {
      for (const auto& e : shown) out += printable(e.name) + "\n";
    }
    writeAll(stdout, out);
    return okStatus();
  }

  // The core's `err` with the path it concerns in front: "kestrelvane: /x/y: No such file".
  static Error named(const std::string& path, const Error& err) {
    if (err.is(kTransferCancelled) || err.is(kInterrupted) || err.is(kCoreEnded)) return err;
    return Error("kestrelvane: " + printable(path) + ": " + err.text());
  }

  // `newPath` is named when the core says the destination is taken.
  Status manage(std::string_view op, const std::string& typed, json::Message m = {}, const std::string& newPath = "") {
    auto path = remote(typed);
    if (!path.ok()) return path.error();
    m["remotePath"] = *path;
    auto done = call(op, std::move(m));
    if (!done.ok()) {
      const bool taken = !newPath.empty() && done.error().text() == kItemExists;
      return named(taken ? newPath : *path, done.error());
    }
    return okStatus();
  }

  Status get(const std::string& typedRemote, const std::optional<std::string>& typedLocal, bool resumable) {
    auto from = remote(typedRemote);
    if (!from.ok()) return from.error();
    const std::string name = remoteBaseName(*from);
    const bool hasName = name != "/" && name != "." && name != "..";
    std::string local;
    if (!typedLocal) {
      if (!hasName) return Error("sftp get requer o destino LOCAL para " + *from);
      local = name;
    } else {
      local = *typedLocal;
      std::error_code ec;
      if (!local.empty() && hasName && fs::is_directory(local, ec)) local = (fs::path(local) / name).string();
    }
    if (resumable) return resumableGet(absoluteLocal(local), *from, hasName ? name : *from);
    auto item = lookup(*from);
    if (flag('r') && (!item.ok() || !*item || (*item)->type == "directory")) {
      // A listing that works means a directory (or the start directory, or a link named on purpose).
      auto list = entries(*from);
      if (list.ok()) return getTree(*from, absoluteLocal(local), item.ok() ? *item : std::nullopt, std::move(*list));
      if (item.ok() && *item) return named(*from, list.error());  // a directory that cannot be listed
    }
    // An unlistable parent leaves the mode unknown; the download itself says what else is wrong.
    return getFile(*from, absoluteLocal(local), item.ok() ? *item : std::nullopt, hasName ? name : *from);
  }

  // `name` in the remote directory `dir`.
  static std::string join(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir == "." ? name : dir + "/" + name;
  }

  // A directory's item name the front end will write under: one plain path element.
  static bool plainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
  }

  void skipped(const std::string& path, const std::string& type) {
    writeAll(stderr, "kestrelvane: " + printable(path) +
                         (type == "symlink" ? ": ligação simbólica não seguida\n"
                                            : ": não é arquivo regular nem pasta; ignorado\n"));
  }

  // `get -r`: the remote directory `from` (already listed: `top`) as the new local directory
  // `local`, file by file through verified downloads. Links are not followed. The directories
  // are private while they fill and receive their modes (as files do) once complete.
  Status getTree(const std::string& from, const std::string& local, const std::optional<RemoteEntry>& item,
                 std::vector<RemoteEntry> top) {
    struct Dir {
      std::string remote, local, shown;
      std::optional<RemoteEntry> entry;
    };
    auto makeDir = [](const std::string& path) -> Status {
      Status made = sys::makePrivateDirectory(path);
      if (made.ok()) return made;
      return named(path, made.error());
    };
    KV_TRY(makeDir(local));
    std::vector<Dir> made{{from, local, fs::path(local).filename().string(), item}};
    std::deque<std::pair<std::size_t, std::vector<RemoteEntry>>> pending;  // index into made, its items
    pending.emplace_back(0, std::move(top));
    while (!pending.empty()) {
      auto [at, items] = std::move(pending.front());
      pending.pop_front();
      const Dir dir = made[at];
      for (auto& e : items) {
        if (!plainName(e.name)) continue;
        const std::string rpath = join(dir.remote, e.name), lpath = dir.local + "/" + e.name;
        const std::string shown = dir.shown + "/" + e.name;
        if (e.type == "directory") {
          // Listed first, so that a directory that cannot be read leaves nothing here.
          auto list = entries(rpath);
          if (auto hard = passOver(list.ok() ? okStatus() : Status(named(rpath, list.error())))) return *hard;
          if (!list.ok()) continue;
          Status st = makeDir(lpath);
          if (auto hard = passOver(st)) return *hard;
          if (!st.ok()) continue;
          made.push_back(Dir{rpath, lpath, shown, e});
          pending.emplace_back(made.size() - 1, std::move(*list));
        } else if (e.type == "file") {
          if (auto hard = passOver(getFile(rpath, lpath, e, shown))) return *hard;
        } else {
          skipped(rpath, e.type);
        }
      }
    }
    // Deepest first, so a directory without write permission is filled before it closes.
    const bool all = flag('p');
    for (auto d = made.rbegin(); d != made.rend(); ++d) {
      if (!d->entry) continue;  // the start directory: no mode known
      const uint32_t mode = d->entry->permissions & (all ? 0777u : 0700u);
      if (auto st = applyLocalMode(d->local, mode, all ? parseRfc3339(d->entry->modified) : std::nullopt); !st.ok()) {
        (void)passOver(named(d->local, st.error()));
      }
    }
    return treeOutcome();
  }

  // In a tree one item's failure is reported and the rest goes on, as scp does; a cancel, an
  // interrupt or a lost core end it all (the error returned).
  std::optional<Error> passOver(const Status& st) {
    if (st.ok()) return std::nullopt;
    const Error& e = st.error();
    if (e.is(kTransferCancelled) || e.is(kInterrupted) || e.is(kCoreEnded)) return e;
    writeAll(stderr, e.text() + "\n");
    ++failures_;
    return std::nullopt;
  }

  Status treeOutcome() const {
    if (failures_ == 0) return okStatus();
    return Error("kestrelvane: " + std::to_string(failures_) +
                 (failures_ == 1 ? " item não copiado" : " itens não copiados"));
  }

  // One verified download, then the remote item's permission bits on the copy: the owner's alone
  // (the copy stays private to its user), or all of them and the modification time with -p.
  Status getFile(const std::string& from, const std::string& local, const std::optional<RemoteEntry>& item,
                 const std::string& shown) {
    KV_TRY(transfer("files.download", local, from, shown));
    if (!item || item->type != "file") {
      writeAll(stderr, "kestrelvane: " + printable(from) + ": modo remoto desconhecido; a cópia ficou com 0600\n");
      return okStatus();
    }
    const bool all = flag('p');
    const uint32_t mode = item->permissions & (all ? 0777u : 0700u);
    if (auto st = applyLocalMode(local, mode, all ? parseRfc3339(item->modified) : std::nullopt); !st.ok()) {
      return named(local, st.error());
    }
    return okStatus();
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
    if (!typedLocal.empty()) {
      if (auto there = sys::permissionBits(local, false); !there.ok()) return named(local, there.error());
      std::error_code ec;
      if (flag('r') && fs::is_directory(local, ec)) return putTree(local, to);
    }
    return transfer("files.upload", typedLocal.empty() ? "" : local, to, name);
  }

  // `put -r`: the local directory `local` as the new remote directory `to`, file by file through
  // verified uploads (which keep each file's permission bits). Links are not followed; with -p the
  // directories get their local permission bits once complete.
  Status putTree(const std::string& local, const std::string& to) {
    if (auto there = lookup(to); there.ok() && *there) return named(to, Error("destino remoto já existe"));
    struct Dir {
      std::string local, remote, shown;
    };
    auto makeDir = [this](const std::string& path) -> Status {
      json::Message m;
      m["remotePath"] = path;
      auto done = call("files.mkdir", std::move(m));
      if (!done.ok()) return named(path, done.error());
      return okStatus();
    };
    KV_TRY(makeDir(to));
    std::vector<Dir> made{{local, to, fs::path(local).filename().string()}};
    for (std::size_t at = 0; at < made.size(); ++at) {
      const Dir dir = made[at];
      std::vector<fs::directory_entry> items;
      std::error_code ec;
      for (fs::directory_iterator it(dir.local, ec), end; !ec && it != end; it.increment(ec)) items.push_back(*it);
      if (auto hard = passOver(ec ? Status(named(dir.local, Error(ec.message()))) : okStatus())) return *hard;
      if (ec) continue;
      std::sort(items.begin(), items.end());
      for (const auto& item : items) {
        const std::string name = item.path().filename().string();
        const std::string lpath = item.path().string(), rpath = join(dir.remote, name);
        const std::string shown = dir.shown + "/" + name;
        const auto type = item.symlink_status(ec).type();
        if (auto hard = passOver(ec ? Status(named(lpath, Error(ec.message()))) : okStatus())) return *hard;
        if (ec) continue;
        if (type == fs::file_type::directory) {
          Status st = makeDir(rpath);
          if (auto hard = passOver(st)) return *hard;
          if (st.ok()) made.push_back(Dir{lpath, rpath, shown});
        } else if (type == fs::file_type::regular) {
          if (auto hard = passOver(transfer("files.upload", lpath, rpath, shown))) return *hard;
        } else {
          skipped(lpath, type == fs::file_type::symlink ? "symlink" : "special");
        }
      }
    }
    for (auto d = made.rbegin(); d != made.rend() && flag('p'); ++d) {
      auto there = sys::permissionBits(d->local, true);
      if (!there.ok()) {
        if (auto hard = passOver(named(d->local, there.error()))) return *hard;
        continue;
      }
      json::Message m;
      m["remotePath"] = d->remote;
      m["mode"] = static_cast<int64_t>(*there & 0777);
      auto done = call("files.chmod", std::move(m));
      if (auto hard = passOver(done.ok() ? okStatus() : Status(named(d->remote, done.error())))) return *hard;
    }
    return treeOutcome();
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
  Status transfer(std::string_view op, const std::string& localPath, const std::string& remotePath,
                  const std::string& shown) {
    const std::string transferID = newSessionID();
    ProgressBar bar(shown);
    auto end = follow(op, transferRequest(transferID, localPath, remotePath), transferID, bar, false);
    if (!end.ok()) return end.error();
    if (end->reply.event() == "error") {
      // The core's texts about one side say so; anything else concerns the remote file.
      const std::string text = end->reply.str("message");
      const bool aboutLocal = text.find("local") != std::string::npos && text.find("remot") == std::string::npos;
      return named(aboutLocal ? localPath : remotePath, Error(text));
    }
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
        auto frame = client_.nextFrame();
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
      auto woken = client_.waitCore(-1, "poll");
      if (!woken.ok()) return woken.error();
      // Further signals change nothing: the core's answer to the cancel is awaited.
      if (SignalPipe::takeResized()) bar.redraw();
      if (woken->signal) {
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
      if (woken->fromCore) KV_TRY(client_.receiveFromCore());
    }
  }

  // `get --resume`: a resumable download. A pause (Ctrl+Z) or a lost connection leaves the bytes
  // with the core; after fg, or once a new session stands, it goes on from the byte it reached.
  Status resumableGet(const std::string& localPath, const std::string& remotePath, const std::string& shown) {
    const std::string resumeID = newSessionID();
    const std::string owner = id_;
    SuspendSignal suspend;
    ProgressBar bar(shown);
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
      sys::PollItem p{client_.signals().fd(), sys::kIn, 0};
      if (sys::poll(&p, 1, static_cast<int>(left)) > 0 && client_.signals().drain() != 0) return false;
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
  Client& client_;
  const Invocation* inv_ = nullptr;
  std::string id_;
  std::string flags_;
  int failures_ = 0;  // of the items of a tree transfer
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
