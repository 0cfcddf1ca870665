// Lane placement: which thread serves an admitted WebSocket, and events to every lane.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "platform/unique_fd.hpp"
#include "shell/bridge_impl.hpp"

namespace vv::shell {

// The lane with the fewest sockets; the first one on a tie, so a single socket stays on the
// thread that accepted it.
Bridge::Impl::Lane& Bridge::Impl::quietest_lane() {
  Lane* best = lanes.front().get();
  for (const auto& lane : lanes) {
    if (lane->load < best->load) best = lane.get();
  }
  return *best;
}

// The first lane runs while its acceptor does; the others start with their first socket
// (a thread costs the program's start time) and then wait for sockets until the bridge stops.
void Bridge::Impl::start_lane(Lane& lane) {
  if (lane.thread.joinable()) return;
  lane.keep.emplace(lane.ioc.get_executor());
  lane.thread =
      start_server_thread(lane.ioc, "vv-bridge", kBridgeLogTarget, "Bridge handler failed: ");
}

// Moves an admitted WebSocket to its lane, where it stays until it ends.
void Bridge::Impl::place_session(tcp::socket stream, BridgeRequest request, bool events) {
  Lane& lane = quietest_lane();
  // The first lane's thread is the owner's to start; this runs on it.
  if (&lane != lanes.front().get()) start_lane(lane);
  ++lane.load;
  if (events) ++lane.listeners;
  beast::error_code ec;
  std::optional<tcp::socket> moved;
  if (&lane.ioc == &ioc) {
    moved.emplace(std::move(stream));
  } else {
    platform::UniqueFd fd(stream.release(ec));
    if (!ec) {
      moved.emplace(lane.ioc);
      if (moved->assign(tcp::v4(), fd.get(), ec); ec) {
        moved.reset();
      } else {
        fd.release();
      }
    }
  }
  asio::post(lane.ioc, [this, &lane, moved = std::move(moved), request = std::move(request),
                        events]() mutable {
    auto session =
        moved ? std::make_shared<WsSession>(*this, lane, std::move(*moved), events) : nullptr;
    if (!session || lane.stopping) {
      --lane.load;
      if (events) --lane.listeners;
      --admitted;
      if (session) {
        beast::error_code ignored;
        session->out().next_layer().close(ignored);
      }
      return;
    }
    lane.sessions.insert(session);
    asio::co_spawn(lane.ioc, WsSession::run(session, std::move(request)), asio::detached);
  });
}

void Bridge::Impl::take_events(Lane& lane) {
  std::vector<std::shared_ptr<const std::string>> frames;
  {
    std::lock_guard lock(lane.events_mutex);
    frames.swap(lane.events_waiting);
  }
  for (const auto& frame : frames) {
    for (const auto& s : lane.sessions) {
      if (s->wants_events) s->enqueue(frame);
    }
  }
}

}  // namespace vv::shell
