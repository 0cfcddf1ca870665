/*
 * Prepares each shell test. It fills a command registry with the program's own commands and with
 * test commands that exercise sync and async bodies, thrown exceptions, an injected app handle,
 * the calling window, shared state, event emission, a subsystem error type, a blocking wait and a
 * record round-trip. It then builds a Shell over runtime_ and registry_, starts the update service
 * without its background loop, and starts the bridge. TearDown takes these down again in a fixed
 * order.
 */
#include "shell_fixture.hpp"

#include <stdexcept>

#include "async/task.hpp"
#include "store/store_error.hpp"
#include "updater/update_service.hpp"
#include "util/json/record.hpp"

namespace vv::shell_test {

// zeta is declared before alpha, so the declared key order differs from alphabetical order.
VV_JSON_SCHEMA(Ordered, "Ordered", vv::json::field("zeta", &Ordered::zeta),
               vv::json::field("alpha", &Ordered::alpha))

using commands::arg;
using commands::kAsync;
using commands::kSync;
using commands::Owner;

void ShellFixture::SetUp() {
  commands::register_all_commands(registry_);
  // Each run increments body_runs_, so tests can tell whether a body actually ran. A missing b
  // counts as 0, so a=2 alone yields 2. The sum is unsigned 32-bit and wraps on overflow.
  auto add = [this](std::uint32_t a,
                    std::optional<std::uint32_t> b) -> std::expected<std::uint32_t, std::string> {
    ++body_runs_;
    return a + b.value_or(0);
  };
  // A row without its body yet: every command of the program's table has one.
  registry_.pending(kAsync, "test_pending", Owner::kShell);
  registry_.add(kSync, "test_sync_add", Owner::kShell, add, arg<std::uint32_t>("a"),
                arg<std::optional<std::uint32_t>>("b"));
  // The coroutine captures a copy of add, which captures this, so test_add and test_sync_add
  // increment the same body_runs_.
  registry_.add(
      kAsync, "test_add", Owner::kShell,
      [add](std::uint32_t a, std::optional<std::uint32_t> b)
          -> async::Task<std::expected<std::uint32_t, std::string>> { co_return add(a, b); },
      arg<std::uint32_t>("a"), arg<std::optional<std::uint32_t>>("b"));
  // The unreachable co_return makes the lambda a coroutine, so the exception is raised inside the
  // coroutine body rather than when the lambda is called.
  registry_.add(kAsync, "test_throw", Owner::kShell,
                []() -> async::Task<std::expected<void, std::string>> {
                  throw std::runtime_error("boom");
                  co_return std::expected<void, std::string>{};
                });
  registry_.add(kSync, "test_sync_throw", Owner::kShell,
                []() -> std::expected<void, std::string> { throw std::runtime_error("bang"); });
  registry_.add(
      kAsync, "test_sleep", Owner::kShell,
      [](host::AppHandle& app,
         std::uint64_t ms) -> async::Task<std::expected<std::uint64_t, std::string>> {
        // The returned value is the requested delay, reported after sleeping on the app handle's
        // clock.
        co_await app.clock().sleep_for(std::chrono::milliseconds(ms));
        co_return ms;
      },
      commands::app_handle(), arg<std::uint64_t>("ms"));
  registry_.add(
      kSync, "test_window", Owner::kShell,
      [](const std::string& window) -> std::expected<std::string, std::string> { return window; },
      commands::calling_window());
  registry_.add(
      kAsync, "test_state", Owner::kShell,
      [](std::shared_ptr<Counter> counter) -> async::Task<std::expected<int, std::string>> {
        // Each call increments and returns the shared counter, so successive calls see consecutive
        // values.
        co_return ++counter->value;
      },
      commands::state<Counter>("counter"));
  registry_.add(
      kAsync, "test_emit", Owner::kShell,
      [](host::AppHandle& app, std::string name) -> async::Task<std::expected<void, std::string>> {
        co_return app.events().emit(name, {{"from", "core"}});
      },
      commands::app_handle(), arg<std::string>("name"));

  // A subsystem's own error type reaches the caller as its display text.
  registry_.add(kAsync, "test_store_error", Owner::kShell,
                []() -> async::Task<std::expected<void, store::StoreError>> {
                  co_return std::unexpected(store::StoreError::message("会话不存在"));
                });

  // Holds its thread until the test lets it go (or 10 s pass).
  registry_.add(kSync, "test_sync_hold", Owner::kShell,
                [this]() -> std::expected<bool, std::string> {
                  // The result is true if the test releases hold_ within 10 s, and false on
                  // timeout.
                  return hold_.try_acquire_for(std::chrono::seconds(10));
                });
  registry_.add(
      kSync, "test_record", Owner::kShell,
      [this](Ordered input) -> std::expected<Ordered, std::string> {
        ++body_runs_;
        return input;
      },
      arg<Ordered>("input"));

  shell::ShellOptions options;
  options.bridge = bridge_options_;
  options.bridge_file = profile_.local_dir() / "bridge.json";
  options.clock = clock_;
  shell_ = std::make_unique<shell::Shell>(*runtime_, registry_, options);
  // The program always runs its update service; no test here reaches the feed.
  updater::UpdateServiceOptions update_options;
  update_options.background_loop = false;
  (void)updater::start_update_service(*shell_, std::move(update_options));
  // A bridge that fails to start ends SetUp and prints its error.
  auto started = shell_->start_bridge();
  ASSERT_TRUE(started) << started.error();
}

void ShellFixture::TearDown() {
  // shell_ is null when SetUp stopped before creating it, and then there is nothing to tear down.
  if (!shell_) return;
  // Shutdown runs in this order: pending calls are closed, the runtime is stopped, the bridge is
  // stopped, and only then is the shell destroyed.
  shell_->close_calls();
  runtime_->stop();
  shell_->stop_bridge();
  shell_.reset();
}

}  // namespace vv::shell_test
