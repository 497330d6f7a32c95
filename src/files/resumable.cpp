// The resumable download: start, the re-proofs, the copy from the byte held, and the publication
// of a verified private copy by hard link.
#include "files/resumable.h"

#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "files/paths.h"
#include "files/remote.h"
#include "platform/directory_ops.h"
#include "platform/identity_file.h"
#include "privatefile/privatefile.h"
#include "store/id.h"

namespace kv::files {

const Error kTransferChanged = Error::sentinel("A origem ou o destino da transferência mudou.");
const Error kCannotResume = Error::sentinel("Não foi possível retomar este download.");

namespace {

constexpr std::string_view kPartialPrefix = ".kestrelvane-prefix-";
constexpr std::string_view kPublishPrefix = ".kestrelvane-download-";
constexpr std::size_t kCopyBuffer = 256 * 1024;

// Closes a remote handle on every way out (the close goes out even after a cancellation).
struct RemoteHandle {
  sftp::Client& client;
  Context& ctx;
  sftp::Handle handle;
  RemoteHandle(sftp::Client& c, Context& x, sftp::Handle h) : client(c), ctx(x), handle(std::move(h)) {}
  RemoteHandle(const RemoteHandle&) = delete;
  RemoteHandle& operator=(const RemoteHandle&) = delete;
  ~RemoteHandle() { (void)client.closeHandle(ctx, handle); }
};

bool cleanRemote(const std::string& p) { return !p.empty() && p.front() == '/' && cleanPath(p) == p; }

bool cleanLocal(const std::string& p) {
  const std::filesystem::path path(p);
  if (p.empty() || !path.is_absolute() || path.lexically_normal() != path) return false;
  const std::string base = path.filename().string();
  return !base.empty() && base != "." && base != "..";
}

std::string baseOf(const std::string& local) { return std::filesystem::path(local).filename().string(); }
std::string dirOf(const std::string& local) { return std::filesystem::path(local).parent_path().string(); }

// Runs `fn` on a thread of its own under a child context that `stop()` ends; join() waits.
class SideTask {
 public:
  SideTask(Context& parent, std::function<Status(Context&)> fn) {
    auto [ctx, cancel] = Context::withCancel(parent.shared_from_this());
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
    thread_ = std::thread([this, fn = std::move(fn)] { result_ = fn(*ctx_); });
  }
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;
  ~SideTask() {
    stop();
    join();
  }
  void stop() { cancel_(); }
  const Status& join() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  ContextPtr ctx_;
  CancelFunc cancel_;
  Status result_;
  std::thread thread_;
};

}  // namespace

// The proven private copy beside the destination, before it gets the destination's name. A named
// copy (where the system offers no nameless one) loses its name on every way out.
struct PartialDownload::PublishCopy {
  platform::Directory dir;
  platform::File file;
  std::string name;  // empty for a nameless copy

