/*
 * Serves a small in-memory model of the mobile relay from one fake HTTPS server, with every route
 * under the "/api/mobile" prefix. Each request enters answer(). It tries a scripted handler first,
 * then the attachment routes, then the task routes, then the session, pairing and other fixed
 * routes, and ends in a 404. Sessions, messages, turns, tasks and their recorded events live in
 * members guarded by mutex_, which the test-side setters and the server's handler share. Helpers
 * that take mutex_ themselves are called with it released, because std::mutex is not recursive;
 * find and find_task instead expect the caller to hold it.
 */
#include "support/fake_relay.hpp"

#include <algorithm>

#include "mobile_bridge/relay_client.hpp"
#include "util/uuid.hpp"

namespace vv::test_support {

using nlohmann::json;

namespace {

// Every relay path starts with this prefix. The scripts_ keys and requests_to add it, and the
// routing strips it before splitting.
constexpr std::string_view kBase = "/api/mobile";
// Page size for both the session listing and the message listing.
constexpr std::size_t kPage = 100;

FakeResponse ok(const json& body) {
  return FakeResponse::json(200, body.dump());
}

// Splits on '/' and drops empty segments. For example, "/sessions/a%2Fb/messages" gives
// {"sessions", "a%2Fb", "messages"}, and leading, trailing or doubled slashes add nothing. A
// percent-encoded id stays whole and is decoded by the callers.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The <= lets a last segment with no trailing slash be taken: end becomes path.size(), then
  // start moves past it and the loop stops.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

// One prefix route for any method sends every path below the prefix to answer(); the server is
// made for HTTPS under the relay host name.
FakeRelay::FakeRelay()
    : server_(std::make_unique<FakeHttpServer>(
          FakeServerOptions::https({std::string(mobile_bridge::kRelayHost)}))) {
  server_->route_prefix("*", std::string(kBase) + "/",
                        [this](const FakeRequest& r) { return answer(r); });
}

FakeRelay::~FakeRelay() {
  server_->stop();
}

// A client built from these options connects to "<relay host>:8443" at the fake server's local
// port and verifies against the server's test CA file, so the relay URL used by the code under
// test needs no change.
net::HttpClientOptions FakeRelay::client_options() const {
  net::HttpClientOptions o;
  o.connect_to[std::string(mobile_bridge::kRelayHost) + ":8443"] = server_->port();
  o.ca_file = server_->ca_file();
  return o;
}

// A new session has no messages and no active turn. Duplicate ids are not rejected, and find then
// only ever sees the first of them.
void FakeRelay::add_session(std::string id, std::string title) {
  std::lock_guard lock(mutex_);
  sessions_.push_back(Session{std::move(id), std::move(title), {}, std::nullopt});
}

void FakeRelay::remove_session(const std::string& id) {
  std::lock_guard lock(mutex_);
  std::erase_if(sessions_, [&](const Session& s) { return s.id == id; });
}

// Numbers come from one counter shared by all sessions, starting at 1, so a session's numbers rise
// but may have gaps. For example, messages added to A, B, A get 1, 2, 3, and A holds 1 and 3.
// Callers hold mutex_.
std::uint64_t FakeRelay::append(Session& session, RelayMessageRecord message) {
  message.seq = next_seq_++;
  session.messages.push_back(std::move(message));
  return session.messages.back().seq;
}

std::uint64_t FakeRelay::add_message(const std::string& session_id, std::string id,
                                     std::string role, std::string content, std::string origin) {
  std::lock_guard lock(mutex_);
  Session* s = find(session_id);
  // 0 is never a real number, since next_seq_ starts at 1, so it tells the caller the session does
  // not exist.
  if (s == nullptr) return 0;
  return append(*s, {std::move(id), std::move(role), std::move(content), std::move(origin), 0});
}

// Returns a copy that stays valid after the lock is released; an unknown session gives an empty
// list.
std::vector<RelayMessageRecord> FakeRelay::messages(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& s : sessions_) {
    if (s.id == session_id) return s.messages;
  }
  return {};
}

std::vector<std::string> FakeRelay::session_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& s : sessions_) out.push_back(s.id);
  return out;
}

void FakeRelay::set_active_turn(const std::string& session_id, std::optional<std::string> turn) {
  std::lock_guard lock(mutex_);
  // An unknown session is ignored; passing std::nullopt clears the turn.
  if (Session* s = find(session_id)) s->active_turn = std::move(turn);
}

