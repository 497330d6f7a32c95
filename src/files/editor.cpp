// The editor's files (the edit directories and their three files) and its remote side (fetching a
// text file, saving with the conflict check).
#include "files/editor.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <span>

#include "files/entry.h"
#include "files/remote.h"
#include "files/transfer.h"
#include "files/upload.h"
#include "ipc/frame.h"
#include "json/bind.h"
#include "platform/local_file.h"
#include "privatefile/privatefile.h"
#include "store/id.h"
#include "store/profile_json.h"
#include "util/utf8.h"

namespace kv::files {

// Given when the announced size is already over the limit; kEditorSizeChanged is for a read that
// brought something other than that size.
const Error kEditorFileTooLarge("arquivo acima do limite do editor de texto");
const Error kEditorSizeChanged("tamanho do arquivo mudou ou excede o limite do editor");
const Error kEditorBinary("arquivo binário não suportado pelo editor");
const Error kEditorNotUtf8("arquivo não codificado em UTF-8");
const Error kBadEditID = Error::sentinel("identificador da edição inválido");
const Error kEditIdentity = Error::sentinel("identidade da edição inválida");
const Error kBadDraftText = Error::sentinel("o texto excede o limite ou não é UTF-8 válido");
const Error kEditTargetDiffers("a sessão não corresponde à identidade e ao destino da edição");
const Error kEditConflict = Error::sentinel("conflito: arquivo remoto mudou. O rascunho privado foi preservado");

namespace {

constexpr std::string_view kOriginalFile = "original.txt";
constexpr std::string_view kDraftFile = "draft.txt";
constexpr std::string_view kMetaFile = "edit.json";
constexpr std::string_view kTempPrefix = ".edit-";
// A record holds one profile and a few short strings; anything near this is not ours.
constexpr std::size_t kMaxMetaBytes = 1 << 20;

const Error kMetaNotUtf8("edit.json: invalid UTF-8");
const Error kMetaTooLarge("edit.json: file too large");

std::string now() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  return localRFC3339(std::chrono::duration_cast<std::chrono::seconds>(t).count());
}

// PersistDraft applies this before writing and Draft after reading, so both sides must keep the
// same rule or a stored draft could not be opened again. The size is in bytes.
bool validDraftText(std::string_view text) {
  return text.size() <= kMaxEditorText && text.find('\0') == std::string_view::npos && validUtf8(text);
}

// At most limit + 1 bytes of the local regular file `path` (so that the caller sees an overlong
// file as longer than the limit).
Result<std::string> readLocal(const std::string& path, std::size_t limit) {
  auto file = platform::openForReading(path);
  if (!file) return file.error();
  // The type and size come from the open file, not from the path, so they belong to the very file
  // that is read below even if the name is replaced meanwhile.
  auto info = platform::statFile(*file);
  if (!info) return info.error();
  if (!info->regular()) return Error("read " + path + ": not a regular file");
  std::string out;
  // With a limit of 100, a file of 10 bytes gets a buffer of 11 and one of 500 gets 101. In the
  // second case the 101 bytes returned tell the caller that the limit is passed.
  out.resize(std::min<std::uint64_t>(info->size, limit) + 1);
  std::size_t have = 0;
  while (have < out.size()) {
    auto n = file->read(std::span<char>(out.data() + have, out.size() - have));
    if (!n) return n.error();
    // A read may bring less than asked for; only 0 means the end of the file.
    if (*n == 0) break;
    have += *n;
  }
  out.resize(have);
  return out;
}

// The upload's source: the draft's bytes.
class TextReader final : public ByteReader {
 public:
  // Keeps a view and no copy, so the text must outlive the reader.
  explicit TextReader(std::string_view text) : text_(text) {}
  Result<std::size_t> read(void* buf, std::size_t n) override {
    // At the end of the text this is 0, which tells the upload that the data is over; at_ can't
    // pass the size.
    const std::size_t k = std::min(n, text_.size() - at_);
    std::copy_n(text_.data() + at_, k, static_cast<char*>(buf));
    at_ += k;
    return k;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// The remote file must still be a regular file with the base's digest.
Status unchangedRemote(Context& ctx, sftp::Client& client, const Edit& edit) {
  KV_TRY(regularRemote(ctx, client, edit.remotePath));
  auto d = digestRemote(ctx, client, edit.remotePath);
  if (!d) return d.error();
  if (d->hex != edit.originalHash) return kEditConflict;
  return {};
}

// The check the upload runs just before it publishes: any doubt is a conflict.
class BaseStillThere final : public PublishCheck {
 public:
  BaseStillThere(Context& ctx, sftp::Client& client, const Edit& edit) : ctx_(ctx), client_(client), edit_(edit) {}
  Status verify() override {
    if (auto why = ctx_.err()) return *why;
    // A lost file, a failed read and a different digest all become a conflict here, since none of
    // them shows that the base is still in place.
    if (!unchangedRemote(ctx_, client_, edit_)) return orCancel();
    return {};
  }

 private:
  Status orCancel() {
    // Asked again because a cancellation during the digest also arrives as a failure, and it must
    // not be reported as a conflict.
    if (auto why = ctx_.err()) return *why;
    return kEditConflict;
  }
  Context& ctx_;
  sftp::Client& client_;
  const Edit& edit_;
};

// The key is compared by its path: the same key under another path makes a different hop.
bool sameHop(const std::string& hostA, const std::string& userA, std::int64_t portA, const std::string& keyA,
             const std::string& hostB, const std::string& userB, std::int64_t portB, const std::string& keyB) {
  return hostA == hostB && userA == userB && portA == portB && keyA == keyB;
}

// An empty id matches nothing, not even another empty one. Jump hosts are compared position by
// position, so the same hosts in another order are another target.
bool sameTarget(const store::Profile& a, const store::Profile& b) {
  if (a.id.empty() || a.id != b.id || a.kind != b.kind) return false;
  if (!sameHop(a.host, a.user, a.port, a.keyPath, b.host, b.user, b.port, b.keyPath)) return false;
  if (a.jumpHosts.size() != b.jumpHosts.size()) return false;
  for (std::size_t i = 0; i < a.jumpHosts.size(); ++i) {
    const auto& x = a.jumpHosts[i];
    const auto& y = b.jumpHosts[i];
    if (!sameHop(x.host, x.user, x.port, x.keyPath, y.host, y.user, y.port, y.keyPath)) return false;
  }
  return true;
}

// Built once, on the first call, and shared from then on. The keys must stay the same as those in
// editValue, or a saved record would not come back as it was written.
const json::Binder<Edit>& editBinder() {
  static const json::Binder<Edit> b = [] {
    json::Binder<Edit> x;
    x.field("editID", &Edit::id)
        .field("session", &Edit::session)
        .record("profile", &Edit::profile, store::profileBinder())
        .field("remotePath", &Edit::remotePath)
        .field("originalHash", &Edit::originalHash)
        .field("updated", &Edit::updated)
        .field("mode", [](json::Node& n, Edit& e) -> Status {
          std::int64_t v = 0;
          KV_TRY(json::readInt(n, v));
          // Checked before the cast to unsigned, which would turn -1 into 4294967295.
          if (v < 0 || v > static_cast<std::int64_t>(kPermissionBits)) return Error("mode out of range");
          e.mode = static_cast<std::uint32_t>(v);
          return {};
        });
    return x;
  }();
  return b;
}

}  // namespace

json::Value editValue(const Edit& e) {
  return json::Object{
      {"editID", e.id},
      {"session", e.session},
      {"profile", store::profileToValue(e.profile)},
      {"remotePath", e.remotePath},
      {"originalHash", e.originalHash},
      {"updated", e.updated},
      {"mode", e.mode},
  };
}

Result<Edit> decodeEdit(std::string_view text) {
  // The lenient parser would turn stray bytes into U+FFFD, and so a path into another path.
  if (!validUtf8(text)) return kMetaNotUtf8;
  auto node = json::parse(text);
  if (!node) return node.error();
  Edit e;
  KV_TRY(editBinder().decode(*node, e));
  return e;
}

std::string byteDigest(std::string_view bytes) {
  Hasher h;
  h.add(bytes);
  return h.finish().hex;
}

// A reader of the name finds either the old contents or the new ones, never a part. The temporary
// file lies in the same directory because a rename is atomic only within one file system, and the
// data is synced before the rename so that the name does not come to stand for unwritten bytes
// after a crash.
Status atomicWrite(const std::string& dir, std::string_view name, std::string_view bytes) {
  auto created = privatefile::Temp(dir, kTempPrefix);
  if (!created) return created.error();
  platform::File file = std::move(*created);
  const std::string temp = file.path();
  // The name goes on every way out; after the rename there is nothing left to remove.
  struct Remover {
    // Refers to temp, which is declared earlier and so is destroyed later.
    const std::string& path;
    ~Remover() { (void)platform::removeFile(path); }
  } remover{temp};
  KV_TRY(file.writeAll(bytes));
  KV_TRY(file.sync());
  KV_TRY(file.close());
  return platform::renameReplacing(temp, (std::filesystem::path(dir) / std::string(name)).string());
}

Result<RemoteText> readText(Context& ctx, sftp::Client& client, std::string_view path) {
  auto attrs = regularRemote(ctx, client, path);
  if (!attrs) return attrs.error();
  // Refuses on the announced size before anything is opened or transferred.
  if (attrs->size > kMaxEditorText) return kEditorFileTooLarge;
  auto h = client.open(ctx, path, sftp::kOpenRead);
  if (!h) return h.error();
  RemoteText out;
  out.permissions = attrs->permissions & kPermissionBits;
  // Asks for one byte more than the limit, so that a file that has grown past it shows up as too
  // long instead of looking complete.
  auto n = client.readFile(ctx, *h, 0, kMaxEditorText + 1, [&](std::string_view bytes) -> Status {
    out.bytes.append(bytes);
    return {};
  });
  // The close goes out even when the context has ended.
  auto closed = client.closeHandle(ctx, *h);
  // Looked at only after the close, so a failed read does not leave the handle open; the read's
  // error goes before the close's.
  if (!n) return n.error();
  if (!closed) return closed.error();
  // A file announced with 100 bytes that delivers 120 or 80 changed in between, and the text might
  // mix two states.
  if (out.bytes.size() > kMaxEditorText || out.bytes.size() != attrs->size) return kEditorSizeChanged;
  // UTF-8 is not checked here but in Open, so other callers must check the bytes themselves.
  if (out.bytes.find('\0') != std::string::npos) return kEditorBinary;
  return out;
}

// Expects an id that NewID made or Load has checked: joined this way, an absolute path would
// replace dir_ altogether.
std::string Editor::editDir(std::string_view id) const {
  return (std::filesystem::path(dir_) / std::string(id)).string();
}

Result<Editor::Opened> Editor::Open(Context& ctx, sftp::Client& client, const std::string& session,
                                    std::string_view remotePath, const store::Profile& profile) const {
  auto text = readText(ctx, client, remotePath);
  if (!text) return text.error();
  if (!validUtf8(text->bytes)) return kEditorNotUtf8;
  // Stores the server's resolved path, so that a later Save does not depend on the directory a
  // session starts in.
  auto real = client.realPath(ctx, remotePath);
  if (!real) return real.error();

  Edit e;
  e.id = store::NewID();
  e.session = session;
  e.profile = profile;
  e.remotePath = std::move(*real);
  e.originalHash = byteDigest(text->bytes);
  e.updated = now();
  e.mode = text->permissions;

  const std::string dir = editDir(e.id);
  KV_TRY(platform::makeDirectories(dir));
  // Until edit.json exists the directory is no edit: List passes over it.
  KV_TRY(atomicWrite(dir, kOriginalFile, text->bytes));
  KV_TRY(atomicWrite(dir, kDraftFile, text->bytes));
  KV_TRY(saveMeta(e));
  // Moved only now, after the digest and both files have been made from the bytes.
  return Opened{std::move(text->bytes), std::move(e)};
}

Result<Edit> Editor::Load(std::string_view id) const {
  // Comes before the id is used in a path.
  if (!ipc::validSessionID(id)) return kBadEditID;
  auto text = readLocal((std::filesystem::path(editDir(id)) / kMetaFile).string(), kMaxMetaBytes);
  if (!text) return text.error();
  if (text->size() > kMaxMetaBytes) return kMetaTooLarge;
  auto e = decodeEdit(*text);
  if (!e) return e.error();
  // The record must name the directory it lies in; a copied or renamed edit directory would
  // otherwise pass for another edit, and later writes would go to that one.
  if (e->id != id) return kEditIdentity;
  return e;
}

// Needs no size check of its own: an overlong file comes back with one byte more than the limit,
// and validDraftText refuses it.
Result<std::string> Editor::Draft(const Edit& edit) const {
  auto text = readLocal((std::filesystem::path(editDir(edit.id)) / kDraftFile).string(), kMaxEditorText);
  if (!text) return text.error();
  if (!validDraftText(*text)) return kBadDraftText;
  return text;
}

// The base is optional help, so each failure just gives no value. That includes a Save that
// stopped between writing the new original and the new record: the text then no longer matches
// originalHash.
std::optional<std::string> Editor::Original(const Edit& edit) const {
  if (!ipc::validSessionID(edit.id)) return std::nullopt;
  const std::string path = (std::filesystem::path(editDir(edit.id)) / kOriginalFile).string();
  // lstat looks at the name itself, so a link in place of the file is refused before it is opened.
  auto info = platform::lstatPath(path);
  if (!info || !info->regular() || info->size > kMaxEditorText) return std::nullopt;
  auto text = readLocal(path, kMaxEditorText);
  if (!text || text->size() > kMaxEditorText || !validUtf8(*text)) return std::nullopt;
  if (byteDigest(*text) != edit.originalHash) return std::nullopt;
  return std::move(*text);
}

// Takes the edit by value and returns the updated one, so the caller's copy is untouched on
// failure. The draft is written before the record: if the record fails, the text is already on
// disk and only the old time remains.
Result<Edit> Editor::PersistDraft(std::string_view text, Edit edit) const {
  if (!validDraftText(text)) return kBadDraftText;
  KV_TRY(atomicWrite(editDir(edit.id), kDraftFile, text));
  edit.updated = now();
  KV_TRY(saveMeta(edit));
  return edit;
}

Status Editor::saveMeta(const Edit& edit) const {
  auto text = json::encode(editValue(edit));
  if (!text) return text.error();
  return atomicWrite(editDir(edit.id), kMetaFile, *text);
}

Result<std::vector<Edit>> Editor::List() const {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) {
    // No directory yet simply means no edits.
    if (ec == std::errc::no_such_file_or_directory) return std::vector<Edit>{};
    return Error("read " + dir_ + ": " + ec.message());
  }
  std::vector<std::string> names;
  // On an error increment sets the iterator to the end, so the loop stops normally; the check of
  // ec after it tells a broken listing from a complete one.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A link in place of an edit directory is not one of ours.
    if (ipc::validSessionID(name) && it->symlink_status().type() == fs::file_type::directory) names.push_back(name);
  }
  if (ec) return Error("read " + dir_ + ": " + ec.message());
  // The directory's own order is unspecified; sorting by id gives the same list each time.
  std::sort(names.begin(), names.end());

