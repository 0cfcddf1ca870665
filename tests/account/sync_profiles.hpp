// Several computer profiles of one portal account against the fake portal's settings store:
// each profile has its own data folder with a real settings file and a migrated database
// file, its own account state (session, vault key file) and application state.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "account/account_fixture.hpp"
#include "account/sync_backup.hpp"
#include "account/sync_restore.hpp"
#include "account/sync_vault.hpp"
#include "platform/clock.hpp"
#include "state/app_state.hpp"
#include "store/records/memory_sync_records.hpp"

namespace vv::account {

struct SyncProfile {
  std::filesystem::path dir;
  std::shared_ptr<AccountState> account;
  std::shared_ptr<state::AppState> app;

  std::filesystem::path settings_file() const { return dir / "config.json"; }
};

class SyncProfiles : public AccountFixture {
 protected:
  SyncProfiles();

  // A signed-in profile of the portal user "u-1" (password "pw-1") with default settings.
  SyncProfile make_profile(const std::string& name);

  std::expected<PrepareAccountSettingsSyncResult, AccountError> prepare(
      const SyncProfile& p, std::string password = "pw-1", std::string device = "Desk");
  std::expected<AccountSettingsSyncStatus, AccountError> backup(const SyncProfile& p);
  std::expected<AccountSettingsSyncStatus, AccountError> backup_selected(
      const SyncProfile& p, std::vector<std::string> ids);
  std::expected<AccountSettingsSyncStatus, AccountError> restore(const SyncProfile& p);
  std::expected<AccountSettingsSyncStatus, AccountError> restore_selected(
      const SyncProfile& p, std::vector<std::string> ids);

  store::Settings settings(const SyncProfile& p);
  // The record as its file on disk holds it.
  store::Settings settings_on_disk(const SyncProfile& p);
  void edit_settings(const SyncProfile& p, const std::function<void(store::Settings&)>& edit);
  // A memory row with a fixed id; `updated` is RFC 3339 text.
  void put_memory(const SyncProfile& p, const std::string& id, const std::string& content,
                  const std::string& updated, const std::string& owner = "ondrelle");
  void put_tombstone(const SyncProfile& p, const std::string& id, const std::string& deleted);
  // "id|content|updated_at|last_seen_at" of the assistant's memories, by id.
  std::vector<std::string> memories(const SyncProfile& p);
  // Every memory's id and owner, by id.
  std::vector<std::string> all_memory_owners(const SyncProfile& p);
  std::vector<std::string> tombstones(const SyncProfile& p);
  std::vector<std::string> sql_rows(const SyncProfile& p, const std::string& sql);

  // The stored snapshot's payload, opened with the profile's vault key file.
  CloudSettingsPayload cloud_payload(const SyncProfile& p);
  // The bodies of every settings put the store received.
  std::vector<std::string> put_bodies();

  std::shared_ptr<platform::ManualClock> clock;
};

}  // namespace vv::account
