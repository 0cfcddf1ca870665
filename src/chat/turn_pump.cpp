/*
 * Consumes the events of one chat turn and turns them into stored rows, stored messages, artifacts
 * and application events. `Pump::run` takes each event from the channel and updates the running
 * transcript in `keep`. It writes reasoning summaries and execution rows through `store_row`, all
 * under the one `sequence_` counter. It follows successful tool results for artifacts and
 * announcements, and hands the first terminal event to `end_turn`. On `done`, the accumulated
 * text, tool calls, results and plan become the final messages, and changed workspace files that
 * this transcript names become artifacts.
 */
#include "chat/turn_pump.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include "agent_core/agent_events.hpp"
#include "chat/execution_events.hpp"
#include "chat/local_turn.hpp"
#include "chat/team_task.hpp"
#include "store/session_store.hpp"
#include "util/event_sink.hpp"
#include "util/utf8.hpp"

namespace vv::chat {

namespace cr = codex_runtime;
namespace ev = store::agent_event;
using store::AgentEvent;

namespace {

// Events whose arrival flushes the reasoning summaries and which are stored as rows.
bool is_stored(const AgentEvent& e) {
  // Seven event kinds. Text deltas and reasoning events are only kept in memory and never stored
  // as rows here.
  return std::holds_alternative<ev::ToolStart>(e) || std::holds_alternative<ev::ToolEnd>(e) ||
         std::holds_alternative<ev::PermissionRequest>(e) || std::holds_alternative<ev::Done>(e) ||
         std::holds_alternative<ev::Cancelled>(e) || std::holds_alternative<ev::Error>(e) ||
         std::holds_alternative<ev::PlanUpdate>(e);
}

bool flushes_reasoning(const AgentEvent& e) {
  // Every stored kind except a tool end writes the pending summaries first, so the summaries' rows
  // come before the row of the event that followed them.
  return is_stored(e) && !std::holds_alternative<ev::ToolEnd>(e);
}

std::string replace_backslashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

nlohmann::json plan_value(const std::vector<store::PlanItem>& items) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& i : items) {
    out.push_back({{"id", i.id}, {"content", i.content}, {"status", i.status}});
  }
  return out;
}

// The application events announced after a successful tool call, by tool name.
struct ToolAnnouncement {
  std::string_view tool;
  std::vector<std::pair<std::string_view, bool>> events;  // name, payload is {} (else null)
  bool dispatches_task;
};

const std::vector<ToolAnnouncement>& announcements() {
  // Matched by exact tool name in `follow_tool_result`. Only `staff_task_create` also starts a
  // team task from the task item id in the result.
  static const std::vector<ToolAnnouncement> table = {
      {"skill_install", {{"skills_changed", false}}, false},
      {"skill_uninstall", {{"skills_changed", false}}, false},
      {"skill_set_enabled", {{"skills_changed", false}}, false},
      {"staff_status_set", {{"zir_status_changed", true}, {"zir_updated", true}}, false},
      {"staff_task_create", {{"zir_todo_updated", true}}, true},
      {"staff_task_update", {{"zir_todo_updated", true}}, false},
  };
  return table;
}

class Pump {
 public:
  explicit Pump(TurnPumpInputs in) : in_(std::move(in)) {}

