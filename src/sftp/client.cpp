// The request/reply operations of the client: one request each, decoded by its expected reply.
#include "sftp/client.h"

#include <fmt/format.h>

#include "sftp/core.h"

namespace kv::sftp {

namespace {

const Error kNulInPath("sftp: path contains a NUL byte");

// The view carries its own length, so a NUL inside it is found. Callers run this before building
// the packet, so a refused path sends nothing.
Status checkPath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return kNulInPath;
  return {};
}

// Also used with handle bytes, which have the same length-prefixed string form. Callers append
// further fields afterwards, in the order the protocol fixes for that type.
wire::Packet pathRequest(std::uint8_t type, std::string_view path) {
  wire::Packet p(type);
  p.str(path);
  return p;
}

// Extended requests share one packet type; the server tells them apart by this name, so it has to
// be the first field.
wire::Packet extended(std::string_view name) {
  wire::Packet p(wire::kExtended);
  p.str(name);
  return p;
}

// Answers locally with the identity kOpUnsupported, so callers can test for it and fall back
// without a round trip.
Status needExtension(const Core& core, std::string_view name) {
  if (core.hasExtension(name)) return {};
  return Error::withIdentity(kOpUnsupported, fmt::format("sftp: server does not offer {}", name));
}

// The reply format allows a list of names, so the count is checked before front() is used; an
// empty list would make that undefined.
Result<std::string> singleName(const Result<wire::Reply>& rep) {
  if (!rep) return rep.error();
  auto names = wire::namesOf(*rep);
  if (!names) return names.error();
  if (names->size() != 1) {
    return Error::withIdentity(kProtocolError, fmt::format("sftp: {} names where one was asked for", names->size()));
  }
  return std::move(names->front().filename);
}

// Two failures meet here: no reply at all, passed on as it is, or a reply whose status the wire
// decoder turns into an error.
Status statusOf(const Result<wire::Reply>& rep) {
  if (!rep) return rep.error();
  return wire::statusOf(*rep);
}

Result<Attrs> attrsOf(const Result<wire::Reply>& rep) {
  if (!rep) return rep.error();
  return wire::attrsOf(*rep);
}

Result<Handle> handleOf(const Result<wire::Reply>& rep) {
  if (!rep) return rep.error();
  auto h = wire::handleOf(*rep);
  if (!h) return h.error();
  return Handle{std::move(*h)};
}

}  // namespace

Client::Client(std::unique_ptr<Core> core) : core_(std::move(core)) {}

// Defined here, where Core is a complete type; the header only declares it, and unique_ptr needs
// the full type to delete it.
Client::~Client() = default;

Result<std::shared_ptr<Client>> Client::start(std::unique_ptr<Stream> stream) {
  auto core = std::make_unique<Core>(std::move(stream));
  // A Client is made only after the handshake has succeeded. On failure the core, and the stream
  // it took over, are destroyed on return.
  KV_TRY(core->start());
  // The constructor is private, so make_shared can't reach it.
  return std::shared_ptr<Client>(new Client(std::move(core)));
}

const std::map<std::string, std::string>& Client::extensions() const { return core_->extensions(); }

bool Client::hasExtension(std::string_view name) const { return core_->hasExtension(name); }

Result<std::string> Client::realPath(Context& ctx, std::string_view path) {
  KV_TRY(checkPath(path));
  return singleName(core_->roundTrip(ctx, pathRequest(wire::kRealpath, path)));
}

Result<std::string> Client::expandPath(Context& ctx, std::string_view path) {
  constexpr std::string_view kName = "expand-path@openssh.com";
  // The extension is checked before the path, so a missing extension is the error reported even
  // when the path is bad too.
  KV_TRY(needExtension(*core_, kName));
  KV_TRY(checkPath(path));
  auto p = extended(kName);
  p.str(path);
  return singleName(core_->roundTrip(ctx, std::move(p)));
}

Result<Attrs> Client::stat(Context& ctx, std::string_view path) {
  KV_TRY(checkPath(path));
  return attrsOf(core_->roundTrip(ctx, pathRequest(wire::kStat, path)));
}

Result<Attrs> Client::lstat(Context& ctx, std::string_view path) {
  KV_TRY(checkPath(path));
  return attrsOf(core_->roundTrip(ctx, pathRequest(wire::kLstat, path)));
}

Result<Attrs> Client::fstat(Context& ctx, const Handle& h) {
  // Handles are opaque bytes from the server and may hold a NUL, so checkPath is not applied to
  // them.
  return attrsOf(core_->roundTrip(ctx, pathRequest(wire::kFstat, h.bytes)));
}

