// Backup and restore between two profiles of one account through the fake settings store:
// real settings files, real database files, real TLS on 127.0.0.1, real encryption.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>

#include "account/sync_memory.hpp"
#include "account/sync_profiles.hpp"
#include "account/sync_transport.hpp"
#include "settings/settings_file.hpp"
#include "support/spawn_future.hpp"
#include "util/base64.hpp"
#include "util/json/record.hpp"

namespace vv::account {
namespace {

using Json = nlohmann::json;
using test_support::FakeRequest;
using test_support::FakeResponse;
namespace fs = std::filesystem;

// The same text is expected for a wrong password at prepare and for any damaged sealed part at
// restore, preview or unlock, so these causes cannot be told apart from the message.
constexpr std::string_view kWrongPassword = "无法解锁个人设置：登录密码或云端密文不匹配";
// Expected when a backup's put is based on a revision that another profile has since replaced.
constexpr std::string_view kConflict = "云端配置已在其他设备更新，请重新读取后重试";

// Linear search over local_only_settings_keys(). expect_synced uses it to decide which keys must
// keep the target's previous value.
bool local_only(const std::string& key) {
  for (std::string_view k : local_only_settings_keys()) {
    if (k == key) return true;
  }
  return false;
}

// Every text of a JSON value, nested ones included.
void texts_of(const Json& value, std::vector<std::string>& out) {
  // Numbers, booleans and null are skipped. Iterating an object yields its member values, not its
  // keys, so only values are collected.
  if (value.is_string()) out.push_back(value.get<std::string>());
  if (value.is_structured()) {
    for (const auto& item : value) texts_of(item, out);
  }
}

// Two profiles, a and b, of the same user, each with its own folder, sharing the one fake portal.
class SyncRoundTrip : public SyncProfiles {
 protected:
  // Holds one request of the fake portal inside its handler until the test opens it.
  struct Gate {
    // Each promise can be set only once, so one Gate holds exactly one request. That is why the
    // conflict test lets only its first put through the hook.
    std::promise<void> entered;
    std::promise<void> opened;
    std::shared_future<void> open_future = opened.get_future().share();
    // Runs on the portal's handler thread. It signals the test first, then blocks until open() is
    // called, so the request stays half-served meanwhile.
    void hold() {
      entered.set_value();
      open_future.wait();
    }
    void wait_held() { entered.get_future().wait(); }
    void open() { opened.set_value(); }
  };

  // Profile A: synced values, local-only values and memories of its own.
  void fill_a(const SyncProfile& a) {
    // Mixes synced keys with keys the cloud must never carry. workspace_root, wecom_bot_secret,
    // overlay_x and allow_multiple_instances are asserted absent from every uploaded category.
    edit_settings(a, [](store::Settings& s) {
      s.openai_api_key = "sk-live-A-0001-secret";
      s.model = "gpt-roundtrip-model";
      s.vision_api_key = "vision-secret-A-77";
      s.vision_model = "vision-model-A";
      s.language = "en-roundtrip";
      s.max_tokens = 4321;
      s.starter_kois_initialized = true;
      s.confirm_shell_commands = true;
      s.ondrelle_personal_prompt = "personal-prompt-A-xyz";
      s.fallback_models = {"fallback-model-A1", "fallback-model-A2"};
      s.workspace_root = "/tmp/workspace-A-only";
      s.wecom_bot_secret = "wecom-secret-A-only";
      s.smtp_password = "smtp-password-A-only";
      s.telegram_bot_token = "telegram-token-A-only";
      s.overlay_x = 77;
      s.allow_multiple_instances = true;
    });
    // A deleted "tie" at 10:00; "stale" is newer here than on B.
    put_tombstone(a, "tie", "2026-12-01T10:00:00+00:00");
    // Timestamps are chosen so that merge decisions are deterministic. A's "stale" at 11:00 beats
    // B's at 08:00.
    put_memory(a, "a-only", "memory-text-from-A", "2026-12-01T09:00:00+00:00");
    put_memory(a, "stale", "memory-text-newer-on-A", "2026-12-01T11:00:00+00:00");
    // Has another owner, so memories() never lists it. all_memory_owners shows that it stays on A
    // and is not copied to B.
    put_memory(a, "zir-a", "memory-text-of-a-Zir", "2026-12-01T09:00:00+00:00", "zir-7");
  }
  void fill_b(const SyncProfile& b) {
    edit_settings(b, [](store::Settings& s) {
      s.workspace_root = "/tmp/workspace-B-only";
      s.wecom_bot_secret = "wecom-secret-B-only";
      // overlay_x is local-only and must stay 5, while the synced max_tokens of 999 is overwritten
      // by A's 4321.
      s.overlay_x = 5;
      s.max_tokens = 999;
    });
    // Same 10:00 time as A's tombstone of "tie", so the restore must settle a tie between an edit
    // and a deletion.
    put_memory(b, "tie", "memory-text-tied-on-B", "2026-12-01T10:00:00+00:00");
    put_memory(b, "stale", "memory-text-older-on-B", "2026-12-01T08:00:00+00:00");
    put_memory(b, "b-only", "memory-text-from-B", "2026-12-01T08:30:00+00:00");
  }

