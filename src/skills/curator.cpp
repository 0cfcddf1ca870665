/*
 * Runs the curator pass over agent-created skills, with a process-wide flag allowing one pass or
 * rollback at a time. run_pass snapshots the installed, draft and learned folders, marks idle
 * skills "stale", archives skills idle for longer, and can ask a model to merge near-duplicates
 * and patch pitfalls. It then writes the last-run marker and a report. gate_allows decides when
 * the automatic run may start, curator_status reads counts, and curator_rollback swaps the newest
 * snapshot back in. A dry run only counts: it takes no snapshot and writes no files, marker or
 * report.
 */
#include "skills/curator.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>

#include "codex_runtime/transient_turn.hpp"
#include "host/app_handle.hpp"
#include "platform/clock.hpp"
#include "platform/file_read.hpp"
#include "platform/folders.hpp"
#include "skills/skill_file_ops.hpp"
#include "skills/skill_folders.hpp"
#include "skills/skill_install.hpp"
#include "skills/skill_rows.hpp"
#include "store/memory_store.hpp"
#include "store/query.hpp"
#include "util/json/record.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace vv::skills {

// clang-format off
VV_JSON_SCHEMA(CuratorMerge, "CuratorMerge",
    json::field("keep_skill_id", &CuratorMerge::keep_skill_id),
    json::field("merge_skill_ids", &CuratorMerge::merge_skill_ids, json::kDefault),
    json::field("pitfalls_append", &CuratorMerge::pitfalls_append))

VV_JSON_SCHEMA(CuratorDriftPatch, "CuratorDriftPatch",
    json::field("skill_id", &CuratorDriftPatch::skill_id),
    json::field("patch_old", &CuratorDriftPatch::patch_old),
    json::field("patch_new", &CuratorDriftPatch::patch_new))

VV_JSON_SCHEMA(CuratorLlmDecision, "CuratorLlmDecision",
    json::field("merges", &CuratorLlmDecision::merges, json::kDefault),
    json::field("drift_patches", &CuratorLlmDecision::drift_patches, json::kDefault))

VV_JSON_SCHEMA(CuratorStatus, "CuratorStatus",
    json::field("last_run_at", &CuratorStatus::last_run_at),
    json::field("agent_created_count", &CuratorStatus::agent_created_count),
    json::field("draft_count", &CuratorStatus::draft_count),
    json::field("learned_count", &CuratorStatus::learned_count),
    json::field("archived_count", &CuratorStatus::archived_count),
    json::field("top_used", &CuratorStatus::top_used),
    json::field("least_used", &CuratorStatus::least_used))
// clang-format on

json::Result<CuratorLlmDecision> curator_decision_from_answer(std::string_view answer) {
  // Takes the span from the first '{' to the last '}', so text around the JSON is ignored; for
  // example "ok {\"merges\":[]} done" parses as "{\"merges\":[]}". If either brace is missing, the
  // span runs to that end of the answer and the parser reports the failure. Only a '}' that comes
  // before the first '{' is refused here.
  size_t first = answer.find('{');
  size_t last = answer.rfind('}');
  if (first != std::string_view::npos && last != std::string_view::npos && last < first) {
    return std::unexpected(json::custom_error("no JSON object in the answer"));
  }
  size_t begin = first == std::string_view::npos ? 0 : first;
  size_t end = last == std::string_view::npos ? answer.size() : last + 1;
  return json::from_text<CuratorLlmDecision>(answer.substr(begin, end - begin));
}

