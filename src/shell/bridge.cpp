/*
 * Starts the bridge on loopback: it binds the listener, subscribes to the bus so each event is
 * queued on every lane with listeners, then spawns the accept loop and runs the first lane.
 */
#include "shell/bridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "shell/bridge_impl.hpp"

namespace vv::shell {

Bridge::Bridge(BridgeOptions options, const AssetSet& assets, EventBus& bus, CallHandler on_call)
    : impl_(std::make_shared<Impl>(std::move(options), assets, bus, std::move(on_call))) {}

Bridge::~Bridge() {
  stop();
}

std::expected<void, std::string> Bridge::start() {
  auto& b = *impl_;
  // A running first lane means start already succeeded, so a repeat call returns success without
  // binding again.
  if (b.lanes.front()->thread.joinable()) return {};
  try {
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), b.options.port);
    b.acceptor.open(endpoint.protocol());
    b.acceptor.set_option(tcp::acceptor::reuse_address(true));
    b.acceptor.bind(endpoint);
    b.acceptor.listen();
    // Read back so that port 0 reports the port the system chose.
    b.port = b.acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    beast::error_code ec;
    // Closed so a failed start leaves no half-open acceptor.
    b.acceptor.close(ec);
    return std::unexpected(std::string("cannot listen on 127.0.0.1: ") + e.what());
  }

  // Holding only a weak pointer, the listener keeps nothing alive and does nothing once the state
  // is gone.
  std::weak_ptr<Impl> weak = impl_;
  b.listener = b.bus.listen([weak](const BusEvent& event) {
    auto bridge = weak.lock();
    if (!bridge) return;
    auto frame = std::make_shared<const std::string>(event.frame);
    for (const auto& lane : bridge->lanes) {
      if (lane->listeners == 0) continue;
      bool first;
      {
        std::lock_guard lock(lane->events_mutex);
        first = lane->events_waiting.empty();
        lane->events_waiting.push_back(frame);
      }
      // Only a push onto an empty queue posts a drain, so a burst costs one post per lane.
      if (first) {
        asio::post(lane->ioc, [weak, l = lane.get()] {
          if (auto self = weak.lock()) Impl::take_events(*l);
        });
      }
    }
  });

  asio::co_spawn(b.ioc, Impl::accept_loop(&b), asio::detached);
  Impl::start_lane(*b.lanes.front());
  return {};
}

std::uint16_t Bridge::port() const {
  return impl_->port;
}

const std::string& Bridge::token() const {
  return impl_->token;
}

}  // namespace vv::shell
