// OpenSSH user certificates: wire-format reader, CA signature check (OpenSSL), the user-facing
// checks, and certificate mode's signer (certificate + private key beside it).
#include "transport/ssh/certificate.h"

#include <libssh/libssh.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "platform/identity_file.h"
#include "transport/ssh/key_wire.h"
#include "transport/ssh/openssh_key.h"

namespace kv::transport::ssh {
namespace {

// Turns an OpenSSH certificate line into a checked UserCertificate and, in certificate mode, into
// a private key that carries it. certificateSigner drives the work: path rules, certificate file,
// parseUserCertificate, private key, comparison of the two, attachment through libssh.
// parseUserCertificate splits the text line, has parseCertificateBlob cut the wire form into
// fields, then applies the policy checks and the CA signature check. The signature is computed
// over signedPart, an exact copy of the blob's leading bytes, so the parser must keep those bytes
// as they came. Both tables below are constant, and no state outlives a call.
enum class KeyKind { kRSA, kEd25519, kECDSA };

struct CertKind {
  std::string_view certType;
  std::string_view keyType;
  KeyKind kind;
  std::string_view curve;  // ECDSA only
};

// This table is also the list of accepted certificate types: parsing refuses a type without a row.
// A row with a new KeyKind needs its own case in parseCertificateBlob's switch, since the layout
// of the key fields differs by kind.
constexpr CertKind kCertKinds[] = {
    {"ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519", KeyKind::kEd25519, {}},
    {"ssh-rsa-cert-v01@openssh.com", "ssh-rsa", KeyKind::kRSA, {}},
    {"ecdsa-sha2-nistp256-cert-v01@openssh.com", "ecdsa-sha2-nistp256", KeyKind::kECDSA, "nistp256"},
    {"ecdsa-sha2-nistp384-cert-v01@openssh.com", "ecdsa-sha2-nistp384", KeyKind::kECDSA, "nistp384"},
    {"ecdsa-sha2-nistp521-cert-v01@openssh.com", "ecdsa-sha2-nistp521", KeyKind::kECDSA, "nistp521"},
};

// The match is exact, case included. The pointer refers to the constant table, so callers may keep
// it; nullptr means the type is not accepted.
const CertKind* certKind(std::string_view type) {
  for (const auto& k : kCertKinds) {
    if (k.certType == type) return &k;
  }
  return nullptr;
}

struct Curve {
  std::string_view keyType;
  std::string_view sshName;
  const char* groupName;
  // Held as a function pointer because OpenSSL's digest getters cannot run in a constant
  // expression, while their addresses can stand in a constexpr table.
  const EVP_MD* (*digest)();
};
// Used for the CA's key, not the user's. Each curve brings the digest that SSH pairs with it, so a
// nistp384 CA is verified with SHA-384. groupName is OpenSSL's own name for the curve, which for
// nistp256 is "prime256v1".
constexpr Curve kCurves[] = {
    {"ecdsa-sha2-nistp256", "nistp256", "prime256v1", EVP_sha256},
    {"ecdsa-sha2-nistp384", "nistp384", "secp384r1", EVP_sha384},
    {"ecdsa-sha2-nistp521", "nistp521", "secp521r1", EVP_sha512},
};

const Curve* curveOf(std::string_view keyType) {
  for (const auto& c : kCurves) {
    if (c.keyType == keyType) return &c;
  }
  return nullptr;
}

// name/data pairs of the critical options or extensions section.
bool readOptions(std::string_view section, std::vector<std::pair<std::string, std::string>>& out) {
  wire::Reader r(section);
  // An empty section is valid and yields no pairs. A pair that is cut short ends the loop and
  // makes the result false, though pairs read before it stay in `out`. Repeated names are kept in
  // their order.
  while (r.ok() && !r.rest().empty()) {
    const auto name = r.string();
    const auto data = r.string();
    if (r.ok()) out.emplace_back(std::string(name), std::string(data));
  }
  return r.ok();
}

// An mpint field that is well formed and non-negative.
bool readMpint(wire::Reader& r) {
  (void)r.mpint();
  return r.ok();
}

// These deleters hand OpenSSL objects to unique_ptr, so the many early returns below release
// whatever was built up to that point.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Reads the bytes as an unsigned big-endian number, so a set top bit does not make it negative.
// Empty input gives zero, not a null pointer; null means the allocation failed.
Bn toBn(std::string_view magnitude) {
  return Bn(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(magnitude.data()), static_cast<int>(magnitude.size()), nullptr));
}

// Builds a public key from the collected parameters. The builder refers to pushed big numbers and
// strings without copying them until OSSL_PARAM_BLD_to_param runs here, so the caller must keep
// them alive through this call. Returns null when OpenSSL rejects the values.
Pkey keyFromParams(const char* type, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return Pkey(key);
}

// `md` is null for Ed25519, which does its own hashing and works only with the one-shot
// EVP_DigestVerify. Comparing with 1 matters: a bad signature gives 0 and other errors may be
// negative, and both must count as refused.
bool digestVerify(EVP_PKEY* key, const EVP_MD* md, std::string_view sig, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// Here and in the two functions below, `key` already stands past the key type name, which
// verifyCertificateSignature has read. The sizes are fixed by the algorithm: a 32-byte public key
// and a 64-byte signature.
bool verifyEd25519(wire::Reader& key, const ParsedCertificate& c) {
  const auto pk = key.string();
  if (!key.done() || pk.size() != 32 || c.signature.size() != 64) return false;
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pk.data()),
                                        pk.size()));
  return pkey && digestVerify(pkey.get(), nullptr, c.signature, c.signedPart);
}

