/*
 * Turns the attachments and options of one chat message into a `TurnRequest` and the context JSON
 * stored with that message. `prepare_turn_request` runs `prepare_turn_attachments` on the blocking
 * pool, which names each attachment with `attachment_name` and places it through `prepare_one`. A
 * dropped file already inside the workspace is used where it is; any other file, and any decoded
 * data, is written as a fresh uuid-prefixed file in the session's attachments folder. The placed
 * attachments then feed both the turn text and the context JSON. The developer instructions get
 * the self-improvement paragraph only when that skill row is enabled in the database.
 */
#include "chat/turn_input.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "codex_runtime/thread_params.hpp"
#include "platform/fd_io.hpp"
#include "platform/unique_fd.hpp"
#include "skills/skill_rows.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::chat {
namespace {

namespace fs = std::filesystem;

// Appended by `developer_instructions` when `self_improvement_enabled` is true; the leading
// newline starts it on a line of its own after the base text.
constexpr std::string_view kSelfImprovementText =
    "\n已启用 self-improvement-codex：用户纠正了长期偏好，或非显而易见的问题已修复并验证时，"
    "先调用 Tormalind MCP memory_search 去重；仅在确有新且持久的教训时调用 memory_append。"
    "不要建立 .learnings 等第二记忆库，不要保存密钥或一次性任务进度。"
    "只有工具确认写入后才向用户报告已记住。";

bool blank(std::string_view text) {
  // The text is made valid UTF-8 first, so text holding only invalid bytes or white space counts
  // as blank.
  return utf8::trim_white_space(utf8::to_valid(text)).empty();
}

std::string os_error(int code) {
  return std::error_code(code, std::system_category()).message();
}

std::string in_quotes(std::string_view name) {
  return "“" + std::string(name) + "”";
}

std::string_view default_name(std::string_view media_type) {
  struct Default {
    std::string_view media_type;
    std::string_view name;
  };
  static constexpr Default kDefaults[] = {{"application/pdf", "attachment.pdf"},
                                          {"image/jpeg", "attachment.jpg"},
                                          {"image/png", "attachment.png"}};
  for (const auto& d : kDefaults) {
    if (d.media_type == media_type) return d.name;
  }
  // Only three media types have a default of their own; any other media type, an empty one
  // included, gets this name.
  return "attachment.bin";
}

// Whether `path` lies below `folder` (both canonical).
bool inside(const fs::path& path, const fs::path& folder) {
  // Compares whole path components, not characters. With folder "/w", "/w/a" is inside, while "/w"
  // itself and "/wx/a" are not: the path must match every folder component and still have one left
  // over.
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end() && p != path.end();
}

// The session's attachments folder, made when missing; it must resolve inside the workspace.
ChatResult<fs::path> attachments_folder(const fs::path& workspace, std::string_view session_id) {
  const fs::path folder = codex_runtime::workspace_attachment_path(workspace, session_id);
  std::error_code ec;
  // The folder is made before it is resolved, because canonical fails on a path that does not
  // exist. Resolving afterwards catches a folder that leads outside the workspace through a
  // symbolic link.
  fs::create_directories(folder, ec);
  if (ec) return chat_fail(ec.message());
  fs::path resolved = fs::canonical(folder, ec);
  if (ec) return chat_fail(ec.message());
  if (!inside(resolved, workspace)) {
    return chat_fail("附件目录不在工作区内：" + utf8::to_valid(folder.native()));
  }
  return resolved;
}

// Creates `target` (never an existing file or link) and fills it from `fill`, which writes to
// the descriptor and answers 0 or an errno value. A file left half written is removed.
template <class Fill>
int write_new_file(const fs::path& target, Fill&& fill) {
  // O_EXCL with O_NOFOLLOW makes open fail when anything, a link included, already sits at
  // `target`, so nothing existing is overwritten. Mode 0600 leaves the file readable by its owner
  // only.
  platform::UniqueFd fd(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return errno;
  int failed = fill(fd.get());
  // Data is flushed to disk before success is reported; a failed fsync counts like a failed write.
  if (failed == 0 && ::fsync(fd.get()) != 0) failed = errno;
  if (failed != 0) {
    // The descriptor is closed before the partial file is unlinked.
    fd.reset();
    ::unlink(target.c_str());
  }
  return failed;
}

int copy_from(const fs::path& source, int out) {
  platform::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return errno;
  char buffer[64 * 1024];
  for (;;) {
    // Reads 64 KiB at a time until read answers 0 bytes, which ends the copy with success. Any
    // read or write error is returned as its errno value.
    auto n = platform::read_fd(in.get(), buffer);
    if (!n) return n.error();
    if (*n == 0) return 0;
    if (int failed = platform::write_fd_all(out, std::string_view(buffer, *n))) return failed;
  }
}

// The Base64 text of `data`: everything after the first "," of a data URL.
std::string_view base64_payload(std::string_view data) {
  // Text without the "data:" prefix is taken as bare Base64. For "data:image/png;base64,iVBO" the
  // payload is "iVBO"; only the first comma counts.
  if (data.starts_with("data:")) {
    auto comma = data.find(',');
    if (comma != std::string_view::npos && comma >= 5) return data.substr(comma + 1);
  }
  return data;
}

ChatResult<TurnAttachment> prepare_one(const LegacyChatAttachment& input, const fs::path& workspace,
                                       std::string_view session_id) {
  // The name is settled first, so an invalid name fails before the workspace is created or
  // touched.
  auto name = attachment_name(input);
  if (!name) return std::unexpected(std::move(name.error()));

  std::error_code ec;
  fs::create_directories(workspace, ec);
  if (ec) return chat_fail(ec.message());
  const fs::path root = fs::canonical(workspace, ec);
  if (ec) return chat_fail("无法准备工作区：" + ec.message());

  fs::path placed;
  // A blank path counts as no path, so such an attachment falls through to its data.
  if (input.path && !blank(*input.path)) {
    // canonical follows links, so the file used or copied is the link's target. A link inside the
    // workspace that points outside it is therefore copied, not used in place.
    const fs::path source = fs::canonical(fs::path(*input.path), ec);
    if (ec) return chat_fail("无法读取已拖入的附件" + in_quotes(*name) + "：" + ec.message());
    if (!fs::is_regular_file(source, ec)) {
      return chat_fail("已拖入的附件" + in_quotes(*name) + "不是可读取的文件");
    }
    if (inside(source, root)) {
      placed = source;
    } else {
      auto folder = attachments_folder(root, session_id);
      if (!folder) return std::unexpected(std::move(folder.error()));
      // The uuid prefix keeps two attachments with the same name apart. `name` is a single
      // component, so the new file stays in the folder.
      placed = *folder / (new_uuid_v4() + "-" + *name);
      if (int failed = write_new_file(placed, [&](int fd) { return copy_from(source, fd); })) {
        return chat_fail("无法复制已拖入的附件" + in_quotes(*name) + "到工作区：" +
                         os_error(failed));
      }
    }
  } else if (!input.data) {
    return chat_fail("附件" + in_quotes(*name) + "缺少本地路径或文件数据");
  } else {
    auto folder = attachments_folder(root, session_id);
    if (!folder) return std::unexpected(std::move(folder.error()));
    placed = *folder / (new_uuid_v4() + "-" + *name);
    // Decoding happens before the file is opened, so bad Base64 leaves no empty file behind.
    auto bytes = base64::decode_standard(base64_payload(*input.data));
    if (!bytes) return chat_fail("附件 Base64 解码失败：" + bytes.error());
    if (int failed =
            write_new_file(placed, [&](int fd) { return platform::write_fd_all(fd, *bytes); })) {
      return chat_fail("附件写入失败：" + os_error(failed));
    }
  }
  return TurnAttachment{utf8::to_valid(placed.native()), *name, input.media_type};
}

}  // namespace

ChatResult<std::string> attachment_name(const LegacyChatAttachment& input) {
  if (!input.filename || blank(*input.filename)) {
    return std::string(default_name(input.media_type));
  }
  std::string_view given = *input.filename;
  std::string_view last = given;
  while (last.ends_with('/')) last.remove_suffix(1);
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) {
    last = last.substr(slash + 1);
  }
  // Names like these would not stay a single file name inside the attachments folder, or could not
  // be passed to open.
  if (last.empty() || last == "." || last == ".." || last.find('\0') != std::string_view::npos) {
    return chat_fail("附件名称无效：" + in_quotes(utf8::to_valid(given)));
  }
  // A last component of only white space, as in "dir/ ", falls back to the media type's default
  // name.
  if (blank(last)) return std::string(default_name(input.media_type));
  return std::string(last);
}