  async::Task<void> run() {
    {
      // Named first: g++ 12 may destroy a temporary built inside a co_await twice.
      std::string type = "turn_started";
      nlohmann::json payload = {{"type", "turn_started"}};
      // The first row of every turn, written before any event is read.
      co_await store_row(std::move(type), std::move(payload));
    }
    for (;;) {
      auto received = co_await in_.events.recv();
      if (!received) {
        // The runtime's side went away without an end: the window still shows a running turn.
        AgentEvent closed = ev::Error{std::string(kChannelClosedError)};
        co_await end_turn(closed);
        co_return;
      }
      AgentEvent event = std::move(*received);
      // Once the cancel flag is set, every event except an error is replaced by `cancelled`. From
      // here on the loop keeps, stores and emits a cancel instead of the runtime's event.
      if (in_.token->cancelled.load() && !std::holds_alternative<ev::Error>(event)) {
        event = ev::Cancelled{};
      }
      // The event is kept before anything is stored, so the transcript that `end_turn` reads
      // includes this event too.
      keep(event);
      if (flushes_reasoning(event)) co_await flush_reasoning();
      if (is_stored(event)) {
        std::string type(store::agent_event_type(event));
        nlohmann::json payload = store::agent_event_to_value(event);
        co_await store_row(std::move(type), std::move(payload));
      }
      if (const auto* end = std::get_if<ev::ToolEnd>(&event); end && !end->is_error) {
        co_await follow_tool_result(*end);
      }
      // Terminal events are not emitted here; `end_turn` emits them, and only when the local turn
      // was still this one.
      if (cr::is_terminal_event(event)) {
        co_await end_turn(event);
        co_return;
      }
      (void)agent_core::emit_agent_event(sink(), in_.event_name, event);
    }
  }

 private:
  EventSink& sink() { return in_.app->events(); }

  async::Task<void> store_row(std::string type, nlohmann::json payload) {
    co_await persist_execution_event(*in_.state->db, in_.session_id, in_.turn_id, std::move(type),
                                     std::move(payload), sequence_);
  }

  void keep(const AgentEvent& event) {
    if (const auto* d = std::get_if<ev::TextDelta>(&event)) {
      text_ += d->delta;
    } else if (const auto* s = std::get_if<ev::ToolStart>(&event)) {
      tool_calls_.push_back(
          {{"type", "tool_use"}, {"id", s->id}, {"name", s->name}, {"input", s->input}});
    } else if (const auto* e = std::get_if<ev::ToolEnd>(&event)) {
      tool_results_.push_back({{"type", "tool_result"},
                               {"tool_use_id", e->id},
                               {"tool_name", e->name},
                               {"content", e->result},
                               {"is_error", e->is_error}});
    } else if (const auto* p = std::get_if<ev::PlanUpdate>(&event)) {
      plan_ = p->items;
    } else if (const auto* rs = std::get_if<ev::ReasoningSummaryStart>(&event)) {
      // operator[] creates an empty entry, so a summary is known as soon as it starts. An entry
      // that stays empty is skipped at flush.
      reasoning_[{rs->id, rs->summary_index}];
    } else if (const auto* rd = std::get_if<ev::ReasoningSummaryDelta>(&event)) {
      append_reasoning(reasoning_[{rd->id, rd->summary_index}], rd->delta);
    }
  }

  async::Task<void> flush_reasoning() {
    // The map is taken out whole, so each summary is written once. Because the map is ordered,
    // rows go out sorted by id and summary index, not by arrival.
    auto summaries = std::exchange(reasoning_, {});
    for (auto& [key, text] : summaries) {
      if (utf8::trim_white_space(text).empty()) continue;
      nlohmann::json payload = {{"type", "reasoning_summary"},
                                {"id", key.first},
                                {"summary_index", key.second},
                                {"text", std::move(text)}};
      std::string type = "reasoning_summary";
      co_await store_row(std::move(type), std::move(payload));
    }
  }

  // Stores the candidates in order (first of each uri only) and announces each stored one.
  async::Task<void> record_artifacts(const std::vector<cr::ArtifactCandidate>& candidates,
                                     std::string source_tool,
                                     std::optional<std::string> tool_use_id) {
    for (const auto& c : candidates) {
      // A placeholder failure that the insert's result replaces; only a successful insert is
      // announced.
      ChatResult<store::SessionArtifact> stored = chat_fail("");
      {
        // The lock is taken for each candidate and released before the artifact is emitted.
        auto conn = co_await in_.state->db->lock();
        stored =
            insert_session_artifact(*conn, in_.session_id,
                                    ArtifactInput{c.name, c.artifact_type, c.uri, c.content_summary,
                                                  source_tool, tool_use_id, c.metadata_json});
      }
      if (stored) (void)emit_session_artifact(sink(), in_.session_id, *stored);
    }
  }

