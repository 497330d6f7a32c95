// Verified uploads. The data goes to a new temporary file beside the destination (mode 600 while
// it is written), is read back and compared by SHA-256, takes the destination's owner, group and
// mode, and is published by one rename: an atomic replacement (posix-rename) when it overwrites,
// a plain rename otherwise. After publishing, the destination is digested again. Every failure
// removes the temporary file and leaves the destination as it was; a failure of that final
// confirmation is reported although the destination has already been replaced.
#pragma once

#include <cstdint>
#include <string>

#include "files/progress.h"
#include "files/transfer.h"
#include "sftp/client.h"
#include "util/context.h"
#include "util/io.h"
#include "util/result.h"

namespace kv::files {

// A check of the caller's, run just before publishing.
class PublishCheck {
 public:
  virtual ~PublishCheck() = default;
  // Every byte has gone to the server; `sent` is the digest of what the source gave.
  virtual void copied(const Digest& sent) { (void)sent; }
  // The copy is on the server: work that may run beside its read-back can start now.
  virtual void overlap() {}
  // The verdict; an error stops the upload unchanged.
  virtual Status verify() = 0;
};

// Uploads everything `source` gives to `remotePath`. `newMode` is the mode of a file that did not
// exist; an existing one (only with `overwrite`) keeps its owner, group and mode. `check` may be
// null. Errors carry the exact texts the front end shows.
Status upload(Context& ctx, sftp::Client& client, ByteReader& source, const std::string& remotePath, bool overwrite,
              std::uint32_t newMode, PublishCheck* check);

// Uploads the local regular file `localPath`, reporting progress (if given), and proves before
// publishing that the local file stayed the same file with the same contents.
Status UploadWithProgress(Context& ctx, sftp::Client& client, const std::string& localPath,
                          const std::string& remotePath, bool overwrite, const Progress& progress);

}  // namespace kv::files
