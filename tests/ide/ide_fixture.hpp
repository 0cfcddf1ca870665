// A fixture for the IDE pane's tests: a runtime, the real clock (helpers are real git and
// ripgrep processes), and a project folder of the test's own under a throw-away profile.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "platform/clock.hpp"
#include "support/temp_profile.hpp"

namespace vv::ide::testing {

class IdeFixture : public ::testing::Test {
 protected:
  IdeFixture() { std::filesystem::create_directories(project_); }
  ~IdeFixture() override { runtime_.stop(); }

  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(runtime_, std::move(task));
  }

  // Writes a file below the project folder, making its folders.
  void put(const std::string& rel, std::string_view bytes) const {
    const auto p = project_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(project_ / rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Runs a shell command line in the project folder; true when it exits with 0.
  bool sh(const std::string& line) const {
    const std::string full = "cd '" + project_.string() + "' && " + line + " >/dev/null 2>&1";
    return std::system(full.c_str()) == 0;
  }
  // The standard output of a shell command line run in the project folder.
  std::string capture(const std::string& line) const {
    const std::string full = "cd '" + project_.string() + "' && " + line;
    std::string out;
    if (FILE* f = ::popen(full.c_str(), "r")) {
      char buffer[4096];
      while (std::size_t n = std::fread(buffer, 1, sizeof buffer, f)) out.append(buffer, n);
      ::pclose(f);
    }
    return out;
  }
  // A repository with an identity of its own.
  void init_repo() const {
    ASSERT_TRUE(
        sh("git init -q -b main . && git config user.email t@example.com && "
           "git config user.name Tester && git config commit.gpgsign false"));
  }
  std::string dir() const { return project_.string(); }

  test_support::TempProfile profile_;
  std::filesystem::path project_ = profile_.root / "proj";
  async::Runtime runtime_{{.workers = 2, .blocking_threads = 2}};
  platform::Clock& clock_ = *platform::system_clock();
};

}  // namespace vv::ide::testing
