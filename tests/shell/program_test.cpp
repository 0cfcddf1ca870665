// The built program as a user runs it: real processes, a fresh profile, the command-line
// client against the running instance, second starts, signals, quit and restart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "commands/reference.hpp"
#include "commands/register/registrations.hpp"
#include "shell/support/child_process.hpp"
#include "store/main_db.hpp"
#include "store/query.hpp"
#include "store/zir_store.hpp"
#include "support/temp_profile.hpp"
#include "support/wait.hpp"

namespace vv::shell_test {

using test_support::TempProfile;
using test_support::wait_until;
namespace {

using namespace std::chrono_literals;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ProgramTest : public ::testing::Test {
 protected:
  std::filesystem::path bridge_file() const { return profile_.local_dir() / "bridge.json"; }

  std::optional<nlohmann::json> published() const {
    auto value = nlohmann::json::parse(slurp(bridge_file()), nullptr, false);
    if (!value.is_object()) return std::nullopt;
    return value;
  }

  // Starts an instance and waits until its bridge is published.
  std::unique_ptr<Child> start(std::optional<std::string> previous_token = {}) {
    auto child = std::make_unique<Child>(std::vector<std::string>{program_path()}, profile_.env(),
                                         profile_.root);
    EXPECT_TRUE(wait_until([&] {
      auto p = published();
      return p && (!previous_token || (*p)["token"] != *previous_token);
    })) << child->err();
    return child;
  }

  RunResult cli(std::vector<std::string> args) {
    args.insert(args.begin(), program_path());
    return run_to_end(std::move(args), profile_.env(), profile_.root);
  }

  TempProfile profile_;
};

TEST_F(ProgramTest, CommandLineClientCallsTheRunningInstance) {
  auto instance = start();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases{
      {{"call", "mobile_bridge_task_events"},
       1,
       "",
       "invalid args `sessionId` for command `mobile_bridge_task_events`: command "
       "mobile_bridge_task_events missing required key sessionId\n"},
      {{"call", "list_pool_sessions"}, 0, "[]\n", ""},
      // A misspelt optional key is named instead of a session titled null; beside every key
      // a command takes, another key stays ignored.
      {{"call", "create_session", R"({"titel":"x"})"},
       1,
       "",
       "invalid args `titel` for command `create_session`: unknown key; the command takes "
       "title, source\n"},
      {{"call", "list_sessions", R"({"limit":5,"offset":0,"from":"ui"})"},
       0,
       "{\"sessions\":[],\"total\":0}\n",
       ""},
      {{"call", "list_pool_sessions", R"({"verbose":true})"}, 0, "[]\n", ""},
      {{"call", "no_such_command", "{}"}, 1, "", "Command no_such_command not found\n"},
      {{"call", "show_macos_update"},
       1,
       "",
       "invalid args `snapshot` for command `show_macos_update`: command show_macos_update "
       "missing required key snapshot\n"},
      {{"call", "show_macos_update", R"({"snapshot":{}})", "--window", "overlay"},
       1,
       "",
       "更新操作仅限主窗口\n"},
      {{"call", "--window", "main", "show_macos_update", R"({"snapshot":[]})"},
       1,
       "",
       "原生更新窗口仅支持 macOS\n"},
      {{"call", "plugin:app|version"}, 0, "\"1.1.4\"\n", ""},
      {{"call", "plugin:window|is_visible", "{}", "--window=overlay"}, 0, "false\n", ""},
      {{"call", "get_settings", "{not json"}, 2, "", "arguments are not valid JSON: {not json\n"},
      {{"call", "get_settings", "[1]"}, 2, "", "arguments must be a JSON object\n"},
  };
  for (const auto& c : cases) {
    auto r = cli(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[1];
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
  EXPECT_EQ(cli({"call"}).code, 2);
  EXPECT_EQ(cli({"call", "get_settings", "--window", "settings"}).code, 2);
  EXPECT_EQ(cli({"events", "extra"}).code, 2);

  instance->signal(SIGTERM);
  EXPECT_EQ(instance->wait_for(10s), 0);
  auto after = cli({"call", "get_settings"});
  EXPECT_EQ(after.code, 1);
  EXPECT_NE(after.err.find("not running"), std::string::npos) << after.err;
}

// An instance that died a moment ago (its process still there, its port closed): the client
// says why it cannot reach it in plain words.
TEST_F(ProgramTest, CommandLineClientNamesThePlainReasonWhenTheInstanceIsGone) {
  Child still_there({"/bin/sleep", "30"}, {}, profile_.root);
  int closed_port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  std::filesystem::create_directories(profile_.local_dir());
  {
    std::ofstream file(bridge_file());
    file << nlohmann::json{{"port", closed_port}, {"token", "t"}, {"pid", still_there.pid()}};
  }
  auto r = cli({"call", "get_settings"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "cannot reach velmora-work on port " + std::to_string(closed_port) +
                       ": Connection refused\n");
  still_there.signal(SIGTERM);
  (void)still_there.wait_for(10s);
}

// Help, the version, the command reference and usage mistakes answer at once: nothing starts
// and nothing is written into the profile.
TEST_F(ProgramTest, CommandLineAnswersWithoutStartingTheProgram) {
  constexpr const char* kUsageStart = "usage: velmora-work ";
  const std::string reference =
      commands::command_reference_markdown(*commands::build_command_registry());
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // exact, or the usage's start when it is the usage
    std::string err;  // the first line
  };
  const std::vector<Case> cases{
      {{"--help"}, 0, kUsageStart, ""},
      {{"-h"}, 0, kUsageStart, ""},
      {{"help"}, 0, kUsageStart, ""},
      {{"call", "--help"}, 0, kUsageStart, ""},
      {{"call", "get_settings", "-h"}, 0, kUsageStart, ""},
      {{"events", "--help"}, 0, kUsageStart, ""},
      {{"commands", "--help"}, 0, kUsageStart, ""},
      {{"--version"}, 0, "velmora-work 1.1.4\n", ""},
      {{"commands"}, 0, reference, ""},
      {{"--hlep"}, 2, "", "unknown option: --hlep"},
      {{"-v"}, 2, "", "unknown option: -v"},
      {{"call", "get_settings", "--windw", "overlay"}, 2, "", "unknown option: --windw"},
      {{"commands", "chat"}, 2, "", "commands takes no arguments"},
      // A mistyped subcommand is no start: no profile, no starter Zirs, no workspace.
      {{"comands"}, 2, "", "unknown command: comands (one of call, events, commands, help)"},
      {{"frobnicate", "--help"},
       2,
       "",
       "unknown command: frobnicate (one of call, events, "
       "commands, help)"},
      {{""}, 2, "", "unknown command:  (one of call, events, commands, help)"},
  };
  for (const auto& c : cases) {
    auto r = cli(c.args);
    const std::string label = c.args.back();
    EXPECT_EQ(r.code, c.code) << label << "\n" << r.err;
    if (c.out == kUsageStart) {
      EXPECT_TRUE(r.out.starts_with(kUsageStart)) << label << "\n" << r.out;
    } else {
      EXPECT_EQ(r.out, c.out) << label;
    }
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err) << label;
    if (c.code == 2) {
      EXPECT_NE(r.err.find(kUsageStart), std::string::npos) << label;
    }
  }
  // Help names the variables a first user reaches for and this profile's folders.
  const std::string help = cli({"--help"}).out;
  for (const std::string& part : {std::string("ONDRELLE_CODEX_PATH"), std::string("RUST_LOG"),
                                  std::string("VELMORA_BRIDGE_PORT"),
                                  profile_.roaming_dir().string(), profile_.local_dir().string()}) {
    EXPECT_NE(help.find(part), std::string::npos) << part << "\n" << help;
  }
  for (const auto& dir : {profile_.home, profile_.data, profile_.state}) {
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << dir;
  }
}

// Like other local servers the program prints its page's address with the token; the token
// admits to every command, so neither the log file nor standard error carries it.
TEST_F(ProgramTest, StartPrintsThePageAddressOnlyOnStandardOutput) {
  auto instance = start();
  const auto bridge = *published();
  const std::string token = bridge["token"].get<std::string>();
  const std::string address =
      "http://127.0.0.1:" + std::to_string(bridge["port"].get<int>()) + "/?token=" + token;
  EXPECT_TRUE(wait_until([&] { return instance->out().find(address) != std::string::npos; }))
      << instance->out();
  EXPECT_EQ(instance->out(), "Velmora Vido is running at " + address + "\n");
  instance->signal(SIGTERM);
  EXPECT_EQ(instance->wait_for(10s), 0);
  const auto log = slurp(profile_.local_dir() / "logs" / "tormalind.latest.log");
  ASSERT_NE(log.find("Bridge listening"), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(instance->err().find(token), std::string::npos);
  // Standard error shows info and above; the file keeps the debug lines.
  EXPECT_EQ(instance->err().find("DEBUG"), std::string::npos) << instance->err();
  EXPECT_NE(log.find("DEBUG"), std::string::npos);
}

TEST_F(ProgramTest, EventsClientPrintsEveryEventAsOneLine) {
  auto instance = start();
  Child events({program_path(), "events"}, profile_.env(), profile_.root);
  // The client may not be connected yet: emit until its first line shows up.
  ASSERT_TRUE(wait_until([&] {
    cli({"call", "plugin:event|emit", R"({"event":"ping","payload":{"n":1}})"});
    return events.out().find("ping\t{\"n\":1}\n") != std::string::npos;
  }));
  // An event the shell itself emits: a dialog nobody answers.
  auto dialog = cli({"call", "plugin:dialog|open", R"({"options":{"multiple":false}})"});
  EXPECT_EQ(dialog.out, "null\n");
  EXPECT_TRUE(wait_until([&] {
    return events.out().find(
               "shell://dialog\t{\"args\":{\"options\":{\"multiple\":false}},\"kind\":\"open\","
               "\"window\":\"main\"}\n") != std::string::npos;
  })) << events.out();

  instance->signal(SIGTERM);
  EXPECT_EQ(instance->wait_for(10s), 0);
  EXPECT_EQ(events.wait_for(10s), 0);
}

TEST_F(ProgramTest, SecondStartBringsTheMainWindowForwardAndExits) {
  auto first = start();
  const auto token = (*published())["token"];
  ASSERT_EQ(cli({"call", "plugin:window|minimize"}).code, 0);
  ASSERT_EQ(cli({"call", "plugin:window|close"}).code, 0);
  ASSERT_EQ(cli({"call", "plugin:window|is_visible"}).out, "false\n");
  ASSERT_EQ(cli({"call", "plugin:window|is_focused"}).out, "false\n");

  // A mistyped word reaches neither the first instance nor a start of its own.
  auto mistyped = run_to_end({program_path(), "frobnicate"}, profile_.env(), profile_.root);
  EXPECT_EQ(mistyped.code, 2);
  EXPECT_EQ(mistyped.out, "");
  EXPECT_EQ(cli({"call", "plugin:window|is_visible"}).out, "false\n");

  // The second start prints the running instance's address, as the first one did.
  auto second = run_to_end({program_path()}, profile_.env(), profile_.root);
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.out, first->out());
  EXPECT_EQ(second.out, "Velmora Vido is running at http://127.0.0.1:" +
                            std::to_string((*published())["port"].get<int>()) +
                            "/?token=" + token.get<std::string>() + "\n");

  EXPECT_TRUE(wait_until([&] {
    return cli({"call", "plugin:window|is_focused"}).out == "true\n";
  }));
  EXPECT_EQ(cli({"call", "plugin:window|is_visible"}).out, "true\n");
  EXPECT_EQ(cli({"call", "plugin:window|is_minimized"}).out, "false\n");
  // The overlay was left alone, and the first instance still owns the bridge.
  EXPECT_EQ(cli({"call", "plugin:window|is_visible", "{}", "--window", "overlay"}).out, "false\n");
  EXPECT_EQ((*published())["token"], token);
  EXPECT_FALSE(first->wait_for(0ms));
}

TEST_F(ProgramTest, AllowMultipleInstancesLetsASecondOneRun) {
  std::filesystem::create_directories(profile_.roaming_dir());
  std::ofstream(profile_.roaming_dir() / "config.json") << R"({"allow_multiple_instances": true})";
  auto first = start();
  const auto token = (*published())["token"].get<std::string>();
  auto second = start(token);
  EXPECT_FALSE(first->wait_for(0ms));
  EXPECT_FALSE(second->wait_for(0ms));
}

TEST_F(ProgramTest, UnreadableSettingsKeepSingleInstance) {
  std::filesystem::create_directories(profile_.roaming_dir());
  std::ofstream(profile_.roaming_dir() / "config.json") << R"({"allow_multiple_instances": )";
  auto first = start();
  auto second = run_to_end({program_path()}, profile_.env(), profile_.root);
  EXPECT_EQ(second.code, 0);
  EXPECT_FALSE(first->wait_for(0ms));
}

TEST_F(ProgramTest, SigintAsksForTheSameOrderedShutdown) {
  auto instance = start();
  instance->signal(SIGINT);
  EXPECT_EQ(instance->wait_for(5s), 0);
  const auto log = slurp(profile_.local_dir() / "logs" / "tormalind.latest.log");
  EXPECT_NE(log.find("Shutdown requested"), std::string::npos);
}

TEST_F(ProgramTest, AStartThatCannotBeCompletedIsAPanicWithCode101) {
  auto first = start();
  const auto port = (*published())["port"].get<int>();
  // A second instance (allowed) that must use the port the first one holds.
  std::filesystem::create_directories(profile_.roaming_dir());
  std::ofstream(profile_.roaming_dir() / "config.json") << R"({"allow_multiple_instances":true})";
  auto env = profile_.env();
  env.push_back("VELMORA_BRIDGE_PORT=" + std::to_string(port));
  auto second = run_to_end({program_path()}, env, profile_.root);
  EXPECT_EQ(second.code, 101);
  EXPECT_NE(second.err.find("error while running Velmora Vido Desktop: cannot listen on 127.0.0.1"),
            std::string::npos)
      << second.err;
  bool report = false;
  for (const auto& e : std::filesystem::directory_iterator(profile_.local_dir() / "logs")) {
    report = report || e.path().filename().string().starts_with("crash-");
  }
  EXPECT_TRUE(report);
  EXPECT_FALSE(first->wait_for(0ms));
}

TEST_F(ProgramTest, SigtermShutsDownInOrderAndLeavesLogs) {
  auto instance = start();
  instance->signal(SIGTERM);
  EXPECT_EQ(instance->wait_for(5s), 0);
  EXPECT_FALSE(std::filesystem::exists(bridge_file()));
  const auto log = slurp(profile_.local_dir() / "logs" / "tormalind.latest.log");
  for (auto line : {"logging initialised", "Velmora Vido started", "Shutdown requested",
                    "Shutdown: calling app.exit(0)"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  bool daily = false;
  for (const auto& e : std::filesystem::directory_iterator(profile_.local_dir() / "logs")) {
    daily = daily || e.path().filename().string().starts_with("tormalind.log.");
  }
  EXPECT_TRUE(daily);
}

TEST_F(ProgramTest, StartCreatesAndMigratesTheMainDatabase) {
  auto instance = start();
  instance->signal(SIGTERM);
  EXPECT_EQ(instance->wait_for(5s), 0);
  const auto db = profile_.roaming_dir() / "tormalind.db";
  ASSERT_TRUE(std::filesystem::exists(db));
  auto conn = store::open_main_database(profile_.roaming_dir());
  ASSERT_TRUE(conn) << conn.error().text();
  auto first = store::query_one(*conn, "SELECT id FROM skills ORDER BY rowid LIMIT 1", {},
                                store::next_text_column_row);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, std::optional<std::string>("web-search"));
}

// Folders left open by an earlier version are closed; the database, its companions, the logs
// and the bridge file are this user's only; a bridge file left by a crash is not kept.
TEST_F(ProgramTest, StartKeepsTheProgramsFilesPrivateAndReplacesAStaleBridgeFile) {
  for (const auto& dir : {profile_.roaming_dir(), profile_.local_dir()}) {
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
  }
  Child gone({"/bin/true"}, {}, profile_.root);
  ASSERT_EQ(gone.wait_for(10s), 0);
  {
    std::ofstream stale(bridge_file());
    stale << nlohmann::json{{"port", 1}, {"token", "stale"}, {"pid", gone.pid()}};
  }
  auto instance = start("stale");
  // A call writes to the database (and so to its write-ahead log) before the check.
  EXPECT_EQ(cli({"call", "plugin:app|version"}).code, 0);

  std::vector<std::string> wrong;
  for (const auto& top : {profile_.roaming_dir(), profile_.local_dir()}) {
    // The program's own folders, and every file.
    auto check = [&](const std::filesystem::path& p, bool folder) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) return;
      const auto mode = st.st_mode & 0777;
      if (folder && S_ISDIR(st.st_mode) && mode != 0700) wrong.push_back(p.string() + " dir");
      if (S_ISREG(st.st_mode) && mode != 0600) wrong.push_back(p.string() + " file");
    };
    check(top, true);
    check(top / "logs", true);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
      check(entry.path(), false);
    }
  }
  EXPECT_TRUE(std::filesystem::exists(profile_.roaming_dir() / "tormalind.db-wal"));
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  instance->signal(SIGTERM);
  EXPECT_EQ(instance->wait_for(10s), 0);
}

TEST_F(ProgramTest, QuitAppEndsTheProgramWithCodeZero) {
  auto instance = start();
  auto quit = cli({"call", "quit_app"});
  EXPECT_EQ(quit.code, 0);
  EXPECT_EQ(quit.out, "null\n");
  EXPECT_EQ(instance->wait_for(5s), 0);
}

TEST_F(ProgramTest, RestartAppStartsTheProgramAgain) {
  auto instance = start();
  const auto before = *published();
  auto restart = cli({"call", "restart_app"});
  EXPECT_EQ(restart.code, 0);
  EXPECT_EQ(restart.out, "null\n");
  ASSERT_TRUE(wait_until([&] {
    auto p = published();
    return p && (*p)["token"] != before["token"];
  }));
  EXPECT_EQ((*published())["pid"], instance->pid());
  EXPECT_EQ(cli({"call", "plugin:app|version"}).out, "\"1.1.4\"\n");
  // The restarted program holds the single-instance lock again.
  EXPECT_EQ(run_to_end({program_path()}, profile_.env(), profile_.root).code, 0);
  EXPECT_FALSE(instance->wait_for(0ms));
  instance->signal(SIGTERM);
  EXPECT_EQ(instance->wait_for(5s), 0);
}

}  // namespace
}  // namespace vv::shell_test