  // A fills its profile and makes the first backup after a fresh prepare.
  void a_backs_up() {
    // prepare leaves a pending vault, which this first backup consumes.
    fill_a(a);
    ASSERT_TRUE(prepare(a));
    auto first = backup(a);
    ASSERT_TRUE(first) << first.error().text();
  }

  // Every synced key of `from` reached `to`; every local-only key of `to` kept `before`.
  void expect_synced(const store::Settings& from, const store::Settings& to,
                     const store::Settings& before) {
    // Comparison goes key by key over the serialized source. Local-only keys are checked against
    // the target's earlier record; every other key is checked against the source.
    const Json src = settings::serialize_settings(from);
    const Json dst = settings::serialize_settings(to);
    const Json old = settings::serialize_settings(before);
    for (const auto& [key, value] : src.items()) {
      if (local_only(key)) {
        EXPECT_EQ(dst[key], old[key]) << key;
      } else {
        EXPECT_EQ(dst[key], value) << key;
      }
    }
  }

  // Nothing the store received or keeps shows a text of these settings or memories.
  void expect_only_ciphertext(const std::vector<store::Settings>& records,
                              const std::vector<std::string>& more) {
    // Includes every string of every record, local-only values too, plus the memory texts. None
    // may appear in clear text in any put body or in the stored snapshot.
    std::vector<std::string> secrets = more;
    for (const auto& s : records) texts_of(settings::serialize_settings(s), secrets);
    std::vector<std::string> seen = put_bodies();
    seen.push_back(portal.settings_snapshot("u-1").dump());
    // At least one put body plus the stored snapshot, so an empty check cannot pass by accident.
    ASSERT_GE(seen.size(), 2u);
    for (const auto& text : secrets) {
      if (text.size() < 6) continue;  // "en", "zh" could occur in Base64 by chance
      for (const auto& body : seen) EXPECT_EQ(body.find(text), std::string::npos) << text;
    }
  }

