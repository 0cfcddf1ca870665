/*
 * Runs the library commands the app exposes. A fixed table maps resource names to method and path
 * for generic JSON requests, appending an id after a character check. Image queries read a local
 * image and send it as multipart form data. Asset preparation downloads a library asset into a
 * folder inside the configured workspace. Filesystem work runs through async::run_blocking and
 * network work through the account's HTTP client. The download writes each body piece to a newly
 * created file as it arrives and removes that file on each failure path after creation.
 */
#include "account/library_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <system_error>

#include "account/header_values.hpp"
#include "account/library_client.hpp"
#include "account/single_upload.hpp"
#include "net/service_urls.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_read.hpp"
#include "platform/unique_fd.hpp"
#include "state/app_state.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::account {
namespace fs = std::filesystem;
namespace {

using JsonAnswer = std::expected<nlohmann::json, AccountError>;

// Entries with takes_id have paths ending in '/' so that the id is appended directly. Example:
// "video" with id "ab_1" gives GET /api/video/ab_1.
constexpr std::array<LibraryResource, 16> kLibraryResources{{
    {"scan", "POST", "/api/scan", false},
    {"task", "GET", "/api/tasks/", true},
    {"edit", "PATCH", "/api/video/", true},
    {"stats", "GET", "/api/stats", false},
    {"video", "GET", "/api/video/", true},
    {"series", "GET", "/api/series", false},
    {"videos", "GET", "/api/videos", false},
    {"profile", "GET", "/api/profiles/", true},
    {"analyze", "POST", "/api/ai/analyze", false},
    {"uploads", "GET", "/api/uploads", false},
    {"profiles", "GET", "/api/profiles", false},
    {"ai-status", "GET", "/api/ai/status", false},
    {"match-text", "POST", "/api/match/text", false},
    {"scan-status", "GET", "/api/scan/status", false},
    {"uploads-config", "GET", "/api/uploads/config", false},
    {"upload-analyze", "POST", "/api/uploads/analyze", false},
}};

struct ImageType {
  std::string_view extension;
  std::string_view content_type;
};
// Extensions are compared after lower-casing, so "PHOTO.PNG" maps to image/png.
constexpr std::array<ImageType, 4> kImageTypes{{
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"webp", "image/webp"},
}};

