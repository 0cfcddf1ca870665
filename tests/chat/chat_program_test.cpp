// The chat main road as a user reaches it: the built program, driven only through its
// command-line client ("call" and "events"), with the pinned agent runtime pointed at the
// test's fake model provider on 127.0.0.1. The agent writes a file in the workspace; the
// file journal reviews and undoes it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "shell/support/child_process.hpp"
#include "support/fake_model_provider.hpp"
#include "support/pinned_codex.hpp"
#include "support/process_probe.hpp"
#include "support/temp_profile.hpp"
#include "support/wait.hpp"

namespace vv::chat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using shell_test::Child;
using test_support::FakeModelProvider;
using test_support::ModelAnswer;
using test_support::processes_with_argument;

class ChatProgram : public ::testing::Test {
 protected:
  ChatProgram() = default;
  // The profile (and the workspace in it) in another folder than the temporary one.
  explicit ChatProgram(const fs::path& profile_base) : profile_(profile_base) {}

  void SetUp() override {
    ASSERT_TRUE(fs::exists(test_support::pinned_codex_executable()))
        << "the pinned runtime is missing: run scripts/install-deps.sh";
    fs::create_directories(workspace_);
    workspace_ = fs::canonical(workspace_);
    env_ = profile_.env();
    env_.push_back("ONDRELLE_CODEX_PATH=" +
                   fs::canonical(test_support::pinned_codex_executable()).string());
  }
  void TearDown() override {
    // What a failed test left running must not sleep on for days.
    for (const auto& mark : marks_) {
      for (pid_t pid : processes_with_argument(mark)) ::kill(pid, SIGKILL);
    }
    if (events_) events_->signal(SIGTERM);
    if (instance_) {
      instance_->signal(SIGTERM);
      EXPECT_EQ(instance_->wait_for(20s), 0) << instance_->err();
    }
  }

  void start(const json& settings) {
    fs::remove(profile_.local_dir() / "bridge.json");
    instance_ = std::make_unique<Child>(std::vector<std::string>{shell_test::program_path()}, env_,
                                        profile_.root);
    ASSERT_TRUE(
        test_support::wait_until([&] { return call({"get_default_workspace"}).code == 0; }, 20s))
        << instance_->err();
    json updates = settings;
    updates["custom_base_url"] = provider_.base_url();
    updates["openai_api_key"] = "test-key";
    auto saved = call({"save_settings", json{{"updates", updates}}.dump()});
    ASSERT_EQ(saved.code, 0) << saved.err;
    events_ = std::make_unique<Child>(
        std::vector<std::string>{shell_test::program_path(), "events"}, env_, profile_.root);
    // The events client may not be connected yet: emit until its first line shows up.
    ASSERT_TRUE(test_support::wait_until([&] {
      (void)call({"plugin:event|emit", R"({"event":"ping","payload":{"n":1}})"});
      return events_->out().find("ping\t{\"n\":1}\n") != std::string::npos;
    }));
    auto session = call({"create_session", R"({"title":"main road"})"});
    ASSERT_EQ(session.code, 0) << session.err;
    session_ = json::parse(session.out)["id"].get<std::string>();
    // The session works in the test's workspace, where the file review looks.
    auto placed =
        call({"set_session_workspace",
              json{{"sessionId", session_}, {"workspaceRoot", workspace_.string()}}.dump()});
    ASSERT_EQ(placed.code, 0) << placed.err;
  }

  shell_test::RunResult call(std::vector<std::string> args) {
    args.insert(args.begin(), {shell_test::program_path(), "call"});
    return shell_test::run_to_end(std::move(args), env_, profile_.root, 60s);
  }
  json ok(std::vector<std::string> args) {
    auto r = call(std::move(args));
    EXPECT_EQ(r.code, 0) << r.err;
    return json::parse(r.out, nullptr, false);
  }

