/*
 * Runs a loopback HTTP/1.1 server for tests, plain or TLS with a freshly made certificate, that
 * records every request and answers it from registered routes. An accept thread starts one thread
 * per connection; each thread reads requests (Content-Length or chunked bodies), records them
 * under the mutex, wakes any waiters, picks an exact or prefix route and writes the answer,
 * keeping the connection open unless the answer or the client closes it. Impl is shared through
 * shared_ptr, so every thread keeps it alive. `stop()` shuts the sockets down and then joins all
 * threads, and a watchdog does the shutdown part by itself once `options.max_lifetime` has passed.
 */
#include "support/fake_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>

#include "net/http_client.hpp"
#include "platform/fd_io.hpp"
#include "platform/unique_fd.hpp"
#include "support/test_certificate.hpp"
#include "util/utf8.hpp"

namespace vv::test_support {
namespace {

// Header names are matched without regard to ASCII case; the first match wins, and an absent
// header gives nullopt.
std::optional<std::string> find_header(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (utf8::ascii_iequals(n, name)) return v;
  }
  return std::nullopt;
}

// A route sets either a handler or a stream handler; a default Route sets neither, and `serve`
// then falls back to the `respond_all` answer or a 404.
struct Route {
  Handler handler;
  StreamHandler stream;
};

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  return find_header(headers, name);
}

FakeResponse FakeResponse::json(int status, std::string body) {
  return FakeResponse{
      status, {{"Content-Type", "application/json"}}, std::move(body), false, std::nullopt};
}
FakeResponse FakeResponse::text(int status, std::string body) {
  return FakeResponse{status,
                      {{"Content-Type", "text/plain; charset=utf-8"}},
                      std::move(body),
                      false,
                      std::nullopt};
}
// `serve` writes nothing for this answer: it holds the connection until the server stops and then
// closes it.
FakeResponse FakeResponse::never_answer() {
  FakeResponse r;
  r.hang = true;
  return r;
}

