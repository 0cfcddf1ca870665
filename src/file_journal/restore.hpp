// Putting one changed file back to its state before a turn.
//
// The restore refuses whenever anything differs from what the user reviewed: it needs an
// explicit confirmation (without one nothing is touched, the journal not even created), works
// only on a completed turn while no capture of the workspace is open, requires the file on
// disk to hold exactly the turn's after state (checked three times, the last right before
// publishing), holds a shared `flock` on the destination meanwhile, and records the restore
// so that a file is restored at most once per turn. A file that already holds the state before
// the turn (a restore killed before its record, or the user's own undo) is only recorded. The
// journal's write transaction is held from the first check to the commit.
//
// Publication never writes in place. Replacing a file swaps the new content in with one
// atomic exchange (`renameat2` RENAME_EXCHANGE, so the destination always holds the old or
// the new bytes, even when the process is killed), then verifies the moved-away original;
// recreating a deleted file hard-links the new content into place (refused when the name
// exists by then); removing an added file moves it away, verifies it and deletes it.
// Temporaries are named ".velmora-restore-" + a UUID in the destination's folder and removed
// before returning, except where a failure names a kept backup. Blocking; blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "file_journal/file_journal_error.hpp"

namespace vv::platform {
class Clock;
}

namespace vv::file_journal {

JournalResult<void> restore_journal_file(std::string_view workspace, std::string_view session_id,
                                         std::string_view turn_key, std::string_view path,
                                         std::string_view expected_after_hash, bool confirmed,
                                         const platform::Clock& clock);

// The destination's current state: "absent" or the hash of its content; an error for a link,
// a special or oversized file, or a path outside the workspace.
JournalResult<std::string> destination_state(const std::filesystem::path& workspace,
                                             std::string_view path);

// The destination's current state ("absent" or its hash) must equal `expected`.
JournalResult<void> check_restore_destination(const std::filesystem::path& workspace,
                                              std::string_view path, std::string_view expected);

}  // namespace vv::file_journal
