/*
 * Turns a generation result address into either an inline preview or a saved file. Both paths
 * first pass the address through normalize_media_url and handle inline data addresses directly.
 * Remote ones go through fetch, which streams a GET with two callbacks: a head callback that
 * checks status and Content-Type, and a body callback that either buffers bytes for a preview or
 * writes them into an AtomicFileWriter for a save. The callbacks and the waiting task share one
 * Received record through a shared_ptr. A save commits its temporary file onto the target only
 * after a non-empty body was written.
 */
#include "creative/generation_results.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "creative/generation.hpp"
#include "creative/melvik_responses.hpp"
#include "platform/atomic_file.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace vv::creative {
namespace {

namespace fs = std::filesystem;

// What the transfer callbacks (on a blocking-pool thread) hand back to the task. The task
// reads it only after the transfer has ended.
struct Received {
  bool head_seen = false;
  // Holds the first error text a callback reported. Once it is set, every later body chunk is
  // refused, and fetch returns this text instead of the transport error.
  std::optional<std::string> failure;
  std::string bytes;                               // previews only
  std::optional<platform::AtomicFileWriter> file;  // saves only
};

// The first header whose name matches case-insensitively decides the result. If its value holds a
// control byte other than tab, or any non-ASCII byte, the result is an empty string and no later
// match is tried, so a Content-Type with a raw newline counts as absent.
std::string header_value(const net::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (!utf8::ascii_iequals(key, name)) continue;
    for (unsigned char c : value) {
      if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
    }
    return value;
  }
  return {};
}

std::optional<std::string> error_status(int status) {
  if (status >= 400 && status <= 599) return "HTTP status " + net::status_text(status);
  return std::nullopt;
}

bool is_data_address(std::string_view address) {
  return address.size() >= 5 && address.starts_with("data:");
}

// Runs the GET with the callbacks, reading at most `limit` bytes of body (`too_large` past it);
// the first failure the callbacks noted wins over the transfer's own error.
async::Task<CreativeResult<void>> fetch(
    net::HttpClient& http, std::string url, uint64_t limit, std::string too_large,
    std::shared_ptr<Received> received,
    std::function<std::optional<std::string>(int, const net::Headers&)> on_head,
    std::function<bool(Received&, std::string_view)> on_body) {
  auto request = generation_request("GET", std::move(url));
  request.max_body = limit;
  // A failure returned by on_head is stored, which makes the body callback refuse the first chunk
  // and end the transfer.
  request.on_head = [received, on_head](int status, const net::Headers& headers) {
    received->head_seen = true;
    received->failure = on_head(status, headers);
  };
  request.on_body = [received, on_body](std::string_view chunk) {
    if (received->failure) return false;
    return on_body(*received, chunk);
  };
  auto sending = http.send(std::move(request));
  auto answer = co_await std::move(sending);
  // A failure recorded by a callback takes precedence over whatever error the transfer itself then
  // reports.
  if (received->failure) co_return err_text(*received->failure);
  if (!answer && answer.error().kind == net::HttpError::Kind::kTooLarge) {
    co_return err_text(too_large);
  }
  if (!answer) co_return err_text(answer.error().text());
  // When the client never invoked on_head, the same check runs on the final answer's status and
  // headers, so a 500 answer is still rejected.
  if (!received->head_seen) {
    if (auto failure = on_head(answer->status, answer->headers)) co_return err_text(*failure);
  }
  co_return CreativeResult<void>{};
}

}  // namespace

async::Task<CreativeResult<nlohmann::json>> melvik_preview_result(
    std::shared_ptr<net::HttpClient> http, std::string result_url, std::string kind) {
  std::string prefix;
  uint64_t limit = 0;
  if (kind == "image") {
    prefix = "image/";
    limit = kImagePreviewLimit;
  } else if (kind == "music") {
    prefix = "audio/";
    limit = kMusicPreviewLimit;
  } else {
    co_return err_text("不支持预览此类成品");
  }
  auto address = normalize_media_url(result_url);
  if (!address) co_return err_text("成品地址无效或已过期");
  // An inline address is not decoded here. Only its header is checked and its text length bounded;
  // for an image that bound is 16777216*4/3+4 = 22369625 characters.
  if (is_data_address(*address)) {
    const auto comma = address->find(',');
    if (comma == std::string::npos) co_return err_text("成品数据格式无效");
    const std::string_view header = std::string_view(*address).substr(0, comma);
    const uint64_t text_length = address->size() - comma - 1;
    if (!header.starts_with("data:" + prefix) || !header.ends_with(";base64") ||
        text_length > base64_text_limit(limit)) {
      co_return err_text("成品类型无效或超过预览大小限制");
    }
    co_return nlohmann::json{{"dataUrl", *address}};
  }
  auto received = std::make_shared<Received>();
  auto media_type = std::make_shared<std::string>();
  // Only the media type before any ';' parameters is kept, trimmed and lowercased, so "Image/PNG;
  // charset=x" becomes "image/png". That type is reused in the returned data address.
  auto on_head = [prefix, limit, media_type](
                     int status, const net::Headers& headers) -> std::optional<std::string> {
    if (auto failure = error_status(status)) return failure;
    std::string type = header_value(headers, "Content-Type");
    type = utf8::ascii_lower(utf8::trim_white_space(type.substr(0, type.find(';'))));
    if (!type.starts_with(prefix)) return std::string("成品链接没有返回可预览的媒体文件");
    *media_type = type;
    return std::nullopt;
  };
  auto on_body = [](Received& r, std::string_view chunk) {
    r.bytes.append(chunk);
    return true;
  };
  auto fetching =
      fetch(*http, *address, limit, "成品超过预览大小限制，请下载查看", received, on_head, on_body);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  if (received->bytes.empty()) co_return err_text("成品内容为空");
  co_return nlohmann::json{
      {"dataUrl", "data:" + *media_type + ";base64," + base64::encode_standard(received->bytes)}};
}

