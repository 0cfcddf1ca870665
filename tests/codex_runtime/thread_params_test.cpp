/*
 * Checks the pure functions that turn a permission level and an outside setting into approval and
 * sandbox choices, and that build the JSON parameters for starting or resuming a thread and the
 * base developer instructions. Each test compares the output with a literal expectation, so a
 * change to any policy text, member name or instruction sentence fails here.
 */
#include "codex_runtime/thread_params.hpp"

#include <gtest/gtest.h>

namespace vv::codex_runtime {
namespace {

using nlohmann::json;

// Approval depends only on the level, while the sandbox depends on both inputs: restricted stays
// read-only whatever outside says, and the other two levels move from workspace-write to full
// access only when outside is true.
TEST(ThreadParams, PermissionLevelAndOutsideSettingPickApprovalAndSandbox) {
  struct Case {
    PermissionLevel level;
    bool outside;
    std::string_view approval;
    std::string_view sandbox;
  };
  const Case cases[] = {
      {PermissionLevel::kRestricted, false, "untrusted", "read-only"},
      {PermissionLevel::kRestricted, true, "untrusted", "read-only"},
      {PermissionLevel::kDefault, false, "on-request", "workspace-write"},
      {PermissionLevel::kDefault, true, "on-request", "danger-full-access"},
      {PermissionLevel::kFullAccess, false, "never", "workspace-write"},
      {PermissionLevel::kFullAccess, true, "never", "danger-full-access"},
  };
  for (const auto& c : cases) {
    // The indices are checked through their text forms, so the test does not depend on the index
    // values themselves.
    const ThreadIndices indices = thread_indices(c.level, c.outside);
    EXPECT_EQ(approval_policy_text(indices.approval), c.approval);
    EXPECT_EQ(sandbox_mode_text(indices.sandbox), c.sandbox);
  }
  // Either argument set alone yields kDefault; only with both false is the default full access.
  EXPECT_EQ(default_permission_level(true, false), PermissionLevel::kDefault);
  EXPECT_EQ(default_permission_level(false, true), PermissionLevel::kDefault);
  EXPECT_EQ(default_permission_level(false, false), PermissionLevel::kFullAccess);
}

// EXPECT_EQ on whole json objects fails on any extra or missing member as well as on a wrong
// value.
TEST(ThreadParams, StartParametersHaveExactlyTheFixedMembers) {
  ThreadSettings settings{.workspace = "/w/proj",
                          .provider_id = "velmora",
                          .model_id = "deepseek-v4-flash",
                          .developer_instructions = std::nullopt,
                          .indices = thread_indices(PermissionLevel::kDefault, false)};
  // approvalPolicy and sandbox here follow the kDefault, outside-false row of the table above.
  const json expected = {{"approvalPolicy", "on-request"},
                         {"approvalsReviewer", "user"},
                         {"cwd", "/w/proj"},
                         {"developerInstructions", nullptr},
                         {"ephemeral", false},
                         {"model", "deepseek-v4-flash"},
                         {"modelProvider", "velmora"},
                         {"personality", "pragmatic"},
                         {"sandbox", "workspace-write"},
                         {"threadSource", "velmora-work"}};
  EXPECT_EQ(build_thread_params(settings), expected);
  // Without instructions the member is null: present, and not an empty text.
  EXPECT_TRUE(build_thread_params(settings).at("developerInstructions").is_null());

  // Instructions are set before resuming, so the resume parameters must carry the text where the
  // start parameters carried null.
  settings.developer_instructions = "be brief";
  json resume = build_thread_resume_params("thr_1", settings);
  // Resume parameters are the start parameters without ephemeral and threadSource, plus threadId.
  json resume_expected = expected;
  resume_expected.erase("ephemeral");
  resume_expected.erase("threadSource");
  resume_expected["threadId"] = "thr_1";
  resume_expected["developerInstructions"] = "be brief";
  EXPECT_EQ(resume, resume_expected);
}

TEST(ThreadParams, BaseInstructionsNameProviderAndModelAsJsonStrings) {
  const std::string text =
      "你是Ondrelle，Velmora Vido 的桌面 AI "
      "工作伙伴。直接协助用户完成任务。当前会话配置的提供商 ID 是 {}，模型 ID 是 "
      "{}。用户询问当前模型时，以这两个实际配置值回答；不要根据模型模板、历史对话或模型自述猜测。"
      "若服务端可能再次路由，仅说明这是客户端选择的配置，勿声称已核实服务端部署。通常按产品身份介绍"
      "自己，无需主动谈底层实现；用户明确询问技术实现时如实回答。";
  // The first placeholder takes the provider and the next one the model; both look alike, so the
  // order of the two replacements decides which id lands where.
  auto expected = [&](std::string_view provider, std::string_view model) {
    std::string out = text;
    out.replace(out.find("{}"), 2, provider);
    out.replace(out.find("{}"), 2, model);
    return out;
  };
  // Each id is inserted as a JSON string, quotes included, and not as bare text.
  EXPECT_EQ(base_developer_instructions("velmora", "gpt-5.5"),
            expected(R"("velmora")", R"("gpt-5.5")"));
  // A quote or a backslash in an id is escaped, so the sentence stays well-formed.
  EXPECT_EQ(base_developer_instructions("tormalind_named_616263", R"(a"b\c)"),
            expected(R"("tormalind_named_616263")", R"("a\"b\\c")"));
}

}  // namespace
}  // namespace vv::codex_runtime