  // Member initializers run after the SyncProfiles base constructor, so each test starts with two
  // fresh signed-in profiles and an empty cloud.
  SyncProfile a = make_profile("a");
  SyncProfile b = make_profile("b");
};

TEST_F(SyncRoundTrip, TwoProfilesConvergeWithoutLocalOnlyKeys) {
  fill_a(a);
  fill_b(b);
  const store::Settings a_settings = settings(a);
  const store::Settings b_before = settings(b);

  auto made = prepare(a, "pw-1", "Desk A");
  ASSERT_TRUE(made) << made.error().text();
  auto first = backup(a);
  ASSERT_TRUE(first) << first.error().text();
  // The exact text is predictable because updatedAt comes from the fixture's manual clock and the
  // device name from the prepare call.
  EXPECT_EQ(vv::json::to_text(*first),
            R"({"snapshot":{"revision":1,"schemaVersion":2,"updatedAt":"2026-12-14T18:00:01Z",)"
            R"("updatedDeviceName":"Desk A"},"locallyConfigured":true})");
  ASSERT_EQ(put_bodies().size(), 1u);
  // No snapshot existed yet, so the first put is based on revision 0. B's later put is based on 1.
  EXPECT_EQ(Json::parse(put_bodies()[0])["baseRevision"], 0);

  ASSERT_TRUE(prepare(b));
  auto restored = restore(b);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(restored->snapshot->revision, 1u);
  const store::Settings b_after = settings(b);
  // For example, max_tokens becomes 4321 on B, while B's workspace_root, wecom secret and
  // overlay_x 5 stay as they were.
  expect_synced(a_settings, b_after, b_before);
  // The file written by the restore holds the same record as memory, and its path is B's own
  // folder rather than A's.
  EXPECT_EQ(settings_on_disk(b), b_after);
  EXPECT_EQ(b_after.settings_path, b.settings_file());
  // The restore also refreshes the running app's approval flags, not just the stored record.
  EXPECT_TRUE(b.app->approval_flags->get().confirm_shell_commands);
  // The tie went to the deletion, the newer memory won, the Zir's stayed home.
  EXPECT_EQ(memories(b), (std::vector<std::string>{
                             "a-only|memory-text-from-A|2026-12-01T09:00:00+00:00|<NULL>",
                             "b-only|memory-text-from-B|2026-12-01T08:30:00+00:00|<NULL>",
                             "stale|memory-text-newer-on-A|2026-12-01T11:00:00+00:00|<NULL>",
                         }));
  // The 10:00 tie went to the deletion: B's "tie" row is gone and A's tombstone is stored with its
  // original time.
  EXPECT_EQ(tombstones(b), std::vector<std::string>{"tie|2026-12-01T10:00:00+00:00"});
  // Restoring memories binds B's memory tables to the account u-1.
  EXPECT_EQ(sql_rows(b, "SELECT user_id FROM memory_sync_identity"),
            std::vector<std::string>{"u-1"});

  // B backs up with the vault rebuilt from its key file; A restores what B added.
  auto second = backup(b);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->snapshot->revision, 2u);
  // The device name given to prepare travels only with the pending vault. B's restore used that
  // vault up, so this backup, running on a vault rebuilt from the key file, reports a different
  // name.
  EXPECT_EQ(second->snapshot->updated_device_name, "Tormalind desktop");
  EXPECT_EQ(Json::parse(put_bodies().back())["baseRevision"], 1);
  auto back = restore(a);
  ASSERT_TRUE(back) << back.error().text();
  // After A restores B's revision, both profiles hold identical memories and tombstones.
  EXPECT_EQ(memories(a), memories(b));
  EXPECT_EQ(tombstones(a), tombstones(b));
  // Lists every owner: A's other-owner row survives the restore untouched.
  EXPECT_EQ(all_memory_owners(a), (std::vector<std::string>{"a-only|ondrelle", "b-only|ondrelle",
                                                            "stale|ondrelle", "zir-a|zir-7"}));
  // A's local-only values are A's own still.
  expect_synced(b_after, settings(a), a_settings);
  EXPECT_EQ(settings(a).workspace_root, "/tmp/workspace-A-only");

