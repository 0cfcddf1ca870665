/*
 * Exercises the on-disk upload store. save_upload_entries writes the list to
 * upload_store_path(dir) in the fixed JSON form, and load_upload_entries reads it back. On load,
 * tasks caught mid-flight become paused, and a .bak copy stands in when the main file does not
 * parse. A save carrying a path that is not UTF-8 fails without touching the files, and a SIGKILL
 * during saving never leaves a torn list. The last test covers the id, ownership and
 * pending-creation rules applied to entries.
 */
#include "account/upload_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/atomic_file.hpp"
#include "support/kill_during.hpp"
#include "support/temp_profile.hpp"
#include "support/test_files.hpp"

namespace vv::account {
namespace {

namespace fs = std::filesystem;

using watch_upload::Entry;

// Builds a complete watch entry. Its owner e-mail is in mixed case so the ownership checks below
// can show the comparison ignores case.
Entry entry(std::string id, std::string status) {
  Entry e;
  e.task.id = std::move(id);
  e.task.file_name = "大片.mp4";
  e.task.source = "watch";
  e.task.folder = "f";
  e.task.size = 10;
  e.task.status = std::move(status);
  e.owner = "Ana@Example.com";
  e.portal_owner = "u-1";
  e.path = "/tmp/大片.mp4";
  e.modified = 1700000000000;
  return e;
}

using test_support::read_file;

TEST(UploadStore, SavesInTheFixedFormAndLoadsInterruptedTasksPaused) {
  test_support::TempProfile profile;
  const auto dir = profile.root / "data";
  UploadEntries list;
  // The five in-progress statuses come first and the three final ones last, so the checks after
  // loading can split the list at index 5.
  for (const char* s : {"uploading", "queued", "verifying", "saving", "cancelling", "completed",
                        "failed", "cancelled"}) {
    list.push_back(entry("id-" + std::string(s), s));
  }
  ASSERT_TRUE(save_upload_entries(dir, list));
  const std::string text = read_file(upload_store_path(dir));
  // The file starts with the first entry in full key order. Unset fields are written out too:
  // uploaded as 0, optionals as null, idempotent_create as false and revision as 0.
  EXPECT_TRUE(text.starts_with(
      R"([{"task":{"id":"id-uploading","fileName":"大片.mp4","source":"watch","folder":"f","size":10,)"
      R"("uploaded":0,"status":"uploading","error":null,"bytesPerSecond":null},"owner":"Ana@Example.com",)"
      R"("portal_owner":"u-1","path":"/tmp/大片.mp4","modified":1700000000000,"fingerprint":null,)"
      R"("remote":null,"idempotent_create":false,"revision":0})"))
      << text;
  auto loaded = load_upload_entries(dir);
  ASSERT_EQ(loaded.size(), list.size());
  // Uploading, queued, verifying, saving and cancelling all load as paused, because no job
  // survives a restart. Final statuses load unchanged.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(loaded[i].task.status, "paused");
  EXPECT_EQ(loaded[5].task.status, "completed");
  EXPECT_EQ(loaded[6].task.status, "failed");
  EXPECT_EQ(loaded[7].task.status, "cancelled");
}

// After two saves the backup holds the one-entry list and the store holds the two-entry list.
TEST(UploadStore, AnUnreadableStoreFallsBackToTheBackupThenToNothing) {
  test_support::TempProfile profile;
  const auto dir = profile.root / "data";
  ASSERT_TRUE(save_upload_entries(dir, {entry("a", "paused")}));
  ASSERT_TRUE(save_upload_entries(dir, {entry("a", "paused"), entry("b", "paused")}));
  // Valid JSON of the wrong shape, so the load falls back to the backup rather than treating the
  // file as absent.
  std::ofstream(upload_store_path(dir)) << "[{\"task\":1}]";
  EXPECT_EQ(load_upload_entries(dir).size(), 1u);
  std::ofstream(platform::with_extension(upload_store_path(dir), "bak")) << "garbage";
  // With both files unreadable the load gives an empty list rather than an error.
  EXPECT_TRUE(load_upload_entries(dir).empty());
}

// A path that is not UTF-8 would come back as another path (U+FFFD in it) after a restart, and
// its resume and retry would then find no file.
TEST(UploadStore, APathThatIsNotUtf8FailsTheSaveAndWritesNothing) {
  test_support::TempProfile profile;
  const auto dir = profile.root / "data";
  ASSERT_TRUE(save_upload_entries(dir, {entry("a", "paused")}));
  const std::string before = read_file(upload_store_path(dir));
  // The file really exists, so the failure can only come from the bytes in its name.
  const auto source = profile.root / "clip-\xff\xfe.mp4";
  std::ofstream(source) << "bytes";
  ASSERT_TRUE(fs::exists(source));
  Entry bad = entry("b", "queued");
  bad.path = source.string();
  auto saved = save_upload_entries(dir, {entry("a", "paused"), bad});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "path contains invalid UTF-8 characters");
  // The earlier store bytes are untouched and no .tmp file is left, so the failed save wrote
  // nothing.
  EXPECT_EQ(read_file(upload_store_path(dir)), before);
  EXPECT_FALSE(fs::exists(platform::with_extension(upload_store_path(dir), "tmp")));
  EXPECT_EQ(load_upload_entries(dir).size(), 1u);
}

// A real child saves over and over and is killed with SIGKILL at some moment: the store or its
// backup always holds a whole list.
TEST(UploadStore, ASaveKilledAtAnyMomentLeavesAWholeList) {
  test_support::TempProfile profile;
  const auto dir = profile.root / "data";
  const UploadEntries small{entry("a", "paused")};
  const UploadEntries big{entry("a", "paused"), entry("b", "paused"), entry("c", "paused")};
  ASSERT_TRUE(save_upload_entries(dir, small));
  // Each round lets 1 to 7 steps finish (1 + round % 7) before the kill, so it lands at different
  // points of the alternating saves.
  for (int round = 0; round < 20; ++round) {
    // Let a varying number of saves complete, then kill in the middle of the next ones.
    ASSERT_TRUE(test_support::kill_during_step(
        [&](int fd) {
          // Alternates the three-entry and one-entry lists. After each save one byte goes to fd so
          // kill_during_step can count finished steps.
          for (uint64_t i = 0;; ++i) {
            (void)save_upload_entries(dir, i % 2 ? small : big);
            char one = 1;
            // If the parent's end of the pipe is gone the child stops with code 4 instead of
            // looping.
            if (::write(fd, &one, 1) != 1) ::_exit(4);
          }
        },
        1 + round % 7));
    const size_t n = load_upload_entries(dir).size();
    // Only 1 or 3 entries mean a whole list was read from the store or its backup; any other count
    // means a torn file.
    EXPECT_TRUE(n == 1 || n == 3) << "round " << round << ": " << n;
  }
}

TEST(UploadEntryRules, IdsOwnershipAndPendingCreations) {
  // Only the lowercase, hyphenated UUID form is canonical. Uppercase, braces, no hyphens and empty
  // text all fail with the same message.
  EXPECT_TRUE(canonical_upload_task_id("0f8fad5b-d9cb-469f-a165-70867728950e"));
  for (const char* id :
       {"0F8FAD5B-D9CB-469F-A165-70867728950E", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
        "0f8fad5bd9cb469fa16570867728950e", ""}) {
    auto r = canonical_upload_task_id(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().text(), "上传任务标识无效");
  }
  Entry watch = entry("a", "paused");
  // A watch entry belongs to the user when portal_owner equals the portal id and owner equals the
  // e-mail ignoring case. Without portal_owner the entry matches nobody.
  EXPECT_TRUE(upload_entry_owned_by("u-1", "ana@example.COM", watch));
  EXPECT_FALSE(upload_entry_owned_by("u-2", "ana@example.com", watch));
  watch.portal_owner.reset();
  EXPECT_FALSE(upload_entry_owned_by("u-1", "ana@example.com", watch));
  Entry marketing = entry("b", "paused");
  marketing.task.source = "marketing";
  marketing.owner = "u-1";
  // A marketing entry is matched on owner against the portal id alone; the e-mail argument is
  // ignored.
  EXPECT_TRUE(upload_entry_owned_by("u-1", "x", marketing));
  EXPECT_FALSE(pending_library_create(watch));
  // Setting a fingerprint on an entry with no remote marks it as a library creation still pending.
  watch.fingerprint = std::string(64, 'a');
  EXPECT_TRUE(pending_library_create(watch));
  // A remote of "creating" without idempotent_create is refused, since the create cannot be safely
  // repeated. Once idempotent_create is set the check passes.
  marketing.remote = "creating";
  EXPECT_EQ(check_legacy_pending_create(marketing).error().text(),
            "旧版上传创建结果未知，请联系管理员核查");
  marketing.idempotent_create = true;
  EXPECT_TRUE(check_legacy_pending_create(marketing));
}

}  // namespace
}  // namespace vv::account
