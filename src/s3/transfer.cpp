// Upload and Download: one object as one request, proven by SHA-256 on both sides. An upload never
// replaces an object (If-None-Match: *); a download goes to a private temporary file published by
// a hard link, so a local file is never overwritten and nothing is left after a failure.
#include <optional>

#include "files/transfer.h"
#include "platform/local_file.h"
#include "privatefile/privatefile.h"
#include "s3/client.h"
#include "s3/errors.h"
#include "s3/local.h"
#include "s3/safe_error.h"
#include "s3/validate.h"
#include "util/encoding.h"

#include <pugixml.hpp>

#include <charconv>
#include <limits>

namespace kv::s3 {
namespace {

constexpr std::string_view kTempPrefix = ".kestrelvane-s3-";
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string objectURL(const Api& api, const std::string& bucket, const std::string& key) {
  return api.base + "/" + bucket + "/" + uriEncode(key, true);
}

Error answerError(const Context& ctx, const Response& resp) {
  pugi::xml_document doc;
  std::string code;
  if (doc.load_buffer(resp.body.data(), resp.body.size())) code = doc.child("Error").child_value("Code");
  return serviceError(ctx, resp.status, code);
}

// The checksum headers carry the digest in base64, whereas payloadHash takes the same digest in
// hex.
std::string base64Digest(const files::Digest& d) {
  auto raw = hexDecode(d.hex);
  return raw ? base64Encode(*raw) : std::string();
}

// The file's bytes, stopping when the context ends; seeking goes to the file itself.
struct CancellableFile {
  // Members are initialised in this order, and reader is built on source, which is built on file,
  // so the order must stay.
  platform::File& file;
  files::FileReader source{file};
  files::ContextReader reader;
  CancellableFile(Context& ctx, platform::File& f) : file(f), reader(ctx, source) {}
};

// Closes the temporary file and removes its name on every way out.
class TempFile {
 public:
  TempFile(const platform::Directory& dir, platform::File file, std::string name)
      : dir_(dir), file_(std::move(file)), name_(std::move(name)) {}
  // A copy would close the file and remove its name while the other object still used them.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // This also runs after success: the hard link has then given the data its final name, and only
  // the temporary one goes.
  ~TempFile() {
    (void)file_.close();
    (void)platform::removeFileAt(dir_.handle(), dir_.path(), name_);
  }
  platform::File& file() { return file_; }
  const std::string& name() const { return name_; }

