/*
 * Tests init_app_state, which builds the application state (database, settings, scheduler,
 * approval flags, task lists) on top of a temporary profile and a shell. The fixture makes a
 * runtime, registry, manual clock and shell, installs a log recorder, and `init()` runs the start
 * and records a failure if it returns an error. Each test prepares files in the roaming folder
 * first, then starts, then checks which files exist, what was logged and what state came back.
 * Damaged database, index, settings or key files must be moved aside under an ".unusable-" name
 * while the start still succeeds.
 */
#include "app/init_app_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "commands/registry.hpp"
#include "platform/clock.hpp"
#include "settings/settings_file.hpp"
#include "shell/shell.hpp"
#include "store/store_test_support.hpp"
#include "support/temp_profile.hpp"

namespace vv::app {
namespace {

namespace fs = std::filesystem;

class InitAppState : public ::testing::Test {
 protected:
  test_support::TempProfile profile_;
  async::Runtime runtime_{{.workers = 2, .blocking_threads = 2}};
  commands::CommandRegistry registry_;
  // The manual clock starts at the current UTC time and moves only when the test moves it, so the
  // scheduler's sleeps can be observed with `wait_for_sleepers`.
  std::shared_ptr<platform::ManualClock> clock_ =
      std::make_shared<platform::ManualClock>(utc_now());
  // Built in a lambda that reads `runtime_`, `registry_` and `clock_`, so it relies on those
  // members being declared, and thus initialised, above it.
  std::unique_ptr<shell::Shell> shell_ = [this] {
    shell::ShellOptions options;
    options.clock = clock_;
    return std::make_unique<shell::Shell>(runtime_, registry_, options);
  }();
  std::shared_ptr<store::testing::LogRecorder> log_ = store::testing::LogRecorder::install();
  // Only the folder is made here, not config.json, so tests can write the file before starting;
  // the fresh-start test relies on it being absent.
  fs::path config_ = [this] {
    fs::create_directories(profile_.roaming_dir());
    return profile_.roaming_dir() / "config.json";
  }();

  // The destructor body runs before the members are destroyed, so the runtime stops while the
  // shell and state still exist; the log sink is cleared because the recorder is about to go away.
  ~InitAppState() override {
    runtime_.stop();
    log::set_sink(nullptr);
  }

  // Returns null on failure after a non-fatal expectation carrying the error text, so callers
  // still need ASSERT_TRUE on the pointer.
  std::shared_ptr<state::AppState> init() {
    auto state = init_app_state(*shell_);
    EXPECT_TRUE(state) << (state ? "" : state.error());
    return state.value_or(nullptr);
  }
  // Both target and message must match exactly, among entries at info level or above.
  bool logged(std::string_view target, std::string_view message) {
    for (const auto& e : log_->at_least(log::Level::kInfo)) {
      if (e.target == target && e.message == message) return true;
    }
    return false;
  }
};

TEST_F(InitAppState, AFreshStartOpensTheDatabaseUsesDefaultsAndSavesNothing) {
  auto state = init();
  ASSERT_TRUE(state);
  EXPECT_TRUE(fs::exists(profile_.roaming_dir() / "tormalind.db"));
  EXPECT_FALSE(fs::exists(config_));
  EXPECT_TRUE(logged(kSchedulerTarget, "Tormalind cron scheduler started"));
  auto settings = state->settings->lock_blocking();
  EXPECT_EQ(settings->settings_path, config_);
  EXPECT_EQ(settings->model, "deepseek-v4-flash");
  // The approval flags must mirror the two confirm settings read at start.
  EXPECT_EQ(
      state->approval_flags->get(),
      (state::ApprovalFlagValues{settings->confirm_shell_commands, settings->confirm_file_writes}));
  EXPECT_TRUE(async::block_on(runtime_, state->running_tasks->runs()).empty());
  EXPECT_TRUE(state->task_jobs->lock_blocking()->empty());
  EXPECT_EQ(state->scheduler->job_count(), 0u);
  EXPECT_EQ(state->app_handle, shell_.get());
  // One sleeper on the manual clock shows the scheduler's loop has reached its wait.
  EXPECT_TRUE(clock_->wait_for_sleepers(1));  // the scheduler's check runs
}

TEST_F(InitAppState, TheLegacyBundledMcpEntryIsRemovedAndSavedOnce) {
  // Two entries named "gravlet" and one "Gravlet": only the lowercase ones go, so the match is
  // case-sensitive and exactly one entry survives.
  std::ofstream(config_) << R"({"confirm_shell_commands":true,"mcp_servers":[
      {"name":"gravlet","transport":"stdio"},{"name":"Gravlet","transport":"stdio"},{"name":"gravlet","transport":"stdio"}]})";
  auto state = init();
  ASSERT_TRUE(state);
  auto settings = state->settings->lock_blocking();
  ASSERT_EQ(settings->mcp_servers.size(), 1u);
  EXPECT_EQ(settings->mcp_servers[0].name, "Gravlet");
  EXPECT_TRUE(state->approval_flags->get().confirm_shell_commands);
  auto saved = nlohmann::json::parse(std::ifstream(config_));
  EXPECT_EQ(saved["mcp_servers"].size(), 1u);
  EXPECT_TRUE(saved.contains("_secret_storage"));
  // Each bool comparison adds 0 or 1, so two removed entries must still yield a single log line.
  int lines = 0;
  for (const auto& e : log_->at_least(log::Level::kInfo)) {
    lines += e.message ==
             "Removed legacy bundled MCP entry 'gravlet' (replaced by managed "
             "automation MCP servers)";
  }
  EXPECT_EQ(lines, 1);
}