  // The payloads of the session's own stream, in the order the client printed them.
  std::vector<json> agent_events() {
    std::vector<json> out;
    std::istringstream lines(events_->out());
    const std::string name = "agent_event_" + session_ + "\t";
    for (std::string l; std::getline(lines, l);) {
      if (l.starts_with(name)) out.push_back(json::parse(l.substr(name.size())));
    }
    return out;
  }
  bool saw_broadcast(const std::string& type) {
    std::istringstream lines(events_->out());
    for (std::string l; std::getline(lines, l);) {
      if (!l.starts_with("agent_broadcast\t")) continue;
      auto v = json::parse(l.substr(16), nullptr, false);
      if (v.value("sessionId", "") == session_ && v.value("type", "") == type) return true;
    }
    return false;
  }
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& e : agent_events()) out.push_back(e.value("type", ""));
    return out;
  }

  json send(json extra = json::object()) {
    extra["sessionId"] = session_;
    extra["content"] = "Write the file made.txt";
    extra["workspaceRoot"] = workspace_.string();
    extra["provider"] = "custom";
    extra["model"] = "deepseek-v4-flash";
    return ok({"codex_chat_send", extra.dump()});
  }

  // The file is on disk, the journal lists it and restoring it removes it again.
  void expect_undoable_file() {
    std::ifstream made(workspace_ / "made.txt");
    std::string text((std::istreambuf_iterator<char>(made)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "made-by-the-agent");
    auto review =
        ok({"journal_review",
            json{{"sessionId", session_}, {"workspaceRoot", workspace_.string()}}.dump()});
    ASSERT_TRUE(review.is_object()) << review.dump();
    EXPECT_EQ(review["status"], "complete") << review.dump();
    ASSERT_EQ(review["changes"].size(), 1u) << review.dump();
    const auto& change = review["changes"][0];
    EXPECT_EQ(change["path"], "made.txt");
    EXPECT_EQ(change["kind"], "added");
    auto restored =
        call({"journal_restore_file", json{{"sessionId", session_},
                                           {"workspaceRoot", workspace_.string()},
                                           {"turnKey", review["turnKey"]},
                                           {"path", "made.txt"},
                                           {"expectedAfterHash", change["expectedAfterHash"]},
                                           {"confirmed", true}}
                                          .dump()});
    EXPECT_EQ(restored.code, 0) << restored.err;
    EXPECT_FALSE(fs::exists(workspace_ / "made.txt"));
  }

  // The length of a sleep the agent runs, which names it among the processes; ended at the
  // test's end whatever became of it.
  std::string sleep_mark(int n) {
    marks_.push_back(test_support::process_mark(n));
    return marks_.back();
  }

  test_support::TempProfile profile_;
  FakeModelProvider provider_;
  fs::path workspace_ = profile_.root / "workspace";
  std::vector<std::string> env_;
  std::unique_ptr<Child> instance_;
  std::unique_ptr<Child> events_;
  std::string session_;
  std::vector<std::string> marks_;
};

TEST_F(ChatProgram, AnAgentTurnWritesAFileThatTheJournalUndoes) {
  provider_.answer_with(
      {ModelAnswer::tool_call("exec_command", {{"cmd", "printf made-by-the-agent > made.txt"}},
                              "call_1"),
       ModelAnswer::message("Done")});
  start({{"confirm_shell_commands", false},
         {"confirm_file_writes", false},
         {"allow_outside_workspace", true}});
  auto answer = send({{"permissionMode", "full"}});
  ASSERT_TRUE(answer.is_object()) << answer.dump();
  EXPECT_TRUE(answer["threadId"].is_string());
  EXPECT_TRUE(answer["turnId"].is_string());
  // The pump broadcasts the end first, then emits it on the session's own stream.
  ASSERT_TRUE(test_support::wait_until(
      [&] { return saw_broadcast("done") && std::ranges::count(types(), "done") > 0; }, 120s))
      << events_->out();

  const auto seen = types();
  ASSERT_GE(seen.size(), 4u) << events_->out();
  EXPECT_EQ(seen.front(), "run_status");
  EXPECT_EQ(agent_events().front()["phase"], "thinking");
  EXPECT_EQ(seen.back(), "done");
  auto at = [&](const std::string& t) {
    return std::find(seen.begin(), seen.end(), t) - seen.begin();
  };
  EXPECT_LT(at("tool_start"), at("tool_end")) << events_->out();
  EXPECT_LT(at("tool_end"), at("done")) << events_->out();
  expect_undoable_file();
}

