// Files the agent shares with the phone during a phone task.
//
// The agent runtime's MCP host asks for a file by writing "<uuid>.request.json" into the task
// run's request folder; the server takes it by renaming it to "<uuid>.processing.json",
// registers the file as an attachment of the task on the relay, uploads its bytes, saves the
// local attachment record and publishes "<uuid>.response.json" through "<uuid>.reply.tmp" and
// a rename. The two sides meet only through whole-file renames, so neither reads a half-written
// file. One request is served at a time, in name order.
#pragma once

#include <atomic>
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
  // Set by the task run when it ends: the server stops before its next scan, and an upload in
  // flight is cut off. Null: the server ends only with its folder.
  std::shared_ptr<std::atomic<bool>> stop;
};

// Scans and serves the request folder until `stop` is set, or the folder can no longer be
// listed (the run's clean-up deletes it). A scan that finds no request is followed by a pause
// of 200 ms on the account state's clock. Never logs the folder's path (its name is the run's
// capability token).
[[nodiscard]] async::Task<void> serve_file_share_requests(FileShareServer server);

// Publishes the answer of the request whose processing file is `processing` ("<id>.reply.tmp",
// mode 0600, renamed onto "<id>.response.json") and removes that file. Fails with "Invalid
// mobile file request", "Cannot encode file share result", "Cannot write file share result"
// or "Cannot publish file share result"; the processing file then stays. Blocking file work.
[[nodiscard]] std::expected<void, MobileBridgeError> write_file_share_result(
    const std::filesystem::path& processing, const nlohmann::json& answer);

// Streams the record's file (4 KiB reads, never held whole) to the relay's upload address of
// the attachment with the relay's headers: 15 s to connect, 600 s in all, no redirect. The
// file is opened below the workspace root (anywhere with `allow_outside_workspace`) without
// following a link on any component ("Attachment file is unavailable" otherwise), and must
// still have the record's size, modification time and hash, what is sent included ("Attachment
// file changed"). A
// non-2xx answer fails with kRelayStatus: "Relay upload HTTP <status>: " + the first 200
// characters of its body; a transport failure with "Relay upload failed: " + the client's
// text. `stop` (when given) cuts the upload off.
[[nodiscard]] async::Task<std::expected<void, MobileBridgeError>> upload_attachment_to_relay(
    account::AccountState& account, std::string attachment_id, PreparedAttachment record,
    std::string workspace_root, bool allow_outside_workspace,
    std::shared_ptr<std::atomic<bool>> stop = nullptr);

}  // namespace vv::mobile_bridge
