// The log target of the runtime service: turns, approvals, dispatch and safety stops.
#pragma once

namespace vv::codex_runtime {

inline constexpr const char* kServiceLogTarget = "ondrelle_tormalind_lib::codex_runtime::service";

}  // namespace vv::codex_runtime