bool verifyECDSA(const Curve& curve, wire::Reader& key, const ParsedCertificate& c) {
  const auto name = key.string();
  const auto point = key.string();
  // The curve name inside the CA key must agree with the one implied by its type, so
  // "ecdsa-sha2-nistp256" followed by "nistp384" is refused.
  if (!key.done() || name != curve.sshName) return false;
  // The SSH form (mpint r, mpint s) becomes the DER form OpenSSL verifies.
  wire::Reader sig(c.signature);
  const auto r = sig.mpint();
  const auto s = sig.mpint();
  if (!sig.done()) return false;
  Bn br = toBn(r), bs = toBn(s);
  if (!br || !bs) return false;
  ECDSA_SIG* ecSig = ECDSA_SIG_new();
  if (ecSig == nullptr) return false;
  // The signature object takes ownership of r and s here, hence the release() calls; freeing it
  // below frees them as well.
  ECDSA_SIG_set0(ecSig, br.release(), bs.release());
  unsigned char* der = nullptr;
  // With `der` null on entry, OpenSSL allocates the buffer itself. It is copied into derSig and
  // must then go back through OPENSSL_free.
  const int derLen = i2d_ECDSA_SIG(ecSig, &der);
  ECDSA_SIG_free(ecSig);
  if (derLen <= 0) return false;
  const std::string derSig(reinterpret_cast<const char*>(der), static_cast<std::size_t>(derLen));
  OPENSSL_free(der);

  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  // The length 0 tells OpenSSL to measure the group name itself. The point is passed on
  // unexamined; if OpenSSL cannot load it, keyFromParams returns null and the check fails.
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.groupName, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return false;
  }
  Pkey pkey = keyFromParams("EC", bld.get());
  return pkey && digestVerify(pkey.get(), curve.digest(), derSig, c.signedPart);
}

