// The curator pass, its commands and its gate over real folders, the migrated main database and
// the application's manual clock (2026-12-14T09:00:00Z).
#include "skills/curator.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "skills/skill_folders.hpp"
#include "skills/skill_test_fixture.hpp"
#include "util/json/record.hpp"
#include "util/log.hpp"

namespace vv::skills {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::names_in;
using testing::read_file;
using testing::write_file;

// Every file under a folder with its bytes (database files left out), and every folder.
std::string listing(const fs::path& dir) {
  // Paths are sorted so two listings of an unchanged tree compare equal. Database files are
  // skipped here because the database is compared through its dump.
  std::string out;
  std::vector<fs::path> paths;
  for (const auto& e : fs::recursive_directory_iterator(dir)) paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    const std::string rel = fs::relative(p, dir).string();
    if (rel.starts_with("tormalind.db")) continue;
    out += rel;
    if (fs::is_regular_file(p)) out += " = " + read_file(p);
    out += "\n";
  }
  return out;
}

// Reads a command's whole standard output through popen. If popen fails, a marker text is
// returned, so the comparison fails instead of matching an empty string.
std::string shell_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "<popen failed>";
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

class Curator : public testing::SkillsTest {
 protected:
  // The model-backed merge is off by default so passes need no runtime; a test turns it on
  // explicitly when it wants the model asked.
  Curator() { merge_enabled(false); }
  void merge_enabled(bool on) {
    auto s = state_->settings->lock_blocking();
    s->skill_evolution.curator_llm_merge_enabled = on;
  }
  // Path of the main database file, read from SQLite's database list.
  std::string db_file() {
    return rows("SELECT file FROM pragma_database_list WHERE name = 'main'").at(0);
  }
  // A full SQL dump from the sqlite3 command-line tool, so a dry run can be checked against every
  // table and row.
  std::string dump() { return shell_output("sqlite3 '" + db_file() + "' .dump"); }
  // Folds a failure into "error: " plus its text, so both outcomes compare as one string.
  std::string pass(bool dry_run) {
    auto r = run(curator_run(state_, dry_run));
    return r ? *r : "error: " + r.error().text();
  }
  // Returns an empty string when the skill has no usage row.
  std::string state_of(const std::string& id) {
    auto r = rows("SELECT state FROM skill_usage WHERE skill_id = '" + id + "'");
    return r.empty() ? "" : r.front();
  }
  // Skills on both sides of every age rule (stale after 30 days, archived after 90).
  void seed_ages() {
    // Exactly 30 days before the manual clock, and the real pass marks it stale, so the stale
    // cut-off is inclusive.
    seed({.id = "s-edge", .last_used_at = "2026-11-14T09:00:00Z"});
    seed({.id = "s-mid",
          .folder = "learned",
          .lifecycle = "learned",
          .last_used_at = "2026-10-01T00:00:00Z"});
    // A skill created by background review ages like an agent-made one.
    seed({.id = "bg", .created_by = "background_review", .last_used_at = "2026-10-01T00:00:00Z"});
    // Under 30 days old, so it stays active.
    seed({.id = "recent", .last_used_at = "2026-12-01T00:00:00Z"});
    // Exactly 90 days old, and the real pass archives it, so the archive cut-off is inclusive too.
    seed({.id = "a-edge",
          .folder = "learned",
          .lifecycle = "learned",
          .last_used_at = "2026-09-15T09:00:00Z"});
    // Skills created by the user, by "Agent" with that capitalisation, or with no creator are
    // never aged, however old they are.
    seed({.id = "by-user", .created_by = "user", .last_used_at = "2020-01-01T00:00:00Z"});
    seed({.id = "by-Agent", .created_by = "Agent", .last_used_at = "2020-01-01T00:00:00Z"});
    seed({.id = "by-null", .created_by = std::nullopt, .last_used_at = "2020-01-01T00:00:00Z"});
    // Pinned, never used, unreadable last-use time, already archived and locked skills all keep
    // their state in the real pass.
    seed({.id = "pinned", .pinned = true, .last_used_at = "2020-01-01T00:00:00Z"});
    seed({.id = "never-used"});
    seed({.id = "bad-time", .last_used_at = "yesterday"});
    seed({.id = "archived",
          .folder = ".archive",
          .lifecycle = "archived",
          .state = "archived",
          .last_used_at = "2020-01-01T00:00:00Z"});
    seed({.id = "locked", .locked = true, .last_used_at = "2020-01-01T00:00:00Z"});
    // An installed folder with no rows at all, which the snapshot still copies.
    write_file(root_ / "installed" / "tool" / "SKILL.md", "---\nname: tool\n---\n");
  }
};

