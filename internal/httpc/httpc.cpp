#include "internal/httpc/httpc.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>

#include "internal/base/strings.h"
#include "internal/httpc/curl_lib.h"

namespace tavrin::httpc {

namespace {

// Upper bound of one idle wait: the context wakes the wait through OnDone,
// this only bounds the damage should a wake-up ever be missed.
constexpr int kMaxPollMillis = 200;
// Multi handles (with their connection caches) kept for reuse.
constexpr size_t kMaxIdleMulti = 8;

Status globalInit() {
  TAVRIN_TRY(detail::Curl());
  return {};
}

// Every handle below exists only once the library is loaded.
const detail::CurlLib& curl() { return detail::LoadedCurl(); }

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool isToken(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// "Get", "Post", ...: the method with only its first letter upper case, as
// the operation of a transport error.
std::string opName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(1, method[0]);
  op += AsciiLower(method.substr(1));
  return op;
}

// The URL as it may appear in an error: a password in the user information
// is replaced by "***".
std::string redactURL(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t auth_begin = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth_begin);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_begin, auth_end - auth_begin);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_begin + colon + 1));
  out += "***";
  out += url.substr(auth_begin + at);
  return out;
}

// The scheme of `url` when it is neither http nor https (Go's
// "unsupported protocol scheme"), so that curl never guesses one.
std::optional<std::string> unsupportedScheme(std::string_view url) {
  size_t colon = url.find("://");
  std::string scheme = colon == std::string_view::npos ? std::string() : AsciiLower(url.substr(0, colon));
  if (scheme == "http" || scheme == "https") return std::nullopt;
  if (colon == std::string_view::npos) {
    size_t c = url.find(':');
    scheme = c == std::string_view::npos ? std::string() : std::string(url.substr(0, c));
  }
  return scheme;
}

// Lower-cases the first letter of a library message ("Failed to connect" ->
// "failed to connect") but leaves names alone ("SSL ...", "OpenSSL/3.0").
std::string lowerFirst(std::string s) {
  if (s.size() < 2 || s[0] < 'A' || s[0] > 'Z') return s;
  size_t i = 1;
  while (i < s.size() && s[i] >= 'a' && s[i] <= 'z') ++i;
  if (i == 1 || (i < s.size() && s[i] != ' ' && s[i] != '\'')) return s;
  s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl().easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// State shared with the callbacks of one transfer.
struct Transfer {
  const Context* ctx = nullptr;
  size_t max_body = 0;
  Response resp;
  bool cut = false;  // the body reached max_body and the rest was refused
  bool out_of_memory = false;
  bool headers_done = false;  // the blank line after the final header block came
};

size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  const size_t room = t->max_body - std::min(t->max_body, t->resp.body.size());
  try {
    if (n <= room) {
      t->resp.body.append(data, n);
      return n;
    }
    t->resp.body.append(data, room);
  } catch (const std::bad_alloc&) {
    t->out_of_memory = true;
    return 0;
  }
  // Refusing the rest stops the transfer; the cut body is the answer.
  t->cut = true;
  return 0;
}

size_t onHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  try {
    if (line.starts_with("HTTP/")) {
      // A new status line: informational answers (100 Continue) and proxy
      // answers come before the final one; keep only the last block.
      t->resp.headers.clear();
      t->headers_done = false;
      return n;
    }
    if (line.empty()) {
      t->headers_done = true;
      return n;
    }
    if ((line[0] == ' ' || line[0] == '\t')) {
      // Obsolete folding: the line continues the previous value.
      if (!t->resp.headers.empty()) {
        std::string& v = t->resp.headers.back().second;
        std::string_view more = TrimSpace(line);
        if (!more.empty()) {
          if (!v.empty()) v += ' ';
          v += more;
        }
      }
      return n;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    t->resp.headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                 std::string(TrimSpace(line.substr(colon + 1))));
  } catch (const std::bad_alloc&) {
    t->out_of_memory = true;
    return 0;
  }
  return n;
}

bool isTooLarge(CURLcode code) {
#if LIBCURL_VERSION_NUM >= 0x080600
  return code == CURLE_TOO_LARGE;
#else
  Discard(code, "this curl has no code for an answer past the cap");
  return false;
#endif
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

// Lets a context's OnDone callback wake the wait of the transfer, and only
// while the transfer still owns the multi handle: the callback may run on
// another thread at any moment, even while the registration is being dropped.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard<std::mutex> lk(mu);
    if (multi != nullptr) curl().multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard<std::mutex> lk(mu);
    multi = nullptr;
  }
};

template <class T>
bool setopt(CURL* h, CURLoption opt, T value) {
  return curl().easy_setopt(h, opt, value) == CURLE_OK;
}

}  // namespace

std::string StatusText(int status) {
  static const std::map<int, std::string_view> kPhrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {511, "Network Authentication Required"},
  };
  auto it = kPhrases.find(status);
  if (it == kPhrases.end()) return std::to_string(status);
  return fmt::format("{} {}", status, it->second);
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return {};
}