TEST_F(InitAppState, AFileWithoutTheEntryIsNotRewritten) {
  const std::string text = R"({"mcp_servers":[{"name":"other","transport":"stdio"}]})";
  std::ofstream(config_) << text;
  ASSERT_TRUE(init());
  std::ifstream in(config_);
  // Compares the bytes exactly, so any rewrite, even a reformatting, fails the test.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

// What others left in the database's place is kept aside, its companions with it, and a new
// database is made; a settings file that cannot be used gives the defaults and is kept.
TEST_F(InitAppState, AnUnusableDatabaseOrSettingsFileDoesNotStopTheStart) {
  const fs::path db = profile_.roaming_dir() / "tormalind.db";
  struct Case {
    const char* what;
    std::function<void()> make;
    // For "no database" the file and its -wal companion are both kept, giving 2.
    std::size_t kept;  // the file and its companions, under one new name
  };
  const std::vector<Case> cases{
      {"folder", [&] { fs::create_directories(db / "inner"); }, 1},
      {"no database",
       [&] {
         // 4096 bytes of 'x' are not a database; its -wal goes aside with it.
         std::ofstream(db) << std::string(4096, 'x');
         std::ofstream(db.string() + "-wal") << "wal";
       },
       2},
      // SQLite's own header over damaged pages: SQLite finds it.
      {"damaged database",
       [&] { std::ofstream(db) << std::string("SQLite format 3\0", 16) + std::string(4080, 'x'); },
       1},
      // A log that cannot be used goes aside with its database: together they are one state.
      {"log a folder",
       [&] {
         // A real database is made and released first, so the folder replaces a log beside a
         // usable database.
         init().reset();
         fs::create_directories(db.string() + "-wal/inner");
       },
       2},
      // Nothing is made where the link points; a link into a missing folder stops nothing.
      {"link to nothing", [&] { fs::create_symlink(db.string() + ".gone", db); }, 1},
      {"link into a missing folder",
       [&] { fs::create_symlink(profile_.root / "gone" / "tormalind.db", db); }, 1},
      {"looping link", [&] { fs::create_symlink("tormalind.db", db); }, 1},
  };
  for (const auto& c : cases) {
    c.make();
    auto state = init();
    ASSERT_TRUE(state) << c.what;
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(profile_.roaming_dir())) {
      const auto name = e.path().filename().string();
      if (name.starts_with("tormalind.db.unusable-")) kept.push_back(name);
    }
    ASSERT_EQ(kept.size(), c.kept) << c.what;
    // Sorting puts the base name first, so a companion must be that name plus "-wal": both moved
    // under one new name.
    std::sort(kept.begin(), kept.end());
    if (kept.size() == 2) {
      EXPECT_EQ(kept[1], kept[0] + "-wal");
    }
    bool warned = false;
    for (const auto& e : log_->with_level(log::Level::kError)) {
      // The error must name the moved database, which after sorting is `kept.front()`.
      warned |= e.message.starts_with("Main database at " + db.string() + " cannot be used (") &&
                e.message.find(kept.front()) != std::string::npos;
    }
    EXPECT_TRUE(warned) << c.what;
    // Nothing may be created where a dangling link pointed.
    EXPECT_FALSE(fs::exists(db.string() + ".gone")) << c.what;
    // `symlink_status` does not follow links, so this requires a real file now, not a link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(db))) << c.what;
    {
      auto conn = state->db->lock_blocking();
      EXPECT_EQ(store::testing::int_of(*conn, "SELECT COUNT(*) FROM sessions"), 0) << c.what;
    }
    // The state is released before deleting files, so the database connection is closed first;
    // then the next case starts from an empty roaming folder.
    state.reset();
    for (const auto& name : kept) fs::remove_all(profile_.roaming_dir() / name);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
  }
  // Settings with only this storage marker and no key file must give the defaults, and the
  // original bytes must end up in config.json.bak.
  const std::string text = R"({"_secret_storage":{"version":2}})";
  std::ofstream(config_) << text;
  auto state = init();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->settings->lock_blocking()->loaded_from_fallback);
  std::ifstream backup(profile_.roaming_dir() / "config.json.bak");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(backup), {}), text);
}