Status Client::setStat(Context& ctx, std::string_view path, const Attrs& attrs) {
  KV_TRY(checkPath(path));
  auto p = pathRequest(wire::kSetstat, path);
  p.attrs(attrs);
  return statusOf(core_->roundTrip(ctx, std::move(p)));
}

Status Client::fsetStat(Context& ctx, const Handle& h, const Attrs& attrs) {
  auto p = pathRequest(wire::kFsetstat, h.bytes);
  p.attrs(attrs);
  return statusOf(core_->roundTrip(ctx, std::move(p)));
}

Status Client::lsetStat(Context& ctx, std::string_view path, const Attrs& attrs) {
  constexpr std::string_view kName = "lsetstat@openssh.com";
  KV_TRY(needExtension(*core_, kName));
  KV_TRY(checkPath(path));
  auto p = extended(kName);
  p.str(path).attrs(attrs);
  return statusOf(core_->roundTrip(ctx, std::move(p)));
}

Result<Handle> Client::open(Context& ctx, std::string_view path, std::uint32_t flags, const Attrs& attrs) {
  KV_TRY(checkPath(path));
  auto p = pathRequest(wire::kOpen, path);
  p.u32(flags).attrs(attrs);
  // The effect marks a reply that creates something on the server: if the caller has gone by then,
  // the handle in it still has to be closed.
  return handleOf(core_->roundTrip(ctx, std::move(p), Effect::kOpensHandle));
}

Result<std::string> Client::read(Context& ctx, const Handle& h, std::uint64_t offset, std::uint32_t length) {
  // The capped value is both sent and used for the size check below. With a chunk of 32 KiB, a
  // request for 100 KiB returns at most 32 KiB, and the caller goes on from offset plus the size
  // received.
  length = std::min(length, core_->readChunk());
  auto p = pathRequest(wire::kRead, h.bytes);
  p.u64(offset).u32(length);
  auto rep = core_->roundTrip(ctx, std::move(p));
  if (!rep) return rep.error();
  auto data = wire::dataOf(*rep);
  if (!data) {
    // The server reports end of file as an error status; here it is a normal result. Other errors
    // are passed on.
    if (data.error().is(kEOF)) return std::string();
    return data.error();
  }
  // Extra bytes would overlap the range the caller reads next, so the reply is refused rather than
  // cut.
  if (data->size() > length) return Error::withIdentity(kProtocolError, "sftp: more data than asked for");
  return std::string(data->begin(), data->end());
}

Status Client::closeHandle(Context& ctx, const Handle& h) {
  return statusOf(core_->roundTrip(ctx, pathRequest(wire::kClose, h.bytes), Effect::kClosesHandle));
}

Status Client::fsync(Context& ctx, const Handle& h) {
  constexpr std::string_view kName = "fsync@openssh.com";
  KV_TRY(needExtension(*core_, kName));
  auto p = extended(kName);
  p.str(h.bytes);
  return statusOf(core_->roundTrip(ctx, std::move(p)));
}

Result<Handle> Client::openDir(Context& ctx, std::string_view path) {
  KV_TRY(checkPath(path));
  return handleOf(core_->roundTrip(ctx, pathRequest(wire::kOpendir, path), Effect::kOpensHandle));
}

namespace {

// A READDIR reply's names; empty at the end of the directory.
Result<std::vector<Name>> namesOfRound(const Result<wire::Reply>& rep) {
  if (!rep) return rep.error();
  auto names = wire::namesOf(*rep);
  // The end of the directory arrives as the status kEOF. Turning it into an empty list lets
  // callers treat it as a normal round.
  if (!names && names.error().is(kEOF)) return std::vector<Name>{};
  return names;
}

}  // namespace

Result<std::vector<Name>> Client::readDir(Context& ctx, const Handle& h) {
  return namesOfRound(core_->roundTrip(ctx, pathRequest(wire::kReaddir, h.bytes)));
}

