// The remote editor: small remote text files edited through private local drafts. Each edit lives
// in its own owner-only directory under the editor directory, named by the edit id:
// "original.txt" (the base: the remote text as last fetched or saved), "draft.txt" (the user's
// current text) and "edit.json" (the Edit record). Every file there is replaced whole by rename, so
// a reader never sees half of one. A save is refused while the remote file no longer holds the base
// (a conflict); otherwise it goes through the verified upload, which checks again just before it
// publishes. Nothing here deletes an edit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "sftp/client.h"
#include "store/profile.h"
#include "util/context.h"
#include "util/result.h"

namespace kv::files {

extern const Error kEditorFileTooLarge;  // "arquivo acima do limite do editor de texto"
extern const Error kEditorSizeChanged;   // "tamanho do arquivo mudou ou excede o limite do editor"
extern const Error kEditorBinary;        // "arquivo binário não suportado pelo editor"
extern const Error kEditorNotUtf8;       // "arquivo não codificado em UTF-8"
extern const Error kBadEditID;           // "identificador da edição inválido"
extern const Error kEditIdentity;        // "identidade da edição inválida"
extern const Error kBadDraftText;        // "o texto excede o limite ou não é UTF-8 válido"
extern const Error kEditTargetDiffers;   // "a sessão não corresponde à identidade e ao destino da edição"
extern const Error kEditConflict;        // "conflito: arquivo remoto mudou. O rascunho privado foi preservado"

// The most bytes a remote file, a base or a draft may hold.
inline constexpr std::size_t kMaxEditorText = 262'144;

// One edit. JSON keys in this order: "editID", "session", "profile", "remotePath", "originalHash",
// "updated", "mode".
struct Edit {
  std::string id;
  std::string session;       // the session the edit is bound to
  store::Profile profile;    // that session's profile when it was bound
  std::string remotePath;    // the server's real path of the file
  std::string originalHash;  // byteDigest of the base
  std::string updated;       // RFC 3339, local zone, whole seconds: the last change of record or draft
  std::uint32_t mode = 0;    // the remote file's permission bits when opened

  bool operator==(const Edit&) const = default;
};

json::Value editValue(const Edit& edit);
// The record in `text` (the contents of an "edit.json"). Text that is no JSON, not valid UTF-8, or
// has a member of the wrong type fails with the decoder's error.
Result<Edit> decodeEdit(std::string_view text);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string byteDigest(std::string_view bytes);

// Writes `bytes` to a new private temporary file ".edit-…" in `dir`, flushes it to disk and
// renames it onto dir/name, replacing what was there. The temporary name never outlives the call.
Status atomicWrite(const std::string& dir, std::string_view name, std::string_view bytes);

// The contents of the remote regular file `path` (at most kMaxEditorText bytes, no NUL byte) and
// its permission bits.
struct RemoteText {
  std::string bytes;
  std::uint32_t permissions = 0;
};
Result<RemoteText> readText(Context& ctx, sftp::Client& client, std::string_view path);

class Editor {
 public:
  // `dir`: the editor directory, the data directory's "edits".
  explicit Editor(std::string dir) : dir_(std::move(dir)) {}

  const std::string& Dir() const { return dir_; }
  // The directory of edit `id`.
  std::string editDir(std::string_view id) const;

  // Fetches the remote text file `remotePath` and starts a new edit of it bound to `session`.
  struct Opened {
    std::string text;
    Edit edit;
  };
  Result<Opened> Open(Context& ctx, sftp::Client& client, const std::string& session, std::string_view remotePath,
                      const store::Profile& profile) const;

  // The edit `id` from its "edit.json".
  Result<Edit> Load(std::string_view id) const;
  // The draft's text. A draft that is larger than the limit, holds a NUL or is not UTF-8 (only a
  // hand-made file can be) fails with kBadDraftText.
  Result<std::string> Draft(const Edit& edit) const;
  // The base's text, when it is intact: a regular file within the limit, UTF-8, whose digest is
  // the edit's originalHash.
  std::optional<std::string> Original(const Edit& edit) const;

  // Stores `text` as the draft and notes the change time.
  Result<Edit> PersistDraft(std::string_view text, Edit edit) const;
  Status saveMeta(const Edit& edit) const;

  // The edits whose drafts differ from their bases, in ascending order of id. Directories that are
  // not readable edits are skipped.
  Result<std::vector<Edit>> List() const;

  // Binds the edit to `session`, whose profile must name the same identity and destination.
  Result<Edit> Rebind(const std::string& session, Edit edit, const store::Profile& profile) const;

  // Stores `text` as the draft, then uploads it to the edit's remote path provided the remote file
  // still holds the base (checked before, and again just before publishing). On success the base
  // moves forward to `text` and `edit` is updated. On every failure the draft keeps `text`.
  Status Save(Context& ctx, sftp::Client& client, std::string_view text, Edit& edit) const;

 private:
  std::string dir_;
};

}  // namespace kv::files