std::vector<RelayTurnEvent> FakeRelay::turn_events() const {
  std::lock_guard lock(mutex_);
  return turn_events_;
}

void FakeRelay::script(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  // The key joins the method and the full path with one space, the same form answer() builds from
  // the request. The path given here is relative to the prefix, so ("GET", "/sessions") matches
  // "GET /api/mobile/sessions".
  scripts_[method + " " + std::string(kBase) + path] = std::move(handler);
}

void FakeRelay::script(std::string method, std::string path, FakeResponse response) {
  // The response is copied into the handler and returned for every matching request until unscript
  // is called.
  script(std::move(method), std::move(path), [response](const FakeRequest&) { return response; });
}

void FakeRelay::unscript(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  scripts_.erase(method + " " + std::string(kBase) + path);
}

std::vector<FakeRequest> FakeRelay::requests_to(std::string_view method,
                                                std::string_view path) const {
  std::vector<FakeRequest> out;
  // Method and path are matched by equality once the prefix is added, so a deeper path does not
  // match.
  const std::string full = std::string(kBase) + std::string(path);
  for (auto& r : server_->requests()) {
    if (r.method == method && r.path == full) out.push_back(std::move(r));
  }
  return out;
}

// Returns a pointer into sessions_, usable only while mutex_ is held and sessions_ is unchanged.
FakeRelay::Session* FakeRelay::find(const std::string& id) {
  for (auto& s : sessions_) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

FakeResponse FakeRelay::answer(const FakeRequest& request) {
  // The scripted handler is copied out and run after the lock is released, so it may call this
  // relay's own methods without deadlocking on the non-recursive mutex.
  Handler scripted;
  {
    std::lock_guard lock(mutex_);
    auto it = scripts_.find(request.method + " " + request.path);
    if (it != scripts_.end()) scripted = it->second;
  }
  if (scripted) return scripted(request);
  // Attachment routes are tried before the split. Otherwise "POST /tasks/{id}/attachments" would
  // reach task_call, which returns nullopt for that action and lets the request fall through to
  // the 404.
  if (auto attachment = attachment_call(request)) return *attachment;

  const auto parts = split_path(request.path.substr(kBase.size()));
  const std::string& m = request.method;
  // A request for the prefix itself, such as "/api/mobile/", splits into nothing and gets a 404.
  if (parts.empty()) return FakeResponse::text(404, "gone");
  const std::string& head = parts[0];
  // Task routes come before the session routes because "/sessions/{id}/task-events" also starts
  // with "sessions" and would otherwise reach session_call.
  if (auto tasks = task_call(request, parts)) return *tasks;
  if (head == "sessions" && parts.size() == 1 && m == "GET") return sessions_page(request);
  if (head == "sessions" && parts.size() >= 2) {
    std::string rest;
    // rest keeps the segments after the id. For example, "/sessions/s1/turns/t1/heartbeat" gives
    // "/turns/t1/heartbeat", and a path with only the id gives an empty rest.
    for (std::size_t i = 2; i < parts.size(); ++i) rest += "/" + parts[i];
    return session_call(request, rest);
  }
  // Pairing, devices, links, signals and changes answer fixed bodies and keep no state.
  if (head == "pairings" && parts.size() == 1 && m == "POST") {
    return ok({{"code", "482913"}, {"pairingId", "7d0e4c1a-2b3f-4a5e-9c8d-1f2e3d4c5b6a"}});
  }
  if (head == "pairings" && parts.size() == 2 && m == "GET") return ok({{"status", "pending"}});
  if (head == "devices" && m == "GET") return ok({{"devices", json::array()}});
  if (head == "links" && parts.size() == 3 && m == "DELETE") return ok({{"ok", true}});
  if (head == "signals" && m == "POST") return ok({{"ok", true}});
  if (head == "signals" && m == "GET") return ok({{"signals", json::array()}});
  if (head == "changes" && m == "GET") return ok({{"changes", json::array()}});
  return FakeResponse::text(404, "gone");
}

// Each item's cursor is "c" plus its index, and "before=cN" starts the next page at N + 1. With
// 250 sessions, the first page holds indices 0 to 99, the page asked with before=c99 holds 100 to
// 199, and the next holds 200 to 249. The first character of the value is dropped unread.
FakeResponse FakeRelay::sessions_page(const FakeRequest& request) {
  std::lock_guard lock(mutex_);
  std::size_t start = 0;
  if (auto before = query_value(request.target, "before")) {
    start = std::stoul(before->substr(1)) + 1;
  }
  json items = json::array();
  for (std::size_t i = start; i < sessions_.size() && items.size() < kPage; ++i) {
    items.push_back({{"cursor", "c" + std::to_string(i)},
                     {"id", sessions_[i].id},
                     {"title", sessions_[i].title}});
  }
  return ok({{"sessions", items}});
}

FakeResponse FakeRelay::session_call(const FakeRequest& request, const std::string& rest) {
  // The session id is taken again from the path and percent-decoded, so an id containing a slash
  // can be addressed in encoded form.
  const std::string id = percent_decode(split_path(request.path.substr(kBase.size()))[1]);
  std::lock_guard lock(mutex_);
  Session* s = find(id);
  const std::string& m = request.method;
  if (s == nullptr) return FakeResponse::text(404, "gone");
  // Deleting removes the whole session, its messages and active turn included.
  if (rest.empty() && m == "DELETE") {
    std::erase_if(sessions_, [&](const Session& x) { return x.id == id; });
    return ok({{"ok", true}});
  }
  if (rest == "/messages" && m == "GET") {
    // A missing afterSeq means 0, so every message is listed. With messages 3, 5 and 8 and
    // afterSeq=3, the answer holds 5 and 8. At most kPage items are taken, oldest first, and the
    // rest wait for the next request.
    const std::uint64_t after = std::stoull(query_value(request.target, "afterSeq").value_or("0"));
    json items = json::array();
    for (const auto& msg : s->messages) {
      if (msg.seq <= after || items.size() == kPage) continue;
      items.push_back({{"content", msg.content},
                       {"id", msg.id},
                       {"originDeviceId", msg.origin},
                       {"role", msg.role},
                       {"seq", msg.seq}});
    }
    return ok({{"messages", items}});
  }
  // An empty body is read as JSON null, and a body that does not parse yields a discarded value
  // rather than an exception.
  const json body = json::parse(request.body.empty() ? "null" : request.body, nullptr, false);
  // The sender's device header becomes the message origin; without the header the origin is empty.
  const std::string device = request.header("X-Velmora-Device-Id").value_or("");
  if (rest == "/messages" && m == "POST") {
    // A repeated id gets the first message's number back and stores nothing, so a retried post is
    // stored once.
    const std::string message_id = body.value("id", "");
    for (const auto& msg : s->messages) {
      if (msg.id == message_id) return ok({{"message", {{"seq", msg.seq}}}});
    }
    auto seq =
        append(*s, {message_id, body.value("role", ""), body.value("content", ""), device, 0});
    return ok({{"message", {{"seq", seq}}}});
  }
  if (rest == "/turns/active" && m == "GET") {
    if (!s->active_turn) return ok({{"turn", nullptr}});
    return ok({{"turn", {{"id", *s->active_turn}}}});
  }
  // Starting a turn stores its user message, makes the turn active in place of any earlier one,
  // and records a "start" event. No id check is made here, so a repeated start appends the message
  // again.
  if (rest == "/turns/start" && m == "POST") {
    const json& message = body["message"];
    const std::string turn = body.value("turnId", "");
    auto seq =
        append(*s, {message.value("id", ""), "user", message.value("content", ""), device, 0});
    s->active_turn = turn;
    turn_events_.push_back({id, turn, "start"});
    return ok({{"message", {{"seq", seq}}}, {"turn", {{"id", turn}}}});
  }
  // The remaining routes are "/turns/{turnId}/heartbeat" and "/turns/{turnId}/complete"; rest is
  // split again to pick out the encoded turn id.
  const auto parts = split_path(rest);
  if (parts.size() == 3 && parts[0] == "turns" && m == "POST") {
    const std::string turn = percent_decode(parts[1]);
    if (parts[2] == "heartbeat") {
      turn_events_.push_back({id, turn, "heartbeat"});
      return ok({{"ok", true}});
    }
    if (parts[2] == "complete") {
      turn_events_.push_back({id, turn, "complete:" + body.value("status", "")});
      // The active turn is cleared only when it is this turn, so completing a stale turn leaves a
      // newer one in place; the event is recorded either way.
      if (s->active_turn == turn) s->active_turn.reset();
      return ok({{"ok", true}});
    }
  }
  return FakeResponse::text(404, "gone");
}

// Phone tasks.

void FakeRelay::add_task(std::string id, std::string session_id, std::string prompt,
                         std::string status) {
  std::lock_guard lock(mutex_);
  // A task added as claimed gets the same token a claim would give, so a test can start in the
  // middle of a lease.
  std::string lease = status == "claimed" ? "lease-" + id : "";
  tasks_.push_back(
      {std::move(id), std::move(session_id), std::move(prompt), std::move(status), lease});
}

std::optional<RelayTask> FakeRelay::task(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& t : tasks_) {
    if (t.id == id) return t;
  }
  return std::nullopt;
}

