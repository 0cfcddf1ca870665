// The upload commands' rules: which files a start accepts, whose tasks the listing shows, and
// what each action does to a task in each status.
#include "account/upload_commands.hpp"

#include <gtest/gtest.h>

#include "account/upload_job.hpp"
#include "account/upload_store.hpp"
#include "upload_fixture.hpp"

namespace vv::account {
namespace {

using test_support::FakeRequest;
using test_support::FakeResponse;
using watch_upload::Entry;
namespace fs = std::filesystem;

class UploadCommands : public UploadFixture {
 protected:
  // Puts entries in the store as an earlier run left them, and starts a fresh process.
  void seed(const UploadEntries& entries) {
    // The entries are saved to disk first, so the restarted process loads them as an earlier run
    // left them. The fixture's start counter is then reset.
    ASSERT_TRUE(save_upload_entries(data_dir(), entries));
    restart_with_library();
    started_ = 0;
  }
  Entry entry(std::string id, std::string source, std::string status) {
    // Watch entries are owned by the library name in mixed case, the others by "u-1", and
    // portal_owner is "u-1" in both cases. The path points at a file that does not exist, and the
    // error "earlier" shows whether an action clears it.
    Entry e;
    e.task.id = std::move(id);
    e.task.file_name = "a.mp4";
    e.task.source = source;
    e.task.folder = "inbox";
    e.task.size = 10;
    e.task.status = std::move(status);
    e.task.error = "earlier";
    e.owner = source == "watch" ? "Ana@Example.com" : "u-1";
    e.portal_owner = "u-1";
    e.path = (profile.root / "gone.mp4").string();
    return e;
  }
  Entry stored(const std::string& id) {
    // Reads the entry under the store lock. The result is dereferenced without a check, so the id
    // must exist.
    auto store = run(account->uploads.lock());
    return *find_upload_entry(**store, id);
  }
};

TEST(NextUploadStatus, TheTransitionTable) {
  const std::vector<std::string> statuses = {"queued", "verifying",  "uploading",
                                             "saving", "completed",  "failed",
                                             "paused", "cancelling", "cancelled"};
  // Any status not listed under an action must be refused with the same text. "completed",
  // "saving", "cancelling" and "cancelled" accept nothing.
  const std::map<std::string, std::map<std::string, std::string>> accepted = {
      {"pause", {{"uploading", "paused"}, {"verifying", "paused"}, {"queued", "paused"}}},
      {"cancel",
       {{"uploading", "cancelling"},
        {"verifying", "cancelling"},
        {"queued", "cancelling"},
        {"paused", "cancelling"},
        {"failed", "cancelling"}}},
      {"resume", {{"paused", "queued"}, {"failed", "queued"}}},
      {"retry", {{"paused", "queued"}, {"failed", "queued"}}},
      {"Pause", {}},
      {"delete", {}},
  };
  for (const auto& [action, to] : accepted) {
    for (const auto& status : statuses) {
      auto next = next_upload_status(status, action);
      auto it = to.find(status);
      if (it == to.end()) {
        ASSERT_FALSE(next) << action << " " << status;
        EXPECT_EQ(next.error().text(), "当前任务无法执行此操作");
      } else {
        ASSERT_TRUE(next) << action << " " << status;
        EXPECT_EQ(*next, it->second);
      }
    }
  }
}

TEST_F(UploadCommands, LibraryStartChecksEveryFileBeforeCreatingAnything) {
  const auto good = source("good.MP4", 100).string();
  const auto bare = source("README", 100).string();
  const auto empty = source("empty.mp4", 0).string();
  // A directory whose name ends in ".mp4" passes the extension check but is not a file.
  fs::create_directories(profile.root / "dir.mp4");
  const std::string dir = (profile.root / "dir.mp4").string();
  struct Case {
    std::vector<std::string> paths;
    std::string folder;
    std::string message;
  };
  // Zero or 101 paths are refused, and the folder match is case-sensitive. One bad path refuses
  // the whole batch. Empty files and files without an extension are refused too.
  const Case cases[] = {
      {{}, "inbox", "请选择 1 至 100 个文件"},
      {std::vector<std::string>(101, good), "inbox", "请选择 1 至 100 个文件"},
      {{good}, "Inbox", "上传目录不可用"},
      {{good, good, dir}, "inbox", "文件格式或大小不符合资料库要求"},
      {{empty}, "inbox", "文件格式或大小不符合资料库要求"},
      {{bare}, "inbox", "文件格式或大小不符合资料库要求"},
      {{(profile.root / "missing.mp4").string()}, "inbox", "无法读取所选文件"},
  };
  for (const auto& c : cases) {
    auto r = start_watch(c.paths, c.folder);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().text(), c.message);
  }
  // Nothing is listed and no store file exists, which shows every check ran before anything was
  // created.
  EXPECT_TRUE(list().empty());
  EXPECT_FALSE(fs::exists(upload_store_path(data_dir())));

