// One WebSocket client of a bridge for benchmarks: every call waits for its answer, and the
// socket takes no events.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <string>

#include "shell/bridge.hpp"

namespace vv::bench {

class BridgePeer {
 public:
  BridgePeer(std::uint16_t port, const std::string& token) {
    namespace websocket = boost::beast::websocket;
    using tcp = boost::asio::ip::tcp;
    ws_.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port));
    ws_.set_option(websocket::stream_base::decorator(
        [token](websocket::request_type& req) { req.set(shell::kBridgeTokenHeader, token); }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws?events=0");
    ws_.text(true);
  }
  // Sends one frame and reads the answer, which stays in `last()`.
  void round_trip(const std::string& frame) {
    ws_.write(boost::asio::buffer(frame));
    buffer_.clear();
    ws_.read(buffer_);
  }
  std::string last() const { return boost::beast::buffers_to_string(buffer_.data()); }

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{ioc_};
  boost::beast::flat_buffer buffer_;
};

}  // namespace vv::bench
