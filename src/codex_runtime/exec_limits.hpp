// The waits of a headless runtime run. The defaults are the product's; tests shorten them.
#pragma once

#include <chrono>

#include "async/task.hpp"

namespace vv::codex_runtime {

struct ExecLimits {
  // The whole run, from the start of its readers.
  async::Duration run_limit = std::chrono::seconds(1800);
  // The process-tree stop after the wait loop.
  async::Duration stop_limit = std::chrono::seconds(5);
  // Each reader after the child ended.
  async::Duration join_limit = std::chrono::seconds(5);
  // How long the turn may wait for its model provider with nothing heard (`ProviderWatch`).
  // Longer than an interactive turn's: a headless run reports no text as it streams, so a long
  // answer shows nothing until it is complete.
  async::Duration silence_limit = std::chrono::seconds(120);
  // How often the cancel flag is looked at.
  async::Duration poll = std::chrono::milliseconds(50);
  // How often a run whose writers were not confirmed stopped looks at its processes again.
  async::Duration recheck = std::chrono::seconds(30);
};

}  // namespace vv::codex_runtime
