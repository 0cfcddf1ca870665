/*
 * Test fixture that builds isolated sync profiles and drives the account settings-sync commands
 * for the portal user "u-1", waiting for each to finish. Each profile is a folder holding its own
 * account state, a migrated main database and default settings whose file lives in that folder;
 * the account is signed in to the fake portal. All profiles share the fixture's manual clock and
 * portal, so one profile's backup can be restored by another. The other helpers read the live
 * settings, the settings file, raw database rows and the portal's PUT bodies. The cloud payload is
 * read by decrypting the stored snapshot with the profile's vault key, so it needs a stored
 * snapshot and that key on disk.
 */
#include "account/sync_profiles.hpp"

#include "account/account_commands.hpp"
#include "account/sync_transport.hpp"
#include "settings/settings_file.hpp"
#include "store/main_db.hpp"
#include "store/migrate.hpp"
#include "store/query.hpp"
#include "util/json/record.hpp"
#include "util/time.hpp"

namespace vv::account {
namespace {

namespace fs = std::filesystem;

// Signs in with the credentials the constructor registers on the portal.
async::Task<std::expected<nlohmann::json, AccountError>> login(std::shared_ptr<AccountState> a) {
  MarketingLoginRequest request{"ana@example.com", "pw-1"};
  co_return co_await marketing_login(std::move(a), std::move(request));
}

}  // namespace

// The clock starts at the real current time, and only the tests move it. The process-wide pending
// vaults are cleared so state from an earlier test cannot leak in.
SyncProfiles::SyncProfiles() : clock(std::make_shared<platform::ManualClock>(utc_now())) {
  portal.add_user("ana@example.com", "pw-1", "u-1");
  pending_vaults().lock_blocking()->clear();
}

SyncProfile SyncProfiles::make_profile(const std::string& name) {
  SyncProfile p;
  p.dir = profile.root / name;
  fs::create_directories(p.dir);
  const fs::path dir = p.dir;
  // The folder callback captures a copy of the path, so it does not depend on the SyncProfile that
  // is returned.
  p.account = std::make_shared<AccountState>(make_http_client(), clock, [dir] { return dir; });
  auto conn = store::open_main_database(dir);
  EXPECT_TRUE(conn) << conn.error().text();
  EXPECT_TRUE(store::db_migrate_schema(*conn));
  p.app = std::make_shared<state::AppState>();
  p.app->db = std::make_shared<store::MainConnection>(std::move(*conn));
  store::Settings defaults = settings::default_settings();
  defaults.settings_path = p.settings_file();
  p.app->settings = std::make_shared<state::SettingsState>(std::move(defaults));
  p.app->approval_flags = std::make_shared<state::ApprovalFlags>(state::ApprovalFlagValues{});
  // Signing in last means the returned profile is ready for prepare.
  auto signed_in = run(login(p.account));
  EXPECT_TRUE(signed_in) << signed_in.error().text();
  return p;
}

std::expected<PrepareAccountSettingsSyncResult, AccountError> SyncProfiles::prepare(
    const SyncProfile& p, std::string password, std::string device) {
  // Prepare always targets account "u-1"; the password and device name come from the caller.
  PrepareAccountSettingsSyncRequest request{"u-1", std::move(password), std::move(device)};
  return run(account_settings_sync_prepare(p.account, std::move(request)));
}

std::expected<AccountSettingsSyncStatus, AccountError> SyncProfiles::backup(const SyncProfile& p) {
  return run(account_settings_sync_backup(p.account, p.app, {"u-1"}));
}

std::expected<AccountSettingsSyncStatus, AccountError> SyncProfiles::backup_selected(
    const SyncProfile& p, std::vector<std::string> ids) {
  return run(account_settings_sync_backup_selected(p.account, p.app, {"u-1", std::move(ids)}));
}

std::expected<AccountSettingsSyncStatus, AccountError> SyncProfiles::restore(const SyncProfile& p) {
  return run(account_settings_sync_restore(p.account, p.app, {"u-1"}));
}

std::expected<AccountSettingsSyncStatus, AccountError> SyncProfiles::restore_selected(
    const SyncProfile& p, std::vector<std::string> ids) {
  return run(account_settings_sync_restore_selected(p.account, p.app, {"u-1", std::move(ids)}));
}

store::Settings SyncProfiles::settings(const SyncProfile& p) {
  return *p.app->settings->lock_blocking();
}

store::Settings SyncProfiles::settings_on_disk(const SyncProfile& p) {
  auto loaded = settings::load_settings_file(p.settings_file());
  EXPECT_TRUE(loaded) << loaded.error().text();
  EXPECT_FALSE(loaded->loaded_from_fallback);
  return loaded ? *loaded : store::Settings{};
}

void SyncProfiles::edit_settings(const SyncProfile& p,
                                 const std::function<void(store::Settings&)>& edit) {
  // The edit runs on the live in-memory settings while their lock is held; the file on disk is not
  // rewritten here.
  auto live = p.app->settings->lock_blocking();
  edit(*live);
}

void SyncProfiles::put_memory(const SyncProfile& p, const std::string& id,
                              const std::string& content, const std::string& updated,
                              const std::string& owner) {
  auto db = p.app->db->lock_blocking();
  // Values are bound as parameters, so content may contain quotes. The owner is also used as
  // scope_id, last_seen_at stays NULL and a placeholder embedding is stored.
  auto written = store::execute(
      *db,
      "INSERT INTO memories (id, content, category, confidence, owner_id, scope_type, scope_id, "
      "kind, created_at, updated_at, embedding) VALUES (?1, ?2, 'general', 0.6, ?3, 'private', "
      "?3, 'fact', '2026-11-01T00:00:00+00:00', ?4, x'01')",
      {id, content, owner, updated});
  EXPECT_TRUE(written) << written.error().text();
}

void SyncProfiles::put_tombstone(const SyncProfile& p, const std::string& id,
                                 const std::string& deleted) {
  auto db = p.app->db->lock_blocking();
  auto written = store::execute(
      *db, "INSERT OR REPLACE INTO memory_tombstones (id, deleted_at) VALUES (?1, ?2)",
      {id, deleted});
  EXPECT_TRUE(written) << written.error().text();
}

std::vector<std::string> SyncProfiles::sql_rows(const SyncProfile& p, const std::string& sql) {
  auto db = p.app->db->lock_blocking();
  // Each row becomes pipe-joined column text with NULL shown as <NULL>. A query error fails the
  // test and yields no rows.
  auto rows =
      store::query_all(*db, sql, {}, [](const store::Row& row) -> store::StoreResult<std::string> {
        std::string line;
        for (int i = 0; i < row.column_count(); ++i) {
          if (i > 0) line += '|';
          line += row.type(i) == store::ColumnType::kNull ? std::string("<NULL>")
                                                          : std::string(row.text_bytes(i));
        }
        return line;
      });
  EXPECT_TRUE(rows) << rows.error().text();
  return rows ? *rows : std::vector<std::string>{};
}

std::vector<std::string> SyncProfiles::memories(const SyncProfile& p) {
  // Only rows owned by "ondrelle" are listed; all_memory_owners shows every owner.
  return sql_rows(p,
                  "SELECT id, content, updated_at, last_seen_at FROM memories WHERE owner_id = "
                  "'ondrelle' ORDER BY id");
}

std::vector<std::string> SyncProfiles::all_memory_owners(const SyncProfile& p) {
  return sql_rows(p, "SELECT id, owner_id FROM memories ORDER BY id");
}

std::vector<std::string> SyncProfiles::tombstones(const SyncProfile& p) {
  return sql_rows(p, "SELECT id, deleted_at FROM memory_tombstones ORDER BY id");
}

CloudSettingsPayload SyncProfiles::cloud_payload(const SyncProfile& p) {
  // Any failure is reported through EXPECT and yields an empty payload, so the test continues and
  // fails on its own checks.
  auto snapshot = vv::json::from_value<SettingsSnapshot>(portal.settings_snapshot("u-1"));
  EXPECT_TRUE(snapshot) << snapshot.error().message;
  auto key = load_vault_key(p.dir, "u-1");
  EXPECT_TRUE(key) << key.error().text();
  if (!snapshot || !key) return {};
  auto payload = open_payload_blob(*key, snapshot->envelope.payload);
  EXPECT_TRUE(payload) << payload.error().text();
  return payload ? *payload : CloudSettingsPayload{};
}

std::vector<std::string> SyncProfiles::put_bodies() {
  std::vector<std::string> out;
  // Returns the PUT bodies sent to the snapshot path, in the order the portal recorded them; other
  // methods are ignored.
  for (const auto& r : portal.requests_to(std::string(kSnapshotPath))) {
    if (r.method == "PUT") out.push_back(r.body);
  }
  return out;
}

}  // namespace vv::account