TEST_F(Curator, ADryRunChangesNothingOnDiskOrInTheDatabase) {
  seed_ages();
  merge_enabled(true);  // two or more candidates: the model is asked (and fails: no runtime)
  // The folder layout exists before the first listing, so the comparison covers only what the pass
  // itself would change.
  ASSERT_TRUE(ensure_skill_dirs(root_));
  const std::string files_before = listing(profile_.roaming_dir());
  const std::string dump_before = dump();
  // Guards against an empty dump, which would make the later comparison pass for the wrong reason.
  ASSERT_NE(dump_before.find("INSERT INTO skill_usage"), std::string::npos);
  // The dry run still counts what it would mark, even though nothing is written.
  EXPECT_EQ(pass(true), "curator complete: stale=3 archived=2 merged=0 patched=0 dry_run=true");
  EXPECT_EQ(listing(profile_.roaming_dir()), files_before);
  EXPECT_EQ(dump(), dump_before);
  // The failed model call is the only thing logged, and no backup line appears because a dry run
  // writes no snapshot.
  EXPECT_EQ(logged(kCuratorTarget),
            std::vector<std::string>{"curator Codex merge: completion failed"});
}

TEST_F(Curator, ARealPassMarksArchivesSnapshotsAndReports) {
  seed_ages();
  // s-edge, s-mid and bg become stale, and a-edge is archived.
  EXPECT_EQ(pass(false), "curator complete: stale=3 archived=1 merged=0 patched=0 dry_run=false");
  for (auto [id, state] : std::vector<std::pair<std::string, std::string>>{{"s-edge", "stale"},
                                                                           {"s-mid", "stale"},
                                                                           {"bg", "stale"},
                                                                           {"recent", "active"},
                                                                           {"a-edge", "archived"},
                                                                           {"by-user", "active"},
                                                                           {"by-Agent", "active"},
                                                                           {"by-null", "active"},
                                                                           {"pinned", "active"},
                                                                           {"never-used", "active"},
                                                                           {"bad-time", "active"},
                                                                           {"archived", "archived"},
                                                                           {"locked", "active"}}) {
    EXPECT_EQ(state_of(id), state) << id;
  }
  // Archiving moves the learned folder under .archive and rewrites the lifecycle in its meta
  // record.
  EXPECT_FALSE(fs::exists(root_ / "learned" / "a-edge"));
  EXPECT_TRUE(fs::exists(root_ / ".archive" / "a-edge" / "SKILL.md"));
  EXPECT_NE(meta_of("a-edge").find("\"lifecycle\":\"archived\""), std::string::npos);
  // The locked skill keeps its draft folder despite its age.
  EXPECT_TRUE(fs::exists(root_ / ".draft" / "locked" / "SKILL.md"));

  // The snapshot is named from the clock as date-time digits. It copies only .draft, installed and
  // learned, and it is taken before archiving, since a-edge is still under learned there.
  const fs::path snapshot = root_ / ".curator_backups" / "20261214-090000";
  EXPECT_EQ(names_in(snapshot), (std::vector<std::string>{".draft", "installed", "learned"}));
  EXPECT_TRUE(fs::exists(snapshot / "learned" / "a-edge" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(snapshot / "installed" / "tool" / "SKILL.md"));

  // The marker holds the run time as a single RFC 3339 value with no trailing newline.
  const std::string marker = read_file(root_ / ".curator_last_run");
  EXPECT_EQ(parse_rfc3339(marker), parse_rfc3339("2026-12-14T09:00:00Z"));
  EXPECT_EQ(marker.find('\n'), std::string::npos);
  // The report folder uses the same timestamp name. run.json has sorted keys, and REPORT.md lists
  // the same counts in its own order.
  const fs::path report = profile_.roaming_dir() / "logs" / "curator" / "20261214-090000";
  EXPECT_EQ(read_file(report / "run.json"),
            R"({"archived":1,"dry_run":false,"llm_merged":0,"llm_patched":0,"stale_marked":3})");
  EXPECT_EQ(read_file(report / "REPORT.md"),
            "# Curator Report\n\n- stale_marked: 3\n- archived: 1\n- llm_merged: 0\n"
            "- llm_patched: 0\n- dry_run: false\n");
  EXPECT_EQ(logged(kCuratorTarget),
            std::vector<std::string>{"curator backup written: 20261214-090000"});
}

TEST_F(Curator, AgeRulesOfTheSettings) {
  // The skill is 43 days old at the clock's time, so each case places it relative to both
  // cut-offs.
  seed({.id = "x", .last_used_at = "2026-11-01T00:00:00Z"});
  struct Case {
    uint32_t stale_days, archive_days;
    std::string summary;
  };
  for (const auto& c : std::vector<Case>{
           // Archiving no later than staleness: never stale (43 days is archived or left).
           {30, 30, "stale=0 archived=1"},
           {50, 45, "stale=0 archived=0"},
           {40, 90, "stale=1 archived=0"},
           // Cut-offs before every representable time do not overflow.
           {UINT32_MAX, UINT32_MAX, "stale=0 archived=0"},
           {10, UINT32_MAX, "stale=1 archived=0"},
       }) {
    {
      auto s = state_->settings->lock_blocking();
      s->skill_evolution.stale_after_days = c.stale_days;
      s->skill_evolution.archive_after_days = c.archive_days;
    }
    // Dry runs leave the skill untouched, so each case judges it afresh.
    EXPECT_EQ(pass(true), "curator complete: " + c.summary + " merged=0 patched=0 dry_run=true")
        << c.stale_days << "/" << c.archive_days;
  }
}

// Hands over the moment the first pass has written its snapshot.
class SnapshotWritten : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  // Fires on the first backup message only. call_once stops a later pass's message from setting
  // the promise a second time, which would throw.
  void write(const log::Event& e) override {
    if (e.message.starts_with("curator backup written")) {
      std::call_once(once_, [&] { done.set_value(); });
    }
  }
  // The test waits on this promise's future to know the first pass is past its snapshot.
  std::promise<void> done;

 private:
  std::once_flag once_;
};

