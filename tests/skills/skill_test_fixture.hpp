// A skills test bed: the started application state of the start-up tests (temporary profile,
// migrated main database, headless shell on a manual clock), its skills root, "skills_changed"
// events counted, and helpers to run command bodies and read files.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "app/app_state_fixture.hpp"
#include "async/task.hpp"
#include "skills/zip_builder.hpp"
#include "support/test_files.hpp"

namespace vv::skills::testing {

using test_support::read_file;
using test_support::write_file;

namespace fs = std::filesystem;

// The names directly inside a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A skill of the agent's own: its folder (".draft", "learned", ".archive", "installed" or
// none), its row with this config record, and a usage row.
struct SkillSeed {
  std::string id;
  std::string folder = ".draft";
  std::string lifecycle = "draft";
  bool locked = false;
  bool pinned = false;
  std::optional<std::string> created_by = "agent";
  std::string state = "active";
  std::optional<std::string> last_used_at = std::nullopt;
  bool row = true;
};
inline void seed_skill(const fs::path& root, store::Connection& c, const SkillSeed& s) {
  if (!s.folder.empty()) {
    write_file(root / s.folder / s.id / "SKILL.md", "---\nname: " + s.id + "\ndescription: about " +
                                                        s.id + "\n---\nbody of " + s.id + "\n");
  }
  if (s.row) {
    std::string meta = "{\"lifecycle\":\"" + s.lifecycle +
                       "\",\"locked\":" + (s.locked ? "true" : "false") +
                       ",\"pinned\":" + (s.pinned ? "true" : "false") +
                       ",\"source\":\"agent\",\"source_url\":null,"
                       "\"installed_from_session_id\":null,\"promoted_at\":null}";
    store::testing::exec(c, "INSERT INTO skills (id, name, description, icon, config) VALUES ('" +
                                s.id + "', 'Name " + s.id + "', 'about', '', '" + meta + "')");
  }
  auto q = [](const std::optional<std::string>& v) {
    return v ? "'" + *v + "'" : std::string("NULL");
  };
  store::testing::exec(c,
                       "INSERT INTO skill_usage (skill_id, state, pinned, created_by, "
                       "last_used_at) VALUES ('" +
                           s.id + "', '" + s.state + "', " + (s.pinned ? "1" : "0") + ", " +
                           q(s.created_by) + ", " + q(s.last_used_at) + ")");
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

  void seed(const SkillSeed& s) {
    with_db([&](store::Connection& c) { seed_skill(root_, c, s); });
  }
  std::string meta_of(const std::string& id) {
    auto r = rows("SELECT config FROM skills WHERE id = '" + id + "'");
    return r.empty() ? "" : r.front();
  }

  fs::path root_ = profile_.roaming_dir() / "skills";
  std::atomic<int> changed_{0};
  int zips_ = 0;
};

}  // namespace vv::skills::testing
