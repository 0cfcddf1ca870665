// The update service's schedule, ownership and small commands.
#include <sys/stat.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "store/store_test_support.hpp"
#include "updater/semver.hpp"
#include "updater/update_fixture.hpp"
#include "util/json/record.hpp"

namespace vv::updater::testing {
namespace {

constexpr std::uint64_t kStateNow = 1797249600;  // 2026-12-14T12:00:00Z

// Each adjacent pair in the list must parse and compare strictly less, which pins the precedence:
// numeric pre-release identifiers compare as numbers (beta.2 < beta.11), others compare as text,
// and a pre-release sorts before its release. Build metadata here sorts a version after the same
// version without it, and 1.1.4 < 1.10.0 shows that cores compare numerically.
TEST(SemanticVersion, OrdersReleasesPreReleasesAndBuilds) {
  const char* ascending[] = {"1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2",  "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                             "1.0.0+build.1", "1.1.4",         "1.2.0-rc.1",       "1.2.0",
                             "1.10.0"};
  // The bound i + 1 < size stops one short of the end, so the 13 entries give 12 comparisons and
  // ascending[i + 1] is never read past the end.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    auto a = parse_semantic_version(ascending[i]);
    auto b = parse_semantic_version(ascending[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, *b);
  }
  // Each rejected form must yield nullopt rather than a partial parse: too few or too many core
  // parts, a leading zero in a core or a numeric pre-release part, an empty pre-release, build or
  // identifier, a non-numeric core, and a prefix.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.x",
                          "1.2.3+", "v1.2.3", "1.2.3-a..b"}) {
    EXPECT_EQ(parse_semantic_version(bad), std::nullopt) << bad;
  }
}

class UpdateServiceState : public UpdateFixture {};

// With no stored file, the first start takes ownership and writes the default schedule: stable
// channel, no failures, no last success and nothing available.
TEST_F(UpdateServiceState, FirstStartWritesTheNormalisedScheduleAndOwnsTheService) {
  start();
  EXPECT_TRUE(service_->is_owner());
  auto saved = json::parse(read_file(storage() / "state.json"));
  EXPECT_EQ(saved["channel"], "stable");
  EXPECT_EQ(saved["failures"], 0);
  EXPECT_TRUE(saved["lastSuccess"].is_null());
  EXPECT_TRUE(saved["available"].is_null());
  // The first check time is drawn between 30 and 60 after kStateNow, so only its bounds can be
  // asserted, and the exact text below has to splice in the drawn value.
  const auto next = saved["nextCheckAt"].get<std::uint64_t>();
  EXPECT_GE(next, kStateNow + 30);
  EXPECT_LE(next, kStateNow + 60);
  // Indented, keys in declared order, no final line break.
  EXPECT_EQ(read_file(storage() / "state.json"),
            "{\n  \"channel\": \"stable\",\n  \"nextCheckAt\": " + std::to_string(next) +
                ",\n  \"lastSuccess\": null,\n  \"failures\": 0,\n  \"available\": null\n}");
  // The status reply merges the saved schedule with run-time fields: idle, nothing downloaded,
  // total and error unknown, and nextCheckAt equal to the saved value.
  auto status = ok("update_status");
  EXPECT_EQ(status, (json{{"phase", "idle"},
                          {"currentVersion", "1.1.4"},
                          {"channel", "stable"},
                          {"available", nullptr},
                          {"downloaded", 0},
                          {"total", nullptr},
                          {"error", nullptr},
                          {"nextCheckAt", next}}));
}

