// Which pool work costs a Zir run, in the built program through `velmora-work call`, with the
// scripted fake runtime standing in for the model: every started run is one paid request.
// The heartbeat stays off (its first pass is an interval away), so every run counted here was
// started by a message, a command or the end of an earlier run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pool/fake_runs.hpp"
#include "pool/pool_program_fixture.hpp"
#include "pool/pool_scripts.hpp"
#include "support/fake_codex.hpp"
#include "support/wait.hpp"

namespace vv::pool {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test_support::wait_until;

class PoolPaidRuns : public testing::PoolProgramFixture {
 protected:
  size_t runs() { return testing::fake_runs(fake).started; }
  void say(const std::string& pool, const std::string& text) {
    call("send_pool_message",
         {{"input", {{"session_id", pool}, {"sender_id", "ondrelle"}, {"content", text}}}});
  }
  std::string statuses() {
    return row("SELECT group_concat(status, ',') FROM (SELECT status FROM zir_todos ORDER BY "
               "created_at, rowid)");
  }
};

TEST_F(PoolPaidRuns, OneMessageNamingAZirTwiceRunsItOnce) {
  fake.script(testing::answered_turn_script("done once"));
  auto instance = start();
  const std::string zir = make_zir("Quill");
  const std::string pool = call("create_pool_session", {{"name", "P"}})["id"];
  // By name twice and once by id: one Zir, one todo, one run.
  say(pool, "@!Quill, @!Quill: @!" + zir + " build the page");
  ASSERT_TRUE(wait_until([&] { return row("SELECT status FROM kois") == "idle" &&
                                      statuses() == "done"; },
                         30s))
      << statuses() << log_text();
  EXPECT_EQ(row("SELECT COUNT(*) FROM zir_todos"), "1");
  EXPECT_EQ(row("SELECT title FROM zir_todos"), "@!Quill, @!Quill: @!" + zir + " build the page");
  EXPECT_EQ(runs(), 1u);
  quit(*instance);
}

}  // namespace
}  // namespace vv::pool