namespace {

using Err = SkillsError;
using Clock = std::chrono::system_clock;

// Fixed head of the prompt, giving the JSON shape and the rules; build_prompt appends the
// candidate lines after it.
constexpr std::string_view kPromptHead =
    "You are the Tormalind skill curator. Review agent-created draft/learned skills and output "
    "ONLY valid JSON:\n"
    "{\n"
    "  \"merges\": [\n"
    "    {\n"
    "      \"keep_skill_id\": \"id-to-keep\",\n"
    "      \"merge_skill_ids\": [\"duplicate-id-1\"],\n"
    "      \"pitfalls_append\": \"optional bullet to append to Pitfalls section of kept skill\"\n"
    "    }\n"
    "  ],\n"
    "  \"drift_patches\": [\n"
    "    {\n"
    "      \"skill_id\": \"id\",\n"
    "      \"patch_old\": \"exact substring\",\n"
    "      \"patch_new\": \"replacement\"\n"
    "    }\n"
    "  ]\n"
    "}\n"
    "\n"
    "Rules:\n"
    "- merges: only near-duplicate skills covering the same workflow; keep the better-named one.\n"
    "- merge_skill_ids must NOT include keep_skill_id.\n"
    "- drift_patches: small fixes for outdated Pitfalls (exact substring match).\n"
    "- Never reference installed/builtin skills.\n"
    "- If nothing to do, return empty arrays.\n"
    "\n"
    "Skills:\n";
// Extra instructions sent with the turn: answer with JSON only, call no tools and touch no files.
constexpr std::string_view kInstructions =
    "只输出有效 JSON。不要调用工具，不要创建或修改任何文件。";
// At most 24 candidates reach the prompt; any others are collected but left out.
constexpr size_t kMaxCandidates = 24;
// Each candidate's excerpt in the prompt is at most 600 Unicode scalars.
constexpr size_t kExcerptChars = 600;
// At most 200 scalars of each merged duplicate are appended to the skill that is kept.
constexpr size_t kMergedChars = 200;

// One pass in the process at a time.
std::atomic<bool> g_pass_running{false};

// exchange returns the old value, so only the guard that flipped the flag from false to true owns
// it, and only that guard clears it on destruction. A concurrent run_curator or curator_rollback
// therefore gets owned() false.
class PassGuard {
 public:
  PassGuard() : owned_(!g_pass_running.exchange(true)) {}
  ~PassGuard() {
    if (owned_) g_pass_running.store(false);
  }
  PassGuard(const PassGuard&) = delete;
  PassGuard& operator=(const PassGuard&) = delete;
  bool owned() const { return owned_; }