ChatResult<std::vector<TurnAttachment>> prepare_turn_attachments(
    const std::vector<LegacyChatAttachment>& attachments, const fs::path& workspace,
    std::string_view session_id) {
  std::vector<TurnAttachment> prepared;
  prepared.reserve(attachments.size());
  // Attachments are handled in input order; the first error is returned unchanged.
  for (const auto& input : attachments) {
    auto one = prepare_one(input, workspace, session_id);
    if (!one) return std::unexpected(std::move(one.error()));
    prepared.push_back(std::move(*one));
  }
  return prepared;
}

std::string developer_instructions(std::string_view provider_id, std::string_view model,
                                   bool self_improvement,
                                   const std::optional<std::string>& persona_zir_id) {
  std::string text = codex_runtime::base_developer_instructions(provider_id, model);
  if (self_improvement) text += kSelfImprovementText;
  // The persona id is inserted verbatim.
  if (persona_zir_id && !blank(*persona_zir_id)) {
    text += "\n当前用户选择的人员/角色 ID 是 " + *persona_zir_id +
            "。在 Tormalind MCP 人员能力可用时读取其职责并按该角色执行。";
  }
  return text;
}

bool self_improvement_enabled(store::Connection& conn) {
  auto row = skills::select_skill_by_id(conn, kSelfImprovementSkill);
  // `row` holds the look-up result and `*row` whether a row was found; both must hold before
  // `enabled` is read.
  return row && *row && (*row)->enabled;
}