// Opens the directory, then alternates between sending the next READDIR and handing on the round
// in hand, until an empty round. Failures after the open close the handle detached and return the
// first error, not the outcome of the close.
Status Client::readDirEach(Context& ctx, std::string_view path,
                           const std::function<Status(std::vector<Name>&)>& round) {
  auto h = openDir(ctx, path);
  if (!h) return h.error();
  // The next READDIR leaves as soon as a round is answered, before that round is handed on: the
  // server still sees one at a time, and the caller's work overlaps the wait for the next round.
  auto names = readDir(ctx, *h);
  for (;;) {
    if (!names) {
      core_->closeDetached(h->bytes);
      return names.error();
    }
    // No READDIR is outstanding at this point, so the normal close below can follow directly.
    if (names->empty()) break;
    if (auto why = ctx.err()) {  // a reply that came in before the end does not go on
      core_->closeDetached(h->bytes);
      return *why;
    }
    auto next = core_->submit(pathRequest(wire::kReaddir, h->bytes));
    if (!next) return next.error();  // the client has ended
    // The callback may move the entries out, since names is replaced before it is read again.
    if (auto st = round(*names); !st) {
      // A READDIR is already on its way and nobody will await it, so its reply is given up before
      // the handle is closed.
      core_->abandon(*next);
      core_->closeDetached(h->bytes);
      return st;
    }
    // An error is not handled here but at the top of the loop, which closes the handle.
    names = namesOfRound(core_->await(ctx, *next));
  }
  // A failed close fails the whole call, even though every round has been delivered.
  return closeHandle(ctx, *h);  // sent even when ctx ended meanwhile
}

Result<std::vector<Name>> Client::readDirAll(Context& ctx, std::string_view path) {
  std::vector<Name> all;
  const auto round = [&all](std::vector<Name>& names) {
    // The first round's vector is taken over whole, so a directory that fits in one round costs no
    // element moves. Later rounds are appended.
    if (all.empty()) {
      all = std::move(names);
    } else {
      all.insert(all.end(), std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
    }
    return okStatus();
  };
  // On an error the entries gathered so far are dropped; callers get a complete listing or none.
  KV_TRY(readDirEach(ctx, path, round));
  return all;
}

Status Client::mkdir(Context& ctx, std::string_view path, const Attrs& attrs) {
  KV_TRY(checkPath(path));
  auto p = pathRequest(wire::kMkdir, path);
  p.attrs(attrs);
  return statusOf(core_->roundTrip(ctx, std::move(p)));
}

Status Client::rmdir(Context& ctx, std::string_view path) {
  KV_TRY(checkPath(path));
  return statusOf(core_->roundTrip(ctx, pathRequest(wire::kRmdir, path)));
}

Status Client::remove(Context& ctx, std::string_view path) {
  KV_TRY(checkPath(path));
  return statusOf(core_->roundTrip(ctx, pathRequest(wire::kRemove, path)));
}

Status Client::rename(Context& ctx, std::string_view from, std::string_view to) {
  // Both paths are checked before anything is sent, so a bad target can't leave a half-built
  // request.
  KV_TRY(checkPath(from));
  KV_TRY(checkPath(to));
  auto p = pathRequest(wire::kRename, from);
  p.str(to);
  return statusOf(core_->roundTrip(ctx, std::move(p)));
}

Status Client::posixRename(Context& ctx, std::string_view from, std::string_view to) {
  constexpr std::string_view kName = "posix-rename@openssh.com";
  KV_TRY(needExtension(*core_, kName));
  KV_TRY(checkPath(from));
  KV_TRY(checkPath(to));
  auto p = extended(kName);
  // The old path goes first, then the new one. Both are plain strings on the wire, so a swap would
  // go unnoticed here and rename the wrong way round.
  p.str(from).str(to);
  return statusOf(core_->roundTrip(ctx, std::move(p)));
}

Status Client::hardlink(Context& ctx, std::string_view existing, std::string_view newPath) {
  constexpr std::string_view kName = "hardlink@openssh.com";
  KV_TRY(needExtension(*core_, kName));
  KV_TRY(checkPath(existing));
  KV_TRY(checkPath(newPath));
  auto p = extended(kName);
  // The existing file comes first and the new name second.
  p.str(existing).str(newPath);
  return statusOf(core_->roundTrip(ctx, std::move(p)));
}

Result<Limits> Client::limits(Context& ctx) {
  constexpr std::string_view kName = "limits@openssh.com";
  KV_TRY(needExtension(*core_, kName));
  // The request carries nothing but its name, and the answer is decoded as limits instead of a
  // plain status.
  auto rep = core_->roundTrip(ctx, extended(kName));
  if (!rep) return rep.error();
  return wire::limitsOf(*rep);
}

void Client::close() { core_->close(); }

Status Client::wait() { return core_->wait(); }

std::optional<Error> Client::failure() { return core_->failure(); }

}  // namespace kv::sftp
