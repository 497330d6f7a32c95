// VeNCrypt's TLS over a scripted server in memory: a test CA and certificates made here, a TLS
// server on the server's end of the link, the RFB session continuing inside TLS, and the refusals
// of a wrong name, an unknown CA and a server stuck at TLS 1.1.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "rfb/client.h"
#include "rfb/errors.h"
#include "rfb/memory_link.h"

namespace kv::rfb {
namespace {

using namespace testing;

struct KeyCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Both free calls accept null, so a KeyCert that makeCert has not filled can be destroyed too.
  ~KeyCert() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

// A value OpenSSL cannot parse fails the ASSERT, which returns from this helper alone, not from
// makeCert. X509_add_ext stores a copy, so the extension is freed here.
void addExt(X509* issuer, X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `cn` signed by `issuer` (itself when null, then a CA).
void makeCert(KeyCert& out, const char* cn, const KeyCert* issuer, const char* san) {
  out.key = EVP_EC_gen("P-256");
  out.cert = X509_new();
  // The version field counts from zero: 2 means X.509 v3, the version that may carry the
  // extensions added below.
  X509_set_version(out.cert, 2);
  // The counter outlives the call, so certificates made in one process, including those of one CA,
  // get different serial numbers.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 86400);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Without an issuer the new certificate signs itself, so its issuer name becomes its own subject
  // and its own key is used below.
  X509* signer = issuer != nullptr ? issuer->cert : out.cert;
  X509_set_issuer_name(out.cert, X509_get_subject_name(signer));
  if (issuer == nullptr) {
    addExt(signer, out.cert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(signer, out.cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(signer, out.cert, NID_subject_alt_name, san);
    addExt(signer, out.cert, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers the names, dates, key and extensions; a later
  // change would invalidate it.
  X509_sign(out.cert, issuer != nullptr ? issuer->key : out.key, EVP_sha256());
}

class VeNCryptTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server's certificate is signed by ca_ alone, so ca.pem verifies it and other.pem gives
    // the unknown-CA case.
    makeCert(ca_, "Test CA", nullptr, nullptr);
    makeCert(otherCA_, "Other CA", nullptr, nullptr);
    makeCert(server_, "server", &ca_, "DNS:localhost,IP:127.0.0.1");
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("kv-rfb-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    for (auto [file, cert] : {std::pair{"ca.pem", ca_.cert}, {"other.pem", otherCA_.cert}}) {
      FILE* f = std::fopen((dir_ / file).c_str(), "w");
      PEM_write_X509(f, cert);
      std::fclose(f);
    }
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The VeNCrypt preamble offering X509None, then a TLS server of at most `maxVersion` on the
  // link; inside TLS the security result, ServerInit and one 1×1 Raw update.
  void serve(ServerEnd server, int maxVersion) {
    // The second piece needs its explicit length, since it starts with a zero byte that would end
    // a C string. The whole preamble goes out before any reply is read; the next line then takes
    // the client's 19 bytes together: 12 of version line, 1 of security type, 2 of VeNCrypt
    // version and 4 of subtype.
    server.send("RFB 003.008\n\x01\x13" + std::string("\x00\x02\x00\x01", 4) + u32s(260));
    (void)server.recv(12 + 1 + 2 + 4);
    server.send("\x01");
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, server_.cert);
    SSL_CTX_use_PrivateKey(ctx, server_.key);
    // Zero keeps OpenSSL's defaults. Otherwise minimum and maximum are the same version, and
    // security level 0 is needed because OpenSSL 3 does not run TLS 1.1 at its higher levels.
    if (maxVersion != 0) {
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_set_min_proto_version(ctx, maxVersion);
      SSL_CTX_set_max_proto_version(ctx, maxVersion);
      SSL_CTX_set_cipher_list(ctx, "ALL:@SECLEVEL=0");
    }
    SSL* ssl = SSL_new(ctx);
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    // The SSL object takes ownership of both BIOs, so SSL_free releases them and neither pump nor
    // feed may run after it.
    SSL_set_bio(ssl, rbio, wbio);
    SSL_set_accept_state(ssl);
    auto pump = [&]() {
      char buf[16384];
      for (int n; (n = BIO_read(wbio, buf, sizeof buf)) > 0;) server.send(std::string(buf, static_cast<std::size_t>(n)));
    };
    // An empty recvSome is taken as the end of the link; false then stops the loop that asked for
    // more.
    auto feed = [&]() {
      const std::string in = server.recvSome();
      if (in.empty()) return false;
      BIO_write(rbio, in.data(), static_cast<int>(in.size()));
      return true;
    };
    bool up = false;
    for (;;) {
      const int rc = SSL_do_handshake(ssl);
      // Output is sent before the result is looked at: a handshake that waits has queued records
      // the client needs first, and a failed one may have queued an alert.
      pump();
      if (rc == 1) {
        up = true;
        break;
      }
      if (SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ || !feed()) break;
    }
    if (up) {
      const std::string inside = u32s(0) + serverInit(16, 16) + update(1) + rect(0, 0, 1, 1, 0) + std::string("\x01\x02\x03\x00", 4);
      SSL_write(ssl, inside.data(), static_cast<int>(inside.size()));
      pump();
      // ClientInit, the 36-byte format, the first update request, the next one: then the end.
      std::string got;
      char buf[256];
      // The target is 1 + 36 + 10 + 10 = 57 bytes. A client that ends earlier makes feed return
      // false, and what arrived is kept.
      while (got.size() < 1 + 36 + 10 + 10) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
          got.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        pump();
        if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ || !feed()) break;
      }
      clientInside = got;
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    // This close is what ends the client's Run after the single update; the session test expects
    // kInterrupted for it.
    server.close();
  }

  struct Outcome {
    std::string error;
    std::vector<std::string> strips;
  };
  // Plays one session and returns the client's error text, empty on success, with the pixel strips
  // it received. The server needs its own thread because each side of the handshake waits for the
  // other.
  Outcome run(const std::string& name, const std::string& roots, int maxVersion = 0) {
    auto [conn, server] = makeLink();
    std::thread t([this, s = server, maxVersion]() mutable { serve(s, maxVersion); });
    Options o;
    o.allowNone = true;
    o.tls = TLSSettings{name, (dir_ / roots).string()};
    auto ctx = Context::background();
    Outcome out;
    auto c = Client::open(*ctx, conn, o);
    if (!c.ok()) {
      out.error = c.error().text();
      // Closing the client's end lets a server still waiting for input finish, so the join below
      // can return.
      conn->close();
    } else {
      EXPECT_TRUE((*c)->encrypted());
      auto st = (*c)->Run(
          *ctx,
          [&](int, int, int, int, std::string_view px) {
            out.strips.emplace_back(px);
            return okStatus();
          },
          nullptr);
      out.error = st.ok() ? "" : st.error().text();
    }
    // serve uses the fixture and writes clientInside, so the thread must end before a test reads
    // that field or the fixture goes away.
    t.join();
    return out;
  }

  KeyCert ca_, otherCA_, server_;
  std::filesystem::path dir_;
  std::string clientInside;
};

TEST_F(VeNCryptTLS, SessionRunsInsideVerifiedTLS) {
  // The certificate lists one name of each kind, so both the DNS and the IP comparison are
  // exercised.
  for (const char* name : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(name);
    clientInside.clear();
    auto out = run(name, "ca.pem");
    EXPECT_EQ(out.error, kInterrupted.text());  // the server ended after one update
    // The server sent 01 02 03 00 for the pixel; the fourth byte reaches the callback as ff.
    EXPECT_EQ(out.strips, (std::vector<std::string>{std::string("\x01\x02\x03\xff", 4)}));
    // Only the first 37 bytes, ClientInit and the pixel format, are required; the update requests
    // may be cut off by the end of the session.
    ASSERT_GE(clientInside.size(), 1u + 36);
    EXPECT_EQ(clientInside.substr(0, 1), "\x01");
    EXPECT_EQ(clientInside.substr(1, 1), std::string(1, '\0'));  // SetPixelFormat follows ClientInit
  }
}

TEST_F(VeNCryptTLS, Refusals) {
  // The first two names are missing from the certificate's alternative names, and the third run
  // trusts a CA that did not sign it.
  EXPECT_EQ(run("other.example", "ca.pem").error, kCertificate.text());
  EXPECT_EQ(run("127.0.0.2", "ca.pem").error, kCertificate.text());
  EXPECT_EQ(run("localhost", "other.pem").error, kCertificate.text());
  // The client asks for TLS 1.2 or later, so the handshake fails on the version before a
  // certificate is judged: kTLS, not kCertificate.
  EXPECT_EQ(run("localhost", "ca.pem", TLS1_1_VERSION).error, kTLS.text());
}

}  // namespace
}  // namespace kv::rfb