TEST_F(UpdateServiceState, AStoredScheduleIsNormalisedAtStart) {
  const json newer = {{"version", "1.2.0"}, {"notes", ""}, {"date", nullptr}, {"downloadUrl", "u"}};
  const json same = {{"version", "1.1.4"}, {"notes", ""}, {"downloadUrl", "u"}};
  const json bad = {{"version", "one"}, {"notes", ""}, {"downloadUrl", "u"}};
  // Each case gives the stored text and what the start must make of it: the phase, channel and
  // available release it reports, and the nextCheckAt and failures it saves.
  struct Case {
    std::string name;
    std::string file;
    std::string phase;
    std::string channel;
    json available;
    std::optional<std::uint64_t> next;  // none: freshly drawn
    std::uint32_t failures;
  } cases[] = {
      {"newer kept",
       json{{"channel", "preview"}, {"nextCheckAt", 5}, {"failures", 2}, {"available", newer}}
           .dump(),
       "available", "preview", newer, 5, 2},
      {"unknown channel",
       json{{"channel", "beta"}, {"nextCheckAt", 7}, {"failures", 1}, {"available", newer}}.dump(),
       "idle", "stable", nullptr, 7, 1},
      {"installed already",
       json{{"channel", "stable"}, {"failures", 0}, {"available", same}}.dump(), "idle", "stable",
       nullptr, std::nullopt, 0},
      {"unparsable version",
       json{{"channel", "stable"}, {"failures", 0}, {"available", bad}}.dump(), "idle", "stable",
       nullptr, std::nullopt, 0},
      {"negative failures", json{{"channel", "preview"}, {"failures", -1}}.dump(), "idle", "stable",
       nullptr, std::nullopt, 0},
      {"missing failures", json{{"channel", "preview"}}.dump(), "idle", "stable", nullptr,
       std::nullopt, 0},
      {"fractional time",
       json{{"channel", "preview"}, {"failures", 0}, {"nextCheckAt", 1.5}}.dump(), "idle", "stable",
       nullptr, std::nullopt, 0},
      {"not json", "{", "idle", "stable", nullptr, std::nullopt, 0},
  };
  // The cases show two levels of repair. An unknown channel, or an offer that is not newer than
  // 1.1.4 or cannot be parsed, is dropped on its own while the other fields stay (for example 7
  // and 1). A negative or missing failure count, a fractional time or text that is not JSON
  // discards the whole record, so even "preview" falls back to stable and a fresh check time is
  // drawn.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is rewritten before every start, so the previous case's normalised write never
    // reaches the next case.
    write_file(storage() / "state.json", c.file);
    // A shell of its own per case, so that each service ends (and unlocks) with it.
    shell::ShellOptions shell_options;
    shell_options.clock = clock_;
    shell::Shell shell(runtime_, registry_, shell_options);
    auto service = start_update_service(shell, options());
    ASSERT_TRUE(service->is_owner());
    auto status = service->snapshot();
    EXPECT_EQ(status.phase, c.phase);
    EXPECT_EQ(status.channel, c.channel);
    // An absent offer is compared as JSON null, so a case that expects no offer fails if one is
    // kept.
    EXPECT_EQ(status.available ? vv::json::to_value(*status.available) : json(nullptr),
              c.available);
    auto saved = json::parse(read_file(storage() / "state.json"));
    // Only cases that keep their stored time name an exact value. A time that is drawn again can
    // only be checked against its lower bound.
    if (c.next) {
      EXPECT_EQ(saved["nextCheckAt"], *c.next);
    } else {
      EXPECT_GE(saved["nextCheckAt"].get<std::uint64_t>(), kStateNow + 30);
    }
    EXPECT_EQ(saved["failures"], c.failures);
  }
}

