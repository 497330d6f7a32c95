// `kestrelvane s3`: a cloud session of the core for one command. Credentials and region come from
// the AWS environment variables only (a command line is visible to every user of the machine).
// Transfers draw the core's "s3.progress" events; Ctrl+C sends "s3.cancel" and waits for the core,
// which removes its temporary file before it answers.

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "cli/commands.h"
#include "cli/listing.h"
#include "cli/progress_bar.h"
#include "cli/sys/sys.h"
#include "json/json.h"
#include "util/secret.h"

namespace kv::cli {
namespace {

namespace fs = std::filesystem;

const Error kNoCredentials("defina AWS_ACCESS_KEY_ID e AWS_SECRET_ACCESS_KEY no ambiente");
const Error kNoRegion("defina AWS_REGION ou AWS_DEFAULT_REGION no ambiente");
const Error kCancelled = Error::sentinel("Operação S3 cancelada ou tempo esgotado.");

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

struct Location {
  std::string bucket;
  std::string key;
};

// "BUCKET" or "BUCKET/KEY"; the core checks both.
Location location(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) return {text, ""};
  return {text.substr(0, slash), text.substr(slash + 1)};
}

std::string absoluteLocal(const std::string& path) {
  std::error_code ec;
  const fs::path abs = fs::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

std::string lastSegment(const std::string& key) {
  const auto slash = key.rfind('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

// A JSON value of the core's message back into the output (the entries of --json).
json::Value entryValue(const json::Node& e) {
  json::Object o;
  for (const auto& [k, v] : e.members) {
    // The message's own text is gone by now: only decoded values remain (a number's literal).
    if (v.type == json::Node::Type::kString) {
      o.emplace_back(k, v.string);
    } else if (v.type == json::Node::Type::kNumber) {
      o.emplace_back(k, json::Raw{v.string});
    }
  }
  return o;
}

class S3Command {
 public:
  S3Command(Client& client, std::string id, std::string region)
      : client_(client), id_(std::move(id)), region_(std::move(region)) {}

  Status run(const Invocation& inv) {
    const auto& a = inv.s3Args;
    if (inv.s3Command == "ls") return list(a.empty() ? "" : a[0], inv.json);
    if (inv.s3Command == "get") return get(a[0], a.size() > 1 ? a[1] : "");
    return put(a[0], a[1]);
  }

 private:
  json::Message s3(const Location& at, const std::string& token = "") const {
    json::Message s;
    s["region"] = region_;
    s["bucket"] = at.bucket;
    s["key"] = at.key;
    s["token"] = token;
    return s;
  }

  Status list(const std::string& target, bool asJSON) {
    Location at = location(target);
    if (!at.key.empty() && !at.key.ends_with('/')) at.key += '/';
    const bool buckets = at.bucket.empty();
    json::Array all;
    std::vector<ListingRow> rows;
    int64_t skipped = 0;
    std::string token;
    do {
      json::Message m;
      m["session"] = id_;
      m["s3"] = s3(at, token);
      auto page = client_.call(buckets ? "s3.buckets" : "s3.objects", std::move(m));
      if (!page.ok()) return page.error();
      const Message p{*page->get("page")};
      for (const json::Node& e : p.get("entries")->items) {
        const Message entry{e};
        if (asJSON) {
          all.push_back(entryValue(e));
        } else if (buckets) {
          rows.push_back(ListingRow{entry.str("region").empty() ? "-" : entry.str("region"), 0, entry.str("modified"),
                                    entry.str("name")});
        } else {
          const bool prefix = entry.str("kind") == "prefix";
          rows.push_back(ListingRow{prefix ? "PRE" : "OBJ", entry.integer("size").value_or(0), entry.str("modified"),
                                    entry.str("name") + (prefix ? "/" : "")});
        }
      }
      skipped += p.integer("skipped").value_or(0);
      token = p.str("next");
    } while (!token.empty());
    if (asJSON) {
      auto text = json::encode(json::Object{{"entries", std::move(all)}, {"skipped", skipped}});
      if (!text.ok()) return text.error();
      writeAll(stdout, *text + "\n");
      return okStatus();
    }
    writeAll(stdout, listingTable(rows));
    if (skipped > 0) writeAll(stderr, "kestrelvane: " + std::to_string(skipped) + " itens com nomes inválidos omitidos\n");
    return okStatus();
  }

  Status get(const std::string& target, const std::string& typedLocal) {
    const Location at = location(target);
    std::string local = typedLocal;
    const std::string name = lastSegment(at.key);
    std::error_code ec;
    if (local.empty()) {
      local = name;
    } else if (!name.empty() && fs::is_directory(local, ec)) {
      local = (fs::path(local) / name).string();
    }
    if (local.empty()) return Error("s3 get requer o destino LOCAL para " + target);
    return transfer("s3.download", at, absoluteLocal(local));
  }

  Status put(const std::string& typedLocal, const std::string& target) {
    Location at = location(target);
    const std::string local = absoluteLocal(typedLocal);
    if (at.key.empty() || at.key.ends_with('/')) at.key += fs::path(local).filename().string();
    return transfer("s3.upload", at, local);
  }

  // One transfer until the core's reply; a terminating signal sends one "s3.cancel".
  Status transfer(std::string_view op, const Location& at, const std::string& localPath) {
    json::Message m;
    m["session"] = id_;
    m["s3"] = s3(at);
    m["localPath"] = localPath;
    Channel& ch = client_.channel();
    auto requestID = ch.request(op, std::move(m));
    if (!requestID.ok()) return requestID.error();
    ProgressBar bar;
    bool cancelling = false;
    for (;;) {
      for (;;) {
        auto frame = client_.nextFrame();
        if (!frame.ok()) return frame.error();
        if (!*frame) break;
        if ((*frame)->kind != ipc::kControl) continue;
        auto msg = parseMessage((*frame)->payload);
        if (!msg.ok()) return msg.error();
        const std::string ev = msg->event();
        if (ev == "s3.progress" && msg->str("session") == id_) {
          bar.update(msg->integer("bytes").value_or(0), msg->integer("total").value_or(-1), msg->str("phase"));
        } else if ((ev == "result" || ev == "error") && msg->str("id") == *requestID) {
          if (ev == "error") {
            bar.clear();
            const std::string text = msg->str("message");
            return cancelling && text == kCancelled.text() ? kCancelled : Error(text);
          }
          bar.finish();
          return okStatus();
        }
      }
      auto woken = client_.waitCore(-1, "poll");
      if (!woken.ok()) return woken.error();
      if (woken->signal && client_.signals().drain() != 0 && !cancelling) {
        json::Message c;
        c["session"] = id_;
        auto id = ch.request("s3.cancel", std::move(c));
        if (!id.ok()) return id.error();
        cancelling = true;
        bar.note("cancelando a transferência; aguardando o núcleo");
      }
      if (woken->fromCore) KV_TRY(client_.receiveFromCore());
    }
  }

  Client& client_;
  const std::string id_;
  const std::string region_;
};

}  // namespace

Outcome runS3(Client& client, const Invocation& inv) {
  const std::string accessKey = env("AWS_ACCESS_KEY_ID");
  Secret secretKey(env("AWS_SECRET_ACCESS_KEY"));
  Secret sessionToken(env("AWS_SESSION_TOKEN"));
  std::string region = env("AWS_REGION");
  if (region.empty()) region = env("AWS_DEFAULT_REGION");
  if (accessKey.empty() || secretKey.empty()) return failure(kNoCredentials);
  if (region.empty()) return failure(kNoRegion);

  auto hello = client.call("hello");
  if (!hello.ok()) return failure(hello.error());
  if (hello->integer("protocolVersion") != 1) return Outcome{1, "versão de protocolo do núcleo incompatível"};

  const std::string id = newSessionID();
  json::Message open;
  open["session"] = id;
  json::Message s3;
  s3["region"] = region;
  s3["accessKey"] = accessKey;
  s3["secretKey"] = std::string(secretKey.view());
  s3["sessionToken"] = std::string(sessionToken.view());
  s3["allowUpload"] = inv.s3Command == "put";
  open["s3"] = std::move(s3);
  auto opened = client.call("s3.open", std::move(open));
  if (!opened.ok()) return failure(opened.error());

  Outcome out;
  if (auto st = S3Command(client, id, region).run(inv); !st.ok()) {
    out = st.error().is(kCancelled) ? Outcome{128 + SignalPipe::terminatingSignal(), st.error().text()}
                                    : failure(st.error());
  }
  json::Message close;
  close["session"] = id;
  auto closed = client.call("s3.close", std::move(close));
  if (!closed.ok() && out.code == 0) out = failure(closed.error());
  return out;
}

}  // namespace kv::cli
