// The settings store exchanges and the vault commands against the fake portal's settings store:
// real TLS on 127.0.0.1, real key files, a manual clock for the pending vault's lifetime.
#include "account/sync_vault.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "account/account_fixture.hpp"
#include "account/sync_transport.hpp"
#include "platform/clock.hpp"
#include "state/app_state.hpp"
#include "support/spawn_future.hpp"
#include "util/json/record.hpp"
#include "util/time.hpp"

namespace vv::account {
namespace {

using Json = nlohmann::json;
using test_support::FakeRequest;
using test_support::FakeResponse;
namespace fs = std::filesystem;

constexpr std::string_view kWrongPasswordText = "无法解锁个人设置：登录密码或云端密文不匹配";

class SyncVault : public AccountFixture {
 protected:
  // The order matters: new_process builds the account that sign_in then signs in as "u-1".
  // pending_vaults() takes no account, so it outlives each AccountState, and clearing it last
  // drops vaults an earlier test left behind.
  SyncVault() {
    new_process();
    app = std::make_shared<state::AppState>();
    app->settings = std::make_shared<state::SettingsState>();
    sign_in();
    pending_vaults().lock_blocking()->clear();
  }

  // Acts like a restart of the app: a new AccountState with a new HTTP client but the same clock.
  // The data directory, its key files and the portal's store all stay as they were.
  void new_process() { account = std::make_shared<AccountState>(make_http_client(), clock); }

  // The parameters come in the order password, user, device, but the request is built as user,
  // password, device. The defaults are the signed-in account.
  PrepareAccountSettingsSyncRequest prepare_request(std::string password = "pw-1",
                                                    std::string user = "u-1",
                                                    std::string device = "Desk") {
    return {std::move(user), std::move(password), std::move(device)};
  }
  std::expected<PrepareAccountSettingsSyncResult, AccountError> prepare(
      PrepareAccountSettingsSyncRequest r) {
    return run(account_settings_sync_prepare(account, std::move(r)));
  }
  SessionSnapshot session() { return run(account->session.ensure()); }
  // This is one key file per user in the data directory. Tests check whether it exists to learn
  // whether a command wrote anything to the device.
  fs::path key_file(const std::string& user = "u-1") {
    return data_dir() / ("account-settings-vault-" + user + ".key");
  }

  // What a first backup would store: the pending vault's kdf and wrapped key.
  void store_snapshot_from(const PendingVault& vault, uint64_t revision) {
    // The envelope reuses the vault's kdf and wrapped key, so a later prepare with the same
    // password can unwrap the same data key. The payload is sealed with that data key.
    SettingsEnvelope envelope{.version = 2,
                              .kdf = vault.kdf,
                              .wrapped_data_key = vault.wrapped_data_key,
                              .payload = *seal_blob(vault.data_key, "{\"version\":2}")};
    // The metadata is fixed, and the status test expects these exact values. The envelope is
    // turned into text through the record serializer and then parsed back into JSON.
    portal.set_settings_snapshot("u-1", {{"revision", revision},
                                         {"schemaVersion", 2},
                                         {"updatedAt", "2026-12-01T10:00:00Z"},
                                         {"updatedDeviceName", "Laptop"},
                                         {"envelope", Json::parse(vv::json::to_text(envelope))}});
  }

  // Starts at the real current time and moves only when a test advances it, which is what expires
  // pending vaults.
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(utc_now());
  std::shared_ptr<state::AppState> app;
};

TEST_F(SyncVault, NewVaultThenUnlockOnAnotherStart) {
  // The surrounding spaces are trimmed, so the pending vault records "My Desk".
  auto made = prepare(prepare_request("pw-1", "u-1", "  My Desk  "));
  ASSERT_TRUE(made) << made.error().text();
  // With no snapshot in the store, revision is null and the suggested action is a backup.
  EXPECT_EQ(vv::json::to_text(*made),
            R"({"snapshotExists":false,"revision":null,"suggestedAction":"backup"})");
  ASSERT_TRUE(fs::exists(key_file()));
  auto on_disk = load_vault_key(data_dir(), "u-1");
  ASSERT_TRUE(on_disk) << on_disk.error().text();

  auto pending = run(take_pending_vault(*account, "u-1"));
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->device_name, "My Desk");
  EXPECT_EQ(pending->data_key.bytes(), on_disk->bytes());
  // These are the KDF parameters a new vault gets: 65536 KiB of memory, 3 iterations and a
  // parallelism of 1.
  EXPECT_EQ(pending->kdf.memory_kib, 65536u);
  EXPECT_EQ(pending->kdf.iterations, 3u);
  EXPECT_EQ(pending->kdf.parallelism, 1u);
  // Taken once only.
  EXPECT_FALSE(run(take_pending_vault(*account, "u-1")));

