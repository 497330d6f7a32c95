// TLS through memory BIOs: ciphertext moves between OpenSSL and the stream underneath outside the
// SSL object's lock, so a read blocked for the server's next record never holds up a write.
#include "rfb/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "rfb/errors.h"

namespace kv::rfb {

// Freeing the SSL also frees both BIOs once SSL_set_bio has handed them over.
struct TlsStream::State {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;  // owned by ssl
  BIO* wbio = nullptr;  // owned by ssl
  ~State() {
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
};

bool isIPAddress(const std::string& name) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str());
  ASN1_OCTET_STRING_free(ip);
  return ip != nullptr;
}

namespace {

// Empties the memory BIO; a result of zero or less means nothing is left. Call it with the SSL
// lock held.
std::string pending(BIO* wbio) {
  std::string out;
  char buf[16384];
  for (;;) {
    const int n = BIO_read(wbio, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

TlsStream::TlsStream(transport::Stream& raw, std::unique_ptr<State> st) : raw_(raw), st_(std::move(st)), in_(16384, '\0') {}

TlsStream::~TlsStream() = default;

// Takes the write mutex before releasing the SSL lock, so records reach the stream in the order
// they were drained. If the SSL lock went first, another thread could drain and send later records
// ahead of these. The caller's lock is released on return, whatever the result.
Status TlsStream::flush(std::unique_lock<std::mutex>& lock) {
  std::string out = pending(st_->wbio);
  std::unique_lock wlock(wmu_);
  lock.unlock();
  if (out.empty()) return okStatus();
  return raw_.write(std::span<const char>(out.data(), out.size()));
}

Result<std::unique_ptr<TlsStream>> TlsStream::start(transport::Stream& raw, const std::string& serverName,
                                                    const std::string& rootsFile) {
  auto st = std::make_unique<State>();
  st->ctx = SSL_CTX_new(TLS_client_method());
  if (st->ctx == nullptr) return kTLS;
  SSL_CTX_set_min_proto_version(st->ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(st->ctx, SSL_VERIFY_PEER, nullptr);
  const int roots = rootsFile.empty() ? SSL_CTX_set_default_verify_paths(st->ctx)
                                      : SSL_CTX_load_verify_locations(st->ctx, rootsFile.c_str(), nullptr);
  if (roots != 1) return kCertificate;
  st->ssl = SSL_new(st->ctx);
  if (st->ssl == nullptr) return kTLS;
  // An address is matched against the certificate's IP entries, while a name is matched as a host
  // and also sent as SNI.
  if (isIPAddress(serverName)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(st->ssl), serverName.c_str()) != 1) return kCertificate;
  } else {
    if (SSL_set1_host(st->ssl, serverName.c_str()) != 1) return kCertificate;
    SSL_set_tlsext_host_name(st->ssl, serverName.c_str());
  }
  st->rbio = BIO_new(BIO_s_mem());
  st->wbio = BIO_new(BIO_s_mem());
  if (st->rbio == nullptr || st->wbio == nullptr) {
    // Until SSL_set_bio runs the SSL does not own these, so they are freed by hand; BIO_free
    // accepts null.
    BIO_free(st->rbio);
    BIO_free(st->wbio);
    return kTLS;
  }
  SSL_set_bio(st->ssl, st->rbio, st->wbio);
  SSL_set_connect_state(st->ssl);

  auto tls = std::make_unique<TlsStream>(raw, std::move(st));
  for (;;) {
    std::unique_lock lock(tls->mu_);
    // SSL_get_error consults the thread's error queue, so a stale entry could make a plain
    // WANT_READ look like a failure.
    ERR_clear_error();
    const int rc = SSL_do_handshake(tls->st_->ssl);
    const int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(tls->st_->ssl, rc);
    // Read while the lock is still held, because flush releases it.
    const long verify = SSL_get_verify_result(tls->st_->ssl);
    // Sent before the result is examined: the server must get our handshake bytes before it can
    // answer, and an alert still goes out when the handshake fails.
    KV_TRY(tls->flush(lock));
    if (rc == 1) break;
    if (err != SSL_ERROR_WANT_READ) {
      if (verify != X509_V_OK) return kCertificate;
      return kTLS;
    }
    auto n = raw.read(std::span<char>(tls->in_.data(), tls->in_.size()));
    if (!n) return n.error();
    if (*n == 0) return kTLS;
    lock.lock();
    BIO_write(tls->st_->rbio, tls->in_.data(), static_cast<int>(*n));
  }
  ERR_clear_error();
  return tls;
}

// An empty buffer returns early because 0 otherwise means end of stream.
Result<std::size_t> TlsStream::read(std::span<char> buf) {
  if (buf.empty()) return std::size_t{0};
  for (;;) {
    std::unique_lock lock(mu_);
    ERR_clear_error();
    const int rc = SSL_read(st_->ssl, buf.data(), static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 30)));
    const int err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(st_->ssl, rc);
    KV_TRY(flush(lock));
    if (rc > 0) return static_cast<std::size_t>(rc);
    if (err == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
    if (err != SSL_ERROR_WANT_READ) return kTLS;
    // Waits without the SSL lock, so writers can proceed. The in_ buffer is filled outside that
    // lock too, so only one thread may read at a time.
    auto n = raw_.read(std::span<char>(in_.data(), in_.size()));
    if (!n) return n.error();
    if (*n == 0) return std::size_t{0};
    lock.lock();
    BIO_write(st_->rbio, in_.data(), static_cast<int>(*n));
  }
}

// Encrypts everything into the memory BIO under one lock, then sends it with one flush: 2.5 MiB
// takes three SSL_write calls of 1, 1 and 0.5 MiB. Holding the lock keeps two callers' data from
// interleaving.
Status TlsStream::write(std::span<const char> data) {
  std::unique_lock lock(mu_);
  while (!data.empty()) {
    ERR_clear_error();
    const int rc = SSL_write(st_->ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
    if (rc <= 0) return kTLS;
    data = data.subspan(static_cast<std::size_t>(rc));
  }
  return flush(lock);
}

// Takes neither mutex, so it does not wait for a write in progress.
void TlsStream::close() { raw_.close(); }

}  // namespace kv::rfb
