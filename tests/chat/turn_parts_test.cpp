// The pure pieces of a chat turn: the "turn/start" input items, the reasoning-summary cap and
// the artifact path key.
#include <gtest/gtest.h>

#include <filesystem>

#include "chat/runtime_calls.hpp"
#include "chat/turn_pump.hpp"
#include "support/temp_profile.hpp"

namespace vv::chat {
namespace {

using nlohmann::json;

// The text item comes first, then one item per attachment. image/png becomes a path-only
// localImage; other types, including a bare "image", become a mention with name and path. With
// full access and sandbox 2 the params carry approvalPolicy "never" and "danger-full-access".
TEST(TurnStartParams, AttachmentsBecomeImagesOrMentionsAfterTheText) {
  TurnRequest request;
  request.text = "look";
  request.workspace = "/ws";
  request.model = "m";
  request.permission = codex_runtime::PermissionLevel::kFullAccess;
  request.sandbox = 2;
  EXPECT_EQ(start_turn_params("th", request).dump(),
            R"({"approvalPolicy":"never","cwd":"/ws","input":[{"text":"look","type":"text"}],)"
            R"("model":"m","sandbox":"danger-full-access","threadId":"th"})");
  request.attachments = {{"/a.png", "a.png", "image/png"},
                         {"/b.pdf", "b.pdf", "application/pdf"},
                         {"/c", "c", "image"}};
  EXPECT_EQ(start_turn_params("th", request)["input"].dump(),
            R"([{"text":"look","type":"text"},{"path":"/a.png","type":"localImage"},)"
            R"({"name":"b.pdf","path":"/b.pdf","type":"mention"},)"
            R"({"name":"c","path":"/c","type":"mention"}])");
  request.developer_instructions.clear();
  // Empty developer instructions give null rather than an empty string.
  EXPECT_TRUE(start_thread_params(request)["developerInstructions"].is_null());
}

// Text is appended up to the limit, but a multi-byte character that does not fit whole is left out
// entirely. At limit - 2, the three-byte euro is dropped; at limit - 3, it fits exactly and the
// following "x" is cut.
TEST(ReasoningSummary, KeepsWholeCharactersUpToTheLimit) {
  struct Case {
    std::size_t before;
    std::string delta;
    std::size_t after;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const std::vector<Case> cases = {
      {0, "abc", 3},
      {kReasoningSummaryLimit - 2, "abc", kReasoningSummaryLimit},
      {kReasoningSummaryLimit - 2, euro, kReasoningSummaryLimit - 2},
      {kReasoningSummaryLimit - 3, euro + "x", kReasoningSummaryLimit},
      {kReasoningSummaryLimit, "x", kReasoningSummaryLimit},
  };
  for (const auto& c : cases) {
    std::string summary(c.before, 'a');
    append_reasoning(summary, c.delta);
    EXPECT_EQ(summary.size(), c.after) << c.before << " + " << c.delta.size();
  }
}

TEST(ArtifactPathKey, ComparesPathsWhateverTheirSpelling) {
  test_support::TempProfile profile;
  const auto dir = std::filesystem::canonical(profile.root);
  std::filesystem::create_directories(dir / "Out");
  std::filesystem::create_symlink(dir / "Out", dir / "link");
  const std::string out = dir.string() + "/Out";
  std::string lower = out;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(artifact_path_key("  " + out + " "), lower);
  EXPECT_EQ(artifact_path_key("file://" + out), lower);
  EXPECT_EQ(artifact_path_key(dir.string() + "/link"), lower);
  EXPECT_EQ(artifact_path_key("C:\\Temp\\A.TXT"), "c:/temp/a.txt");
}

}  // namespace
}  // namespace vv::chat
