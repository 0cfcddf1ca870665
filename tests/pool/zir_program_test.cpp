// Zir changes, the start-up duplicate fold and the fish catalogue in the built program through
// `velmora-work call`, with the scripted fake runtime.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "pool/pool_program_fixture.hpp"
#include "shell/support/child_process.hpp"
#include "support/fake_codex.hpp"
#include "support/process_probe.hpp"
#include "support/temp_profile.hpp"
#include "support/wait.hpp"

namespace vv::pool {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using shell_test::program_path;
using shell_test::run_to_end;
using test_support::wait_until;
namespace fs = std::filesystem;

// Drives the built program and inspects the profile's database file and the fake runtime's exec
// log.
class ZirProgram : public testing::PoolProgramFixture {
 protected:
  fs::path db_path() const { return profile_.roaming_dir() / "tormalind.db"; }
  // Runs SQL through the sqlite3 program on the database file.
  void sqlite3(const std::string& sql) {
    // The .timeout setting makes sqlite3 wait up to five seconds for a lock instead of failing at
    // once; a non-zero exit fails the test with its stderr.
    auto r = run_to_end({"/usr/bin/sqlite3", db_path().string(), ".timeout 5000", sql}, env(),
                        profile_.root);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // A Zir "Quill" and a pool "P" whose todo for it ran to its end; their ids.
  std::pair<std::string, std::string> zir_with_finished_todo() {
    const std::string zir = make_zir("Quill");
    const std::string pool = call("create_pool_session", {{"name", "P"}})["id"];
    call("send_pool_message",
         {{"input", {{"session_id", pool}, {"sender_id", "ondrelle"}, {"content", "@!Quill go"}}}});
    EXPECT_TRUE(wait_until([&] { return row("SELECT status FROM zir_todos") == "done"; }, 30s));
    return {zir, pool};
  }
  // The exec runs' inputs, in order.
  std::vector<std::string> run_inputs() {
    std::vector<std::string> out;
    // Only log entries carrying stdin are counted as run inputs, kept in the order the fake
    // runtime logged them.
    for (const auto& entry : fake.exec_log()) {
      if (entry.contains("stdin")) out.push_back(entry["stdin"]);
    }
    return out;
  }
  static json reply_script(const std::string& text) {
    return test_support::FakeCodex::exec_answer(text);
  }
};

TEST_F(ZirProgram, AnUpdateIsToldInThePoolAndFollowedByOneCoordinatorRun) {
  fake.script(reply_script("done"));
  auto instance = start();
  const auto [zir, pool] = zir_with_finished_todo();
  // The runs are counted before the update so the final check can require exactly one more.
  const size_t runs_before = run_inputs().size();

  EXPECT_TRUE(call("update_zir", {{"input", {{"id", zir}, {"name", "Quinn"}, {"role", "writer"}}}})
                  .is_null());
  auto messages = call("get_pool_messages", {{"input", {{"session_id", pool}}}});
  ASSERT_EQ(messages.size(), 4u);
  // The rename note and the role note come third and fourth, after the messages the finished
  // mention left.
  EXPECT_EQ(messages[2]["content"],
            "📛 Quill 已更名为 Quinn。请在后续对话中使用 @Quinn 与其沟通。（项目：P）");
  EXPECT_EQ(messages[2]["metadata"], R"({"event":"zir_renamed","new_name":"Quinn","old_name":)"
                                     R"("Quill","zir_id":")" +
                                         zir + R"("})");
  EXPECT_EQ(messages[3]["content"], "🔄 调岗：Quinn，角色：coder → writer。（项目：P）");
  EXPECT_EQ(messages[3]["sender_id"], "system");
  EXPECT_EQ(messages[3]["msg_type"], "status_update");

  ASSERT_TRUE(wait_until([&] { return run_inputs().size() > runs_before; }, 30s));
  EXPECT_NE(run_inputs().back().find("用户对团队成员 Quinn (writer) 进行了调整：更名：Quill → "
                                     "Quinn（@mention 请改用 @Quinn）；调岗：Quinn，角色：coder → "
                                     "writer\n\n受影响的项目：P\n\n"),
            std::string::npos)
      << run_inputs().back();
  // Waiting until the coordinator session holds two messages lets that run finish before the final
  // run count is taken.
  ASSERT_TRUE(wait_until(
      [&] {
        return row("SELECT message_count FROM sessions WHERE id = 'ondrelle_pool_" + pool + "'") ==
               "2";
      },
      30s))
      << log_text();
  EXPECT_EQ(
      row("SELECT title || '|' || source FROM sessions WHERE id = 'ondrelle_pool_" + pool + "'"),
      "Ondrelle · P|codex_corbelin");
  // Exactly one extra run: the rename and the role change share one coordinator run instead of
  // getting one each.
  EXPECT_EQ(run_inputs().size(), runs_before + 1);
  quit(*instance);
}