TEST_F(Curator, OnePassAtATime) {
  auto written = std::make_shared<SnapshotWritten>();
  auto snapshot = written->done.get_future();
  // The sink is installed globally so the detached pass's log messages reach it.
  log::set_sink(written);
  std::promise<std::string> first;
  auto first_done = first.get_future();
  {
    auto db = state_->db->lock_blocking();  // the first pass waits here after its snapshot
    // The pass runs detached on the runtime and returns its text through the promise reference.
    // The promise outlives the pass because the test blocks on `first_done` before it ends.
    async::spawn_detached(runtime_,
                          [](std::shared_ptr<state::AppState> s,
                             std::promise<std::string>& out) -> async::Task<void> {
                            auto r = co_await curator_run(s, false);
                            out.set_value(r ? *r : r.error().text());
                          }(state_, first));
    // Once the snapshot is written, the first pass is inside its run and stuck on the database
    // lock the test holds.
    snapshot.wait();
    // A second pass and a rollback both fail at once instead of waiting for the running pass.
    EXPECT_EQ(pass(false), "error: curator pass already running");
    EXPECT_EQ(run(curator_rollback(state_)).error().text(), "curator pass already running");
  }
  // After the lock is released, the first pass finishes; with no skills seeded it changes nothing.
  EXPECT_EQ(first_done.get(),
            "curator complete: stale=0 archived=0 merged=0 patched=0 dry_run=false");
  // The one-pass guard is released when a pass ends, so a later pass can run.
  EXPECT_EQ(pass(true), "curator complete: stale=0 archived=0 merged=0 patched=0 dry_run=true");
}