bool verifyRSA(wire::Reader& key, const ParsedCertificate& c) {
  const auto e = key.mpint();
  const auto n = key.mpint();
  if (!key.done() || n.empty() || e.empty()) return false;
  // The size is counted in whole bytes, so the smallest modulus accepted has 128 of them. The
  // second condition also keeps the subtraction for the padding below from wrapping around.
  if (n.size() * 8 < 1024 || c.signature.size() > n.size()) return false;
  // supportedSignature has already limited the algorithm to the two SHA-2 names, so whatever is
  // not "rsa-sha2-512" is "rsa-sha2-256" here.
  const EVP_MD* md = c.signatureAlgorithm == "rsa-sha2-512" ? EVP_sha512() : EVP_sha256();
  Bn bn = toBn(n), be = toBn(e);
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bn || !be || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1) {
    return false;
  }
  Pkey pkey = keyFromParams("RSA", bld.get());
  if (!pkey) return false;
  // A signature may come without its leading zero bytes.
  std::string padded(n.size() - c.signature.size(), '\0');
  // OpenSSL wants an RSA signature exactly as long as the modulus. With a 256-byte modulus and a
  // 255-byte signature, one zero byte goes in front.
  padded += c.signature;
  return digestVerify(pkey.get(), md, padded, c.signedPart);
}

Error certInvalid() { return userCertificateError(text::kCertInvalid); }

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kSpace);
  // Text made up of white space alone must leave here, because substr with npos as its start would
  // throw.
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

uint64_t nowSeconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A clock set before 1970 counts as 0, since a negative value converted to unsigned would look
  // like a date far in the future.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

}  // namespace

// Reads the fields strictly in wire order and checks the reader after groups of them, relying on
// its ok() state to remember an earlier failure. Policy is left to the caller: a host certificate
// or an expired one still parses. The result holds its own copies, so it may outlive `blob`.
std::optional<ParsedCertificate> parseCertificateBlob(std::string_view blob) {
  wire::Reader r(blob);
  ParsedCertificate out;
  const auto type = r.string();
  const CertKind* kind = r.ok() ? certKind(type) : nullptr;
  if (kind == nullptr) return std::nullopt;
  (void)r.string();  // nonce
  const std::size_t keyStart = r.offset(blob);
  switch (kind->kind) {
    case KeyKind::kRSA:
      if (!readMpint(r) || !readMpint(r)) return std::nullopt;  // e, n
      break;
    case KeyKind::kEd25519:
      if (r.string().size() != 32 || !r.ok()) return std::nullopt;
      break;
    case KeyKind::kECDSA:
      if (r.string() != kind->curve || !r.ok()) return std::nullopt;
      (void)r.string();  // public point
      break;
  }
  if (!r.ok()) return std::nullopt;
  const std::size_t keyEnd = r.offset(blob);
  wire::Writer keyBlob;
  keyBlob.string(kind->keyType);
  // The certificate stores the key's fields just as a plain public key does, but without the type
  // name in front. Prefixing keyType to the copied bytes therefore gives the plain key blob that
  // certificateSigner compares with the private key. For Ed25519 that is the 4-byte length and the
  // 32 key bytes.
  keyBlob.raw(blob.substr(keyStart, keyEnd - keyStart));

  (void)r.u64();  // serial
  out.certType = r.u32();
  out.keyId = std::string(r.string());
  wire::Reader principals(r.string());
  const uint64_t validAfter = r.u64();
  const uint64_t validBefore = r.u64();
  const auto critical = r.string();
  const auto extensions = r.string();
  (void)r.string();  // reserved
  out.caKey = std::string(r.string());
  if (!r.ok()) return std::nullopt;
  // Taken right after the CA key and before the signature is read, because this is the exact range
  // the CA signed. Moving it by one field would make every signature fail.
  out.signedPart = std::string(blob.substr(0, r.offset(blob)));
  wire::Reader sig(r.string());
  // The signature must be the last field of the blob, and its own two strings must fill it
  // completely.
  if (!r.done()) return std::nullopt;
  out.signatureAlgorithm = std::string(sig.string());
  out.signature = std::string(sig.string());
  if (!sig.done()) return std::nullopt;

  // An empty list parses without error and leaves the certificate with no principals, which
  // parseUserCertificate then refuses for any user.
  while (principals.ok() && !principals.rest().empty()) {
    const auto p = principals.string();
    if (principals.ok()) out.cert.principals.emplace_back(p);
  }
  if (!principals.ok()) return std::nullopt;
  if (!readOptions(critical, out.criticalOptions) || !readOptions(extensions, out.extensions)) return std::nullopt;

  out.cert.type = std::string(kind->certType);
  out.cert.blob = std::string(blob);
  out.cert.keyType = std::string(kind->keyType);
  out.cert.keyBlob = std::string(keyBlob.view());
  out.cert.validAfter = validAfter;
  out.cert.validBefore = validBefore;
  return out;
}

