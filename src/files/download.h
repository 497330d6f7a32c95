// Verified downloads. The data goes to a new private temporary file beside the local destination
// and is hashed on the way; then the temporary file is read back from disk and the remote file
// read again from the server, and only when all three SHA-256 digests and sizes agree is the file
// published: a rename that replaces the destination with `overwrite`, else a hard link, which
// fails when the name appeared meanwhile. Every failure removes the temporary file and leaves the
// destination as it was.
#pragma once

#include <string>

#include "files/progress.h"
#include "sftp/client.h"
#include "util/context.h"
#include "util/result.h"

namespace kv::files {

Status DownloadWithProgress(Context& ctx, sftp::Client& client, const std::string& remotePath,
                            const std::string& localPath, bool overwrite, const Progress& progress);

}  // namespace kv::files
