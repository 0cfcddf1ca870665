// A temporary home for logging tests: HOME and the XDG folders point into a fresh folder,
// the filter and colour variables start unset, and the process-wide sink is removed after.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_profile.hpp"
#include "support/test_files.hpp"
#include "util/log.hpp"

namespace vv::app::testing {

class LogTestEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    profile_.emplace();
    root_ = profile_->root;
    unset("RUST_LOG");
    unset("NO_COLOR");
    log::set_sink(nullptr);
  }

  void TearDown() override {
    log::set_sink(nullptr);
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    profile_.reset();
  }

  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

  static std::string read_file(const std::filesystem::path& p) {
    return test_support::read_file(p);
  }
  static std::vector<std::string> read_lines(const std::filesystem::path& p) {
    std::vector<std::string> lines;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Files in the folder whose names start with `prefix`.
  static std::vector<std::filesystem::path> files_starting(const std::filesystem::path& dir,
                                                           const std::string& prefix) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::filesystem::path root_;

 private:
  std::optional<test_support::TempProfile> profile_;
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vv::app::testing