  // Covers A's and B's records before and after, plus all memory texts, including B's overwritten
  // older "stale" and the deleted "tie".
  expect_only_ciphertext(
      {a_settings, b_before, b_after},
      {"memory-text-from-A", "memory-text-newer-on-A", "memory-text-from-B",
       "memory-text-older-on-B", "memory-text-tied-on-B", "memory-text-of-a-Zir"});
}

// A selective backup must leave the cloud's other categories and memory changes byte-equal. A
// selective restore must touch only the keys of the chosen category.
TEST_F(SyncRoundTrip, CategoriesTravelOnTheirOwn) {
  fill_b(b);
  a_backs_up();
  const CloudSettingsPayload whole = cloud_payload(a);
  for (const auto& [id, object] : whole.categories) {
    EXPECT_FALSE(object.contains("workspace_root")) << id;
    EXPECT_FALSE(object.contains("wecom_bot_secret")) << id;
    EXPECT_FALSE(object.contains("overlay_x")) << id;
    EXPECT_FALSE(object.contains("allow_multiple_instances")) << id;
  }
  EXPECT_EQ(whole.categories.at("agent").at("starter_kois_initialized"), true);
  EXPECT_EQ(whole.categories.at("aiProvider").at("openai_api_key"), "sk-live-A-0001-secret");
  // The three changes are a-only, stale and the tie tombstone. zir-a is not among them.
  ASSERT_EQ(whole.memory_changes.size(), 3u);  // a-only, stale and the tombstone of tie

  // Vision alone: the cloud's other categories and memories stay exactly as they were.
  edit_settings(a, [](store::Settings& s) {
    s.vision_model = "vision-model-A-2";
    s.openai_api_key = "sk-changed-but-not-sent";
  });
  put_memory(a, "later", "memory-not-sent", "2026-12-02T09:00:00+00:00");
  // Only vision is uploaded. The changed openai key and the new "later" memory stay local, which
  // the comparisons against the first snapshot confirm.
  auto vision = backup_selected(a, {"vision"});
  ASSERT_TRUE(vision) << vision.error().text();
  const CloudSettingsPayload after = cloud_payload(a);
  EXPECT_EQ(after.categories.at("vision").at("vision_model"), "vision-model-A-2");
  for (const auto& [id, object] : whole.categories) {
    if (id != "vision") {
      EXPECT_EQ(after.categories.at(id), object) << id;
    }
  }
  EXPECT_EQ(after.memory_changes, whole.memory_changes);

  // B takes vision only: nothing else changes, the memories are not even bound.
  ASSERT_TRUE(prepare(b));
  const store::Settings b_before = settings(b);
  ASSERT_TRUE(restore_selected(b, {"vision"}));
  const Json was = settings::serialize_settings(b_before);
  const Json now = settings::serialize_settings(settings(b));
  // The vision keys are read from the second entry of sync_categories(), so this check depends on
  // that order.
  const auto& vision_keys = sync_categories()[1].settings_keys;
  for (const auto& [key, value] : was.items()) {
    const bool is_vision =
        std::find(vision_keys.begin(), vision_keys.end(), key) != vision_keys.end();
    if (is_vision) {
      EXPECT_EQ(now[key], after.categories.at("vision")[key]) << key;
    } else {
      EXPECT_EQ(now[key], value) << key;
    }
  }
  // B's three memories (tie, stale, b-only) are untouched. Without "memory" in the selection, the
  // tables are not bound to any account either.
  EXPECT_EQ(memories(b).size(), 3u);
  EXPECT_TRUE(sql_rows(b, "SELECT user_id FROM memory_sync_identity").empty());

  // Memories alone: the settings stay, the changes arrive.
  ASSERT_TRUE(restore_selected(b, {"memory"}));
  EXPECT_EQ(settings::serialize_settings(settings(b)), now);
  EXPECT_EQ(tombstones(b), std::vector<std::string>{"tie|2026-12-01T10:00:00+00:00"});
  // tie was removed by the tombstone and a-only arrived, leaving a-only, b-only and stale. "later"
  // was never uploaded.
  EXPECT_EQ(memories(b).size(), 3u);  // a-only, b-only, stale

  // Preview and catalogue name what is set and never a value.
  auto preview = run(account_settings_sync_preview(b.account, {"u-1"}));
  ASSERT_TRUE(preview) << preview.error().text();
  ASSERT_TRUE(*preview);
  const std::string shown = vv::json::to_text(*preview);
  EXPECT_EQ(shown.find("sk-live-A-0001-secret"), std::string::npos);
  EXPECT_EQ(shown.find("vision-model-A-2"), std::string::npos);
  const auto& ai = (*preview)->categories[0];
  EXPECT_EQ(ai.id, "aiProvider");
  bool found = false;
  for (const auto& f : ai.fields) {
    if (f.label == "OpenAI API Key") {
      found = true;
      EXPECT_TRUE(f.configured);
      EXPECT_TRUE(f.sensitive);
    }
  }
  EXPECT_TRUE(found);
  // The number in the preview label is 2 because it counts the cloud's memories (a-only and
  // stale), not the tie tombstone.
  EXPECT_EQ((*preview)->categories[5].fields[0].label, "长期记忆 2 条");
  EXPECT_EQ((*preview)->snapshot.revision, 2u);

  auto catalog = run(account_settings_sync_catalog(b.account, b.app));
  ASSERT_TRUE(catalog) << catalog.error().text();
  const Json listed = Json::parse(vv::json::to_text(*catalog));
  // The catalogue names the local-only groups as fixed texts and never their values.
  EXPECT_EQ(listed["localOnlyItems"],
            Json({"工作区与工作区外文件访问权限", "IM、邮件和 Webhook 渠道凭据",
                  "MCP、SSH 与用户工具连接", "运行环境路径与窗口位置"}));
  EXPECT_EQ(listed["snapshot"]["revision"], 2);
  std::vector<std::string> agent_labels;
  for (const auto& f : listed["categories"][2]["fields"]) agent_labels.push_back(f["label"]);
  // Field labels are the setting keys with underscores turned into spaces. workspace_root is
  // missing because it is local-only.
  EXPECT_NE(std::find(agent_labels.begin(), agent_labels.end(), "starter kois initialized"),
            agent_labels.end());
  EXPECT_EQ(std::find(agent_labels.begin(), agent_labels.end(), "workspace root"),
            agent_labels.end());
  // This count is 3: it reflects B's local memories after the memory restore, not the cloud's.
  EXPECT_EQ(listed["categories"][5]["fields"][0]["label"], "长期记忆 3 条");
  EXPECT_EQ(vv::json::to_text(*catalog).find("wecom-secret-B-only"), std::string::npos);
}

// Covers the order of failures: an empty cloud, a missing prepare, a wrong password, a missing key
// file, damaged sealed parts and a damaged wrapped key.
TEST_F(SyncRoundTrip, DamageWrongPasswordAndMissingVaultAreRefused) {
  fill_b(b);
  // Nothing in the cloud: a preview is null without any key file, a backup needs a prepare.
  auto nothing = run(account_settings_sync_preview(b.account, {"u-1"}));
  ASSERT_TRUE(nothing) << nothing.error().text();
  EXPECT_FALSE(*nothing);
  // A backs up without a pending vault and B restores from an empty cloud, so each gets its own
  // error text.
  EXPECT_EQ(backup(a).error().text(), "请重新登录后选择首次加密备份");
  EXPECT_EQ(restore(b).error().text(), "账号下没有可恢复的个人设置");
  EXPECT_EQ(backup_selected(a, {}).error().text(), "请至少选择一个可同步配置类别");
  EXPECT_EQ(restore_selected(a, {"vision", "vision"}).error().text(), "同步类别不能重复");

  ASSERT_TRUE(prepare(a));
  ASSERT_TRUE(backup(a));
  EXPECT_EQ(prepare(b, "pw-wrong").error().text(), kWrongPassword);
  // A failed unlock leaves no vault key file behind. The file name carries the user id.
  EXPECT_FALSE(fs::exists(b.dir / "account-settings-vault-u-1.key"));
  EXPECT_EQ(restore(b).error().text(), "该设备尚未完成个人设置加密初始化，请重新登录后选择同步");
  ASSERT_TRUE(prepare(b));
  (void)run(take_pending_vault(*b.account, "u-1"));

  // One changed byte anywhere in the sealed parts is refused; nothing local changes.
  const Json stored = portal.settings_snapshot("u-1");
  // Decodes, flips the lowest bit of one byte and re-encodes. For example, a byte 0x41 at that
  // index becomes 0x40.
  auto flip = [](const std::string& b64, size_t at) {
    std::string bytes = *base64::decode_standard(b64);
    bytes[at] = char(bytes[at] ^ 0x01);
    return base64::encode_standard(bytes);
  };
  // A sentinel meaning "the last byte", resolved against the decoded length, so the case named tag
  // damages the final byte of the ciphertext.
  constexpr size_t kLast = size_t(-1);
  struct Case {
    const char* name;
    const char* member;
    size_t at;
  };
  const Case cases[] = {
      {"ciphertext", "ciphertext", 3},
      {"tag", "ciphertext", kLast},
      {"nonce", "nonce", 23},
  };
  for (const auto& c : cases) {
    Json damaged = stored;
    std::string& text = damaged["envelope"]["payload"][c.member].get_ref<std::string&>();
    // Each case starts from an undamaged copy of the stored snapshot, so only one byte differs per
    // case.
    text = flip(text, c.at == kLast ? base64::decode_standard(text)->size() - 1 : c.at);
    portal.set_settings_snapshot("u-1", damaged);
    auto got = restore(b);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), kWrongPassword) << c.name;
    // A refused restore must not create a settings file, and B's three memories must remain.
    EXPECT_FALSE(fs::exists(b.settings_file())) << c.name;
    EXPECT_EQ(memories(b).size(), 3u) << c.name;
    auto shown = run(account_settings_sync_preview(b.account, {"u-1"}));
    ASSERT_FALSE(shown) << c.name;
    EXPECT_EQ(shown.error().text(), kWrongPassword) << c.name;
  }
  // A damaged wrapped key fails the unlock with the same text.
  Json damaged = stored;
  // Damages the key wrapped with the password. prepare, which unwraps it, then fails with the same
  // text a wrong password gives.
  auto& wrapped = damaged["envelope"]["wrappedDataKey"]["ciphertext"].get_ref<std::string&>();
  wrapped = flip(wrapped, 5);
  portal.set_settings_snapshot("u-1", damaged);
  EXPECT_EQ(prepare(b).error().text(), kWrongPassword);
}

