/*
 * Builds the one line shown to the user for an IdeError by placing the error's detail between the
 * fixed before and after parts kept for its code. The frame table is indexed by the code's numeric
 * value, so its entries must follow the order of IdeErrorCode one for one.
 */
#include "ide/ide_error.hpp"

#include <array>
#include <string_view>

namespace vv::ide {
namespace {

struct Frame {
  std::string_view before;
  std::string_view after;
};

// The table has 41 frames, one per IdeErrorCode. A new code needs its frame at the same position,
// or text() will read the wrong frame.
constexpr std::array<Frame, 41> kFrames = {{
    {"Directory not found: ", ""},
    {"File not found: ", ""},
    {"", ""},
    {"Failed to create directories: ", ""},
    {"Failed to write: ", ""},
    {"Failed to create file: ", ""},
    {"Failed to create directory: ", ""},
    {"Failed to delete directory: ", ""},
    {"Failed to delete file: ", ""},
    {"Failed to rename: ", ""},
    {"rename requires 'new_path' parameter", ""},
    {"Unknown action: ", ""},
    {"git status failed: ", ""},
    {"git show failed: ", ""},
    {"git diff failed: ", ""},
    {"git add failed: ", ""},
    {"git reset failed: ", ""},
    {"git add -A failed: ", ""},
    {"git reset all failed: ", ""},
    {"git checkout failed: ", ""},
    {"git create branch failed: ", ""},
    {"git commit failed: ", ""},
    {"git branch list failed: ", ""},
    {"", ""},
    {"Not a git repository", ""},
    {"Commit message cannot be empty", ""},
    {"Nothing staged to commit. Stage files with + in the Changes list first.", ""},
    {"Terminal '", "' not found"},
    {"Failed to open PTY: ", ""},
    {"Failed to spawn shell: ", ""},
    {"Write failed: ", ""},
    {"Flush failed: ", ""},
    {"Failed to create watcher: ", ""},
    {"Failed to watch: ", ""},
    {"No available LSP server for language: ", ""},
    {"Failed to allocate a TCP port for LSP bridge", ""},
    {"Failed to spawn ", ""},
    {"Failed to take LSP stdin handle", ""},
    {"Failed to take LSP stdout handle", ""},
    {"No active LSP session for ", ""},
    {"Search timed out", ""},
}};

}  // namespace

std::string IdeError::text() const {
  // For example, kTerminalNotFound with detail "t1" gives "Terminal 't1' not found", while
  // kSystem's empty frame returns the detail alone.
  const Frame& f = kFrames[static_cast<std::size_t>(code_)];
  std::string out(f.before);
  out += detail_;
  out += f.after;
  return out;
}

}  // namespace vv::ide
