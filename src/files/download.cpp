// Downloads into a private temporary file, proven by three digests, published by a rename (one that
// never replaces a name without overwrite) or a link.
#include "files/download.h"

#include <filesystem>
#include <optional>
#include <thread>

#include "files/remote.h"
#include "files/transfer.h"
#include "platform/local_file.h"
#include "privatefile/privatefile.h"

namespace kv::files {
namespace {

const Error kLocalExists("destino local já existe");
const Error kLocalNotRegular("destino local não é arquivo regular");
const Error kRemoteChanged("o arquivo remoto mudou durante o download");
const Error kDownloadIntegrity("integridade do download não confirmada");

constexpr std::string_view kTempPrefix = ".kestrelvane-download-";

std::string localDirOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// Closes the remote file on every way out (the close goes out even after a cancellation).
struct RemoteFile {
  sftp::Client& client;
  Context& ctx;
  sftp::Handle handle;
  ~RemoteFile() { (void)client.closeHandle(ctx, handle); }
};

// Closes the local temporary file and removes its name on every way out, unless a rename has
// moved it to the destination.
class LocalTemp {
 public:
  explicit LocalTemp(platform::File file) : file_(std::move(file)), path_(file_.path()) {}
  LocalTemp(const LocalTemp&) = delete;
  LocalTemp& operator=(const LocalTemp&) = delete;
  ~LocalTemp() {
    (void)file_.close();
    if (!moved_) (void)platform::removeFile(path_);
  }

  platform::File& file() { return file_; }
  const std::string& path() const { return path_; }
  void moved() { moved_ = true; }

 private:
  platform::File file_;
  std::string path_;
  bool moved_ = false;
};

}  // namespace

Status DownloadWithProgress(Context& ctx, sftp::Client& client, const std::string& remotePath,
                            const std::string& localPath, bool overwrite, const Progress& progress) {
  if (remotePath.empty() || localPath.empty()) return kPathsRequired;
  auto attrs = regularRemote(ctx, client, remotePath);
  if (!attrs) return attrs.error();
  const std::uint64_t expected = attrs->size;

  if (auto there = platform::lstatPath(localPath); there) {
    if (!overwrite) return kLocalExists;
    if (!there->regular()) return kLocalNotRegular;
  } else if (!there.error().is(platform::fserr::notFound())) {
    return there.error();
  }

  auto handle = client.open(ctx, remotePath, sftp::kOpenRead);
  if (!handle) return handle.error();
  RemoteFile remote{client, ctx, *handle};

  auto created = privatefile::Temp(localDirOf(localPath), kTempPrefix);
  if (!created) return created.error();
  LocalTemp temp(std::move(*created));

  // Hashed beside the writes: the copy then takes the longer of the two, not their sum.
  BackgroundHasher received;
  ProgressMeter meter(progress, static_cast<std::int64_t>(expected));
  auto copied = client.download(ctx, remote.handle, [&](std::string_view bytes) -> Status {
    if (auto why = ctx.err()) return *why;
    meter.beforeRead();
    KV_TRY(temp.file().writeAll(bytes));
    received.add(bytes);
    meter.add(bytes.size());
    return {};
  });
  if (!copied) return copied.error();
  meter.ended();
  if (*copied != expected) return kRemoteChanged;
  KV_TRY(temp.file().sync());
  KV_TRY(temp.file().close());

  // The disk's copy and the server's file are read again side by side.
  std::optional<Result<Digest>> onDisk;
  std::thread local([&] { onDisk = digestLocal(ctx, temp.path()); });
  auto onServer = digestRemote(ctx, client, remotePath);
  local.join();
  if (!*onDisk) return onDisk->error();
  if (!onServer) return onServer.error();
  const Digest first = received.finish();
  if (**onDisk != first || *onServer != first || first.bytes != expected) return kDownloadIntegrity;
  if (auto why = ctx.err()) return *why;

  if (overwrite) {
    KV_TRY(platform::renameReplacing(temp.path(), localPath));
    temp.moved();
  } else if (auto renamed = platform::renameNoReplace(temp.path(), localPath); !renamed) {
    return Error::wrap("publicar destino local", renamed.error());
  } else if (*renamed) {
    temp.moved();  // after a hard link instead the temporary name is still there to remove
  }
  return {};
}

}  // namespace kv::files
