// The watch on a turn's model provider where the runtime keeps none.
//
// The runtime gives up a provider it cannot reach after its retries, and an answer's stream
// that stops after its idle limit, but it waits without end for the answer to a request the
// provider accepted and never answered: the turn would stay busy and the session refuse every
// later message. `ProviderWatch` follows what the runtime reports of a turn: every report is a
// sign that it is working; while an item is open (a command runs, a message streams) or the
// user is asked, the runtime is busy on its own; otherwise it is waiting for the provider, and
// when that wait passes the limit with nothing heard the turn ends with
// `provider_silence_text`. A retry notice counts as a sign and abandons the items of the try
// it ends. Plain values: the owner guards them (the route's lock, the run's progress lock).
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "async/task.hpp"

namespace vv::codex_runtime {

struct CodexRuntime;
struct TurnIdentity;

// How long an interactive turn may wait for its provider with nothing heard.
inline constexpr async::Duration kProviderSilenceLimit = std::chrono::seconds(90);

class ProviderWatch {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // Starts (or starts again) the wait at `now`; a watch that is not armed never fires.
  void arm(Time now);
  void disarm() { armed_ = false; }
  void on_sign(Time now) { last_sign_ = now; }
  void item_started(std::string id, Time now);
  void item_completed(const std::string& id, Time now);
  // The try ended and the runtime tries again: its open items will not complete.
  void retrying(Time now);
  // Armed, no item open and nothing heard for `limit`.
  bool silent(Time now, async::Duration limit) const;

 private:
  bool armed_ = false;
  Time last_sign_{};
  std::set<std::string> open_items_;
};

// "the model provider did not answer within N seconds"
std::string provider_silence_text(async::Duration limit);

// What an app-server notification about the watched turn's thread tells the watch.
void note_app_server_notification(ProviderWatch& watch, std::string_view method,
                                  const nlohmann::json& params, ProviderWatch::Time now);

// What an event line of a headless run tells the watch (armed by "turn.started").
void note_exec_event(ProviderWatch& watch, const nlohmann::json& event, ProviderWatch::Time now);

// Runs until the thread's route no longer belongs to `identity`. When the turn has waited for
// its provider past `runtime.provider_silence_limit` (the user's pending approvals excepted),
// it takes the route, interrupts the turn on the runtime (the safety stop when that does not
// settle, as for a cancel) and then ends the turn's events with one error event saying the
// provider did not answer. Spawned once the route is installed.
[[nodiscard]] async::Task<void> watch_turn_provider(CodexRuntime runtime, std::string thread_id,
                                                    TurnIdentity identity);

}  // namespace vv::codex_runtime
