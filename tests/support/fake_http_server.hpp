// A scripted HTTP(S) server on 127.0.0.1 for tests of code that calls outside services.
//
// The server binds 127.0.0.1 on a port the system picks, answers every request with the
// handler of its route (or 404), and records every request it read. A route either returns a
// whole `FakeResponse`, or streams: its handler writes a chunked body piece by piece (server-
// sent events are such a body) and may wait on the test between pieces. A response marked
// `hang` is never answered: the connection stays open and silent until the server stops, so a
// client's time-out can be tested.
//
// TLS: with `tls = true` the server creates, at construction, a fresh self-signed certificate
// (P-256 key, valid for `dns_names` and 127.0.0.1) and writes it to `ca_file()`. A client
// trusts it through `HttpClientOptions::ca_file`, and reaches a fixed outside name such as
// "api.example.com:443" through `HttpClientOptions::connect_to` = {{"api.example.com:443",
// server.port()}}.
//
// Lifetime: the destructor (or `stop()`) closes the listener and every connection and joins
// the threads; a server also stops by itself after `max_lifetime`. Handlers run on the
// server's connection threads (one per connection), never on the test's thread; routes are
// set before the first request. Every member is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vv::test_support {

struct FakeRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target without its query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // after de-chunking

  // The first header of that name, compared without ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Accept the request and never answer it.
  bool hang = false;
  // Announce the whole body but send only this many bytes of it, then close the connection.
  std::optional<std::size_t> cut_after{};
  // Announce this length in place of the body's own (a large download without its bytes); the
  // connection is closed after the body.
  std::optional<std::uint64_t> announced_length{};

  static FakeResponse json(int status, std::string body);
  static FakeResponse text(int status, std::string body);
  static FakeResponse never_answer();
};

// A response with exactly these parts.
inline FakeResponse reply(int status, std::string body,
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// The writing side of a streamed response. `begin` sends the status line and headers with
// "Transfer-Encoding: chunked"; each `write` sends one chunk; `end` (or the handler's return)
// sends the last chunk. Writes answer false once the client has gone.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  virtual bool begin(int status, std::vector<std::pair<std::string, std::string>> headers) = 0;
  virtual bool write(std::string_view data) = 0;
  // One server-sent event: optional "event:" line, the data line(s), a blank line.
  bool write_event(std::string_view data, std::string_view event = {});
  virtual void end() = 0;
  // Blocks until the server stops (for streams that should stay open).
  virtual void wait_until_stopped() = 0;
};

using Handler = std::function<FakeResponse(const FakeRequest&)>;
using StreamHandler = std::function<void(const FakeRequest&, ResponseStream&)>;

struct FakeServerOptions {
  bool tls = false;
  std::vector<std::string> dns_names = {"localhost"};
  std::chrono::seconds max_lifetime = std::chrono::seconds(120);

  // A TLS server whose certificate names these hosts (and 127.0.0.1).
  static FakeServerOptions https(std::vector<std::string> names) {
    FakeServerOptions o;
    o.tls = true;
    o.dns_names = std::move(names);
    return o;
  }
};

class FakeHttpServer {
 public:
  explicit FakeHttpServer(FakeServerOptions options = {});
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string base_url() const;
  // The PEM file of the test certificate (TLS servers only; empty path otherwise).
  std::filesystem::path ca_file() const;

  // Exact path match (query ignored); method "*" matches any method. Later routes for the
  // same method and path replace earlier ones.
  void route(std::string method, std::string path, Handler handler);
  void route_stream(std::string method, std::string path, StreamHandler handler);
  // Every path that begins with `prefix` and has no exact route; the longest prefix wins.
  void route_prefix(std::string method, std::string prefix, Handler handler);
  // Answers every request with the same response.
  void respond_all(FakeResponse response);

  std::vector<FakeRequest> requests() const;
  // How many connections the server has accepted so far.
  std::size_t connections() const;
  // Empties the bodies of the requests recorded so far (long runs of large uploads), keeping
  // the records themselves.
  void drop_request_bodies();
  // Blocks until at least `count` requests were read in full, or `limit` passes: false then.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vv::test_support