// A settings file or key whose place holds a link to no file or a folder is
// kept under its unusable name and logged, naming that file: the start uses defaults and a new
// key, and the next save writes real files in their places.
TEST_F(InitAppState, ADamagedSettingsLinkOrKeyIsKeptAsideAndTheNextSaveWorks) {
  const fs::path key = profile_.roaming_dir() / ".secret_key";
  struct Case {
    const char* what;
    fs::path path;
    std::function<void()> make;
    std::string logged;
  };
  // Each expected message ends with "was moved to '", and the kept path plus a closing quote is
  // appended when matching.
  const std::string file_at = "Unusable settings file at '" + config_.string() + "' (";
  const std::string key_at = "Unusable settings key at '" + key.string() + "' (";
  const std::vector<Case> cases{
      {"settings link to nothing", config_,
       [&] { fs::create_symlink(config_.string() + ".gone", config_); },
       file_at + "a link to nothing) was moved to '"},
      {"settings looping link", config_, [&] { fs::create_symlink("config.json", config_); },
       file_at + "a looping link) was moved to '"},
      {"settings folder", config_, [&] { fs::create_directories(config_ / "inner"); },
       file_at + "a folder) was moved to '"},
      {"settings link into a loop", config_,
       [&] {
         // loop-a and loop-b point at each other and config.json points into the pair, a loop that
         // is not a self-link.
         fs::create_symlink("loop-b", profile_.roaming_dir() / "loop-a");
         fs::create_symlink("loop-a", profile_.roaming_dir() / "loop-b");
         fs::create_symlink("loop-a", config_);
       },
       file_at + "a looping link) was moved to '"},
      {"key folder", key, [&] { fs::create_directories(key / "inner"); },
       key_at + "a folder) was moved to '"},
      {"key link to nothing", key, [&] { fs::create_symlink(key.string() + ".gone", key); },
       key_at + "a link to nothing) was moved to '"},
      {"key looping link", key, [&] { fs::create_symlink(".secret_key", key); },
       key_at + "a looping link) was moved to '"},
  };
  for (const auto& c : cases) {
    c.make();
    // The type is taken without following links before the start, so the kept entry must have the
    // same type: it is moved as it is, not resolved.
    const auto kind = fs::symlink_status(c.path).type();
    auto state = init();
    ASSERT_TRUE(state) << c.what;
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(profile_.roaming_dir())) {
      if (e.path().filename().string().starts_with(c.path.filename().string() + ".unusable-")) {
        kept.push_back(e.path());
      }
    }
    ASSERT_EQ(kept.size(), 1u) << c.what;
    EXPECT_EQ(fs::symlink_status(kept[0]).type(), kind) << c.what;
    bool warned = false;
    for (const auto& e : log_->with_level(log::Level::kWarn)) {
      warned |= e.message.starts_with(c.logged + kept[0].string() + "'");
    }
    EXPECT_TRUE(warned) << c.what;
    EXPECT_FALSE(fs::exists(c.path.string() + ".gone")) << c.what;

    // A copy is taken so the lock is released at the end of this statement, before saving.
    store::Settings settings = *state->settings->lock_blocking();
    settings.openai_api_key = "sk-kept";
    auto saved = settings::save_settings_file(settings, settings::SaveReason::kUserRequest);
    ASSERT_TRUE(saved) << c.what << ": " << saved.error().text();
    // After the save, both settings and key must be regular files in their places, not links or
    // folders.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(config_))) << c.what;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(key))) << c.what;
    auto loaded = settings::load_settings_file(config_);
    ASSERT_TRUE(loaded) << c.what;
    // Loading back the saved key value shows that the new key file can decrypt what was written.
    EXPECT_EQ(loaded->openai_api_key, "sk-kept") << c.what;

    state.reset();
    for (const auto& path : kept) fs::remove_all(path);
    // Removing a missing path returns false without throwing, so every case can delete all four
    // names.
    for (const char* name : {"config.json", ".secret_key", "loop-a", "loop-b"}) {
      fs::remove(profile_.roaming_dir() / name);
    }
  }
}

