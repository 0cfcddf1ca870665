// The registry of the application's agent runs: each stop reaches exactly the runs its key
// names, matched on the run's owner and never on the text of its session id.
#include "state/running_tasks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "async/runtime.hpp"

namespace vv::state {
namespace {

class RunningTasksTest : public ::testing::Test {
 protected:
  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(rt_, std::move(task));
  }

  // Registers the table's runs by name; "C" is the coordinator turn of pool "p".
  std::map<std::string, CancelFlag> register_all() {
    std::map<std::string, CancelFlag> flags;
    flags["a@p"] = run(runs_.register_zir_run("a", "p", "t1"));
    flags["a@q"] = run(runs_.register_zir_run("a", "q", "t2"));
    flags["a@-"] = run(runs_.register_zir_run("a", "", "t3"));
    // Its session "zir_a_b_p" is the text of Zir "a" in pool "b_p" too: names must not blur.
    flags["a_b@p"] = run(runs_.register_zir_run("a_b", "p", "t4"));
    // Its session ends in "_p" as those of pool "p" do.
    flags["b@x_p"] = run(runs_.register_zir_run("b", "x_p", "t5"));
    flags["C"] = run(runs_.register_session_run("ondrelle_pool_p", "p"));
    flags["S"] = run(runs_.register_session_run("s-1"));
    return flags;
  }

  async::Runtime rt_{{.workers = 1, .blocking_threads = 1}};
  RunningTasks runs_;
};

TEST_F(RunningTasksTest, EachCancelRaisesTheRunsItNamesAndKeepsThemRegistered) {
  using Sessions = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<async::Task<Sessions>(RunningTasks&)> cancel;
    std::vector<std::string> raised;  // by the names of register_all
    Sessions answered;
  };
  auto found = [](bool any) { return any ? Sessions{"found"} : Sessions{}; };
  auto session = [found](std::string id) {
    return [found, id](RunningTasks& r) -> async::Task<Sessions> {
      co_return found(co_await r.cancel_session(id));
    };
  };
  auto todo = [found](std::string id) {
    return [found, id](RunningTasks& r) -> async::Task<Sessions> {
      co_return found(co_await r.cancel_todo(id));
    };
  };
  auto pool = [](std::string id, PoolRuns which) {
    return [id, which](RunningTasks& r) { return r.cancel_pool(id, which); };
  };
  auto zir = [](std::string id, std::optional<std::string> pool) {
    return [id, pool](RunningTasks& r) { return r.cancel_zir(id, pool); };
  };
  const Case cases[] = {
      {"session of a Zir run", session("zir_a_p"), {"a@p"}, {"found"}},
      {"session of a coordinator", session("ondrelle_pool_p"), {"C"}, {"found"}},
      {"session of another run", session("s-1"), {"S"}, {"found"}},
      {"unknown session", session("s-2"), {}, {}},
      {"todo", todo("t2"), {"a@q"}, {"found"}},
      {"unknown todo", todo("t9"), {}, {}},
      {"pool's Zir runs",
       pool("p", PoolRuns::kZirRuns),
       {"a@p", "a_b@p"},
       {"zir_a_b_p", "zir_a_p"}},
      {"all of a pool",
       pool("p", PoolRuns::kAll),
       {"C", "a@p", "a_b@p"},
       {"ondrelle_pool_p", "zir_a_b_p", "zir_a_p"}},
      {"a pool whose id ends another's", pool("x_p", PoolRuns::kAll), {"b@x_p"}, {"zir_b_x_p"}},
      {"Zir in a pool", zir("a", "p"), {"a@p"}, {"zir_a_p"}},
      {"Zir outside any pool", zir("a", ""), {"a@-"}, {"zir_a_"}},
      {"Zir everywhere",
       zir("a", std::nullopt),
       {"a@-", "a@p", "a@q"},
       {"zir_a_", "zir_a_p", "zir_a_q"}},
      {"Zir whose id starts another's", zir("a_b", std::nullopt), {"a_b@p"}, {"zir_a_b_p"}},
      {"unknown Zir", zir("c", std::nullopt), {}, {}},
      // An empty id names no run, not every run without that part.
      {"empty session", session(""), {}, {}},
      {"empty todo", todo(""), {}, {}},
      {"empty pool", pool("", PoolRuns::kAll), {}, {}},
      {"empty Zir", zir("", std::nullopt), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto flags = register_all();
    EXPECT_EQ(run(c.cancel(runs_)), c.answered);
    std::vector<std::string> raised;
    for (const auto& [name, flag] : flags) {
      if (flag->load()) raised.push_back(name);
    }
    EXPECT_EQ(raised, c.raised);
    // A cancel removes nothing: each run leaves at its own end.
    EXPECT_EQ(run(runs_.runs()).size(), flags.size());
    for (const auto& [name, flag] : flags) run(runs_.release(flag));
    EXPECT_TRUE(run(runs_.runs()).empty());
  }
}

TEST_F(RunningTasksTest, RegistrationOwnersLiveIdsReleaseAndTheShutdown) {
  auto zir = run(runs_.register_zir_run("z", "p", "t"));
  auto turn = run(runs_.register_session_run("ondrelle_pool_p", "p"));
  EXPECT_FALSE(zir->load());
  EXPECT_NE(zir, turn);
  EXPECT_EQ(run(runs_.runs()),
            (std::vector<RunOwner>{{"zir_z_p", "p", "z", "t"}, {"ondrelle_pool_p", "p", "", ""}}));
  EXPECT_EQ(run(runs_.live_ids()),
            (std::vector<std::string>{"ondrelle_pool_p", "t", "z", "zir_z_p"}));

  // A release removes the run with that flag only, once; a second one changes nothing.
  run(runs_.release(zir));
  run(runs_.release(zir));
  EXPECT_EQ(run(runs_.runs()), (std::vector<RunOwner>{{"ondrelle_pool_p", "p", "", ""}}));
  EXPECT_FALSE(run(runs_.cancel_todo("t")));
  EXPECT_FALSE(zir->load());

  // A run registered again under the same owner gets a new flag, down.
  auto again = run(runs_.register_zir_run("z", "p", "t"));
  EXPECT_NE(again, zir);
  EXPECT_TRUE(run(runs_.cancel_todo("t")));
  EXPECT_TRUE(again->load());

  run(runs_.cancel_all());
  EXPECT_TRUE(turn->load());
  EXPECT_EQ(run(runs_.runs()).size(), 2u);
}

// A cancel is not kept for a run that registers after it: whoever stops a run flags it again
// after removing its rows, and the run looks at its rows only once registered.
TEST_F(RunningTasksTest, ACancelBeforeTheRunRegisteredIsNotKept) {
  EXPECT_FALSE(run(runs_.cancel_session("s")));
  EXPECT_TRUE(run(runs_.cancel_pool("p", PoolRuns::kAll)).empty());
  auto flag = run(runs_.register_session_run("s", "p"));
  EXPECT_FALSE(flag->load());
}

}  // namespace
}  // namespace vv::state