// The text after the last "." of the final component; a leading lone "." gives none.
std::optional<std::string> extension_of(const fs::path& path) {
  // Example: "clip.tar.gz" gives "gz", ".bashrc" gives none, and "name." gives an empty string
  // that matches no image type.
  const std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// `inner` lies inside `outer`, compared component by component from the start.
bool path_inside(const fs::path& inner, const fs::path& outer) {
  // Equal paths count as inside. "/w/watch-library" is inside "/w", but "/w2" is not, because
  // components are compared whole rather than as text prefixes.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// std::filesystem::canonical needs the path to exist and resolves symlinks and "..", so every
// failure becomes nullopt. Empty text is rejected first.
std::optional<fs::path> canonical_path(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::error_code ec;
  fs::path out = fs::canonical(text, ec);
  if (ec) return std::nullopt;
  return out;
}

// The receiving side of one download: a new file written piece by piece, removed on failure.
struct DownloadFile {
  fs::path path;
  platform::UniqueFd fd;
  // Set by the body callback to the reason it stopped the transfer.
  std::optional<std::string> failure;

  // True only when write_fd_all reports 0.
  bool write_all(std::string_view data) { return platform::write_fd_all(fd.get(), data) == 0; }
  // The descriptor is closed before the file is removed; errors from removal are ignored.
  void discard() {
    fd.reset();
    std::error_code ec;
    fs::remove(path, ec);
  }
};

}  // namespace

const LibraryResource* find_library_resource(std::string_view name) {
  for (const auto& r : kLibraryResources) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// One to 128 characters of ASCII letters, digits, '-' and '_'. An appended id therefore cannot add
// path segments or a query.
bool valid_library_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

async::Task<JsonAnswer> watch_library_request(std::shared_ptr<AccountState> account,
                                              LibraryRequest request) {
  const LibraryResource* resource = find_library_resource(request.resource);
  if (!resource) co_return std::unexpected(account_error("不支持的资料库操作"));
  std::string path(resource->path);
  if (resource->takes_id) {
    if (!request.id || !valid_library_id(*request.id)) {
      co_return std::unexpected(account_error("资料标识无效"));
    }
    path += *request.id;
  }
  std::optional<nlohmann::json> body;
  // A JSON null body is treated as absent, so no Content-Type or body is sent.
  if (request.body && !request.body->is_null()) body = std::move(request.body);
  std::string method(resource->method);
  co_return co_await library_json_request(*account, std::move(method), std::move(path),
                                          std::move(request.query), std::move(body));
}

async::Task<JsonAnswer> watch_library_media(std::shared_ptr<AccountState> account,
                                            uint64_t asset_id, std::string kind) {
  co_return co_await resolve_library_media(*account, asset_id, std::move(kind));
}

async::Task<JsonAnswer> watch_library_image_query(std::shared_ptr<AccountState> account,
                                                  std::string file_path) {
  auto session = co_await library_login(*account);
  if (!session) co_return std::unexpected(std::move(session.error()));

  struct Image {
    std::string extension;
    std::string content_type;
    std::string bytes;
  };
  // The type and size are checked before any bytes are read.
  auto image = co_await async::run_blocking([&file_path]() -> std::expected<Image, AccountError> {
    struct stat st {};
    if (::stat(file_path.c_str(), &st) != 0) return std::unexpected(account_error("无法读取图片"));
    // A non-regular file gets the same size message as one that is too large.
    if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) > kImageQueryMaxBytes) {
      return std::unexpected(account_error("图片不能超过 8 MB"));
    }
    auto extension = extension_of(file_path);
    Image out;
    if (extension && utf8::is_valid(*extension)) {
      out.extension = utf8::ascii_lower(*extension);
      for (const auto& t : kImageTypes) {
        if (t.extension == out.extension) out.content_type = t.content_type;
      }
    }
    if (out.content_type.empty()) return std::unexpected(account_error("仅支持 JPG、PNG、WebP"));
    auto bytes = platform::read_file(file_path, kImageQueryMaxBytes);
    // read_file's EFBIG maps to the size message, which covers a file that grew past the limit
    // after the stat.
    if (!bytes && bytes.error().code == EFBIG) {
      return std::unexpected(account_error("图片不能超过 8 MB"));
    }
    if (!bytes) return std::unexpected(account_error("无法读取图片"));
    out.bytes = std::move(*bytes);
    return out;
  });
  if (!image) co_return std::unexpected(std::move(image.error()));

  std::vector<MultipartPart> parts;
  // The part is named "file" with the filename "query.<ext>", so the local file name is never
  // sent.
  parts.push_back(MultipartPart{"file", "query." + image->extension, std::move(image->bytes),
                                image->content_type});
  auto [body, content_type] = multipart_form(parts);
  auto request =
      library_http_request("POST", std::string(net::kLibraryBaseUrl) + "/api/match/image");
  request.headers.emplace_back("Cookie", session->cookie);
  request.headers.emplace_back("Content-Type", content_type);
  request.body = std::move(body);
  auto sending = account->http->send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(account_error("图片查询连接失败"));
  // The login checked the generation earlier; this checks it again once the answer is back.
  auto same = account->session.check_generation(session->generation);
  if (!same) co_return std::unexpected(std::move(same.error()));
  const int status = response->status;
  if (status == 401 || status == 403) {
    co_await forget_library_login(*account, session->generation);
    co_return std::unexpected(account_error("资料库登录已失效或没有权限，请重试"));
  }
  if (status < 200 || status > 299) {
    co_return std::unexpected(account_error("图片检索失败（" + net::status_text(status) + "）"));
  }
  nlohmann::json value = nlohmann::json::parse(response->body, nullptr, false);
  if (value.is_discarded()) co_return std::unexpected(account_error("图片查询返回格式无效"));
  co_return value;
}