  // The store now holds revision 7; another start unlocks the same data key with the password.
  store_snapshot_from(*pending, 7);
  // Removing the key file and restarting leaves only the stored envelope, which forces the unlock
  // path.
  fs::remove(key_file());
  new_process();
  auto unlocked = prepare(prepare_request());
  ASSERT_TRUE(unlocked) << unlocked.error().text();
  EXPECT_EQ(vv::json::to_text(*unlocked),
            R"({"snapshotExists":true,"revision":7,"suggestedAction":"restore"})");
  // The unlock rewrites the key file with the same bytes as the first data key.
  EXPECT_EQ(load_vault_key(data_dir(), "u-1")->bytes(), on_disk->bytes());
  auto again = run(take_pending_vault(*account, "u-1"));
  ASSERT_TRUE(again);
  // The wrapped key and the salt are the stored ones, so unlocking reuses the envelope instead of
  // wrapping the key anew.
  EXPECT_EQ(again->wrapped_data_key.ciphertext, pending->wrapped_data_key.ciphertext);
  EXPECT_EQ(again->kdf.salt, pending->kdf.salt);

  // A wrong password changes nothing on the device.
  fs::remove(key_file());
  auto wrong = prepare(prepare_request("pw-2"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), kWrongPasswordText);
  // After the failed unlock there is no key file and no pending vault.
  EXPECT_FALSE(fs::exists(key_file()));
  EXPECT_FALSE(run(take_pending_vault(*account, "u-1")));
}

TEST_F(SyncVault, PendingVaultLifetimeAndDeviceName) {
  // This is 20 spaces, then 100 'n', then "é", which takes two bytes. Once trimmed and cut to 80
  // characters it leaves exactly 80 'n', and the "é" falls past the cut.
  const std::string long_name = std::string(20, ' ') + std::string(100, 'n') + "\u00e9";
  std::string hundred;
  // 100 characters make 300 bytes. The expected name is the first 80 characters, or 240 bytes, so
  // the cut lands on a character boundary and not a byte count.
  for (int i = 0; i < 100; ++i) hundred += "\u8bbe";  // three bytes each
  ASSERT_TRUE(prepare(prepare_request("pw-1", "u-1", "first")));
  // A second prepare for the same user replaces the pending vault from "first", so only the second
  // device name can be taken.
  ASSERT_TRUE(prepare(prepare_request("pw-1", "u-1", hundred)));
  auto replaced = run(take_pending_vault(*account, "u-1"));
  ASSERT_TRUE(replaced);
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "\u8bbe";
  EXPECT_EQ(replaced->device_name, eighty);

  ASSERT_TRUE(prepare(prepare_request("pw-1", "u-1", long_name)));
  // At 299 seconds the vault is still pending.
  clock->advance(std::chrono::seconds(299));
  {
    auto vaults = pending_vaults().lock_blocking();
    ASSERT_EQ(vaults->count("u-1"), 1u);
    EXPECT_EQ(vaults->at("u-1").device_name, std::string(80, 'n'));
  }
  // At 301 seconds in total it has expired: the take fails and also removes the entry from the
  // map.
  clock->advance(std::chrono::seconds(2));
  EXPECT_FALSE(run(take_pending_vault(*account, "u-1")));
  EXPECT_EQ(pending_vaults().lock_blocking()->count("u-1"), 0u);
  // Exactly at the limit it has expired too.
  ASSERT_TRUE(prepare(prepare_request()));
  clock->advance(kPendingVaultLifetime);
  EXPECT_FALSE(run(take_pending_vault(*account, "u-1")));
}

TEST_F(SyncVault, UserIdMustBeTheSignedInAccount) {
  struct Case {
    std::string user;
    std::string_view text;
  };
  // A different user id gets the identity-mismatch text. Ids that walk out of a directory or carry
  // a NUL byte get the invalid-id text, and delete gives the same answers.
  const Case cases[] = {
      {"u-2", "账号身份不一致，请重新登录"},
      {"../u-1", "个人设置同步的用户标识无效"},
      {"u-1/..", "个人设置同步的用户标识无效"},
      {std::string("u-1\0", 4), "个人设置同步的用户标识无效"},
  };
  for (const auto& c : cases) {
    auto made = prepare(prepare_request("pw-1", c.user));
    ASSERT_FALSE(made) << c.user;
    EXPECT_EQ(made.error().text(), c.text);
    auto deleted = run(account_settings_sync_delete(account, {c.user}));
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().text(), c.text);
  }
  // None of the refused calls reached the snapshot path, so these checks run before any network
  // request.
  EXPECT_TRUE(portal.requests_to(std::string(kSnapshotPath)).empty());
  ASSERT_TRUE(run(account->session.sign_out()));
  EXPECT_EQ(prepare(prepare_request()).error().text(), "请先登录营销账号");
  EXPECT_FALSE(fs::exists(key_file()));
}

