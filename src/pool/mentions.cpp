#include "pool/mentions.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <nlohmann/json.hpp>
#include <set>

#include "async/runtime.hpp"
#include "host/app_handle.hpp"
#include "pool/pool_events.hpp"
#include "pool/todo_activation.hpp"
#include "pool/zir_roster.hpp"
#include "store/pool_store.hpp"
#include "store/zir_store.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vv::pool {

namespace {

// Only the first code point after the alias is decoded. So "@!Ondrelle:" and a bare "@!Ondrelle"
// at the line end pass, while "@!Ondrellex" fails. A malformed byte gives a negative c and counts
// as no terminator.
bool is_alias_terminator(std::string_view rest) {
  if (rest.empty()) return true;
  int32_t i = 0;
  UChar32 c = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(rest.data());
  U8_NEXT(bytes, i, static_cast<int32_t>(rest.size()), c);
  if (c < 0) return false;
  if (u_isUWhiteSpace(c)) return true;
  return c == ',' || c == '-' || c == '.' || c == ':' || c == 0x2014 || c == 0xFF0C || c == 0xFF1A;
}

bool begins_with_alias(std::string_view line, std::string_view alias) {
  return line.starts_with(alias) && is_alias_terminator(line.substr(alias.size()));
}

// Checks only offset at and reports the mark's byte length, so the caller strips one byte for an
// ASCII mark and three for a full-width one.
bool is_name_trim(std::string_view piece, size_t at, size_t& length) {
  static constexpr std::array<std::string_view, 6> kTrim = {",", ":", ";", "，", "：", "；"};
  for (auto t : kTrim) {
    if (piece.substr(at).starts_with(t)) {
      length = t.size();
      return true;
    }
  }
  return false;
}

bool ends_with_trim(std::string_view piece, size_t& length) {
  static constexpr std::array<std::string_view, 6> kTrim = {",", ":", ";", "，", "：", "；"};
  for (auto t : kTrim) {
    if (piece.ends_with(t)) {
      length = t.size();
      return true;
    }
  }
  return false;
}

}  // namespace