// A's put is held at the store while B completes a full backup to revision 2. A's write, based on
// revision 1, must then be rejected without touching A's data.
TEST_F(SyncRoundTrip, AConcurrentBackupFromAnotherProfileIsAConflict) {
  a_backs_up();
  ASSERT_TRUE(prepare(b));
  ASSERT_TRUE(restore(b));
  put_memory(a, "a-late", "memory-late-on-A", "2026-12-03T09:00:00+00:00");
  const auto a_memories = memories(a);

  // A's put waits at the store while B backs up in full.
  Gate gate;
  // exchange(false) returns true only for the first put, so only A's held put waits. B's put and
  // A's retry pass straight through.
  std::atomic<bool> first{true};
  portal.set_settings_put_hook([&](const FakeRequest&) {
    if (first.exchange(false)) gate.hold();
  });
  auto running =
      test_support::spawn_future(runtime, account_settings_sync_backup(a.account, a.app, {"u-1"}));
  // B starts only once A's put is inside the handler, so A has already read revision 1.
  gate.wait_held();
  put_memory(b, "b-late", "memory-late-on-B", "2026-12-03T10:00:00+00:00");
  auto b_done = backup(b);
  ASSERT_TRUE(b_done) << b_done.error().text();
  gate.open();
  auto a_done = running.get();
  ASSERT_FALSE(a_done);
  EXPECT_EQ(a_done.error().text(), kConflict);
  // A changed nothing locally; the cloud holds B's write.
  EXPECT_EQ(memories(a), a_memories);
  // Revision 2 is B's write; A's rejected put did not advance it.
  EXPECT_EQ(portal.settings_snapshot("u-1")["revision"], 2);
  // Read again and retry: both memories meet.
  auto retried = backup(a);
  ASSERT_TRUE(retried) << retried.error().text();
  const auto merged = memories(a);
  // The retry reads the cloud first, so B's late memory arrives on A exactly once.
  EXPECT_EQ(std::count_if(merged.begin(), merged.end(),
                          [](const std::string& m) { return m.starts_with("b-late|"); }),
            1);
}