// Ties the algorithm named in the signature to the type of the CA key. An "ssh-rsa" key passes
// with "rsa-sha2-256" or "rsa-sha2-512" but not with "ssh-rsa", which stands for SHA-1.
bool supportedSignature(const ParsedCertificate& c) {
  if (c.signature.empty()) return false;
  wire::Reader key(c.caKey);
  const auto keyType = key.string();
  if (!key.ok()) return false;
  if (keyType == "ssh-ed25519") return c.signatureAlgorithm == "ssh-ed25519";
  if (keyType == "ssh-rsa") return c.signatureAlgorithm == "rsa-sha2-256" || c.signatureAlgorithm == "rsa-sha2-512";
  if (curveOf(keyType) != nullptr) return c.signatureAlgorithm == keyType;
  return false;
}

bool verifyCertificateSignature(const ParsedCertificate& c) {
  // Repeated here so that a direct caller gets the algorithm restriction too; verifyRSA's choice
  // of digest depends on it.
  if (!supportedSignature(c)) return false;
  wire::Reader key(c.caKey);
  const auto keyType = key.string();
  if (keyType == "ssh-ed25519") return verifyEd25519(key, c);
  if (keyType == "ssh-rsa") return verifyRSA(key, c);
  if (const Curve* curve = curveOf(keyType)) return verifyECDSA(*curve, key, c);
  return false;
}

// Looks at the names and ignores the values. A certificate without critical options passes; a
// single unknown name refuses it, since a critical option must not be ignored by someone who does
// not understand it.
bool knownCriticalOptions(const ParsedCertificate& c) {
  for (const auto& [name, data] : c.criticalOptions) {
    if (name != "force-command" && name != "source-address" && name != "verify-required") return false;
  }
  return true;
}

// Walks the components between slashes. "/a//b" fails on the empty part between the two slashes,
// and "/a/" fails on the empty part after the last one. The root is accepted up front because its
// only component is empty.
bool isCleanAbsolutePath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path == "/") return true;
  std::string_view rest = path.substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

std::optional<std::string> certificateKeyPath(std::string_view certPath) {
  if (!isCleanAbsolutePath(certPath)) return std::nullopt;
  const auto name = certPath.substr(certPath.rfind('/') + 1);
  // A name that is just the 9-character suffix leaves nothing for the key's file name. The ending
  // itself is not compared here, so the caller must already know that the path has it.
  if (name.size() <= kCertSuffix.size()) return std::nullopt;
  const auto keyPath = certPath.substr(0, certPath.size() - kCertSuffix.size());
  // Cutting the suffix can produce a new dot component: "/home/u/.-cert.pub" is clean, but its key
  // path "/home/u/." is not.
  if (!isCleanAbsolutePath(keyPath)) return std::nullopt;
  return std::string(keyPath);
}

// The start is included and the end excluded: with 1000 and 2000, 1000 and 1999 are valid and 2000
// is not. The comparison stays unsigned because an unlimited certificate has all 64 bits set in
// validBefore.
bool validCertificateTime(const UserCertificate& cert, uint64_t now) {
  return cert.validAfter <= now && now < cert.validBefore;
}

bool validCertificateTime(const UserCertificate& cert) { return validCertificateTime(cert, nowSeconds()); }

