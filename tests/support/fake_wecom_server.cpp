/*
 * Runs the fake WeCom service on one io_context thread: an accept coroutine spawns, for each TCP
 * connection that is not stalled, a serve coroutine that does the TLS and WebSocket handshakes and
 * then reads frames, records them and queues answers. Each accepted WebSocket also gets a writer
 * coroutine that drains its outgoing deque, woken by cancelling a timer parked at the far future.
 * Test-thread calls reach the newest connection only by posting to the I/O thread. Scripted state
 * is read under the mutex at each request, and every recorded change calls `notify` so blocked
 * waits look again.
 */
#include "support/fake_wecom_server.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/test_certificate.hpp"
#include "support/wait.hpp"
#include "util/base64.hpp"

namespace vv::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::redirect_error;
using asio::use_awaitable;
using nlohmann::json;

// Gives an empty string when the frame is not an object or has no string "cmd", so frames stored
// as null count as having no command.
std::string WeComFrameRecord::cmd() const {
  if (!frame.is_object() || !frame.contains("cmd") || !frame["cmd"].is_string()) return {};
  return frame["cmd"];
}

// Like `cmd`, an absent or non-string "req_id" gives an empty string.
std::string WeComFrameRecord::req_id() const {
  if (!frame.is_object() || !frame.contains("headers") || !frame["headers"].is_object()) return {};
  const auto& h = frame["headers"];
  return h.contains("req_id") && h["req_id"].is_string() ? h["req_id"].get<std::string>() : "";
}

// Handlers hold the plain `Impl*`: the I/O thread is stopped and joined before `Impl` goes, and
// what is still pending goes with the I/O context.
struct FakeWeComServer::Impl {
  enum class OutKind { kText, kBinary, kPing, kClose };
  // For text, binary and ping the payload is `data`; a close carries none.
  struct Out {
    OutKind kind;
    std::string data;
  };

  // `out` is drained only by this connection's writer; `ended` is set when the read loop stops,
  // and it makes the writer return and `with_newest` skip the connection.
  struct Conn {
    Conn(tcp::socket socket, asio::ssl::context& ssl)
        : ws(std::move(socket), ssl), wake(ws.get_executor()) {}
    websocket::stream<asio::ssl::stream<tcp::socket>> ws;
    asio::steady_timer wake;
    std::deque<Out> out;
    bool ended = false;
  };

  asio::io_context io;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::filesystem::path cert_dir;
  std::filesystem::path ca_file;
  std::uint16_t port = 0;

  // Guards the scripted and recorded members below; the test thread and the I/O thread both touch
  // them.
  mutable std::mutex mutex;
  mutable Wakeup wakeup;
  // Under `mutex`.
  std::int64_t subscribe_code = 0;
  std::optional<std::string> subscribe_msg = "ok";
  std::map<std::string, json> answers;
  std::set<std::string> held;
  bool silent = false;
  bool stall = false;
  std::vector<WeComFrameRecord> frames;
  std::vector<WeComHandshake> handshakes;
  std::vector<std::string> pongs;
  std::vector<int> client_closes;
  // Upload id, then chunk index, then bytes; the inner map keeps indexes sorted, which
  // `upload_bytes` relies on. A repeated index overwrites the earlier chunk.
  std::map<std::string, std::map<std::uint64_t, std::string>> uploads;
  int uploads_started = 0;
  int connections = 0;
  // Handshakes completed minus connections whose read loop ended.
  int open = 0;
  int accepted = 0;
  // Only on the I/O thread.
  std::shared_ptr<Conn> newest;
  // Stalled sockets stay open here until the server goes, so a client's TLS handshake gets no
  // reply.
  std::vector<tcp::socket> stalled;

  void notify() { wakeup.notify(); }

  // Runs only on the I/O thread. Cancelling the timer ends the writer's wait, and the writer then
  // finds the queue non-empty.
  void enqueue(const std::shared_ptr<Conn>& c, Out out) {
    c->out.push_back(std::move(out));
    c->wake.cancel();
  }

  // Runs `f` with the newest open connection on the I/O thread; false when there is none.
  bool with_newest(std::function<void(const std::shared_ptr<Conn>&)> f) {
    {
      std::lock_guard lock(mutex);
      if (open == 0) return false;
    }
    // `newest` belongs to the I/O thread, so it is read there. If the connection ends between the
    // `open` check and this call, `f` is skipped although true was already returned.
    asio::post(io, [this, f = std::move(f)] {
      if (newest && !newest->ended) f(newest);
    });
    return true;
  }

