// The worked examples of the command reference, run as a user copies them: against the built
// program on a fresh profile, through `velmora-work call`. An example may end at an outside
// peer (here every outside address leads to a closed local port), but never at a refusal of
// its own arguments.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>

#include "commands/reference.hpp"
#include "shell/support/child_process.hpp"
#include "support/temp_profile.hpp"
#include "support/test_paths.hpp"
#include "support/wait.hpp"
#include "util/text.hpp"

namespace vv::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What running an example answers: exit 0, or the start of the error a peer or a missing
// record gives (never one about the example's own arguments).
struct Outcome {
  int code = 0;
  std::string error_start;
  std::string reply_part;  // a part of a successful reply
};

// The examples name the user's home "/home/me"; here it is the profile's.
std::string in_home(std::string_view args, const fs::path& home) {
  return util::replace_all(std::string(args), "/home/me", home.string());
}

int closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST(CommandExamples, EveryExampleRunsAgainstTheProgram) {
  test_support::TempProfile profile;
  // `npx` of the MCP example is the scripted MCP server: nothing is fetched.
  const fs::path bin = profile.root / "bin";
  fs::create_directories(bin);
  {
    std::ofstream npx(bin / "npx");
    npx << "#!/bin/sh\nexec python3 '" << test_support::source_dir()
        << "/tests/support/fake_mcp_server.py' ok '" << (profile.root / "mcp.log").string()
        << "'\n";
  }
  fs::permissions(bin / "npx", fs::perms::owner_all);

  const std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  std::vector<std::string> env;
  for (auto& v : profile.env()) {
    if (v.starts_with("PATH=")) v = "PATH=" + bin.string() + ":" + v.substr(5);
    env.push_back(std::move(v));
  }
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) {
    env.push_back(std::string(name) + "=" + proxy);
  }
  env.push_back("TORMALIND_DISABLE_STARTUP_HEARTBEAT=1");

  auto call = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {shell_test::program_path(), "call"});
    return shell_test::run_to_end(std::move(args), env, profile.root);
  };
  shell_test::Child instance({shell_test::program_path()}, env, profile.root);
  ASSERT_TRUE(test_support::wait_until([&] { return call({"get_default_workspace"}).code == 0; },
                                       20s, 20ms))
      << instance.err();

  const std::map<std::string_view, Outcome> expected{
      {"save_settings", {0, "", "\"workspace_root\":\"" + profile.home.string() + "/work\""}},
      {"update_status", {0, "", "\"phase\":\"idle\""}},
      {"journal_review", {0, "", "\"status\":\"empty\""}},
      // Placeholder ids name nothing in a fresh profile.
      {"usage_set_budget", {1, "会话不存在", ""}},
      {"create_task", {0, "", "\"cron_expression\":\"0 9 * * *\""}},
      {"test_mcp_server", {0, "", "\"success\":true"}},
      {"toggle_skill", {0, "", "null"}},
      {"poll_wechat_login", {1, "Network error polling QR status: ", ""}},
      {"send_pool_message", {1, "Pool 'pool-1' not found", ""}},
      {"ide_search_files", {0, "", "[]"}},
      {"update_set_channel", {0, "", "\"channel\":\"stable\""}},
      {"marketing_campaign_summary", {1, "Marketing request failed: ", ""}},
      {"mobile_bridge_changes", {1, "error sending request: ", ""}},
      {"melvik_query_task", {1, "请先在设置中配置 Velmora API Key", ""}},
  };
  for (const auto& x : command_examples()) {
    SCOPED_TRACE(std::string(x.command));
    std::vector<std::string> args{std::string(x.command)};
    if (!x.args.empty()) args.push_back(in_home(x.args, profile.home));
    auto r = call(args);
    EXPECT_FALSE(r.err.starts_with("invalid args")) << r.err;
    auto want = expected.find(x.command);
    ASSERT_NE(want, expected.end()) << "an example without an expected outcome";
    EXPECT_EQ(r.code, want->second.code) << r.out << r.err;
    if (want->second.code != 0) {
      EXPECT_TRUE(r.err.starts_with(want->second.error_start)) << r.err;
    } else {
      EXPECT_NE(r.out.find(want->second.reply_part), std::string::npos) << r.out;
    }
  }

  instance.signal(SIGTERM);
  EXPECT_EQ(instance.wait_for(10s), 0);
}

}  // namespace
}  // namespace vv::commands