// The shared-memory index holds nothing of its own: it goes aside alone and the data stays.
TEST_F(InitAppState, AnIndexFileThatCannotBeUsedGoesAsideAlone) {
  const fs::path db = profile_.roaming_dir() / "tormalind.db";
  {
    auto state = init();
    ASSERT_TRUE(state);
    auto conn = state->db->lock_blocking();
    // A stored row lets the test show the data survives moving the index aside.
    store::testing::exec(*conn,
                         "INSERT INTO sessions (id, title, status, created_at, updated_at) VALUES "
                         "('s1', 'kept', 'active', '2026-01-01T00:00:00Z', "
                         "'2026-01-01T00:00:00Z')");
  }
  const std::string index = db.string() + "-shm";
  fs::remove(index);
  // The index is replaced by a folder, which is not a regular file.
  fs::create_directories(index + "/inner");
  auto state = init();
  ASSERT_TRUE(state);
  {
    auto conn = state->db->lock_blocking();
    EXPECT_EQ(store::testing::int_of(*conn, "SELECT COUNT(*) FROM sessions"), 1);
  }
  // A new regular index file must exist in its place.
  EXPECT_TRUE(fs::is_regular_file(index));
  bool warned = false;
  for (const auto& e : log_->with_level(log::Level::kError)) {
    warned |= e.message.starts_with("Main database file " + index +
                                    " cannot be used (not a regular file); it was moved to " +
                                    index + ".unusable-");
  }
  EXPECT_TRUE(warned);
}

// Only a damaged file is put aside: a data folder that cannot be made still fails the start.
TEST_F(InitAppState, AMissingDataFolderStillFailsTheStart) {
  fs::remove_all(profile_.roaming_dir());
  // The roaming folder becomes a regular file, so creating the data folder fails and the start
  // must return that exact error.
  std::ofstream(profile_.roaming_dir()) << "a file";
  auto failed = init_app_state(*shell_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to create data folder " + profile_.roaming_dir().string());
}

}  // namespace
}  // namespace vv::app
