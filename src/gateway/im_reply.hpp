// The agent run of one IM message and its reply to the conversation.
//
// Runs of a session happen under its IM session lock. A run goes through
// `run_background_agent` (which stores the reply, returns the session to idle and announces
// "im_session_done"); the reply goes back through the gateway with the file the agent named
// on a last "SEND_FILE:" / "SEND_IMAGE:" line, when that file is a regular file inside the
// workspace the run worked in and within the channel's media limit. Otherwise the reply says
// the file was not sent. A failed run answers a short error reply, stores it and ends the
// session's running state, unless the run was cut short on purpose (a newer message in
// interrupt mode, a cancel command), which answers nothing.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/mutex.hpp"
#include "async/task.hpp"
#include "gateway/channel.hpp"
#include "gateway/im_sessions.hpp"

namespace vv::state {
struct AppState;
}

namespace vv::gateway {

inline constexpr std::string_view kImTarget = "ondrelle_tormalind_lib::im";

struct SendMarker {
  std::string text;
  std::optional<std::string> path;
};

// The lowest line that, trimmed, starts with "SEND_IMAGE:" or "SEND_FILE:" and names a path
// gives the path; the other lines, joined and trimmed, are the text. Without one the reply
// comes back exactly as given.
SendMarker extract_send_marker(std::string_view reply);

std::string mime_type_for_path(std::string_view path);

// Why a file named for sending is refused.
struct MediaFileRefusal {
  enum class Kind {
    kUnresolved,            // the path cannot be resolved (missing, unreadable folder)
    kWorkspaceUnavailable,  // the workspace itself cannot be resolved
    kOutside,               // outside the workspace, links resolved first
    kNotRegular,            // a folder, device or pipe
  };
  Kind kind;
  std::string text;  // the system's text for kUnresolved, else a short reason
};

// The file `path_text` names (a relative one inside `workspace`), with every link and ".."
// resolved, when it is a regular file inside `workspace`: the one rule for files the agent
// asks to send. Blocking.
[[nodiscard]] std::expected<std::filesystem::path, MediaFileRefusal> workspace_media_file(
    const std::string& path_text, const std::filesystem::path& workspace);

// "Ondrelle could not complete this message. Reason: " (or the Chinese form for "zh") and the
// error on one line, cut to 280 characters.
std::string im_error_reply(std::string_view language, std::string_view error);

// Queue mode: runs `first`, then every message queued for the session, and lets go of the
// busy mark under the same lock that queues new messages.
[[nodiscard]] async::Task<void> drain_im_session_queue(std::shared_ptr<state::AppState> state,
                                                       std::shared_ptr<ImSessions> sessions,
                                                       std::string session_id,
                                                       InboundMessage first);

// Interrupt mode: runs the message once the session's earlier run has let go.
[[nodiscard]] async::Task<void> run_im_message_task(std::shared_ptr<state::AppState> state,
                                                    std::shared_ptr<ImSessions> sessions,
                                                    std::string session_id, InboundMessage message);

// One run and its reply; every failure is handled inside.
[[nodiscard]] async::Task<void> process_im_message(std::shared_ptr<state::AppState> state,
                                                   std::shared_ptr<ImSessions> sessions,
                                                   std::string session_id, InboundMessage message);

}  // namespace vv::gateway
