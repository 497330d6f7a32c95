// Raw key parts → libssh private key, with the public half re-derived by OpenSSL.
#include "transport/ssh/openssh_key.h"

#include <libssh/libssh.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <memory>

#include "transport/ssh/key_wire.h"

namespace kv::transport::ssh {

const Error kPrivatePartsInvalid = Error::sentinel("private key fields are malformed");

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

Bn toBn(std::string_view magnitude) {
  return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(magnitude.data()), static_cast<int>(magnitude.size()),
                      BN_secure_new()));
}

// Minimal big-endian magnitude of `b` (empty for zero), in wiped storage.
wire::Bytes bnBytes(const BIGNUM* b) {
  wire::Bytes out;
  out.resize(static_cast<std::size_t>(BN_num_bytes(b)));
  if (!out.empty()) BN_bn2bin(b, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// The fields of the "openssh-key-v1" private section for one key, after check ints, before the comment.
struct Parts {
  wire::Writer publicBlob;  // derived
  wire::Writer privateFields;
};

Result<Parts> rsaParts(std::string_view publicBlob, wire::Reader& priv) {
  wire::Reader pub(publicBlob);
  (void)pub.string();
  const auto e = pub.mpint();
  const auto n = pub.mpint();
  if (!pub.done()) return Error("RSA public blob malformed");
  const auto d = priv.mpint();
  const auto p = priv.mpint();
  const auto q = priv.mpint();
  (void)priv.mpint();  // iqmp: recomputed below from p and q
  if (!priv.ok()) return kPrivatePartsInvalid;

  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
  Bn be = toBn(e), bn = toBn(n), bd = toBn(d), bp = toBn(p), bq = toBn(q);
  Bn prod(BN_secure_new()), pm1(BN_secure_new()), qm1(BN_secure_new()), rem(BN_secure_new()), ed(BN_secure_new());
  if (!ctx || !be || !bn || !bd || !bp || !bq || !prod || !pm1 || !qm1 || !rem || !ed) return Error("out of memory");
  if (BN_cmp(bp.get(), BN_value_one()) <= 0 || BN_cmp(bq.get(), BN_value_one()) <= 0 || BN_is_zero(bd.get()) ||
      BN_is_zero(be.get())) {
    return kPrivatePartsInvalid;
  }
  // n = p·q and e·d ≡ 1 modulo p−1 and q−1: the private half really belongs to this public half.
  if (!BN_mul(prod.get(), bp.get(), bq.get(), ctx.get()) || BN_cmp(prod.get(), bn.get()) != 0) {
    return Error("RSA modulus does not match its factors");
  }
  if (!BN_sub(pm1.get(), bp.get(), BN_value_one()) || !BN_sub(qm1.get(), bq.get(), BN_value_one()) ||
      !BN_mul(ed.get(), be.get(), bd.get(), ctx.get())) {
    return Error("RSA arithmetic failed");
  }
  for (const BIGNUM* m : {pm1.get(), qm1.get()}) {
    if (!BN_mod(rem.get(), ed.get(), m, ctx.get()) || !BN_is_one(rem.get())) {
      return Error("RSA private exponent does not match");
    }
  }
  Bn iqmp(BN_mod_inverse(BN_secure_new(), bq.get(), bp.get(), ctx.get()));
  if (!iqmp) return Error("RSA factors are not coprime");

  Parts out;
  out.publicBlob.string("ssh-rsa");
  out.publicBlob.mpint(e);
  out.publicBlob.mpint(bnBytes(prod.get()).view());
  out.privateFields.string("ssh-rsa");
  out.privateFields.mpint(n);
  out.privateFields.mpint(e);
  out.privateFields.mpint(d);
  out.privateFields.mpint(bnBytes(iqmp.get()).view());
  out.privateFields.mpint(p);
  out.privateFields.mpint(q);
  return out;
}

Result<Parts> ed25519Parts(wire::Reader& priv) {
  const auto seed = priv.string();
  if (!priv.ok() || seed.size() != 32) return kPrivatePartsInvalid;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
  if (!key) return Error("Ed25519 key rejected");
  unsigned char pk[32];
  std::size_t pkLen = sizeof(pk);
  if (EVP_PKEY_get_raw_public_key(key.get(), pk, &pkLen) != 1 || pkLen != sizeof(pk)) {
    return Error("Ed25519 public key unavailable");
  }
  const std::string_view pkView(reinterpret_cast<const char*>(pk), sizeof(pk));
  Parts out;
  out.publicBlob.string("ssh-ed25519");
  out.publicBlob.string(pkView);
  out.privateFields.string("ssh-ed25519");
  out.privateFields.string(pkView);
  wire::Bytes full(seed);
  full.append(pkView);
  out.privateFields.string(full.view());
  return out;
}

struct Curve {
  std::string_view algorithm;
  std::string_view name;
  int nid;
};
constexpr Curve kCurves[] = {
    {"ecdsa-sha2-nistp256", "nistp256", NID_X9_62_prime256v1},
    {"ecdsa-sha2-nistp384", "nistp384", NID_secp384r1},
    {"ecdsa-sha2-nistp521", "nistp521", NID_secp521r1},
};

Result<Parts> ecdsaParts(const Curve& curve, std::string_view publicBlob, wire::Reader& priv) {
  wire::Reader pub(publicBlob);
  (void)pub.string();
  const auto curveName = pub.string();
  (void)pub.string();
  if (!pub.done() || curveName != curve.name) return Error("ECDSA public blob malformed");
  const auto scalar = priv.mpint();
  if (!priv.ok()) return kPrivatePartsInvalid;

  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
  std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(curve.nid));
  Bn d = toBn(scalar);
  if (!ctx || !group || !d) return Error("out of memory");
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), order) >= 0) return kPrivatePartsInvalid;
  std::unique_ptr<EC_POINT, PointFree> q(EC_POINT_new(group.get()));
  if (!q || !EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, ctx.get())) {
    return Error("ECDSA public point unavailable");
  }
  const std::size_t len =
      EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, ctx.get());
  std::string point(len, '\0');
  if (len == 0 || EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED,
                                     reinterpret_cast<unsigned char*>(point.data()), len, ctx.get()) != len) {
    return Error("ECDSA public point unavailable");
  }
  Parts out;
  out.publicBlob.string(curve.algorithm);
  out.publicBlob.string(curve.name);
  out.publicBlob.string(point);
  out.privateFields.string(curve.algorithm);
  out.privateFields.string(curve.name);
  out.privateFields.string(point);
  out.privateFields.mpint(scalar);
  return out;
}