TEST_F(ZirProgram, AForcedVacationInterruptsTheBusyZirsRunAndCancelsItsTodos) {
  const fs::path gate = fake.dir / "gate";
  // The fake runtime reports its pid, then blocks until the gate file exists, keeping the Zir busy
  // until it is forced off.
  fake.script(
      {{"exec", {{{"pid", true}}, {{"read_stdin", true}}, {{"wait_file", gate.string()}}}}});
  auto instance = start();
  const std::string zir = make_zir("Quill");
  const std::string pool = call("create_pool_session", {{"name", "P"}})["id"];
  call("send_pool_message",
       {{"input", {{"session_id", pool}, {"sender_id", "ondrelle"}, {"content", "@!Quill go"}}}});
  ASSERT_TRUE(wait_until([&] { return !fake.pids().empty(); }, 30s));
  const int child = fake.pids().front();
  ASSERT_TRUE(wait_until(
      [&] { return row("SELECT status FROM kois WHERE id = '" + zir + "'") == "busy"; }, 30s));

  auto refused = call_raw("set_zir_active", {{"id", zir}, {"active", false}});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "BUSY:Quill:coder\n");
  EXPECT_EQ(row("SELECT status FROM zir_todos"), "in_progress");

  EXPECT_TRUE(call("set_zir_active", {{"id", zir}, {"active", false}, {"force", true}}).is_null());
  // The runtime's turn is ended, not left to finish.
  EXPECT_TRUE(wait_until([&] { return test_support::process_gone(child); }, 30s));
  // The gate opens only after the process is gone, so the cancelled status cannot come from the
  // run ending normally.
  std::ofstream(gate) << "open";
  EXPECT_EQ(row("SELECT status FROM zir_todos"), "cancelled");
  EXPECT_EQ(row("SELECT status FROM kois WHERE id = '" + zir + "'"), "offline");
  ASSERT_TRUE(wait_until(
      [&] {
        return row("SELECT COUNT(*) FROM sessions WHERE id = 'ondrelle_pool_" + pool + "'") == "1";
      },
      30s));
  // The system note and the absence of any result message show that the run was stopped, not
  // finished.
  EXPECT_EQ(row("SELECT content FROM pool_messages WHERE sender_id = 'system'"),
            "🐙 Quill 已进入休假状态，任务「@!Quill go」已自动取消。");
  EXPECT_EQ(row("SELECT COUNT(*) FROM pool_messages WHERE msg_type = 'result'"), "0");

  EXPECT_TRUE(call("set_zir_active", {{"id", zir}, {"active", true}}).is_null());
  EXPECT_EQ(row("SELECT status FROM kois WHERE id = '" + zir + "'"), "idle");
  EXPECT_EQ(row("SELECT status FROM zir_todos"), "cancelled");
  quit(*instance);
}

TEST_F(ZirProgram, DeletionInfoAndDeletion) {
  fake.script(reply_script("done"));
  auto instance = start();
  const auto [zir, pool] = zir_with_finished_todo();
  auto info = call_raw("get_zir_delete_info", {{"id", zir}});
  EXPECT_EQ(info.out, R"({"name":"Quill","icon":"🐙","todo_count":0,"memory_count":0,)"
                      R"("is_busy":false})"
                      "\n");
  EXPECT_TRUE(call("delete_zir", {{"id", zir}}).is_null());
  EXPECT_EQ(row("SELECT COUNT(*) FROM kois WHERE id = '" + zir + "'"), "0");
  EXPECT_EQ(row("SELECT COUNT(*) FROM zir_todos"), "0");
  EXPECT_EQ(row("SELECT content FROM pool_messages WHERE sender_id = 'system'"),
            "🚪 🐙 Quill 已离开团队，其所有任务已取消。（项目：P）");
  auto gone = call_raw("delete_zir", {{"id", zir}});
  EXPECT_EQ(gone.err, "Zir '" + zir + "' not found\n");
  quit(*instance);
}