struct Client::Impl {
  Options opts;
  std::mutex mu;
  std::vector<CURLM*> idle;  // guarded by mu

  ~Impl() {
    for (CURLM* m : idle) curl().multi_cleanup(m);
  }

  // A multi handle for one transfer; reusing one keeps its connections and
  // resolved names for the next request.
  CURLM* Take() {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl().multi_init();
  }

  void Give(CURLM* m) {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (idle.size() < kMaxIdleMulti) {
        idle.push_back(m);
        return;
      }
    }
    curl().multi_cleanup(m);
  }
};

// The library is loaded by the first request, not here: a process may hold a
// client it never uses.
Client::Client(Options opts) : impl_(std::make_unique<Impl>()) { impl_->opts = std::move(opts); }

Client::~Client() = default;

Result<Response> Client::Do(const Context& ctx, const Request& req, size_t maxBody) const {
  const std::string method = req.method.empty() ? "GET" : req.method;
  const std::string prefix = fmt::format("{} {}", opName(method), Quote(redactURL(req.url)));
  auto failText = [&](std::string_view reason) { return Fail(fmt::format("{}: {}", prefix, reason)); };

  TAVRIN_TRY(globalInit());
  if (!isToken(method)) return failText(fmt::format("invalid method {}", Quote(method)));
  if (auto scheme = unsupportedScheme(req.url)) {
    return failText(fmt::format("unsupported protocol scheme {}", Quote(*scheme)));
  }
  // Header values are never quoted: they may carry credentials.
  bool has_expect = false;
  bool has_content_type = false;
  bool has_accept = false;
  for (const auto& [k, v] : req.headers) {
    if (!isToken(k)) return failText(fmt::format("invalid header field name {}", Quote(k)));
    if (!validHeaderValue(v)) return failText(fmt::format("invalid header field value for {}", Quote(k)));
    has_expect = has_expect || EqualFoldAscii(k, "Expect");
    has_content_type = has_content_type || EqualFoldAscii(k, "Content-Type");
    has_accept = has_accept || EqualFoldAscii(k, "Accept");
  }
  if (auto err = ctx.Err()) return Fail(Wrap(*err, prefix));

  EasyPtr easy(curl().easy_init());
  if (!easy) return failText("cannot create a transfer handle");
  CURL* h = easy.get();

  // The header list: curl drops a header given as "Name:" and sends an empty
  // one given as "Name;".
  SlistPtr list;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl().slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    // The item went onto the same list (or started it): the returned head
    // owns every item from now on.
    Discard(list.release(), "the returned head owns it");
    list.reset(next);
    return true;
  };
  bool lines_ok = true;
  // POST bodies go out at once instead of after a "100 Continue" wait.
  if (!has_expect) lines_ok = lines_ok && addHeader("Expect:");
  const bool with_body = !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  // curl would label any body as a form; the caller's type or none.
  if (with_body && !has_content_type) lines_ok = lines_ok && addHeader("Content-Type:");
  // Nor an Accept of its own: a request takes what it says it takes, and
  // without a word any answer.
  if (!has_accept) lines_ok = lines_ok && addHeader("Accept:");
  for (const auto& [k, v] : req.headers) {
    lines_ok = lines_ok && addHeader(v.empty() ? k + ";" : k + ": " + v);
  }
  if (!lines_ok) return failText("out of memory");

  Transfer t;
  t.ctx = &ctx;
  t.max_body = maxBody;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const Options& o = impl_->opts;

  bool ok = setopt(h, CURLOPT_URL, req.url.c_str()) && setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") &&
            setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") && setopt(h, CURLOPT_FOLLOWLOCATION, 0L) &&
            setopt(h, CURLOPT_NOSIGNAL, 1L) && setopt(h, CURLOPT_ERRORBUFFER, errbuf) &&
            setopt(h, CURLOPT_HTTPHEADER, list.get()) && setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) &&
            setopt(h, CURLOPT_WRITEFUNCTION, onBody) && setopt(h, CURLOPT_WRITEDATA, &t) &&
            setopt(h, CURLOPT_HEADERFUNCTION, onHeader) && setopt(h, CURLOPT_HEADERDATA, &t) &&
            setopt(h, CURLOPT_NOPROGRESS, 0L) && setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress) &&
            setopt(h, CURLOPT_XFERINFODATA, &t) && setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) &&
            setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (ok && o.timeout > Duration::zero()) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(o.timeout).count();
    ok = setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<long long>(ms, LONG_MAX)));
  }
  if (ok && !o.ca_pem.empty()) {
    curl_blob blob{const_cast<char*>(o.ca_pem.data()), o.ca_pem.size(), CURL_BLOB_COPY};
    // Only the given roots: no bundle file, no directory of the system.
    ok = setopt(h, CURLOPT_CAINFO_BLOB, &blob) && setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr)) &&
         setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  if (ok && o.tls12_min) ok = setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // An empty proxy turns off libcurl's reading of http_proxy and its kin.
  if (ok && o.no_proxy) ok = setopt(h, CURLOPT_PROXY, "");
  if (ok) {
    if (method == "HEAD") {
      ok = setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !with_body) {
      ok = setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      if (with_body) {
        // The size first, so that curl never measures the bytes as a C string.
        ok = setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size())) &&
             setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      }
      if (ok && method != "POST") ok = setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  }
  if (!ok) return failText("cannot configure the transfer");

  CURLM* multi = impl_->Take();
  if (multi == nullptr) return failText("cannot create a transfer handle");
  if (curl().multi_add_handle(multi, h) != CURLM_OK) {
    impl_->Give(multi);
    return failText("cannot start the transfer");
  }

  std::optional<CURLcode> result;
  std::optional<std::string> multi_failure;
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  {
    Context::Registration reg = ctx.OnDone([waker] { waker->Wake(); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl().multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        multi_failure = curl().multi_strerror(mc);
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl().multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
      }
      if (result) break;
      if (ctx.Done()) break;
      int wait_ms = kMaxPollMillis;
      if (auto dl = ctx.Deadline()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now()).count();
        wait_ms = static_cast<int>(std::clamp<long long>(left, 0, kMaxPollMillis));
      }
      mc = curl().multi_poll(multi, nullptr, 0, wait_ms, nullptr);
      if (mc != CURLM_OK) {
        multi_failure = curl().multi_strerror(mc);
        break;
      }
    }
    waker->Detach();
  }
  long status = 0;
  curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  long os_errno = 0;
  curl().easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  curl().multi_remove_handle(multi, h);
  impl_->Give(multi);
  easy.reset();

  if (t.out_of_memory) return failText("out of memory");
  if (multi_failure) return failText(*multi_failure);
  if (!result || *result == CURLE_ABORTED_BY_CALLBACK) {
    if (auto err = ctx.Err()) return Fail(Wrap(*err, prefix));
    return failText("transfer aborted");
  }
  const CURLcode code = *result;
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.cut)) {
    t.resp.status = static_cast<int>(status);
    return std::move(t.resp);
  }
  // The context's end is what the caller asked for; report it over the
  // symptom curl saw.
  if (auto err = ctx.Err()) return Fail(Wrap(*err, prefix));
  if (code == CURLE_OPERATION_TIMEDOUT) {
    const char* stage = status == 0 ? "(client timeout exceeded while awaiting headers)"
                                    : "(client timeout exceeded while reading body)";
    return Fail(Error(fmt::format("{}: {} {}", prefix, ErrDeadlineExceeded.Text(), stage), ErrDeadlineExceeded));
  }
  // libcurl refuses a header longer than it buffers with its out-of-memory
  // code (newer releases with CURLE_TOO_LARGE); our own allocations were
  // fine, so the header was simply too large.
  if (!t.headers_done && (code == CURLE_OUT_OF_MEMORY || isTooLarge(code))) {
    return failText("response header too large");
  }
  std::string reason = errbuf[0] != '\0' ? std::string(TrimSpace(errbuf)) : std::string(curl().easy_strerror(code));
  reason = lowerFirst(std::move(reason));
  if (os_errno != 0) {
    std::string sys = AsciiLower(std::error_code(static_cast<int>(os_errno), std::generic_category()).message());
    if (AsciiLower(reason).find(sys) == std::string::npos) reason += fmt::format(" ({})", sys);
  }
  return failText(reason);
}

