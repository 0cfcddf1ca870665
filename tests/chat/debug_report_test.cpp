// The debug report: its settings summary, the newest audit rows and the failed calls among
// them, the log tail, and no configured credential anywhere in it.
#include "chat/debug_report.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "chat/debug_fixture.hpp"

namespace vv::chat {
namespace {

using nlohmann::json;
using Texts = std::vector<std::string>;

// Vision counts as configured when it is enabled. It also counts when provider, model and key are
// all set, even with vision disabled; two of the three are not enough. A key of only whitespace
// does not count as a key, but any other key does. An Ollama provider with a local base URL counts
// as having a key, even when its name is padded and capitalised.
TEST(DebugReportSettings, VisionAndKeyFlags) {
  struct Case {
    const char* name;
    std::function<void(store::Settings&)> arrange;
    bool api_key;
    bool vision_configured;
    bool separate_model;
  } cases[] = {
      {"defaults", [](store::Settings&) {}, false, false, false},
      {"enabled vision with nothing set", [](store::Settings& s) { s.vision_enabled = true; },
       false, true, false},
      {"disabled vision with all three set",
       [](store::Settings& s) {
         s.vision_provider = "p";
         s.vision_model = "m";
         s.vision_api_key = "k";
       },
       false, true, false},
      {"disabled vision without its key",
       [](store::Settings& s) {
         s.vision_provider = "p";
         s.vision_model = "m";
       },
       false, false, false},
      {"separate model", [](store::Settings& s) { s.vision_use_main_llm = false; }, false, false,
       true},
      {"key of spaces only", [](store::Settings& s) { s.kimi_api_key = "  \t"; }, false, false,
       false},
      {"a key", [](store::Settings& s) { s.velmora_api_key = "x"; }, true, false, false},
      {"local ollama without a key",
       [](store::Settings& s) {
         s.provider = " Ollama ";
         s.custom_base_url = "http://127.0.0.1:11434/";
       },
       true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::Settings s;
    // Cleared so that only what each case sets decides api_key_configured.
    s.anthropic_api_key.clear();
    c.arrange(s);
    const auto info = debug_system_info(s);
    EXPECT_EQ(info.api_key_configured, c.api_key);
    EXPECT_EQ(info.vision_configured, c.vision_configured);
    EXPECT_EQ(info.vision_uses_separate_model, c.separate_model);
  }
}

// Only failed rows give lines, in input order, as "[tool] action - summary". A missing summary
// reads "(no detail)", and an empty one stays empty.
TEST(DebugReportErrors, OneLinePerFailedRowInOrder) {
  auto row = [](std::string tool, bool failed, std::optional<std::string> result) {
    store::AuditEntry e;
    e.tool_name = std::move(tool);
    e.action = "act";
    e.is_error = failed;
    e.result_summary = std::move(result);
    return e;
  };
  EXPECT_EQ(recent_error_lines({row("a", true, std::nullopt), row("b", false, "x"),
                                row("c", true, "boom"), row("d", true, "")}),
            (Texts{"[a] act - (no detail)", "[c] act - boom", "[d] act - "}));
}

class DebugReportTest : public testing::DebugFixture {
 protected:
  // minute sets the timestamp, so a larger minute is newer. is_error, result and input are pasted
  // in as SQL literals, which lets tests store NULL, quoted text or a non-numeric flag.
  void audit(const std::string& id, int minute, const std::string& is_error,
             const std::string& result = "NULL", const std::string& input = "'in'") {
    char ts[40];
    std::snprintf(ts, sizeof ts, "2026-03-01T00:%02d:00+00:00", minute);
    exec(
        "INSERT INTO audit_log (id, session_id, timestamp, tool_name, action, input_summary, "
        "result_summary, is_error) VALUES ('" +
        id + "', 's', '" + ts + "', 'tool_" + id + "', 'act', " + input + ", " + result + ", " +
        is_error + ")");
  }
  // Creates the logs directory first; binary mode keeps the bytes exactly as given.
  void write_log(const std::string& bytes) {
    std::filesystem::create_directories(log_file().parent_path());
    std::ofstream(log_file(), std::ios::binary) << bytes;
  }
};

TEST_F(DebugReportTest, TheReportInItsOrderWithTheNewestRowsAndTheLogTail) {
  {
    // The lock ends with this block, before the request reads these settings.
    auto s = state_->settings->lock_blocking();
    s->provider = "deepseek";
    s->model = "m-1";
    s->policy_mode = "strict";
    s->max_iterations = 7;
    s->tool_rate_limit_per_minute = 9;
    s->max_tokens = 1000;
    s->confirm_shell_commands = true;
    s->confirm_file_writes = false;
    s->builtin_tool_enabled = {{"browser", true}, {"shell", false}, {"web", true}};
  }
  // 25 rows; only the 21st newest failed, so no line of it.
  for (int i = 0; i < 25; ++i) audit("r" + std::to_string(i), i, i == 4 ? "1" : "0");
  std::string log;
  for (int i = 0; i < 60; ++i) log += "line " + std::to_string(i) + "\n";
  write_log(log);

  const std::string text = ok_text("get_debug_report", json::object());
  const auto report = json::parse(text);
  Texts keys;
  // nlohmann::json sorts object keys, so the key order is read through ordered_json, which keeps
  // the keys as written.
  const auto ordered = nlohmann::ordered_json::parse(text);
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (Texts{"timestamp", "system_info", "settings_summary", "system_dependencies",
                         "available_tools", "recent_audit", "recent_errors", "log_tail",
                         "scenario_results"}));
  EXPECT_TRUE(parse_rfc3339(report["timestamp"].get<std::string>()));
  EXPECT_TRUE(report["timestamp"].get<std::string>().ends_with("+00:00"));
  // The exact system_info text must start where that key first appears; tool_rate_limit carries
  // tool_rate_limit_per_minute.
  EXPECT_EQ(text.find(R"("system_info":{"os":"linux","provider":"deepseek","model":"m-1",)"
                      R"("workspace_root":)" +
                      json(default_ws_.string()).dump() +
                      R"(,"policy_mode":"strict","max_iterations":7,"tool_rate_limit":9,)"
                      R"("api_key_configured":false,"vision_enabled":false,)"
                      R"("vision_configured":false,"vision_uses_separate_model":false})"),
            text.find(R"("system_info")"));
  // enabled_tools and disabled_tools split builtin_tool_enabled by its flag.
  EXPECT_NE(
      text.find(R"("settings_summary":{"provider":"deepseek","model":"m-1","workspace_root":)" +
                json(default_ws_.string()).dump() +
                R"(,"policy_mode":"strict","max_tokens":1000,"max_iterations":7,)"
                R"("confirm_shell":true,"confirm_file_write":false,)"
                R"("enabled_tools":["browser","web"],"disabled_tools":["shell"]})"),
      std::string::npos)
      << text;
  for (const auto& item : report["system_dependencies"]) {
    EXPECT_EQ(item.size(), 9u) << item;
    EXPECT_FALSE(item.contains("action"));
  }
  EXPECT_EQ(report["available_tools"],
            json({"codex.exec", "memory_search", "memory_append", "skill_list", "skill_manage",
                  "melvik_image_generate", "melvik_music_generate", "document_artifact",
                  "presentation_artifact", "spreadsheet_artifact", "im_channel_list",
                  "im_send_message", "staff_list", "staff_task_create"}));
  // recent_audit holds the 20 newest rows, newest first, from r24 down to r5. r4, the only failed
  // row, falls outside them, and recent_errors draws only from those 20.
  ASSERT_EQ(report["recent_audit"].size(), 20u);
  EXPECT_EQ(report["recent_audit"][0]["id"], "r24");
  EXPECT_EQ(report["recent_audit"][19]["id"], "r5");
  EXPECT_EQ(report["recent_errors"], json::array());
  ASSERT_EQ(report["log_tail"].size(), 50u);
  EXPECT_EQ(report["log_tail"][0], "line 10");
  EXPECT_EQ(report["log_tail"][49], "line 59");
  EXPECT_EQ(report["scenario_results"], json::array());

  // A failed call without a result summary among the newest rows.
  audit("late", 50, "1");
  // An is_error of 3 counts as failed, like 1. later is newer than late, so its line comes first.
  audit("later", 51, "3", "'disk full'");
  EXPECT_EQ(ok("get_debug_report", json::object())["recent_errors"],
            json({"[tool_later] act - disk full", "[tool_late] act - (no detail)"}));
}

// A stored is_error that is not a number leaves recent_audit and recent_errors empty, not just
// without that row. With no log file, the tail is one line naming the path and the OS error.
TEST_F(DebugReportTest, UnreadablePartsAreEmptyOrSaySo) {
  audit("ok", 1, "1");
  audit("bad", 2, "'not a number'");
  auto report = ok("get_debug_report", json::object());
  EXPECT_EQ(report["recent_audit"], json::array());
  EXPECT_EQ(report["recent_errors"], json::array());
  ASSERT_EQ(report["log_tail"].size(), 1u);
  EXPECT_EQ(report["log_tail"][0], "Log file unavailable (" + log_file().string() +
                                       "): No such file or directory (os error 2)");
  EXPECT_EQ(report["scenario_results"], json::array());
}

TEST_F(DebugReportTest, NoConfiguredCredentialAppearsAnywhere) {
  const auto secrets = configure_every_credential();
  std::string log;
  for (const auto& s : secrets) log += "request with key " + s + "\n";
  write_log(log);
  // Each secret lands in a failed row's result and, after "Bearer ", in its input. The log lines
  // and the model name carry secrets as well.
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    audit("a" + std::to_string(i), static_cast<int>(i), "1", "'failed for " + secrets[i] + "'",
          "'Bearer " + secrets[i] + "'");
  }
  state_->settings->lock_blocking()->model = "model-" + secrets[0];
  const std::string text = ok_text("get_debug_report", json::object());
  expect_none_of(text, secrets);
  const auto report = json::parse(text);
  // With credentials set, the key flag is true. Each secret is replaced by [REDACTED] in place,
  // and the surrounding text is kept.
  EXPECT_EQ(report["system_info"]["api_key_configured"], true);
  EXPECT_EQ(report["system_info"]["model"], "model-[REDACTED]");
  // Rows take minute i, so the row for the last secret is the newest.
  const std::string newest = "a" + std::to_string(secrets.size() - 1);
  EXPECT_EQ(report["recent_errors"][0], "[tool_" + newest + "] act - failed for [REDACTED]");
  EXPECT_EQ(report["recent_audit"][0]["input_summary"], "Bearer [REDACTED]");
  EXPECT_EQ(report["log_tail"].back(), "request with key [REDACTED]");
}

}  // namespace
}  // namespace vv::chat