TEST_F(SyncVault, SignInElsewhereDuringPrepareWritesNothing) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  // The handler blocks inside the GET until the test releases it. This lets the session change
  // while prepare waits for the store's answer.
  portal.server().route("GET", std::string(kSnapshotPath), [&](const FakeRequest&) {
    entered.set_value();
    released.wait();
    return FakeResponse::json(200, R"({"snapshot":null})");
  });
  auto running = test_support::spawn_future(
      runtime, account_settings_sync_prepare(account, prepare_request()));
  // Waits until the request is inside the handler, so the sign-in below happens mid-request.
  entered.get_future().wait();
  // Another sign-in while the store answers.
  (void)run(account->session.begin_login());
  release.set_value();
  auto made = running.get();
  ASSERT_FALSE(made);
  // The session changed between the request and its answer, so prepare fails and writes neither a
  // key file nor a pending vault.
  EXPECT_EQ(made.error().text(), kSessionChanged);
  EXPECT_FALSE(fs::exists(key_file()));
  EXPECT_FALSE(run(take_pending_vault(*account, "u-1")));
}

TEST_F(SyncVault, StatusReportsMetadataAndLocalConfiguration) {
  auto empty = run(account_settings_sync_status(account, app));
  ASSERT_TRUE(empty) << empty.error().text();
  // No snapshot in the store and no API key set give both fields empty.
  EXPECT_EQ(vv::json::to_text(*empty), R"({"snapshot":null,"locallyConfigured":false})");

  ASSERT_TRUE(prepare(prepare_request()));
  store_snapshot_from(*run(take_pending_vault(*account, "u-1")), 3);
  // A key with spaces around it still counts as local configuration.
  app->settings->lock_blocking()->openai_api_key = " sk-1 ";
  auto full = run(account_settings_sync_status(account, app));
  ASSERT_TRUE(full) << full.error().text();
  // Only metadata is reported; the envelope never appears in the status.
  EXPECT_EQ(vv::json::to_text(*full),
            R"({"snapshot":{"revision":3,"schemaVersion":2,"updatedAt":"2026-12-01T10:00:00Z",)"
            R"("updatedDeviceName":"Laptop"},"locallyConfigured":true})");
  // Metadata that does not decode is no snapshot, not a failure.
  for (const char* body : {"{}", R"({"snapshot":5})", R"({"snapshot":{"revision":1}})"}) {
    // Replaces the metadata route with each body that does not decode. The status still succeeds,
    // just without a snapshot.
    portal.server().route("GET", std::string(kMetaPath),
                          [body](const FakeRequest&) { return FakeResponse::json(200, body); });
    auto status = run(account_settings_sync_status(account, app));
    ASSERT_TRUE(status) << body;
    EXPECT_FALSE(status->snapshot) << body;
  }
}