// --- attachments of task results ---------------------------------------------------

void FakeRelay::queue_attachment_id(std::string id) {
  std::lock_guard lock(mutex_);
  queued_attachment_ids_.push_back(std::move(id));
}

void FakeRelay::answer_uploads(FakeResponse response) {
  std::lock_guard lock(mutex_);
  upload_answer_ = std::move(response);
}

std::vector<RelayAttachmentRegistration> FakeRelay::attachment_registrations() const {
  std::lock_guard lock(mutex_);
  return attachment_registrations_;
}

std::vector<FakeRequest> FakeRelay::attachment_uploads() const {
  std::lock_guard lock(mutex_);
  return attachment_uploads_;
}

std::vector<std::string> FakeRelay::revoked_attachments() const {
  std::lock_guard lock(mutex_);
  return revoked_attachments_;
}

// Takes the lock itself, so answer() calls it unlocked.
std::optional<FakeResponse> FakeRelay::attachment_call(const FakeRequest& request) {
  const auto parts = split_path(request.path.substr(kBase.size()));
  const std::string& m = request.method;
  std::lock_guard lock(mutex_);
  if (m == "POST" && parts.size() == 3 && parts[0] == "tasks" && parts[2] == "attachments") {
    // Queued ids are used first, oldest first; once the queue is empty, each registration gets a
    // fresh UUID.
    std::string id = new_uuid_v4();
    if (!queued_attachment_ids_.empty()) {
      id = std::move(queued_attachment_ids_.front());
      queued_attachment_ids_.pop_front();
    }
    attachment_registrations_.push_back(
        {percent_decode(parts[1]), json::parse(request.body, nullptr, false), id});
    return ok({{"attachment", {{"id", id}}}});
  }
  if (m == "PUT" && parts.size() == 3 && parts[0] == "attachments" && parts[2] == "relay") {
    attachment_uploads_.push_back(request);
    // The upload is recorded before answering, so a refused upload still appears in
    // attachment_uploads.
    return upload_answer_;
  }
  if (m == "DELETE" && parts.size() == 2 && parts[0] == "attachments") {
    revoked_attachments_.push_back(percent_decode(parts[1]));
    return ok({{"ok", true}});
  }
  return std::nullopt;
}