// A sign-in begins while the snapshot download is held. The restore must then abort with nothing
// written: no settings file, the same memories and no identity binding.
TEST_F(SyncRoundTrip, ASignInDuringARestoreWritesNothing) {
  fill_b(b);
  a_backs_up();
  ASSERT_TRUE(prepare(b));
  const auto b_memories = memories(b);

  Gate gate;
  // Replaces the snapshot GET route so the request can be held inside the handler. The reply still
  // wraps the currently stored snapshot.
  portal.server().route("GET", std::string(kSnapshotPath), [&](const FakeRequest&) {
    gate.hold();
    return FakeResponse::json(200, Json{{"snapshot", portal.settings_snapshot("u-1")}}.dump());
  });
  auto running =
      test_support::spawn_future(runtime, account_settings_sync_restore(b.account, b.app, {"u-1"}));
  gate.wait_held();
  (void)run(b.account->session.begin_login());
  gate.open();
  auto got = running.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), kSessionChanged);
  EXPECT_FALSE(fs::exists(b.settings_file()));
  EXPECT_EQ(memories(b), b_memories);
  EXPECT_TRUE(sql_rows(b, "SELECT user_id FROM memory_sync_identity").empty());
}

// B's memory tables are bound to u-9, so any restore or backup involving memories is refused. A
// settings-only selection still works.
TEST_F(SyncRoundTrip, MemoriesBoundToAnotherAccountStopOnlyMemoryRestores) {
  a_backs_up();
  ASSERT_TRUE(prepare(b));
  (void)run(take_pending_vault(*b.account, "u-1"));
  {
    auto db = b.app->db->lock_blocking();
    ASSERT_TRUE(bind_memory_sync_identity(*db, "u-9"));
  }
  EXPECT_EQ(restore(b).error().text(), kMemoriesBoundElsewhere);
  EXPECT_FALSE(fs::exists(b.settings_file()));
  EXPECT_EQ(restore_selected(b, {"vision", "memory"}).error().text(), kMemoriesBoundElsewhere);
  EXPECT_EQ(backup(b).error().text(), kMemoriesBoundElsewhere);
  ASSERT_TRUE(restore_selected(b, {"vision"}));
  EXPECT_EQ(settings(b).vision_model, "vision-model-A");
  // B has no memories of its own here, and the vision-only restore leaves the tables alone.
  EXPECT_TRUE(memories(b).empty());
}

