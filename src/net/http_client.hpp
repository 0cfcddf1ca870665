// The program's one outbound HTTP(S) client, over libcurl.
//
// Every outside call (model providers, the maker's services, catalogues) goes through an
// `HttpClient`: code takes the interface, the program hands it the real client
// (`make_http_client`), tests either a real client aimed at a fake server on 127.0.0.1 or a
// fake implementation of the interface.
//
// The real client: HTTP/1.1 and HTTP/2 over TLS verified against the system's CA store (or a
// given CA file), proxies from the environment (http_proxy, https_proxy, no_proxy, as curl
// reads them), redirects followed (http and https only, at most 10), gzip, deflate and brotli
// bodies decoded. Each request carries a connect time-out and an optional total time-out; the
// total time-out is measured on the client's `platform::Clock`, so a test with a ManualClock
// ends a hanging request by moving the clock (the transfer notices within about a second).
//
// Downloads from untrusted sources are bounded: `max_body` stops reading at a limit while the
// body arrives (an error value says so), and `public_only` refuses every connection to a
// loopback, private or otherwise local address, checked on the address each connection
// actually goes to (names, rebound names and redirects alike).
//
// The test seam: `HttpClientOptions::connect_to` sends a fixed "host:port" to 127.0.0.1 and a
// local port (such connections count as public), `resolve` answers a name as DNS would (its
// connections meet the address check), and `ca_file` trusts a test certificate; TLS still
// checks the host's own name. The program never sets any of them.
//
// A client is thread-safe and may be shared; each `send` uses its own transfer. Connections
// are kept alive and reused by later requests to the same host (a public-only request opens
// its own and keeps none). `send` runs the transfer on the runtime's blocking pool and must be
// awaited inside a runtime task.
// Failures are values (`HttpError`), never exceptions; error texts never contain request
// headers or bodies (where credentials travel).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/task.hpp"

namespace vv::platform {
class Clock;
}

namespace vv::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Receives the body as it arrives (after decoding), in order, on a blocking-pool thread.
// Returning false ends the transfer with `HttpError::Kind::kAborted`.
using BodyCallback = std::function<bool(std::string_view chunk)>;

// A request body read while it is sent (a file streamed from disk), announced by its length.
// `read` runs on the transfer's blocking-pool thread: it fills the front of the buffer it is
// handed (never more than its size) and answers how many bytes it wrote, or the reason it
// cannot read. The transfer fails, with "error sending request: " + that reason, on a read
// failure, and likewise when the source ends before `length` bytes. A source is read once:
// a redirect that would send the body again fails the transfer.
struct BodySource {
  std::uint64_t length = 0;
  std::function<std::expected<std::size_t, std::string>(std::span<char> buffer)> read;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent when not empty, or always for POST/PUT/PATCH
  // When set, the body is read from here (with its length as Content-Length) in place of
  // `body`.
  std::optional<BodySource> body_source;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // The limit for the whole exchange; none: no total limit (connect time-out still applies).
  std::optional<std::chrono::milliseconds> total_timeout;
  bool follow_redirects = true;
  // When set, the body is handed here and `HttpResponse::body` stays empty.
  BodyCallback on_body;
  // When set, called once with the final status and headers before the first body piece.
  std::function<void(int status, const Headers& headers)> on_head;
  // When set, polled about once a second and after every piece: true ends the transfer with
  // `HttpError::Kind::kAborted` (a caller's cancellation).
  std::function<bool()> should_stop;
  // The most body bytes (after decoding) kept or handed to `on_body`. A 2xx answer fails with
  // `HttpError::Kind::kTooLarge` when its head announces a longer body (and no content coding),
  // before any of the body is read, or else when the piece that passes the limit arrives (that
  // piece is not handed on). The body of any other answer is cut at the limit and the answer
  // comes back with `HttpResponse::body_cut`, so that callers still report its status.
  std::optional<std::uint64_t> max_body;
  // Reach public addresses only (net/public_address.hpp): the URL and every redirect target
  // must pass `is_public_url`, and a connection whose address fails `is_public_address` is
  // refused before it is made; either ends the transfer with `HttpError::Kind::kBlocked`.
  // With a proxy in the environment (http_proxy, https_proxy, all_proxy as curl reads them)
  // every connection goes to that proxy, which resolves the names: only the URLs are checked.
  bool public_only = false;
  // Speak https only: a URL or a redirect target of another scheme ends the transfer with
  // `HttpError::Kind::kInvalidRequest` before any connection to it (peer-given addresses).
  bool https_only = false;
};

struct HttpResponse {
  int status = 0;
  Headers headers;  // of the final response; names as sent
  std::string body;
  std::string effective_url;  // after redirects
  // The body of a non-2xx answer stopped at `HttpRequest::max_body`.
  bool body_cut = false;

  // The first header of that name, compared without ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

struct [[nodiscard]] HttpError {
  enum class Kind {
    kInvalidRequest,
    kConnect,
    kTls,
    kTimeout,
    kAborted,
    kTransfer,
    kTooLarge,  // the body passed `max_body`
    kBlocked,   // a public-only request met a local or private address
  };
  Kind kind = Kind::kTransfer;
  std::string message;
  // kBlocked: the URL (the request's or a redirect's) that was refused.
  std::string blocked_url = {};
  // kTooLarge: the body's size as far as known: the announced length, else the bytes read up
  // to and with the piece that passed the limit.
  std::uint64_t body_size = 0;

  const std::string& text() const { return message; }
};

using HttpResult = std::expected<HttpResponse, HttpError>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends one request and waits for the whole response (or the end of the streamed body).
  [[nodiscard]] virtual async::Task<HttpResult> send(HttpRequest request) = 0;
};

struct HttpClientOptions {
  // "host:port" -> local port on 127.0.0.1 (tests only). Its connections pass the address
  // check of public-only requests: they stand for outside servers.
  std::map<std::string, uint16_t> connect_to;
  // "host:port" -> IP address, answered in place of DNS (tests only); the address check
  // applies to it as to any resolved name.
  std::map<std::string, std::string> resolve;
  // Extra trusted certificates (PEM) in place of the system store (tests only).
  std::optional<std::filesystem::path> ca_file;
  // The clock of total time-outs; null: the system clock.
  std::shared_ptr<platform::Clock> clock;
  std::string user_agent = "velmora-work";
};

std::shared_ptr<HttpClient> make_http_client(HttpClientOptions options = {});

// "401 Unauthorized": the number, a space and the standard reason phrase, or
// "<unknown status code>" when the code has none.
std::string status_text(int status);

// The first `max_chars` characters (not bytes) of `bytes` read as UTF-8, ill-formed
// sequences replaced by U+FFFD.
std::string body_snippet(std::string_view bytes, std::size_t max_chars);

// The body length a head announces: its Content-Length when that is a plain decimal number.
std::optional<std::uint64_t> announced_length(const Headers& headers);

}  // namespace vv::net