  // "." admits files without extension; only the lower-case form of an extension counts.
  library.set_upload_config({{"enabled", true},
                             {"folders", {"inbox"}},
                             {"max_file_bytes", 100},
                             {"extensions", {".", ".MP4"}}});
  // The config lists ".MP4" and not ".mp4", so "good.MP4" is refused.
  EXPECT_EQ(start_watch({good}).error().text(), "文件格式或大小不符合资料库要求");
  // Every chunk fails with 503, so the tasks stay in the list instead of finishing.
  library.uploads().set_before_chunk([](const test_support::FakeUpload&, uint64_t) {
    return std::optional<FakeResponse>(FakeResponse::json(503, "{}"));
  });
  // The same path given twice is accepted as two tasks with distinct ids.
  auto twice = start_watch({bare, bare});
  ASSERT_TRUE(twice) << twice.error().text();
  ASSERT_EQ(twice->size(), 2u);
  EXPECT_NE((*twice)[0].id, (*twice)[1].id);
  settle();
  const auto stored_entry = stored((*twice)[0].id);
  EXPECT_EQ(stored_entry.owner, "ANA@example.com");
  EXPECT_EQ(stored_entry.portal_owner, "u-1");
  // The stored source path is the canonical form of the given path.
  EXPECT_EQ(stored_entry.path, fs::canonical(bare).string());
  // The listing matches the library's name to the portal e-mail without ASCII case.
  EXPECT_EQ(list().size(), 2u);
}

// Such a path cannot be stored as it is: the start refuses it before anything enters the list,
// and later uploads are saved as usual.
TEST_F(UploadCommands, ASourcePathThatIsNotUtf8IsRefusedAtTheStart) {
  portal.set_direct_config({{"max_file_bytes", 64}, {"extensions", {".mp4"}}});
  // The bad byte sits in the file name here and in a folder component on the next path. Both the
  // watch start and the direct start are refused.
  const auto bad_name = source("clip-\xff.mp4", 10).string();
  const auto bad_folder = source("folder-\xfe/clip.mp4", 10).string();
  struct Case {
    bool direct;
    std::string path;
  } cases[] = {{false, bad_name}, {false, bad_folder}, {true, bad_folder}};
  for (const auto& c : cases) {
    auto r = c.direct ? start_direct({c.path}) : start_watch({c.path});
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text(), "path contains invalid UTF-8 characters");
  }
  // No store file exists, so nothing was saved for the refused starts.
  EXPECT_FALSE(fs::exists(upload_store_path(data_dir())));
  library.uploads().set_before_chunk([](const test_support::FakeUpload&, uint64_t) {
    return std::optional<FakeResponse>(FakeResponse::json(503, "{}"));
  });
  auto good = start_watch({source("good.mp4", 10).string()});
  ASSERT_TRUE(good) << good.error().text();
  settle();
  EXPECT_EQ(list().size(), 1u);
}

TEST_F(UploadCommands, TheLibraryAccountMustBeThePortalAccount) {
  // A library user other than the portal account is refused with the identity-mismatch text.
  library.set_username("bob@example.com");
  EXPECT_EQ(start_watch({source("a.mp4", 5).string()}).error().text(),
            "账号身份不一致，请重新登录");
  // An empty answer from /api/auth/me leaves no usable library account, which asks for a new
  // library login.
  library.server().route("GET", "/api/auth/me",
                         [](const FakeRequest&) { return FakeResponse::json(200, "{}"); });
  EXPECT_EQ(start_watch({source("a.mp4", 5).string()}).error().text(), "请重新登录资料库");
}

