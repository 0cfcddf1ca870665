// The parameters of a new runtime thread ("thread/start", and "thread/resume" of a stored one)
// and the base developer instructions that tell the agent which provider and model its turn
// was configured with.
//
// Pure functions over values the caller has already validated (the provider and model by the
// provider resolution, the indices by `thread_indices`); any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "codex_runtime/turn_context.hpp"

namespace vv::codex_runtime {

// Rows of the approval table ("untrusted", "on-request", "never") and of the sandbox table
// ("read-only", "workspace-write", "danger-full-access").
struct ThreadIndices {
  std::uint8_t approval = 1;
  std::uint8_t sandbox = 1;
  bool operator==(const ThreadIndices&) const = default;
};

struct ThreadSettings {
  std::string workspace;
  std::string provider_id;
  std::string model_id;
  std::optional<std::string> developer_instructions;
  ThreadIndices indices;
};

// Restricted turns are read-only whatever the outside-workspace setting says.
ThreadIndices thread_indices(PermissionLevel level, bool allow_outside_workspace);

// The level of a turn that names no permission mode: default when the settings ask to confirm
// shell commands or file writes, full access otherwise.
PermissionLevel default_permission_level(bool confirm_shell_commands, bool confirm_file_writes);

std::string_view approval_policy_text(std::uint8_t index);
std::string_view sandbox_mode_text(std::uint8_t index);

// The "thread/start" parameters; "developerInstructions" is null when there are none.
nlohmann::json build_thread_params(const ThreadSettings& settings);

// The "thread/resume" parameters: "threadId" and the start members without "ephemeral" and
// "threadSource".
nlohmann::json build_thread_resume_params(std::string_view thread_id,
                                          const ThreadSettings& settings);

// The persona paragraph naming the provider and the model, each written as a JSON string.
std::string base_developer_instructions(std::string_view provider_id, std::string_view model_id);

}  // namespace vv::codex_runtime