 private:
  bool owned_;
};

const Err kAlreadyRunning{"curator pass already running"};

// Invalid UTF-8 is repaired first, then the text is cut at n scalars, so a multibyte character is
// never split.
std::string first_chars(std::string_view text, size_t n) {
  const std::string valid = utf8::to_valid(text);
  return std::string(utf8::take_scalars(valid, n));
}

// Folder name for a snapshot or report. The fields are fixed-width and ordered from year to
// second, so names sort by time; rollback relies on this when it picks the newest name by string
// comparison.
std::string stamp_of(UtcTime t) {
  const auto f = utc_fields(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u-%02d%02d%02d", f.year, f.month, f.day, f.hour,
                f.minute, f.second);
  return buf;
}

// now − days: none when that lies before every representable time (then it is earlier than
// every timestamp). Computed wide so that no setting can overflow it.
std::optional<UtcTime> days_before(UtcTime now, uint32_t days) {
  // One day is 86,400 × 10^9 ns. With days at the uint32 maximum the product is about 3.7×10^23,
  // far beyond int64, so it is worked out in __int128. A result below the int64 minimum gives
  // none.
  const __int128 v = static_cast<__int128>(now.time_since_epoch().count()) -
                     static_cast<__int128>(days) * 86'400 * 1'000'000'000;
  if (v < std::numeric_limits<int64_t>::min()) return std::nullopt;
  return UtcTime(std::chrono::nanoseconds(static_cast<int64_t>(v)));
}

// A missing cutoff means no time is at or before it.
bool at_or_before(const UtcTime& t, const std::optional<UtcTime>& cutoff) {
  return cutoff && t <= *cutoff;
}
// A missing cutoff means every time is after it.
bool after(const UtcTime& t, const std::optional<UtcTime>& cutoff) {
  return !cutoff || t > *cutoff;
}

// The later of last use and last patch, or whichever one exists; none when neither is recorded.
std::optional<UtcTime> last_activity(const store::SkillUsage& u) {
  if (u.last_used_at && u.last_patched_at) return std::max(*u.last_used_at, *u.last_patched_at);
  return u.last_used_at ? u.last_used_at : u.last_patched_at;
}

// Not pinned, not archived, written by the agent, with a last activity.
std::optional<UtcTime> agent_activity(const store::SkillUsage& u) {
  if (u.pinned || u.state == "archived" || !is_agent_created(u.created_by.value_or(""))) {
    return std::nullopt;
  }
  return last_activity(u);
}

struct Counters {
  uint32_t stale = 0;
  uint32_t archived = 0;
  uint32_t merged = 0;
  uint32_t patched = 0;
};

struct Candidate {
  std::string skill_id;
  std::string name;
  std::string lifecycle;
  std::string excerpt;
};

// Returns the sorted names of real subfolders; symlinks are excluded because symlink_status does
// not follow them. A folder that cannot be opened gives an empty list, and an iteration error
// stops with the names gathered so far.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e;
    if (it->symlink_status(e).type() == fs::file_type::directory) {
      out.push_back(utf8::to_valid(it->path().filename().string()));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Draft folders come first, then learned, each in sorted order. A folder is kept only if it has an
// agent-created usage row and passes is_curatable; a missing row or a query error skips it.
std::vector<Candidate> collect_candidates(const fs::path& root, store::Connection& conn) {
  std::vector<Candidate> out;
  for (const auto& [folder, label] : {std::pair{".draft", "draft"}, {"learned", "learned"}}) {
    for (const auto& id : folder_names(root / folder)) {
      auto row = store::query_one(conn, store::kSkillUsageLayout,
                                  "FROM skill_usage WHERE skill_id = ?1", {id});
      if (!row || !*row || !is_agent_created((*row)->created_by.value_or(""))) continue;
      if (!is_curatable(root, conn, id)) continue;
      // The name defaults to the id, and the excerpt stays empty if SKILL.md cannot be read.
      Candidate c{id, id, label, ""};
      c.excerpt = first_chars(platform::read_file(root / folder / id / "SKILL.md").value_or(""),
                              kExcerptChars);
      if (auto skill = select_skill_by_id(conn, id); skill && *skill && !(*skill)->name.empty()) {
        c.name = (*skill)->name;
      }
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::string build_prompt(const std::vector<Candidate>& candidates) {
  std::string prompt(kPromptHead);
  const size_t n = std::min(candidates.size(), kMaxCandidates);
  for (size_t i = 0; i < n; ++i) {
    const auto& c = candidates[i];
    std::string excerpt = c.excerpt;
    // Newlines become spaces, so each candidate takes exactly two lines of the prompt.
    std::replace(excerpt.begin(), excerpt.end(), '\n', ' ');
    if (i > 0) prompt += '\n';
    prompt += "- id=" + c.skill_id + " name=" + c.name + " lifecycle=" + c.lifecycle + "\n" +
              "  excerpt: " + excerpt;
  }
  prompt += '\n';
  return prompt;
}

// Does nothing unless there are ids to merge, the kept skill is curatable and its SKILL.md is
// found.
void apply_merge(store::Connection& conn, const fs::path& root, const CuratorMerge& m,
                 Counters& counters) {
  const std::string& keep = m.keep_skill_id;
  if (m.merge_skill_ids.empty() || !is_curatable(root, conn, keep)) return;
  auto path = find_skill_md(root, keep);
  if (!path) return;
  std::string text = platform::read_file(*path).value_or("");
  // A non-blank bullet is added at the end of the text. A new "## Pitfalls" heading is added first
  // only when the text has none anywhere.
  if (m.pitfalls_append) {
    const std::string_view bullet = utf8::trim_white_space(*m.pitfalls_append);
    if (!bullet.empty()) {
      text += text.find("## Pitfalls") != std::string::npos ? "\n" : "\n\n## Pitfalls\n";
      text += "- " + std::string(bullet) + "\n";
    }
  }
  // Each duplicate other than the kept skill, and only if curatable, has its first 200 scalars
  // appended under a marker comment and is then removed. Each removal counts one merge, and the
  // final write counts one more. For example, keeping A and removing B and C gives merged 3.
  for (const auto& d : m.merge_skill_ids) {
    if (d == keep || !is_curatable(root, conn, d)) continue;
    if (auto dup = find_skill_md(root, d)) {
      text += "\n\n<!-- merged from " + d + " -->\n" +
              first_chars(platform::read_file(*dup).value_or(""), kMergedChars) + "\n";
    }
    const auto meta = read_skill_meta(conn, d);
    // Drafts are deleted; skills in any other lifecycle are archived.
    const auto gone = meta.lifecycle == "draft" ? delete_draft_skill(conn, root, d)
                                                : archive_skill(conn, root, d);
    if (gone) ++counters.merged;
  }
  // The kept skill is written once, with every appended part, as a new revision.
  if (write_skill_md_with_revision(conn, root, keep, text, "LLM merge duplicates")) {
    ++counters.merged;
  }
}

void apply_patch(store::Connection& conn, const fs::path& root, const CuratorDriftPatch& p,
                 Counters& counters) {
  if (!is_curatable(root, conn, p.skill_id)) return;
  auto path = find_skill_md(root, p.skill_id);
  if (!path) return;
  auto text = platform::read_file(*path);
  if (!text) return;
  // Only the first exact occurrence is replaced; if the old text is absent, nothing is written or
  // counted.
  const size_t at = text->find(p.patch_old);
  if (at == std::string::npos) return;
  text->replace(at, p.patch_old.size(), p.patch_new);
  const std::string summary = "patch: " + p.patch_old + " \u2192 " + p.patch_new;
  if (write_skill_md_with_revision(conn, root, p.skill_id, *text, summary)) ++counters.patched;
}

// The merge step; counters.merged / patched stay 0 unless the model answered.
async::Task<void> llm_merge(state::AppState& state, const fs::path& root, bool dry_run,
                            Counters& counters) {
  // Candidates are collected under the database lock, which is released before the model call so
  // the connection is not held while waiting.
  std::vector<Candidate> candidates;
  {
    auto conn = co_await state.db->lock();
    candidates = collect_candidates(root, *conn);
  }
  // With fewer than two candidates there is nothing to merge, and no model call is made.
  if (candidates.size() < 2) co_return;
  std::string prompt = build_prompt(candidates);
  // make_shared copies the AppState into a new shared object because the turn takes a shared_ptr.
  auto shared = std::make_shared<state::AppState>(state);
  std::optional<std::string> instructions = std::string(kInstructions);
  auto turn =
      codex_runtime::run_transient_codex_turn(shared, std::move(instructions), std::move(prompt));
  auto answer = co_await std::move(turn);
  // A failed turn or unparseable JSON is only logged; the pass still completes.
  if (!answer) {
    log::warn(kCuratorTarget, "curator Codex merge: completion failed");
    co_return;
  }
  auto decision = curator_decision_from_answer(answer->text);
  if (!decision) {
    log::warn(kCuratorTarget, "curator LLM merge: failed to parse JSON");
    co_return;
  }
  // A dry run counts proposals, not applied changes. For example, two proposed merges count 2,
  // whereas a real run counts each removal plus each write.
  if (dry_run) {
    counters.merged = static_cast<uint32_t>(decision->merges.size());
    counters.patched = static_cast<uint32_t>(decision->drift_patches.size());
    co_return;
  }
  // Merges are applied before patches, all under one lock, so a patch sees text that has already
  // been merged.
  auto conn = co_await state.db->lock();
  for (const auto& m : decision->merges) apply_merge(*conn, root, m, counters);
  for (const auto& p : decision->drift_patches) apply_patch(*conn, root, p, counters);
}

// Without a roaming data folder, reports go under a folder relative to the current directory.
fs::path report_base() {
  if (auto roaming = platform::roaming_data_dir()) return *roaming;
  return fs::path(".tormalind");
}

// Write errors are ignored. The report always says dry_run false because only non-dry passes call
// this.
void write_report(const Counters& c, UtcTime now) {
  const fs::path dir = report_base() / "logs" / "curator" / stamp_of(now);
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string report = "# Curator Report\n\n- stale_marked: " + std::to_string(c.stale) +
                             "\n- archived: " + std::to_string(c.archived) +
                             "\n- llm_merged: " + std::to_string(c.merged) +
                             "\n- llm_patched: " + std::to_string(c.patched) +
                             "\n- dry_run: false\n";
  (void)write_private_file(dir / "REPORT.md", report);
  const std::string run = "{\"archived\":" + std::to_string(c.archived) +
                          ",\"dry_run\":false,\"llm_merged\":" + std::to_string(c.merged) +
                          ",\"llm_patched\":" + std::to_string(c.patched) +
                          ",\"stale_marked\":" + std::to_string(c.stale) + "}";
  (void)write_private_file(dir / "run.json", run);
}

// Missing source folders are skipped. A failure to create the snapshot folder, or the first failed
// copy, aborts the snapshot.
std::expected<void, Err> take_snapshot(const fs::path& root, const std::string& stamp) {
  const fs::path snapshot = root / ".curator_backups" / stamp;
  std::error_code ec;
  fs::create_directories(snapshot, ec);
  if (ec) return std::unexpected(Err{ec.message()});
  for (const char* name : {"installed", ".draft", "learned"}) {
    if (!fs::exists(root / name, ec)) continue;
    if (auto copied = copy_dir_recursive(root / name, snapshot / name); !copied) return copied;
  }
  return {};
}

async::Task<std::expected<std::vector<store::SkillUsage>, Err>> usage_rows(state::AppState& state) {
  auto conn = co_await state.db->lock();
  auto rows = db_list_skill_usage(*conn);
  if (!rows) co_return std::unexpected(Err{rows.error().text()});
  co_return std::move(*rows);
}

// The settings are copied under their lock and the lock is released before any slow step.
async::Task<std::expected<std::string, SkillsError>> run_pass(state::AppState& state,
                                                              bool dry_run) {
  platform::Clock& clock = state.app_handle->clock();
  store::SkillEvolutionSettings evo;
  {
    auto settings = co_await state.settings->lock();
    evo = settings->skill_evolution;
  }
  const fs::path root = skills_root(RootFallback::kTormalind).value_or(".tormalind/skills");
  if (auto dirs = ensure_skill_dirs(root); !dirs) co_return std::unexpected(dirs.error());

  // The snapshot is taken before anything changes, so a rollback returns to the state before this
  // pass. If the snapshot fails, the pass stops with no changes.
  if (!dry_run) {
    const std::string stamp = stamp_of(clock.now());
    auto snap = co_await async::run_blocking([&] { return take_snapshot(root, stamp); });
    if (!snap) co_return std::unexpected(snap.error());
    log::info(kCuratorTarget, "curator backup written: " + stamp);
  }

  Counters counters;
  auto rows = co_await usage_rows(state);
  if (!rows) co_return std::unexpected(rows.error());
  // Stale means the last activity lies after the archive cutoff and at or before the stale cutoff.
  // With stale 30 and archive 90 days, activity 45 days ago is marked, 100 days ago is left for
  // archiving, and 10 days ago is left alone. If stale_after_days is not below archive_after_days,
  // nothing qualifies.
  const auto stale_cutoff = days_before(clock.now(), evo.stale_after_days);
  auto archive_cutoff = days_before(clock.now(), evo.archive_after_days);
  for (const auto& u : *rows) {
    auto act = agent_activity(u);
    if (!act || !after(*act, archive_cutoff) || !at_or_before(*act, stale_cutoff)) continue;
    if (dry_run) {
      ++counters.stale;
      continue;
    }
    // The lock is taken for each row, so other users can reach the database between rows.
    auto conn = co_await state.db->lock();
    if (set_skill_usage_state(*conn, u.skill_id, "stale")) ++counters.stale;
  }

  // Rows are reloaded so the archive step sees the states written above, and the cutoff is
  // recomputed with a fresh time.
  rows = co_await usage_rows(state);
  if (!rows) co_return std::unexpected(rows.error());
  archive_cutoff = days_before(clock.now(), evo.archive_after_days);
  for (const auto& u : *rows) {
    auto act = agent_activity(u);
    // Any agent-created row whose activity is at or before the archive cutoff is archived, whether
    // or not it is stale; rows already archived are excluded by agent_activity.
    if (!act || !at_or_before(*act, archive_cutoff)) continue;
    if (dry_run) {
      ++counters.archived;
      continue;
    }
    auto conn = co_await state.db->lock();
    if (archive_skill(*conn, root, u.skill_id)) ++counters.archived;
  }

  // The model step runs only when the setting is on.
  if (evo.curator_llm_merge_enabled) co_await llm_merge(state, root, dry_run, counters);

  // The marker holds db_time_text of the current time, which gate_allows parses as RFC 3339. If
  // the marker cannot be written, the pass returns an error even though its changes are already
  // made.
  if (!dry_run) {
    const std::string now = db_time_text(clock.now());
    if (auto marker = replace_private_file(root / ".curator_last_run", now); !marker) {
      co_return std::unexpected(marker.error());
    }
    const UtcTime report_time = clock.now();
    co_await async::run_blocking([&] { write_report(counters, report_time); });
  }
  // The summary reports the counters; in a dry run these are counts of what would change.
  co_return "curator complete: stale=" + std::to_string(counters.stale) +
      " archived=" + std::to_string(counters.archived) +
      " merged=" + std::to_string(counters.merged) +
      " patched=" + std::to_string(counters.patched) + " dry_run=" + (dry_run ? "true" : "false");
}

// The instant of an RFC 3339 text as whole nanoseconds, wide enough for any difference.
__int128 ns_of(UtcTime t) {
  return t.time_since_epoch().count();
}

// Whether the gate lets a pass start now (steps before the pass itself).
async::Task<bool> gate_allows(state::AppState& state) {
  // The two hour settings are copied, and the settings lock is released at once.
  platform::Clock& clock = state.app_handle->clock();
  uint32_t interval_hours = 0;
  uint32_t min_idle_hours = 0;
  {
    auto settings = co_await state.settings->lock();
    interval_hours = settings->skill_evolution.curator_interval_hours;
    min_idle_hours = settings->skill_evolution.curator_min_idle_hours;
  }
  const fs::path root = skills_root(RootFallback::kTormalind).value_or(".tormalind/skills");
  // A missing or unparseable marker blocks the automatic run until some pass has written the
  // marker.
  auto text = platform::read_file(root / ".curator_last_run");
  if (!text) co_return false;
  auto marker = parse_rfc3339(*text);
  if (!marker) co_return false;
  constexpr __int128 kHourNs = static_cast<__int128>(3600) * 1'000'000'000;
  const UtcTime now = clock.now();
  // The interval must be strictly exceeded: with 24 hours, exactly 24 hours since the last run
  // still blocks.
  if (ns_of(now) - ns_of(*marker) <= static_cast<__int128>(interval_hours) * kHourNs) {
    co_return false;
  }
  auto conn = co_await state.db->lock();
  auto running = store::query_one(
      *conn, "SELECT COUNT(*) FROM sessions WHERE status = 'running'", {},
      [](const store::Row& r) -> store::StoreResult<int64_t> { return r.int64(0); });
  // Any running session, or a failed count query, blocks the run.
  if (!running || !*running || **running > 0) co_return false;
  auto latest =
      store::query_one(*conn, "SELECT MAX(updated_at) FROM sessions", {},
                       [](const store::Row& r) -> store::StoreResult<std::optional<std::string>> {
                         if (r.type(0) == store::ColumnType::kNull)
                           return std::optional<std::string>();
                         return std::optional<std::string>(std::string(r.text_bytes(0)));
                       });
  // The connection is released before the answer is parsed.
  conn.unlock();
  // A failed query, no row or a NULL maximum (no sessions at all) lets the run start.
  if (!latest || !*latest || !**latest) co_return true;
  // An unparseable updated_at counts as now, giving 0 idle hours, so the run starts only if
  // min_idle_hours is 0.
  const UtcTime last = parse_rfc3339(***latest).value_or(now);
  // Integer division rounds down: 5 h 59 min of idle time counts as 5 hours.
  const __int128 idle_hours = (ns_of(now) - ns_of(last)) / kHourNs;
  co_return idle_hours >= static_cast<__int128>(min_idle_hours);
}

// Counts every entry, files included; a folder that cannot be opened counts 0.
uint64_t entry_count(const fs::path& dir) {
  uint64_t n = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    ++n;
  }
  return n;
}

}  // namespace

// The guard is held for the whole pass, across every suspension point.
async::Task<std::expected<std::string, SkillsError>> run_curator(state::AppState state,
                                                                 bool dry_run) {
  PassGuard guard;
  if (!guard.owned()) co_return std::unexpected(kAlreadyRunning);
  co_return co_await run_pass(state, dry_run);
}

// The pass result is discarded, so errors from an automatic run are not reported here.
async::Task<void> curator_maybe_run(state::AppState state) {
  if (!co_await gate_allows(state)) co_return;
  auto pass = run_curator(state, false);
  (void)co_await std::move(pass);
}

// Without a flag, the run is a real run, not a dry run.
async::Task<std::expected<std::string, SkillsError>> curator_run(
    std::shared_ptr<state::AppState> state, std::optional<bool> dry_run) {
  auto pass = run_curator(*state, dry_run.value_or(false));
  co_return co_await std::move(pass);
}

// Reads the status without taking the pass guard, so the counts may change while a pass is
// running.
async::Task<std::expected<CuratorStatus, SkillsError>> curator_status(
    std::shared_ptr<state::AppState> state) {
  const fs::path root = command_skills_root();
  CuratorStatus status;
  // last_run_at is the marker's raw text, left unset if it cannot be read.
  if (auto text = platform::read_file(root / ".curator_last_run")) {
    status.last_run_at = std::move(*text);
  }
  status.draft_count = entry_count(root / ".draft");
  status.learned_count = entry_count(root / "learned");
  status.archived_count = entry_count(root / ".archive");
  auto conn = co_await state->db->lock();
  auto rows = db_list_skill_usage(*conn);
  conn.unlock();
  if (rows) {
    for (const auto& u : *rows) {
      if (is_agent_created(u.created_by.value_or(""))) ++status.agent_created_count;
    }
    // top_used is the first five rows in the order db_list_skill_usage returns them; least_used is
    // the last five, read from the end. If the query fails, these and agent_created_count stay
    // empty or zero.
    const size_t n = std::min<size_t>(5, rows->size());
    status.top_used.assign(rows->begin(), rows->begin() + n);
    status.least_used.assign(rows->rbegin(), rows->rbegin() + n);
  }
  co_return status;
}

async::Task<std::expected<void, SkillsError>> curator_rollback(
    std::shared_ptr<state::AppState> state) {
  // Uses the same flag as the pass, so a rollback and a pass never overlap.
  PassGuard guard;
  if (!guard.owned()) co_return std::unexpected(kAlreadyRunning);
  const fs::path root = skills_root(RootFallback::kTormalind).value_or(".tormalind/skills");
  const fs::path backups = root / ".curator_backups";
  struct Staged {
    std::string name;
    StagingDir staging;
  };
  // Copies of the newest snapshot, each in its own staging folder; nothing live changes yet.
  auto staged = co_await async::run_blocking([&]() -> std::expected<std::vector<Staged>, Err> {
    std::error_code ec;
    if (!fs::exists(backups, ec)) return std::unexpected(Err{"no curator backups"});
    fs::directory_iterator it(backups, ec);
    if (ec) return std::unexpected(Err{ec.message()});
    std::optional<std::string> newest;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code e;
      if (it->symlink_status(e).type() != fs::file_type::directory) continue;
      std::string name = it->path().filename().string();
      // The greatest folder name is taken as the newest snapshot, which matches the time order of
      // stamp_of names.
      if (!newest || name > *newest) newest = std::move(name);
    }
    if (!newest) return std::unexpected(Err{"no backup snapshots"});
    std::vector<Staged> out;
    for (const char* name : {"installed", ".draft", "learned"}) {
      const fs::path source = backups / *newest / name;
      // Folders missing from the snapshot are skipped, so their live counterparts are left as they
      // are.
      if (fs::symlink_status(source, ec).type() != fs::file_type::directory) continue;
      // Each folder is copied into its own staging folder before any live folder is touched.
      auto staging = create_install_staging(root);
      if (!staging) return std::unexpected(staging.error());
      if (auto copied = copy_dir_recursive(source, staging->payload); !copied) {
        return std::unexpected(copied.error());
      }
      out.push_back({name, std::move(*staging)});
    }
    return out;
  });
  if (!staged) co_return std::unexpected(staged.error());
  std::expected<void, Err> result;
  {
    auto conn = co_await state->db->lock();
    std::optional<fs::path> installs;
    // The install lock lives in the staging folders' parent. With nothing staged, no lock is
    // taken, no swap happens, and the result stays a success.
    if (!staged->empty()) installs = staged->front().staging.dir.parent_path();
    if (installs) {
      // The install lock is taken while the database lock is held, and interrupted installs are
      // recovered before the first swap.
      auto lock = co_await async::run_blocking([&] { return take_install_lock(*installs); });
      if (!lock) co_return std::unexpected(lock.error());
      recover_with_lock_held(*installs);
      // The registration does nothing, so only the folders are swapped and no database rows are
      // written.
      const Registration nothing = [](store::Connection&) -> std::expected<void, Err> {
        return {};
      };
      // Swaps stop at the first failure; folders swapped before it stay in place, and that failure
      // is returned.
      for (auto& s : *staged) {
        result = swap_and_register(s.staging, root / s.name, *conn, nothing);
        if (!result) break;
      }
    }
  }
  // The staging entries are released on a blocking thread, after the database lock has been
  // dropped.
  co_await async::run_blocking([&] { staged->clear(); });
  co_return result;
}

}  // namespace vv::skills
