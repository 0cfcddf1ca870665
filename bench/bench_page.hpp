// A page's WebSocket connection to the loopback bridge for benchmarks: connect to 127.0.0.1,
// send the per-run token and open `target` ("/ws" for every event, "/ws?events=0" for none).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <string>

#include "shell/bridge.hpp"

namespace vv::bench {

inline void open_page(boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& ws,
                      std::uint16_t port, const std::string& token, const std::string& target) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  ws.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  ws.set_option(websocket::stream_base::decorator(
      [token](websocket::request_type& req) { req.set(shell::kBridgeTokenHeader, token); }));
  ws.handshake("127.0.0.1:" + std::to_string(port), target);
}

}  // namespace vv::bench
