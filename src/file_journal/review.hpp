// What a captured turn changed: the review of a turn's files and the text diff of one file.
//
// Both read the journal only (opening it may create it) and never touch the workspace. They
// run on the blocking pool, hold the journal's connection lock for their whole run and use no
// transaction, so a capture or restore committing meanwhile may be seen by later statements
// only. The stored-state loads and `same_file_state` are shared with the restore.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file_journal/file_journal_error.hpp"
#include "file_journal/snapshot.hpp"
#include "store/sqlite.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::platform {
class Clock;
}

namespace vv::file_journal {

// The captured state of one file on one side of a journal turn.
struct JournalFileMeta {
  uint64_t size = 0;
  std::optional<std::string> hash;
  bool binary = false;
  std::optional<std::string> skipped;
};
VV_JSON_RECORD(JournalFileMeta);

struct JournalTurnSummary {
  std::string turn_key;
  std::string status;
};
VV_JSON_RECORD(JournalTurnSummary);

struct JournalChange {
  std::string path;
  std::string kind;  // "added", "deleted" or "modified"
  std::optional<JournalFileMeta> before;
  std::optional<JournalFileMeta> after;
  std::string expected_after_hash;  // the after hash, or "absent"
  bool can_restore = false;
  bool restored = false;
};
VV_JSON_RECORD(JournalChange);

struct JournalReview {
  std::optional<std::string> turn_key;
  std::string status;  // the turn's status, or "empty"
  std::optional<std::string> capture_error;
  bool capture_active = false;
  std::vector<JournalTurnSummary> turns;
  std::vector<JournalChange> changes;
  std::vector<std::string> warnings;
};
VV_JSON_RECORD(JournalReview);

struct JournalDiff {
  std::string kind;  // "text", "unavailable", "binary" or "too_large"
  std::optional<std::string> before_text;
  std::optional<std::string> after_text;
  std::optional<JournalFileMeta> before;
  std::optional<JournalFileMeta> after;
  std::optional<std::string> message;
};
VV_JSON_RECORD(JournalDiff);

// The stored state of one file in one phase, with its content; absent without a row.
JournalResult<std::optional<JournalFileState>> load_journal_file(store::Connection& conn,
                                                                 int64_t turn_id,
                                                                 std::string_view phase,
                                                                 std::string_view path);

// Every stored state of a phase, without content, by path.
JournalResult<std::map<std::string, JournalFileState>> load_journal_phase(store::Connection& conn,
                                                                          int64_t turn_id,
                                                                          std::string_view phase);

// The before and after state of a path, or CHANGE_NOT_FOUND when the turn did not change it.
JournalResult<std::pair<std::optional<JournalFileState>, std::optional<JournalFileState>>>
load_changed_file(store::Connection& conn, int64_t turn_id, std::string_view path);

// Both absent, or both present with equal hash, size and skip reason.
bool same_file_state(const std::optional<JournalFileState>& a,
                     const std::optional<JournalFileState>& b);

// The hash a restore expects on disk: the after hash, or "absent".
std::string expected_after_hash(const std::optional<JournalFileState>& after);

// Whether a restore row exists for the turn's path.
JournalResult<bool> is_restored(store::Connection& conn, int64_t turn_id, std::string_view path);

JournalResult<JournalReview> build_journal_review(std::string_view workspace,
                                                  std::string_view session_id,
                                                  const std::optional<std::string>& turn_key,
                                                  const platform::Clock& clock);

JournalResult<JournalDiff> build_journal_diff(std::string_view workspace,
                                              std::string_view session_id,
                                              std::string_view turn_key, std::string_view path,
                                              const platform::Clock& clock);

}  // namespace vv::file_journal