TEST_F(Curator, StatusOfAFreshInstallationAndOfUsageRows) {
  auto fresh = run(curator_status(state_));
  ASSERT_TRUE(fresh);
  // A fresh installation has no marker, so last_run_at is null and every count and list is empty.
  EXPECT_EQ(
      vv::json::to_text(*fresh),
      R"({"last_run_at":null,"agent_created_count":0,"draft_count":0,"learned_count":0,"archived_count":0,"top_used":[],"least_used":[]})");
  exec(
      "INSERT INTO skill_usage (skill_id, use_count, created_by) VALUES ('a', 3, 'agent'), "
      "('b', 2, 'background_review'), ('c', 1, 'user')");
  // draft_count comes out as 2, so the stray file counts alongside the skill folder.
  write_file(root_ / ".draft" / "stray.txt", "x");
  write_file(root_ / ".draft" / "d1" / "SKILL.md", "x");
  write_file(root_ / ".archive" / "z" / "SKILL.md", "x");
  // The marker text is returned as it is, without parsing or trimming.
  write_file(root_ / ".curator_last_run", " kept as is\n");
  auto s = run(curator_status(state_));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->last_run_at, " kept as is\n");
  // Agent and background-review rows are counted as agent-created; the user row is not.
  EXPECT_EQ(s->agent_created_count, 2u);
  EXPECT_EQ(s->draft_count, 2u);
  EXPECT_EQ(s->learned_count, 0u);
  EXPECT_EQ(s->archived_count, 1u);
  auto ids = [](const std::vector<store::SkillUsage>& v) {
    std::string out;
    for (const auto& u : v) out += u.skill_id;
    return out;
  };
  // top_used orders by use count highest first, and least_used orders it lowest first.
  EXPECT_EQ(ids(s->top_used), "abc");
  EXPECT_EQ(ids(s->least_used), "cba");
}

TEST_F(Curator, RollbackRestoresTheNewestSnapshotThroughStaging) {
  // With no backup folder the error says so. A backup folder holding only a file gives a different
  // error, because no snapshot folder exists.
  EXPECT_EQ(run(curator_rollback(state_)).error().text(), "no curator backups");
  write_file(root_ / ".curator_backups" / "only-a-file", "x");
  EXPECT_EQ(run(curator_rollback(state_)).error().text(), "no backup snapshots");

  const fs::path older = root_ / ".curator_backups" / "20261212-090000";
  const fs::path newer = root_ / ".curator_backups" / "20261213-090000";
  // Two snapshots exist, and only the one whose name sorts last is restored.
  write_file(older / "installed" / "i" / "SKILL.md", "older");
  write_file(newer / "installed" / "i" / "SKILL.md", "snap installed");
  write_file(newer / ".draft" / "d" / "SKILL.md", "snap draft");
  write_file(root_ / "installed" / "i" / "SKILL.md", "live installed");
  write_file(root_ / "installed" / "new" / "SKILL.md", "installed later");
  write_file(root_ / ".draft" / "d2" / "SKILL.md", "live draft");
  write_file(root_ / "learned" / "l" / "SKILL.md", "live learned");
  // Rolling back twice shows the restore can be repeated and leaves the snapshot usable.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(run(curator_rollback(state_))) << round;
    // Each folder present in the snapshot replaces its live counterpart whole, dropping live-only
    // skills. learned, absent from the snapshot, is left as it was.
    EXPECT_EQ(read_file(root_ / "installed" / "i" / "SKILL.md"), "snap installed");
    EXPECT_FALSE(fs::exists(root_ / "installed" / "new"));
    EXPECT_EQ(names_in(root_ / ".draft"), std::vector<std::string>{"d"});
    EXPECT_EQ(read_file(root_ / "learned" / "l" / "SKILL.md"), "live learned");
    // Only the lock file remains in the staging folder, so restoring through staging leaves
    // nothing behind.
    EXPECT_EQ(names_in(fs::canonical(root_) / ".skill-installs"),
              (std::vector<std::string>{"install.lock"}));
  }
  // The snapshot is still there after both rounds, so restoring copies it rather than moving it.
  EXPECT_TRUE(fs::exists(newer / ".draft" / "d" / "SKILL.md"));
}

TEST_F(Curator, RollbackThatCannotCopyLeavesTheLiveFoldersAlone) {
  const fs::path snap = root_ / ".curator_backups" / "20261213-090000";
  write_file(snap / "installed" / "i" / "SKILL.md", "snap");
  // A pipe is no file the copy can take.
  ASSERT_EQ(::mkfifo((snap / "installed" / "i" / "pipe").c_str(), 0600), 0);
  write_file(root_ / "installed" / "i" / "SKILL.md", "live");
  // The copy fails before any live folder is swapped, so the live file keeps its text and the
  // staging area is emptied.
  EXPECT_FALSE(run(curator_rollback(state_)));
  EXPECT_EQ(read_file(root_ / "installed" / "i" / "SKILL.md"), "live");
  EXPECT_EQ(names_in(fs::canonical(root_) / ".skill-installs"),
            (std::vector<std::string>{"install.lock"}));
}