namespace {

struct URLDeleter {
  void operator()(CURLU* u) const { curl().url_cleanup(u); }
};
using URLPtr = std::unique_ptr<CURLU, URLDeleter>;

// "Bad hostname" -> "bad hostname".
std::string lowerFirstWord(std::string s) {
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z')
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error urlError(std::string_view url, CURLUcode rc) {
  return Error(fmt::format("parse {}: {}", Quote(url), lowerFirstWord(curl().url_strerror(rc))));
}

}  // namespace

Result<std::string> ParseURL(const std::string& ref, const std::string* base) {
  TAVRIN_TRY(globalInit());
  URLPtr u(curl().url());
  if (!u) return Fail("out of memory");
  if (base != nullptr) {
    if (CURLUcode rc = curl().url_set(u.get(), CURLUPART_URL, base->c_str(), 0); rc != CURLUE_OK) {
      return Fail(urlError(*base, rc));
    }
  }
  if (CURLUcode rc = curl().url_set(u.get(), CURLUPART_URL, ref.c_str(), 0); rc != CURLUE_OK) {
    return Fail(urlError(ref, rc));
  }
  char* out = nullptr;
  if (CURLUcode rc = curl().url_get(u.get(), CURLUPART_URL, &out, 0); rc != CURLUE_OK) return Fail(urlError(ref, rc));
  std::string url(out);
  curl().free(out);
  return url;
}

}  // namespace tavrin::httpc