  // Any accept error ends the loop, and no connection is accepted after that. `accepted` counts
  // stalled sockets too.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(redirect_error(use_awaitable, ec));
      if (ec) co_return;
      bool stall_now;
      {
        std::lock_guard lock(mutex);
        ++accepted;
        stall_now = stall;
      }
      notify();
      // The socket is kept, not closed, so the client sees a connection that never answers its TLS
      // handshake.
      if (stall_now) {
        stalled.push_back(std::move(socket));
        continue;
      }
      asio::co_spawn(io, serve(std::make_shared<Conn>(std::move(socket), ssl)), asio::detached);
    }
  }

  asio::awaitable<void> writer(std::shared_ptr<Conn> c) {
    for (;;) {
      while (c->out.empty() && !c->ended) {
        // A timer set to the far future never fires by itself; only `enqueue` or the end of the
        // connection cancels it.
        c->wake.expires_at(asio::steady_timer::time_point::max());
        beast::error_code ec;
        co_await c->wake.async_wait(redirect_error(use_awaitable, ec));
      }
      // Frames still queued when the connection ends are dropped unsent.
      if (c->ended) co_return;
      Out o = std::move(c->out.front());
      c->out.pop_front();
      beast::error_code ec;
      // Write errors are ignored, and the next queued item is still tried.
      switch (o.kind) {
        case OutKind::kText:
        case OutKind::kBinary:
          // Sets the message type for this write only; binary pushes go out as binary frames.
          c->ws.text(o.kind == OutKind::kText);
          co_await c->ws.async_write(asio::buffer(o.data), redirect_error(use_awaitable, ec));
          break;
        case OutKind::kPing:
          // The payload is taken as a C string, so it stops at its first NUL byte.
          co_await c->ws.async_ping(websocket::ping_data(o.data.c_str()),
                                    redirect_error(use_awaitable, ec));
          break;
        case OutKind::kClose:
          co_await c->ws.async_close(websocket::close_code::normal,
                                     redirect_error(use_awaitable, ec));
          break;
      }
    }
  }

  // Frames that are not JSON objects get no answer. Otherwise the reply echoes the req_id with
  // errcode 0 and "ok", and the scripts below change it.
  void answer_request(const std::shared_ptr<Conn>& c, const WeComFrameRecord& r) {
    if (!r.frame.is_object()) return;
    const std::string cmd = r.cmd();
    json reply = {{"headers", {{"req_id", r.req_id()}}}, {"errcode", 0}, {"errmsg", "ok"}};
    {
      std::lock_guard lock(mutex);
      if (silent) return;
      // The subscribe is never held and never gets `answers` merged in. A missing `subscribe_msg`
      // removes "errmsg" altogether.
      if (cmd == "aibot_subscribe") {
        reply["errcode"] = subscribe_code;
        if (subscribe_msg) {
          reply["errmsg"] = *subscribe_msg;
        } else {
          reply.erase("errmsg");
        }
      } else {
        // A held request returns before the upload handling, so a held chunk is not stored.
        if (held.contains(cmd)) return;
        const json& body = r.frame.value("body", json::object());
        if (cmd == "aibot_upload_media_init") {
          // Upload ids count from one across all connections, e.g. "upload-1", then "upload-2".
          // The empty entry lets `upload_ids` list an upload that has no chunks yet.
          const std::string id = "upload-" + std::to_string(++uploads_started);
          uploads[id];
          reply["body"] = {{"upload_id", id}};
        } else if (cmd == "aibot_upload_media_chunk") {
          auto bytes = base64::decode_standard(body.value("base64_data", ""));
          // Undecodable base64 is stored as a marker text, and a missing upload id or index falls
          // back to "" or 0.
          uploads[body.value("upload_id", "")][body.value("chunk_index", std::uint64_t{0})] =
              bytes.value_or("<bad base64>");
        } else if (cmd == "aibot_upload_media_finish") {
          reply["body"] = {{"media_id", "media-of-" + body.value("upload_id", "")}};
        }
        // Each top-level member replaces the default's, e.g. {"errcode": 5} turns errcode 0 into
        // 5.
        if (auto it = answers.find(cmd); it != answers.end()) {
          for (auto& [k, v] : it->second.items()) reply[k] = v;
        }
      }
    }
    // Queued outside the lock; `enqueue` needs only the I/O thread.
    enqueue(c, {OutKind::kText, reply.dump()});
  }

  asio::awaitable<void> serve(std::shared_ptr<Conn> c) {
    beast::error_code ec;
    co_await c->ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                redirect_error(use_awaitable, ec));
    if (ec) co_return;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    // The upgrade request is read by hand so its target and headers can be recorded before the
    // WebSocket accept; a request that is not an upgrade ends the connection without any record.
    co_await http::async_read(c->ws.next_layer(), buffer, req, redirect_error(use_awaitable, ec));
    if (ec || !websocket::is_upgrade(req)) co_return;
    WeComHandshake hs;
    hs.target = std::string(req.target());
    for (const auto& f : req) hs.headers.emplace_back(f.name_string(), f.value());
    c->ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      {
        std::lock_guard lock(mutex);
        pongs.emplace_back(payload);
      }
      notify();
    });
    co_await c->ws.async_accept(req, redirect_error(use_awaitable, ec));
    if (ec) co_return;
    int number;
    {
      std::lock_guard lock(mutex);
      handshakes.push_back(std::move(hs));
      number = ++connections;
      ++open;
    }
    // `newest` is set only after the handshake counts, so pushes never go to a connection that is
    // still upgrading.
    newest = c;
    notify();
    asio::co_spawn(io, writer(c), asio::detached);

    for (;;) {
      beast::flat_buffer in;
      co_await c->ws.async_read(in, redirect_error(use_awaitable, ec));
      if (ec) break;
      WeComFrameRecord r;
      r.connection = number;
      r.text = beast::buffers_to_string(in.data());
      // With exceptions off, bad JSON yields a discarded value, which is stored as null. Binary
      // frames are parsed the same way.
      r.frame = json::parse(r.text, nullptr, false);
      if (r.frame.is_discarded()) r.frame = nullptr;
      // Recorded before it is answered: a client that got the answer finds it recorded.
      {
        std::lock_guard lock(mutex);
        frames.push_back(r);
      }
      notify();
      answer_request(c, r);
    }
    // Wakes the writer so it sees `ended` and returns.
    c->ended = true;
    c->wake.cancel();
    {
      std::lock_guard lock(mutex);
      --open;
      // Only a close frame from the client gives `closed`. Its code is 0 when the frame carried
      // none; a dropped socket records nothing.
      if (ec == websocket::error::closed) client_closes.push_back(c->ws.reason().code);
    }
    notify();
  }
};

