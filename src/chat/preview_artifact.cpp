/*
 * Resolves a session artifact's URI into a preview. http and https URIs come back as external;
 * file URIs and plain paths are canonicalized, checked against the session's workspace unless
 * outside access is on, and classified by extension. Text, code and HTML also get the start of
 * their content, and HTML gets a preview grant URL. Both commands read settings and the session
 * row under their locks and do the file work on the blocking pool. save_artifact_copy repeats the
 * preview's checks before copying.
 */
#include "chat/preview_artifact.hpp"

#include <fcntl.h>

#include <array>
#include <cstring>

#include "platform/fd_io.hpp"
#include "platform/unique_fd.hpp"
#include "store/session_store.hpp"
#include "util/json/record.hpp"
#include "util/utf8.hpp"

namespace vv::chat {

VV_JSON_SCHEMA(ArtifactPreview, "ArtifactPreview", json::field("kind", &ArtifactPreview::kind),
               json::field("uri", &ArtifactPreview::uri),
               json::field("content", &ArtifactPreview::content),
               json::field("media_type", &ArtifactPreview::media_type),
               json::field("truncated", &ArtifactPreview::truncated),
               json::field("size_bytes", &ArtifactPreview::size_bytes),
               json::field("preview_url", &ArtifactPreview::preview_url),
               json::field("preview_base_url", &ArtifactPreview::preview_base_url),
               json::field("is_outside_workspace", &ArtifactPreview::is_outside_workspace))

namespace {

namespace fs = std::filesystem;

// One extension-table row: its extensions, the preview kind and the media type reported.
struct KindRow {
  std::string_view extensions;  // blank-separated
  std::string_view kind;
  std::optional<std::string_view> media_type;
};

// Searched in order with a lower-cased extension; no match gives "external".
constexpr std::array kKinds{
    KindRow{"png", "image", "image/png"},
    KindRow{"jpg jpeg", "image", "image/jpeg"},
    KindRow{"gif", "image", "image/gif"},
    KindRow{"webp", "image", "image/webp"},
    KindRow{"bmp", "image", "image/bmp"},
    KindRow{"svg", "image", "image/svg+xml"},
    KindRow{"htm html", "html", "text/html"},
    KindRow{"pdf", "pdf", "application/pdf"},
    KindRow{"md markdown txt csv log yml yaml xml ini json toml", "text", "text/plain"},
    KindRow{"c h rs ts js py cc go sh tsx jsx css scss cpp hpp ps1 bat sql java", "code",
            "text/plain"},
};

constexpr std::string_view kOutsideWorkspace =
    "该成果位于工作区之外。请将文件移入工作区，或在设置中明确启用“允许访问工作区以外的文件”。";

// Compares whole blank-separated words, so "js" is found in "ts js py" but "j" is not.
bool listed(std::string_view list, std::string_view word) {
  while (!list.empty()) {
    const auto blank = list.find(' ');
    if (list.substr(0, blank) == word) return true;
    if (blank == std::string_view::npos) break;
    list.remove_prefix(blank + 1);
  }
  return false;
}

std::string strerror_text(int err) {
  return std::strerror(err);
}

// At most `limit` bytes from the start of the file.
ChatResult<std::string> read_head(const fs::path& path, std::size_t limit) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return chat_fail("无法打开成果文件：" + strerror_text(errno));
  std::string out(limit, '\0');
  std::size_t got = 0;
  // Loops because a read may return less than asked; 0 means end of file, so a short file yields
  // fewer bytes.
  while (got < limit) {
    auto n = platform::read_fd(fd.get(), std::span(out.data() + got, limit - got));
    if (!n) return chat_fail("无法读取成果文件：" + strerror_text(n.error()));
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

// The start of a page as text: a character cut off at the limit is dropped whole, ill-formed
// bytes become U+FFFD, and the text never exceeds the limit.
std::string page_text(std::string bytes, bool& truncated) {
  // Callers pass kPreviewTextBytes + 1 bytes, so one byte over marks the page truncated.
  truncated = bytes.size() > kPreviewTextBytes;
  if (truncated) {
    bytes.resize(kPreviewTextBytes);
    // A first error with no error length means the bytes end inside a character, which is cut at
    // valid_up_to.
    if (auto e = utf8::first_error(bytes); e && !e->error_len) bytes.resize(e->valid_up_to);
  }
  std::string text = utf8::to_valid(bytes);
  // Replacement can lengthen text (one stray byte becomes three-byte U+FFFD), so it is cut again,
  // stepping back over 10xxxxxx bytes to a character start.
  if (text.size() > kPreviewTextBytes) {
    std::size_t cut = kPreviewTextBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    truncated = true;
  }
  return text;
}

struct SessionContext {
  std::string workspace;
  bool allow_outside = false;
};

async::Task<ChatResult<SessionContext>> session_context(const state::AppState& state,
                                                        const std::string& session_id) {
  // Settings are released before the database lock is taken, so the two are never held together.
  SessionContext settings_side;
  {
    auto settings = co_await state.settings->lock();
    settings_side.workspace = settings->workspace_root;
    settings_side.allow_outside = settings->allow_outside_workspace;
  }
  store::StoreResult<std::optional<store::ChatSession>> row;
  {
    auto conn = co_await state.db->lock();
    row = store::db_get_session(*conn, session_id);
  }
  if (!row) co_return std::unexpected(ChatError(row.error()));
  if (!*row) co_return chat_fail("会话不存在：" + session_id);
  const auto& session = **row;
  SessionContext out;
  // The session's own workspace wins when non-blank after trimming; allow_outside likewise falls
  // back to settings only when the session leaves it unset.
  std::string_view own =
      session.workspace_root ? utf8::trim_white_space(*session.workspace_root) : std::string_view();
  out.workspace = std::string(!own.empty() ? own : utf8::trim_white_space(settings_side.workspace));
  out.allow_outside = session.allow_outside_workspace.value_or(settings_side.allow_outside);
  co_return out;
}

}  // namespace

ChatResult<std::optional<fs::path>> parse_artifact_uri(std::string_view uri) {
  const std::string_view text = utf8::trim_white_space(uri);
  // Case-sensitive prefixes; a remote URI yields no path, which callers answer as external.
  if (text.starts_with("http://") || text.starts_with("https://")) return std::nullopt;
  if (text.starts_with("file://")) {
    auto decoded = percent_decode_utf8(text.substr(7));
    if (!decoded) return chat_fail("成果路径编码无效：" + decoded.error());
    return fs::path(std::move(*decoded));
  }
  return fs::path(std::string(text));
}

ArtifactMediaKind artifact_media_kind(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // No dot, or an extension over 8 bytes, is external; "notes.Markdown" is checked as "markdown"
  // and becomes text.
  if (dot == std::string::npos || name.size() - dot - 1 > 8) return {"external", std::nullopt};
  const std::string ext = utf8::ascii_lower(std::string_view(name).substr(dot + 1));
  for (const auto& row : kKinds) {
    if (!ext.empty() && listed(row.extensions, ext)) return {row.kind, row.media_type};
  }
  return {"external", std::nullopt};
}

ChatResult<ArtifactPreview> resolve_artifact_preview(PreviewGrantStore& grants,
                                                     std::string_view uri,
                                                     const ArtifactAccess& access) {
  auto parsed = parse_artifact_uri(uri);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  ArtifactPreview out;
  if (!*parsed) {
    out.kind = "external";
    out.uri = std::string(uri);
    return out;
  }
  const fs::path& path = **parsed;

  std::error_code ec;
  // fs::status follows symlinks, so a link to a regular file passes here.
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return chat_fail("成果文件不存在：" + path.string());
  if (!fs::is_regular_file(status)) return chat_fail("成果路径不是文件：" + path.string());
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return chat_fail("无法解析成果路径：" + ec.message());

  std::error_code ws_ec;
  const fs::path workspace = fs::canonical(fs::path(access.workspace), ws_ec);
  // Canonical paths are compared, so a link inside the workspace that points outside counts as
  // outside; with allow_outside the file is still shown, only flagged.
  const bool within = !access.workspace.empty() && !ws_ec && lies_within(canonical, workspace);
  if (!access.allow_outside) {
    if (access.workspace.empty()) return chat_fail("尚未配置工作区，无法安全预览成果文件。");
    if (ws_ec) return chat_fail("工作区路径不可用：" + ws_ec.message());
    if (!within) return chat_fail(std::string(kOutsideWorkspace));
  }
  const auto size = fs::file_size(canonical, ec);
  if (ec) return chat_fail("无法读取成果信息：" + ec.message());

  out.uri = utf8::to_valid(canonical.native());
  out.size_bytes = size;
  out.is_outside_workspace = !within;
  const auto media = artifact_media_kind(canonical);
  out.kind = std::string(media.kind);
  if (media.media_type) out.media_type = std::string(*media.media_type);

  if (out.kind == "html") {
    auto bytes = read_head(canonical, kPreviewTextBytes + 1);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    out.content = page_text(std::move(*bytes), out.truncated);
    // The grant gets the workspace as configured, not its canonical form.
    auto url = create_preview_grant(grants, canonical, access.workspace, access.allow_network,
                                    access.allow_directory);
    if (!url) return std::unexpected(std::move(url.error()));
    // The grant URL through its last slash, e.g. ".../g/page.html" gives ".../g/".
    out.preview_base_url = url->substr(0, url->rfind('/') + 1);
    out.preview_url = std::move(*url);
  } else if (out.kind == "text" || out.kind == "code") {
    auto bytes = read_head(canonical, kPreviewTextBytes + 1);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // A NUL in the first 8192 bytes marks the file binary: it is answered as external with no
    // media type or content.
    if (std::string_view(*bytes).substr(0, 8192).find('\0') != std::string_view::npos) {
      out.kind = "external";
      out.media_type.reset();
      return out;
    }
    out.truncated = bytes->size() > kPreviewTextBytes;
    // Cut at the byte limit; a character split there becomes U+FFFD through to_valid.
    if (out.truncated) bytes->resize(kPreviewTextBytes);
    out.content = utf8::to_valid(*bytes);
  }
  // Images, PDFs and external kinds get no content: only path, size, kind and the outside flag.
  return out;
}

async::Task<ChatResult<ArtifactPreview>> get_artifact_preview(
    std::shared_ptr<state::AppState> state, std::string session_id, std::string uri,
    std::optional<bool> allow_network, std::optional<bool> allow_directory) {
  auto context = co_await session_context(*state, session_id);
  if (!context) co_return std::unexpected(std::move(context.error()));
  // Network and directory access of any grant stay off unless the caller asks.
  ArtifactAccess access{.workspace = std::move(context->workspace),
                        .allow_outside = context->allow_outside,
                        .allow_directory = allow_directory.value_or(false),
                        .allow_network = allow_network.value_or(false)};
  auto preview = co_await async::run_blocking(
      [&] { return resolve_artifact_preview(preview_grants(), uri, access); });
  co_return preview;
}

async::Task<ChatResult<std::uint64_t>> save_artifact_copy(std::shared_ptr<state::AppState> state,
                                                          std::string session_id, std::string uri,
                                                          std::string destination) {
  auto context = co_await session_context(*state, session_id);
  if (!context) co_return std::unexpected(std::move(context.error()));
  ArtifactAccess access{.workspace = std::move(context->workspace),
                        .allow_outside = context->allow_outside,
                        .allow_directory = false,
                        .allow_network = false};
  auto copied = co_await async::run_blocking([&]() -> ChatResult<std::uint64_t> {
    // The preview serves as the access check: a missing file, a non-file or a file outside a
    // closed workspace fails here, and an HTML file also gets a grant.
    auto checked = resolve_artifact_preview(preview_grants(), uri, access);
    if (!checked) return std::unexpected(std::move(checked.error()));
    auto parsed = parse_artifact_uri(uri);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (!*parsed) return chat_fail("远程成果不能直接另存为本地文件。");
    std::error_code ec;
    // Parsed and canonicalized again to get the source as a path.
    const fs::path canonical = fs::canonical(**parsed, ec);
    if (ec) return chat_fail("无法解析成果路径：" + ec.message());
    // Only a blank destination is refused; an existing file there is overwritten.
    if (utf8::trim_white_space(destination).empty()) return chat_fail("请选择另存为位置。");
    fs::copy_file(canonical, fs::path(destination), fs::copy_options::overwrite_existing, ec);
    if (ec) return chat_fail("另存成果失败：" + ec.message());
    // The answer is the size of the written copy.
    const auto bytes = fs::file_size(fs::path(destination), ec);
    if (ec) return chat_fail("另存成果失败：" + ec.message());
    return bytes;
  });
  co_return copied;
}

}  // namespace vv::chat
