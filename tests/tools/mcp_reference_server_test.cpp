// The pinned reference MCP server over its HTTP transports, started as a real child.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "platform/process_tree.hpp"
#include "platform/unique_fd.hpp"
#include "support/spawn_future.hpp"
#include "tools/mcp_client.hpp"
#include "tools/tools_fixture.hpp"

namespace vv::tools::testing {
namespace {

// A port that was free a moment ago.
uint16_t free_port() {
  const platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

class ReferenceServer : public ToolsTest {
 protected:
  // Starts the server with this transport and waits until it says it listens. Its standard
  // output stays open (and unread: it prints one line) so that its writes never fail.
  void start(const std::string& transport, const std::string& ready_text) {
    ASSERT_TRUE(fs::exists(reference_mcp_server())) << "run scripts/install-deps.sh";
    port_ = free_port();
    platform::ProcessCommand command;
    command.program = "node";
    command.args = {reference_mcp_server().string(), transport};
    command.env["PORT"] = std::to_string(port_);
    command.pipe_stdout = command.pipe_stderr = true;
    command.kill_on_drop = true;
    auto child = platform::spawn_process(runtime_, command);
    ASSERT_TRUE(child) << child.error().message();
    child_.emplace(std::move(*child));
    auto out = std::make_shared<platform::LineReader>(child_->take_stdout());
    auto err = std::make_shared<platform::LineReader>(child_->take_stderr());
    auto wait_line = [](std::shared_ptr<platform::LineReader> a,
                        std::string text) -> async::Task<bool> {
      for (;;) {
        auto line = co_await a->next();
        if (line.kind != platform::LineReader::Line::kLine) co_return false;
        if (line.text.find(text) != std::string::npos) co_return true;
      }
    };
    // The server says on its standard error when it listens.
    auto ready = test_support::spawn_future(runtime_, wait_line(err, ready_text));
    ASSERT_TRUE(ready.get());
    readers_ = {out, err};
  }
  ~ReferenceServer() override {
    if (child_) run(platform::end_process_tree(*child_));
  }
  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  uint16_t port_ = 0;
  std::optional<platform::ChildProcess> child_;
  std::vector<std::shared_ptr<platform::LineReader>> readers_;
};

TEST_F(ReferenceServer, ListsItsToolsOverStreamableHttp) {
  start("streamableHttp", "listening on port");
  store::McpServerConfig config;
  config.name = "everything-http";
  config.transport = "streamable-http";
  config.url = url("/mcp");
  auto result = run(probe_mcp_server(context(), config));
  ASSERT_TRUE(result.success) << result.error.value_or("");
  ASSERT_FALSE(result.tools.empty());
  bool echo = false;
  for (const auto& tool : result.tools) echo = echo || tool.name == "echo";
  EXPECT_TRUE(echo);
}

}  // namespace
}  // namespace vv::tools::testing