  async::Task<void> follow_tool_result(const ev::ToolEnd& end) {
    // Parsed without exceptions. A result that is not JSON is marked discarded: it records no
    // artifacts and starts no team task, though its announcements are still emitted.
    const nlohmann::json parsed = nlohmann::json::parse(end.result, nullptr, false);
    if (!parsed.is_discarded()) {
      std::vector<cr::ArtifactCandidate> found;
      cr::artifact_from_tool_result(parsed, found);
      std::vector<cr::ArtifactCandidate> unique;
      std::set<std::string> uris;
      for (auto& c : found) {
        // Duplicates are dropped by exact uri text, keeping the first one; paths spelled
        // differently are not merged here.
        if (uris.insert(c.uri).second) unique.push_back(std::move(c));
      }
      std::string source = "tormalind_mcp";
      std::optional<std::string> tool_use_id = end.id;
      co_await record_artifacts(unique, std::move(source), std::move(tool_use_id));
    }
    for (const auto& row : announcements()) {
      if (row.tool != end.name) continue;
      for (const auto& [name, object] : row.events) {
        (void)sink().emit(name, object ? nlohmann::json::object() : nlohmann::json());
      }
      if (!row.dispatches_task || parsed.is_discarded()) continue;
      if (auto todo = cr::find_task_item_id(parsed)) {
        // The team task runs detached; the pump moves on without waiting for it.
        async::spawn_detached(in_.app->runtime(), dispatch_team_task(in_.state, *todo));
      }
    }
  }

  async::Task<void> discover_workspace_files() {
    std::set<std::string> known;
    {
      auto conn = co_await in_.state->db->lock();
      // INT64_MAX as the limit lists all of the session's artifacts. If the listing fails, nothing
      // counts as known.
      auto artifacts = store::db_list_session_artifacts(*conn, in_.session_id, INT64_MAX);
      if (artifacts) {
        for (const auto& a : *artifacts) {
          if (a.uri) known.insert(artifact_path_key(*a.uri));
        }
      }
    }
    const std::string workspace = in_.workspace;
    // `workspace` is a local copy captured by reference. The snapshot runs on the blocking pool
    // and is compared with the snapshot taken before the turn.
    auto after = co_await async::run_blocking(
        [&] { return cr::snapshot_workspace_files(std::filesystem::path(workspace)); });
    auto candidates = cr::discovered_file_artifacts(std::move(after), in_.before);

    // A file counts only when the transcript mentions it. The transcript is the assistant text
    // plus the serialized tool calls and results, with every backslash turned into a slash.
    std::string transcript = text_ + tool_calls_.dump() + tool_results_.dump();
    transcript = replace_backslashes(std::move(transcript));
    // Example: workspace "C:\w\" gives prefix "C:/w/". A uri "C:\w\out\a.txt" then gives path
    // "C:/w/out/a.txt" and relative "out/a.txt", and finding either spelling in the transcript
    // keeps the file.
    std::string prefix = replace_backslashes(in_.workspace);
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    prefix += '/';

    std::vector<cr::ArtifactCandidate> mentioned;
    for (auto& c : candidates) {
      // Files already recorded for the session, compared by `artifact_path_key`, are skipped.
      if (known.contains(artifact_path_key(c.uri))) continue;
      const std::string path = replace_backslashes(c.uri);
      std::string relative = path;
      // The relative form is taken only when the path is longer than the workspace and starts with
      // its prefix; otherwise the whole path is searched twice.
      if (path.size() > in_.workspace.size() && path.starts_with(prefix)) {
        relative = path.substr(prefix.size());
      }
      if (transcript.find(path) != std::string::npos ||
          transcript.find(relative) != std::string::npos) {
        mentioned.push_back(std::move(c));
      }
    }
    std::string source = "workspace_discovery";
    std::optional<std::string> no_tool_use;
    co_await record_artifacts(mentioned, std::move(source), std::move(no_tool_use));
  }

