// libcurl underneath pinnedHTTP: one multi handle per call (so a cancelled context wakes the
// transfer at once), connections, TLS sessions and DNS answers kept in the Client's share.
#include "s3/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <mutex>
#include <optional>

#include "s3/errors.h"

namespace kv::s3 {

namespace {

constexpr long kConnectTimeoutMs = 15000;  // TCP and TLS set-up together (libcurl has one limit)
constexpr long kKeepAliveSeconds = 30;
constexpr long kContinueWaitMs = 1000;
constexpr long kIdleSeconds = 30;
constexpr long kMaxIdle = 4;
// Counted from Exchange::requestSent until a status arrives. libcurl has no such limit here, so
// the loop in send checks it.
constexpr auto kHeaderTimeout = std::chrono::seconds(45);

// libcurl's global set-up must happen once, before its other functions are used; call_once also
// makes concurrent first callers wait for it.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char above 127 may have.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Line ends are stripped only at the back, since header lines arrive from libcurl with their CR
// LF.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct Slist {
  curl_slist* list = nullptr;
  ~Slist() {
    // The token line is a secret: wipe our copies before they are freed.
    for (curl_slist* p = list; p != nullptr; p = p->next) secureZero(p->data, std::char_traits<char>::length(p->data));
    curl_slist_free_all(list);
  }
  // On failure curl_slist_append returns null and leaves the old list intact, so list is assigned
  // only on success; otherwise the lines already added would leak unwiped.
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// The system's trusted roots as OpenSSL knows them (SSL_CERT_FILE and SSL_CERT_DIR included),
// instead of the bundle path compiled into libcurl.
CURLcode systemRoots(CURL*, void* sslctx, void*) {
  return SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(sslctx)) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// curl_url may return null, so send tests u before asking for parts; the clean-up accepts null.
struct UrlHandle {
  CURLU* u = curl_url();
  ~UrlHandle() { curl_url_cleanup(u); }
  std::optional<std::string> part(CURLUPart what) const {
    char* out = nullptr;
    // Flags of 0 matter to allowed(): no default port is filled in, so a port is reported only
    // when the URL names one.
    if (curl_url_get(u, what, &out, 0) != CURLUE_OK) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// Decides whether a call may leave at all: GET or PUT, https, exactly the pinned host, and no
// port, user, password or login options. An absent scheme or host is nullopt, which equals no
// string, so it is refused too.
bool allowed(const UrlHandle& url, const std::string& host, const Call& call) {
  if (call.method != "GET" && call.method != "PUT") return false;
  if (url.part(CURLUPART_SCHEME) != "https") return false;
  if (url.part(CURLUPART_HOST) != host) return false;
  if (url.part(CURLUPART_PORT) || url.part(CURLUPART_USER) || url.part(CURLUPART_PASSWORD) ||
      url.part(CURLUPART_OPTIONS)) {
    return false;
  }
  for (const auto& h : call.headers) {
    const auto colon = h.find(':');
    // Refuses libcurl's "Name;" form as well, which has no colon and stands for a header with an
    // empty value.
    if (colon == std::string::npos) return false;
    if (lower(trim(std::string_view(h).substr(0, colon))) == "host") {
      const auto value = trim(std::string_view(h).substr(colon + 1));
      if (!value.empty() && value != host) return false;
    }
  }
  return true;
}

// What the callbacks of one call share.
struct Exchange {
  explicit Exchange(Call& c) : call(c) {}
  Call& call;
  CURL* easy = nullptr;
  Response response;
  bool decided = false;    // the first body byte (or the end) has fixed how the body is taken
  bool streaming = false;  // an object body going to call.sink
  bool errorBodyFull = false;
  // Set by a callback just before it makes libcurl stop, so that send can return this reason
  // instead of a general transfer failure.
  std::optional<Error> abort;
  std::int64_t sent = 0;
  // Starts the wait for response headers: at once for a GET, after the last body byte for a PUT,
  // or at a status line that comes earlier.
  std::optional<Clock::time_point> requestSent;

  // Runs once per call, from onWrite at the first body byte or from send when no body came. A 200
  // with a sink streams; another 2xx such as 204 or 206 is kInvalidResponse; other statuses pass,
  // so the caller can read the error body.
  Status decide() {
    decided = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
    if (status == 200 && call.sink) {
      streaming = true;
      if (call.onObject) return call.onObject(response);
    } else if (status >= 200 && status < 300 && status != 200) {
      return kInvalidResponse;
    }
    return {};
  }
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A status line opens a new header block. Clearing here drops the headers of an interim answer
    // such as 100 Continue, so the final block is what remains.
    ex.response.headers.clear();
    if (!ex.requestSent) ex.requestSent = Clock::now();
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    // Names are stored in lower case because Response::header compares them exactly.
    ex.response.headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return line.size();
}

// Takes body bytes either to the caller's sink or into response.body. Returning fewer bytes than
// were given makes libcurl end the transfer with CURLE_WRITE_ERROR.
size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::string_view bytes(data, size * n);
  if (!ex.decided) {
    if (auto st = ex.decide(); !st) {
      ex.abort = st.error();
      return 0;
    }
  }
  if (ex.streaming) {
    if (auto st = ex.call.sink(bytes); !st) {
      ex.abort = st.error();
      return 0;
    }
    return bytes.size();
  }
  const bool ok = ex.response.status >= 200 && ex.response.status < 300;
  const std::size_t limit = ok ? kListingLimit : kErrorLimit;
  // Cannot wrap below zero, since no append goes past the limit. With 10 bytes of room and a chunk
  // of 30, 10 are kept and the transfer stops; a chunk of exactly 10 still passes.
  const std::size_t room = limit - ex.response.body.size();
  ex.response.body.append(bytes.substr(0, room));
  if (bytes.size() > room) {
    // Reading stops at the limit: a listing that long is no answer; an error keeps what it has.
    if (ok) {
      ex.abort = kInvalidResponse;
    } else {
      ex.errorBodyFull = true;
    }
    return 0;
  }
  return bytes.size();
}

// Feeds a PUT from call.body and holds it to exactly bodySize bytes, the length announced to the
// service.
size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  // Never asks for more than what is left: with 5 MiB to send, 4 MiB sent and a 2 MiB buffer, 1
  // MiB is requested. A source that has grown is thus cut at bodySize.
  const std::size_t want = std::min<std::int64_t>(static_cast<std::int64_t>(size * n), ex.call.bodySize - ex.sent);
  // Reached for an empty body, or when libcurl reads again after the end. The empty body does not
  // get to the completion branch below, so its clock starts here.
  if (want == 0) {
    if (!ex.requestSent) ex.requestSent = Clock::now();
    return 0;
  }
  auto got = ex.call.body->read(buf, want);
  if (!got) {
    ex.abort = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0) {
    // The source ended before its size: the service would get a short body.
    ex.abort = kIntegrity;
    return CURL_READFUNC_ABORT;
  }
  ex.sent += static_cast<std::int64_t>(*got);
  if (ex.sent == ex.call.bodySize) {
    // One more read meets the source's end, which the source's own accounting (progress) waits for.
    char probe;
    (void)ex.call.body->read(&probe, 1);
    ex.requestSent = Clock::now();
  }
  return *got;
}

}  // namespace

class Http {
 public:
  explicit Http(Transport transport) : transport_(std::move(transport)) {}
  // libcurl will not free a share that a handle still uses, so the Http must outlive every send
  // made through it.
  ~Http() {
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  // The share's callbacks hold this object's address, so it must not be copied or moved.
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  // Kept out of the constructor so that a failure can be returned; the destructor then frees a
  // share left half configured. The lock callbacks are installed before any data is shared.
  Status init() {
    share_ = curl_share_init();
    if (share_ == nullptr) return kFailure;
    bool ok = curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Http::lock) == CURLSHE_OK &&
              curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Http::unlock) == CURLSHE_OK &&
              curl_share_setopt(share_, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
              curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
              curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
              curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
    if (!ok) return kFailure;
    return {};
  }

