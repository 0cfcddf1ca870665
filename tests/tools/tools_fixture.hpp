// A tools test bed: the started application state (temporary profile, headless shell on a
// manual clock), an HTTP client on that clock, and the paths of the scripted fake MCP server
// and of the pinned reference server.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/app_state_fixture.hpp"
#include "async/task.hpp"
#include "net/http_client.hpp"
#include "support/test_files.hpp"
#include "support/test_paths.hpp"
#include "tools/mcp_client.hpp"

namespace vv::tools::testing {

using test_support::read_file;
using test_support::write_file;

namespace fs = std::filesystem;

// A file the program may run.
inline void write_script(const fs::path& p, std::string_view text) {
  write_file(p, text);
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
}

inline fs::path fake_mcp_server_script() {
  return fs::path(vv::test_support::test_data_dir()) / ".." / "support" / "fake_mcp_server.py";
}

inline fs::path node_modules_dir() {
  return fs::path(vv::test_support::test_data_dir()) / ".." / ".." / "node_modules";
}

// The reference server's launcher in node_modules/.bin.
inline fs::path reference_mcp_server() {
  return node_modules_dir() / ".bin" / "mcp-server-everything";
}

class ToolsTest : public app::testing::AppStateFixture {
 protected:
  ToolsTest() { shell_->states().manage(state_); }

  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(runtime_, std::move(task));
  }

  McpContext context() { return McpContext{&runtime_, clock_.get(), http_}; }

  // A stdio configuration that runs the scripted fake in this mode.
  store::McpServerConfig fake_stdio(const std::string& mode) {
    store::McpServerConfig c;
    c.name = "fake-" + mode;
    c.transport = "stdio";
    c.command = "python3";
    c.args = {fake_mcp_server_script().string(), mode, transcript_.string()};
    return c;
  }

  McpServerTestResult probe(store::McpServerConfig config) {
    return run(probe_mcp_server(context(), std::move(config)));
  }

  net::HttpClientOptions http_options_ = [this] {
    net::HttpClientOptions o;
    o.clock = clock_;
    return o;
  }();
  std::shared_ptr<net::HttpClient> http_ = net::make_http_client(http_options_);
  fs::path transcript_ = profile_.root / "transcript.txt";
};

}  // namespace vv::tools::testing
