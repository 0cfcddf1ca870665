// Resumable uploads against the fake servers: whole files arrive byte for byte, chunk by chunk
// with their hashes checked by the server, through pauses, failures, cancellations and a server
// that forgets.
#include <gtest/gtest.h>

#include <thread>

#include "account/upload_job.hpp"
#include "platform/clock.hpp"
#include "upload_fixture.hpp"

namespace vv::account {
namespace {

using test_support::FakeRequest;
using test_support::FakeResponse;
using test_support::FakeUpload;

std::vector<uint64_t> chunk_offsets(const std::vector<FakeRequest>& requests,
                                    std::string_view header) {
  std::vector<uint64_t> out;
  for (const auto& r : requests) {
    if (auto v = r.header(header)) out.push_back(std::stoull(*v));
  }
  return out;
}

std::vector<FakeRequest> with_method(std::vector<FakeRequest> all, std::string_view method,
                                     std::string_view prefix) {
  std::vector<FakeRequest> out;
  for (auto& r : all) {
    if (r.method == method && r.path.starts_with(prefix)) out.push_back(std::move(r));
  }
  return out;
}

class ResumableUpload : public UploadFixture {};

// Seven chunks, the last a quarter full (the shape of 50 MiB in 8 MiB chunks, with chunks made
// small); paused while the third chunk is on the wire, resumed from where the server stands,
// so no byte is sent twice.
TEST_F(ResumableUpload, SevenChunksPausedAndResumedArriveWhole) {
  constexpr uint64_t kChunk = 64 * 1024;
  constexpr uint64_t kSize = 6 * kChunk + kChunk / 4;
  account->upload_chunk_bytes = kChunk;
  const auto path = source("match.mp4", kSize);
  Gate third;
  library.uploads().set_after_chunk([&third](const FakeUpload&, uint64_t end) {
    if (end == 3 * kChunk) third.arrive();
  });
  auto started = start_watch({path.string()});
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_EQ(started->size(), 1u);
  const auto id = (*started)[0].id;
  EXPECT_EQ((*started)[0].status, "queued");
  EXPECT_EQ((*started)[0].size, kSize);
  EXPECT_EQ((*started)[0].file_name, "match.mp4");

  ASSERT_TRUE(third.wait_arrived());
  ASSERT_TRUE(act(id, "pause"));
  third.open();
  settle();
  auto paused = task(id);
  EXPECT_EQ(paused.status, "paused");
  EXPECT_EQ(paused.error, std::nullopt);
  // The third chunk's answer came after the pause and was not counted.
  EXPECT_EQ(paused.uploaded, 2 * kChunk);

  ASSERT_TRUE(act(id, "resume"));
  settle();
  auto done = task(id);
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.uploaded, kSize);
  EXPECT_EQ(done.error, std::nullopt);
  EXPECT_TRUE(done.bytes_per_second);

  auto patches = with_method(library.server().requests(), "PATCH", "/api/uploads/");
  EXPECT_EQ(chunk_offsets(patches, "Upload-Offset"),
            (std::vector<uint64_t>{0, kChunk, 2 * kChunk, 3 * kChunk, 4 * kChunk, 5 * kChunk,
                                   6 * kChunk}));
  for (const auto& p : patches) {
    EXPECT_EQ(p.header("X-Chunk-SHA256"), test_support::sha256_hex_of(p.body));
    EXPECT_LE(p.body.size(), kChunk);
  }
  auto creates = library.requests_to("/api/uploads");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0].body, creates[1].body);
  auto body = nlohmann::json::parse(creates[0].body);
  EXPECT_EQ(body["client_request_id"], id);
  EXPECT_EQ(body["content_sha256"], test_support::sha256_hex_of(read_file(path)));
  EXPECT_EQ(body["size"], kSize);
  EXPECT_EQ(body["folder"], "inbox");
  auto stored = library.uploads().find(patches[0].path.substr(13));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->completed);
  EXPECT_TRUE(stored->data == read_file(path));
}

TEST_F(ResumableUpload, AChunkFailingInTheMiddleIsSentAgainOnRetry) {
  const auto path = source("take.bin", 20 * kMiB + 5);
  std::atomic<int> failures{1};
  library.uploads().set_before_chunk(
      [&failures](const FakeUpload&, uint64_t offset) -> std::optional<FakeResponse> {
        if (offset == 8 * kMiB && failures.fetch_sub(1) > 0) return FakeResponse::json(500, "{}");
        return std::nullopt;
      });
  auto started = start_watch({path.string()});
  ASSERT_TRUE(started) << started.error().text();
  const auto id = (*started)[0].id;
  settle();
  auto failed = task(id);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error, "分片上传失败（500 Internal Server Error），可重试续传");
  EXPECT_EQ(failed.uploaded, 8 * kMiB);

  ASSERT_TRUE(act(id, "retry"));
  settle();
  EXPECT_EQ(task(id).status, "completed");
  auto patches = with_method(library.server().requests(), "PATCH", "/api/uploads/");
  EXPECT_EQ(chunk_offsets(patches, "Upload-Offset"),
            (std::vector<uint64_t>{0, 8 * kMiB, 8 * kMiB, 16 * kMiB}));
}

