// A skills test bed: the started application state of the start-up tests (temporary profile,
// migrated main database, headless shell on a manual clock), its skills root, "skills_changed"
// events counted, and helpers to run command bodies and read files.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/app_state_fixture.hpp"
#include "async/task.hpp"
#include "skills/zip_builder.hpp"

namespace vv::skills::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The names directly inside a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class SkillsTest : public app::testing::AppStateFixture {
 protected:
  SkillsTest() {
    shell_->bus().listen([this](const shell::BusEvent& e) {
      if (e.name == "skills_changed") ++changed_;
    });
    shell_->states().manage(state_);
    // The schema seeds skill rows; these tests start from empty tables.
    exec("DELETE FROM skills; DELETE FROM skill_usage;");
  }

  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(runtime_, std::move(task));
  }
  std::string zip(const std::string& script) {
    return build_zip(profile_.root / ("zips" + std::to_string(zips_++)), script);
  }

  fs::path root_ = profile_.roaming_dir() / "skills";
  std::atomic<int> changed_{0};
  int zips_ = 0;
};

}  // namespace vv::skills::testing
