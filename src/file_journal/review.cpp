/*
 * Reads a workspace's journal to show one turn's changes and one file's diff, and provides the row
 * loaders that restore also uses. The public builders open the journal, validate their inputs and
 * call review_in or diff_in, each of which holds the database mutex for its whole read. review_in
 * loads whole phases without content and lists every path whose two states differ. diff_in loads
 * one path with content, then either classifies it as unavailable, binary or too large, or returns
 * both sides as UTF-8 text.
 */
#include "file_journal/review.hpp"

#include <mutex>
#include <set>

#include "file_journal/journal_db.hpp"
#include "file_journal/path_safety.hpp"
#include "store/column_rules.hpp"
#include "store/query.hpp"
#include "util/json/record.hpp"
#include "util/utf8.hpp"

namespace vv::file_journal {

// Maps each result type to camelCase JSON keys; renaming a key here changes what clients receive.
VV_JSON_SCHEMA(JournalFileMeta, "JournalFileMeta", json::field("size", &JournalFileMeta::size),
               json::field("hash", &JournalFileMeta::hash),
               json::field("binary", &JournalFileMeta::binary),
               json::field("skipped", &JournalFileMeta::skipped))

VV_JSON_SCHEMA(JournalTurnSummary, "JournalTurnSummary",
               json::field("turnKey", &JournalTurnSummary::turn_key),
               json::field("status", &JournalTurnSummary::status))

VV_JSON_SCHEMA(JournalChange, "JournalChange", json::field("path", &JournalChange::path),
               json::field("kind", &JournalChange::kind),
               json::field("before", &JournalChange::before),
               json::field("after", &JournalChange::after),
               json::field("expectedAfterHash", &JournalChange::expected_after_hash),
               json::field("canRestore", &JournalChange::can_restore),
               json::field("restored", &JournalChange::restored))

VV_JSON_SCHEMA(JournalReview, "JournalReview", json::field("turnKey", &JournalReview::turn_key),
               json::field("status", &JournalReview::status),
               json::field("captureError", &JournalReview::capture_error),
               json::field("captureActive", &JournalReview::capture_active),
               json::field("turns", &JournalReview::turns),
               json::field("changes", &JournalReview::changes),
               json::field("warnings", &JournalReview::warnings))

VV_JSON_SCHEMA(JournalDiff, "JournalDiff", json::field("kind", &JournalDiff::kind),
               json::field("beforeText", &JournalDiff::before_text),
               json::field("afterText", &JournalDiff::after_text),
               json::field("before", &JournalDiff::before),
               json::field("after", &JournalDiff::after),
               json::field("message", &JournalDiff::message))

namespace {

// At most this many turns are listed, newest first by row id.
constexpr int64_t kTurnListLimit = 20;
// 128 KiB, matching the wording of the too_large message; the 4000-line limit in that message is
// checked as a count of line feeds.
constexpr uint64_t kDiffMaxBytes = 131072;
constexpr size_t kDiffMaxLineFeeds = 4000;

// A BLOB, NULL as absent; any other type fails the row.
struct OptionalBytes {
  using value_type = std::optional<std::vector<std::uint8_t>>;
  // A TEXT or INTEGER value is reported as InvalidColumnType with the column's index and name
  // rather than being converted.
  store::StoreResult<value_type> read(const store::Row& row, int index) const {
    switch (row.type(index)) {
      case store::ColumnType::kNull:
        return std::nullopt;
      case store::ColumnType::kBlob: {
        auto bytes = row.blob(index);
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
      }
      default:
        return std::unexpected(store::StoreError(
            store::StoreError::InvalidColumnType{index, row.column_name(index), row.type(index)}));
    }
  }
};

// skipped holds a reason text, and any value present means the entry was skipped. The five columns
// come in the order that load_journal_phase's explicit SELECT repeats.
constexpr auto kFileLayout = store::row_layout<JournalFileState>(
    store::column("size", &JournalFileState::size, store::rule::unsigned64),
    store::column("hash", &JournalFileState::hash, store::rule::optional_text),
    store::column("binary", &JournalFileState::binary, store::rule::flag),
    store::column("skipped", &JournalFileState::skipped, store::rule::optional_text),
    store::column("content", &JournalFileState::content, OptionalBytes{}));

constexpr auto kSummaryLayout = store::row_layout<JournalTurnSummary>(
    store::column("turn_key", &JournalTurnSummary::turn_key, store::rule::text),
    store::column("status", &JournalTurnSummary::status, store::rule::text));

// Drops the content bytes, so review and diff results carry only the size, hash and flags.
std::optional<JournalFileMeta> meta_of(const std::optional<JournalFileState>& s) {
  if (!s) return std::nullopt;
  return JournalFileMeta{s->size, s->hash, s->binary, s->skipped};
}

std::optional<JournalFileState> find_state(const std::map<std::string, JournalFileState>& m,
                                           const std::string& path) {
  auto it = m.find(path);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// storage backs the returned view for the unavailable case, so it must outlive the view. complete
// gives an empty view, meaning no warning. Any status other than the three named gets the pending
// text.
std::string_view status_warning(const std::string& status, const CaptureState& state,
                                std::string& storage) {
  if (status == "complete") return {};
  if (status == "abandoned") {
    return "Capture was abandoned by the host after execution stopped; no after snapshot or "
           "restore is available. Start a new turn with a fresh key.";
  }
  if (status == "unavailable") {
    storage = state.error.value_or("CAPTURE_UNAVAILABLE: no safe review or restore is available");
    return storage;
  }
  return "After snapshot pending or failed. Finish/retry capture after the runtime has stopped; "
         "restore is disabled.";
}

JournalResult<JournalReview> review_in(JournalDb& db, std::string_view session_id,
                                       const std::optional<std::string>& turn_key) {
  // When no key is given, the literal latest is validated in its place.
  if (auto keys = validate_journal_keys(session_id, turn_key.value_or("latest")); !keys) {
    return std::unexpected(std::move(keys.error()));
  }
  // Serializes use of the shared connection for every query below.
  std::lock_guard lock(db.mutex);
  auto& conn = db.connection;
  auto turns =
      store::query_all(conn, kSummaryLayout,
                       "FROM journal_v2_turns WHERE workspace=?1 AND session_id=?2 ORDER BY "
                       "id DESC LIMIT ?3",
                       {db.workspace_key, session_id, kTurnListLimit});
  if (!turns) return std::unexpected(JournalError(turns.error()));
  JournalReview review;
  std::string key;
  // A given key is used as it is, even if it is not among the listed turns. Without a key the
  // newest turn is reviewed, and a session with no turns returns status empty with nothing else
  // filled in.
  if (turn_key) {
    key = *turn_key;
  } else if (turns->empty()) {
    review.status = "empty";
    return review;
  } else {
    key = turns->front().turn_key;
  }
  auto turn = find_journal_turn(db, conn, session_id, key);
  if (!turn) return std::unexpected(std::move(turn.error()));
  auto state = read_capture_state(conn, turn->id);
  if (!state) return std::unexpected(std::move(state.error()));
  auto before = load_journal_phase(conn, turn->id, "before");
  if (!before) return std::unexpected(std::move(before.error()));
  auto after = load_journal_phase(conn, turn->id, "after");
  if (!after) return std::unexpected(std::move(after.error()));

  // Counts entries, not files: a file skipped in both phases adds 2.
  size_t skipped = 0;
  for (const auto* phase : {&*before, &*after}) {
    for (const auto& [path, s] : *phase) skipped += s.skipped ? 1 : 0;
  }
  if (skipped > 0) {
    review.warnings.push_back(std::to_string(skipped) +
                              " snapshot entries were skipped (large, linked or special files); "
                              "they cannot be restored.");
  }
  std::string storage;
  if (auto w = status_warning(turn->status, *state, storage); !w.empty()) {
    review.warnings.emplace_back(w);
  }
  // Changes are listed only for complete turns; other statuses return just the turn data and
  // warnings.
  if (turn->status == "complete") {
    // The set removes duplicates from the union of both phases and orders the changes by path.
    std::set<std::string> paths;
    for (const auto& [p, s] : *before) paths.insert(p);
    for (const auto& [p, s] : *after) paths.insert(p);
    for (const auto& path : paths) {
      auto b = find_state(*before, path);
      auto a = find_state(*after, path);
      // Unchanged paths are dropped by the same test that load_changed_file applies, so every
      // listed change can be loaded for a diff or a restore.
      if (same_file_state(b, a)) continue;
      JournalChange change;
      change.path = path;
      // A path found only in after is added, one found only in before is deleted, and one found in
      // both is modified.
      change.kind = !b ? "added" : !a ? "deleted" : "modified";
      change.before = meta_of(b);
      change.after = meta_of(a);
      change.expected_after_hash = expected_after_hash(a);
      auto restored = is_restored(conn, turn->id, path);
      if (!restored) return std::unexpected(std::move(restored.error()));
      change.restored = *restored;
      // Mirrors restore_in's refusals for skipped states and for a restore already recorded.
      // Missing snapshots and on-disk conflicts are only found when restoring.
      change.can_restore = !(b && b->skipped) && !(a && a->skipped) && !change.restored;
      review.changes.push_back(std::move(change));
    }
  }
  review.turn_key = key;
  review.status = turn->status;
  review.capture_error = state->error;
  review.capture_active = state->active;
  review.turns = std::move(*turns);
  return review;
}

// For example, a 2 KiB file with 4001 line feeds is too large, as is any file over 131072 bytes.
// Without content, only the size is checked.
bool too_large(const JournalFileState& s) {
  if (s.size > kDiffMaxBytes) return true;
  if (!s.content) return false;
  size_t feeds = 0;
  for (auto byte : *s.content) feeds += byte == '\n' ? 1 : 0;
  return feeds > kDiffMaxLineFeeds;
}

JournalResult<std::optional<std::string>> side_text(const std::optional<JournalFileState>& s) {
  // An absent side is empty text, so an added file is diffed against an empty before side and a
  // deleted file against an empty after side.
  if (!s) return std::optional<std::string>(std::string());
  if (!s->content) return journal_fail(JournalErrorCode::kSnapshotMissing, "SNAPSHOT_MISSING");
  std::string text(s->content->begin(), s->content->end());
  // Fails rather than replacing bad bytes; the error gives the index up to which the text was
  // valid.
  if (auto bad = utf8::first_error(text)) {
    return journal_fail("invalid utf-8 sequence from index " + std::to_string(bad->valid_up_to));
  }
  return std::optional<std::string>(std::move(text));
}

JournalResult<JournalDiff> diff_in(JournalDb& db, std::string_view session_id,
                                   std::string_view turn_key, std::string_view path) {
  std::lock_guard lock(db.mutex);
  auto& conn = db.connection;
  auto turn = find_journal_turn(db, conn, session_id, turn_key);
  if (!turn) return std::unexpected(std::move(turn.error()));
  if (turn->status != "complete")
    return journal_fail(JournalErrorCode::kCapturePending,
                        "CAPTURE_PENDING: the turn has not finished");
  auto pair = load_changed_file(conn, turn->id, path);
  if (!pair) return std::unexpected(std::move(pair.error()));
  auto& [before, after] = *pair;
  JournalDiff diff;
  diff.kind = "text";
  diff.before = meta_of(before);
  diff.after = meta_of(after);
  // The rules are tried in order, and the first whose test matches either side decides the kind.
  // For example, a binary before state with a skipped after state gives unavailable, because the
  // skipped rule comes first.
  struct Rule {
    bool (*matches)(const JournalFileState&);
    const char* kind;
    const char* message;
  };
  static constexpr Rule kRules[] = {
      {[](const JournalFileState& s) { return s.skipped.has_value(); }, "unavailable",
       "File snapshot was skipped; no safe diff or restore is available."},
      {[](const JournalFileState& s) { return s.binary; }, "binary",
       "Binary file: only hashes and byte sizes are available."},
      {too_large, "too_large",
       "Text exceeds the diff display limit (128 KiB / 4000 lines per side)."},
  };
  for (const auto& rule : kRules) {
    bool hit = (before && rule.matches(*before)) || (after && rule.matches(*after));
    if (hit) {
      diff.kind = rule.kind;
      diff.message = rule.message;
      return diff;
    }
  }
  // Reached only when no rule matched, so both sides are unskipped, non-binary and within the
  // limits. A side without stored content still fails as SNAPSHOT_MISSING.
  auto before_text = side_text(before);
  if (!before_text) return std::unexpected(std::move(before_text.error()));
  auto after_text = side_text(after);
  if (!after_text) return std::unexpected(std::move(after_text.error()));
  diff.before_text = std::move(*before_text);
  diff.after_text = std::move(*after_text);
  return diff;
}

}  // namespace

JournalResult<std::optional<JournalFileState>> load_journal_file(store::Connection& conn,
                                                                 int64_t turn_id,
                                                                 std::string_view phase,
                                                                 std::string_view path) {
  // No row means the file did not exist in that phase, and that comes back as an empty optional.
  auto state = store::query_one(conn, kFileLayout,
                                "FROM journal_v2_files WHERE turn_id=?1 AND phase=?2 AND path=?3",
                                {turn_id, phase, path});
  if (!state) return std::unexpected(JournalError(state.error()));
  return std::move(*state);
}

JournalResult<std::map<std::string, JournalFileState>> load_journal_phase(store::Connection& conn,
                                                                          int64_t turn_id,
                                                                          std::string_view phase) {
  std::map<std::string, JournalFileState> out;
  // Content is selected as NULL, so whole phases load without their bytes; OptionalBytes turns
  // that NULL into an empty optional.
  auto done = store::for_each_row(
      conn,
      "SELECT size,hash,binary,skipped,NULL,path FROM journal_v2_files WHERE turn_id=?1 AND "
      "phase=?2",
      {turn_id, phase}, [&](const store::Row& row) -> store::StoreResult<bool> {
        auto state = store::read_row(row, kFileLayout);
        if (!state) return std::unexpected(std::move(state.error()));
        // path comes after the layout's five columns, at index 5.
        auto path = store::rule::text.read(row, 5);
        if (!path) return std::unexpected(std::move(path.error()));
        // If a path appears twice, insert_or_assign keeps the last row read.
        out.insert_or_assign(std::move(*path), std::move(*state));
        return true;
      });
  if (!done) return std::unexpected(JournalError(done.error()));
  return out;
}

JournalResult<std::pair<std::optional<JournalFileState>, std::optional<JournalFileState>>>
load_changed_file(store::Connection& conn, int64_t turn_id, std::string_view path) {
  auto before = load_journal_file(conn, turn_id, "before", path);
  if (!before) return std::unexpected(std::move(before.error()));
  auto after = load_journal_file(conn, turn_id, "after", path);
  if (!after) return std::unexpected(std::move(after.error()));
  // Two absent states also compare equal, so a path never seen in the turn also reports
  // CHANGE_NOT_FOUND.
  if (same_file_state(*before, *after)) {
    return journal_fail(JournalErrorCode::kChangeNotFound,
                        "CHANGE_NOT_FOUND: refresh the change list");
  }
  return std::pair(std::move(*before), std::move(*after));
}

bool same_file_state(const std::optional<JournalFileState>& a,
                     const std::optional<JournalFileState>& b) {
  // An absent state equals only another absent state. Otherwise hash, size and skipped must all
  // match; binary and content are not compared.
  if (!a || !b) return !a && !b;
  return a->hash == b->hash && a->size == b->size && a->skipped == b->skipped;
}

std::string expected_after_hash(const std::optional<JournalFileState>& after) {
  // A deleted file yields absent, the same token that destination_state returns for a missing
  // file. An after state without a hash yields it as well.
  if (after && after->hash) return *after->hash;
  return "absent";
}

JournalResult<bool> is_restored(store::Connection& conn, int64_t turn_id, std::string_view path) {
  // Any row for the pair counts; its value is never used.
  auto row = store::query_one(
      conn, "SELECT 1 FROM journal_v2_restores WHERE turn_id=?1 AND path=?2", {turn_id, path},
      [](const store::Row& r) { return store::rule::integer.read(r, 0); });
  if (!row) return std::unexpected(JournalError(row.error()));
  return row->has_value();
}

JournalResult<JournalReview> build_journal_review(std::string_view workspace,
                                                  std::string_view session_id,
                                                  const std::optional<std::string>& turn_key,
                                                  const platform::Clock& clock) {
  auto db = open_journal_db(workspace, clock);
  if (!db) return std::unexpected(std::move(db.error()));
  // review_in validates the session and turn keys after the journal has been opened.
  return review_in(**db, session_id, turn_key);
}

JournalResult<JournalDiff> build_journal_diff(std::string_view workspace,
                                              std::string_view session_id,
                                              std::string_view turn_key, std::string_view path,
                                              const platform::Clock& clock) {
  auto db = open_journal_db(workspace, clock);
  if (!db) return std::unexpected(std::move(db.error()));
  // Only the path is validated here; diff_in looks up the turn by the session and key as given.
  if (auto valid = validate_journal_path(path); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return diff_in(**db, session_id, turn_key, path);
}

}  // namespace vv::file_journal
