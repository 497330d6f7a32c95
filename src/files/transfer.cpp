// Digests, cancellable and hashing sources, and remote metadata checks shared by the transfers.
#include "files/transfer.h"

#include <openssl/evp.h>

#include <span>
#include <vector>

#include "files/entry.h"
#include "files/remote.h"
#include "platform/local_file.h"

namespace kv::files {

// Computes SHA-256 digests of local and remote data and compares or restores a remote file's
// owner, group and mode. Readers wrap one another: one stops when the context ends, another hashes
// what passes through it, either in place or on a BackgroundHasher's thread. That thread takes
// copied pieces from a bounded queue, and its mutex guards the queue and the flags but not the
// hash itself. A hasher is fed first and finished once.
const Error kPathsRequired("origem e destino são obrigatórios");
const Error kMetadataUnavailable("metadados do arquivo remoto indisponíveis");
const Error kMetadataDiffers("proprietário, grupo ou permissões do arquivo remoto divergentes");

namespace {
constexpr std::size_t kDigestBuffer = 256 * 1024;
// A background hash takes bytes in pieces of up to this size, at most kHashSlots waiting.
constexpr std::size_t kHashPiece = 256 * 1024;
// At most 8 × 256 KiB = 2 MiB wait, with the piece being hashed on top.
constexpr std::size_t kHashSlots = 8;

EVP_MD_CTX* evp(void* p) { return static_cast<EVP_MD_CTX*>(p); }
}  // namespace

Hasher::Hasher() : ctx_(EVP_MD_CTX_new()) {
  // A constructor has no Result to return, and a hasher without a working context could only give
  // wrong digests.
  if (ctx_ == nullptr || EVP_DigestInit_ex(evp(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
}

Hasher::~Hasher() { EVP_MD_CTX_free(evp(ctx_)); }

void Hasher::add(std::string_view bytes) {
  EVP_DigestUpdate(evp(ctx_), bytes.data(), bytes.size());
  bytes_ += bytes.size();
}

// Finalizes the OpenSSL context, so nothing may be added afterwards. Each byte gives two digits,
// high half first: 0xA7 becomes "a7".
Digest Hasher::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(evp(ctx_), md, &n);
  static constexpr char kDigits[] = "0123456789abcdef";
  Digest d;
  d.bytes = bytes_;
  d.hex.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    d.hex.push_back(kDigits[md[i] >> 4]);
    d.hex.push_back(kDigits[md[i] & 15]);
  }
  return d;
}

// Finishes a copy of the state, so the running hash can take more bytes.
Digest Hasher::current() const {
  Hasher copy;
  if (EVP_MD_CTX_copy_ex(evp(copy.ctx_), evp(ctx_)) != 1) std::abort();
  copy.bytes_ = bytes_;
  return copy.finish();
}

Result<std::size_t> ContextReader::read(void* buf, std::size_t n) {
  // Checked before each read only; a read already blocked in the source is not interrupted.
  if (auto why = ctx_.err()) return *why;
  return source_.read(buf, n);
}

// The thread starts at once, so the members run() uses must be declared before worker_.
BackgroundHasher::BackgroundHasher() : worker_([this] { run(); }) {}

BackgroundHasher::~BackgroundHasher() {
  {
    std::lock_guard lock(mu_);
    // Pieces already queued are still hashed, because run() leaves only on an empty queue; the
    // join waits for them.
    stop_ = true;
    queuedCv_.notify_all();
  }
  worker_.join();
}

// Blocks while the queue is full. 600 KiB goes in as pieces of 256, 256 and 88 KiB, and the caller
// may reuse its buffer on return. The lock is released between the room check and the push, so the
// limit holds for one adding thread only.
void BackgroundHasher::add(std::string_view bytes) {
  while (!bytes.empty()) {
    std::string piece;
    {
      std::unique_lock lock(mu_);
      roomCv_.wait(lock, [&] { return queued_.size() < kHashSlots; });
      if (!spare_.empty()) {
        piece = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    const std::size_t k = std::min(bytes.size(), kHashPiece);
    piece.assign(bytes.data(), k);  // a copy costs a fraction of the hash
    bytes.remove_prefix(k);
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(piece));
    queuedCv_.notify_all();
  }
}

Digest BackgroundHasher::finish() {
  std::unique_lock lock(mu_);
  // An empty queue is not enough: the last piece may be out of it and still being hashed.
  idleCv_.wait(lock, [&] { return queued_.empty() && !hashing_; });
  return hash_.finish();
}

void BackgroundHasher::run() {
  for (;;) {
    std::string piece;
    {
      std::unique_lock lock(mu_);
      queuedCv_.wait(lock, [&] { return stop_ || !queued_.empty(); });
      if (queued_.empty()) return;
      piece = std::move(queued_.front());
      queued_.pop_front();
      // Set under the same lock as the pop, so finish() cannot see an empty queue and an idle
      // worker in between.
      hashing_ = true;
      roomCv_.notify_all();
    }
    // Hashed without the lock, so add() can queue the next piece meanwhile.
    hash_.add(piece);
    std::lock_guard lock(mu_);
    hashing_ = false;
    spare_.push_back(std::move(piece));
    idleCv_.notify_all();
  }
}

Result<std::size_t> HashingReader::read(void* buf, std::size_t n) {
  auto got = source_.read(buf, n);
  // Hashes the bytes received, not the n asked for; errors and the end of data pass through
  // unchanged.
  if (got && *got > 0) {
    const std::string_view bytes(static_cast<const char*>(buf), *got);
    if (background_ != nullptr) {
      background_->add(bytes);
    } else {
      hash_->add(bytes);
    }
  }
  return got;
}

Result<std::size_t> FileReader::read(void* buf, std::size_t n) {
  return file_.read(std::span<char>(static_cast<char*>(buf), n));
}

Result<Digest> digestReader(Context& ctx, ByteReader& source) {
  ContextReader reader(ctx, source);
  Hasher hash;
  std::vector<char> buf(kDigestBuffer);
  for (;;) {
    auto n = reader.read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    hash.add(std::string_view(buf.data(), *n));
  }
  return hash.finish();
}

Result<Digest> digestRemote(Context& ctx, sftp::Client& client, std::string_view path) {
  auto h = client.open(ctx, path, sftp::kOpenRead);
  if (!h) return h.error();
  Hasher hash;
  auto n = client.download(ctx, *h, [&](std::string_view bytes) -> Status {
    if (auto why = ctx.err()) return *why;
    hash.add(bytes);
    return {};
  });
  // A close goes out even when the context has ended.
  auto closed = client.closeHandle(ctx, *h);
  // The transfer's error takes precedence over the close's, and a digest is returned only when
  // both succeeded.
  if (!n) return n.error();
  if (!closed) return closed.error();
  return hash.finish();
}

Result<Digest> digestLocal(Context& ctx, const std::string& path) {
  auto file = platform::openForReading(path);
  if (!file) return file.error();
  FileReader reader(*file);
  auto d = digestReader(ctx, reader);
  (void)file->close();
  return d;
}

Result<RemoteMetadata> metadataOf(const sftp::Attrs& attrs) {
  // Without owner fields from the server there is nothing to compare, so the answer is an error,
  // not a default owner.
  if (!attrs.isRegular() || !attrs.has(sftp::Attrs::kUidGid)) return kMetadataUnavailable;
  return RemoteMetadata{attrs.uid, attrs.gid, attrs.permissions & (kSpecialBits | kPermissionBits)};
}

Result<RemoteMetadata> readRemoteMetadata(Context& ctx, sftp::Client& client, std::string_view path) {
  auto attrs = regularRemote(ctx, client, path);
  if (!attrs) return attrs.error();
  return metadataOf(*attrs);
}

Status preserveOwnership(Context& ctx, sftp::Client& client, std::string_view path, std::uint32_t uid,
                         std::uint32_t gid) {
  auto now = readRemoteMetadata(ctx, client, path);
  if (!now) return now.error();
  // No request is sent when the owner already matches, so an account that may not change owners
  // still succeeds.
  if (now->uid == uid && now->gid == gid) return {};
  sftp::Attrs owner;
  owner.setOwner(uid, gid);
  auto st = client.setStat(ctx, path, owner);
  if (!st) return Error::wrap("não foi possível preservar proprietário e grupo do destino", st.error());
  return {};
}

Status verifyRemoteMetadata(Context& ctx, sftp::Client& client, std::string_view path, const RemoteMetadata& want) {
  auto now = readRemoteMetadata(ctx, client, path);
  if (!now) return now.error();
  if (*now != want) return kMetadataDiffers;
  return {};
}

std::pair<ContextPtr, CancelFunc> detachedContext(Clock::duration timeout) {
  // Built on the background context, so the end of the caller's context does not reach it; the
  // timeout bounds it instead.
  return Context::withTimeout(Context::background(), timeout);
}

}  // namespace kv::files