  CURLSH* share() const { return share_; }
  const Transport& transport() const { return transport_; }

 private:
  // Each kind of shared data has its own mutex. The requested access mode is ignored, so readers
  // exclude each other as well.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Http*>(user)->locks_.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Http*>(user)->locks_.at(static_cast<std::size_t>(data)).unlock();
  }

  Transport transport_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

Result<std::shared_ptr<Http>> makeHttp(Transport transport) {
  globalInit();
  auto http = std::make_shared<Http>(std::move(transport));
  KV_TRY(http->init());
  return http;
}

// Expects the name in lower case and returns the first match. The pointer refers into headers and
// is valid only while they stay unchanged.
const std::string* Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

// Checks the URL and headers, configures one easy handle, drives it on a private multi handle
// until it ends, is cancelled or times out, then turns the outcome into a Response or an error.
// HTTP error statuses come back as a Response for the caller to judge.
Result<Response> PinnedHttp::send(Context& ctx, const Credentials& auth, const std::string& region,
                                  Call& call) const {
  UrlHandle url;
  if (url.u == nullptr || curl_url_set(url.u, CURLUPART_URL, call.url.c_str(), 0) != CURLUE_OK) return kFailure;
  // The handle checked here is the one given to CURLOPT_CURLU, so the URL is not parsed a second
  // time with a possibly different result.
  if (!allowed(url, host_, call)) return kFailure;
  if (auto why = ctx.err()) return *why;

  CURL* easy = curl_easy_init();
  if (easy == nullptr) return kFailure;
  struct EasyGuard {
    CURL* e;
    ~EasyGuard() { curl_easy_cleanup(e); }
  } easyGuard{easy};

  Slist headers;
  Slist connectTo;
  Exchange ex(call);
  // Exchange::decide reads the status through this handle, so it must be set before the transfer
  // runs.
  ex.easy = easy;
  // No "Name:" lines that delete a header: 7.88 would still sign the deleted header.
  bool ok = headers.add("x-amz-content-sha256: " + call.payloadHash);
  for (const auto& h : call.headers) ok = ok && headers.add(h);
  if (!auth.sessionToken.empty()) {
    std::string line = "x-amz-security-token: " + std::string(auth.sessionToken.view());
    ok = ok && headers.add(line);
    // The list holds its own copy of the token, wiped by ~Slist; this wipes the temporary line,
    // even when add failed.
    secureZero(line.data(), line.size());
  }
  if (!http_->transport().connectTo.empty()) ok = ok && connectTo.add(http_->transport().connectTo);
  if (!ok) return kFailure;
  // For example "aws:amz:us-east-1:s3". libcurl signs the request from this, with the user name
  // and password options as access key and secret.
  const std::string sigv4 = "aws:amz:" + region + ":s3";

  // Collects a failure of any option for the single check below, so that no request starts with,
  // say, certificate verification or the share left unset.
  int rc = 0;
  auto set = [&](CURLoption opt, auto value) {
    if (curl_easy_setopt(easy, opt, value) != CURLE_OK) rc = 1;
  };
  set(CURLOPT_CURLU, url.u);
  set(CURLOPT_SHARE, http_->share());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  set(CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &systemRoots);
  set(CURLOPT_EXPECT_100_TIMEOUT_MS, kContinueWaitMs);
  set(CURLOPT_MAXAGE_CONN, kIdleSeconds);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_BUFFERSIZE, 512L * 1024);
  set(CURLOPT_AWS_SIGV4, sigv4.c_str());
  set(CURLOPT_USERNAME, auth.accessKey.c_str());
  set(CURLOPT_PASSWORD, auth.secretKey.data());
  set(CURLOPT_USERAGENT, "kestrelvane");
  set(CURLOPT_HTTPHEADER, headers.list);
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, &ex);
  set(CURLOPT_WRITEFUNCTION, &onWrite);
  set(CURLOPT_WRITEDATA, &ex);
  // libcurl keeps the list pointer instead of copying, so connectTo and headers must live until
  // the transfer is over.
  if (connectTo.list != nullptr) set(CURLOPT_CONNECT_TO, connectTo.list);
  if (call.method == "PUT") {
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(call.bodySize));
    set(CURLOPT_READFUNCTION, &onRead);
    set(CURLOPT_READDATA, &ex);
    set(CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
  } else {
    set(CURLOPT_HTTPGET, 1L);
    // A GET has no body to wait for, so its 45 seconds also cover the connection set-up of up to
    // 15.
    ex.requestSent = Clock::now();
  }
  if (rc != 0) return kFailure;

  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return kFailure;
  // Declared after easyGuard and so destroyed before it: the easy handle leaves the multi handle
  // before either is freed. The flag covers the return where adding failed.
  struct MultiGuard {
    CURLM* m;
    CURL* e;
    bool added = false;
    ~MultiGuard() {
      if (added) curl_multi_remove_handle(m, e);
      curl_multi_cleanup(m);
    }
  } multiGuard{multi, easy};
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdle);
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return kFailure;
  multiGuard.added = true;

  // curl_multi_wakeup may be called from another thread while this one is in curl_multi_poll, so a
  // cancellation need not wait for the poll to time out.
  const auto hook = ctx.afterCancel([multi] { curl_multi_wakeup(multi); });
  std::optional<CURLcode> done;
  bool headerTimeout = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) done = msg->data.result;
    }
    if (done || running == 0 || ctx.done()) break;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // The status stays 0 until a status line has been parsed, so a slow body is not limited here,
    // only the wait for the answer.
    if (status == 0 && ex.requestSent && Clock::now() - *ex.requestSent > kHeaderTimeout) {
      headerTimeout = true;
      break;
    }
    // The wait ends after a second at the latest, so the header limit is checked even on a silent
    // connection and fires about a second late at worst.
    if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
  }
  // Must come before multiGuard frees the multi handle, which the hook would otherwise still wake.
  ctx.removeHook(hook);

  // The order decides which cause is reported. A cancellation comes first because it leaves the
  // loop without a result; a callback's own error comes before libcurl's code, which would just
  // say that the transfer was aborted.
  if (auto why = ctx.err()) return *why;
  if (ex.abort) return *ex.abort;
  if (headerTimeout || !done) return kFailure;
  // A listing or an answer cut short is an incomplete answer; an object's body cut short is the
  // caller's to judge (its copy is broken).
  if (*done == CURLE_PARTIAL_FILE && ex.decided && !ex.streaming) return kInvalidResponse;
  // An error body cut at its limit ends in CURLE_WRITE_ERROR through our own doing, so the status
  // and the part kept still count as an answer.
  if (*done != CURLE_OK && !(*done == CURLE_WRITE_ERROR && ex.errorBodyFull)) return kFailure;
  // No body byte arrived, so the status has not been judged yet. An empty object with a 200 gets
  // its onObject call here, and a 204 becomes kInvalidResponse.
  if (!ex.decided) {
    KV_TRY(ex.decide());
  }
  return std::move(ex.response);
}

}  // namespace kv::s3
