// The legacy per-tool snapshots (`file_snapshots`): read, never written. They carry no after
// hash, so automatic undo of a turn is refused; files are reviewed and restored one at a time.
// Blocking; blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_journal/file_journal_error.hpp"
#include "store/sqlite.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::platform {
class Clock;
}

namespace vv::file_journal {

struct LegacySnapshot {
  int64_t id = 0;
  std::string rel_path;
  std::string tool_name;
  bool existed = false;
  bool applied = false;
};
VV_JSON_RECORD(LegacySnapshot);

// The turn of the session's newest applied, not undone snapshot.
store::StoreResult<std::optional<std::string>> last_legacy_turn(store::Connection& conn,
                                                                std::string_view session_id);

// That turn's applied, not undone snapshots, newest first.
store::StoreResult<std::vector<LegacySnapshot>> list_legacy_snapshots(store::Connection& conn,
                                                                      std::string_view session_id,
                                                                      std::string_view turn_id);

// The snapshots of the session's last applied turn, one per path (its newest).
JournalResult<std::vector<LegacySnapshot>> list_legacy_changes(std::string_view workspace,
                                                               std::string_view session_id,
                                                               const platform::Clock& clock);

// Empty when there is nothing to undo; otherwise the CONFIRMATION_REQUIRED refusal.
JournalResult<std::vector<LegacySnapshot>> undo_last_legacy_turn(std::string_view workspace,
                                                                 std::string_view session_id,
                                                                 const platform::Clock& clock);

}  // namespace vv::file_journal