// Writes the CA for `kHost` to a fresh temporary folder and loads the certificate and key into the
// TLS context. Port 0 lets the system pick a free port, which is read back. The I/O thread starts
// last.
FakeWeComServer::FakeWeComServer() : impl_(std::make_shared<Impl>()) {
  TestCertificate cert({kHost});
  std::string templ = (std::filesystem::temp_directory_path() / "vv-fake-wecom-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("fake WeCom: mkdtemp");
  impl_->cert_dir = templ;
  impl_->ca_file = impl_->cert_dir / "ca.pem";
  cert.write_pem(impl_->ca_file);
  SSL_CTX* ctx = impl_->ssl.native_handle();
  if (SSL_CTX_use_certificate(ctx, cert.cert) != 1 || SSL_CTX_use_PrivateKey(ctx, cert.key) != 1) {
    throw std::runtime_error("fake WeCom: TLS context");
  }
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// Stopping and joining first ensures no handler runs while the certificate folder is removed;
// removal errors are ignored.
FakeWeComServer::~FakeWeComServer() {
  impl_->io.stop();
  impl_->thread.join();
  std::error_code ec;
  std::filesystem::remove_all(impl_->cert_dir, ec);
}

std::uint16_t FakeWeComServer::port() const {
  return impl_->port;
}

std::filesystem::path FakeWeComServer::ca_file() const {
  return impl_->ca_file;
}

net::WebSocketDialOptions FakeWeComServer::dial_options() const {
  net::WebSocketDialOptions o;
  // A client that dials the endpoint's host on port 443 reaches this port instead.
  o.connect_to[std::string(kHost) + ":443"] = impl_->port;
  o.ca_file = impl_->ca_file;
  return o;
}

void FakeWeComServer::set_subscribe_answer(std::int64_t errcode,
                                           std::optional<std::string> errmsg) {
  std::lock_guard lock(impl_->mutex);
  impl_->subscribe_code = errcode;
  impl_->subscribe_msg = std::move(errmsg);
}

// A new object replaces any earlier members for the command instead of merging with them.
void FakeWeComServer::set_answer(const std::string& cmd, json members) {
  std::lock_guard lock(impl_->mutex);
  if (members.is_null()) {
    impl_->answers.erase(cmd);
  } else {
    impl_->answers[cmd] = std::move(members);
  }
}

void FakeWeComServer::hold(const std::string& cmd, bool held) {
  std::lock_guard lock(impl_->mutex);
  if (held) {
    impl_->held.insert(cmd);
  } else {
    impl_->held.erase(cmd);
  }
}

void FakeWeComServer::set_silent(bool silent) {
  std::lock_guard lock(impl_->mutex);
  impl_->silent = silent;
}

void FakeWeComServer::stall_handshakes(bool stall) {
  std::lock_guard lock(impl_->mutex);
  impl_->stall = stall;
}

bool FakeWeComServer::push(const json& frame) {
  return push_text(frame.dump());
}

bool FakeWeComServer::push_text(std::string text) {
  return impl_->with_newest([impl = impl_.get(), text = std::move(text)](const auto& c) {
    impl->enqueue(c, {Impl::OutKind::kText, text});
  });
}

bool FakeWeComServer::push_binary(std::string bytes) {
  return impl_->with_newest([impl = impl_.get(), bytes = std::move(bytes)](const auto& c) {
    impl->enqueue(c, {Impl::OutKind::kBinary, bytes});
  });
}

bool FakeWeComServer::ping(std::string payload) {
  return impl_->with_newest([impl = impl_.get(), payload = std::move(payload)](const auto& c) {
    impl->enqueue(c, {Impl::OutKind::kPing, payload});
  });
}

// Queued behind frames already pending, so the close frame goes out after them.
bool FakeWeComServer::close() {
  return impl_->with_newest([impl = impl_.get()](const auto& c) {
    impl->enqueue(c, {Impl::OutKind::kClose, {}});
  });
}

bool FakeWeComServer::drop() {
  // Shuts the TCP socket at once, bypassing the queue. The read loop then ends with an error other
  // than `closed`, so `client_closes` gets nothing.
  return impl_->with_newest([](const auto& c) {
    beast::error_code ec;
    beast::get_lowest_layer(c->ws).close(ec);
  });
}

// Sent to the newest connection, whichever connection sent the request. It is pushed directly, so
// `hold` and `set_silent` do not stop it.
bool FakeWeComServer::answer(const std::string& req_id, json members) {
  json reply = {{"headers", {{"req_id", req_id}}}, {"errcode", 0}, {"errmsg", "ok"}};
  for (auto& [k, v] : members.items()) reply[k] = v;
  return push(reply);
}

json FakeWeComServer::text_callback(const std::string& req_id, const std::string& user,
                                    const std::string& content) {
  return {{"cmd", "aibot_msg_callback"},
          {"headers", {{"req_id", req_id}}},
          {"body",
           {{"msgid", "msg-" + req_id},
            {"msgtype", "text"},
            {"chattype", "single"},
            {"from", {{"userid", user}}},
            {"create_time", 1765000000},
            {"text", {{"content", content}}}}}};
}

std::vector<WeComFrameRecord> FakeWeComServer::frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}

// Copies every frame under the lock, then filters outside it.
std::vector<WeComFrameRecord> FakeWeComServer::frames_of(const std::string& cmd) const {
  std::vector<WeComFrameRecord> out;
  for (auto& r : frames()) {
    if (r.cmd() == cmd) out.push_back(std::move(r));
  }
  return out;
}

std::vector<WeComHandshake> FakeWeComServer::handshakes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->handshakes;
}