TEST_F(ResumableUpload, AServerThatForgotTheUploadGetsItWholeAgain) {
  const auto path = source("lost.mov", 17 * kMiB);
  Gate first;
  library.uploads().set_after_chunk([&first](const FakeUpload&, uint64_t end) {
    if (end == 8 * kMiB) first.arrive();
  });
  auto started = start_watch({path.string()});
  ASSERT_TRUE(started) << started.error().text();
  const auto id = (*started)[0].id;
  ASSERT_TRUE(first.wait_arrived());
  ASSERT_TRUE(act(id, "pause"));
  first.open();
  settle();
  library.uploads().forget();
  ASSERT_TRUE(act(id, "resume"));
  settle();
  EXPECT_EQ(task(id).status, "completed");
  auto patches = with_method(library.server().requests(), "PATCH", "/api/uploads/");
  EXPECT_EQ(chunk_offsets(patches, "Upload-Offset"),
            (std::vector<uint64_t>{0, 0, 8 * kMiB, 16 * kMiB}));
  auto stored = library.uploads().find(patches.back().path.substr(13));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->data == read_file(path));
}

// A cancelled task's upload is released on the server; the job that was sending stops without
// marking the task failed.
TEST_F(ResumableUpload, CancellingReleasesTheServerUpload) {
  const auto path = source("drop.mp4", 24 * kMiB);
  Gate first;
  library.uploads().set_after_chunk([&first](const FakeUpload&, uint64_t end) {
    if (end == 8 * kMiB) first.arrive();
  });
  auto started = start_watch({path.string()});
  ASSERT_TRUE(started) << started.error().text();
  const auto id = (*started)[0].id;
  ASSERT_TRUE(first.wait_arrived());
  // The cancellation waits for the job, which waits at the gate: open it from the side.
  std::thread opener([&first] { first.open(); });
  auto cancelled = act(id, "cancel");
  opener.join();
  ASSERT_TRUE(cancelled) << cancelled.error().text();
  settle();
  auto t = task(id);
  EXPECT_EQ(t.status, "cancelled");
  EXPECT_EQ(t.error, std::nullopt);
  auto deletes = with_method(library.server().requests(), "DELETE", "/api/uploads/");
  ASSERT_EQ(deletes.size(), 1u);
  auto stored = library.uploads().find(deletes[0].path.substr(13));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->cancelled);
  EXPECT_EQ(act(id, "resume").error().text(), "当前任务无法执行此操作");
}

// Three tasks, two permits: while two uploads are held open on the server the third is not
// even created; all three arrive whole in the end.
TEST_F(ResumableUpload, TwoUploadsAtATimeNeverMore) {
  Gate held;
  library.uploads().set_before_chunk(
      [&held](const FakeUpload&, uint64_t) -> std::optional<FakeResponse> {
        held.arrive();
        return std::nullopt;
      });
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    paths.push_back(source("part" + std::to_string(i) + ".bin", 9 * kMiB, 20 + i).string());
  }
  auto started = start_watch(paths);
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_TRUE(library.uploads().wait_for_in_progress(2));
  ASSERT_TRUE(held.wait_arrived(2));
  EXPECT_EQ(library.requests_to("/api/uploads").size(), 2u);
  held.open();
  settle();
  EXPECT_EQ(library.uploads().most_in_progress(), 2);
  for (size_t i = 0; i < 3; ++i) {
    auto t = task((*started)[i].id);
    EXPECT_EQ(t.status, "completed") << i;
    EXPECT_EQ(t.uploaded, 9 * kMiB);
  }
}

// The server stores and indexes after the completion: the job polls every 2 s on its clock, and
// gives up after 30 polls.
TEST_F(ResumableUpload, IndexingIsAwaitedThirtyPollsAtMost) {
  auto clock = std::make_shared<platform::ManualClock>(utc_now());
  restart_with_library(clock);
  const auto path = source("slow.mp4", 3 * kMiB);
  struct Case {
    int delay;
    std::string status;
    std::optional<std::string> error;
    int polls;
  };
  const Case cases[] = {
      {3, "completed", std::nullopt, 3},
      {31, "failed", "文件已上传，但入库暂未完成；请稍后重试，无需重新选择文件", 30},
  };
  for (const auto& c : cases) {
    library.set_index_delay(c.delay);
    auto started = start_watch({path.string()});
    ASSERT_TRUE(started) << started.error().text();
    for (int i = 0; i < c.polls; ++i) {
      ASSERT_TRUE(clock->wait_for_sleepers(1)) << i;
      clock->advance(std::chrono::seconds(2));
    }
    settle();
    auto t = task((*started)[0].id);
    EXPECT_EQ(t.status, c.status);
    EXPECT_EQ(t.error, c.error);
  }
}

