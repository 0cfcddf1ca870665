// Where scripts/install-deps.sh puts the pinned agent runtime (the npm package's Linux binary
// under the repository's node_modules).
#pragma once

#include <filesystem>

#include "support/test_paths.hpp"

namespace vv::test_support {

inline std::filesystem::path pinned_codex_executable() {
  return std::filesystem::path(vv::test_support::test_data_dir()) / ".." / ".." / "node_modules" /
         "@openai" / "codex-linux-x64" / "vendor" / "x86_64-unknown-linux-musl" / "bin" / "codex";
}

}  // namespace vv::test_support