// A schedule already stored as the start would write it is not written again.
TEST_F(UpdateServiceState, AStartLeavesAnAlreadyNormalisedScheduleAlone) {
  // The text is byte for byte the layout a first start writes: two-space indent, keys in declared
  // order and no final line break.
  const std::string normalised =
      "{\n  \"channel\": \"preview\",\n  \"nextCheckAt\": 5,\n  \"lastSuccess\": null,\n  "
      "\"failures\": 2,\n  \"available\": null\n}";
  write_file(storage() / "state.json", normalised);
  // The inode is recorded before and after the start. Writing a new file and renaming it over the
  // old one would change it, so an equal inode together with equal text shows that nothing was
  // written.
  struct stat before {};
  ASSERT_EQ(::stat((storage() / "state.json").c_str(), &before), 0);
  start();
  ASSERT_TRUE(service_->is_owner());
  struct stat after {};
  ASSERT_EQ(::stat((storage() / "state.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_file(storage() / "state.json"), normalised);
  EXPECT_EQ(ok("update_status")["channel"], "preview");
}

// A link to no file in the schedule's place is kept aside and logged, not replaced unseen.
TEST_F(UpdateServiceState, AScheduleLinkToNothingIsKeptAsideAndLogged) {
  auto recorder = store::testing::LogRecorder::install();
  const fs::path state = storage() / "state.json";
  fs::create_directories(storage());
  // state.json is made a symlink to a file that does not exist.
  fs::create_symlink(storage() / "gone.json", state);
  start();
  ASSERT_TRUE(service_->is_owner());
  vv::log::set_sink(nullptr);
  std::vector<fs::path> kept;
  // Every entry whose name begins with the "unusable" prefix is collected. Exactly one is
  // expected, so the link is moved once and not copied.
  for (const auto& e : fs::directory_iterator(storage())) {
    if (e.path().filename().string().starts_with("state.json.unusable-")) kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  // The moved entry must still be the link itself and its target must still be absent, which shows
  // the start never wrote through the link. A regular default file then takes the old place.
  EXPECT_TRUE(fs::is_symlink(kept[0]));
  EXPECT_FALSE(fs::exists(storage() / "gone.json"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(state)));
  EXPECT_EQ(json::parse(read_file(state))["channel"], "stable");
  bool warned = false;
  // The warning is matched on its exact text, which names the original path and the path it was
  // moved to.
  for (const auto& e : recorder->with_level(vv::log::Level::kWarn)) {
    warned |= e.message == "Unusable updater state file at '" + state.string() +
                               "' (a link to nothing) was moved to '" + kept[0].string() + "'";
  }
  EXPECT_TRUE(warned);
}

TEST_F(UpdateServiceState, AnInstanceWhoseLockIsHeldElsewhereIsAMirror) {
  // Another process holds "owner.lock".
  std::filesystem::create_directories(storage());
  // flock takes an exclusive lock on owner.lock, then runs a shell that prints "locked" and blocks
  // reading stdin. The child keeps the lock until it is killed when the handle is dropped.
  platform::ProcessCommand holder;
  holder.program = "flock";
  holder.args = {"--exclusive", (storage() / "owner.lock").string(), "sh", "-c",
                 "echo locked; read line"};
  holder.pipe_stdin = true;
  holder.pipe_stdout = true;
  holder.kill_on_drop = true;
  auto child = platform::spawn_process(runtime_, holder);
  ASSERT_TRUE(child) << child.error().message();
  platform::LineReader out(child->take_stdout());
  // Waiting for "locked" makes sure the other process holds the lock before start() runs. Without
  // the wait, the service could take the lock first and become the owner.
  ASSERT_EQ(async::block_on(runtime_, out.next()).text, "locked");

  const json owner_file = {
      {"channel", "preview"},
      {"nextCheckAt", 99},
      {"lastSuccess", nullptr},
      {"failures", 0},
      {"available",
       {{"version", "1.0.0"}, {"notes", "n"}, {"date", nullptr}, {"downloadUrl", "u"}}}};
  // The compact dump is not the normalised layout, so the check below that the text is unchanged
  // proves that a mirror never normalises or writes.
  write_file(storage() / "state.json", owner_file.dump());
  start();
  EXPECT_FALSE(service_->is_owner());
  // A mirror writes nothing and takes the owner's file as it stands.
  EXPECT_EQ(json::parse(read_file(storage() / "state.json")), owner_file);
  auto status = ok("update_status");
  EXPECT_EQ(status["channel"], "preview");
  EXPECT_EQ(status["phase"], "available");
  EXPECT_EQ(status["available"]["version"], "1.0.0");
  EXPECT_EQ(status["nextCheckAt"], 99);
  for (const auto& [command, args] :
       std::vector<std::pair<std::string, json>>{{"update_check", {{"manual", true}}},
                                                 {"update_install", json::object()},
                                                 {"update_set_channel", {{"channel", "stable"}}}}) {
    EXPECT_EQ(err(command, args), "另一个客户端实例正在管理更新") << command;
  }
  EXPECT_TRUE(feed_.server().requests().empty());
}

// The second service shares the profile, fails to take the lock and becomes a mirror of the first.
TEST_F(UpdateServiceState, TwoInstancesInOneProfileHaveExactlyOneOwner) {
  start();
  shell::ShellOptions shell_options;
  shell_options.clock = clock_;
  shell::Shell second_shell(runtime_, registry_, shell_options);
  auto mirror = start_update_service(second_shell, options());
  EXPECT_TRUE(service_->is_owner());
  EXPECT_FALSE(mirror->is_owner());
  // The channel switch goes through the owner. The mirror's status then shows the new channel and
  // the check time reset to kStateNow, read from what the owner saved.
  EXPECT_EQ(ok("update_set_channel", {{"channel", "preview"}})["channel"], "preview");
  auto seen = update_status("main", mirror);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->channel, "preview");
  EXPECT_EQ(seen->next_check_at, kStateNow);
}

TEST_F(UpdateServiceState, ChannelSwitchAndCancelRules) {
  start();
  // Channel names are case-sensitive, so "Stable" is unknown.
  EXPECT_EQ(err("update_set_channel", {{"channel", "Stable"}}), "未知更新频道");
  // Issued as "overlay" instead of the default caller, every update command tested gets the same
  // refusal, including read-only status and cancel.
  EXPECT_EQ(err("update_set_channel", {{"channel", "preview"}}, "overlay"), "更新操作仅限主窗口");
  for (const char* command : {"update_status", "update_cancel"}) {
    EXPECT_EQ(err(command, json::object(), "overlay"), "更新操作仅限主窗口");
  }
  EXPECT_EQ(err("update_check", {{"manual", true}}, "overlay"), "更新操作仅限主窗口");

  // The same channel again resets the schedule; the event carries the switch.
  service_->change([](UpdateState& s) {
    s.schedule.failures = 3;
    s.schedule.last_success = 5;
  });
  // Asking again for the channel already in use still resets the schedule: failures go to 0,
  // lastSuccess to null and nextCheckAt to now. The emitted status event equals the reply.
  auto switched = ok("update_set_channel", {{"channel", "stable"}});
  EXPECT_EQ(switched["phase"], "idle");
  EXPECT_EQ(switched["nextCheckAt"], kStateNow);
  EXPECT_EQ(statuses().back(), switched);
  auto saved = json::parse(read_file(storage() / "state.json"));
  EXPECT_EQ(saved["failures"], 0);
  EXPECT_TRUE(saved["lastSuccess"].is_null());
  EXPECT_EQ(saved["nextCheckAt"], kStateNow);

  // A held transaction refuses the switch.
  {
    // With the transaction lock held here, switching and installing fail at once with the busy
    // error instead of waiting, and cancel returns the unchanged status from the switch.
    auto held = service_->transaction.try_lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(err("update_set_channel", {{"channel", "preview"}}), "更新事务正在运行");
    EXPECT_EQ(err("update_install", json::object()), "更新事务正在运行");
    // Cancel and status never wait for it.
    EXPECT_EQ(ok("update_cancel"), switched);
  }
  // Once the phase is "installing", cancel is refused.
  service_->change([](UpdateState& s) { s.status.phase = "installing"; });
  EXPECT_EQ(err("update_cancel"), "安装器已接管，无法取消");
}

TEST_F(UpdateServiceState, TheHealthAcknowledgementObeysEveryPathRule) {
  start();
  // The token has 32 hex digits in mixed case, and the folder suffix is also 32 hex digits. The
  // cases below change one rule each: token length or digits, the file name's case, an absolute
  // path, a location under install_dir_, the folder's full length, and the presence of a token.
  const std::string token = "0123456789abcdefABCDEF0123456789";
  const std::string folder = ".velmora-update-" + std::string("0123456789abcdef0123456789ABCDEF");
  const fs::path health_dir = install_dir_ / folder;
  fs::create_directories(health_dir);
  fs::create_directories(profile_.root / "elsewhere" / folder);
  const fs::path exe = install_dir_ / "velmora-work";
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::optional<std::string> token;
    bool written;
  } cases[] = {
      {"good", (health_dir / "health.json").string(), token, true},
      {"31-character token", (health_dir / "health.json").string(), token.substr(1), false},
      {"non-hex token", (health_dir / "health.json").string(), "g" + token.substr(1), false},
      {"name in other case", (health_dir / "Health.json").string(), token, false},
      {"relative", (fs::path(folder) / "health.json").string(), token, false},
      {"not in the install folder", (profile_.root / "elsewhere" / folder / "health.json").string(),
       token, false},
      {"short folder", (install_dir_ / ".velmora-update-0123" / "health.json").string(), token,
       false},
      {"no token", (health_dir / "health.json").string(), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The good file is removed before each case so that an earlier write cannot satisfy a later
    // check. The error_code overload ignores a file that is missing.
    fs::remove(health_dir / "health.json", ec);
    EXPECT_EQ(acknowledge_update_health(c.file, c.token, exe), c.written);
    if (c.written) {
      // The acknowledgement is compact JSON holding the token and the running version, 1.1.4.
      EXPECT_EQ(read_file(*c.file), R"({"token":")" + token + R"(","version":"1.1.4"})");
    } else {
      EXPECT_FALSE(fs::exists(health_dir / "health.json"));
    }
  }
  // Through the command: the environment names the file.
  ::setenv("VELMORA_UPDATE_HEALTH_FILE", (health_dir / "health.json").c_str(), 1);
  ::setenv("VELMORA_UPDATE_HEALTH_TOKEN", token.c_str(), 1);
  ok("update_status");
  ::unsetenv("VELMORA_UPDATE_HEALTH_FILE");
  ::unsetenv("VELMORA_UPDATE_HEALTH_TOKEN");
  EXPECT_TRUE(fs::exists(health_dir / "health.json"));
}

// A payload directory left by an earlier install must be removed at start, while an unrelated file
// in the same storage stays.
TEST_F(UpdateServiceState, PayloadsOfEarlierInstallsAreRemovedAtStart) {
  write_file(storage() / "payload-0000" / "velmora-work-update", "old");
  write_file(storage() / "keep.txt", "x");
  start();
  EXPECT_TRUE(payloads().empty());
  EXPECT_TRUE(fs::exists(storage() / "keep.txt"));
}

}  // namespace
}  // namespace vv::updater::testing
