// The built program over a temporary profile with the scripted fake runtime, and the pool rows
// its tests read and set straight in the profile's database.
#pragma once

#include <string>

#include "shell/support/fake_codex_program.hpp"
#include "store/sqlite.hpp"
#include "store/store_test_support.hpp"

namespace vv::pool::testing {

class PoolProgramFixture : public shell_test::FakeCodexProgram {
 protected:
  // The first column of the first row, "<none>" without one.
  std::string row(const std::string& sql) {
    auto conn = open_db();
    if (!conn) return "<no database>";
    return store::testing::text_of(*conn, sql).value_or("<none>");
  }
  void exec_sql(const std::string& sql) {
    auto conn = open_db();
    ASSERT_TRUE(conn);
    store::testing::exec(*conn, sql);
  }
  store::StoreResult<store::Connection> open_db() {
    return store::testing::open_shared(profile_.roaming_dir() / "tormalind.db");
  }
  std::string make_zir(const std::string& name) {
    return call("create_zir", {{"input",
                                {{"name", name},
                                 {"role", "coder"},
                                 {"icon", "🐙"},
                                 {"color", "#7c6af7"},
                                 {"system_prompt", "be brief"},
                                 {"description", "writes code"}}}})["id"];
  }
};

}  // namespace vv::pool::testing
