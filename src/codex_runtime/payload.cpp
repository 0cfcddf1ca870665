/*
 * Reads typed fields out of app-server JSON without throwing: each accessor checks the value's
 * type and falls back to nothing or 0. The higher-level readers build on them to map runtime item
 * types to tool names and plan steps to stored plan items. Only the market provenance reader
 * touches the file system.
 */
#include "codex_runtime/payload.hpp"

#include "platform/file_read.hpp"
#include "util/json/decoder.hpp"

namespace vv::codex_runtime {

// Items that lack a string id or type, or have any other type, are not tool calls, so callers emit
// no tool events for them. An MCP call without a tool name is named mcp_tool.
std::optional<ToolIdentity> item_tool_identity(const nlohmann::json& item) {
  auto id = json_str_field(item, "id");
  auto type = json_str_field(item, "type");
  if (!id || !type) return std::nullopt;
  std::string name;
  if (*type == "webSearch") {
    name = "web_search";
  } else if (*type == "fileChange") {
    name = "apply_patch";
  } else if (*type == "mcpToolCall") {
    name = json_str_field(item, "tool").value_or("mcp_tool");
  } else if (*type == "commandExecution") {
    name = "shell";
  } else {
    return std::nullopt;
  }
  return ToolIdentity{std::move(*id), std::move(name)};
}

std::optional<store::PlanItem> plan_item_from_step(const nlohmann::json& step,
                                                   std::size_t position) {
  auto text = json_str_field(step, "step");
  if (!text) return std::nullopt;
  store::PlanItem item;
  item.id = "step-" + std::to_string(position);
  item.content = std::move(*text);
  auto status = json_str_field(step, "status");
  // Comparing the optional with a literal is false when status is absent, so missing and unknown
  // statuses both land on pending.
  if (status == "completed") {
    item.status = "completed";
  } else if (status == "inProgress") {
    item.status = "in_progress";
  } else {
    item.status = "pending";
  }
  return item;
}

std::string json_value_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  // The replace handler swaps invalid UTF-8 for U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> json_str_field(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::uint32_t json_u32_field(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return 0;
  auto it = value.find(key);
  if (it == value.end()) return 0;
  // For example, 5000000000 gives 4294967295, -3 gives 0, and 12.5 or "12" gives 0.
  if (it->is_number_unsigned()) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(it->get<std::uint64_t>(), 4294967295u));
  }
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v < 0) return 0;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(v, 4294967295));
  }
  return 0;
}

MarketProvenance read_market_provenance(const std::filesystem::path& skill_dir) {
  auto text = platform::read_file(skill_dir / ".velmora-market.json");
  if (!text) return {};
  auto parsed = vv::json::parse(*text);
  if (!parsed) return {};
  return MarketProvenance{json_str_field(*parsed, "id"), json_str_field(*parsed, "version")};
}

}  // namespace vv::codex_runtime
