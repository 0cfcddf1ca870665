// Small readers of runtime notification payloads, and the market provenance of a skill.
//
// Pure functions; none fails or keeps state; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "store/records/chat_records.hpp"

namespace vv::codex_runtime {

struct ToolIdentity {
  std::string id;
  std::string name;
  bool operator==(const ToolIdentity&) const = default;
};

// The (id, tool name) of a runtime item, or nothing for an item that is no tool call.
std::optional<ToolIdentity> item_tool_identity(const nlohmann::json& item);

// One element of a plan at position `position` (counted from 1 over every element).
std::optional<store::PlanItem> plan_item_from_step(const nlohmann::json& step,
                                                   std::size_t position);

// A string's text; any other value's compact JSON text.
std::string json_value_text(const nlohmann::json& value);

std::optional<std::string> json_str_field(const nlohmann::json& value, std::string_view key);

// A non-negative integer member capped at 4294967295; 0 in every other case.
std::uint32_t json_u32_field(const nlohmann::json& value, std::string_view key);

struct MarketProvenance {
  std::optional<std::string> id;
  std::optional<std::string> version;
  bool operator==(const MarketProvenance&) const = default;
};

// Reads ".velmora-market.json" in the skill folder; unreadable or unparsable gives nothing.
MarketProvenance read_market_provenance(const std::filesystem::path& skill_dir);

}  // namespace vv::codex_runtime
