// Files the agent shares with the phone during a phone task.
//
// The agent runtime's MCP host asks for a file by writing "<uuid>.request.json" into the task
// run's request folder; the server takes it by renaming it to "<uuid>.processing.json",
// registers the file as an attachment of the task on the relay, uploads its bytes, saves the
// local attachment record and publishes "<uuid>.response.json" through "<uuid>.reply.tmp" and
// a rename. The two sides meet only through whole-file renames, so neither reads a half-written
// file. One request is served at a time, in name order.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "account/account_state.hpp"
#include "async/task.hpp"
#include "mobile_bridge/attachment_registry.hpp"
#include "mobile_bridge/mobile_bridge_error.hpp"
#include "state/app_state.hpp"

namespace vv::mobile_bridge {

struct FileShareServer {
  std::shared_ptr<account::AccountState> account;
  std::shared_ptr<state::AppState> state;
  std::filesystem::path data_dir;     // the application data folder
  std::filesystem::path request_dir;  // "mobile_share_requests/<token>" inside it
  std::string task_id;
  std::string lease_token;
  std::string workspace_root;
  bool allow_outside_workspace = false;
};

// Scans and serves the request folder until the task run stops the task, or the folder can no
// longer be listed.
[[nodiscard]] async::Task<void> serve_file_share_requests(FileShareServer server);

// Publishes the answer of the request whose processing file is `processing` and removes that
// file. Blocking file work.
[[nodiscard]] std::expected<void, MobileBridgeError> write_file_share_result(
    const std::filesystem::path& processing, const nlohmann::json& answer);

// Streams the record's file to the relay's upload address of the attachment.
[[nodiscard]] async::Task<std::expected<void, MobileBridgeError>> upload_attachment_to_relay(
    account::AccountState& account, std::string attachment_id, PreparedAttachment record);

}  // namespace vv::mobile_bridge
