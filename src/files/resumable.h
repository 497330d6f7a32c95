// Resumable downloads. The bytes received so far live in a private local file next to the
// destination that has no name: only the open handle keeps it, so nothing half-written is ever
// visible and the data vanishes with the handle. A download may stop at any byte (a pause, a lost
// connection) and go on later, from another session too, for as long as the process keeps the
// PartialDownload. Every step proves again that the remote file is the one that was started (real
// path, size, modification time, owner, group, mode and SHA-256 of the whole file) and that the
// partial data and the destination directory were not touched. The finished data is copied into a
// new private file, proven again, and published by a hard link, which never replaces a name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "files/progress.h"
#include "files/transfer.h"
#include "platform/local_file.h"
#include "platform/private_file.h"
#include "sftp/client.h"
#include "util/context.h"
#include "util/result.h"

namespace kv::files {

// The remote file, the partial data, the destination directory or the destination name is no
// longer what it was: the download cannot go on.
extern const Error kTransferChanged;  // "A origem ou o destino da transferência mudou."
// The download cannot be started or continued (bad paths, no partial file, everything else).
extern const Error kCannotResume;  // "Não foi possível retomar este download."

inline constexpr std::string_view kPhasePrepare = "prepare";

// One resumable download. Not thread-safe: one transfer works on it at a time.
class PartialDownload {
 public:
  PartialDownload() = default;
  ~PartialDownload() { Close(); }
  PartialDownload(const PartialDownload&) = delete;
  PartialDownload& operator=(const PartialDownload&) = delete;

  // Starts the download (the first call) or continues it from `copied()`; the paths must be those
  // of the start. Reports "prepare" while the remote file is first digested, then "copy" and
  // "verify" with bytes counted from the start of the file. An error after some bytes leaves them
  // held for the next call; kTransferChanged and kCannotResume mean the download is over.
  Status Download(Context& ctx, sftp::Client& client, const std::string& remote, const std::string& local,
                  const Progress& progress);

  // Closes the partial file (its data is gone) and forgets everything.
  void Close();

  std::int64_t copied() const { return copied_; }
  std::int64_t total() const { return total_; }
  // The open partial file, for inspection (kNoHandle before the start).
  platform::NativeHandle partialHandle() const { return file_.handle(); }

 private:
  struct PublishCopy;

  Status start(Context& ctx, sftp::Client& client, const std::string& remote, const std::string& local,
               const Progress& progress);
  // The destination's directory, opened, proven free of links and the same as at the first check,
  // with the destination name still absent.
  Result<platform::Directory> directory();
  Result<std::string> remoteDigest(Context& ctx, sftp::Client& client, const Progress& progress);
  Status verifySource(Context& ctx, sftp::Client& client);
  Status verifyRemote(const sftp::Attrs& attrs) const;
  Status checkPrefix(Context& ctx);
  // The re-proofs of a continuation: the remote file and the partial data side by side.
  Status reprove(Context& ctx, sftp::Client& client);
  // Completes a download whose bytes have all arrived.
  Status complete(Context& ctx, sftp::Client& client);
  // Publishing in two halves, so that the first runs beside the last remote re-read: the proven
  // private copy of the partial data (digest `hex`), then its link to the destination name.
  Result<PublishCopy> preparePublish(Context& ctx, const std::string& hex);
  Status linkPublished(Context& ctx, PublishCopy& copy);

  platform::File file_;
  std::optional<platform::FileInfo> parent_;
  std::string remote_;
  std::string local_;
  std::string canonical_;
  std::string originalHash_;
  std::int64_t total_ = 0;
  std::int64_t copied_ = 0;
  std::uint32_t modified_ = 0;
  RemoteMetadata metadata_;
  std::optional<Hasher> digest_;
};

}  // namespace kv::files
