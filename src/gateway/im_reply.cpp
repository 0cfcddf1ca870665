/*
 * Runs one IM message through a background agent run and sends the reply back through the gateway.
 * `drain_im_session_queue` holds the session's lock and feeds `process_im_message` the given
 * message, then each message queued behind it, until the queue is empty; `run_im_message_task`
 * runs just one. `process_im_message` takes a trailing `SEND_FILE:`/`SEND_IMAGE:` marker out of
 * the reply, loads that workspace file as an attachment and sends the rest as text. On failure it
 * sends a one-line error reply, unless a changed cancel count shows the run was cut short.
 */
#include "gateway/im_reply.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "async/channel.hpp"
#include "codex_runtime/background_run.hpp"
#include "gateway/gateway_manager.hpp"
#include "gateway/im_binding_store.hpp"
#include "gateway/im_outbox.hpp"
#include "gateway/im_queue_store.hpp"
#include "host/app_handle.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_read.hpp"
#include "state/app_state.hpp"
#include "store/session_store.hpp"
#include "util/event_sink.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vv::gateway {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFilePrefix = "SEND_FILE:";
constexpr std::string_view kImagePrefix = "SEND_IMAGE:";
// Counted in Unicode scalars by `take_scalars`, not in bytes.
constexpr std::size_t kReasonLimit = 280;

// The background context of every IM run names the channel and asks the agent to keep a
// `SEND_FILE:` marker with an absolute path in its final reply when a file should go back.
std::string im_instructions(std::string_view channel) {
  return "这是来自 " + std::string(channel) +
         " 的 IM 入站消息。直接处理用户目标；需要回传文件时，在最终回复中保留 SEND_FILE:绝对路径 "
         "标记。";
}

// Any language other than "zh" gets the English note.
std::string file_not_sent_note(std::string_view language) {
  return language == "zh" ? "（所请求的文件未发送。）" : "(The requested file was not sent.)";
}

struct ImReplyTarget {
  std::string recipient;
  std::optional<nlohmann::json> routing_state;
};

async::Task<ImReplyTarget> resolve_im_reply_target(const state::AppState& state,
                                                   const std::string& session_id,
                                                   const InboundMessage& message) {
  // The defaults are the message's own target and routing state; the newest binding for this
  // session and channel overrides each one separately.
  ImReplyTarget out{message.reply_target, message.routing_state};
  auto conn = co_await state.db->lock();
  auto row = db_newest_im_binding(*conn, session_id, message.channel);
  // A failed lookup and a missing binding both fall back quietly to the message's values.
  if (!row || !*row) co_return out;
  const auto& binding = **row;
  // A blank or white-space-only target in the binding keeps the message's target.
  if (!utf8::trim_white_space(binding.latest_reply_target).empty()) {
    out.recipient = binding.latest_reply_target;
  }
  if (binding.routing_state_json) {
    // Routing state that does not parse is ignored, keeping the message's own.
    auto parsed = nlohmann::json::parse(*binding.routing_state_json, nullptr, false);
    if (!parsed.is_discarded()) out.routing_state = std::move(parsed);
  }
  co_return out;
}

bool inside(const fs::path& file, const fs::path& root) {
  auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  return r == root.end() && f != file.end();
}

// The marked file as an attachment, or why it is not sent. Blocking.
std::expected<MediaAttachment, std::string> reply_attachment(const std::string& path_text,
                                                             const fs::path& workspace,
                                                             std::uint64_t limit) {
  auto checked = workspace_media_file(path_text, workspace);
  if (!checked) return std::unexpected(std::move(checked.error().text));
  const fs::path& real = *checked;
  // A file over the limit comes back as EFBIG, which is turned into the limit message below.
  auto bytes = platform::read_file(real, static_cast<std::size_t>(limit));
  if (!bytes) {
    if (bytes.error().code == EFBIG) {
      return std::unexpected("larger than the channel's limit of " + std::to_string(limit) +
                             " bytes");
    }
    return std::unexpected(bytes.error().text());
  }
  MediaAttachment media;
  // The MIME type comes from the ending of the path as the agent wrote it, not from the resolved
  // file.
  media.mime_type = mime_type_for_path(path_text);
  media.data = std::move(*bytes);
  const std::string name = fs::path(path_text).filename().string();
  // A path with no file name part gets the name "file"; invalid UTF-8 in the name is made valid.
  media.file_name = name.empty() ? "file" : utf8::to_valid(name);
  return media;
}

}  // namespace