TEST_F(UploadCommands, AssetStoreStartRules) {
  const auto exact = source("exact.mp4", 64).string();
  const auto over = source("over.bin", 65).string();
  portal.set_direct_config({{"max_file_bytes", 64}, {"extensions", {".mp4", ".bin"}}});
  // A folder of 201 characters is refused. The 200-character folder below is accepted.
  EXPECT_EQ(start_direct({exact}, std::string(201, 'f')).error().text(),
            "请选择 1 至 100 个文件和有效目录");
  // 65 bytes is one byte over the 64-byte limit.
  EXPECT_EQ(start_direct({over}).error().text(), "文件格式、名称或大小不符合要求");
  EXPECT_EQ(start_direct({source("bad\x01name.mp4", 5).string()}).error().text(),
            "文件格式、名称或大小不符合要求");
  // Here an invalid byte in the name gives the invalid-name text, unlike the UTF-8 text for a bad
  // folder.
  EXPECT_EQ(start_direct({source("bad\xff.mp4", 5).string()}).error().text(), "文件名无效");
  // With a limit this large in the config, even the 64-byte file is refused.
  portal.set_direct_config({{"max_file_bytes", 8589934593ULL}, {"extensions", {".mp4"}}});
  EXPECT_EQ(start_direct({exact}).error().text(), "文件格式、名称或大小不符合要求");
  EXPECT_TRUE(list().empty());

  portal.set_direct_config({{"max_file_bytes", 64}, {"extensions", {".mp4"}}});
  // Held at its creation so the listing sees it queued or verifying, never finished.
  portal.direct_uploads().set_before_chunk([](const test_support::FakeUpload&, uint64_t) {
    return std::optional<FakeResponse>(FakeResponse::json(500, "{}"));
  });
  // Both the longest allowed folder and an empty folder are accepted and stored as given.
  for (const std::string& folder : {std::string(200, 'f'), std::string()}) {
    auto r = start_direct({exact}, folder);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)[0].folder, folder);
    EXPECT_EQ((*r)[0].source, "marketing");
  }
  settle();
  const auto tasks = list();
  ASSERT_EQ(tasks.size(), 2u);
  // The failed chunk's status text is recorded as the task's error.
  EXPECT_EQ(tasks[0].error, "素材上传请求失败（500 Internal Server Error）");
}

TEST_F(UploadCommands, ActionsChangeOnlyTheAccountsOwnTasks) {
  const std::string mine = "0b5e2a55-6d1c-4f39-9c53-1a2b3c4d5e6f";
  const std::string others = "1b5e2a55-6d1c-4f39-9c53-1a2b3c4d5e6f";
  const std::string nobody = "2b5e2a55-6d1c-4f39-9c53-1a2b3c4d5e6f";
  const std::string legacy = "3b5e2a55-6d1c-4f39-9c53-1a2b3c4d5e6f";
  const std::string odd_remote = "4b5e2a55-6d1c-4f39-9c53-1a2b3c4d5e6f";
  Entry other = entry(others, "marketing", "paused");
  other.owner = "u-2";
  other.portal_owner = "u-2";
  Entry orphan = entry(nobody, "marketing", "paused");
  orphan.portal_owner.reset();
  Entry old = entry(legacy, "marketing", "paused");
  old.remote = "creating";
  Entry odd = entry(odd_remote, "marketing", "paused");
  odd.remote = "ABCDEF0123456789ABCDEF0123456789";
  // Only the account's tasks are listed: mine, legacy and odd. The task of u-2 and the one without
  // portal_owner stay hidden.
  seed({entry(mine, "marketing", "uploading"), other, orphan, old, odd});

  // Interrupted by the end of the earlier run: paused, nothing else changed.
  auto tasks = list();
  ASSERT_EQ(tasks.size(), 3u);
  // The task that was uploading is restored as paused, and its earlier error is kept.
  EXPECT_EQ(tasks[0].status, "paused");
  EXPECT_EQ(tasks[0].error, "earlier");

  // Tasks of other accounts and tasks without an owner answer as if they did not exist.
  EXPECT_EQ(act(others, "pause").error().text(), "上传任务不存在");
  EXPECT_EQ(act(nobody, "cancel").error().text(), "上传任务不存在");
  // A "creating" remote without idempotent_create cannot be looked up again, so the cancel is
  // refused.
  EXPECT_EQ(act(legacy, "cancel").error().text(), "旧版上传创建结果未知，请联系管理员核查");
  EXPECT_EQ(act(mine, "pause").error().text(), "当前任务无法执行此操作");
  // A refused action leaves the revision untouched.
  EXPECT_EQ(stored(mine).revision, 0u);

  // A paused task that never reached its server is cancelled without a request.
  const size_t sent = portal.requests().size();
  ASSERT_TRUE(act(mine, "cancel"));
  const auto cancelled = stored(mine);
  EXPECT_EQ(cancelled.task.status, "cancelled");
  EXPECT_EQ(cancelled.task.error, std::nullopt);
  // The cancel clears the error and raises the revision by one.
  EXPECT_EQ(cancelled.revision, 1u);
  EXPECT_EQ(portal.requests().size(), sent + 1);  // the account check only

  // An upload id the asset store never hands out: refused, the task waits paused with the text.
  EXPECT_EQ(act(odd_remote, "cancel").error().text(), "上传记录无效");
  EXPECT_EQ(stored(odd_remote).task.status, "paused");
  EXPECT_EQ(stored(odd_remote).task.error, "上传记录无效");
}

