// A real program restoring the settings backup is killed with SIGKILL in the middle of writing
// the memories: its settings file holds the restored settings whole, its memory tables the old
// rows, and a second restore completes.
#include <gtest/gtest.h>
#include <signal.h>

#include "account/sync_profiles.hpp"
#include "settings/settings_file.hpp"
#include "shell/support/child_process.hpp"
#include "store/migrate.hpp"
#include "support/test_paths.hpp"
#include "support/wait.hpp"

namespace vv::account {
namespace {

using Json = nlohmann::json;

class SyncRestoreKill : public SyncProfiles {
 protected:
  std::unique_ptr<shell_test::Child> start_child(const SyncProfile& p, int row_writes) {
    auto options = portal.client_options();
    std::vector<std::string> argv = {vv::test_support::binary_dir() + "/vv_sync_restore_child",
                                     std::to_string(portal.server().port()),
                                     options.ca_file->string(), p.dir.string(),
                                     std::to_string(row_writes)};
    return std::make_unique<shell_test::Child>(argv, profile.env(), p.dir);
  }
};

TEST_F(SyncRestoreKill, AKillWhileWritingMemoriesLeavesTheOldMemories) {
  // The cloud: settings of A and three memory changes (a new memory, a newer version of one
  // B holds, a deletion of another), four row writes in all.
  SyncProfile a = make_profile("a");
  edit_settings(a, [](store::Settings& s) {
    s.openai_api_key = "sk-from-A";
    s.vision_model = "vision-from-A";
    s.workspace_root = "/tmp/workspace-A";
  });
  put_memory(a, "new", "from A", "2026-12-01T09:00:00+00:00");
  put_memory(a, "both", "newer on A", "2026-12-01T11:00:00+00:00");
  put_tombstone(a, "gone", "2026-12-01T12:00:00+00:00");
  ASSERT_TRUE(prepare(a));
  ASSERT_TRUE(backup(a));

  for (int row_writes : {1, 2, 4}) {
    SCOPED_TRACE(row_writes);
    SyncProfile b = make_profile("b" + std::to_string(row_writes));
    edit_settings(b, [](store::Settings& s) {
      s.vision_model = "vision-of-B";
      s.workspace_root = "/tmp/workspace-B";
    });
    ASSERT_TRUE(settings::save_settings_file(settings(b)));
    put_memory(b, "both", "older on B", "2026-12-01T08:00:00+00:00");
    put_memory(b, "gone", "deleted on A", "2026-12-01T08:00:00+00:00");
    ASSERT_TRUE(prepare(b));
    (void)run(take_pending_vault(*b.account, "u-1"));
    {
      // As every start does: the program's migration fills in missing sightings.
      auto db = b.app->db->lock_blocking();
      ASSERT_TRUE(store::db_migrate_schema(*db));
    }
    const auto old_memories = memories(b);
    const auto old_tombstones = tombstones(b);

    auto child = start_child(b, row_writes);
    ASSERT_TRUE(
        test_support::wait_until([&] { return child->out() == "x\n"; }, std::chrono::seconds(60)))
        << child->out() << child->err();
    child->signal(SIGKILL);
    ASSERT_EQ(child->wait_for(std::chrono::seconds(20)), 128 + SIGKILL);

    // The settings were saved before the memories: whole and restored.
    const store::Settings on_disk = settings_on_disk(b);
    EXPECT_EQ(on_disk.openai_api_key, "sk-from-A");
    EXPECT_EQ(on_disk.vision_model, "vision-from-A");
    EXPECT_EQ(on_disk.workspace_root, "/tmp/workspace-B");
    // The memory transaction died unfinished: the old rows, no trace of the new ones.
    EXPECT_EQ(memories(b), old_memories);
    EXPECT_EQ(tombstones(b), old_tombstones);

    // Running the restore again finishes it.
    auto done = start_child(b, 1000);
    ASSERT_EQ(done->wait_for(std::chrono::seconds(60)), 0) << done->err();
    EXPECT_EQ(memories(b), (std::vector<std::string>{
                               "both|newer on A|2026-12-01T11:00:00+00:00|<NULL>",
                               "new|from A|2026-12-01T09:00:00+00:00|<NULL>",
                           }));
    EXPECT_EQ(tombstones(b), std::vector<std::string>{"gone|2026-12-01T12:00:00+00:00"});
  }
}

}  // namespace
}  // namespace vv::account
