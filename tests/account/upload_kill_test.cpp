// A real program uploading a file of seven chunks (made small) is killed with SIGKILL in the
// middle; after a restart its task is listed paused, and a resume sends only what the server
// does not hold yet.
#include <gtest/gtest.h>
#include <signal.h>

#include "shell/support/child_process.hpp"
#include "support/test_paths.hpp"
#include "upload_fixture.hpp"

namespace vv::account {
namespace {

using test_support::FakeRequest;
using test_support::FakeUpload;

class UploadKill : public UploadFixture {
 protected:
  static constexpr uint64_t kChunk = 64 * 1024;
  std::unique_ptr<shell_test::Child> start_child(const std::string& kind, const std::string& folder,
                                                 const std::filesystem::path& file) {
    auto options = portal.client_options();
    library.add_to(options);
    std::vector<std::string> argv = {vv::test_support::binary_dir() + "/vv_upload_child",
                                     std::to_string(portal.server().port()),
                                     std::to_string(library.server().port()),
                                     options.ca_file->string(),
                                     kind,
                                     folder,
                                     file.string(),
                                     std::to_string(kChunk)};
    return std::make_unique<shell_test::Child>(argv, profile.env(), profile.root);
  }
};

std::vector<uint64_t> patch_offsets(const std::vector<FakeRequest>& requests) {
  std::vector<uint64_t> out;
  for (const auto& r : requests) {
    if (r.method == "PATCH") out.push_back(std::stoull(r.header("Upload-Offset").value_or("0")));
  }
  return out;
}

TEST_F(UploadKill, AKilledUploadResumesFromTheServersOffsetAfterARestart) {
  constexpr uint64_t kSize = 6 * kChunk + kChunk / 4;
  const auto path = source("final cut.mp4", kSize, 5);
  // The server keeps the third chunk but never answers it while the program lives.
  Gate third;
  library.uploads().set_after_chunk([&third](const FakeUpload&, uint64_t end) {
    if (end == 3 * kChunk) third.arrive();
  });
  auto child = start_child("watch", "inbox", path);
  ASSERT_TRUE(third.wait_arrived()) << child->err();
  child->signal(SIGKILL);
  ASSERT_EQ(child->wait_for(std::chrono::seconds(20)), 128 + SIGKILL);
  third.open();

  // The next run of the program: the task waits paused at what was saved last.
  restart_with_library();
  account->upload_chunk_bytes = kChunk;
  auto tasks = list();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].id + "\n", child->out());
  EXPECT_EQ(tasks[0].status, "paused");
  EXPECT_EQ(tasks[0].uploaded, 2 * kChunk);

  ASSERT_TRUE(act(tasks[0].id, "resume"));
  settle();
  const auto done = task(tasks[0].id);
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.uploaded, kSize);
  EXPECT_EQ(patch_offsets(library.server().requests()),
            (std::vector<uint64_t>{0, kChunk, 2 * kChunk, 3 * kChunk, 4 * kChunk, 5 * kChunk,
                                   6 * kChunk}));
  ASSERT_EQ(library.requests_to("/api/uploads").size(), 2u);
  // A creation with the same request id finds the one upload again.
  auto stored = library.uploads().find(library.uploads().create(tasks[0].id, "", "", 0, "").id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->completed);
  EXPECT_TRUE(stored->data == read_file(path));
}

}  // namespace
}  // namespace vv::account
