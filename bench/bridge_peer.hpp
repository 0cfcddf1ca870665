// One WebSocket client of a bridge for benchmarks: every call waits for its answer, and the
// socket takes no events.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <string>

#include "bench_page.hpp"

namespace vv::bench {

class BridgePeer {
 public:
  BridgePeer(std::uint16_t port, const std::string& token) {
    open_page(ws_, port, token, "/ws?events=0");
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