TEST_F(SyncVault, StoreAnswersAndTheirTexts) {
  const std::string path(kSnapshotPath);
  auto answer = [&](std::string method, int status, std::string body) {
    portal.server().route(method, path, [status, body](const FakeRequest&) {
      return FakeResponse::json(status, body);
    });
  };
  // Returns "ok" on success and the error text otherwise, so each answer can be compared to one
  // string.
  auto snapshot_error = [&](int status, std::string body) -> std::string {
    answer("GET", status, std::move(body));
    auto got = run(fetch_snapshot(*account, session()));
    return got ? std::string("ok") : got.error().text();
  };
  const std::string prefix = "云端个人设置格式无效：";
  EXPECT_EQ(snapshot_error(200, R"({"snapshot":null})"), "ok");
  // Any body that is not an object with a null or object "snapshot" fails with the format prefix.
  for (const char* body : {"{}", "[]", R"({"other":1})", R"({"snapshot":5})"}) {
    EXPECT_TRUE(snapshot_error(200, body).starts_with(prefix)) << body;
  }
  // A minimal envelope of the right shape, with empty salt, nonces and ciphertexts. Decoding
  // accepts it because no decryption happens here.
  const std::string envelope =
      R"({"version":2,"kdf":{"algorithm":"a","salt":"","memoryKiB":8,"iterations":1,)"
      R"("parallelism":1},"wrappedDataKey":{"nonce":"","ciphertext":""},)"
      R"("payload":{"nonce":"","ciphertext":""}})";
  auto snapshot_with = [&](std::string revision, std::string env) {
    return R"({"snapshot":{"revision":)" + revision +
           R"(,"schemaVersion":2,"updatedAt":"t","updatedDeviceName":"d","envelope":)" + env + "}}";
  };
  EXPECT_EQ(snapshot_error(200, snapshot_with("4", envelope)), "ok");
  // The revision must be a whole number that is not negative: -1 and 1.5 are both refused.
  EXPECT_TRUE(snapshot_error(200, snapshot_with("-1", envelope)).starts_with(prefix));
  EXPECT_TRUE(snapshot_error(200, snapshot_with("1.5", envelope)).starts_with(prefix));
  // Cuts the envelope just before ",\"payload\"" and closes it again. The resulting error text has
  // to name the missing field.
  const std::string no_payload = envelope.substr(0, envelope.find(",\"payload\"")) + "}";
  const std::string missing = snapshot_error(200, snapshot_with("4", no_payload));
  EXPECT_TRUE(missing.starts_with(prefix)) << missing;
  EXPECT_NE(missing.find("payload"), std::string::npos) << missing;
  // A status other than 200 gives the status line and the body. A 200 that is not JSON gets a
  // different prefix from a malformed snapshot.
  EXPECT_EQ(snapshot_error(404, "gone"), "个人设置云同步返回 HTTP 404 Not Found: gone");
  EXPECT_TRUE(snapshot_error(200, "not json").starts_with("个人设置云同步响应无效："));

  auto put_error = [&](int status, std::string body) -> std::string {
    answer("PUT", status, std::move(body));
    auto put = run(put_snapshot(*account, session(), SnapshotPutBody{}));
    return put ? std::string("ok") : put.error().text();
  };
  EXPECT_EQ(put_error(200, "{}"), "ok");
  EXPECT_EQ(put_error(409, "stale"), "云端配置已在其他设备更新，请重新读取后重试");
  EXPECT_EQ(put_error(500, "boom"), "个人设置云同步返回 HTTP 500 Internal Server Error: boom");
  // An empty 200 answer to a put is an invalid response. Its text carries a detail after the
  // prefix, as the size check below requires.
  const std::string empty = put_error(200, "");
  EXPECT_TRUE(empty.starts_with("个人设置云同步响应无效：")) << empty;
  EXPECT_GT(empty.size(), std::string_view("个人设置云同步响应无效：").size()) << empty;

  // A failed delete reports only the status line, without the body.
  answer("DELETE", 404, "none");
  EXPECT_EQ(run(delete_snapshot(*account, session())).error().text(),
            "删除云端个人设置失败：HTTP 404 Not Found");

  // Without a session nothing carries a Cookie header.
  ASSERT_TRUE(run(account->session.sign_out()));
  (void)snapshot_error(200, R"({"snapshot":null})");
  // The request is still sent after sign-out, but it carries no Cookie header.
  EXPECT_FALSE(portal.requests_to(path).back().header("Cookie"));
}

