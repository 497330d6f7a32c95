// PuTTY key files: reader, key derivation, decryption, MAC check and the unlock flow.
#include "transport/ssh/ppk.h"

#include <argon2.h>
#include <libssh/libssh.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <memory>
#include <new>

#include "transport/ssh/openssh_key.h"
#include "transport/state.h"
#include "util/encoding.h"

namespace kv::transport::ssh {
namespace {

// Bounds far above any real file (a 1 MiB file holds about 16 000 lines of 64 characters).
constexpr uint32_t kMaxLines = 1U << 16;

class LineReader {
 public:
  explicit LineReader(std::string_view text) : rest_(text) {}
  // The next line without its LF or CR LF; nullopt at the end of the text.
  std::optional<std::string_view> next() {
    if (rest_.empty()) return std::nullopt;
    const auto nl = rest_.find('\n');
    std::string_view line = rest_.substr(0, nl);
    rest_.remove_prefix(nl == std::string_view::npos ? rest_.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// The value of a "Name: value" line (one space after the colon is optional).
std::optional<std::string_view> field(std::optional<std::string_view> line, std::string_view name) {
  if (!line || line->size() <= name.size() || line->substr(0, name.size()) != name || (*line)[name.size()] != ':') {
    return std::nullopt;
  }
  auto v = line->substr(name.size() + 1);
  if (!v.empty() && v[0] == ' ') v.remove_prefix(1);
  return v;
}

// A decimal number of at most 10 digits that fits in 32 bits.
std::optional<uint32_t> number(std::optional<std::string_view> v) {
  if (!v || v->empty() || v->size() > 10) return std::nullopt;
  uint64_t n = 0;
  for (const char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > 0xFFFFFFFFULL) return std::nullopt;
  return static_cast<uint32_t>(n);
}

// `count` Base64 lines, joined and decoded.
std::optional<wire::Bytes> base64Lines(LineReader& lines, uint32_t count) {
  if (count > kMaxLines) return std::nullopt;
  wire::Bytes joined;
  for (uint32_t i = 0; i < count; ++i) {
    const auto line = lines.next();
    if (!line || line->empty()) return std::nullopt;
    joined.append(*line);
  }
  return wire::base64Decode(joined.view());
}

bool sha1(std::string_view a, std::string_view b, unsigned char out[20]) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned int len = 0;
  return md && EVP_DigestInit_ex(md.get(), EVP_sha1(), nullptr) == 1 &&
         EVP_DigestUpdate(md.get(), a.data(), a.size()) == 1 && EVP_DigestUpdate(md.get(), b.data(), b.size()) == 1 &&
         EVP_DigestFinal_ex(md.get(), out, &len) == 1 && len == 20;
}

std::optional<argon2_type> argon2Type(std::string_view name) {
  if (name == "Argon2id") return Argon2_id;
  if (name == "Argon2i") return Argon2_i;
  if (name == "Argon2d") return Argon2_d;
  return std::nullopt;
}

constexpr std::string_view kAlgorithms[] = {"ssh-rsa", "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                            "ecdsa-sha2-nistp521"};

bool knownAlgorithm(std::string_view alg) {
  for (const auto a : kAlgorithms) {
    if (a == alg) return true;
  }
  return false;
}

// The public blob names `alg` and the SSH library reads it as a key of that type.
bool publicBlobIsKey(std::string_view alg, std::string_view blob) {
  wire::Reader r(blob);
  if (r.string() != alg || !r.ok()) return false;
  const auto type = ssh_key_type_from_name(std::string(alg).c_str());
  const auto b64 = base64Encode(blob);
  ssh_key key = nullptr;
  const bool ok = ssh_pki_import_pubkey_base64(b64.c_str(), type, &key) == SSH_OK && ssh_key_type(key) == type;
  ssh_key_free(key);
  return ok;
}

Error invalidPPK() { return identityError(text::kInvalidPPK); }

}  // namespace

Result<PPKFile> parsePPK(std::string_view textIn) {
  LineReader lines(textIn);
  PPKFile f;
  const auto first = lines.next();
  constexpr std::string_view kMagic = "PuTTY-User-Key-File-";
  if (!first || first->substr(0, kMagic.size()) != kMagic) return Error("not a PuTTY key file");
  if (auto alg = field(first, std::string(kMagic) + "2")) {
    f.version = 2;
    f.algorithm = std::string(*alg);
  } else if (auto alg3 = field(first, std::string(kMagic) + "3")) {
    f.version = 3;
    f.algorithm = std::string(*alg3);
  } else {
    return Error("unsupported PuTTY key file version");
  }

  const auto enc = field(lines.next(), "Encryption");
  if (!enc) return Error("missing Encryption");
  f.encryption = std::string(*enc);
  const auto comment = field(lines.next(), "Comment");
  if (!comment) return Error("missing Comment");
  f.comment = std::string(*comment);

  const auto pubCount = number(field(lines.next(), "Public-Lines"));
  if (!pubCount) return Error("missing Public-Lines");
  auto pub = base64Lines(lines, *pubCount);
  if (!pub) return Error("malformed public lines");
  f.publicBlob = std::string(pub->view());

  auto line = lines.next();
  if (f.version == 3) {
    if (auto kd = field(line, "Key-Derivation")) {
      f.keyDerivation = std::string(*kd);
      const auto mem = number(field(lines.next(), "Argon2-Memory"));
      const auto passes = number(field(lines.next(), "Argon2-Passes"));
      const auto par = number(field(lines.next(), "Argon2-Parallelism"));
      const auto salt = field(lines.next(), "Argon2-Salt");
      if (!mem || !passes || !par || !salt) return Error("malformed Argon2 parameters");
      auto saltBytes = hexDecode(*salt);
      if (!saltBytes) return Error("malformed Argon2 salt");
      f.argon2Memory = *mem;
      f.argon2Passes = *passes;
      f.argon2Parallelism = *par;
      f.argon2Salt = std::move(*saltBytes);
      line = lines.next();
    }
  }

  const auto privCount = number(field(line, "Private-Lines"));
  if (!privCount) return Error("missing Private-Lines");
  auto priv = base64Lines(lines, *privCount);
  if (!priv) return Error("malformed private lines");
  f.privateBlob = std::move(*priv);

  const auto macHex = field(lines.next(), "Private-MAC");
  if (!macHex) return Error("missing Private-MAC");
  auto mac = hexDecode(*macHex);
  if (!mac) return Error("malformed Private-MAC");
  f.mac = std::move(*mac);

  while (auto extra = lines.next()) {
    if (!extra->empty()) return Error("unexpected text after Private-MAC");
  }
  return f;
}

Result<PPKKeys> derivePPKKeys(const PPKFile& file, std::string_view passphrase) {
  PPKKeys keys;
  const bool encrypted = file.encryption != "none";
  if (file.version == 2) {
    if (encrypted) {
      // SHA-1(0000 0000 ‖ passphrase) ‖ SHA-1(0000 0001 ‖ passphrase), cut to 32 bytes; IV zero.
      std::array<unsigned char, 40> k{};
      if (!sha1(std::string_view("\0\0\0\0", 4), passphrase, k.data()) ||
          !sha1(std::string_view("\0\0\0\1", 4), passphrase, k.data() + 20)) {
        secureZero(k.data(), k.size());
        return Error("SHA-1 unavailable");
      }
      keys.cipherKey = wire::Bytes(std::string_view(reinterpret_cast<const char*>(k.data()), 32));
      secureZero(k.data(), k.size());
      keys.iv = wire::Bytes(std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
    }
    unsigned char mk[20];
    if (!sha1("putty-private-key-file-mac-key", encrypted ? passphrase : std::string_view(), mk)) {
      return Error("SHA-1 unavailable");
    }
    keys.macKey = wire::Bytes(std::string_view(reinterpret_cast<const char*>(mk), sizeof(mk)));
    secureZero(mk, sizeof(mk));
    return keys;
  }
  if (file.version != 3) return Error("unsupported version");
  if (!encrypted) return keys;  // unencrypted v3: empty MAC key

  const auto type = argon2Type(file.keyDerivation);
  if (!type) return Error("unsupported key derivation");
  wire::Bytes out;
  out.resize(80);
  const int rc = argon2_hash(file.argon2Passes, file.argon2Memory, file.argon2Parallelism, passphrase.data(),
                             passphrase.size(), file.argon2Salt.data(), file.argon2Salt.size(), out.data(), out.size(),
                             nullptr, 0, *type, ARGON2_VERSION_13);
  if (rc != ARGON2_OK) return Error(std::string("argon2: ") + argon2_error_message(rc));
  keys.cipherKey = wire::Bytes(out.view().substr(0, 32));
  keys.iv = wire::Bytes(out.view().substr(32, 16));
  keys.macKey = wire::Bytes(out.view().substr(48, 32));
  return keys;
}

Result<wire::Bytes> decryptPPK(const PPKFile& file, const PPKKeys& keys) {
  wire::Bytes plain;
  if (file.encryption == "none") {
    plain = file.privateBlob;
  } else if (file.encryption == "aes256-cbc") {
    if (keys.cipherKey.size() != 32 || keys.iv.size() != 16 || file.privateBlob.size() % 16 != 0) {
      return Error("bad cipher parameters");
    }
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    plain.resize(file.privateBlob.size() + 16);
    int n = 0;
    int tail = 0;
    const auto* key = reinterpret_cast<const unsigned char*>(keys.cipherKey.view().data());
    const auto* iv = reinterpret_cast<const unsigned char*>(keys.iv.view().data());
    if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1 ||
        EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(plain.data()), &n,
                          reinterpret_cast<const unsigned char*>(file.privateBlob.view().data()),
                          static_cast<int>(file.privateBlob.size())) != 1 ||
        EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &tail) != 1) {
      return Error("decryption failed");
    }
    plain.resize(static_cast<std::size_t>(n + tail));
  } else {
    return Error("unsupported encryption");
  }

