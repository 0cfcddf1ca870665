// The inbound side of the WeChat channel in direct mode: the long poll of the iLink
// "getupdates" endpoint, one request in flight at a time, each answer's batch delivered to the
// inbound queue before the next request.
//
// Network and server errors never end the loop (they are logged and retried after a pause);
// only the stop flag and a closed inbound queue do. Only a well-formed batch ("ret" and
// "errcode" absent or the integer 0, "msgs" a list) is followed by the next poll at once; any
// other answer comes back as fast as the server likes, so it is followed by a pause (an
// expired session, -14 as a number or as text, by a longer one). A stop request ends a request in
// flight and any pause at once, so the loop returns within about a second of it. Runs inside the
// channel's `listen` task; the channel's clock times the pauses.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "async/task.hpp"
#include "gateway/channel.hpp"
#include "gateway/wechat/wechat_delivery.hpp"

namespace vv::gateway::wechat {

// The time limit of one long poll.
inline constexpr std::chrono::seconds kGetUpdatesTimeout{38};

// Polls until the stop flag is set or the inbound queue is closed; always succeeds.
[[nodiscard]] async::Task<Channel::Result> run_wechat_direct_poll(ListenContext context);

}  // namespace vv::gateway::wechat
