// What one runtime notification means for its turn: the ordered batch of agent events it
// produces (zero, one or two), and the turn id it names.
//
// Pure functions over the notification's params; the batch builder also updates the thread
// progress (iteration counters, last token usage), which the caller holds locked. Every count
// is clamped to 32 bits and every sum saturates; nothing here fails.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex_runtime/registry.hpp"

namespace vv::codex_runtime {

// The counter key of notifications without a thread id.
inline constexpr std::string_view kUnknownThreadKey = "unknown";

// The batch of one notification; updates `progress` for "turn/started" and
// "thread/tokenUsage/updated".
std::vector<AgentEvent> notification_batch(std::string_view method, const nlohmann::json& params,
                                           const std::optional<std::string>& thread_id,
                                           ThreadProgress& progress);

// "turnId" of params when present (a present non-string counts as none, without looking
// further), else the string "id" of the object "turn".
std::optional<std::string> notification_turn_id(const nlohmann::json& params);

// Three fifths of the context window in 32 bits; 858993459 when three times it overflows.
std::uint32_t trigger_threshold(std::uint32_t window);

}  // namespace vv::codex_runtime