TEST_F(ZirProgram, StartUpFoldsTrueDuplicatesAndKeepsNamesakesThatDiffer) {
  // A first start and quit creates the database file, so the rows below can be inserted before the
  // next start reads them.
  quit(*start());
  sqlite3(R"SQL(
    INSERT INTO kois (id, name, role, system_prompt, created_at, updated_at) VALUES
      ('ada-1', 'Ada', 'coder', 'terse', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00'),
      ('ada-2', 'Ada', 'coder', 'chatty', '2026-01-02T00:00:00+00:00', '2026-01-02T00:00:00+00:00'),
      ('bo-1', 'Bo', 'coder', 'same', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00'),
      ('bo-2', 'Bo', 'coder', 'same', '2026-01-03T00:00:00+00:00', '2026-01-03T00:00:00+00:00');
    INSERT INTO zir_todos (id, owner_id, title, created_at, updated_at) VALUES
      ('t', 'bo-2', 'kept work', '2026-01-03T00:00:00+00:00', '2026-01-03T00:00:00+00:00');
  )SQL");
  auto instance = start();
  std::vector<std::string> ids;
  for (const auto& z : call("list_kois")) {
    if (z["name"] == "Ada" || z["name"] == "Bo") ids.push_back(z["id"]);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"ada-1", "ada-2", "bo-1"}));
  EXPECT_EQ(row("SELECT id || '|' || owner_id FROM zir_todos"), "t|bo-1");
  EXPECT_NE(log_text().find("Startup dedup: removed 1 duplicate Zir entries"), std::string::npos);
  // A second fold straight after start-up finds nothing left to remove and returns 0.
  EXPECT_EQ(call("dedup_kois"), 0);
  quit(*instance);
}

TEST_F(ZirProgram, ListFishGivesTheBuiltInTheSkillAndTheUserFish) {
  const fs::path fish = profile_.roaming_dir() / "fish";
  fs::create_directories(fish / "mine");
  // Only a few keys are set, and the listing fills the rest with defaults. The listing reports
  // source as user and builtin as false, whatever the file says.
  std::ofstream(fish / "mine" / "FISH.toml")
      << "id = \"mine\"\nname = \"Mine\"\ndescription = \"d\"\nsource = \"builtin\"\n[agent]\n";
  fs::create_directories(fish / "broken");
  // This file holds only an id, which is too little for it to be parsed as a fish.
  std::ofstream(fish / "broken" / "FISH.toml") << "id = \"broken\"\n";
  auto instance = start();
  auto listed = call_raw("list_fish", json::object());
  ASSERT_EQ(listed.code, 0) << listed.err;
  auto all = json::parse(listed.out);
  ASSERT_GE(all.size(), 3u);
  // The built-in fish comes first, any skill fish follow, and the valid user fish comes last.
  EXPECT_EQ(all[0]["id"], "file-assistant");
  size_t skills = 0;
  for (const auto& f : all) skills += f["source"] == "skill" ? 1 : 0;
  EXPECT_GT(skills, 0u) << "the start-up skills each give a fish";
  EXPECT_EQ(all.back()["id"], "mine");
  EXPECT_NE(listed.out.find(R"({"id":"mine","name":"Mine","description":"d","icon":"🐠",)"
                            R"("tools":[],"agent":{"system_prompt":"You are a helpful specialized )"
                            R"(assistant.)"),
            std::string::npos);
  EXPECT_NE(listed.out.find(R"(","max_iterations":30,"model":""},"settings":[],"builtin":false,)"
                            R"("source":"user"})"),
            std::string::npos);
  const std::string broken = (fish / "broken" / "FISH.toml").string();
  const std::string warning = "Failed to parse " + broken + ": parsing " + broken;
  // The log writer runs on its own thread: the line lands a moment after the answer.
  std::string log;
  test_support::wait_until([&] {
    log = log_text();
    return log.find(warning) != std::string::npos;
  });
  // The warning must appear exactly once, so a second search starting just past the first hit must
  // fail.
  const size_t first = log.find(warning);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, first + 1), std::string::npos);
  // The fish directory reported is the roaming one the files were written into.
  EXPECT_EQ(call("get_fish_dir"), fish.string());
  quit(*instance);
}

}  // namespace
}  // namespace vv::pool