int refusePassphrase(const char*, char*, size_t, int, int, void*) { return -1; }

}  // namespace

KeyHandle importPrivateKeyText(const char* text, const char* passphrase) {
  ssh_key key = nullptr;
  // The refusing callback keeps the crypto library from asking on a terminal.
  if (ssh_pki_import_privkey_base64(text, passphrase, refusePassphrase, nullptr, &key) != SSH_OK) {
    ssh_key_free(key);
    return nullptr;
  }
  return KeyHandle(key);
}

std::optional<std::string> publicBlobOf(ssh_key_struct* key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) return std::nullopt;
  auto blob = wire::base64Decode(b64);
  ssh_string_free_char(b64);
  if (!blob) return std::nullopt;
  return std::string(blob->view());
}

Result<KeyHandle> keyFromPPKParts(std::string_view algorithm, std::string_view publicBlob,
                                  std::string_view privateBlob) {
  wire::Reader typeReader(publicBlob);
  if (typeReader.string() != algorithm || !typeReader.ok()) return Error("public blob is not of the key's algorithm");

  wire::Reader priv(privateBlob);
  std::optional<Result<Parts>> parts;
  if (algorithm == "ssh-rsa") {
    parts.emplace(rsaParts(publicBlob, priv));
  } else if (algorithm == "ssh-ed25519") {
    parts.emplace(ed25519Parts(priv));
  } else {
    for (const auto& c : kCurves) {
      if (algorithm == c.algorithm) parts.emplace(ecdsaParts(c, publicBlob, priv));
    }
  }
  if (!parts) return Error("unsupported key algorithm");
  if (!parts->ok()) return parts->error();
  Parts& p = parts->value();
  if (p.publicBlob.view() != publicBlob) return Error("public key does not match the private key");

  // Unencrypted "openssh-key-v1": magic, cipher/KDF "none", one key.
  wire::Writer section;
  const uint32_t check = 0x6b76636bU;
  section.u32(check);
  section.u32(check);
  section.raw(p.privateFields.view());
  section.string("");  // comment
  for (char pad = 1; section.view().size() % 8 != 0; ++pad) section.raw(std::string_view(&pad, 1));

  wire::Writer blob;
  blob.raw(std::string_view("openssh-key-v1\0", 15));
  blob.string("none");
  blob.string("none");
  blob.string("");
  blob.u32(1);
  blob.string(publicBlob);
  blob.string(section.view());

  wire::Bytes text(std::string_view("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  text.append(wire::base64Encode(blob.view(), 70).view());
  text.append("-----END OPENSSH PRIVATE KEY-----\n");
  text.push('\0');
  KeyHandle key = importPrivateKeyText(text.data(), nullptr);
  if (!key) return Error("the SSH library refused the key");
  const auto exported = publicBlobOf(key.get());
  if (!exported || *exported != publicBlob) return Error("public key does not match the private key");
  return key;
}

}  // namespace kv::transport::ssh
