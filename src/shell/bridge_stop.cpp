// The stop sequence: no more connections, queued frames get a grace period, then every socket
// left is cut off and the lanes end.
#include <boost/asio/post.hpp>

#include "shell/bridge_impl.hpp"

namespace vv::shell {

// On the first lane: no more connections; each lane then closes its own sockets.
void Bridge::Impl::begin_stop() {
  stopping = true;
  beast::error_code ec;
  acceptor.close(ec);
  for (auto* s : http_streams) s->close(ec);
  for (const auto& lane : lanes) {
    asio::post(lane->ioc, [this, l = lane.get()] { stop_lane(*l); });
  }
}

// Queued frames get the grace period to go out; then every socket left is cut off.
void Bridge::Impl::stop_lane(Lane& lane) {
  lane.stopping = true;
  lane.keep.reset();
  for (const auto& s : lane.sessions) s->close_gracefully();
  lane.stop_timer.expires_after(kStopGrace);
  lane.stop_timer.async_wait([this, &lane](beast::error_code wait_ec) {
    if (wait_ec) return;
    beast::error_code ignored;
    if (&lane.ioc == &ioc) {
      for (auto* s : http_streams) s->close(ignored);
    }
    for (const auto& s : lane.sessions) s->abort();
  });
  maybe_finish_stop(lane);
}

void Bridge::Impl::maybe_finish_stop(Lane& lane) {
  if (!lane.stopping || !lane.sessions.empty()) return;
  if (&lane.ioc == &ioc && !http_streams.empty()) return;
  lane.stop_timer.cancel();
}

void Bridge::stop() {
  auto& b = *impl_;
  if (!b.lanes.front()->thread.joinable()) return;
  if (b.listener) {
    b.bus.unlisten(*b.listener);
    b.listener.reset();
  }
  asio::post(b.ioc, [&b] { b.begin_stop(); });
  // The first lane starts the others: once it has ended, no thread is added.
  for (const auto& lane : b.lanes) {
    if (lane->thread.joinable()) lane->thread.join();
  }
}

}  // namespace vv::shell
