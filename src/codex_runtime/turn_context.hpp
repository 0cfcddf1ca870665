// What a chat message carries besides its text, checked and turned into two results: the
// context JSON stored on the user's message row (`messages.context_json`) and the turn text
// sent to the runtime, with the extra material in tagged blocks ahead of the user's words.
//
// The user context and the comment contexts come from the front end and are checked against
// fixed limits here; a user context that fails is dropped silently, comment contexts that
// fail refuse the send with a user-facing text. JSON objects built here are written compactly
// with their members in ascending byte order. Pure functions apart from
// `store_user_message_context`, which takes the main connection its caller has locked; any
// thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.hpp"

namespace vv::codex_runtime {

// How far a turn may act without asking: 0 restricted, 1 default, 2 full access.
enum class PermissionLevel : std::uint8_t { kRestricted = 0, kDefault = 1, kFullAccess = 2 };

// One file attached to a turn.
struct ExecAttachment {
  std::string path;  // full local path
  std::string name;  // as shown to the user and the agent
  std::string mime_type;
  bool operator==(const ExecAttachment&) const = default;
};

inline constexpr std::size_t kMaxCommentContexts = 20;
inline constexpr std::size_t kMaxContextBytes = 16384;

// "full" and "full_access" give full access, "restricted" restricted, anything else default
// (exact, case-sensitive).
PermissionLevel parse_permission_mode(std::string_view mode);

// <workspace>/.tormalind/attachments/<session part>, the session part being the id with every
// character other than an ASCII letter, digit or "-" replaced by "_".
std::filesystem::path workspace_attachment_path(const std::filesystem::path& workspace,
                                                std::string_view session_id);

// The user context (an array of annotation objects, or an object whose `annotations` member
// is one) re-serialized compactly when it is within every limit; nothing otherwise.
std::optional<std::string> context_annotations(const std::optional<std::string>& user_context);

// The comment contexts checked and serialized compactly; nothing for none. The error is the
// text shown to the user.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> parse_comment_contexts(
    const std::optional<std::vector<nlohmann::json>>& comments);

// The context JSON stored with the user message: the two texts (as `userContext` and
// `annotations` when both are given, the one text unchanged when alone) plus the
// `attachments`. Nothing when there is nothing to store or the texts cannot be combined.
std::optional<std::string> build_turn_context_json(const std::optional<std::string>& user_context,
                                                   const std::optional<std::string>& annotations,
                                                   const std::vector<ExecAttachment>& attachments);

// Stores the user message with its context (a new row), or with `update_existing` puts the
// context on the session's newest message, which must be the same user message. The error is
// the text shown to the user; nothing is changed on failure.
[[nodiscard]] std::expected<void, std::string> store_user_message_context(
    store::Connection& conn, std::string_view session_id, std::string_view content,
    const std::optional<std::string>& context_json, bool update_existing);

// Outside text made safe to stand beside the program's own `<tormalind_*>` blocks: the "<"
// that opens or closes a tag whose name begins with "tormalind_" becomes "&lt;", so the text
// can neither end the block it sits in nor start one of its own. Apply it once, where the
// text is placed.
std::string neutralize_program_tags(std::string_view untrusted);

// The text sent to the runtime: the tagged blocks of the user context, the comment contexts,
// the explicit skills and the attachments, then the content, joined by blank lines. Every
// piece that comes from outside (the content, the contexts, skill names, attachment names
// and paths) passes `neutralize_program_tags` here. The user context passed here must be the
// one `context_annotations` accepted, so a refused context never reaches the prompt.
std::string compose_turn_text(std::string_view content,
                              const std::optional<std::vector<std::string>>& explicit_skills,
                              const std::optional<std::string>& validated_user_context,
                              const std::optional<std::string>& comment_contexts,
                              const std::vector<ExecAttachment>& attachments);

}  // namespace vv::codex_runtime