// Checks run from form to time, user and finally signature, so an expired certificate is reported
// as such even if its signature is also bad. Success is returned only after the signature has been
// verified.
Result<UserCertificate> parseUserCertificate(std::string_view textIn, const std::string& user) {
  const auto line = trimSpace(textIn);
  // The explicit length 3 is needed for the set to include the NUL, which would otherwise end the
  // literal. After trimming, a line break can only mean a second line.
  if (line.empty() || line.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return certInvalid();
  }
  // "type base64 [comment]": the first word must be the certificate's own type name (anything
  // else would be options or a plain key).
  const auto sp = line.find_first_of(" \t");
  if (sp == std::string_view::npos) return certInvalid();
  const auto typeWord = line.substr(0, sp);
  auto rest = line.substr(sp);
  rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
  const auto b64 = rest.substr(0, rest.find_first_of(" \t"));
  if (certKind(typeWord) == nullptr || b64.empty()) return certInvalid();
  const auto blob = wire::base64Decode(b64);
  if (!blob) return certInvalid();
  auto parsed = parseCertificateBlob(blob->view());
  // The type word outside the blob is unsigned text, so it must repeat the type inside. certType 1
  // admits user certificates and shuts out host certificates.
  if (!parsed || parsed->cert.type != typeWord || parsed->certType != 1 || !supportedSignature(*parsed)) {
    return certInvalid();
  }
  if (!validCertificateTime(parsed->cert)) return userCertificateError(text::kCertTime);
  bool listed = false;
  // An empty user matches nothing, not even an empty principal in the certificate.
  for (const auto& p : parsed->cert.principals) listed = listed || (!user.empty() && p == user);
  if (!listed) return userCertificateError(text::kCertPrincipal);
  if (!knownCriticalOptions(*parsed) || !verifyCertificateSignature(*parsed)) return certInvalid();
  return std::move(parsed->cert);
}

// The certificate is fully checked before the key file is opened, so the user is not asked for a
// passphrase when the certificate would be refused anyway.
Result<CertificateSigner> certificateSigner(Context& ctx, const std::string& certPath, const std::string& user,
                                            const Prompt& prompt) {
  const auto keyPath = certificateKeyPath(certPath);
  if (!keyPath) return certInvalid();
  // Neither file is followed through a link in this mode.
  UserCertificate cert;
  {
    const auto certBytes = platform::readIdentityFile(certPath);
    if (!certBytes) return certInvalid();
    auto parsed = parseUserCertificate(certBytes->view(), user);
    if (!parsed) return parsed.error();
    cert = std::move(*parsed);
  }
  KeyHandle key;
  {
    const auto keyBytes = platform::readIdentityFile(*keyPath);
    if (!keyBytes) return userCertificateError(text::kCertKeyUnreadable);
    auto unlocked = unlockIdentity(ctx, *keyBytes, *keyPath, prompt);
    // Whatever goes wrong while unlocking, a wrong passphrase included, is reported with the same
    // text as a missing key file.
    if (!unlocked) return userCertificateError(text::kCertKeyUnreadable);
    key = std::move(*unlocked);
  }
  // Unlocking may have waited for the user, so the context is checked again; its error is returned
  // as it is, not as a certificate error.
  if (auto err = ctx.err()) return *err;

  const bool rsa = ssh_key_type(key.get()) == SSH_KEYTYPE_RSA;
  // libssh attaches any certificate to any key: compare the certified key ourselves.
  const auto pub = publicBlobOf(key.get());
  // This comparison has to precede the attachment below, after which publicBlobOf returns the
  // certificate's blob instead of the plain key's.
  if (!pub || *pub != cert.keyBlob) return userCertificateError(text::kCertKeyMismatch);
  const auto b64 = wire::base64Encode(cert.blob);
  const std::string b64Text(b64.view());
  ssh_key certKey = nullptr;
  const bool attached =
      ssh_pki_import_cert_base64(b64Text.c_str(), ssh_key_type_from_name(cert.type.c_str()), &certKey) == SSH_OK &&
      ssh_pki_copy_cert_to_privkey(certKey, key.get()) == SSH_OK;
  // Runs on success and failure alike: the private key has received its own copy of the
  // certificate, and certKey may still be null if the import failed.
  ssh_key_free(certKey);
  if (!attached) return userCertificateError(text::kCertKeyMismatch);

  // The passphrase prompt can take long enough for the certificate to expire after the first
  // check.
  if (!validCertificateTime(cert)) return userCertificateError(text::kCertTime);
  return CertificateSigner{std::move(key), rsa};
}

}  // namespace kv::transport::ssh
