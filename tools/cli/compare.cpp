// `kestrelvane compare`: one level of a remote directory against a local one. The core lists the
// remote side with a fingerprint per item, proven consistent while it was read; files of equal
// size on both sides are hashed (remote "files.compare.hash", local SHA-256) to tell same from
// different. Items whose contents are not compared here (links, special files, files above the
// hash limit) are shown as not checked rather than guessed.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "cli/commands.h"
#include "cli/listing.h"
#include "cli/remote_path.h"
#include "cli/ssh.h"

namespace kv::cli {
namespace {

namespace fs = std::filesystem;

// One side's view of an item. The size is only compared and shown for kind "file"; local entries
// of other kinds keep 0.
struct Side {
  std::string kind;  // "file", "directory", "symlink" or "special"
  int64_t size = 0;
};

// One name in the comparison. At least one of the two sides is set, which table() relies on. The
// status holds the fixed English word, which the JSON output prints unchanged.
struct Row {
  std::string name;
  std::string status;  // "same", "differs", "only-remote", "only-local", "unchecked"
  std::optional<Side> remote, local;
};

// Translates a status for the table only. Whatever is not one of the four known words falls
// through to "não verificado", so a new status needs its own line here.
std::string shownStatus(const std::string& status) {
  if (status == "same") return "igual";
  if (status == "differs") return "difere";
  if (status == "only-remote") return "só-remoto";
  if (status == "only-local") return "só-local";
  return "não verificado";
}

// The local directory's entries, links not followed.
Result<std::map<std::string, Side>> localEntries(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Error("não foi possível ler " + dir + ": " + ec.message());
  std::map<std::string, Side> out;
  // A failed increment stores the error in ec and turns the iterator into the end one. The loop
  // then stops as if finished, and only the check after it tells a broken read from a complete
  // one.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // The status of the entry itself, so a link to a directory counts as "symlink" and not as
    // "directory".
    const auto st = it->symlink_status(ec);
    Side s;
    switch (st.type()) {
      case fs::file_type::regular:
        s.kind = "file";
        s.size = static_cast<int64_t>(it->file_size(ec));
        break;
      case fs::file_type::directory:
        s.kind = "directory";
        break;
      case fs::file_type::symlink:
        s.kind = "symlink";
        break;
      default:
        s.kind = "special";
        break;
    }
    out[it->path().filename().string()] = s;
  }
  if (ec) return Error("não foi possível ler " + dir + ": " + ec.message());
  return out;
}

// SHA-256 of the local regular file, read without following a link in its place.
std::optional<std::string> localDigest(const std::string& path) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::regular) return std::nullopt;
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
    // Also reached with a null context, which EVP_MD_CTX_free accepts.
    EVP_MD_CTX_free(md);
    return std::nullopt;
  }
  std::vector<char> buf(1 << 16);
  // A file of 100000 bytes takes two passes, 65536 and then 34464 bytes. The short read sets eof
  // and fail together, so its bytes must be hashed by gcount() before the loop condition is tested
  // again.
  while (f) {
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(md, buf.data(), static_cast<std::size_t>(f.gcount()));
  }
  // The fail bit is set at every normal end of file, so only bad() marks a real read error.
  const bool failed = f.bad();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, out, &n);
  EVP_MD_CTX_free(md);
  if (failed) return std::nullopt;
  std::string hex;
  // Two lowercase digits per byte, so 10 becomes "0a" and the digest has 64 characters. judge()
  // compares this text exactly.
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

class Comparison {
 public:
  Comparison(Client& client, std::string session) : client_(client), session_(std::move(session)) {}