 private:
  // Only a reference, so the directory must outlive this object. Download declares local before
  // temp, which destroys them in the right order.
  const platform::Directory& dir_;
  platform::File file_;
  std::string name_;
};

}  // namespace

// Reads the file twice, first to hash it and then to send it, because the hash travels in the
// request headers ahead of the body. The checks around the first pass make sure that both passes
// see the same file.
Result<std::int64_t> Client::Upload(Context& ctx, const std::string& bucket, const std::string& key,
                                    const std::string& localPath, const files::Progress& progress) const {
  if (!validBucket(bucket)) return kBadBucket;
  if (!validKey(key, false)) return kBadKey;
  auto api = service(ctx);
  if (!api) return api.error();
  auto local = parent(localPath);
  if (!local) return local.error();

  // Looks at the name itself, so a symbolic link is refused as not regular. The comparison after
  // opening catches a name that came to mean another file in between.
  auto named = platform::lstatAt(local->dir, local->name);
  if (!named || !named->regular()) return kLocalFile;
  if (named->size > static_cast<std::uint64_t>(kMaxUpload)) return kTooLarge;
  auto file = platform::openForReadingAt(local->dir, local->name);
  if (!file) return kLocalFile;
  auto opened = platform::statFile(*file);
  if (!opened || !opened->regular() || !platform::sameFile(*opened, *named) || opened->size != named->size) {
    return kLocalFile;
  }
  const auto size = static_cast<std::int64_t>(opened->size);

  CancellableFile hashing(ctx, *file);
  auto digest = files::digestReader(ctx, hashing.reader);
  // Tested before the digest, so that a cancelled read is reported as cancelled and not as
  // kIntegrity.
  if (auto why = ctx.err()) return safeError(ctx, *why);
  // A different byte count means that the file grew or shrank while it was being hashed.
  if (!digest || digest->bytes != opened->size) return kIntegrity;
  // Hashing left the position at the end; without the rewind the second pass would send nothing.
  if (!platform::seekFile(*file, 0)) return kIntegrity;
  // The modification time also reveals a rewrite that kept the size.
  auto again = platform::lstatAt(local->dir, local->name);
  if (!again || !platform::sameFile(*again, *opened) || again->size != opened->size ||
      again->modified != opened->modified) {
    return kIntegrity;
  }
  const std::string checksum = base64Digest(*digest);

  CancellableFile sending(ctx, *file);
  // Declared out here so that a reader placed in it lives until send returns.
  std::optional<files::ProgressReader> tracked;
  ByteReader& body = files::track(progress, sending.reader, size, tracked);
  Call call;
  call.method = "PUT";
  call.url = objectURL(**api, bucket, key);
  // Covers the bytes of the first pass. If the file changes while it is sent, the body no longer
  // matches and the service rejects it.
  call.payloadHash = digest->hex;
  call.headers = {"Content-Type: application/octet-stream", "x-amz-checksum-sha256: " + checksum,
                  "If-None-Match: *"};
  call.body = &body;
  call.bodySize = size;
  auto resp = (*api)->http.send(ctx, *(*api)->auth, (*api)->region, call);
  if (!resp) return safeError(ctx, resp.error());
  if (resp->status != 200) return answerError(ctx, *resp);
  // A missing echo is accepted. A different one is an error although the service has already
  // answered 200, so the object may exist after kIntegrity.
  if (const std::string* echo = resp->header("x-amz-checksum-sha256"); echo != nullptr && *echo != checksum) {
    return kIntegrity;
  }
  return size;
}

Result<std::int64_t> Client::Download(Context& ctx, const std::string& bucket, const std::string& key,
                                      const std::string& localPath, const files::Progress& progress) const {
  if (!validBucket(bucket)) return kBadBucket;
  if (!validKey(key, false)) return kBadKey;
  auto api = service(ctx);
  if (!api) return api.error();
  auto local = parent(localPath);
  if (!local) return local.error();
  // Success is the bad case here: something already has the name. This only saves a pointless
  // transfer, as the hard link at the end decides. An error other than "not found" leaves the
  // question open and also stops.
  if (auto there = platform::lstatAt(local->dir, local->name); there) {
    return kLocalExists;
  } else if (!there.error().is(platform::fserr::notFound())) {
    return kLocalWrite;
  }

  // The callbacks capture these by reference, and send runs them, so they must be declared before
  // it and outlive it.
  std::int64_t length = 0;
  std::int64_t copied = 0;
  std::optional<TempFile> temp;
  std::optional<files::ProgressMeter> meter;
  files::Hasher hash;
  std::optional<Error> copyError;
  Call call;
  call.method = "GET";
  call.url = objectURL(**api, bucket, key);
  call.payloadHash = kEmptyHash;
  call.headers = {"x-amz-checksum-mode: ENABLED"};
  call.onObject = [&](const Response& resp) -> Status {
    const std::string* len = resp.header("content-length");
    // The length is needed to recognise a cut or overlong body, and a content-range would mean
    // only part of the object.
    if (len == nullptr || resp.header("content-range") != nullptr) return kInvalidResponse;
    auto [end, ec] = std::from_chars(len->data(), len->data() + len->size(), length);
    // The end comparison refuses trailing text such as "12, 12". The maximum is excluded because
    // the sink computes length + 1, which would overflow.
    if (ec != std::errc() || end != len->data() + len->size() || length < 0 ||
        length == std::numeric_limits<std::int64_t>::max()) {
      return kInvalidResponse;
    }
    auto suffix = privatefile::randomSuffix();
    if (!suffix) return kLocalWrite;
    std::string name = std::string(kTempPrefix) + *suffix;
    // Created in the target's own directory because a hard link cannot cross file systems.
    auto created = privatefile::Create(local->dir, name);
    if (!created) return kLocalWrite;
    temp.emplace(local->dir, std::move(*created), std::move(name));
    meter.emplace(progress, length);
    return {};
  };
  call.sink = [&](std::string_view bytes) -> Status {
    if (auto why = ctx.err()) return *why;
    meter->beforeRead();
    // At most length + 1 bytes: one more is enough to prove the answer longer than announced.
    if (static_cast<std::int64_t>(bytes.size()) > length + 1 - copied) {
      // With length 10 and 8 bytes copied, a chunk of 5 is cut to 3. That makes 11 copied, and the
      // check below ends the transfer.
      bytes = bytes.substr(0, static_cast<std::size_t>(length + 1 - copied));
    }
    if (auto st = temp->file().writeAll(bytes); !st) {
      copyError = kIntegrity;
      return kIntegrity;
    }
    hash.add(bytes);
    copied += static_cast<std::int64_t>(bytes.size());
    meter->add(bytes.size());
    if (copied > length) return kIntegrity;
    return {};
  };
  auto resp = (*api)->http.send(ctx, *(*api)->auth, (*api)->region, call);
  // Comes before the result, so that a cancellation in mid-body is not taken for a broken copy.
  if (auto why = ctx.err()) return safeError(ctx, *why);
  if (!resp) {
    // A failure once the body flows is a broken copy.
    if (temp && resp.error().is(kFailure)) return kIntegrity;
    return safeError(ctx, resp.error());
  }
  if (resp->status != 200) return answerError(ctx, *resp);
  // Without a temporary file onObject never completed, and meter is empty as well.
  if (!temp) return kInvalidResponse;
  meter->ended();
  // Catches a body that ended early; one that is too long was stopped in the sink.
  if (copied != length) return kIntegrity;
  const files::Digest digest = hash.finish();
  const std::string* sum = resp->header("x-amz-checksum-sha256");
  const std::string* type = resp->header("x-amz-checksum-type");
  // A COMPOSITE checksum is made from the checksums of the parts, so it cannot equal the hash of
  // the whole body. When no checksum is sent, the length check has to suffice.
  if (sum != nullptr && (type == nullptr || *type != "COMPOSITE") && *sum != base64Digest(digest)) return kIntegrity;

  auto written = platform::statFile(temp->file());
  if (!written || written->size != static_cast<std::uint64_t>(copied)) return kLocalWrite;
  // Synced and closed before the link, so the final name does not appear ahead of its data.
  if (!temp->file().sync() || !temp->file().close()) return kLocalWrite;
  // The link is made by name, so the name must still lead to the file that was written.
  auto named = platform::lstatAt(local->dir, temp->name());
  if (!named || !platform::sameFile(*named, *written) || named->size != written->size) return kLocalWrite;
  // The last point at which cancelling leaves nothing behind; once linked, the file stays.
  if (auto why = ctx.err()) return safeError(ctx, *why);
  // Unlike a POSIX rename, a hard link fails if the target exists, so a file created during the
  // transfer is kept and reported as kLocalExists.
  if (auto st = platform::hardLinkAt(local->dir, temp->name(), local->name); !st) {
    return st.error().is(platform::fserr::exists()) ? kLocalExists : kLocalWrite;
  }
  return copied;
}

}  // namespace kv::s3
