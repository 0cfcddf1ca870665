/*
 * Uploads one to eight local files to the asset store's media server in one multipart POST. The
 * command first gets a transfer authorization from the portal and then reads the files off the
 * task. It checks the authorization's origin with validate_direct_upload_origin and checks its
 * upload ticket. It then builds the body with multipart_form and sends it with the ticket as a
 * bearer token. The answer is read like a portal answer, but the request goes straight through the
 * HTTP client, with no session cookie attached and no cookies stored.
 */
#include "account/single_upload.hpp"

#include <sys/stat.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "account/portal_client.hpp"
#include "account/service_urls.hpp"
#include "account/transfer.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_read.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::account {
namespace fs = std::filesystem;
namespace {

// Lowers only ASCII letters, without regard to locale, which is enough for comparing the scheme
// and host.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// Escapes the double quote, CR and LF so a value cannot end the quoted parameter or start a new
// header line. For example, a"b becomes a%22b; all other bytes pass unchanged.
std::string quoted_form_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r' || c == '\n') {
      out += c == '\r' ? "%0D" : "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

// The bytes of one file to upload, or the refusal naming its path.
[[nodiscard]] std::expected<MultipartPart, AccountError> read_upload_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(
        account_error("无法读取文件 " + path + "：" + platform::os_error_text(errno)));
  }
  // Anything other than a regular file, such as a directory, is refused with the same size text as
  // a file over 26214400 bytes.
  if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) > kSingleUploadMaxBytes) {
    return std::unexpected(account_error("文件必须小于 25 MB：" + path));
  }
  const std::string name = fs::path(path).filename().string();
  if (name.empty() || name == "." || name == ".." || !utf8::is_valid(name)) {
    return std::unexpected(account_error("上传文件名无效"));
  }
  // The read is capped again because the file may have grown since stat. EFBIG from the read gets
  // the size text; any other error gets the read error.
  auto data = platform::read_file(path, kSingleUploadMaxBytes);
  if (!data && data.error().code == EFBIG) {
    return std::unexpected(account_error("文件必须小于 25 MB：" + path));
  }
  if (!data) {
    return std::unexpected(account_error("无法读取文件 " + path + "：" + data.error().text()));
  }
  return MultipartPart{"files", name, std::move(*data), std::nullopt};
}

}  // namespace

std::expected<boost::urls::url, AccountError> validate_direct_upload_origin(
    std::string_view origin) {
  // Only surrounding white space is trimmed. A text with no scheme or no authority part gets the
  // parse error text rather than the refusal text.
  auto parsed = boost::urls::parse_uri(utf8::trim_white_space(origin));
  if (!parsed || !parsed->has_authority()) {
    return std::unexpected(account_error("素材直连地址无效"));
  }
  boost::urls::url url(*parsed);
  const std::string path(url.encoded_path());
  // The scheme and host are compared lowercased, and the port as its literal text, so "08443" and
  // an omitted port are refused. The path may only be empty or "/".
  const bool trusted = ascii_lower(url.scheme()) == "https" &&
                       ascii_lower(url.encoded_host()) == kDirectUploadHost && url.has_port() &&
                       url.port() == "8443" && !url.has_userinfo() &&
                       (path.empty() || path == "/") && !url.has_query() && !url.has_fragment();
  if (!trusted) return std::unexpected(account_error("素材直连地址不受信任"));
  return url;
}

std::pair<std::string, std::string> multipart_form(const std::vector<MultipartPart>& parts) {
  // Each body gets a fresh boundary. Parts are written in vector order, each as headers, a blank
  // line, the data and CRLF, and the body ends with "--boundary--".
  const std::string boundary = "----velmora" + new_uuid_v4();
  std::string body;
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" +
            quoted_form_name(p.name) + "\"";
    if (p.file_name) body += "; filename=\"" + quoted_form_name(*p.file_name) + "\"";
    if (p.content_type) body += "\r\nContent-Type: " + quoted_form_name(*p.content_type);
    body += "\r\n\r\n";
    body += p.data;
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return {std::move(body), "multipart/form-data; boundary=" + boundary};
}

async::Task<std::expected<nlohmann::json, AccountError>> marketing_upload_assets(
    std::shared_ptr<AccountState> account, std::vector<std::string> file_paths,
    std::optional<std::string> folder) {
  if (file_paths.empty() || file_paths.size() > 8) {
    co_return std::unexpected(account_error("请选择 1 到 8 个文件上传"));
  }
  auto authorization = co_await request_marketing_transfer_authorization(*account);
  if (!authorization) co_return std::unexpected(std::move(authorization.error()));

  auto parts = co_await async::run_blocking(
      [&file_paths, &folder]() -> std::expected<std::vector<MultipartPart>, AccountError> {
        std::vector<MultipartPart> out;
        // The folder part always comes first, with an empty value when no folder is given. The
        // first unreadable file fails the whole upload before anything is sent.
        out.push_back(MultipartPart{"folder", std::nullopt, folder.value_or(""), std::nullopt});
        for (const auto& path : file_paths) {
          auto part = read_upload_file(path);
          if (!part) return std::unexpected(std::move(part.error()));
          out.push_back(std::move(*part));
        }
        return out;
      });
  if (!parts) co_return std::unexpected(std::move(parts.error()));

  const nlohmann::json& auth = *authorization;
  if (!auth.is_object() || !auth.contains("origin") || !auth["origin"].is_string()) {
    co_return std::unexpected(account_error("Marketing transfer origin is missing"));
  }
  auto origin = validate_direct_upload_origin(auth["origin"].get<std::string>());
  if (!origin) co_return std::unexpected(std::move(origin.error()));
  // The checked origin has an empty or "/" path, so setting the path here gives exactly the upload
  // endpoint on that host and port.
  origin->set_encoded_path("/api/assets/direct/upload");
  auto ticket = auth.find("uploadTicket");
  if (ticket == auth.end() || !ticket->is_string() || ticket->get<std::string>().empty()) {
    co_return std::unexpected(account_error("Marketing upload ticket is missing"));
  }

  auto [body, content_type] = multipart_form(*parts);
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::string(origin->buffer());
  request.headers.emplace_back("Authorization", "Bearer " + ticket->get<std::string>());
  request.headers.emplace_back("Content-Type", content_type);
  request.body = std::move(body);
  request.connect_timeout = std::chrono::seconds(15);
  request.total_timeout = std::chrono::seconds(600);
  // Redirects are not followed, so the bearer ticket is sent only to the checked origin.
  request.follow_redirects = false;
  auto sending = account->http->send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response)
    co_return std::unexpected(account_error("素材上传失败：" + response.error().text()));
  co_return read_marketing_json(*response, "Marketing asset upload");
}

}  // namespace vv::account