TEST_F(ResumableUpload, ChangedSourcesAreRefused) {
  const auto path = source("edit.mp4", 9 * kMiB);
  Gate first;
  library.uploads().set_after_chunk([&first](const FakeUpload&, uint64_t end) {
    if (end == 8 * kMiB) first.arrive();
  });
  auto started = start_watch({path.string()});
  ASSERT_TRUE(started) << started.error().text();
  const auto id = (*started)[0].id;
  ASSERT_TRUE(first.wait_arrived());
  // Rewritten during the transfer, same size, a later time.
  const auto written = std::filesystem::last_write_time(path);
  write_file(path, random_bytes(9 * kMiB, 99));
  std::filesystem::last_write_time(path, written + std::chrono::seconds(5));
  first.open();
  settle();
  auto t = task(id);
  EXPECT_EQ(t.status, "failed");
  EXPECT_EQ(t.error, "源文件已变化，请重新选择后上传");
  // Now its time differs from the recorded one: refused before any reading.
  ASSERT_TRUE(act(id, "retry"));
  settle();
  EXPECT_EQ(task(id).error, "源文件已经变化，请重新选择文件");
}

// A sign-in in the middle of an upload: the job's next step fails instead of mixing accounts.
TEST_F(ResumableUpload, ANewPortalSessionEndsTheRunningJob) {
  const auto path = source("mixed.mp4", 17 * kMiB);
  Gate first;
  library.uploads().set_after_chunk([&first](const FakeUpload&, uint64_t end) {
    if (end == 8 * kMiB) first.arrive();
  });
  auto started = start_watch({path.string()});
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_TRUE(first.wait_arrived());
  ASSERT_TRUE(run(marketing_login_for_tests("ana@example.com", "pw-1")));
  first.open();
  settle();
  auto t = task((*started)[0].id);
  EXPECT_EQ(t.status, "failed");
  EXPECT_EQ(t.error, "账户会话已变更，请重试。");
  EXPECT_EQ(t.uploaded, 0u);
}

TEST_F(ResumableUpload, ACreationAnsweredCancelledEndsTheTaskCancelled) {
  library.server().route("POST", "/api/uploads", [](const FakeRequest&) {
    return FakeResponse::json(200, R"({"id":"up-9","status":"cancelled"})");
  });
  auto started = start_watch({source("gone.mp4", 3 * kMiB).string()});
  ASSERT_TRUE(started) << started.error().text();
  settle();
  auto t = task((*started)[0].id);
  EXPECT_EQ(t.status, "cancelled");
  EXPECT_EQ(t.error, std::nullopt);
  EXPECT_TRUE(with_method(library.server().requests(), "PATCH", "/api/uploads/").empty());
}

TEST_F(ResumableUpload, DirectUploadToTheAssetStore) {
  const auto path = source("promo.mp4", 20 * kMiB + 1);
  portal.set_direct_index_delay(2);
  Gate second;
  portal.direct_uploads().set_after_chunk([&second](const FakeUpload&, uint64_t end) {
    if (end == 16 * kMiB) second.arrive();
  });
  auto clock = std::make_shared<platform::ManualClock>(utc_now());
  restart_with_library(clock);
  auto started = start_direct({path.string()});
  ASSERT_TRUE(started) << started.error().text();
  const auto id = (*started)[0].id;
  EXPECT_EQ((*started)[0].source, "marketing");
  ASSERT_TRUE(second.wait_arrived());
  ASSERT_TRUE(act(id, "pause"));
  second.open();
  settle();
  EXPECT_EQ(task(id).uploaded, 8 * kMiB);
  ASSERT_TRUE(act(id, "resume"));
  for (int i = 0; i < 2; ++i) {
    // Up to 12 MiB go out and are hashed before the index poll sleeps: slow under a sanitizer.
    ASSERT_TRUE(clock->wait_for_sleepers(1, std::chrono::seconds(60)));
    clock->advance(std::chrono::seconds(2));
  }
  settle();
  auto t = task(id);
  EXPECT_EQ(t.status, "completed");
  EXPECT_EQ(t.uploaded, 20 * kMiB + 1);
  EXPECT_EQ(t.bytes_per_second, std::nullopt);

  std::vector<FakeRequest> chunks;
  for (auto& r : portal.requests()) {
    if (r.path.ends_with("/chunk")) chunks.push_back(std::move(r));
  }
  EXPECT_EQ(chunk_offsets(chunks, "upload-offset"),
            (std::vector<uint64_t>{0, 8 * kMiB, 16 * kMiB}));
  for (const auto& c : chunks) {
    EXPECT_EQ(c.header("upload-sha256"), test_support::sha256_hex_of(c.body));
    EXPECT_EQ(c.header("Authorization"), "Bearer " + portal.upload_ticket());
  }
  // One ticket per request; one creation, sent once, carrying the task id.
  auto creates = portal.requests_to("/api/assets/direct/uploads/create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(creates[0].body)["requestId"], id);
  auto stored = portal.direct_uploads().find(chunks[0].path.substr(27, 32));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->data == read_file(path));
}

}  // namespace
}  // namespace vv::account