// Paused before the creation was answered: the cancellation asks again with the same request id
// to learn the upload, then releases it.
TEST_F(UploadCommands, CancelFindsAnUploadWhoseCreationWasNeverAnswered) {
  const auto path = source("half.mp4", 9 * kMiB);
  const std::string hash = test_support::sha256_hex_of(read_file(path));
  const std::string watch_id = "5b5e2a55-6d1c-4f39-9c53-1a2b3c4d5e6f";
  const std::string direct_id = "6b5e2a55-6d1c-4f39-9c53-1a2b3c4d5e6f";
  // The uploads are made on the servers directly, as if their creation answer had been lost.
  auto library_upload = library.uploads().create(watch_id, "half.mp4", "inbox", 9 * kMiB, hash);
  auto direct_upload = portal.direct_uploads().create(direct_id, "half.mp4", "c", 9 * kMiB, hash);
  Entry watch = entry(watch_id, "watch", "paused");
  watch.fingerprint = hash;
  Entry direct = entry(direct_id, "marketing", "failed");
  direct.fingerprint = hash;
  direct.remote = "creating";
  // This flag lets the direct upload be asked for again by its request id.
  direct.idempotent_create = true;
  seed({watch, direct});

  ASSERT_TRUE(act(watch_id, "cancel"));
  EXPECT_EQ(stored(watch_id).remote, library_upload.id);
  EXPECT_EQ(stored(watch_id).task.status, "cancelled");
  EXPECT_TRUE(library.uploads().find(library_upload.id)->cancelled);
  auto again = library.requests_to("/api/uploads");
  ASSERT_EQ(again.size(), 1u);
  // The watch cancel made exactly one POST to /api/uploads, carrying the task id as
  // client_request_id.
  EXPECT_EQ(nlohmann::json::parse(again[0].body)["client_request_id"], watch_id);

  ASSERT_TRUE(act(direct_id, "cancel"));
  EXPECT_EQ(stored(direct_id).remote, direct_upload.id);
  EXPECT_EQ(stored(direct_id).task.status, "cancelled");
  EXPECT_TRUE(portal.direct_uploads().find(direct_upload.id)->cancelled);
  // The direct upload was cancelled with exactly one request to its cancel path.
  EXPECT_EQ(portal.requests_to("/api/assets/direct/uploads/" + direct_upload.id + "/cancel").size(),
            1u);
}

TEST_F(UploadCommands, ARefusedReleaseLeavesTheTaskPausedWithTheServersAnswer) {
  const std::string id = "7b5e2a55-6d1c-4f39-9c53-1a2b3c4d5e6f";
  Entry e = entry(id, "watch", "failed");
  e.remote = "up-77";
  seed({e});
  // Every library DELETE is refused with 409.
  library.server().route_prefix("DELETE", "/api/uploads/",
                                [](const FakeRequest&) { return FakeResponse::json(409, "{}"); });
  EXPECT_EQ(act(id, "cancel").error().text(), "资料库请求失败（409 Conflict）");
  const auto after = stored(id);
  // The refusal leaves the task paused rather than failed, with the server's answer as its error
  // and the revision raised once.
  EXPECT_EQ(after.task.status, "paused");
  EXPECT_EQ(after.task.error, "资料库请求失败（409 Conflict）");
  EXPECT_EQ(after.revision, 1u);
}

TEST_F(UploadCommands, EveryCommandNeedsTheSignedInAccount) {
  // After sign-out, every command is refused with the sign-in text.
  run(account->session.sign_out()).value();
  EXPECT_EQ(run(watch_library_uploads(account)).error().text(), "请先登录营销账号");
  EXPECT_EQ(start_direct({source("a.mp4", 5).string()}).error().text(), "请先登录营销账号");
  EXPECT_EQ(act("0b5e2a55-6d1c-4f39-9c53-1a2b3c4d5e6f", "pause").error().text(),
            "请先登录营销账号");
}

}  // namespace
}  // namespace vv::account
