// The pool commands through the dispatcher on the run test bed: a migrated database in a
// temporary profile, every event recorded, and the scripted fake runtime for Zir runs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "codex_runtime/run_fixture.hpp"
#include "commands/register/registrations.hpp"
#include "store/store_test_support.hpp"
#include "support/wait.hpp"

namespace vv::pool::testing {

using nlohmann::json;

class PoolFixture : public codex_runtime::testing::RunFixture {
 protected:
  PoolFixture() {
    commands::register_pool_commands(registry_);
    // The listener holds the board: runs still emit while the base fixture shuts them down.
    shell_->bus().listen([seen = event_seen_](const shell::BusEvent&) { seen->notify(); });
  }

  std::vector<std::string> rows(std::string_view sql) {
    auto conn = state_->db->lock_blocking();
    return store::testing::rows_of(*conn, sql);
  }
  void exec(std::string_view sql) {
    auto conn = state_->db->lock_blocking();
    store::testing::exec(*conn, sql);
  }

  std::string make_pool(const std::string& name = "P") {
    return ok("create_pool_session", {{"name", name}})["id"].get<std::string>();
  }
  std::string make_zir(const std::string& name, const std::string& prompt = "be brief") {
    return ok("create_zir", {{"input",
                              {{"name", name},
                               {"role", "coder"},
                               {"icon", "🐙"},
                               {"color", "#7c6af7"},
                               {"system_prompt", prompt},
                               {"description", "writes code"}}}})["id"]
        .get<std::string>();
  }
  void join(const std::string& pool, const std::string& zir) {
    exec("INSERT INTO pool_members (pool_session_id, zir_id, joined_at) VALUES ('" + pool + "', '" +
         zir + "', '2026-01-01T00:00:00Z')");
  }
  // Events as (name, payload text as sent), in order.
  std::vector<std::pair<std::string, std::string>> sent() {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& e : events()) out.emplace_back(e.name, e.payload);
    return out;
  }
  void forget_events() {
    std::lock_guard lock(events_mutex_);
    events_.clear();
  }
  // Waits (on the recorder, no spinning) until `n` events named `name` were sent.
  bool wait_events(const std::string& name, size_t n,
                   std::chrono::seconds limit = std::chrono::seconds(30)) {
    return event_seen_->wait_until(
        [&] {
          size_t seen = 0;
          for (auto& e : events()) seen += e.name == name ? 1 : 0;
          return seen >= n;
        },
        limit);
  }

  // Waits until no run is registered any more, moving the run clock whenever the run's wait
  // loop sleeps on it, so a raised flag is seen on its next poll.
  bool wait_runs_ended(std::chrono::seconds limit = std::chrono::seconds(30)) {
    return drive_polls_until([&] { return run(state_->running_tasks->runs()).empty(); }, limit);
  }

  std::shared_ptr<test_support::Wakeup> event_seen_ = std::make_shared<test_support::Wakeup>();
};

}  // namespace vv::pool::testing