// Frames one server-sent event, with each line of `data` on its own "data:" line. Example: data
// "a\nb" with event "x" gives "event: x\ndata: a\ndata: b\n\n"; a trailing newline adds an empty
// "data: " line, and empty data still gives one.
bool ResponseStream::write_event(std::string_view data, std::string_view event) {
  std::string frame;
  if (!event.empty()) frame += "event: " + std::string(event) + "\n";
  size_t start = 0;
  while (true) {
    size_t nl = data.find('\n', start);
    frame += "data: " + std::string(data.substr(start, nl - start)) + "\n";
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  frame += "\n";
  return write(frame);
}

// `shared_from_this` lets each connection thread own a reference, so Impl outlives the
// FakeHttpServer if a thread is still ending.
struct FakeHttpServer::Impl : std::enable_shared_from_this<Impl> {
  FakeServerOptions options;
  platform::UniqueFd listener;
  uint16_t port = 0;
  SSL_CTX* ssl_ctx = nullptr;
  std::filesystem::path cert_dir;
  std::filesystem::path ca_file;

  // Guards `stopped`, the routes, `respond_all`, `requests`, `open_fds` and `connection_threads`;
  // `changed` is notified on each recorded request and on shutdown.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopped = false;
  std::map<std::pair<std::string, std::string>, Route> routes;
  // (method, path prefix) in the order given; an exact route wins over every prefix.
  std::vector<std::pair<std::pair<std::string, std::string>, Route>> prefix_routes;
  std::optional<FakeResponse> respond_all;
  std::vector<FakeRequest> requests;
  // Raw descriptors of live connections, each owned and closed by its own serve thread; kept here
  // only so `shut_down` can wake reads that are blocked on them.
  std::vector<int> open_fds;
  std::vector<std::thread> connection_threads;
  std::thread accept_thread;
  std::thread watchdog;

  // Runs once the last thread's reference is gone, so nothing is still using the TLS context or
  // the certificate folder.
  ~Impl() {
    if (ssl_ctx != nullptr) SSL_CTX_free(ssl_ctx);
    if (!cert_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(cert_dir, ec);
    }
  }

  // Closes the listener and every connection; threads then end on their own.
  void shut_down() {
    std::lock_guard lock(mutex);
    if (stopped) return;
    stopped = true;
    ::shutdown(listener.get(), SHUT_RDWR);
    for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
    changed.notify_all();
  }

  void accept_loop() {
    while (true) {
      platform::UniqueFd fd(
          platform::retry_on_eintr([&] { return ::accept(listener.get(), nullptr, nullptr); }));
      // After `shut_down`, accept fails and the loop ends here.
      if (!fd) return;
      // A head and its body go out as separate writes: without this the body of an answer on
      // a kept connection waits for the client's delayed acknowledgement of the head (~40 ms).
      const int on = 1;
      (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::lock_guard lock(mutex);
      // A connection accepted while the server was stopping is closed by `fd` going out of scope,
      // so no thread is added once `stop` has started joining.
      if (stopped) return;
      open_fds.push_back(fd.get());
      // Ownership of the descriptor moves to `serve`, whose `finish` closes it.
      connection_threads.emplace_back(
          [self = shared_from_this(), raw = fd.release()] { self->serve(raw); });
    }
  }

  // One connection: plain or TLS reads and writes.
  struct Conn {
    int fd;
    SSL* ssl = nullptr;
    // Bytes already read but not yet consumed; a pipelined next request waits here for the
    // following `read_request`.
    std::string buffer;

    // End of stream and errors both come back as -1, and callers treat either one as the
    // connection having ended.
    long read_some(char* data, size_t size) {
      if (ssl != nullptr) {
        int n = SSL_read(ssl, data, int(size));
        return n > 0 ? n : -1;
      }
      ssize_t n = ::recv(fd, data, size, 0);
      return n > 0 ? long(n) : -1;
    }
    // Loops over partial writes; any failure stops it. MSG_NOSIGNAL keeps a plain peer that hung
    // up from raising SIGPIPE.
    bool write_all(std::string_view data) {
      while (!data.empty()) {
        long n = ssl != nullptr ? SSL_write(ssl, data.data(), int(data.size()))
                                : long(::send(fd, data.data(), data.size(), MSG_NOSIGNAL));
        if (n <= 0) return false;
        data.remove_prefix(size_t(n));
      }
      return true;
    }
    bool fill() {
      char chunk[16384];
      long n = read_some(chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, size_t(n));
      return true;
    }
    // Only CRLF ends a line, and the CRLF is dropped; if the peer closes before one arrives, the
    // result is nullopt.
    std::optional<std::string> read_line() {
      while (true) {
        if (auto pos = buffer.find("\r\n"); pos != std::string::npos) {
          std::string line = buffer.substr(0, pos);
          buffer.erase(0, pos + 2);
          return line;
        }
        if (!fill()) return std::nullopt;
      }
    }
    std::optional<std::string> read_exact(size_t n) {
      while (buffer.size() < n) {
        if (!fill()) return std::nullopt;
      }
      std::string out = buffer.substr(0, n);
      buffer.erase(0, n);
      return out;
    }
  };

  // The request line needs two spaces, method and target around the first; `path` is the target up
  // to any '?'. Header lines without a colon are skipped, and leading spaces and tabs are trimmed
  // from values. A request with neither a chunked body nor a Content-Length has an empty body.
  std::optional<FakeRequest> read_request(Conn& conn) {
    auto first = conn.read_line();
    if (!first) return std::nullopt;
    FakeRequest req;
    auto sp1 = first->find(' ');
    auto sp2 = first->find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
    req.method = first->substr(0, sp1);
    req.target = first->substr(sp1 + 1, sp2 - sp1 - 1);
    req.path = req.target.substr(0, req.target.find('?'));
    while (true) {
      auto line = conn.read_line();
      if (!line) return std::nullopt;
      if (line->empty()) break;
      auto colon = line->find(':');
      if (colon == std::string::npos) continue;
      std::string value = line->substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      req.headers.emplace_back(line->substr(0, colon), value);
    }
    auto te = req.header("Transfer-Encoding");
    if (te && utf8::ascii_iequals(*te, "chunked")) {
      while (true) {
        auto size_line = conn.read_line();
        if (!size_line) return std::nullopt;
        // The size line is hex, so "1a" means 26 bytes; each chunk is read together with its
        // trailing CRLF, which is then cut off.
        size_t size = std::stoul(*size_line, nullptr, 16);
        if (size == 0) {
          // Consumes the blank line after the final zero-size chunk.
          conn.read_line();
          break;
        }
        auto data = conn.read_exact(size + 2);
        if (!data) return std::nullopt;
        req.body += data->substr(0, size);
      }
    } else if (auto length = req.header("Content-Length")) {
      auto data = conn.read_exact(std::stoul(*length));
      if (!data) return std::nullopt;
      req.body = std::move(*data);
    }
    return req;
  }

  void wait_stopped() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stopped; });
  }

  // Sends a streamed answer as a chunked body on a connection that closes afterwards. `begin` runs
  // once, and later calls return its earlier result; `write` and `end` before any `begin` start a
  // 200 "text/event-stream" answer.
  class Stream final : public ResponseStream {
   public:
    Stream(Impl& server, Conn& conn) : server_(server), conn_(conn) {}
    bool begin(int status, std::vector<std::pair<std::string, std::string>> headers) override {
      if (begun_) return ok_;
      begun_ = true;
      std::string head = "HTTP/1.1 " + net::status_text(status) + "\r\n";
      for (const auto& [n, v] : headers) head += n + ": " + v + "\r\n";
      head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      ok_ = conn_.write_all(head);
      return ok_;
    }
    bool write(std::string_view data) override {
      if (!begun_) begin(200, {{"Content-Type", "text/event-stream"}});
      // Empty data sends nothing, because an empty chunk would read as the end of the body.
      if (!ok_ || ended_ || data.empty()) return ok_ && !ended_;
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      ok_ = conn_.write_all(size) && conn_.write_all(data) && conn_.write_all("\r\n");
      return ok_;
    }
    void end() override {
      if (!begun_) begin(200, {{"Content-Type", "text/event-stream"}});
      if (ended_) return;
      ended_ = true;
      // Sends the terminating zero-size chunk, once only.
      if (ok_) ok_ = conn_.write_all("0\r\n\r\n");
    }
    void wait_until_stopped() override { server_.wait_stopped(); }

   private:
    Impl& server_;
    Conn& conn_;
    bool begun_ = false;
    bool ended_ = false;
    bool ok_ = true;
  };

  void serve(int fd) {
    Conn conn{fd, nullptr, {}};
    if (ssl_ctx != nullptr) {
      conn.ssl = SSL_new(ssl_ctx);
      SSL_set_fd(conn.ssl, fd);
      // A failed TLS handshake ends the connection without reading anything.
      if (SSL_accept(conn.ssl) <= 0) {
        finish(conn);
        return;
      }
    }
    while (true) {
      auto req = read_request(conn);
      if (!req) break;
      Route route;
      std::optional<FakeResponse> fixed;
      {
        std::lock_guard lock(mutex);
        // Recorded before routing, so `wait_for_requests` and `requests` count unrouted requests
        // too.
        requests.push_back(*req);
        changed.notify_all();
        auto it = routes.find({req->method, req->path});
        // An exact route for the request's method is looked up first, then one registered for any
        // method ("*").
        if (it == routes.end()) it = routes.find({"*", req->path});
        if (it != routes.end()) {
          route = it->second;
        } else {
          // The longest matching prefix, later routes winning ties.
          size_t best = 0;
          for (const auto& [key, r] : prefix_routes) {
            if ((key.first == req->method || key.first == "*") &&
                req->path.starts_with(key.second) && key.second.size() >= best) {
              best = key.second.size();
              route = r;
            }
          }
        }
        fixed = respond_all;
      }
      if (route.stream) {
        Stream stream(*this, conn);
        // A stream route always ends the connection, since its answer closes it.
        route.stream(*req, stream);
        stream.end();
        break;
      }
      // `respond_all` applies only when no plain route matched.
      FakeResponse response = route.handler ? route.handler(*req)
                              : fixed       ? *fixed
                                            : FakeResponse::text(404, "no route");
      if (response.hang) {
        wait_stopped();
        break;
      }
      std::string head = "HTTP/1.1 " + net::status_text(response.status) + "\r\n";
      for (const auto& [n, v] : response.headers) head += n + ": " + v + "\r\n";
      // An announced length may differ from the body's size; the connection then closes after the
      // body, so the client sees exactly that mismatch.
      head += "Content-Length: " +
              std::to_string(response.announced_length.value_or(response.body.size())) + "\r\n";
      if (response.announced_length) {
        head += "Connection: close\r\n\r\n";
        (void)(conn.write_all(head) && conn.write_all(response.body));
        break;
      }
      if (response.cut_after) {
        // Announce the whole body, send only its start, then drop the connection.
        head += "\r\n";
        // Example: with a 100-byte body and `cut_after` 10, the head announces 100 bytes, only 10
        // follow, and the connection drops.
        const size_t n = std::min(*response.cut_after, response.body.size());
        (void)(conn.write_all(head) &&
               conn.write_all(std::string_view(response.body).substr(0, n)));
        break;
      }
      auto connection = req->header("Connection");
      // Connections are kept open for further requests unless the client asked to close.
      const bool close = connection && utf8::ascii_iequals(*connection, "close");
      if (close) head += "Connection: close\r\n";
      head += "\r\n";
      if (!conn.write_all(head) || !conn.write_all(response.body) || close) break;
    }
    finish(conn);
  }

  // SSL_shutdown sends the close notice. The descriptor leaves `open_fds` under the lock before it
  // is closed, so `shut_down` never touches a number the system has already handed out again.
  void finish(Conn& conn) {
    if (conn.ssl != nullptr) {
      SSL_shutdown(conn.ssl);
      SSL_free(conn.ssl);
    }
    std::lock_guard lock(mutex);
    std::erase(open_fds, conn.fd);
    platform::UniqueFd owned(conn.fd);  // the connection's descriptor ends here
  }
};

