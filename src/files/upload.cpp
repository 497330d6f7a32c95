// The upload core (temporary file, digests, metadata, publish, confirmation) and uploads of local
// files with the check that the local file stayed what was sent.
#include "files/upload.h"

#include <optional>
#include <thread>

#include "files/paths.h"
#include "files/transfer.h"
#include "platform/local_file.h"
#include "store/id.h"

namespace kv::files {
namespace {

using namespace std::chrono_literals;

const Error kBadRemoteDest("destino remoto inválido");
const Error kRemoteExists("destino remoto já existe");
const Error kRemoteNotRegular("destino remoto não é arquivo regular");
const Error kNoAtomicReplace("o servidor não oferece substituição SFTP atômica");
const Error kTempMismatch("integridade do arquivo remoto temporário não confirmada");
const Error kPublishedMismatch("integridade do destino após publicação não confirmada");
const Error kNotLocalRegular("selecione um arquivo local regular");
const Error kLocalChangedBefore("o arquivo local mudou antes do envio");
const Error kLocalChangedDuring("o arquivo local mudou durante o envio");
const Error kLocalIntegrity("integridade do arquivo local não confirmada");

constexpr std::string_view kPosixRename = "posix-rename@openssh.com";
constexpr std::uint32_t kTempMode = 0600;
// Closing and removing the temporary file are single requests; a server that answers neither
// within this time is gone.
constexpr auto kCleanupTimeout = 30s;

// The directory part of a clean slash path: "." for a bare name, "/" for an item of the root.
std::string dirName(const std::string& clean) {
  const auto slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

// The temporary file on the server: closed if still open and removed unless it was published, on
// every way out, also after a cancellation.
class RemoteTemp {
 public:
  RemoteTemp(sftp::Client& client, std::string path, sftp::Handle handle)
      : client_(client), path_(std::move(path)), handle_(std::move(handle)) {}
  RemoteTemp(const RemoteTemp&) = delete;
  RemoteTemp& operator=(const RemoteTemp&) = delete;
  ~RemoteTemp() {
    auto [ctx, cancel] = detachedContext(kCleanupTimeout);
    if (handle_) (void)client_.closeHandle(*ctx, *handle_);
    if (!published_) (void)client_.remove(*ctx, path_);
    cancel();
  }

  const std::string& path() const { return path_; }
  Status close(Context& ctx) {
    auto st = client_.closeHandle(ctx, *handle_);
    handle_.reset();
    return st;
  }
  void published() { published_ = true; }

 private:
  sftp::Client& client_;
  std::string path_;
  std::optional<sftp::Handle> handle_;
  bool published_ = false;
};

// Compares the published destination with what was sent.
Status confirm(sftp::Client& client, const std::string& dest, const Digest& sent,
               const std::optional<RemoteMetadata>& existing) {
  // Cancelling after the publish does not interrupt this.
  auto ctx = Context::background();
  auto d = digestRemote(*ctx, client, dest);
  if (!d) return Error::wrap("confirmação após publicação", d.error());
  if (*d != sent) return kPublishedMismatch;
  if (existing) {
    auto st = verifyRemoteMetadata(*ctx, client, dest, *existing);
    if (!st) return Error::wrap("metadados do destino após publicação não confirmados", st.error());
  }
  return {};
}

// Proves before publishing that the local file is still the one opened, unchanged, with the
// contents sent. Its second read may run beside the server's read-back. What was read from the
// file the first time is exactly what was sent (the upload's source is the file), so the digest
// of the bytes sent is also the digest of that first read.
class LocalCheck final : public PublishCheck {
 public:
  LocalCheck(Context& ctx, std::string path, platform::File& file, const platform::FileInfo& opened)
      : path_(std::move(path)), file_(file), opened_(opened) {
    auto [child, cancel] = Context::withCancel(ctx.shared_from_this());
    ctx_ = std::move(child);
    cancel_ = std::move(cancel);
  }
  ~LocalCheck() override {
    cancel_();
    if (worker_.joinable()) worker_.join();
  }

  void copied(const Digest& sent) override { local_ = sent; }

  void overlap() override {
    worker_ = std::thread([this] { reread_ = reread(); });
  }

  Status verify() override {
    auto now = platform::lstatPath(path_);
    if (!now) return now.error();
    if (!platform::sameFile(*now, opened_) || now->size != opened_.size || now->modified != opened_.modified) {
      return kLocalChangedDuring;
    }
    if (worker_.joinable()) {
      worker_.join();
    } else {
      reread_ = reread();
    }
    if (!*reread_) return reread_->error();
    if (!local_ || (*reread_)->bytes != opened_.size || (*reread_)->hex != local_->hex) return kLocalIntegrity;
    return {};
  }

 private:
  Result<Digest> reread() {
    KV_TRY(platform::seekFile(file_, 0));
    FileReader r(file_);
    return digestReader(*ctx_, r);
  }

  std::string path_;
  platform::File& file_;
  platform::FileInfo opened_;
  std::optional<Digest> local_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::thread worker_;
  std::optional<Result<Digest>> reread_;
};

}  // namespace

Status upload(Context& ctx, sftp::Client& client, ByteReader& source, const std::string& remotePath, bool overwrite,
              std::uint32_t newMode, PublishCheck* check) {
  const std::string dest = cleanPath(remotePath);
  if (dest == "." || dest == "/" || dest == "..") return kBadRemoteDest;

  std::optional<RemoteMetadata> existing;
  std::uint32_t finalMode = newMode;
  if (auto attrs = client.lstat(ctx, dest); attrs) {
    if (!overwrite) return kRemoteExists;
    if (!attrs->isRegular()) return kRemoteNotRegular;
    auto meta = metadataOf(*attrs);
    if (!meta) return meta.error();
    existing = *meta;
    finalMode = meta->mode;
    if (!client.hasExtension(kPosixRename)) return kNoAtomicReplace;
  } else if (!attrs.error().is(sftp::kNoSuchFile)) {
    return attrs.error();
  }

  const std::string tempPath = joinPath(dirName(dest), ".kestrelvane-" + store::NewID() + ".part");
  auto handle = client.open(ctx, tempPath, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenExclusive);
  if (!handle) return handle.error();
  RemoteTemp temp(client, tempPath, *handle);
  {
    sftp::Attrs privateMode;
    privateMode.setPermissions(kTempMode);
    KV_TRY(client.fsetStat(ctx, *handle, privateMode));
  }

  // Hashed once, beside the sender rather than on its thread.
  BackgroundHasher sentHash;
  ContextReader cancellable(ctx, source);
  HashingReader hashing(cancellable, sentHash);
  auto written = client.upload(ctx, *handle, hashing);
  if (!written) return written.error();
  KV_TRY(temp.close(ctx));
  const Digest sent = sentHash.finish();
  if (check != nullptr) {
    check->copied(sent);
    check->overlap();
  }

  auto readBack = digestRemote(ctx, client, tempPath);
  if (!readBack) return readBack.error();
  if (*readBack != sent || *written != sent.bytes) return kTempMismatch;
  if (existing) KV_TRY(preserveOwnership(ctx, client, tempPath, existing->uid, existing->gid));
  {
    sftp::Attrs mode;
    mode.setPermissions(finalMode);
    KV_TRY(client.setStat(ctx, tempPath, mode));
  }
  if (existing) KV_TRY(verifyRemoteMetadata(ctx, client, tempPath, *existing));
  if (check != nullptr) KV_TRY(check->verify());
  if (auto why = ctx.err()) return *why;

  if (existing) {
    if (auto st = verifyRemoteMetadata(ctx, client, dest, *existing); !st) {
      return Error::wrap("metadados do destino mudaram durante o envio", st.error());
    }
    if (auto why = ctx.err()) return *why;
    if (auto st = client.posixRename(ctx, tempPath, dest); !st)
      return Error::wrap("publicar destino remoto", st.error());
  } else if (auto st = client.rename(ctx, tempPath, dest); !st) {
    return Error::wrap("publicar destino remoto", st.error());
  }
  temp.published();
  return confirm(client, dest, sent, existing);
}

Status UploadWithProgress(Context& ctx, sftp::Client& client, const std::string& localPath,
                          const std::string& remotePath, bool overwrite, const Progress& progress) {
  if (localPath.empty() || remotePath.empty()) return kPathsRequired;
  auto before = platform::lstatPath(localPath);
  if (!before) return before.error();
  if (!before->regular()) return kNotLocalRegular;
  auto file = platform::openForReading(localPath);
  if (!file) return file.error();
  auto opened = platform::statFile(*file);
  if (!opened) return opened.error();
  if (!platform::sameFile(*before, *opened)) return kLocalChangedBefore;

  FileReader reader(*file);
  std::optional<ProgressReader> tracked;
  ByteReader& src = track(progress, reader, static_cast<std::int64_t>(opened->size), tracked);
  LocalCheck check(ctx, localPath, *file, *opened);
  return upload(ctx, client, src, remotePath, overwrite, opened->permissions, &check);
}

}  // namespace kv::files