async::Task<JsonAnswer> watch_library_prepare_asset(std::shared_ptr<AccountState> account,
                                                    std::shared_ptr<state::AppState> app,
                                                    uint64_t asset_id,
                                                    std::optional<std::string> workspace_root) {
  // This generation is taken once; the body callback and the final check compare against it.
  const uint64_t generation = (co_await account->session.ensure()).generation;
  std::string configured;
  {
    // The lock is scoped, so only the root text is copied and the lock is released before any
    // blocking work.
    auto settings = co_await app->settings->lock();
    configured = settings->workspace_root;
  }
  // The configured root must exist. When a root is given, it must resolve to the same canonical
  // path, so "/home/u/ws/" matches "/home/u/ws".
  auto workspace = co_await async::run_blocking([&]() -> std::expected<fs::path, AccountError> {
    auto root = canonical_path(configured);
    if (!root) return std::unexpected(account_error("工作区不存在，请先在设置中选择有效工作区"));
    if (workspace_root && !workspace_root->empty()) {
      auto given = canonical_path(*workspace_root);
      if (!given) return std::unexpected(account_error("工作区路径无效"));
      if (*given != *root) return std::unexpected(account_error("请使用当前已配置的工作区"));
    }
    return *root;
  });
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));

  std::string method = "GET";
  std::string path = "/api/video/" + std::to_string(asset_id);
  std::map<std::string, std::string> no_query;
  std::optional<nlohmann::json> no_body;
  auto video = co_await library_json_request(*account, std::move(method), std::move(path),
                                             std::move(no_query), std::move(no_body));
  if (!video) co_return std::unexpected(std::move(video.error()));
  auto name = video->is_object() ? video->find("filename") : video->end();
  // A bare name keeps the stored name from carrying separators into the target path.
  if (!video->is_object() || name == video->end() || !name->is_string() ||
      !is_bare_file_name(name->get<std::string>())) {
    co_return std::unexpected(account_error("素材文件名无效"));
  }
  const std::string file_name = name->get<std::string>();
  std::string kind = "download";
  auto media = co_await resolve_library_media(*account, asset_id, std::move(kind));
  if (!media) co_return std::unexpected(std::move(media.error()));
  // resolve_library_media has already checked that "url" is a string.
  const std::string url = (*media)["url"].get<std::string>();

  // The target file exists before the transfer starts, so that each piece is written as it
  // comes; it is removed again on every failure below.
  auto file = std::make_shared<DownloadFile>();
  // The UUID prefix lets repeated downloads of one asset coexist, which the O_EXCL open below
  // requires.
  const std::string stored_name = new_uuid_v4() + "-" + file_name;
  auto prepared = co_await async::run_blocking([&]() -> std::expected<void, AccountError> {
    const fs::path folder = *workspace / "watch-library";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(account_error("无法创建素材目录"));
    // Canonicalising after creation resolves a symlinked "watch-library", and path_inside then
    // rejects it if it points outside the workspace.
    auto target = canonical_path(folder.string());
    if (!target) return std::unexpected(account_error("素材目录不可用"));
    if (!path_inside(*target, *workspace)) {
      return std::unexpected(account_error("素材目录不能指向工作区外部"));
    }
    file->path = *target / stored_name;
    // O_EXCL makes the open fail when the name already exists, so no existing file is overwritten.
    file->fd.reset(::open(file->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!file->fd) return std::unexpected(account_error("无法创建素材文件"));
    return {};
  });
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  auto request = library_http_request("GET", url);
  // A body above this limit ends the transfer with kTooLarge.
  request.max_body = kLibraryDownloadMaxBytes;
  AccountState* state = account.get();
  // Runs once per body piece, and returning false aborts the transfer. The raw state pointer stays
  // valid because this coroutine holds the account's shared_ptr until the send finishes.
  request.on_body = [file, state, generation](std::string_view chunk) {
    if (auto same = state->session.check_generation(generation); !same) {
      file->failure = same.error().text();
      return false;
    }
    if (!file->write_all(chunk)) {
      file->failure = "工作区写入失败";
      return false;
    }
    return true;
  };
  auto sending = account->http->send(std::move(request));
  auto response = co_await std::move(sending);
  // Closes and removes the file before building the error; it is always called through
  // run_blocking because removal touches the disk.
  auto fail = [&](std::string message) -> JsonAnswer {
    file->discard();
    return std::unexpected(account_error(std::move(message)));
  };
  // The callback's reason is checked first, since the transport error after an abort only reflects
  // that abort.
  if (file->failure) {
    std::string message = *file->failure;
    co_return co_await async::run_blocking([&] { return fail(message); });
  }
  if (!response && response.error().kind == net::HttpError::Kind::kTooLarge) {
    co_return co_await async::run_blocking([&] { return fail("文件超过 20 GB 下载限制"); });
  }
  if (!response) {
    // A refused first connection is the request failing; a break later is the body's.
    const bool connected = response.error().kind != net::HttpError::Kind::kConnect &&
                           response.error().kind != net::HttpError::Kind::kTls &&
                           response.error().kind != net::HttpError::Kind::kInvalidRequest;
    std::string message = connected ? "下载连接中断" : "无法下载素材";
    co_return co_await async::run_blocking([&] { return fail(message); });
  }
  if (response->status < 200 || response->status > 299) {
    std::string message = "下载失败（" + net::status_text(response->status) + "）";
    co_return co_await async::run_blocking([&] { return fail(message); });
  }
  // The file is flushed to disk before its path is reported.
  auto flushed = co_await async::run_blocking([&] { return ::fsync(file->fd.get()) == 0; });
  if (!flushed) co_return co_await async::run_blocking([&] { return fail("工作区写入失败"); });
  // A session change during the flush still discards the file.
  if (auto same = account->session.check_generation(generation); !same) {
    std::string message = same.error().text();
    co_return co_await async::run_blocking([&] { return fail(message); });
  }
  // The file is closed before its path is handed out.
  file->fd.reset();

  auto type = response->header("Content-Type");
  nlohmann::json out = nlohmann::json::object();
  out["localPath"] = utf8::to_valid(file->path.string());
  out["fileName"] = stored_name;
  // The server's type is used only when it is visible ASCII; otherwise the generic binary type is
  // used.
  out["mediaType"] = type && visible_header_value(*type) ? *type : "application/octet-stream";
  co_return out;
}

}  // namespace vv::account