async::Task<CreativeResult<nlohmann::json>> melvik_save_result(
    std::shared_ptr<net::HttpClient> http, std::string result_url, std::string target_path) {
  const fs::path target(target_path);
  const std::string name = target.filename().string();
  const fs::path folder = target.parent_path();
  // The target must be an absolute path that names a file whose parent already exists as a
  // directory. "/tmp/" fails because its filename is empty.
  struct stat folder_stat {};
  if (!target.is_absolute() || name.empty() || name == "." || name == ".." ||
      ::stat(folder.c_str(), &folder_stat) != 0 || !S_ISDIR(folder_stat.st_mode)) {
    co_return err_text("请选择有效的完整文件保存路径");
  }
  auto address = normalize_media_url(result_url);
  if (!address) co_return err_text("不支持的下载地址，仅接受 HTTPS 或媒体数据");

  auto received = std::make_shared<Received>();
  // The temporary file is created with mode 0644 in the target's own folder before anything is
  // read.
  auto creating =
      async::run_blocking([&] { return platform::AtomicFileWriter::create(folder, 0644); });
  auto created = co_await std::move(creating);
  if (!created) co_return err_text(created.error().text());
  received->file.emplace(std::move(*created));
  // Unlike a preview, an inline save accepts any media type. Only the ';base64' marker and the
  // text length are checked, with a bound of 357913945 characters for 256 MiB, before the whole
  // payload is decoded in memory and written in one step.
  if (is_data_address(*address)) {
    const auto comma = address->find(',');
    if (comma == std::string::npos) co_return err_text("成品数据格式无效");
    const std::string_view header = std::string_view(*address).substr(0, comma);
    const std::string_view text = std::string_view(*address).substr(comma + 1);
    if (!header.ends_with(";base64") || text.size() > base64_text_limit(kSaveLimit)) {
      co_return err_text("成品数据无效或超过 256MB 限制");
    }
    auto bytes = base64::decode_standard(text);
    if (!bytes) co_return err_text(bytes.error());
    auto writing = async::run_blocking([&] { return received->file->write(*bytes); });
    if (auto written = co_await std::move(writing); !written) {
      co_return err_text(written.error().text());
    }
  } else {
    // Redirect statuses pass. A Content-Type containing text/html or application/json anywhere is
    // rejected, while any other type, or no type at all, is accepted.
    auto on_head = [](int status, const net::Headers& headers) -> std::optional<std::string> {
      if (auto failure = error_status(status)) return failure;
      const std::string type = header_value(headers, "Content-Type");
      if (type.find("text/html") != std::string::npos ||
          type.find("application/json") != std::string::npos) {
        return std::string("下载地址未返回媒体文件，链接可能已过期");
      }
      return std::nullopt;
    };
    auto on_body = [](Received& r, std::string_view chunk) {
      if (auto written = r.file->write(chunk); !written) {
        r.failure = written.error().text();
        return false;
      }
      return true;
    };
    auto fetching =
        fetch(*http, *address, kSaveLimit, "成品超过 256MB 下载限制", received, on_head, on_body);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  }
  const uint64_t count = received->file->size();
  if (count == 0) co_return err_text("下载返回了空文件，请稍后重试");

  // Whether the target already exists is sampled just before the commit, only to choose the error
  // wording. The writer is reset right after the commit whether or not it succeeded.
  auto placing = async::run_blocking([&]() -> std::optional<std::string> {
    struct stat existing {};
    const bool existed = ::stat(target.c_str(), &existing) == 0;
    auto placed = received->file->commit(target);
    received->file.reset();
    if (!placed) {
      return (existed ? "无法覆盖所选文件：" : "无法保存文件：") + placed.error().text();
    }
    return std::nullopt;
  });
  if (auto failure = co_await std::move(placing)) co_return err_text(*failure);
  co_return nlohmann::json{{"localPath", utf8::to_valid(target.string())}, {"sizeBytes", count}};
}

}  // namespace vv::creative