// The store holds A's envelope around a payload the test writes, sealed with the vault's key.
class ScriptedCloud : public SyncRoundTrip {
 protected:
  // A makes a real first backup. B unlocks the same vault and its pending vault is taken, so B's
  // restores use the vault rebuilt from its key file.
  ScriptedCloud() {
    a_backs_up();
    EXPECT_TRUE(prepare(b));
    (void)run(take_pending_vault(*b.account, "u-1"));
  }
  // Seals the given text with A's vault key, which B can also open. Only the payload is replaced;
  // the wrapped key and the snapshot's other members stay as A wrote them.
  void cloud_holds(const std::string& plaintext) {
    auto key = load_vault_key(a.dir, "u-1");
    ASSERT_TRUE(key) << key.error().text();
    auto sealed = seal_blob(*key, plaintext);
    ASSERT_TRUE(sealed) << sealed.error().text();
    Json snapshot = portal.settings_snapshot("u-1");
    // The sealed record is passed through its JSON text to become a nlohmann value that can be
    // placed into the snapshot.
    snapshot["envelope"]["payload"] = Json::parse(vv::json::to_text(*sealed));
    portal.set_settings_snapshot("u-1", snapshot);
  }
};

TEST_F(ScriptedCloud, CloudPayloadsAreReadAsTheyCome) {
  struct Case {
    const char* name;
    std::string payload;
    bool whole;  // restore everything, else "interactionSafety" and "agent"
    std::string error;
    std::function<void(const store::Settings&)> check;
  };
  // In the version 1 case, the flat "settings" map is regrouped: vision_model lands, while
  // overlay_x 3 is local-only, so B keeps its 5.
  const std::vector<Case> cases{
      {"an unknown category applies on the whole restore",
       R"({"version":2,"categories":{"future":{"language":"fr-future"}}})", true, "",
       [](const store::Settings& s) { EXPECT_EQ(s.language, "fr-future"); }},
      {"a selection cannot name it",
       R"({"version":2,"categories":{"future":{"language":"de-future"}}})", false, "",
       [](const store::Settings& s) { EXPECT_NE(s.language, "de-future"); }},
      {"local-only keys never land",
       R"({"version":2,"categories":{"interactionSafety":{"allow_multiple_instances":true,)"
       R"("language":"es-safety"},"agent":{"workspace_root":"/tmp/elsewhere"}}})",
       false, "",
       [](const store::Settings& s) {
         EXPECT_EQ(s.language, "es-safety");
         EXPECT_FALSE(s.allow_multiple_instances);
         EXPECT_EQ(s.workspace_root, "/tmp/workspace-B-only");
       }},
      {"a version 1 payload is regrouped",
       R"({"version":1,"settings":{"vision_model":"v1-model","overlay_x":3}})", true, "",
       [](const store::Settings& s) {
         EXPECT_EQ(s.vision_model, "v1-model");
         EXPECT_EQ(s.overlay_x, 5);
       }},
      {"a value of the wrong type", R"({"version":2,"categories":{"agent":{"max_tokens":"lots"}}})",
       true, "invalid type: string \"lots\", expected u32", nullptr},
      {"an unknown version", R"({"version":3})", true, "云端个人设置版本暂不受支持", nullptr},
      {"no version", R"({"categories":{}})", true, "云端个人设置内容无效或已损坏", nullptr},
      {"not JSON", "{\"version\":2} trailing", true, "云端个人设置内容无效或已损坏", nullptr},
  };
  // The cases run in order on the same profile, so each "before" includes earlier successful
  // restores. For example, language is still "fr-future" when the second case checks that
  // "de-future" did not land.
  fill_b(b);
  for (const auto& c : cases) {
    cloud_holds(c.payload);
    const store::Settings before = settings(b);
    const bool had_file = fs::exists(b.settings_file());
    // The file bytes are kept so a refused restore can be shown to leave the file byte-identical,
    // or still absent.
    const std::string file_before = had_file ? read_file(b.settings_file()) : "";
    // A partial restore selects only interactionSafety and agent, so a category named "future" in
    // the payload can never be applied by it.
    auto got = c.whole ? restore(b) : restore_selected(b, {"interactionSafety", "agent"});
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      c.check(settings(b));
      EXPECT_EQ(settings_on_disk(b), settings(b)) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(got.error().text().find(c.error), std::string::npos)
          << c.name << ": " << got.error().text();
      EXPECT_EQ(settings(b), before) << c.name;
      EXPECT_EQ(fs::exists(b.settings_file()), had_file) << c.name;
      if (had_file) {
        EXPECT_EQ(read_file(b.settings_file()), file_before) << c.name;
      }
    }
  }
}

