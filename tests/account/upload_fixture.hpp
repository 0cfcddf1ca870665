// A signed-in program with both upload servers in reach: the fake asset library (whose user is
// the portal account's e-mail in another case) and the fake portal's media origin. Helpers
// start uploads, list them, act on them and wait for their background jobs.
#pragma once

#include <condition_variable>
#include <mutex>

#include "account/upload_commands.hpp"
#include "account_fixture.hpp"

namespace vv::account {

inline constexpr uint64_t kMiB = 1024 * 1024;

// A door a fake server's handler waits at until the test opens it; `reached` tells the test
// that a handler arrived.
class Gate {
 public:
  void arrive() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  bool wait_arrived(int count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return arrived_ >= count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

class UploadFixture : public LibraryFixture {
 protected:
  UploadFixture() { library.set_username("ANA@example.com"); }
  ~UploadFixture() override {
    // Jobs still running use the servers: let them end first.
    account->upload_jobs.wait_for_ended(started_);
  }

  std::filesystem::path source(const std::string& name, uint64_t size, unsigned seed = 1) {
    auto path = profile.root / "sources" / name;
    write_file(path, random_bytes(size, seed));
    return path;
  }

  std::expected<UploadTasks, AccountError> start_watch(std::vector<std::string> paths,
                                                       std::string folder = "inbox") {
    auto r = run(watch_library_upload_start(account, std::move(paths), std::move(folder)));
    if (r) started_ += r->size();
    return r;
  }
  std::expected<UploadTasks, AccountError> start_direct(std::vector<std::string> paths,
                                                        std::string folder = "campaign") {
    auto r = run(marketing_resumable_upload_start(account, std::move(paths), std::move(folder)));
    if (r) started_ += r->size();
    return r;
  }
  UploadTasks list() {
    auto r = run(watch_library_uploads(account));
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(UploadTasks{});
  }
  UploadTask task(const std::string& id) {
    for (auto& t : list()) {
      if (t.id == id) return t;
    }
    ADD_FAILURE() << "no task " << id;
    return {};
  }
  std::expected<void, AccountError> act(const std::string& id, const std::string& action) {
    auto r = run(watch_library_upload_action(account, id, action));
    if (r && (action == "resume" || action == "retry")) ++started_;
    return r;
  }
  // Waits until every job started so far has ended. The limit is only a safety net (the test's
  // own time limit catches a hang): sanitized runs hash and send the large sources slowly.
  void settle() {
    ASSERT_TRUE(account->upload_jobs.wait_for_ended(started_, std::chrono::minutes(10)));
  }

  uint64_t started_ = 0;
};

}  // namespace vv::account