// A put is refused as a conflict by the store's 409 alone: a body or a status text that merely
// mentions "HTTP 409" is the plain failure it is.
TEST_F(SyncVault, AConflictIsTheStatusNotAMentionInTheText) {
  struct Case {
    std::string method;
    int status;
    std::string body;
    std::optional<AccountErrorCode> code;  // nullopt: the call succeeds
    std::string text;
  };
  const std::string conflict = "云端配置已在其他设备更新，请重新读取后重试";
  // A PUT answered 409 is a conflict with the conflict text, whatever the body says, even an empty
  // one. Other statuses stay kBadStatus even when their body mentions 409. A GET 409 has the
  // kConflict code but the generic status text with the body.
  const std::vector<Case> cases = {
      {"PUT", 200, "{}", std::nullopt, ""},
      {"PUT", 409, "stale", AccountErrorCode::kConflict, conflict},
      {"PUT", 409, "", AccountErrorCode::kConflict, conflict},
      {"PUT", 500, "upstream said HTTP 409", AccountErrorCode::kBadStatus,
       "个人设置云同步返回 HTTP 500 Internal Server Error: upstream said HTTP 409"},
      {"PUT", 400, "HTTP 409 Conflict", AccountErrorCode::kBadStatus,
       "个人设置云同步返回 HTTP 400 Bad Request: HTTP 409 Conflict"},
      {"GET", 409, "stale", AccountErrorCode::kConflict,
       "个人设置云同步返回 HTTP 409 Conflict: stale"},
      {"GET", 503, "HTTP 409", AccountErrorCode::kBadStatus,
       "个人设置云同步返回 HTTP 503 Service Unavailable: HTTP 409"},
  };
  const std::string path(kSnapshotPath);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status) + " " + c.body);
    // The handler captures the case by value, so it does not depend on the loop variable still
    // being alive.
    portal.server().route(c.method, path,
                          [c](const FakeRequest&) { return FakeResponse::json(c.status, c.body); });
    std::optional<AccountError> error;
    if (c.method == "PUT") {
      auto put = run(put_snapshot(*account, session(), SnapshotPutBody{}));
      if (!put) error = put.error();
    } else {
      auto got = run(fetch_snapshot(*account, session()));
      if (!got) error = got.error();
    }
    // The call and the case must agree on success before the code and text are compared.
    ASSERT_EQ(error.has_value(), c.code.has_value()) << (error ? error->text() : "ok");
    if (!error) continue;
    EXPECT_EQ(error->code(), *c.code);
    EXPECT_EQ(error->text(), c.text);
  }
}

TEST_F(SyncVault, DeleteRemovesCloudPendingAndKeyFile) {
  // Nothing stored: the store's 404 fails the delete and keeps the device's key.
  ASSERT_TRUE(prepare(prepare_request()));
  // The fake store answers 404 when nothing is stored. That fails the delete before the device
  // changes, so the key file and the pending vault remain.
  auto refused = run(account_settings_sync_delete(account, {"u-1"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "删除云端个人设置失败：HTTP 404 Not Found");
  EXPECT_TRUE(fs::exists(key_file()));
  EXPECT_EQ(pending_vaults().lock_blocking()->count("u-1"), 1u);

  {
    // The lock is held while the snapshot is stored because at() returns a reference into the
    // locked map.
    auto vaults = pending_vaults().lock_blocking();
    store_snapshot_from(vaults->at("u-1"), 2);
  }
  auto deleted = run(account_settings_sync_delete(account, {"u-1"}));
  ASSERT_TRUE(deleted) << deleted.error().text();
  // A successful delete returns JSON null and clears the cloud snapshot, the key file and the
  // pending vault.
  EXPECT_TRUE(deleted->is_null());
  EXPECT_TRUE(portal.settings_snapshot("u-1").is_null());
  EXPECT_FALSE(fs::exists(key_file()));
  EXPECT_FALSE(run(take_pending_vault(*account, "u-1")));

  // The key file already gone is no failure.
  portal.set_settings_snapshot("u-1", Json{{"revision", 1}});
  auto again = run(account_settings_sync_delete(account, {"u-1"}));
  ASSERT_TRUE(again) << again.error().text();
}

}  // namespace
}  // namespace vv::account
