#include "shell/bridge_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <ostream>

#include "shell/bridge_file.hpp"
#include "util/json/writer.hpp"

namespace vv::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class Connection {
 public:
  std::expected<void, std::string> open(bool events) {
    auto file = bridge_file_path();
    if (!file) return std::unexpected(file.error());
    auto endpoint = read_bridge_file(*file);
    if (!endpoint) return std::unexpected(endpoint.error());
    try {
      ws_.next_layer().connect(
          tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), endpoint->port));
      const std::string token = endpoint->token;
      ws_.set_option(websocket::stream_base::decorator(
          [token](websocket::request_type& req) { req.set("X-Velmora-Token", token); }));
      ws_.read_message_max(256u << 20);
      ws_.handshake("127.0.0.1:" + std::to_string(endpoint->port), events ? "/ws" : "/ws?events=0");
    } catch (const std::exception& e) {
      return std::unexpected("cannot reach velmora-work on port " + std::to_string(endpoint->port) +
                             ": " + e.what());
    }
    return {};
  }

  void send(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }

  // The next frame, keys in the order they came; empty when the instance closed the
  // connection.
  std::optional<nlohmann::ordered_json> next() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    return nlohmann::ordered_json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
  }

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
};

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
    args = nlohmann::json::parse(*json_args, nullptr, false);
    if (args.is_discarded()) {
      err << "arguments are not valid JSON: " << *json_args << "\n";
      return 1;
    }
    if (!args.is_object()) {
      err << "arguments must be a JSON object\n";
      return 1;
    }
  }
  Connection connection;
  if (auto opened = connection.open(false); !opened) {
    err << opened.error() << "\n";
    return 1;
  }
  try {
    connection.send(json::dump(
        {{"type", "call"}, {"id", 1}, {"cmd", command}, {"args", args}, {"window", window}}));
    while (auto frame = connection.next()) {
      if (!frame->is_object() || frame->value("type", "") != "reply" || (*frame)["id"] != 1) {
        continue;
      }
      if (frame->value("ok", false)) {
        out << compact((*frame)["value"]) << "\n";
        return 0;
      }
      err << error_text((*frame)["error"]) << "\n";
      return 1;
    }
  } catch (const std::exception& e) {
    err << "connection to velmora-work failed: " << e.what() << "\n";
    return 1;
  }
  err << "velmora-work closed the connection before it answered\n";
  return 1;
}

int run_events_client(std::ostream& out, std::ostream& err) {
  Connection connection;
  if (auto opened = connection.open(true); !opened) {
    err << opened.error() << "\n";
    return 1;
  }
  while (auto frame = connection.next()) {
    if (!frame->is_object() || frame->value("type", "") != "event") continue;
    out << frame->value("event", std::string()) << "\t" << compact((*frame)["payload"])
        << std::endl;
  }
  return 0;
}

}  // namespace vv::shell