  wire::Writer macked;
  macked.string(file.algorithm);
  macked.string(file.encryption);
  macked.string(file.comment);
  macked.string(file.publicBlob);
  macked.string(plain.view());
  const EVP_MD* md = file.version == 2 ? EVP_sha1() : EVP_sha256();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  static const unsigned char kNoKey = 0;
  const void* key = keys.macKey.empty() ? static_cast<const void*>(&kNoKey) : keys.macKey.view().data();
  if (HMAC(md, key, static_cast<int>(keys.macKey.size()), reinterpret_cast<const unsigned char*>(macked.view().data()),
           macked.view().size(), mac, &macLen) == nullptr) {
    return Error("HMAC failed");
  }
  if (macLen != file.mac.size() || CRYPTO_memcmp(mac, file.mac.data(), macLen) != 0) return Error("MAC mismatch");
  return plain;
}

Result<KeyHandle> ppkSigner(Context& ctx, const PPKFile& file, const Secret* passphrase) {
  if (auto err = ctx.err()) return *err;
  const bool encrypted = file.encryption != "none";
  const auto cannotOpen = [&] { return encrypted ? identityError(text::kPPKPassphrase) : invalidPPK(); };
  try {
    auto keys = derivePPKKeys(file, passphrase != nullptr ? passphrase->view() : std::string_view());
    if (!keys) return cannotOpen();
    auto plain = decryptPPK(file, *keys);
    if (!plain) return cannotOpen();
    auto key = keyFromPPKParts(file.algorithm, file.publicBlob, plain->view());
    if (!key) return key.error().is(kPrivatePartsInvalid) ? cannotOpen() : invalidPPK();
    if (auto err = ctx.err()) return *err;
    return key;
  } catch (const std::exception&) {
    return invalidPPK();
  }
}

Result<KeyHandle> unlockPPK(Context& ctx, std::string_view textIn, const std::string& path, const Prompt& prompt) {
  auto parsed = parsePPK(textIn);
  if (!parsed) return invalidPPK();
  const PPKFile& f = *parsed;
  const std::size_t macSize = f.version == 2 ? 20 : 32;
  if (f.privateBlob.empty() || f.mac.size() != macSize || !knownAlgorithm(f.algorithm) ||
      !publicBlobIsKey(f.algorithm, f.publicBlob)) {
    return invalidPPK();
  }
  if (f.encryption == "none") {
    if (!f.keyDerivation.empty()) return invalidPPK();
    return ppkSigner(ctx, f, nullptr);
  }
  if (f.encryption != "aes256-cbc" || f.privateBlob.size() % 16 != 0) return invalidPPK();
  if (f.version == 3) {
    if (!argon2Type(f.keyDerivation) || f.argon2Parallelism == 0 || f.argon2Passes == 0 ||
        uint64_t{f.argon2Memory} < 8ULL * f.argon2Parallelism) {
      return invalidPPK();
    }
    if (f.argon2Memory > 262144 || f.argon2Parallelism > 16 || f.argon2Passes > 512 ||
        uint64_t{f.argon2Memory} * f.argon2Passes > 4194304) {
      return identityError(text::kPPKLimits);
    }
  }
  auto answer = prompt("passphrase", passphrasePrompt(path), false);
  if (!answer) return answer.error();
  const Secret passphrase = std::move(*answer);
  std::optional<KeyDerivationTurn> turn;
  if (f.version == 3) {
    auto t = takeKeyDerivationTurn(ctx);
    if (!t) return t.error();
    turn.emplace(std::move(*t));
  }
  return ppkSigner(ctx, f, &passphrase);
}

}  // namespace kv::transport::ssh