std::expected<fs::path, MediaFileRefusal> workspace_media_file(const std::string& path_text,
                                                               const fs::path& workspace) {
  using Kind = MediaFileRefusal::Kind;
  std::error_code ec;
  // A relative path is the workspace's, not the program's working folder's.
  fs::path real = fs::canonical(workspace / fs::path(path_text), ec);
  if (ec) {
    return std::unexpected(
        MediaFileRefusal{Kind::kUnresolved, platform::os_error_text(ec.value())});
  }
  // The workspace is resolved too, so both sides are compared with symlinks resolved. Because the
  // file is resolved first, a missing file reports `kUnresolved` even when the workspace is also
  // gone.
  const fs::path root = fs::canonical(workspace, ec);
  if (ec) {
    return std::unexpected(MediaFileRefusal{Kind::kWorkspaceUnavailable,
                                            "the workspace is not available: " + ec.message()});
  }
  if (!inside(real, root)) {
    return std::unexpected(MediaFileRefusal{Kind::kOutside, "outside the workspace"});
  }
  // Directories, devices and other non-regular files are refused.
  if (!fs::is_regular_file(real, ec)) {
    return std::unexpected(MediaFileRefusal{Kind::kNotRegular, "not a regular file"});
  }
  return real;
}

namespace {

// Compared before and after a run to tell whether it was cut short; a session with no entry counts
// as 0.
async::Task<std::uint64_t> cancel_count(ImSessions& sessions, const std::string& session_id) {
  auto work = co_await sessions.work.lock();
  auto it = work->cancels.find(session_id);
  co_return it == work->cancels.end() ? 0 : it->second;
}

async::Task<void> send_reply(const state::AppState& state, const std::string& session_id,
                             const InboundMessage& message, std::string content,
                             std::optional<MediaAttachment> media, bool is_error) {
  // The target is resolved after the run, so a binding that changed during the run is the one
  // used.
  auto target = co_await resolve_im_reply_target(state, session_id, message);
  OutboundMessage out{message.channel,    target.recipient, std::move(content),
                      message.message_id, std::move(media), std::move(target.routing_state)};
  if (!is_error) {
    log::info(kImTarget, "Sending IM reply via channel=" + message.channel + " recipient=" +
                             out.recipient + " len=" + std::to_string(out.content.size()));
  }
  // A send failure is logged in both modes and never returned to the caller.
  auto sent = co_await gateway_send_kept(state, out);
  if (sent) {
    if (!is_error) log::info(kImTarget, "IM reply sent successfully via " + message.channel);
  } else {
    log::warn(kImTarget, std::string(is_error ? "Failed to send IM execution error via "
                                              : "Failed to send IM reply via ") +
                             message.channel + ": " + sent.error().text());
  }
}

// Forgets the message's queued row once the run's child reports that its turn started: a
// restart before that runs the message again, one after it does not.
async::Task<void> forget_once_turn_started(std::shared_ptr<store::MainConnection> db,
                                           std::int64_t row,
                                           async::Receiver<nlohmann::json> events) {
  // If the sender closes without a `turn.started` event, the loop ends and the row is left for the
  // drain to forget.
  while (auto event = co_await events.recv()) {
    if (event->is_object() && event->value("type", "") == "turn.started") {
      std::vector<std::int64_t> rows{row};
      co_await forget_queued_im_messages(*db, std::move(rows));
      co_return;
    }
  }
}

async::Task<void> process_guarded(std::shared_ptr<state::AppState> state,
                                  std::shared_ptr<ImSessions> sessions, std::string session_id,
                                  InboundMessage message) {
  try {
    co_await process_im_message(state, sessions, session_id, std::move(message));
  } catch (const boost::system::system_error&) {
    // Checked before `std::exception`, from which it derives, so that stopping the task
    // propagates. Any other exception is logged and swallowed, so the drain goes on to the next
    // message.
    throw;  // the runtime is stopping this task
  } catch (const std::exception& e) {
    log::warn(kImTarget, "IM message of session " + session_id + " failed: " + e.what());
  }
}

}  // namespace