// The backup reads the cloud and merges before its put. A sign-in while the put is held must
// prevent the cloud's newer "stale" (11:00) from replacing B's 08:00 row.
TEST_F(SyncRoundTrip, ASignInDuringABackupAppliesNoMemories) {
  a_backs_up();
  ASSERT_TRUE(prepare(b));
  put_memory(b, "stale", "memory-text-older-on-B", "2026-12-01T08:00:00+00:00");
  const auto b_memories = memories(b);
  Gate gate;
  // Holds the backup at its put, which happens after it has read and merged the cloud.
  portal.set_settings_put_hook([&](const FakeRequest&) { gate.hold(); });
  auto running =
      test_support::spawn_future(runtime, account_settings_sync_backup(b.account, b.app, {"u-1"}));
  gate.wait_held();
  (void)run(b.account->session.begin_login());
  gate.open();
  auto got = running.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), kSessionChanged);
  // The cloud's newer "stale" never reached this computer.
  EXPECT_EQ(memories(b), b_memories);
}

// The pending vault expires after kPendingVaultLifetime. One second past that, the first backup is
// refused before any put is sent.
TEST_F(SyncRoundTrip, AFirstBackupNeedsAnUnexpiredPreparedVault) {
  fill_a(a);
  ASSERT_TRUE(prepare(a));
  clock->advance(kPendingVaultLifetime + std::chrono::seconds(1));
  EXPECT_EQ(backup_selected(a, {"vision"}).error().text(), "请重新登录后选择首次加密备份");
  EXPECT_TRUE(put_bodies().empty());

  ASSERT_TRUE(prepare(a, "pw-1", "Desk A"));
  auto first = backup_selected(a, {"vision"});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->snapshot->updated_device_name, "Desk A");
  ASSERT_EQ(put_bodies().size(), 1u);
  EXPECT_EQ(Json::parse(put_bodies()[0])["baseRevision"], 0);
  const CloudSettingsPayload cloud = cloud_payload(a);
  EXPECT_EQ(cloud.version, 2u);
  // A first selective backup writes version 2 without the version 1 "settings" member. All six
  // categories are present, the unselected ones as empty objects, and no memory changes are
  // included.
  EXPECT_FALSE(cloud.settings);
  EXPECT_TRUE(cloud.memory_changes.empty());
  ASSERT_EQ(cloud.categories.size(), 6u);
  for (const auto& [id, object] : cloud.categories) {
    if (id == "vision") {
      EXPECT_EQ(object.at("vision_model"), "vision-model-A");
    } else {
      EXPECT_EQ(object, Json::object()) << id;
    }
  }
  // The vault was used up; later backups rebuild it from the key file.
  auto second = backup_selected(a, {"agent"});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->snapshot->updated_device_name, "Tormalind desktop");
  EXPECT_EQ(cloud_payload(a).categories.at("vision"), cloud.categories.at("vision"));
}

}  // namespace
}  // namespace vv::account