async::Task<ChatResult<PreparedTurn>> prepare_turn_request(const state::AppState& state,
                                                           TurnInputs inputs) {
  // File copies and writes go to the blocking pool.
  auto attachments = co_await async::run_blocking([&] {
    return prepare_turn_attachments(inputs.attachments, fs::path(inputs.workspace),
                                    inputs.session_id);
  });
  if (!attachments) co_return std::unexpected(std::move(attachments.error()));

  const auto user_context = codex_runtime::context_annotations(inputs.user_context);
  auto comments = codex_runtime::parse_comment_contexts(inputs.comment_contexts);
  // Comment contexts are parsed only after the attachments are placed, so a refused context still
  // leaves those files on disk.
  if (!comments) co_return chat_fail(std::move(comments.error()));

  PreparedTurn prepared;
  prepared.context_json =
      codex_runtime::build_turn_context_json(user_context, *comments, *attachments);
  bool self_improvement = false;
  {
    // The lock lives only for this block and is released before the request is built.
    auto conn = co_await state.db->lock();
    self_improvement = self_improvement_enabled(*conn);
  }
  TurnRequest& request = prepared.request;
  request.text = codex_runtime::compose_turn_text(inputs.content, inputs.explicit_skills,
                                                  user_context, *comments, *attachments);
  request.workspace = std::move(inputs.workspace);
  request.provider_id = std::move(inputs.provider_id);
  request.model = std::move(inputs.model);
  request.attachments = std::move(*attachments);
  // `provider_id` and `model` are read from the request, since the inputs' strings were already
  // moved there.
  request.developer_instructions = developer_instructions(request.provider_id, request.model,
                                                          self_improvement, inputs.persona_zir_id);
  request.confirm_shell_commands = inputs.confirm_shell_commands;
  request.confirm_file_writes = inputs.confirm_file_writes;
  request.confirm_mcp_tool_calls = inputs.confirm_mcp_tool_calls;
  request.permission = inputs.permission;
  request.sandbox =
      codex_runtime::thread_indices(inputs.permission, inputs.allow_outside_workspace).sandbox;
  co_return prepared;
}

}  // namespace vv::chat