  PublishCopy() = default;
  PublishCopy(PublishCopy&&) = default;
  PublishCopy& operator=(PublishCopy&&) = default;
  ~PublishCopy() {
    (void)file.close();
    if (!name.empty()) (void)platform::removeFileAt(dir.handle(), dir.path(), name);
  }
};

Status PartialDownload::verifyRemote(const sftp::Attrs& attrs) const {
  auto meta = metadataOf(attrs);
  if (!meta || *meta != metadata_ || attrs.size != static_cast<std::uint64_t>(total_) || attrs.mtime != modified_) {
    return kTransferChanged;
  }
  return {};
}

Status PartialDownload::verifySource(Context& ctx, sftp::Client& client) {
  auto real = client.realPath(ctx, remote_);
  if (!real) return real.error();
  if (*real != canonical_) return kTransferChanged;
  auto attrs = client.lstat(ctx, remote_);
  if (!attrs) return attrs.error();
  return verifyRemote(*attrs);
}

Result<platform::Directory> PartialDownload::directory() {
  const std::string d = dirOf(local_);
  auto real = platform::resolveLinks(d);
  if (!real || *real != d) return kTransferChanged;
  auto dir = platform::Directory::open(d);
  if (!dir) return kTransferChanged;
  auto info = platform::statDirectory(*dir);
  if (!info || info->type != platform::FileInfo::Type::kDirectory) return kTransferChanged;
  if (parent_ && !platform::sameFile(*parent_, *info)) return kTransferChanged;
  auto there = platform::lstatAt(*dir, baseOf(local_));
  if (there || !there.error().is(platform::fserr::notFound())) return kTransferChanged;
  if (!parent_) parent_ = *info;
  return dir;
}

Result<std::string> PartialDownload::remoteDigest(Context& ctx, sftp::Client& client, const Progress& progress) {
  auto h = client.open(ctx, remote_, sftp::kOpenRead);
  if (!h) return h.error();
  RemoteHandle remote(client, ctx, *h);
  auto attrs = client.fstat(ctx, remote.handle);
  if (!attrs) return attrs.error();
  KV_TRY(verifyRemote(*attrs));
  Hasher hash;
  ProgressMeter meter(progress, total_);
  auto n =
      client.readFile(ctx, remote.handle, 0, static_cast<std::uint64_t>(total_), [&](std::string_view bytes) -> Status {
        if (auto why = ctx.err()) return *why;
        meter.beforeRead();
        hash.add(bytes);
        meter.add(bytes.size());
        return {};
      });
  if (!n) return n.error();
  meter.ended();
  if (*n != static_cast<std::uint64_t>(total_)) return kTransferChanged;
  return hash.finish().hex;
}

Status PartialDownload::checkPrefix(Context& ctx) {
  if (!platform::seekFile(file_, 0)) return kTransferChanged;
  FileReader reader(file_);
  auto held = digestReader(ctx, reader);
  if (!held) {
    if (auto why = ctx.err()) return *why;
    return kTransferChanged;
  }
  if (held->bytes != static_cast<std::uint64_t>(copied_) || held->hex != digest_->current().hex)
    return kTransferChanged;
  return {};
}

Status PartialDownload::start(Context& ctx, sftp::Client& client, const std::string& remote, const std::string& local,
                              const Progress& progress) {
  if (!cleanRemote(remote) || !cleanLocal(local)) return kCannotResume;
  // A stop while the server is asked stays a stop, whichever request it interrupted.
  auto refused = [&]() -> Error {
    if (auto why = ctx.err()) return *why;
    return kCannotResume;
  };
  auto attrs = regularRemote(ctx, client, remote);
  if (!attrs) return refused();
  auto meta = metadataOf(*attrs);
  if (!meta) return kCannotResume;
  auto real = client.realPath(ctx, remote);
  if (!real || real->empty() || real->front() != '/') return refused();

  local_ = local;
  remote_ = remote;
  canonical_ = *real;
  metadata_ = *meta;
  total_ = static_cast<std::int64_t>(attrs->size);
  modified_ = attrs->mtime;
  copied_ = 0;
  digest_.emplace();

  auto dir = directory();
  if (!dir) return dir.error();
  Progress preparing;
  if (progress) {
    preparing = [&progress](std::int64_t done, std::int64_t total, std::string_view) {
      progress(done, total, kPhasePrepare);
    };
  }
  auto hash = remoteDigest(ctx, client, preparing);
  if (!hash) return hash.error();
  originalHash_ = *hash;
  KV_TRY(verifySource(ctx, client));

  auto name = std::string(kPartialPrefix) + store::NewID();
  auto created = platform::createNamelessFile(*dir, name);
  if (!created) return kCannotResume;
  file_ = std::move(*created);
  return {};
}

Status PartialDownload::reprove(Context& ctx, sftp::Client& client) {
  // The partial data is read back while the server answers for the remote file.
  SideTask local(ctx, [this](Context& c) { return checkPrefix(c); });
  if (auto st = verifySource(ctx, client); !st) {
    local.stop();
    local.join();
    return st;
  }
  return local.join();
}

Status PartialDownload::Download(Context& ctx, sftp::Client& client, const std::string& remote,
                                 const std::string& local, const Progress& progress) {
  if (auto why = ctx.err()) return *why;
  if (file_.isOpen()) {
    if (remote != remote_ || local != local_) return kTransferChanged;
    if (auto dir = directory(); !dir) return dir.error();
    KV_TRY(reprove(ctx, client));
  } else {
    KV_TRY(start(ctx, client, remote, local, progress));
  }

  auto h = client.open(ctx, remote_, sftp::kOpenRead);
  if (!h) return h.error();
  RemoteHandle source(client, ctx, *h);
  auto attrs = client.fstat(ctx, source.handle);
  if (!attrs) return attrs.error();
  KV_TRY(verifyRemote(*attrs));
  KV_TRY(platform::seekFile(file_, static_cast<std::uint64_t>(copied_)));

  const std::int64_t base = copied_;
  Progress shifted;
  if (progress) {
    shifted = [&progress, base, this](std::int64_t done, std::int64_t, std::string_view phase) {
      progress(base + done, total_, phase);
    };
  }
  ProgressMeter meter(shifted, total_ - copied_);
  auto n = client.readFile(ctx, source.handle, static_cast<std::uint64_t>(copied_),
                           static_cast<std::uint64_t>(total_ - copied_), [&](std::string_view bytes) -> Status {
                             if (auto why = ctx.err()) return *why;
                             meter.beforeRead();
                             KV_TRY(file_.writeAll(bytes));
                             digest_->add(bytes);
                             copied_ += static_cast<std::int64_t>(bytes.size());
                             meter.add(bytes.size());
                             return {};
                           });
  if (!n) return n.error();
  meter.ended();
  if (copied_ != total_) return kTransferChanged;
  return complete(ctx, client);
}

Status PartialDownload::complete(Context& ctx, sftp::Client& client) {
  KV_TRY(file_.sync());
  KV_TRY(verifySource(ctx, client));
  const std::string hex = digest_->current().hex;
  if (hex != originalHash_) return kTransferChanged;
  if (auto why = ctx.err()) return *why;

  // The server's file is read once more while the copy to publish is written and proven locally;
  // it gets its name only when both agree.
  std::optional<Result<PublishCopy>> prepared;
  SideTask local(ctx, [&](Context& c) -> Status {
    prepared.emplace(preparePublish(c, hex));
    return {};
  });
  Status remote = [&]() -> Status {
    auto again = remoteDigest(ctx, client, {});
    if (!again) return again.error();
    if (*again != originalHash_) return kTransferChanged;
    return verifySource(ctx, client);
  }();
  if (!remote) {
    local.stop();
    local.join();
    return remote;
  }
  local.join();
  if (!*prepared) return prepared->error();
  return linkPublished(ctx, **prepared);
}

Result<PartialDownload::PublishCopy> PartialDownload::preparePublish(Context& ctx, const std::string& hex) {
  if (auto why = ctx.err()) return *why;
  PublishCopy copy;
  auto dir = directory();
  if (!dir) return dir.error();
  copy.dir = std::move(*dir);
  if (auto nameless = platform::createLinkableFile(copy.dir)) {
    copy.file = std::move(*nameless);
  } else {
    copy.name = std::string(kPublishPrefix) + store::NewID();
    auto named = privatefile::Create(copy.dir, copy.name);
    if (!named) {
      copy.name.clear();
      return named.error();
    }
    copy.file = std::move(*named);
  }

  KV_TRY(platform::seekFile(file_, 0));
  FileReader partial(file_);
  ContextReader reader(ctx, partial);
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    auto n = reader.read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    KV_TRY(copy.file.writeAll(std::string_view(buf.data(), *n)));
  }
  KV_TRY(copy.file.sync());
  KV_TRY(platform::seekFile(copy.file, 0));
  FileReader written(copy.file);
  auto proof = digestReader(ctx, written);
  if (!proof) return proof.error();
  if (proof->hex != hex || proof->bytes != static_cast<std::uint64_t>(total_)) return kTransferChanged;

  auto info = platform::statFile(copy.file);
  if (!info) return info.error();
  if (!info->regular()) return kTransferChanged;
  if (!copy.name.empty()) {
    KV_TRY(copy.file.close());
    auto named = platform::lstatAt(copy.dir, copy.name);
    if (!named || !named->regular() || !platform::sameFile(*named, *info)) return kTransferChanged;
  }
  return copy;
}

Status PartialDownload::linkPublished(Context& ctx, PublishCopy& copy) {
  auto dir = directory();
  if (!dir) return dir.error();
  if (auto why = ctx.err()) return *why;
  const std::string base = baseOf(local_);
  const Status linked = copy.name.empty() ? platform::linkNamelessFile(copy.file, copy.dir, base)
                                          : platform::hardLinkAt(copy.dir, copy.name, base);
  if (!linked) {
    if (linked.error().is(platform::fserr::exists())) return kTransferChanged;
    return linked.error();
  }
  return {};
}

void PartialDownload::Close() {
  (void)file_.close();
  parent_.reset();
  remote_.clear();
  local_.clear();
  canonical_.clear();
  originalHash_.clear();
  total_ = 0;
  copied_ = 0;
  modified_ = 0;
  metadata_ = {};
  digest_.reset();
}

}  // namespace kv::files
