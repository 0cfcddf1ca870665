#include "net/http_client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "net/curl_api.hpp"
#include "net/public_address.hpp"
#include "platform/clock.hpp"
#include "util/utf8.hpp"

namespace vv::net {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl().easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};
struct CurlTextDeleter {
  void operator()(char* p) const { curl().free(p); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// What the curl callbacks share with the transfer.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  platform::Clock* clock = nullptr;
  std::optional<platform::Clock::SteadyTime> deadline;
  bool timed_out = false;
  bool aborted_by_reader = false;
  CURL* curl = nullptr;
  bool head_seen = false;
  bool success_status = false;  // the final answer is a 2xx
  std::uint64_t received = 0;   // body bytes kept or handed on
  bool too_large = false;
  std::uint64_t body_size = 0;
  bool cut = false;
  // public_only: the "host:port" names the test seam routes, and whether a proxy makes every
  // connection.
  const std::vector<std::string>* seam_hosts = nullptr;
  bool proxied = false;
  bool blocked = false;
  std::string blocked_url;
  // A streamed request body: the bytes handed to curl so far, and why the source stopped.
  std::uint64_t body_sent = 0;
  std::optional<std::string> body_failure;
};

std::string current_url(CURL* c) {
  char* url = nullptr;
  if (curl().easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) return {};
  return url;
}

// "host:port" of a URL as curl reads it (host lower-cased, the scheme's port by default).
std::optional<std::string> host_and_port(const std::string& url) {
  UrlPtr u(curl().url());
  if (!u || curl().url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  char* host = nullptr;
  char* port = nullptr;
  if (curl().url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  CurlText host_text(host);
  if (curl().url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    return std::nullopt;
  }
  CurlText port_text(port);
  return utf8::ascii_lower(host) + ":" + port;
}

// A redirect's target resolved against the current URL as curl resolves it when it follows.
std::optional<std::string> redirect_target(CURL* c, const std::string& location) {
  UrlPtr u(curl().url());
  const std::string base = current_url(c);
  if (!u || curl().url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl().url_set(u.get(), CURLUPART_URL, location.c_str(),
                     CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  char* target = nullptr;
  if (curl().url_get(u.get(), CURLUPART_URL, &target, 0) != CURLUE_OK) return std::nullopt;
  CurlText text(target);
  return std::string(target);
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The end of a head: a 2xx is the final answer (its head is handed on and its announced length
// judged); a redirect about to be followed has its target checked first. False ends the
// transfer.
bool on_head_end(Transfer* t) {
  long status = 0;
  curl().easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  const HttpRequest& request = *t->request;
  if (status >= 200 && status < 300) {
    t->head_seen = true;
    t->success_status = true;
    if (request.on_head) request.on_head(int(status), t->response->headers);
    if (!request.max_body || request.method == "HEAD") return true;
    // A coded body's length says nothing about its decoded size.
    if (auto coding = t->response->header("Content-Encoding");
        coding && !utf8::ascii_iequals(utf8::trim_white_space(*coding), "identity")) {
      return true;
    }
    curl_off_t length = -1;
    curl().easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0 && std::uint64_t(length) > *request.max_body) {
      t->too_large = true;
      t->body_size = std::uint64_t(length);
      return false;
    }
    return true;
  }
  if (request.public_only && request.follow_redirects && is_redirect(status)) {
    if (auto location = t->response->header("Location")) {
      auto target = redirect_target(t->curl, *location);
      if (!target || !is_public_url(*target)) {
        t->blocked = true;
        t->blocked_url = target.value_or(*location);
        return false;
      }
    }
  }
  return true;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view chunk(data, size * count);
  if (!t->head_seen) {
    t->head_seen = true;
    if (t->request->on_head) {
      long status = 0;
      curl().easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
      t->request->on_head(int(status), t->response->headers);
    }
  }
  const auto& cap = t->request->max_body;
  if (cap && t->received + chunk.size() > *cap) {
    if (t->success_status) {
      t->too_large = true;
      t->body_size = t->received + chunk.size();
      return CURL_WRITEFUNC_ERROR;
    }
    chunk = chunk.substr(0, *cap - t->received);
    t->cut = true;
  }
  t->received += chunk.size();
  if (chunk.empty()) {
    // Nothing left to hand on: the piece lies wholly past the cap.
  } else if (t->request->on_body) {
    if (!t->request->on_body(chunk)) {
      t->aborted_by_reader = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t->response->body.append(chunk);
  }
  return t->cut ? CURL_WRITEFUNC_ERROR : size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response->headers.clear();  // a new response (redirect, 100 Continue) starts
  } else if (line.empty()) {
    if (!t->head_seen && !on_head_end(t)) return 0;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    t->response->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

// Feeds curl the request body from the request's source, never past its announced length.
size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const BodySource& source = *t->request->body_source;
  const std::uint64_t left = source.length - t->body_sent;
  if (left == 0) return 0;
  const std::size_t room = std::min<std::uint64_t>(size * count, left);
  auto got = source.read(std::span<char>(buffer, room));
  if (got && *got == 0) got = std::unexpected(std::string("request body ended early"));
  if (!got) {
    t->body_failure = std::move(got.error());
    return CURL_READFUNC_ABORT;
  }
  const std::size_t n = std::min(*got, room);
  t->body_sent += n;
  return n;
}

// Every connection of a public-only transfer: its address must be public, unless the test
// seam routes the URL's host or a proxy makes the connection.
curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && !t->proxied && !is_public_address(&address->addr)) {
    const std::string url = current_url(t->curl);
    const auto key = host_and_port(url);
    const bool seam = key && std::ranges::find(*t->seam_hosts, *key) != t->seam_hosts->end();
    if (!seam) {
      t->blocked = true;
      t->blocked_url = url;
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The proxy curl would take from the environment for this scheme (never NO_PROXY's business
// here: a public-only request sends every host through it).
std::optional<std::string> environment_proxy(std::string_view url) {
  const std::string scheme = utf8::ascii_lower(url.substr(0, url.find(':')));
  const std::string lower = scheme + "_proxy";
  const char* value = std::getenv(lower.c_str());
  // Like curl: no upper-case HTTP_PROXY, which CGI programs get from a request header.
  if (value == nullptr && scheme != "http") {
    std::string upper = lower;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    value = std::getenv(upper.c_str());
  }
  if (value == nullptr) value = std::getenv("all_proxy");
  if (value == nullptr) value = std::getenv("ALL_PROXY");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Called by curl about once a second while idle and on every progress: the total time-out
// is decided on the client's clock here.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->deadline && t->clock->steady_now() >= *t->deadline) {
    t->timed_out = true;
    return 1;
  }
  if (t->request->should_stop && t->request->should_stop()) {
    t->aborted_by_reader = true;
    return 1;
  }
  return 0;
}

[[nodiscard]] HttpError error_of(CURLcode code, const char* buffer) {
  std::string detail = buffer[0] != '\0' ? buffer : curl().easy_strerror(code);
  HttpError::Kind kind = HttpError::Kind::kTransfer;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      kind = HttpError::Kind::kConnect;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      kind = HttpError::Kind::kTimeout;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      kind = HttpError::Kind::kTls;
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      kind = HttpError::Kind::kInvalidRequest;
      break;
    default:
      break;
  }
  return HttpError{kind, "error sending request: " + detail};
}

// Idle transfer handles of one client. A handle keeps its open connections (HTTP keep-alive),
// TLS sessions, name cache and loaded CA store across requests, so the next request to the
// same host skips the TCP and TLS set-up. A handle serves one transfer at a time: `take`
// hands it to one thread, `put` takes it back; at most kIdleHandles wait, the rest are closed.
class HandlePool {
 public:
  static constexpr std::size_t kIdleHandles = 8;

  // An idle handle with every option at curl's default, or a new one (null: curl failed).
  CurlPtr take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CurlPtr handle = std::move(idle_.back());
        idle_.pop_back();
        return handle;
      }
    }
    return CurlPtr(curl().easy_init());
  }

  // Takes a handle back after its transfer. Its options go back to the defaults at once (the
  // connections and caches stay): they point into the finished request.
  void put(CurlPtr handle) {
    curl().easy_reset(handle.get());
    std::lock_guard lock(mutex_);
    if (idle_.size() < kIdleHandles) idle_.push_back(std::move(handle));
  }

 private:
  std::mutex mutex_;
  std::vector<CurlPtr> idle_;
};

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(HttpClientOptions options) : options_(std::move(options)) {
    if (!options_.clock) options_.clock = platform::system_clock();
    for (const auto& [from, port] : options_.connect_to) {
      connect_to_.push_back(from + ":127.0.0.1:" + std::to_string(port));
      seam_hosts_.push_back(utf8::ascii_lower(from));
    }
    for (const auto& [from, address] : options_.resolve) resolve_.push_back(from + ":" + address);
  }

  async::Task<HttpResult> send(HttpRequest request) override {
    co_return co_await async::run_blocking([this, &request] { return perform(request); });
  }

 private:
  [[nodiscard]] HttpResult perform(const HttpRequest& request) const {
    // libcurl is loaded by the first request, not at start.
    if (const auto& loaded = load_curl(); !loaded) {
      return std::unexpected(
          HttpError{HttpError::Kind::kTransfer, "error sending request: " + loaded.error()});
    }
    CurlPtr handle = handles_.take();
    if (!handle) return std::unexpected(HttpError{HttpError::Kind::kTransfer, "curl init failed"});
    auto result = perform_on(handle.get(), request);
    handles_.put(std::move(handle));
    return result;
  }

  [[nodiscard]] HttpResult perform_on(CURL* c, const HttpRequest& request) const {
    HttpResponse response;
    Transfer transfer;
    transfer.request = &request;
    transfer.response = &response;
    transfer.clock = options_.clock.get();
    transfer.curl = c;
    transfer.seam_hosts = &seam_hosts_;
    if (request.total_timeout) {
      transfer.deadline = options_.clock->steady_now() + *request.total_timeout;
    }
    char error_buffer[CURL_ERROR_SIZE] = {0};

    curl().easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl().easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    curl().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);  // curl's default; requests must not stall
    const char* protocols = request.https_only ? "https" : "http,https";
    curl().easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
    curl().easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl().easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl().easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl().easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // every encoding curl decodes
    curl().easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl().easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(request.connect_timeout.count()));
    curl().easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl().easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.ca_file) curl().easy_setopt(c, CURLOPT_CAINFO, options_.ca_file->c_str());

    SlistPtr connect_to;
    for (const auto& entry : connect_to_) {
      connect_to.reset(curl().slist_append(connect_to.release(), entry.c_str()));
    }
    if (connect_to) curl().easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
    SlistPtr resolve;
    for (const auto& entry : resolve_) {
      resolve.reset(curl().slist_append(resolve.release(), entry.c_str()));
    }
    if (resolve) curl().easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
    // A proxy's answer to CONNECT is no head of the request's.
    curl().easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    if (request.public_only) {
      if (!is_public_url(request.url)) return std::unexpected(blocked_error(request.url));
      // The proxy is chosen here so that it is known whether the connections go to it.
      if (auto proxy = environment_proxy(request.url)) {
        transfer.proxied = true;
        curl().easy_setopt(c, CURLOPT_PROXY, proxy->c_str());
        curl().easy_setopt(c, CURLOPT_NOPROXY, "");
      } else {
        curl().easy_setopt(c, CURLOPT_PROXY, "");
      }
      curl().easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
      curl().easy_setopt(c, CURLOPT_OPENSOCKETDATA, &transfer);
      // Only a connection opened through the check above may carry the request, and none it
      // opens serves another request: a kept one may lead anywhere.
      curl().easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
      curl().easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    }

    SlistPtr headers;
    bool has_expect = false;
    for (const auto& [name, value] : request.headers) {
      if (utf8::ascii_iequals(name, "Expect")) has_expect = true;
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers.reset(curl().slist_append(headers.release(), line.c_str()));
    }
    // No "Expect: 100-continue" round trip on larger bodies.
    if (!has_expect) headers.reset(curl().slist_append(headers.release(), "Expect:"));
    curl().easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    const bool wants_body = request.method == "POST" || request.method == "PUT" ||
                            request.method == "PATCH" || !request.body.empty();
    if (request.body_source) {
      curl().easy_setopt(c, CURLOPT_READFUNCTION, on_read);
      curl().easy_setopt(c, CURLOPT_READDATA, &transfer);
      const auto length = curl_off_t(request.body_source->length);
      if (request.method == "POST") {
        curl().easy_setopt(c, CURLOPT_POST, 1L);
        curl().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, length);
      } else {
        curl().easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl().easy_setopt(c, CURLOPT_INFILESIZE_LARGE, length);
        if (request.method != "PUT") {
          curl().easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
      }
    } else if (request.method == "HEAD") {
      curl().easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (wants_body) {
      curl().easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
      if (request.method != "POST") {
        curl().easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
    } else if (request.method != "GET") {
      curl().easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    curl().easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl().easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl().easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl().easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl().easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl().easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    curl().easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    CURLcode code = curl().easy_perform(c);
    if (transfer.timed_out) {
      return std::unexpected(HttpError{HttpError::Kind::kTimeout,
                                       "error sending request: operation timed out after " +
                                           std::to_string(request.total_timeout->count()) + " ms"});
    }
    if (transfer.body_failure) {
      return std::unexpected(HttpError{HttpError::Kind::kTransfer,
                                       "error sending request: " + *transfer.body_failure});
    }
    if (transfer.aborted_by_reader) {
      return std::unexpected(
          HttpError{HttpError::Kind::kAborted, "error sending request: body reader stopped"});
    }
    // A refused address fails the transfer only when no other address of the name answered.
    if (transfer.blocked && code != CURLE_OK) {
      return std::unexpected(blocked_error(transfer.blocked_url));
    }
    if (transfer.too_large) {
      HttpError error{HttpError::Kind::kTooLarge, "error sending request: response body exceeds " +
                                                      std::to_string(*request.max_body) + " bytes"};
      error.body_size = transfer.body_size;
      return std::unexpected(std::move(error));
    }
    if (transfer.cut) {
      response.body_cut = true;
    } else if (code != CURLE_OK) {
      return std::unexpected(error_of(code, error_buffer));
    }

    long status = 0;
    curl().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    response.status = int(status);
    if (char* url = nullptr;
        curl().easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) {
      response.effective_url = url;
    }
    return response;
  }

  static HttpError blocked_error(const std::string& url) {
    HttpError error{HttpError::Kind::kBlocked,
                    "error sending request: " + url + " leads to a local or private address"};
    error.blocked_url = url;
    return error;
  }

  HttpClientOptions options_;
  mutable HandlePool handles_;
  std::vector<std::string> connect_to_;
  std::vector<std::string> seam_hosts_;
  std::vector<std::string> resolve_;
};

struct Reason {
  int code;
  const char* text;
};

constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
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
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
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
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (utf8::ascii_iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::shared_ptr<HttpClient> make_http_client(HttpClientOptions options) {
  return std::make_shared<CurlHttpClient>(std::move(options));
}

std::string status_text(int status) {
  for (const auto& r : kReasons) {
    if (r.code == status) return std::to_string(status) + " " + r.text;
  }
  return std::to_string(status) + " <unknown status code>";
}

std::string body_snippet(std::string_view bytes, std::size_t max_chars) {
  std::string text = utf8::to_valid(bytes);
  return std::string(utf8::take_scalars(text, max_chars));
}

std::optional<std::uint64_t> announced_length(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!utf8::ascii_iequals(name, "Content-Length")) continue;
    const std::string_view text = utf8::trim_white_space(value);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

}  // namespace vv::net
