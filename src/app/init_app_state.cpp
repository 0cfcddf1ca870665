#include "app/init_app_state.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "app/new_database_schema.hpp"
#include "gateway/gateway_manager.hpp"
#include "gateway/platform_channels.hpp"
#include "ide/ide_registries.hpp"
#include "lsp/manager.hpp"
#include "platform/fd_io.hpp"
#include "platform/folders.hpp"
#include "platform/set_aside.hpp"
#include "platform/unique_fd.hpp"
#include "settings/settings_file.hpp"
#include "store/main_db.hpp"
#include "store/migrate.hpp"
#include "store/stale_state_store.hpp"
#include "util/log.hpp"

namespace vv::app {
namespace {

namespace fs = std::filesystem;

// Why the file `st` describes cannot be used: not a file (a folder, a link or a pipe in its
// place), or not ours to read and write.
std::optional<std::string> unusable_file(const std::string& name, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (::access(name.c_str(), R_OK | W_OK) != 0 && errno == EACCES) return "permission denied";
  return std::nullopt;
}

// Why a companion of the main database cannot be used; none when it is missing.
std::optional<std::string> unusable_companion(const std::string& name) {
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) return std::nullopt;
  return unusable_file(name, st);
}

// Why the main database file can be no database: not a file, not ours to read and write, or
// bytes without SQLite's header; or a journal or log beside it that holds its latest writes and
// cannot be used. Found before SQLite opens it, which would drop companions it does not
// recognise.
std::optional<std::string> unusable_database_file(const fs::path& db) {
  for (const char* suffix : {"-wal", "-journal"}) {
    const std::string name = db.string() + suffix;
    if (auto why = unusable_companion(name)) return name + " cannot be used: " + *why;
  }
  struct stat st {};
  if (::lstat(db.c_str(), &st) != 0) return std::nullopt;  // missing: SQLite makes it
  // SQLite follows the link: it would make the database wherever the link points (with the
  // usual mode, not this user's only), or fail the start where it cannot.
  if (auto broken = platform::broken_link(db)) return broken;
  if (S_ISLNK(st.st_mode) && ::stat(db.c_str(), &st) != 0) return "a link to nothing";
  if (auto why = unusable_file(db.string(), st)) return why;
  if (st.st_size == 0) return std::nullopt;  // SQLite starts an empty file afresh
  constexpr std::string_view kHeader("SQLite format 3\0", 16);
  platform::UniqueFd fd(::open(db.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;  // SQLite reports what it finds
  std::array<char, 16> head{};
  auto got = platform::read_fd(fd.get(), head);
  if (got && std::string_view(head.data(), *got) != kHeader) return "not a database";
  return std::nullopt;
}

// Whether SQLite found bytes that are no database, or a damaged one.
bool damaged_database(const store::StoreError& e) {
  const int code = e.sqlite_extended_code() & 0xff;
  return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

// Moves the file and its companions aside under one new name, so that nothing in them is lost
// and a new database can take the place.
void set_database_aside(const fs::path& db, const std::string& why) {
  const std::string kept = platform::unusable_name(db).string();
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string from = db.string() + suffix;
    struct stat st {};
    if (::lstat(from.c_str(), &st) == 0) (void)::rename(from.c_str(), (kept + suffix).c_str());
  }
  log::error(store::kStoreDbTarget, "Main database at " + db.string() + " cannot be used (" + why +
                                        "); it was moved to " + kept +
                                        " and a new database is created");
}

// The shared-memory index holds nothing SQLite cannot rebuild: one that cannot be used is moved
// aside alone and the database stays.
void set_index_file_aside(const fs::path& db) {
  const std::string name = db.string() + "-shm";
  auto why = unusable_companion(name);
  if (!why) return;
  const std::string kept = platform::unusable_name(name).string();
  if (::rename(name.c_str(), kept.c_str()) != 0) return;  // SQLite reports what it finds
  log::error(store::kStoreDbTarget, "Main database file " + name + " cannot be used (" + *why +
                                        "); it was moved to " + kept);
}

// One open and migration. The failed connection is closed when this returns.
struct OpenAttempt {
  std::optional<store::Connection> conn;
  std::string error;
  bool damaged = false;
};
OpenAttempt open_once(const fs::path& folder) {
  const bool new_file =
      platform::ensure_private_dir(folder) &&
      store::create_database_from_image(folder / store::kMainDbFileName, kNewDatabaseImage);
  auto conn = store::open_main_database(folder);
  if (!conn) {
    const auto& cause = conn.error().cause;
    return {std::nullopt, conn.error().text(), cause && damaged_database(*cause)};
  }
  if (auto migrated = store::db_migrate_schema(*conn, kNewDatabaseSchema, new_file); !migrated) {
    return {std::nullopt, migrated.error().text(), damaged_database(migrated.error())};
  }
  return {std::move(*conn), "", false};
}

std::expected<store::Connection, std::string> open_and_migrate(const fs::path& folder) {
  const fs::path db = folder / store::kMainDbFileName;
  if (auto why = unusable_database_file(db)) set_database_aside(db, *why);
  set_index_file_aside(db);
  auto first = open_once(folder);
  if (first.conn) return std::move(*first.conn);
  if (!first.damaged) return std::unexpected(first.error);
  set_database_aside(db, first.error);
  auto second = open_once(folder);
  if (second.conn) return std::move(*second.conn);
  return std::unexpected(second.error);
}

}  // namespace

std::filesystem::path app_data_folder() {
  return store::main_data_folder();
}

std::expected<void, std::string> remove_legacy_bundled_mcp_entry(store::Settings& settings) {
  const auto removed = std::erase_if(
      settings.mcp_servers, [](const store::McpServerConfig& m) { return m.name == "gravlet"; });
  if (removed == 0) return {};
  log::info(kBundledMcpTarget,
            "Removed legacy bundled MCP entry 'gravlet' (replaced by managed automation MCP "
            "servers)");
  auto saved = settings::save_settings_file(settings, settings::SaveReason::kAutomatic);
  if (!saved) return std::unexpected(saved.error().text());
  return {};
}

std::expected<std::shared_ptr<state::AppState>, std::string> init_app_state(host::AppHandle& app) {
  auto scheduler = std::make_shared<platform::CronScheduler>(app.runtime(), app.clock());
  scheduler->start();
  log::info(kSchedulerTarget, "Tormalind cron scheduler started");

  const auto folder = app_data_folder();
  // A main database file that holds no database never stops the start: it is kept aside.
  auto conn = open_and_migrate(folder);
  if (!conn) return std::unexpected(conn.error());

  // A settings file that cannot be used never stops the start: defaults, logged.
  auto loaded = settings::load_settings_or_defaults(folder / settings::kSettingsFileName);
  if (auto cleaned = remove_legacy_bundled_mcp_entry(loaded); !cleaned) {
    return std::unexpected(cleaned.error());
  }

  auto state = std::make_shared<state::AppState>();
  state->approval_flags = std::make_shared<state::ApprovalFlags>(
      state::ApprovalFlagValues{loaded.confirm_shell_commands, loaded.confirm_file_writes});
  state->settings = std::make_shared<state::SettingsState>(std::move(loaded));
  state->db = std::make_shared<store::MainConnection>(std::move(*conn));
  state->scheduler = std::move(scheduler);
  state->task_jobs = std::make_shared<state::TaskJobs>();
  state->app_handle = &app;
  state->gateway = std::make_shared<gateway::GatewayManager>(
      app.runtime(), app.clock(),
      gateway::platform_channel_factory({.clock = &app.clock(), .wecom_dial = {}}));
  state->terminals = std::make_shared<ide::TerminalRegistry>();
  state->watchers = std::make_shared<ide::WatcherRegistry>();
  state->lsp = std::make_shared<lsp::LspManager>("Velmora Vido");
  state->interactive_requests = std::make_shared<state::InteractiveRequests>();
  state->pending_confirmations = std::make_shared<state::PendingConfirmations>();
  return state;
}

}  // namespace vv::app