std::vector<std::string> FakeWeComServer::pongs() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pongs;
}

std::vector<int> FakeWeComServer::client_closes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->client_closes;
}

int FakeWeComServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

int FakeWeComServer::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open;
}

int FakeWeComServer::accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

// An unknown id gives an empty string, and missing indexes are skipped without a gap.
std::string FakeWeComServer::upload_bytes(const std::string& upload_id) const {
  std::lock_guard lock(impl_->mutex);
  std::string out;
  auto it = impl_->uploads.find(upload_id);
  if (it == impl_->uploads.end()) return out;
  for (const auto& [index, bytes] : it->second) out += bytes;
  return out;
}

std::vector<std::string> FakeWeComServer::upload_ids() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& [id, chunks] : impl_->uploads) out.push_back(id);
  return out;
}

// `ready` is checked again after each `notify`, until it holds or `limit` passes.
bool FakeWeComServer::wait(const std::function<bool()>& ready,
                           std::chrono::milliseconds limit) const {
  return impl_->wakeup.wait_until(ready, limit);
}

bool FakeWeComServer::wait_frames(const std::string& cmd, std::size_t count,
                                  std::chrono::milliseconds limit) const {
  return wait([&] { return frames_of(cmd).size() >= count; }, limit);
}

bool FakeWeComServer::wait_connections(int count, std::chrono::milliseconds limit) const {
  return wait([&] { return connections() >= count; }, limit);
}

}  // namespace vv::test_support