// Splits on `\n`, drops a trailing `\r` and scans from the last line up for a trimmed line
// starting with a prefix and followed by a non-empty path. That line is removed, and the other
// lines are rejoined and trimmed. For example, "Done\nSEND_FILE: /w/a.pdf" gives text "Done" and
// path "/w/a.pdf". With no marker the reply comes back unchanged with no path.
SendMarker extract_send_marker(std::string_view reply) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < reply.size();) {
    std::size_t end = reply.find('\n', start);
    std::string_view line = reply.substr(start, end == std::string_view::npos ? end : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // A final `\n` adds no empty last line, because the loop stops once `start` reaches the size.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // `i-- > 0` counts down from the last line without wrapping below zero.
  for (std::size_t i = lines.size(); i-- > 0;) {
    const auto trimmed = utf8::trim_white_space(lines[i]);
    std::string_view rest;
    if (trimmed.starts_with(kImagePrefix)) {
      rest = trimmed.substr(kImagePrefix.size());
    } else if (trimmed.starts_with(kFilePrefix)) {
      rest = trimmed.substr(kFilePrefix.size());
    } else {
      continue;
    }
    const auto path = utf8::trim_white_space(rest);
    if (path.empty()) continue;
    log::info(kImTarget, "extract_send_marker: found marker at line " + std::to_string(i) +
                             ", path=" + std::string(path));
    std::string text;
    bool first = true;
    // Every other line is kept, including further marker lines, so only one file is sent per
    // reply.
    for (std::size_t j = 0; j < lines.size(); ++j) {
      if (j == i) continue;
      if (!first) text += '\n';
      text += lines[j];
      first = false;
    }
    return {std::string(utf8::trim_white_space(text)), std::string(path)};
  }
  return {std::string(reply), std::nullopt};
}

std::string mime_type_for_path(std::string_view path) {
  // The match ignores case, so ".JPG" gives image/jpeg; an unknown ending falls through to
  // application/octet-stream.
  const std::string lower = utf8::to_lower(path);
  struct Row {
    std::string_view ending;
    std::string_view mime;
  };
  static constexpr Row kRows[] = {
      {".png", "image/png"},   {".gif", "image/gif"},   {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"}, {".webp", "image/webp"}, {".pdf", "application/pdf"},
      {".mp4", "video/mp4"},
  };
  for (const auto& row : kRows) {
    if (lower.ends_with(row.ending)) return std::string(row.mime);
  }
  return "application/octet-stream";
}

std::string im_error_reply(std::string_view language, std::string_view error) {
  std::string flat(error);
  // Line breaks become spaces so the reason stays on one line before being cut to `kReasonLimit`
  // scalars.
  std::replace(flat.begin(), flat.end(), '\r', ' ');
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  const std::string reason(utf8::take_scalars(flat, kReasonLimit));
  return (language == "zh" ? "Ondrelle暂时无法完成这条消息。原因：" + reason
                           : "Ondrelle could not complete this message. Reason: " + reason);
}

async::Task<void> process_im_message(std::shared_ptr<state::AppState> state,
                                     std::shared_ptr<ImSessions> sessions, std::string session_id,
                                     InboundMessage message) {
  // Read before the run starts, so a cancel during the run shows as a different count after it.
  const std::uint64_t cancels_before = co_await cancel_count(*sessions, session_id);
  codex_runtime::BackgroundRunOptions options;
  if (message.media) {
    options.attachment =
        codex_runtime::InboundAttachment{message.media->mime_type, message.media->url,
                                         message.media->data, message.media->file_name};
  }
  options.title = message.sender_name;
  options.source = "im:" + message.channel;
  options.background_context = im_instructions(message.channel);
  options.stored_user_message_id = message.stored_message_id;
  // Only a message with a stored row gets the watcher, and only when an app handle exists. The
  // sender goes into the run options so the run's events reach `forget_once_turn_started`.
  if (message.queued_row && state->app_handle) {
    auto [sender, receiver] = async::make_channel<nlohmann::json>();
    options.events_sender = std::move(sender);
    async::spawn_detached(
        state->app_handle->runtime(),
        forget_once_turn_started(state->db, *message.queued_row, std::move(receiver)));
  }
  auto run = co_await codex_runtime::run_background_agent(state, session_id, message.text,
                                                          message.channel, std::move(options));

  // Settings are read after the run, so a change made during the run applies to this reply.
  std::string language;
  std::string workspace;
  {
    auto settings = co_await state->settings->lock();
    language = settings->language;
    workspace = settings->workspace_root;
  }

  if (run) {
    auto marker = extract_send_marker(run->text);
    std::optional<MediaAttachment> media;
    std::string text = std::move(marker.text);
    if (marker.path) {
      // The blocking pool is used because resolving the path and reading the file block. The
      // lambda captures by reference, which holds because the call is awaited here.
      const std::uint64_t limit = co_await state->gateway->media_limit(message.channel);
      auto loaded = co_await async::run_blocking(
          [&] { return reply_attachment(*marker.path, workspace, limit); });
      if (loaded) {
        log::info(kImTarget, "extract_send_marker: read " + std::to_string(loaded->data->size()) +
                                 " bytes from '" + *marker.path + "', mime=" + loaded->mime_type);
        media = std::move(*loaded);
      } else {
        log::warn(kImTarget, "extract_send_marker: failed to read file '" + *marker.path +
                                 "': " + loaded.error());
        // The note follows a blank line, or stands alone when the text is empty.
        text += (text.empty() ? "" : "\n\n") + file_not_sent_note(language);
      }
    }
    co_await send_reply(*state, session_id, message, std::move(text), std::move(media), false);
    co_return;
  }

  const std::string failure = run.error().text();
  log::warn(kImTarget, "codex exec returned error for " + session_id + ": " + failure);
  if (co_await cancel_count(*sessions, session_id) != cancels_before) {
    // Cut short by a newer message or a cancel command: the run itself has ended the turn.
    co_return;
  }
  const std::string reply = im_error_reply(language, failure);
  co_await send_reply(*state, session_id, message, reply, std::nullopt, true);
  {
    // The error reply is also appended to the session as an assistant message; the append and
    // status results are ignored.
    auto conn = co_await state->db->lock();
    (void)store::db_append_message(*conn, session_id, "assistant", reply, std::nullopt,
                                   std::nullopt, std::nullopt);
    // A run refused because another turn holds the session leaves that turn's status alone.
    if (run.error().kind() != codex_runtime::CodexServiceError::Kind::kTurnAlreadyActive) {
      (void)store::db_set_session_status(*conn, session_id, "idle");
    }
  }
  if (state->app_handle) (void)store::emit_im_session_done(state->app_handle->events(), session_id);
}

async::Task<void> drain_im_session_queue(std::shared_ptr<state::AppState> state,
                                         std::shared_ptr<ImSessions> sessions,
                                         std::string session_id, InboundMessage first) {
  // Held for the whole drain, so a session runs one message at a time.
  auto held = co_await sessions->session_lock(session_id);
  log::info(kImTarget, "IM session lock acquired for " + session_id);
  InboundMessage current = std::move(first);
  for (;;) {
    // The row goes once the run's turn has started (process_im_message), and at the latest
    // now that the run is over: a run that failed before its turn began is not run again.
    const std::optional<std::int64_t> row = current.queued_row;
    co_await process_guarded(state, sessions, session_id, std::move(current));
    if (row) {
      std::vector<std::int64_t> rows{*row};
      // Deleting a row already forgotten at turn start matches nothing and is harmless.
      co_await forget_queued_im_messages(*state->db, std::move(rows));
    }
    {
      auto work = co_await sessions->work.lock();
      auto it = work->queues.find(session_id);
      if (it == work->queues.end() || it->second.empty()) {
        // Decided under the lock that queues new messages: nothing can be left behind.
        work->busy.erase(session_id);
        work.unlock();
        log::info(kImTarget, "IM session queue drained for " + session_id);
        co_return;
      }
      // Taken from the queue under the same lock that decides whether the drain ends.
      current = std::move(it->second.front());
      it->second.pop_front();
    }
    log::info(kImTarget, "Processing queued message for session " + session_id);
    if (state->app_handle) {
      (void)state->app_handle->events().emit("im_session_updated", nlohmann::json(session_id));
    }
  }
}

async::Task<void> run_im_message_task(std::shared_ptr<state::AppState> state,
                                      std::shared_ptr<ImSessions> sessions, std::string session_id,
                                      InboundMessage message) {
  // Unlike the drain, this touches neither the session's queue nor its busy mark.
  auto held = co_await sessions->session_lock(session_id);
  log::info(kImTarget, "IM session lock acquired for " + session_id);
  co_await process_guarded(state, sessions, session_id, std::move(message));
}

}  // namespace vv::gateway
