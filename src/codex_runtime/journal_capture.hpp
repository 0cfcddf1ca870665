// The file journal's capture of a turn as the runtime's registries hold it
// (`TurnCaptureHandle`): marking it unavailable and abandoning it run as tasks of their own,
// in the order they were asked for, so the synchronous callers (the safety stop, the
// updater) never wait on the journal.
#pragma once

#include <memory>

#include "codex_runtime/registry.hpp"
#include "file_journal/turn_capture.hpp"

namespace vv::platform {
class Clock;
}

namespace vv::codex_runtime {

std::shared_ptr<TurnCaptureHandle> journal_capture_handle(file_journal::TurnCapture capture,
                                                          async::Runtime& runtime,
                                                          platform::Clock& clock);

}  // namespace vv::codex_runtime