std::vector<RelayTaskEvent> FakeRelay::task_events(const std::string& task_id) const {
  std::lock_guard lock(mutex_);
  std::vector<RelayTaskEvent> out;
  for (const auto& e : task_events_) {
    if (e.task_id == task_id) out.push_back(e);
  }
  return out;
}

std::vector<RelayTaskCompletion> FakeRelay::completions(const std::string& task_id) const {
  std::lock_guard lock(mutex_);
  std::vector<RelayTaskCompletion> out;
  for (const auto& c : completions_) {
    if (c.task_id == task_id) out.push_back(c);
  }
  return out;
}

std::vector<std::string> FakeRelay::heartbeats(const std::string& task_id) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, token] : heartbeats_) {
    if (id == task_id) out.push_back(token);
  }
  return out;
}

void FakeRelay::answer_heartbeats(int status, std::string body) {
  std::lock_guard lock(mutex_);
  heartbeat_status_ = status;
  heartbeat_body_ = std::move(body);
}

void FakeRelay::fail_task_events(int count) {
  std::lock_guard lock(mutex_);
  failing_events_ = count;
}

void FakeRelay::fail_completions(int count) {
  std::lock_guard lock(mutex_);
  failing_completions_ = count;
}

// Same pointer rule as find: the caller holds mutex_.
RelayTask* FakeRelay::find_task(const std::string& id) {
  for (auto& t : tasks_) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

std::optional<FakeResponse> FakeRelay::task_call(const FakeRequest& request,
                                                 const std::vector<std::string>& parts) {
  const std::string& m = request.method;
  // No lock is taken before this branch because session_task_events takes it itself.
  if (parts[0] == "sessions" && parts.size() == 3 && parts[2] == "task-events" && m == "GET") {
    return session_task_events(request, percent_decode(parts[1]));
  }
  if (parts[0] != "tasks") return std::nullopt;
  std::lock_guard lock(mutex_);
  if (parts.size() == 1 && m == "GET") {
    // The list does not compare tasks with the desktop. With no desktopDeviceId it is empty; with
    // any value it holds every task, or only the queued ones when actionable=1.
    const std::string desk = query_value(request.target, "desktopDeviceId").value_or("");
    const bool actionable = query_value(request.target, "actionable") == "1";
    json items = json::array();
    for (const auto& t : tasks_) {
      if (desk.empty() || (actionable && t.status != "queued")) continue;
      items.push_back({{"id", t.id}, {"sessionId", t.session_id}, {"status", t.status}});
    }
    return ok({{"tasks", items}});
  }
  // Other shapes return nullopt, so answer() goes on to its later routes.
  if (parts.size() != 3 || m != "POST") return std::nullopt;
  RelayTask* task = find_task(percent_decode(parts[1]));
  const std::string& what = parts[2];
  if (what != "claim" && what != "heartbeat" && what != "events" && what != "complete") {
    return std::nullopt;
  }
  // The task is looked up only for the four known actions, so only those get this 404 for a
  // missing task.
  if (task == nullptr) return FakeResponse::text(404, "no such task");
  const json body = json::parse(request.body.empty() ? "null" : request.body, nullptr, false);
  // The lease token is read only from an object body; any other body counts as an empty token.
  const std::string lease =
      body.is_object() ? body.value("leaseToken", std::string()) : std::string();
  if (what == "claim") {
    // Only queued tasks can be claimed; a second claim gets 409 and the token is not handed out
    // again.
    if (task->status != "queued") return FakeResponse::text(409, "task already claimed");
    task->status = "claimed";
    task->lease_token = "lease-" + task->id;
    return ok({{"leaseToken", task->lease_token},
               {"task",
                {{"id", task->id},
                 {"prompt", task->prompt},
                 {"sessionId", task->session_id},
                 {"status", task->status}}}});
  }
  if (what == "heartbeat") {
    // The heartbeat is recorded before any check, so refused ones are listed too, and a status set
    // by answer_heartbeats wins over the lease check.
    heartbeats_.emplace_back(task->id, lease);
    if (heartbeat_status_ != 200) return FakeResponse::text(heartbeat_status_, heartbeat_body_);
    if (lease != task->lease_token) return FakeResponse::text(409, "lease lost");
    return ok({{"ok", true}});
  }
  if (what == "events") {
    // The failure budget is spent before the lease is checked, so each forced 500 counts down by
    // one whatever the token. For example, fail_task_events(2) makes the next two posts fail and
    // the third go through.
    if (failing_events_ > 0) {
      --failing_events_;
      return FakeResponse::text(500, "relay down");
    }
    if (lease != task->lease_token) return FakeResponse::text(409, "lease lost");
    // Event numbers start at 1, are shared across all tasks in arrival order, and are given
    // without any duplicate check.
    task_events_.push_back({task->id, task_events_.size() + 1, body});
    return ok({{"ok", true}});
  }
  // Only "complete" reaches this point, with the same budget-then-lease order as events.
  if (failing_completions_ > 0) {
    --failing_completions_;
    return FakeResponse::text(500, "relay down");
  }
  if (lease != task->lease_token) return FakeResponse::text(409, "lease lost");
  completions_.push_back({task->id, body});
  // The task takes the posted status, or an empty one if the body has none.
  task->status = body.value("status", std::string());
  return ok({{"ok", true}});
}

FakeResponse FakeRelay::session_task_events(const FakeRequest& request,
                                            const std::string& session_id) {
  std::lock_guard lock(mutex_);
  // Lists the accepted events of this session's tasks with numbers above afterSeq (0 if absent),
  // in arrival order and without paging. Because numbers are shared across tasks, a session's list
  // may skip numbers.
  const std::uint64_t after = std::stoull(query_value(request.target, "afterSeq").value_or("0"));
  json items = json::array();
  for (const auto& e : task_events_) {
    const RelayTask* task = find_task(e.task_id);
    if (task == nullptr || task->session_id != session_id || e.seq <= after) continue;
    items.push_back({{"eventId", e.body["eventId"]},
                     {"kind", e.body["kind"]},
                     {"payload", e.body["payload"]},
                     {"seq", e.seq},
                     {"taskId", e.task_id}});
  }
  return ok({{"events", items}});
}

}  // namespace vv::test_support