  async::Task<void> store_final_messages() {
    // These are copies, so the plan entries added below never reach the kept arrays.
    nlohmann::json calls = tool_calls_;
    nlohmann::json results = tool_results_;
    // The latest plan is stored as one synthetic tool call and result under the id "codex-plan",
    // with merge false, so the saved messages carry the whole plan.
    if (!plan_.empty()) {
      calls.push_back({{"type", "tool_use"},
                       {"id", "codex-plan"},
                       {"name", "plan_todo"},
                       {"input", {{"merge", false}, {"todos", plan_value(plan_)}}}});
      results.push_back({{"type", "tool_result"},
                         {"tool_use_id", "codex-plan"},
                         {"tool_name", "plan_todo"},
                         {"content", "Codex 计划已同步"},
                         {"is_error", false}});
    }
    // One lock covers all three appends, in this order: assistant tool calls, user tool results,
    // assistant text. Empty arrays and blank text are skipped, and append failures are ignored.
    auto conn = co_await in_.state->db->lock();
    if (!calls.empty()) {
      (void)store::db_append_message(*conn, in_.session_id, "assistant", "", calls.dump(),
                                     std::nullopt, std::nullopt);
    }
    if (!results.empty()) {
      (void)store::db_append_message(*conn, in_.session_id, "user", "", std::nullopt,
                                     results.dump(), std::nullopt);
    }
    if (!utf8::trim_white_space(text_).empty()) {
      (void)store::db_append_message(*conn, in_.session_id, "assistant", text_, std::nullopt,
                                     std::nullopt, std::nullopt);
    }
  }

  async::Task<void> end_turn(const AgentEvent& event) {
    // Only a completed turn records discovered files and final messages. After a cancel or an
    // error, the kept text and tool calls are not saved as messages.
    if (std::holds_alternative<ev::Done>(event)) {
      co_await discover_workspace_files();
      co_await store_final_messages();
    }
    // `ours` is false when the local turn is no longer this one; nothing is then broadcast or
    // emitted.
    const bool ours = co_await finish_local_turn(in_.runtime, in_.session_id, in_.token);
    if (!ours) co_return;
    (void)agent_core::emit_agent_broadcast(sink(), in_.session_id, event);
    (void)agent_core::emit_agent_event(sink(), in_.event_name, event);
  }

  TurnPumpInputs in_;
  // Starts at 1 and is passed to every row write of this turn.
  int64_t sequence_ = 1;
  std::string text_;
  nlohmann::json tool_calls_ = nlohmann::json::array();
  nlohmann::json tool_results_ = nlohmann::json::array();
  std::vector<store::PlanItem> plan_;
  // Pending summaries, keyed by reasoning item id and summary index.
  std::map<std::pair<std::string, std::uint32_t>, std::string> reasoning_;
};

}  // namespace

void append_reasoning(std::string& summary, std::string_view delta) {
  // Once a summary is full, further deltas are ignored.
  if (summary.size() >= kReasoningSummaryLimit) return;
  std::size_t take = std::min(delta.size(), kReasoningSummaryLimit - summary.size());
  // Back off continuation bytes so that no character is cut.
  if (take < delta.size()) {
    while (take > 0 && (static_cast<unsigned char>(delta[take]) & 0xC0) == 0x80) --take;
  }
  summary.append(delta.substr(0, take));
}

std::string artifact_path_key(std::string_view uri) {
  std::string text(utf8::trim_white_space(uri));
  // On this platform a file URL's path keeps its root: "file:///tmp/a" is "/tmp/a".
  if (text.starts_with("file://")) text.erase(0, 7);
  // A leading `\\?\` prefix is dropped too.
  if (text.starts_with("\\\\?\\")) text.erase(0, 4);
  std::error_code ec;
  auto canonical = std::filesystem::canonical(std::filesystem::path(text), ec);
  // A path that does not resolve keeps its text as given.
  if (!ec) text = canonical.string();
  text = replace_backslashes(std::move(text));
  for (auto& ch : text) {
    // Only ASCII letters are lowered; all other bytes are left as they are.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return text;
}

async::Task<void> run_turn_event_pump(TurnPumpInputs inputs) {
  // The pump lives in this coroutine's frame until the turn's events end.
  Pump pump(std::move(inputs));
  co_await pump.run();
}

}  // namespace vv::chat
