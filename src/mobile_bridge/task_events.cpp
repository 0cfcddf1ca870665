/*
 * Turns the runtime's JSON events of an agent run into task events and delivers each one twice: at
 * once to the front end, and later to the relay through a bounded queue posted at a fixed tick. A
 * reader task drains the channel and appends to a shared queue. The pump posts the queue's head
 * once per tick and removes it only after the relay accepted it. The two share a mutex-guarded
 * queue, the time the channel closed, and a signal that wakes the pump at that close. A separate
 * call reads a session's task events from the relay after a given sequence.
 */
#include "mobile_bridge/task_events.hpp"

#include <chrono>
#include <deque>
#include <mutex>

#include "async/abortable.hpp"
#include "mobile_bridge/device_identity.hpp"
#include "mobile_bridge/relay_client.hpp"
#include "platform/clock.hpp"
#include "util/event_sink.hpp"
#include "util/uuid.hpp"

namespace vv::mobile_bridge {

namespace {

// Spacing of posts to the relay: at most one body every half second.
constexpr auto kTick = std::chrono::milliseconds(500);
// How long one post may take before it counts as failed and is tried again on a later tick.
constexpr auto kPostLimit = std::chrono::seconds(5);
// After the channel closes, how long the pump keeps trying to empty the queue.
constexpr auto kFlushLimit = std::chrono::seconds(10);

// Returns a pointer into the JSON rather than a copy, valid only while the object lives; null when
// the value is not an object, the key is missing, or the value is not a string.
const std::string* text_at(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Only these four item types have a display name; any other type gives null and so produces no
// task event.
const char* tool_name(const std::string& item_type) {
  if (item_type == "web_search") return "网页检索";
  if (item_type == "file_change") return "文件修改";
  if (item_type == "mcp_tool_call") return "外部工具";
  if (item_type == "command_execution") return "终端命令";
  return nullptr;
}

// Posts one body; false when the relay failed or did not answer within the limit. A request
// cut off by the limit is left to end on its own.
async::Task<bool> post_task_event(std::shared_ptr<account::AccountState> account,
                                  const std::string& path, const nlohmann::json& body) {
  // The request writes its result into shared storage, so the spawned task never points into this
  // frame and the value stays readable once the wait ends.
  auto posted = std::make_shared<bool>(false);
  auto request = async::spawn_abortable(
      *async::Runtime::current(),
      [](std::shared_ptr<account::AccountState> a, std::string p, nlohmann::json b,
         std::shared_ptr<bool> out) -> async::Task<void> {
        auto answer = co_await mobile_relay_request(*a, "POST", std::move(p), std::move(b));
        *out = answer.has_value();
      }(account, path, body, posted));
  // When the time limit is hit, the request is aborted and the body counts as not posted, so it
  // stays at the head of the queue.
  if (!co_await platform::with_time_limit(*account->clock, kPostLimit, request.wait())) {
    request.abort();
    co_return false;
  }
  co_return *posted;
}

}  // namespace

// Example: {"type":"item.completed","item":{"type":"web_search"}} becomes tool_finished with that
// tool's display name; "turn.started" becomes planning with an empty payload; an item event
// without a known item type, or any other event type, gives nothing.
std::optional<TaskEvent> task_event_of(const nlohmann::json& runtime_event) {
  const std::string* type = text_at(runtime_event, "type");
  if (type == nullptr) return std::nullopt;
  if (*type == "turn.started") return TaskEvent{"planning", nlohmann::json::object()};
  const bool started = *type == "item.started";
  if (!started && *type != "item.completed") return std::nullopt;
  auto item = runtime_event.find("item");
  const std::string* item_type = item == runtime_event.end() ? nullptr : text_at(*item, "type");
  const char* name = item_type ? tool_name(*item_type) : nullptr;
  if (name == nullptr) return std::nullopt;
  return TaskEvent{started ? "tool_started" : "tool_finished", nlohmann::json{{"toolName", name}}};
}

namespace {

// What the reader of the channel and the poster share; the mutex is held for one look or
// change, never across a wait.
struct PumpQueue {
  std::mutex mutex;
  std::deque<nlohmann::json> bodies;
  // Set once, by the reader, when the channel has ended; the pump's flush limit counts from this
  // time.
  std::optional<platform::Clock::SteadyTime> closed_at;
  // Set after closed_at, so a pump woken by it finds the time already recorded.
  async::Signal closed;
};

// Reads the channel to its end: every value as it arrives, so the front end hears of a step at
// once however long a post takes, and nothing waits for a tick in the channel.
async::Task<void> convert_events(std::shared_ptr<PumpQueue> queue,
                                 std::shared_ptr<account::AccountState> account,
                                 std::shared_ptr<state::AppState> state, std::string task_id,
                                 std::string lease_token, async::Receiver<nlohmann::json> events) {
  while (auto value = co_await events.recv()) {
    auto event = task_event_of(*value);
    if (!event) continue;
    // The event id is made here, once per event, so every retry of the same body carries the same
    // id.
    nlohmann::json body = {{"eventId", new_uuid_v4()},
                           {"kind", event->kind},
                           {"leaseToken", lease_token},
                           {"payload", event->payload}};
    if (state->app_handle != nullptr) {
      (void)state->app_handle->events().emit(
          "mobile_task_changed",
          nlohmann::json{{"kind", event->kind}, {"payload", event->payload}, {"taskId", task_id}});
    }
    std::lock_guard lock(queue->mutex);
    // Once 128 bodies are queued, later ones are dropped for the relay, although the front end has
    // already been told.
    if (queue->bodies.size() < kTaskEventQueueLimit) queue->bodies.push_back(std::move(body));
  }
  {
    std::lock_guard lock(queue->mutex);
    // The close time is stored under the same mutex the pump reads it with, before the signal is
    // set.
    queue->closed_at = account->clock->steady_now();
  }
  queue->closed.set();
}

}  // namespace

async::Task<void> pump_task_events(std::shared_ptr<account::AccountState> account,
                                   std::shared_ptr<state::AppState> state, std::string task_id,
                                   std::string lease_token,
                                   async::Receiver<nlohmann::json> events) {
  platform::Clock& clock = *account->clock;
  const std::string path = "/tasks/" + encode_path_segment(task_id) + "/events";
  auto queue = std::make_shared<PumpQueue>();
  // Aborts the reader whenever this frame ends, including when the pump itself is aborted, so the
  // reader never outlives the task that consumes its queue.
  struct AbortOnExit {
    async::TaskHandle reader;
    ~AbortOnExit() { reader.abort(); }
  } reader{async::spawn_abortable(*async::Runtime::current(),
                                  convert_events(queue, account, std::move(state), task_id,
                                                 std::move(lease_token), std::move(events)))};
  auto next_tick = clock.steady_now();
  for (;;) {
    std::optional<nlohmann::json> head;
    {
      std::lock_guard lock(queue->mutex);
      // Ends the pump once the channel has closed and either the queue is empty or more than 10
      // seconds have passed since the close; until then retries go on.
      if (queue->closed_at &&
          (queue->bodies.empty() || clock.steady_now() - *queue->closed_at > kFlushLimit)) {
        break;
      }
      // The head is copied, not removed, so a failed post leaves it in place for the next tick.
      if (!queue->bodies.empty()) head = queue->bodies.front();
    }
    const auto now = clock.steady_now();
    // next_tick starts at the current time, so the first tick comes at once; between ticks the
    // pump waits out the rest of the interval.
    if (now < next_tick) {
      // Woken early only by the channel's end, which may end the pump.
      (void)co_await platform::with_time_limit(clock, next_tick - now, queue->closed.wait());
      continue;
    }
    // A tick; the ones missed while a post was out are skipped.
    next_tick += kTick;
    // Example: next_tick is t+0.5 s and a post ends at t+3 s; adding 0.5 s gives t+1 s, still in
    // the past, so the next tick becomes t+3.5 s rather than a burst of catch-up posts.
    if (next_tick <= now) next_tick = now + kTick;
    // A tick with an empty queue passes without a post.
    if (head && co_await post_task_event(account, path, *head)) {
      std::lock_guard lock(queue->mutex);
      // Only the front is removed; the reader only appends, so the front is still the body that
      // was just posted.
      queue->bodies.pop_front();
    }
  }
}

async::Task<std::expected<nlohmann::json, MobileBridgeError>> mobile_bridge_task_events(
    std::shared_ptr<account::AccountState> account, std::string session_id,
    std::uint64_t after_seq) {
  // The session id is checked before it becomes part of the relay path; after_seq goes into the
  // query as a decimal number.
  if (auto valid = validate_bridge_identifier(session_id); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  co_return co_await mobile_relay_request(*account, "GET",
                                          "/sessions/" + encode_path_segment(session_id) +
                                              "/task-events?afterSeq=" + std::to_string(after_seq),
                                          std::nullopt);
}

}  // namespace vv::mobile_bridge
