// Opening a registered attachment on the desktop: only the very file that was registered, and
// through the desktop's opener with the path as its one argument.
#include <gtest/gtest.h>

#include <filesystem>

#include "attachment_files.hpp"
#include "chat/chat_fixture.hpp"
#include "mobile_bridge/attachment_registry.hpp"
#include "relay_fixture.hpp"
#include "support/recording_opener.hpp"
#include "support/test_files.hpp"

namespace vv::mobile_bridge {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

// The fixed id that the prepared record is saved under in SetUp.
constexpr const char* kId = "2a4b6c8d-0e1f-4a2b-8c3d-4e5f6a7b8c9d";

class AttachmentOpen : public testing::WithRelay<chat::testing::ChatTest> {
 protected:
  void SetUp() override {
    // The canonical form of the root is used because registration records the resolved path, and
    // the opener's argument is compared with file_.
    ws_ = fs::canonical(profile_.root) / "ws";
    file_ = ws_ / "report one.txt";
    write_file(file_, "first version");
    // The 5 ns part lets a test change the time by one nanosecond and nothing else.
    testing::set_mtime(file_, 1700000000, 5);
    auto prepared = prepare_attachment(file_.string(), "report one.txt", ws_.string(), false);
    ASSERT_TRUE(prepared) << prepared.error().text();
    ASSERT_TRUE(save_prepared_attachment(app_dir(), kId, *prepared));
  }
  std::string open_error(const std::string& id = kId) {
    return err("mobile_attachment_open", {{"attachmentId", id}});
  }

  // Records each opener invocation as its argument list and can be made to exit with a chosen
  // code.
  test_support::RecordingOpener opener_{profile_};
  fs::path ws_, file_;
};

TEST_F(AttachmentOpen, AnUntouchedFileIsHandedToTheOpenerAsItsOneArgument) {
  EXPECT_EQ(ok("mobile_attachment_open", {{"attachmentId", kId}}), nullptr);
  EXPECT_EQ(opener_.calls(), (std::vector<std::vector<std::string>>{{file_.string()}}));
  // Opening is local: nothing is sent through the relay.
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(AttachmentOpen, RefusesAFileThatNoLongerMatchesItsRecord) {
  // Same size and time, other bytes: only the hash tells.
  write_file(file_, "other version");
  testing::set_mtime(file_, 1700000000, 5);
  EXPECT_EQ(open_error(), "Attachment file changed or moved");
  write_file(file_, "first version");
  // Only the nanoseconds differ from the record, and that is enough to refuse.
  testing::set_mtime(file_, 1700000000, 6);
  EXPECT_EQ(open_error(), "Attachment file changed or moved");
  testing::set_mtime(file_, 1700000000, 5);
  EXPECT_EQ(ok("mobile_attachment_open", {{"attachmentId", kId}}), nullptr);

  // Moved away, with a link left in its place.
  fs::rename(file_, ws_ / "moved.txt");
  fs::create_symlink(ws_ / "moved.txt", file_);
  // The link points to the same bytes, yet the path no longer names the registered file itself.
  EXPECT_EQ(open_error(), "Attachment file changed or moved");
  fs::remove(file_);
  EXPECT_EQ(open_error(), "File not found");
  // A well-formed id with no record differs from an id that is not a UUID at all.
  EXPECT_EQ(open_error("2a4b6c8d-0e1f-4a2b-8c3d-000000000000"), "Local attachment not found");
  EXPECT_EQ(open_error("../../etc/passwd"), "Invalid attachment ID");
  // Only the one open that matched its record reached the opener.
  EXPECT_EQ(opener_.calls().size(), 1u);
}

TEST_F(AttachmentOpen, AFailingOpenerIsReported) {
  opener_.exit_with(4);
  // The opener's exit code is carried into the message.
  EXPECT_EQ(open_error(), "Linux failed to open target (xdg-open: 4)");
}

}  // namespace
}  // namespace vv::mobile_bridge