bool has_direct_coordinator_mention(std::string_view text) {
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    // Each line is trimmed first, so indentation does not hide an alias.
    std::string_view line = utf8::trim_white_space(
        text.substr(start, end == std::string_view::npos ? end : end - start));
    const std::string lower = utf8::to_lower(line);
    // For the lower-case aliases the terminator is read from the lowered line, so "@!NERIVO, hi"
    // matches through "@!nerivo".
    if (begins_with_alias(line, "@!Ondrelle") || begins_with_alias(lower, "@!ondrelle") ||
        begins_with_alias(lower, "@!nerivo")) {
      return true;
    }
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// The substring tests have no terminator check, so "@nerivos" counts. A mid-line "@!ondrelle" does
// not count, because the "!" keeps "@ondrelle" from appearing in it.
bool text_mentions_coordinator(std::string_view text) {
  if (has_direct_coordinator_mention(text)) return true;
  const std::string lower = utf8::to_lower(text);
  return lower.find("@ondrelle") != std::string::npos ||
         text.find("@Ondrelle") != std::string_view::npos ||
         lower.find("@nerivo") != std::string::npos;
}

ProjectStatusMarker parse_project_status(std::string_view text) {
  const std::string lower = utf8::to_lower(utf8::trim_white_space(text));
  // This is tested before the shorter markers. Only the prefix is compared, so "[ProjectStatus]
  // waiting on CI" also yields kWaiting.
  if (lower.starts_with("[projectstatus] follow_up_needed")) {
    return ProjectStatusMarker::kFollowUpNeeded;
  }
  if (lower.starts_with("[projectstatus] waiting")) return ProjectStatusMarker::kWaiting;
  if (lower.starts_with("[projectstatus] ready_for_ondrelle_review") ||
      lower.starts_with("[projectstatus] ready_for_nerivo_review")) {
    return ProjectStatusMarker::kReadyForReview;
  }
  return ProjectStatusMarker::kNone;
}

std::vector<std::string> zir_mention_names(std::string_view text) {
  std::vector<std::string> names;
  const std::string valid = utf8::to_valid(text);
  for (std::string_view piece : utf8::split_white_space(valid)) {
    if (!piece.starts_with("@!")) continue;
    // Marks are stripped repeatedly from both ends: "@!:Alice，" gives "Alice", and "@!," leaves
    // nothing and is dropped. Marks inside the name stay.
    std::string_view name = piece.substr(2);
    size_t n = 0;
    while (!name.empty() && is_name_trim(name, 0, n)) name.remove_prefix(n);
    while (!name.empty() && ends_with_trim(name, n)) name.remove_suffix(n);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

bool is_coordinator_name(std::string_view name) {
  return utf8::ascii_iequals(name, "ondrelle") || utf8::ascii_iequals(name, "nerivo");
}

std::string mention_priority(std::string_view text) {
  // The list order decides, not the position in the text. A text holding both "[Priority: low]"
  // and "[Priority: high]" yields "high", and the tag's spelling and case must match exactly.
  for (const char* p : {"urgent", "high", "medium", "low"}) {
    if (text.find("[Priority: " + std::string(p) + "]") != std::string_view::npos) return p;
  }
  return "medium";
}

namespace {

// The paused pool's line that its new work waits; a failed insert only means no line.
async::Task<void> tell_queued_while_paused(state::AppState& state, const std::string& pool_id) {
  // The line is emitted only after the lock scope ends, so nothing is emitted while the lock is
  // held.
  std::optional<store::PoolMessage> line;
  {
    auto conn = co_await state.db->lock();
    const std::string metadata = nlohmann::json{{"event", "queued_while_paused"}}.dump();
    auto inserted = store::db_insert_pool_message(*conn, pool_id, "system", kPausedPoolQueueText,
                                                  "status_update", metadata, std::nullopt,
                                                  std::nullopt, std::nullopt);
    if (inserted) line = std::move(*inserted);
  }
  if (line && state.app_handle) emit_message_appended(state.app_handle->events(), *line);
}

}  // namespace

async::Task<std::expected<MentionDispatch, PoolError>> dispatch_zir_mentions(
    std::shared_ptr<state::AppState> state, std::string sender_id, std::string pool_id,
    std::string text) {
  const std::vector<std::string> names = zir_mention_names(text);
  MentionDispatch done;
  if (names.empty()) co_return done;
  bool paused = false;
  {
    auto conn = co_await state->db->lock();
    auto pool = store::db_get_pool_session(*conn, pool_id);
    if (!pool) co_return std::unexpected(PoolError{pool.error().text()});
    // A pool that is not found is neither refused nor treated as paused, and the dispatch goes on
    // for it.
    if (*pool && (*pool)->status == "archived") {
      co_return std::unexpected(PoolError{kArchivedPoolText});
    }
    paused = *pool && (*pool)->status == "paused";
  }
  const std::string priority = mention_priority(text);
  // Each todo carries the whole text: a Zir named twice (or by name and by id) gets one.
  std::set<std::string> given;
  // Holds the vacation text of the last offline Zir met, since each later one overwrites it. It is
  // returned as the failure only after the loop.
  std::optional<std::string> refusal;
  std::vector<store::PoolMessage> refused_lines;
  auto announce_refusals = [&] {
    if (!state->app_handle) return;
    for (const auto& line : refused_lines) emit_message_appended(state->app_handle->events(), line);
    refused_lines.clear();
  };
  for (const auto& name : names) {
    // Coordinator names are skipped before any look-up, so "@!Ondrelle" is never resolved as a
    // Zir.
    if (is_coordinator_name(name)) continue;
    std::optional<store::ZirTodo> todo;
    {
      auto conn = co_await state->db->lock();
      auto zir = store::resolve_zir(*conn, name);
      if (!zir) co_return std::unexpected(PoolError{zir.error().text()});
      if (!*zir) co_return std::unexpected(PoolError{"找不到人员：" + name});
      if (!given.insert((*zir)->id).second) continue;
      if ((*zir)->status == "offline") {
        // On vacation: no todo; the pool is told, and the other names still get theirs.
        refusal = zir_on_vacation_text((*zir)->name);
        const std::string metadata =
            nlohmann::json{{"event", "zir_on_vacation"}, {"zir_id", (*zir)->id}}.dump();
        auto line =
            store::db_insert_pool_message(*conn, pool_id, "system", *refusal, "status_update",
                                          metadata, std::nullopt, std::nullopt, std::nullopt);
        if (line) refused_lines.push_back(std::move(*line));
        continue;
      }
      store::NewZirTodo fields;
      fields.owner_id = (*zir)->id;
      fields.title = text;
      fields.description = text;
      fields.priority = priority;
      fields.assigned_by = sender_id;
      fields.pool_session_id = pool_id;
      fields.source_type = "corbelin";
      auto inserted = store::db_insert_zir_todo(*conn, fields);
      if (!inserted) co_return std::unexpected(PoolError{inserted.error().text()});
      todo = std::move(*inserted);
    }
    announce_refusals();
    if (state->app_handle) broadcast_todo_changed(state->app_handle->events(), "created", *todo);
    // Also in a paused pool: its claim sees the pause, or the resume that came meanwhile.
    spawn_todo_activation(state, std::move(*todo));
    done.waits_for_resume = paused;
  }
  announce_refusals();
  if (done.waits_for_resume) co_await tell_queued_while_paused(*state, pool_id);
  if (refusal) co_return std::unexpected(PoolError{std::move(*refusal)});
  co_return done;
}

namespace {

async::Task<void> dispatch_and_log(std::shared_ptr<state::AppState> state, std::string sender_id,
                                   std::string pool_id, std::string text) {
  auto done = co_await dispatch_zir_mentions(std::move(state), std::move(sender_id),
                                             std::move(pool_id), std::move(text));
  if (!done) log::warn(kPoolTarget, "Auto @mention dispatch failed: " + done.error().text());
}

}  // namespace

void spawn_zir_mention_dispatch(std::shared_ptr<state::AppState> state, std::string sender_id,
                                std::string pool_id, std::string text) {
  // Without an app handle there is no runtime to spawn on, so the dispatch is dropped with a
  // warning.
  if (!state->app_handle) {
    log::warn(kPoolTarget, "Auto @mention dispatch failed: Tormalind state is unavailable");
    return;
  }
  // The reference is taken before state is moved into the call, because the evaluation order of
  // the two arguments is unspecified.
  host::AppHandle& app = *state->app_handle;
  async::spawn_detached(app.runtime(), dispatch_and_log(std::move(state), std::move(sender_id),
                                                        std::move(pool_id), std::move(text)));
}

}  // namespace vv::pool
