// Default values of the settings members that are not plain constants.
//
// Each function returns a fresh text and never fails; any thread may call them. The
// workspace default reads the user's profile folder at call time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vv::store {

// "velmora", the provider id of the maker's LLM gateway.
std::string default_provider();
// "deepseek-v4-flash".
std::string default_model();
// The profile folder joined with "velmora"; "." stands in for an unknown profile folder.
std::string default_workspace_root();
// The same rule for a given profile folder (absent: unknown). Path bytes that are not
// valid UTF-8 become U+FFFD.
std::string workspace_root_under(const std::optional<std::filesystem::path>& profile);
// "zh".
std::string default_language();
// "balanced".
std::string default_policy_mode();
// "feishu".
std::string default_feishu_domain();
// "queue".
std::string default_im_message_mode();
// The fixed prompt of the routine project patrol.
std::string default_heartbeat_prompt();

}  // namespace vv::store