class CuratorGate : public Curator {
 protected:
  // Whether a gate call ran a pass (the pass rewrites the marker).
  bool gate_runs(const std::optional<std::string>& marker) {
    // Removes any old marker, ignoring errors, and writes the case's marker if there is one. It
    // then runs the gate once and infers a pass from the marker: with no marker, any text written
    // counts; otherwise, the text must have changed.
    std::error_code ec;
    fs::remove(root_ / ".curator_last_run", ec);
    if (marker) write_file(root_ / ".curator_last_run", *marker);
    run(curator_maybe_run(*state_));
    const std::string after = read_file(root_ / ".curator_last_run");
    return !marker ? !after.empty() : after != *marker;
  }
  // Replaces the sessions table with one row per pair of status and last update.
  void sessions(const std::vector<std::pair<std::string, std::string>>& status_updated) {
    exec("DELETE FROM sessions");
    int n = 0;
    for (const auto& [status, updated] : status_updated) {
      exec("INSERT INTO sessions (id, title, status, created_at, updated_at) VALUES ('s" +
           std::to_string(n++) + "', 't', '" + status + "', '2026-01-01T00:00:00Z', '" + updated +
           "')");
    }
  }
  // Sets the interval and minimum idle time, both counted in hours.
  void hours(uint32_t interval, uint32_t idle) {
    auto s = state_->settings->lock_blocking();
    s->skill_evolution.curator_interval_hours = interval;
    s->skill_evolution.curator_min_idle_hours = idle;
  }
};

TEST_F(CuratorGate, DecidesFromTheMarkerTheSessionsAndTheIdleTime) {
  // Long before the clock's time, so it is far past any finite interval.
  const std::string old = "2026-01-01T00:00:00Z";
  struct Case {
    std::string name;
    std::optional<std::string> marker;
    std::vector<std::pair<std::string, std::string>> sessions;
    uint32_t interval = 168, idle = 2;
    bool runs;
  };
  // A missing, empty or space-prefixed marker never triggers a pass. The interval must be strictly
  // exceeded: exactly 168 hours does not run, but one second or one nanosecond more does. Any
  // running session blocks the pass. An idle time of exactly the minimum is enough. An unreadable
  // session time blocks unless no idle time is needed. Cut-offs of the largest hour counts do not
  // overflow.
  const std::vector<Case> cases = {
      {"no marker", std::nullopt, {}, 168, 2, false},
      {"empty marker", "", {}, 168, 2, false},
      {"marker not trimmed", " " + old, {}, 168, 2, false},
      {"exactly the interval", "2026-12-07T09:00:00Z", {}, 168, 2, false},
      {"interval and a second", "2026-12-07T08:59:59Z", {}, 168, 2, true},
      {"interval and a nanosecond", "2026-12-07T08:59:59.999999999Z", {}, 168, 2, true},
      {"future marker", "2027-01-01T00:00:00Z", {}, 168, 2, false},
      {"a running session", old, {{"running", old}, {"idle", old}}, 168, 2, false},
      {"idle 1h59m", old, {{"idle", "2026-12-14T07:01:00Z"}}, 168, 2, false},
      {"idle 2h", old, {{"idle", "2026-12-14T07:00:00Z"}}, 168, 2, true},
      {"unreadable activity", old, {{"idle", "garbage"}}, 168, 2, false},
      {"unreadable activity, no idle needed", old, {{"idle", "garbage"}}, 168, 0, true},
      {"interval 0", "2026-12-14T08:59:59Z", {}, 0, 2, true},
      {"the largest interval", old, {}, UINT32_MAX, 0, false},
      {"the largest idle time", old, {{"idle", old}}, 168, UINT32_MAX, false},
  };
  for (const auto& c : cases) {
    sessions(c.sessions);
    hours(c.interval, c.idle);
    EXPECT_EQ(gate_runs(c.marker), c.runs) << c.name;
  }
}

}  // namespace
}  // namespace vv::skills