TEST_F(ChatProgram, AConfirmedShellCommandWaitsForTheAnswer) {
  provider_.answer_with({ModelAnswer::tool_call("exec_command",
                                                {{"cmd", "printf made-by-the-agent > made.txt"},
                                                 {"sandbox_permissions", "require_escalated"},
                                                 {"justification", "the test asks for a file"}},
                                                "call_1"),
                         ModelAnswer::message("Done")});
  start({{"confirm_shell_commands", true}, {"allow_outside_workspace", false}});
  ASSERT_TRUE(send().is_object());
  std::string request_id;
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        for (const auto& e : agent_events()) {
          if (e.value("type", "") == "permission_request") {
            request_id = e["request_id"].get<std::string>();
            return true;
          }
        }
        return false;
      },
      120s))
      << events_->out();
  EXPECT_FALSE(fs::exists(workspace_ / "made.txt"));
  auto answered =
      call({"respond_permission", json{{"requestId", request_id}, {"approved", true}}.dump()});
  EXPECT_EQ(answered.code, 0) << answered.err;
  EXPECT_EQ(answered.out, "null\n");
  ASSERT_TRUE(test_support::wait_until([&] { return saw_broadcast("done"); }, 120s))
      << events_->out();
  expect_undoable_file();
}

// The runtime's default mode: the agent's command runs inside the runtime's own sandbox,
// neither with full access nor escalated, wherever the program's data folder lies. The runtime
// holds only the key of the provider in use, and what it writes is private.
enum class DataFolder { kInTheTemporaryFolder, kOutsideTheTemporaryFolders };

class DefaultSandbox : public ChatProgram, public ::testing::WithParamInterface<DataFolder> {
 protected:
  DefaultSandbox()
      : ChatProgram(GetParam() == DataFolder::kInTheTemporaryFolder ? fs::temp_directory_path()
                                                                    : fs::path("/var/tmp")) {}

  void SetUp() override {
    ChatProgram::SetUp();
    if (HasFatalFailure()) return;
    if (GetParam() == DataFolder::kOutsideTheTemporaryFolders) {
      // As on a user's machine: no TMPDIR, and /tmp holds nothing of the program.
      ASSERT_FALSE(fs::canonical(profile_.root).string().starts_with("/tmp/"));
      std::erase_if(env_, [](const std::string& e) { return e.starts_with("TMPDIR="); });
    }
  }

  // Every file of the user's folders and the workspace that holds one of the texts.
  std::vector<std::string> files_holding(const std::vector<std::string>& texts) {
    std::vector<std::string> found;
    for (const auto& folder : {profile_.home, profile_.data, profile_.state, workspace_}) {
      for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // The runtime's helper links lead to its own executable.
        if (entry.is_symlink() || !entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)), {});
        for (const auto& text : texts) {
          if (content.find(text) != std::string::npos) found.push_back(entry.path().string());
        }
      }
    }
    return found;
  }

  // Every file and folder below `dir` that others than the user may read or enter.
  static std::vector<std::string> open_to_others(const fs::path& dir) {
    std::vector<std::string> open;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (entry.is_symlink()) continue;
      if ((entry.status().permissions() & (fs::perms::group_all | fs::perms::others_all)) !=
          fs::perms::none) {
        open.push_back(entry.path().string());
      }
    }
    return open;
  }
};