FakeHttpServer::FakeHttpServer(FakeServerOptions options) : impl_(std::make_shared<Impl>()) {
  // TLS writes (and the close notice) go through write(): a client that hung up must not end
  // the test process with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    // A certificate for the options' DNS names; its PEM goes to a private temporary folder that
    // Impl's destructor removes.
    TestCertificate cert(impl_->options.dns_names);
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::string templ = (base / "vv-fake-tls-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("fake server: mkdtemp");
    impl_->cert_dir = templ;
    impl_->ca_file = impl_->cert_dir / "ca.pem";
    cert.write_pem(impl_->ca_file);
    impl_->ssl_ctx = SSL_CTX_new(TLS_server_method());
    if (impl_->ssl_ctx == nullptr || SSL_CTX_use_certificate(impl_->ssl_ctx, cert.cert) != 1 ||
        SSL_CTX_use_PrivateKey(impl_->ssl_ctx, cert.key) != 1) {
      throw std::runtime_error("fake server: TLS context");
    }
  }
  impl_->listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which `getsockname` then reads back.
  addr.sin_port = 0;
  if (!impl_->listener ||
      ::bind(impl_->listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listener.get(), 64) != 0) {
    throw std::runtime_error("fake server: cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->port = ntohs(addr.sin_port);
  impl_->accept_thread = std::thread([impl = impl_] { impl->accept_loop(); });
  impl_->watchdog = std::thread([impl = impl_] {
    std::unique_lock lock(impl->mutex);
    // `wait_for` returns false only when the lifetime ran out with the server still running. The
    // lock is released first because `shut_down` takes the mutex itself.
    if (!impl->changed.wait_for(lock, impl->options.max_lifetime, [&] { return impl->stopped; })) {
      lock.unlock();
      impl->shut_down();
    }
  });
}

FakeHttpServer::~FakeHttpServer() {
  stop();
}

void FakeHttpServer::stop() {
  // Order matters: `shut_down` wakes every thread. Joining the accept thread means no connection
  // thread can be added afterwards. The connection threads are joined outside the lock because
  // their `finish` takes it. A second call finds nothing left to join.
  impl_->shut_down();
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  if (impl_->watchdog.joinable()) impl_->watchdog.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    threads.swap(impl_->connection_threads);
  }
  for (auto& t : threads) t.join();
  // The listener closes last, after no thread can use it any more.
  impl_->listener.reset();
}

uint16_t FakeHttpServer::port() const {
  return impl_->port;
}

std::string FakeHttpServer::base_url() const {
  return std::string(impl_->options.tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port);
}

std::filesystem::path FakeHttpServer::ca_file() const {
  return impl_->ca_file;
}

// Replaces any route, plain or streamed, that has the same method and path.
void FakeHttpServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = Route{std::move(handler), {}};
}

void FakeHttpServer::route_stream(std::string method, std::string path, StreamHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = Route{{}, std::move(handler)};
}

// Prefix routes are only ever appended; registering the same prefix again overrides the earlier
// one, because later routes win ties.
void FakeHttpServer::route_prefix(std::string method, std::string prefix, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->prefix_routes.push_back(
      {{std::move(method), std::move(prefix)}, Route{std::move(handler), {}}});
}

// The answer for requests that match no route.
void FakeHttpServer::respond_all(FakeResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->respond_all = std::move(response);
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// Counts every connection accepted since the last `stop`, finished ones included, since threads
// leave the list only when they are joined.
std::size_t FakeHttpServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connection_threads.size();
}

void FakeHttpServer::drop_request_bodies() {
  std::lock_guard lock(impl_->mutex);
  // Swapping with an empty string frees the bodies' memory, while the methods, paths and headers
  // stay recorded.
  for (auto& r : impl_->requests) std::string().swap(r.body);
}

// True as soon as at least `count` requests have been recorded in all, false if `limit` passes
// first.
bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->requests.size() >= count; });
}

}  // namespace vv::test_support