  // Builds one row per name found on either side, sorted by name. Any failure to list a side ends
  // the whole run, while a file that cannot be hashed only makes its own row "unchecked".
  Result<std::vector<Row>> run(const Invocation& inv) {
    auto dir = absoluteRemote(inv.remotePath);
    if (!dir.ok()) return dir.error();
    // Set before any row is judged, because judge() builds the remote file paths from it.
    remoteDir_ = *dir;
    auto listing = call("files.compare.list", remoteDir_);
    if (!listing.ok()) return listing.error();
    // A cut-off listing would make the missing items look "only-local", so it is an error instead
    // of a partial result.
    if (listing->flag("limitReached")) return Error("o diretório remoto tem itens demais para a comparação");
    std::map<std::string, Side> remote;
    if (const json::Node* items = listing->get("items"); items != nullptr) {
      for (const json::Node& n : items->items) {
        const Message item{n};
        remote[item.str("name")] = Side{item.str("kind"), item.integer("size").value_or(0)};
      }
    }
    auto local = localEntries(inv.localDir);
    if (!local.ok()) return local.error();

    std::vector<Row> rows;
    for (const auto& [name, side] : remote) {
      // Starts as "only-remote" and is judged only if the local side has the same name.
      Row r{name, "only-remote", side, std::nullopt};
      if (auto it = local->find(name); it != local->end()) {
        r.local = it->second;
        r.status = judge(name, side, it->second, inv.localDir);
      }
      rows.push_back(std::move(r));
    }
    for (const auto& [name, side] : *local) {
      // Names on both sides already have their row from the loop above.
      if (remote.count(name) == 0) rows.push_back(Row{name, "only-local", std::nullopt, side});
    }
    // Mixes the only-local rows, appended last, in among the others. The order is by bytes, so "Z"
    // comes before "a".
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name < b.name; });
    return rows;
  }

  // Empty until run() has resolved the directory.
  const std::string& remoteDir() const { return remoteDir_; }

 private:
  Result<Message> call(std::string_view op, const std::string& path) {
    json::Message m;
    m["session"] = session_;
    m["path"] = path;
    m["comparisonID"] = newSessionID();
    return client_.call(op, std::move(m));
  }

  // The checked walk of the core takes absolute paths only.
  Result<std::string> absoluteRemote(const std::string& typed) {
    const std::string clean = cleanRemotePath(typed);
    if (clean.starts_with("/")) return clean;
    json::Message m;
    m["session"] = session_;
    // An empty path makes the core list the session's start directory and report its path. With a
    // start of "/home/u", a typed "docs" is joined to "/home/u/docs".
    m["path"] = "";
    auto start = client_.call("files.list", std::move(m));
    if (!start.ok()) return start.error();
    return cleanRemotePath(start->str("path") + "/" + clean);
  }

  // Goes from cheap to costly: kind and size settle most differences without reading contents, and
  // the local file is hashed only once the remote hash has arrived.
  std::string judge(const std::string& name, const Side& remote, const Side& local, const std::string& localDir) {
    if (remote.kind != local.kind) return "differs";
    if (remote.kind == "directory") return "same";  // one level: both sides have it
    if (remote.kind != "file") return "unchecked";
    if (remote.size != local.size) return "differs";
    // The root already ends in a slash; without this case "/" and "etc" would give "//etc".
    const std::string path = remoteDir_ == "/" ? "/" + name : remoteDir_ + "/" + name;
    auto hashed = call("files.compare.hash", path);
    if (!hashed.ok() || hashed->flag("limitReached")) return "unchecked";
    auto mine = localDigest((fs::path(localDir) / name).string());
    if (!mine) return "unchecked";
    return *mine == hashed->str("sha256") ? "same" : "differs";
  }

  Client& client_;
  const std::string session_;
  std::string remoteDir_;
};

json::Value sideValue(const std::optional<Side>& s) {
  // An absent side becomes JSON null, so it differs from a present item without a size.
  if (!s) return nullptr;
  if (s->kind != "file") return json::Object{{"kind", s->kind}};
  return json::Object{{"kind", s->kind}, {"size", s->size}};
}

// "-" means the item is absent on that side; an empty cell means it is there but is not a file.
std::string sizeText(const std::optional<Side>& s) {
  if (!s) return "-";
  return s->kind == "file" ? std::to_string(s->size) : "";
}

std::string table(const std::vector<Row>& rows) {
  std::string out;
  for (const Row& r : rows) {
    // When the kinds differ, the remote one is shown.
    const std::string kind = r.remote ? r.remote->kind : r.local->kind;
    // The name comes last because its length is open and would push later columns out of line. It
    // goes through printable() since the server chooses remote names.
    out += fmt::format("{:<15} {:<10} {:>12} {:>12}  {}\n", shownStatus(r.status), kind, sizeText(r.remote),
                       sizeText(r.local), printable(r.name));
  }
  return out;
}

}  // namespace

Outcome runCompare(Client& client, const Invocation& inv) {
  auto id = openFileSession(client, sshProfile(inv, "sftp"), inv.identityFiles);
  // No session exists yet, so there is nothing to close.
  if (!id.ok()) return failure(id.error());
  Outcome out;
  Comparison cmp(client, *id);
  auto rows = cmp.run(inv);
  if (!rows.ok()) {
    out = failure(rows.error());
  } else if (inv.json) {
    json::Array items;
    for (const Row& r : *rows) {
      items.push_back(json::Object{
          {"name", r.name}, {"status", r.status}, {"remote", sideValue(r.remote)}, {"local", sideValue(r.local)}});
    }
    auto text =
        json::encode(json::Object{{"remote", cmp.remoteDir()}, {"local", inv.localDir}, {"items", std::move(items)}});
    if (text.ok()) std::fputs((*text + "\n").c_str(), stdout);
  } else {
    std::fputs(table(*rows).c_str(), stdout);
  }
  // Failure and success both end here, so the session opened above is closed either way.
  return closeFileSession(client, *id, out);
}

}  // namespace kv::cli