TEST_P(DefaultSandbox, TheAgentsCommandWritesItsFileAndTheRuntimeHoldsOnlyTheKeyInUse) {
  provider_.answer_with(
      {ModelAnswer::tool_call("exec_command", {{"cmd", "printf made-by-the-agent > made.txt"}},
                              "call_1"),
       ModelAnswer::message("Done")});
  const std::vector<std::string> unused_keys = {"sk-unused-deepseek", "sk-unused-velmora",
                                                "sk-unused-named"};
  start({{"confirm_shell_commands", true},
         {"confirm_file_writes", true},
         {"allow_outside_workspace", false},
         {"deepseek_api_key", unused_keys[0]},
         {"velmora_api_key", unused_keys[1]},
         {"llm_providers", json::array({{{"id", "spare"},
                                         {"label", "Spare"},
                                         {"provider", "openai"},
                                         {"model", "gpt-x"},
                                         {"api_key", unused_keys[2]}}})}});
  // No permission mode: the settings' default, workspace-write inside the runtime's sandbox.
  ASSERT_TRUE(send().is_object());
  ASSERT_TRUE(test_support::wait_until(
      [&] { return saw_broadcast("done") && std::ranges::count(types(), "done") > 0; }, 120s))
      << events_->out();
  for (const auto& e : agent_events()) {
    EXPECT_NE(e.value("type", ""), "permission_request") << events_->out();
    if (e.value("type", "") == "tool_end") {
      EXPECT_FALSE(e.value("is_error", true)) << e.dump();
    }
  }
  ASSERT_TRUE(fs::exists(workspace_ / "made.txt")) << events_->out();
  EXPECT_EQ(fs::status(workspace_ / "made.txt").permissions() &
                (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
  expect_undoable_file();

  EXPECT_EQ(files_holding(unused_keys), std::vector<std::string>{});
  const fs::path codex_home = profile_.roaming_dir() / "codex-home";
  ASSERT_TRUE(fs::exists(codex_home / "sessions"));
  ASSERT_TRUE(fs::exists(codex_home / "installation_id"));
  EXPECT_EQ(open_to_others(profile_.roaming_dir()), std::vector<std::string>{});
  EXPECT_EQ(open_to_others(profile_.local_dir()), std::vector<std::string>{});
  EXPECT_EQ(open_to_others(workspace_ / ".ondrelle"), std::vector<std::string>{});
  EXPECT_EQ(fs::status(workspace_ / ".ondrelle").permissions(), fs::perms::owner_all);
  // The version check runs without the home and leaves its helper links in the user's.
  if (fs::exists(profile_.home / ".codex")) {
    EXPECT_EQ(open_to_others(profile_.home / ".codex"), std::vector<std::string>{});
  }
}

// A command the agent runs (here as a prompt injected through a channel could make it) sees
// none of the keys the program hands the runtime, while the model requests still carry the
// key in use.
TEST_P(DefaultSandbox, TheAgentsShellSeesNoKeyOfTheProgram) {
  provider_.answer_with({ModelAnswer::tool_call("exec_command", {{"cmd", "env"}}, "call_env"),
                         ModelAnswer::message("Printed")});
  start({{"confirm_shell_commands", true},
         {"confirm_file_writes", true},
         {"allow_outside_workspace", false},
         {"deepseek_api_key", "sk-spare-deepseek"},
         {"velmora_api_key", "sk-spare-velmora"}});
  ASSERT_TRUE(send().is_object());
  ASSERT_TRUE(test_support::wait_until(
      [&] { return saw_broadcast("done") && std::ranges::count(types(), "done") > 0; }, 120s))
      << events_->out();
  std::string output;
  for (const auto& request : provider_.requests()) {
    for (const auto& item : request.value("input", json::array())) {
      if (item.value("call_id", "") == "call_env" && item.value("type", "") != "function_call") {
        output += item.dump();
      }
    }
  }
  ASSERT_NE(output.find("PATH="), std::string::npos) << output;
  for (const char* secret : {"test-key", "sk-spare", "_API_KEY", "TORMALIND_"}) {
    EXPECT_EQ(output.find(secret), std::string::npos) << secret << " in " << output;
  }
  const auto keys = provider_.authorizations();
  ASSERT_FALSE(keys.empty());
  for (const auto& k : keys) EXPECT_EQ(k, "Bearer test-key");
  // Nor does the runtime keep it in what it writes for the agent's shell.
  const fs::path codex_home = profile_.roaming_dir() / "codex-home";
  std::vector<std::string> holding;
  for (const auto& f : files_holding({"test-key"})) {
    if (f.starts_with(codex_home.string())) holding.push_back(f);
  }
  EXPECT_EQ(holding, std::vector<std::string>{});
}

// The agent runs "sleep <mark>" and waits for it as long as the runtime lets a command hold
// the turn, so that the turn still runs when the test stops it.
ModelAnswer sleep_call(const std::string& mark) {
  return ModelAnswer::tool_call(
      "exec_command", {{"cmd", "sleep " + mark}, {"yield_time_ms", 30000}}, "call_" + mark);
}

// The user's stop reaches the runtime's turn in its default sandbox: the agent's command
// (which the runtime keeps running past an interrupt) ends within seconds, the session is free
// and its next message is answered.
TEST_P(DefaultSandbox, AStoppedTurnEndsTheAgentsCommandAndTheNextMessageIsAnswered) {
  // The sleep's length names it among the processes; each case its own, as they run side by
  // side.
  const std::string mark = sleep_mark(GetParam() == DataFolder::kInTheTemporaryFolder ? 1 : 2);
  provider_.answer_with({sleep_call(mark), ModelAnswer::message("Done")});
  start({{"confirm_shell_commands", false}, {"allow_outside_workspace", false}});
  ASSERT_TRUE(send().is_object());
  ASSERT_TRUE(
      test_support::wait_until([&] { return !processes_with_argument(mark).empty(); }, 120s))
      << events_->out();

  auto stopped = call({"chat_cancel", json{{"sessionId", session_}}.dump()});
  ASSERT_EQ(stopped.code, 0) << stopped.err;
  // The events client prints what the program sent in its own time.
  EXPECT_TRUE(test_support::wait_until([&] { return saw_broadcast("cancelled"); }, 30s))
      << events_->out();
  EXPECT_TRUE(test_support::wait_until([&] { return processes_with_argument(mark).empty(); }, 15s))
      << events_->out();

  ASSERT_TRUE(send().is_object());
  ASSERT_TRUE(test_support::wait_until([&] { return saw_broadcast("done"); }, 120s))
      << events_->out();
  const json page = ok({"list_sessions", json{{"limit", 10}}.dump()});
  ASSERT_TRUE(page.contains("sessions")) << page.dump();
  ASSERT_EQ(page["sessions"].size(), 1u) << page.dump();
  EXPECT_EQ(page["sessions"][0]["status"], "idle") << page.dump();
}

// The program's data outside the temporary folders and no TMPDIR, as on a user's machine.
class OutsideTheTemporaryFolders : public ChatProgram {
 protected:
  OutsideTheTemporaryFolders() : ChatProgram(fs::path("/var/tmp")) {}
  void SetUp() override {
    ChatProgram::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(fs::canonical(profile_.root).string().starts_with("/tmp/"));
    std::erase_if(env_, [](const std::string& e) { return e.starts_with("TMPDIR="); });
  }
};

// Quitting ends what every run started: the command of a chat turn (on the shared runtime)
// and that of a scheduled task (a headless run of its own) are gone once the program is.
using RunsAtQuit = OutsideTheTemporaryFolders;

TEST_F(RunsAtQuit, TheCommandsOfAChatTurnAndOfAScheduledRunEndWithTheProgram) {
  const std::string scheduled_mark = sleep_mark(3);
  const std::string chat_mark = sleep_mark(4);
  provider_.answer_with({sleep_call(scheduled_mark)});
  start({{"confirm_shell_commands", false},
         {"allow_outside_workspace", false},
         {"provider", "custom"},
         {"model", "deepseek-v4-flash"}});
  const json task = ok({"create_task", json{{"name", "nightly"},
                                            {"cronExpression", "0 3 1 1 *"},
                                            {"taskPrompt", "Run the nightly job"}}
                                           .dump()});
  ASSERT_TRUE(task.contains("id")) << task.dump();
  ASSERT_EQ(call({"run_task_now", json{{"taskId", task["id"]}}.dump()}).code, 0);
  ASSERT_TRUE(test_support::wait_until(
      [&] { return !processes_with_argument(scheduled_mark).empty(); }, 120s))
      << instance_->err();

  provider_.answer_with({sleep_call(scheduled_mark), sleep_call(chat_mark)});
  ASSERT_TRUE(send().is_object());
  ASSERT_TRUE(
      test_support::wait_until([&] { return !processes_with_argument(chat_mark).empty(); }, 120s))
      << events_->out();

  EXPECT_EQ(call({"quit_app"}).code, 0);
  EXPECT_EQ(instance_->wait_for(20s), 0) << instance_->err();
  EXPECT_TRUE(test_support::wait_until(
      [&] {
        return processes_with_argument(chat_mark).empty() &&
               processes_with_argument(scheduled_mark).empty();
      },
      15s))
      << "chat: " << processes_with_argument(chat_mark).size()
      << ", scheduled: " << processes_with_argument(scheduled_mark).size();
}

// A provider address where nothing listens: each retry shows as the turn's status, the turn
// ends with an error that carries the runtime's reason within the retry limits, and the
// session takes the next message.
using UnreachableProvider = OutsideTheTemporaryFolders;

TEST_F(UnreachableProvider, EachRetryIsTheTurnsStatusAndTheTurnEndsWithTheRuntimesReason) {
  start({{"confirm_shell_commands", true}, {"allow_outside_workspace", false}});
  auto saved = call(
      {"save_settings", json{{"updates", {{"custom_base_url", "http://127.0.0.1:1/v1"}}}}.dump()});
  ASSERT_EQ(saved.code, 0) << saved.err;
  auto errors = [&] {
    std::vector<json> out;
    for (const auto& e : agent_events()) {
      if (e.value("type", "") == "error") out.push_back(e);
    }
    return out;
  };
  ASSERT_TRUE(send().is_object());
  ASSERT_TRUE(test_support::wait_until([&] { return !errors().empty(); }, 150s)) << events_->out();
  EXPECT_NE(errors()[0].value("message", "").find("Connection failed"), std::string::npos)
      << events_->out();
  std::vector<std::string> retries;
  for (const auto& e : agent_events()) {
    if (e.value("phase", "") == "reconnecting") retries.push_back(e.value("detail", ""));
  }
  ASSERT_FALSE(retries.empty()) << events_->out();
  EXPECT_TRUE(retries[0].starts_with("reconnecting 1/")) << retries[0];
  EXPECT_NE(retries[0].find("Connection failed"), std::string::npos) << retries[0];

  // The session is free again: the next message is taken (and fails the same way).
  ASSERT_TRUE(test_support::wait_until([&] { return saw_broadcast("error"); }, 30s))
      << events_->out();
  ASSERT_TRUE(send().is_object());
  ASSERT_TRUE(test_support::wait_until([&] { return errors().size() >= 2; }, 150s))
      << events_->out();
}

// A provider that accepts the connection and never answers: the runtime waits for it without
// end, so the program's watch ends the turn after its limit (90 seconds) with an error that
// says the provider did not answer, and the session's next message, on a provider that
// answers, is answered.
class SilentProvider : public UnreachableProvider {
 protected:
  test_support::SilentModelProvider silent_;
  // Outlives the silent turn.
  FakeModelProvider answering_{std::chrono::seconds(900)};
};

TEST_F(SilentProvider, TheTurnEndsWithItsErrorAndTheNextMessageIsAnswered) {
  start({{"confirm_shell_commands", true}, {"allow_outside_workspace", false}});
  auto use = [&](const std::string& base_url) {
    auto saved = call({"save_settings", json{{"updates", {{"custom_base_url", base_url}}}}.dump()});
    ASSERT_EQ(saved.code, 0) << saved.err;
  };
  auto errors = [&] {
    std::vector<std::string> out;
    for (const auto& e : agent_events()) {
      if (e.value("type", "") == "error") out.push_back(e.value("message", ""));
    }
    return out;
  };
  use(silent_.base_url());
  ASSERT_TRUE(send().is_object());
  ASSERT_TRUE(test_support::wait_until([&] { return silent_.accepted() > 0; }, 120s))
      << events_->out();
  // The limit is 90 seconds; the wait leaves room for a loaded machine.
  ASSERT_TRUE(test_support::wait_until([&] { return !errors().empty(); }, 240s, 100ms))
      << events_->out();
  EXPECT_EQ(errors()[0], "the model provider did not answer within 90 seconds") << events_->out();
  ASSERT_TRUE(test_support::wait_until([&] { return saw_broadcast("error"); }, 30s))
      << events_->out();

  use(answering_.base_url());
  ASSERT_TRUE(send().is_object());
  ASSERT_TRUE(test_support::wait_until([&] { return saw_broadcast("done"); }, 120s))
      << events_->out();
  EXPECT_EQ(errors().size(), 1u) << events_->out();
  const json page = ok({"list_sessions", json{{"limit", 10}}.dump()});
  ASSERT_TRUE(page.contains("sessions")) << page.dump();
  ASSERT_EQ(page["sessions"].size(), 1u) << page.dump();
  EXPECT_EQ(page["sessions"][0]["status"], "idle") << page.dump();
}

INSTANTIATE_TEST_SUITE_P(Places, DefaultSandbox,
                         ::testing::Values(DataFolder::kInTheTemporaryFolder,
                                           DataFolder::kOutsideTheTemporaryFolders),
                         [](const auto& info) {
                           return info.param == DataFolder::kInTheTemporaryFolder
                                      ? "InTheTemporaryFolder"
                                      : "OutsideTheTemporaryFolders";
                         });

}  // namespace
}  // namespace vv::chat