  std::vector<Edit> out;
  for (const auto& name : names) {
    auto e = Load(name);
    // A damaged edit is passed over so that it does not hide the others.
    if (!e) continue;
    auto draft = Draft(*e);
    if (!draft) continue;
    // A draft equal to its base holds nothing unsaved, so an edit that was only opened, or fully
    // saved, does not appear.
    if (byteDigest(*draft) != e->originalHash) out.push_back(std::move(*e));
  }
  return out;
}

// Changes only the session: the profile stored with the edit stays, even where the given one
// differs in something sameTarget does not compare.
Result<Edit> Editor::Rebind(const std::string& session, Edit edit, const store::Profile& profile) const {
  if (!sameTarget(edit.profile, profile)) return kEditTargetDiffers;
  edit.session = session;
  KV_TRY(saveMeta(edit));
  return edit;
}

Status Editor::Save(Context& ctx, sftp::Client& client, std::string_view text, Edit& edit) const {
  // The draft goes to disk first, so the text survives a conflict or a failed upload, and the
  // caller's edit already carries the new time in those cases.
  auto persisted = PersistDraft(text, edit);
  if (!persisted) return persisted.error();
  edit = std::move(*persisted);

  // Finds a conflict before any data is sent. The check passed to upload repeats it just before
  // publishing, because the file may change during the transfer.
  KV_TRY(unchangedRemote(ctx, client, edit));
  TextReader source(text);
  BaseStillThere check(ctx, client, edit);
  KV_TRY(upload(ctx, client, source, edit.remotePath, true, edit.mode, &check));

  // The remote file is replaced from here on. The new base is prepared in a copy, and the caller's
  // edit takes it only when both local writes have succeeded.
  Edit saved = edit;
  saved.originalHash = byteDigest(text);
  saved.updated = now();
  if (auto st = atomicWrite(editDir(saved.id), kOriginalFile, text); !st) {
    return Error::wrap("arquivo remoto confirmado, mas base local não atualizada", st.error());
  }
  KV_TRY(saveMeta(saved));
  edit = std::move(saved);
  return {};
}

}  // namespace kv::files
