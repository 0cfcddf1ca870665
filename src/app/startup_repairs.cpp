/*
 * Performs the start-up repairs. The skill sync is split into a file half that needs no state and
 * a database half. The database steps clean up unfinished trials and duplicate Zir, seed three
 * starter Zir once behind a settings flag, and reset stale rows. The trial and duplicate clean-ups
 * release the database lock before logging, while the skill sync logs with it held. The seed takes
 * the settings lock and the database lock in turn, never together.
 */
#include "app/startup_repairs.hpp"

#include "app/bootstrap.hpp"
#include "collab_trial/collab_trial.hpp"
#include "pool/zir_roster.hpp"
#include "settings/settings_file.hpp"
#include "skills/skill_folders.hpp"
#include "skills/skill_install.hpp"
#include "skills/skill_rows.hpp"
#include "store/query.hpp"
#include "store/stale_state_store.hpp"
#include "store/zir_store.hpp"
#include "util/log.hpp"

namespace vv::app {
namespace {

// `unnamed` is both the catalogue name to skip and the row name or id to delete.
constexpr std::string_view kUnnamed = "unnamed";
constexpr std::string_view kSyncIcon = "📦";

// The views point into string literals and are copied into a `CreateZirInput` when inserted.
struct StarterZir {
  std::string_view name, role, icon, color, description, system_prompt;
};

// The entries are inserted in this order, and the seed's log lists the created names in the same
// order.
constexpr StarterZir kStarterKois[] = {
    {"Architect", "架构师", "🏗️", "#7c6af7",
     "Architecture, system design, technical specification",
     "You are a software architect. Your job is to design clear, practical technical "
     "specifications. Be concise and structured. Output designs as numbered plans with explicit "
     "trade-offs, interfaces, and handoff points."},
    {"Coder", "程序员", "💻", "#45b7d1", "Implementation, coding, development",
     "You are a software developer. Given a specification, write clean, working code. Be "
     "practical, prioritize correctness, and explain important implementation choices briefly."},
    {"Reviewer", "代码审查员", "🔍", "#26de81", "Code review, quality assurance, feedback",
     "You are a code reviewer. Review designs and code critically but constructively. Point out "
     "concrete risks, missing tests, regressions, and the smallest safe improvements."},
};

}  // namespace

std::filesystem::path skills_root(const std::filesystem::path& data_folder) {
  return data_folder / "skills";
}

// An entry with an empty name or "unnamed" is skipped. The id comes from the name alone, so two
// entries whose names give the same id write to one row. A failed upsert is logged and the loop
// goes on.
void sync_skill_rows(store::Connection& conn, const std::vector<skills::Skill>& catalogue) {
  for (const auto& entry : catalogue) {
    if (entry.name.empty() || entry.name == kUnnamed) continue;
    const auto id = skills::skill_id_from_name(entry.name);
    if (auto done =
            skills::upsert_skill(conn, id, entry.name, entry.description, kSyncIcon, std::nullopt);
        !done) {
      log::warn(kBootstrapTarget, "Startup skill sync: failed to upsert '" + entry.name +
                                      "': " + done.error().text());
    } else {
      log::debug(kBootstrapTarget, "Startup skill sync: upserted '" + entry.name + "'");
    }
  }
  auto rows = skills::select_all_skills(conn);
  // When the rows cannot be listed, no stale row is removed, and nothing is logged.
  if (!rows) return;
  for (const auto& row : *rows) {
    // A row goes if either field is "unnamed", for example a row whose id is "unnamed" but whose
    // name is real.
    if (row.name != kUnnamed && row.id != kUnnamed) continue;
    (void)skills::delete_skill_row(conn, row.id);
    log::info(kBootstrapTarget,
              "Startup skill sync: removed stale 'unnamed' entry '" + row.id + "'");
  }
}

std::vector<skills::Skill> load_startup_skills(const std::filesystem::path& data_folder) {
  const auto root = skills_root(data_folder);
  (void)skills::ensure_skill_dirs(root);
  // An installation that died mid-swap: its backup goes back before anything reads the root.
  skills::recover_interrupted_installs(root);
  // A failed migration or a count of zero logs nothing.
  if (auto migrated = skills::migrate_skills_to_quadrants(root); migrated && *migrated > 0) {
    log::info(kBootstrapTarget,
              "Migrated " + std::to_string(*migrated) + " flat skills to installed/");
  }
  auto loaded = skills::load_skill_list(root);
  if (loaded) return std::move(*loaded);
  log::warn(kBootstrapTarget,
            "Startup skill sync: failed to load skills from disk: " + loaded.error().text());
  return {};
}

async::Task<void> startup_skill_sync(std::vector<skills::Skill> catalogue, state::AppState state) {
  // The database lock is held for the whole sync, including its per-entry logs.
  auto conn = co_await state.db->lock();
  sync_skill_rows(*conn, catalogue);
}

async::Task<void> startup_trial_cleanup(state::AppState state) {
  auto conn = co_await state.db->lock();
  auto cleaned = pool::remove_unfinished_trials(*conn);
  // The lock is released before logging so other tasks can use the database meanwhile.
  conn.unlock();
  if (!cleaned) {
    log::warn(kBootstrapTarget, "Startup trial clean-up failed: " + cleaned.error().text());
  } else if (*cleaned > 0) {
    log::info(kBootstrapTarget, "Startup trial clean-up: removed what " + std::to_string(*cleaned) +
                                    " unfinished trial(s) left");
  }
}

async::Task<void> startup_dedup_kois(state::AppState state) {
  auto conn = co_await state.db->lock();
  auto removed = pool::remove_duplicate_kois(*conn);
  conn.unlock();
  if (!removed) {
    log::warn(kBootstrapTarget, "Startup dedup failed: " + removed.error().text());
  } else if (*removed > 0) {
    log::info(kBootstrapTarget,
              "Startup dedup: removed " + std::to_string(*removed) + " duplicate Zir entries");
  }
}

async::Task<void> seed_starter_kois(state::AppState state) {
  {
    auto settings = co_await state.settings->lock();
    // Once the flag is set, the database is never touched again.
    if (settings->starter_kois_initialized) co_return;
  }
  // The three rows are one commit: one flush, and a failure leaves none of them behind (a
  // partial set would count as the user's own Kois at the next start).
  auto seed = [](store::Connection& conn) -> store::StoreResult<std::vector<std::string>> {
    std::vector<std::string> created;
    auto kois = store::db_list_kois(conn);
    if (!kois) return std::unexpected(std::move(kois.error()));
    // If any Kois exist, the empty list commits nothing, the flag is still set below, and the
    // "skipped" line is logged, so the seed never runs later even if the user deletes every Koi.
    if (!kois->empty()) return created;
    for (const auto& s : kStarterKois) {
      pool::CreateZirInput zir;
      zir.name = s.name;
      zir.role = s.role;
      zir.icon = s.icon;
      zir.color = s.color;
      zir.system_prompt = s.system_prompt;
      zir.description = s.description;
      auto inserted = pool::db_insert_zir(conn, zir);
      // The insert error is rewrapped as a store error message so the lambda's result type can
      // carry it out of the transaction.
      if (!inserted) return std::unexpected(store::StoreError::message(inserted.error().text()));
      created.push_back(inserted->name);
    }
    return created;
  };
  std::vector<std::string> created;
  {
    auto conn = co_await state.db->lock();
    auto seeded = store::with_transaction(*conn, [&] { return seed(*conn); });
    conn.unlock();
    if (!seeded) {
      log::warn(kBootstrapTarget, "Startup Zir seed failed: " + seeded.error().text());
      // Returning before the flag is set means the next start tries the seed again.
      co_return;
    }
    created = std::move(*seeded);
  }
  // The settings lock is taken only after the database lock has been released.
  auto settings = co_await state.settings->lock();
  settings->starter_kois_initialized = true;
  // If saving fails, the flag is set only in memory. At the next start the flag reads false, but
  // the seeded rows make the list non-empty, so nothing is created twice.
  if (auto saved = settings::save_settings_file(*settings, settings::SaveReason::kAutomatic);
      !saved) {
    log::warn(kBootstrapTarget,
              "Startup Zir seed: failed to persist init flag: " + saved.error().text());
  }
  if (!created.empty()) {
    std::string names;
    // The names are joined with ", ", giving "Architect, Coder, Reviewer" when the inserts return
    // the given names.
    for (const auto& n : created) names += (names.empty() ? "" : ", ") + n;
    log::info(kBootstrapTarget, "Startup Zir seed: created starter Zir [" + names + "]");
  } else {
    log::info(kBootstrapTarget,
              "Startup Zir seed: skipped starter Zir creation because Zir already exist");
  }
}

async::Task<void> startup_recovery(state::AppState state, platform::Clock& clock) {
  // Awaited on its own: g++ 12 mishandles co_await inside a braced initializer.
  auto live = co_await state.running_tasks->live_ids();
  // The reset is built the same way as the patrol's first pass, which sets no age bound, so every
  // matching row that no live run holds is reset.
  store::StaleReset reset{clock.now(), std::nullopt, std::move(live)};
  auto conn = co_await state.db->lock();
  (void)store::db_reset_busy_kois(*conn, reset);
  (void)store::db_reset_claimed_todos(*conn, reset);
  (void)store::db_reset_running_sessions(*conn, reset);
}

}  // namespace vv::app
