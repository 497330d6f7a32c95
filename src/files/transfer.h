// What uploads, downloads and their callers share: SHA-256 digests of byte sources, of remote files
// and of local files; a source that stops when its context ends; and the owner, group and mode
// of remote regular files, read, preserved and verified.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/private_file.h"
#include "sftp/client.h"
#include "util/context.h"
#include "util/io.h"
#include "util/result.h"

namespace kv::files {

extern const Error kPathsRequired;        // "origem e destino são obrigatórios"
extern const Error kMetadataUnavailable;  // "metadados do arquivo remoto indisponíveis"
extern const Error kMetadataDiffers;      // "proprietário, grupo ou permissões do arquivo remoto divergentes"

// A SHA-256 digest (64 lower-case hex digits) with the number of bytes hashed.
struct Digest {
  std::string hex;
  std::uint64_t bytes = 0;
  bool operator==(const Digest&) const = default;
};

// A running SHA-256 state.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void add(std::string_view bytes);
  // The digest of everything added; the state is spent afterwards.
  Digest finish();
  // The digest of everything added so far; the state goes on.
  Digest current() const;

 private:
  void* ctx_;  // EVP_MD_CTX
  std::uint64_t bytes_ = 0;
};

// Each read first checks the context: once it has ended, its error without reading.
class ContextReader final : public ByteReader {
 public:
  ContextReader(Context& ctx, ByteReader& source) : ctx_(ctx), source_(source) {}
  Result<std::size_t> read(void* buf, std::size_t n) override;

 private:
  Context& ctx_;
  ByteReader& source_;
};

// A SHA-256 state fed on a thread of its own: add() copies the bytes into one of a few buffers and
// returns, so whoever produces them (the upload's sender) never waits for the hash; finish() waits
// for what is queued. add() blocks only while every buffer waits to be hashed.
class BackgroundHasher {
 public:
  BackgroundHasher();
  ~BackgroundHasher();
  BackgroundHasher(const BackgroundHasher&) = delete;
  BackgroundHasher& operator=(const BackgroundHasher&) = delete;

  void add(std::string_view bytes);
  // The digest of everything added; the state is spent afterwards.
  Digest finish();

 private:
  void run();

  Hasher hash_;  // the worker's while it runs; finish()'s once the queue is empty
  std::mutex mu_;
  std::condition_variable queuedCv_;  // the worker waits for bytes
  std::condition_variable roomCv_;    // add() waits for a buffer
  std::condition_variable idleCv_;    // finish() waits for the queue to empty
  std::deque<std::string> queued_;    // GUARDED_BY(mu_)
  std::vector<std::string> spare_;    // GUARDED_BY(mu_)
  bool hashing_ = false;              // GUARDED_BY(mu_)
  bool stop_ = false;                 // GUARDED_BY(mu_)
  std::thread worker_;
};

// Passes the source's bytes on and adds them to a Hasher (or a BackgroundHasher).
class HashingReader final : public ByteReader {
 public:
  HashingReader(ByteReader& source, Hasher& hash) : source_(source), hash_(&hash) {}
  HashingReader(ByteReader& source, BackgroundHasher& hash) : source_(source), background_(&hash) {}
  Result<std::size_t> read(void* buf, std::size_t n) override;

 private:
  ByteReader& source_;
  Hasher* hash_ = nullptr;
  BackgroundHasher* background_ = nullptr;
};

// An open local file as a source, from its current position.
class FileReader final : public ByteReader {
 public:
  explicit FileReader(platform::File& file) : file_(file) {}
  Result<std::size_t> read(void* buf, std::size_t n) override;

 private:
  platform::File& file_;
};

// The digest of everything `source` gives, read through a ContextReader.
Result<Digest> digestReader(Context& ctx, ByteReader& source);
// The remote file at `path`, opened for reading, digested and closed.
Result<Digest> digestRemote(Context& ctx, sftp::Client& client, std::string_view path);
// The local file at `path`, opened for reading, digested and closed.
Result<Digest> digestLocal(Context& ctx, const std::string& path);

// Owner, group and mode (setuid, setgid, sticky and permission bits) of a remote regular file.
struct RemoteMetadata {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0;
  bool operator==(const RemoteMetadata&) const = default;
};

// kMetadataUnavailable unless `attrs` describe a regular file with owner and permissions.
Result<RemoteMetadata> metadataOf(const sftp::Attrs& attrs);
// regularRemote, then metadataOf.
Result<RemoteMetadata> readRemoteMetadata(Context& ctx, sftp::Client& client, std::string_view path);
// Sets owner and group of `path` to (uid, gid) unless they are so already.
Status preserveOwnership(Context& ctx, sftp::Client& client, std::string_view path, std::uint32_t uid,
                         std::uint32_t gid);
// kMetadataDiffers unless `path` has exactly `want`.
Status verifyRemoteMetadata(Context& ctx, sftp::Client& client, std::string_view path, const RemoteMetadata& want);

// A context for work that must finish even when the transfer was cancelled (removing a temporary
// file, the confirmation after publishing): it ends only after `timeout`. Call the cancel function.
std::pair<ContextPtr, CancelFunc> detachedContext(Clock::duration timeout);

}  // namespace kv::files
