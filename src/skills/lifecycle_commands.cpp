/*
 * Commands that list skill usage and revisions, set the pin and lock flags, and move a skill's
 * folder between ".draft", "learned" and ".archive" under the command skills root. Each command
 * awaits the main connection's lock before reading rows or touching folders, and holds it through
 * the folder move and the record that follows. Store failures become SkillsError with the
 * kDatabase code; the other refusals are plain text errors. In promote and restore, the folder is
 * moved first, and only then are the metadata and the usage state written, in one transaction.
 */
#include "skills/lifecycle_commands.hpp"

#include <algorithm>

#include "skills/skill_file_ops.hpp"
#include "skills/skill_folders.hpp"
#include "skills/skill_rows.hpp"
#include "store/query.hpp"
#include "util/json/record.hpp"
#include "util/time.hpp"

namespace vv::skills {

// clang-format off
VV_JSON_SCHEMA(SkillUsageList, "SkillUsageList",
    json::field("usage", &SkillUsageList::usage))
VV_JSON_SCHEMA(SkillRevisionList, "SkillRevisionList",
    json::field("revisions", &SkillRevisionList::revisions))
// clang-format on

namespace {

using Err = SkillsError;
using Done = std::expected<void, SkillsError>;

// Keeps the store's text and tags it with the kDatabase code, so callers can tell database
// failures apart from plain refusals.
Err db_error(const store::StoreError& e) {
  return Err(SkillsErrorCode::kDatabase, e.text());
}

Done from_store(const store::StoreResult<void>& r) {
  if (!r) return std::unexpected(db_error(r.error()));
  return {};
}

// The new record on the row (when there is one) and usage state "active", together.
Done record_lifecycle(store::Connection& conn, std::string_view id,
                      const store::SkillConfigMeta& meta) {
  // The row's name, description and icon are written back unchanged; only the metadata is
  // replaced. With no row, only the usage state is set. Either both writes land or neither does.
  return from_store(store::with_transaction(conn, [&]() -> store::StoreResult<void> {
    auto row = select_skill_by_id(conn, id);
    if (!row) return std::unexpected(row.error());
    if (*row) {
      auto up = upsert_skill(conn, id, (*row)->name, (*row)->description, (*row)->icon,
                             write_skill_meta(meta));
      if (!up) return up;
    }
    return set_skill_usage_state(conn, id, "active");
  }));
}

// Shared by the four flag commands. op is set_skill_pinned or set_skill_locked, and value is the
// new flag. The id is not checked as a plain component here, because no path is built from it.
async::Task<Done> set_flag(std::shared_ptr<state::AppState> state, std::string id,
                           store::StoreResult<void> (*op)(store::Connection&, std::string_view,
                                                          bool),
                           bool value) {
  auto conn = co_await state->db->lock();
  co_return from_store(op(*conn, id, value));
}

}  // namespace

async::Task<std::expected<SkillUsageList, SkillsError>> list_skill_usage(
    std::shared_ptr<state::AppState> state) {
  auto conn = co_await state->db->lock();
  auto rows = db_list_skill_usage(*conn);
  if (!rows) co_return std::unexpected(db_error(rows.error()));
  co_return SkillUsageList{std::move(*rows)};
}

async::Task<std::expected<SkillRevisionList, SkillsError>> list_skill_revisions(
    std::shared_ptr<state::AppState> state, std::optional<std::string> skill_id,
    std::optional<std::string> session_id, std::optional<int64_t> limit) {
  // No limit gives 30, and any given value is clamped to 1..100: 0 becomes 1, 500 becomes 100, and
  // -5 becomes 1.
  const int64_t bounded = limit ? std::clamp<int64_t>(*limit, 1, 100) : 30;
  // With neither id there is nothing to filter by, so an empty list comes back without taking the
  // connection's lock.
  if (!skill_id && !session_id) co_return SkillRevisionList{};
  auto conn = co_await state->db->lock();
  // When both ids are given, skill_id wins and session_id is ignored.
  auto rows = skill_id ? db_list_skill_revisions_of_skill(*conn, *skill_id, bounded)
                       : db_list_skill_revisions(*conn, *session_id, bounded);
  if (!rows) co_return std::unexpected(db_error(rows.error()));
  co_return SkillRevisionList{std::move(*rows)};
}

async::Task<std::expected<void, SkillsError>> pin_skill(std::shared_ptr<state::AppState> state,
                                                        std::string skill_id) {
  // This is not a coroutine; it returns set_flag's task, into which state and the id were moved,
  // so both live as long as that task runs.
  return set_flag(std::move(state), std::move(skill_id), set_skill_pinned, true);
}
async::Task<std::expected<void, SkillsError>> unpin_skill(std::shared_ptr<state::AppState> state,
                                                          std::string skill_id) {
  return set_flag(std::move(state), std::move(skill_id), set_skill_pinned, false);
}
async::Task<std::expected<void, SkillsError>> lock_skill(std::shared_ptr<state::AppState> state,
                                                         std::string skill_id) {
  return set_flag(std::move(state), std::move(skill_id), set_skill_locked, true);
}
async::Task<std::expected<void, SkillsError>> unlock_skill(std::shared_ptr<state::AppState> state,
                                                           std::string skill_id) {
  return set_flag(std::move(state), std::move(skill_id), set_skill_locked, false);
}

async::Task<std::expected<void, SkillsError>> discard_draft_skill(
    std::shared_ptr<state::AppState> state, std::string skill_id) {
  const fs::path root = command_skills_root();
  // The id is refused unless check_plain_component accepts it, and this happens before it is
  // joined into any path.
  if (auto plain = check_plain_component(skill_id); !plain) co_return plain;
  auto conn = co_await state->db->lock();
  co_return delete_draft_skill(*conn, root, skill_id);
}

async::Task<std::expected<void, SkillsError>> promote_skill(std::shared_ptr<state::AppState> state,
                                                            std::string skill_id) {
  const fs::path root = command_skills_root();
  if (auto plain = check_plain_component(skill_id); !plain) co_return plain;
  auto conn = co_await state->db->lock();
  auto meta = read_skill_meta(*conn, skill_id);
  // Only a lifecycle of exactly "draft" passes; learned or unknown values are refused.
  if (meta.lifecycle != "draft")
    co_return std::unexpected(Err{"only draft skills can be promoted"});
  const fs::path draft = root / ".draft" / skill_id;
  const fs::path learned = root / "learned" / skill_id;
  if (!path_present(draft)) co_return std::unexpected(Err{"draft directory missing"});
  // An existing learned folder is never overwritten; the draft stays where it is.
  if (path_present(learned)) {
    co_return std::unexpected(Err{"learned skill '" + skill_id + "' already exists"});
  }
  std::error_code ec;
  // Any error here is discarded; only move_folder's result decides whether the command fails.
  fs::create_directories(learned.parent_path(), ec);
  if (auto moved = move_folder(draft, learned); !moved) co_return moved;
  meta.lifecycle = "learned";
  // The promotion time is stored in the database's time text format.
  meta.promoted_at = db_time_text(utc_now());
  co_return record_lifecycle(*conn, skill_id, meta);
}

async::Task<std::expected<void, SkillsError>> restore_archived_skill(
    std::shared_ptr<state::AppState> state, std::string skill_id) {
  const fs::path root = command_skills_root();
  if (auto plain = check_plain_component(skill_id); !plain) co_return plain;
  auto conn = co_await state->db->lock();
  const fs::path archived = root / ".archive" / skill_id;
  if (!path_present(archived)) co_return std::unexpected(Err{"archived skill not found"});
  auto meta = read_skill_meta(*conn, skill_id);
  // Anything other than "learned", including an empty lifecycle, is restored as "draft".
  const std::string target = meta.lifecycle == "learned" ? "learned" : "draft";
  const fs::path dest = skill_dir_for_lifecycle(root, skill_id, target);
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  // A failed move returns before the metadata changes, so the row still shows the old lifecycle.
  if (auto moved = move_folder(archived, dest); !moved) co_return moved;
  meta.lifecycle = target;
  co_return record_lifecycle(*conn, skill_id, meta);
}

}  // namespace vv::skills
