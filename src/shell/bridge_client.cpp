// The command-line client of a running instance (see bridge_client.hpp).
#include "shell/bridge_client.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/system/system_error.hpp>
#include <ostream>
#include <string>

#include "platform/socket_owner.hpp"
#include "shell/bridge.hpp"
#include "shell/bridge_file.hpp"
#include "util/json/writer.hpp"

namespace vv::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

// How an events stream ended.
enum class End { kNone, kInstanceClosed, kDropped, kLost };

// One WebSocket to the running instance; every operation runs to its end on the calling
// thread.
class ClientConnection {
 public:
  std::expected<void, std::string> open(bool events) {
    auto file = bridge_file_path();
    if (!file) return std::unexpected(file.error());
    auto endpoint = read_bridge_file(*file);
    if (!endpoint) return std::unexpected(endpoint.error());
    if (!bridge_owner_alive(*endpoint)) {
      return std::unexpected("velmora-work is not running (stale " + file->string() + ")");
    }
    const std::string token = endpoint->token;
    ws_.set_option(websocket::stream_base::decorator(
        [token](websocket::request_type& req) { req.set(kBridgeTokenHeader, token); }));
    ws_.read_message_max(256u << 20);
    const auto port = endpoint->port;
    auto fail = [port](const std::string& why) {
      return std::unexpected("cannot reach velmora-work on port " + std::to_string(port) + ": " +
                             why);
    };
    auto connected = run([&]() -> asio::awaitable<void> {
      co_await ws_.next_layer().async_connect(
          tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), use_awaitable);
    }());
    if (!connected) return fail(connected.error());
    // A call and its answer: neither waits for the other side's delayed acknowledgement.
    beast::error_code nodelay_ec;
    ws_.next_layer().set_option(tcp::no_delay(true), nodelay_ec);
    // Any local user can bind a port that a dead instance left free: the token goes only to
    // a socket of this user.
    auto owner = platform::peer_socket_owner(ws_.next_layer().native_handle());
    if (!owner || *owner != ::getuid()) {
      beast::error_code ec;
      ws_.next_layer().close(ec);
      return fail("the listener does not belong to this user; nothing was sent");
    }
    auto handshake = run([&]() -> asio::awaitable<void> {
      co_await ws_.async_handshake("127.0.0.1:" + std::to_string(port),
                                   events ? "/ws" : "/ws?events=0", use_awaitable);
    }());
    if (!handshake) return fail(handshake.error());
    return {};
  }

  std::expected<void, std::string> send(const std::string& text) {
    return run([&]() -> asio::awaitable<void> {
      ws_.text(true);
      co_await ws_.async_write(asio::buffer(text), use_awaitable);
    }());
  }

  // The next frame, keys in the order they came; empty once the connection is gone (`end`
  // then says how).
  std::optional<nlohmann::ordered_json> next() {
    beast::flat_buffer buffer;
    auto read =
        run([&]() -> asio::awaitable<void> { co_await ws_.async_read(buffer, use_awaitable); }());
    if (!read) {
      end_detail_ = read.error();
      if (ws_.reason().code == websocket::close_code::policy_error) {
        end_ = End::kDropped;
        end_detail_ = std::string(ws_.reason().reason.c_str());
      } else if (ws_.reason().code != websocket::close_code::none) {
        end_ = End::kInstanceClosed;
      } else {
        end_ = End::kLost;
      }
      return std::nullopt;
    }
    return nlohmann::ordered_json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
  }

  End end() const { return end_; }
  const std::string& end_detail() const { return end_detail_; }

 private:
  // Runs one operation to its end. The lambdas handed in are called in the same full
  // expression, so what they capture outlives the operation.
  [[nodiscard]] std::expected<void, std::string> run(asio::awaitable<void> op) {
    std::exception_ptr failure;
    asio::co_spawn(ioc_, std::move(op), [&](std::exception_ptr e) { failure = e; });
    ioc_.restart();
    ioc_.run();
    if (!failure) return {};
    try {
      std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
      // Its what() carries the library's source location; the user wants the reason.
      return std::unexpected(e.code().message());
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }

  asio::io_context ioc_{1};
  websocket::stream<tcp::socket> ws_{ioc_};
  End end_ = End::kNone;
  std::string end_detail_;
};

// The exit code of a mistake in the command line, as the other usage errors.
constexpr int kUsageError = 2;

std::string compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string error_text(const nlohmann::ordered_json& error) {
  return error.is_string() ? error.get<std::string>() : compact(error);
}

}  // namespace

int run_call_client(const std::string& command, const std::optional<std::string>& json_args,
                    const std::string& window, std::ostream& out, std::ostream& err) {
  nlohmann::json args = nlohmann::json::object();
  if (json_args) {
    auto parsed = json::parse(*json_args);
    if (!parsed) {
      err << "arguments are not valid JSON: " << *json_args << "\n";
      return kUsageError;
    }
    args = std::move(*parsed);
    if (!args.is_object()) {
      err << "arguments must be a JSON object\n";
      return kUsageError;
    }
  }
  ClientConnection connection;
  if (auto opened = connection.open(false); !opened) {
    err << opened.error() << "\n";
    return 1;
  }
  auto sent = connection.send(json::dump(
      {{"type", "call"}, {"id", 1}, {"cmd", command}, {"args", args}, {"window", window}}));
  if (!sent) {
    err << "connection to velmora-work failed: " << sent.error() << "\n";
    return 1;
  }
  while (auto frame = connection.next()) {
    if (!frame->is_object()) continue;
    auto type = frame->find("type");
    if (type == frame->end() || *type != "reply" || (*frame)["id"] != 1) continue;
    if ((*frame)["ok"] == true) {
      out << compact((*frame)["value"]) << "\n";
      return 0;
    }
    err << error_text((*frame)["error"]) << "\n";
    return 1;
  }
  err << "velmora-work closed the connection before it answered\n";
  return 1;
}

int run_events_client(std::ostream& out, std::ostream& err) {
  ClientConnection connection;
  if (auto opened = connection.open(true); !opened) {
    err << opened.error() << "\n";
    return 1;
  }
  while (auto frame = connection.next()) {
    if (!frame->is_object()) continue;
    auto type = frame->find("type");
    if (type == frame->end() || *type != "event") continue;
    auto name = frame->find("event");
    out << (name != frame->end() && name->is_string() ? name->get<std::string>() : std::string())
        << "\t" << compact((*frame)["payload"]) << std::endl;
  }
  switch (connection.end()) {
    case End::kInstanceClosed:
      return 0;
    case End::kDropped:
      err << "velmora-work dropped this listener: " << connection.end_detail() << "\n";
      return 1;
    default:
      err << "connection to velmora-work lost: " << connection.end_detail() << "\n";
      return 1;
  }
}

}  // namespace vv::shell
