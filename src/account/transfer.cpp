/*
 * Fetches a transfer authorization through the portal session. Its origin and readTicket build an
 * HTTPS address for the asset's file, and the download sends that address with no cookie,
 * streaming each 2xx body piece into an AssetSink while keeping only the start of any error page.
 * cache_marketing_asset opens an atomic temporary file in the cache folder on the blocking pool,
 * downloads through a file sink, then commits the file under the cleaned name. Helpers clean file
 * names, guess media types from extensions and read Content-Disposition file names.
 */
#include "account/transfer.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <fstream>
#include <system_error>

#include "account/header_values.hpp"
#include "account/portal_client.hpp"
#include "platform/atomic_file.hpp"
#include "platform/folders.hpp"
#include "util/percent_encoding.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::account {
namespace fs = std::filesystem;
namespace {

// Sent only on the asset download, as its User-Agent header.
constexpr std::string_view kDownloadUserAgent = "Velmora-Vido/1.0.9 Marketing";
// The start of an error page kept for its message (which quotes at most 800 characters).
constexpr size_t kErrorPageBytes = 4096;

// Only A-Z change; bytes at or above 0x80 are left alone, so UTF-8 text survives.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// Only spaces and tabs are trimmed, the padding around ';'-separated header parts.
std::string_view trim_ascii_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The error text is empty because callers replace it with their own message; a non-object and a
// missing or non-string member fail alike.
[[nodiscard]] std::expected<std::string, AccountError> member_text(const nlohmann::json& object,
                                                                   const char* key) {
  if (!object.is_object()) return std::unexpected(account_error(""));
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::unexpected(account_error(""));
  return it->get<std::string>();
}

}  // namespace

// For example, " a/b?.png " becomes "a_b_.png", and "\x01" cleans to "" and so gives
// "marketing-asset". "..." is kept, since only "." and ".." are replaced exactly.
std::string sanitize_asset_file_name(std::string_view name) {
  std::string valid = utf8::to_valid(name);
  std::string_view trimmed = utf8::trim_white_space(valid);
  std::string out;
  // The loop works byte by byte; bytes at or above 0x80 pass unchanged, so multi-byte scalars are
  // kept whole.
  for (unsigned char c : trimmed) {
    if (c < 0x20 || c == 0x7F) continue;  // control characters never reach a file name
    switch (c) {
      case '\\':
      case '/':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
        out += '_';
        break;
      default:
        out += char(c);
    }
  }
  if (out.empty() || out == "." || out == "..") return "marketing-asset";
  return out;
}

std::string media_type_for_name(std::string_view name) {
  // A linear table of extension to type; "md", "csv" and "json" all map to "text/plain".
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"png", "image/png"},       {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},       {"webp", "image/webp"}, {"mp4", "video/mp4"},
      {"mov", "video/quicktime"}, {"mp3", "audio/mpeg"},  {"wav", "audio/wav"},
      {"m4a", "audio/mp4"},       {"aac", "audio/aac"},   {"ogg", "audio/ogg"},
      {"pdf", "application/pdf"}, {"txt", "text/plain"},  {"md", "text/plain"},
      {"csv", "text/plain"},      {"json", "text/plain"},
  };
  // The last dot is used, so "a.tar.gz" looks up "gz". A dot at 0 (".png") or a trailing dot gives
  // the fallback type.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  // Lowered first, so "PHOTO.JPG" gives "image/jpeg".
  const std::string ext = ascii_lower(name.substr(dot + 1));
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return "application/octet-stream";
}

// The ';'-separated parts are walked in order and the first one with either prefix wins. For
// example, `attachment; filename="a.png"; filename*=UTF-8''b.png` gives "a.png". The prefixes
// match case-sensitively.
std::optional<std::string> content_disposition_file_name(std::string_view value) {
  while (true) {
    auto semi = value.find(';');
    std::string_view part = trim_ascii_space(value.substr(0, semi));
    if (part.starts_with("filename*=UTF-8''")) {
      // 17 is the length of the "filename*=UTF-8''" prefix; a decoded value that is not valid
      // UTF-8 gives none rather than falling through to a later part.
      std::string decoded = percent_decode(part.substr(17));
      if (!utf8::is_valid(decoded)) return std::nullopt;
      return decoded;
    }
    if (part.starts_with("filename=")) {
      // 9 is the length of "filename=". Quotes are stripped from both ends but nothing inside is
      // unescaped, and an empty name can be returned.
      std::string_view rest = part.substr(9);
      while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
      while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
      return std::string(rest);
    }
    if (semi == std::string_view::npos) return std::nullopt;
    value.remove_prefix(semi + 1);
  }
}

async::Task<std::expected<nlohmann::json, AccountError>> request_marketing_transfer_authorization(
    AccountState& account) {
  // The only request here that carries the portal cookie.
  auto snapshot = co_await account.session.ensure();
  auto sending = account.http->send(portal_request("GET", "/api/assets/transfer", snapshot.cookie));
  auto response = co_await std::move(sending);
  // Only a transport failure is reported here; the status and the JSON of an answer are left to
  // read_marketing_json.
  if (!response) {
    co_return std::unexpected(
        account_error("Marketing transfer authorization failed: " + response.error().text()));
  }
  co_return read_marketing_json(*response, "Marketing transfer authorization");
}

std::expected<std::string, AccountError> build_marketing_transfer_url(
    const nlohmann::json& authorization, std::string_view asset_id) {
  // The asset id is percent-encoded, so a '/' in it cannot change the path.
  const std::string path = "/api/assets/direct/" + percent_encode(asset_id) + "/file";
  auto origin = member_text(authorization, "origin");
  if (!origin) return std::unexpected(account_error("Marketing transfer origin is missing"));
  auto ticket = member_text(authorization, "readTicket");
  if (!ticket) return std::unexpected(account_error("Marketing readTicket is missing"));
  // Only the origin's scheme and authority survive: its path and query are replaced below.
  auto parsed = boost::urls::parse_uri(*origin);
  if (!parsed) {
    return std::unexpected(
        account_error("Invalid Marketing transfer origin: " + parsed.error().message()));
  }
  boost::urls::url url(*parsed);
  // The scheme is compared case-insensitively; a non-HTTPS origin is refused before the ticket is
  // put into any address.
  if (ascii_lower(url.scheme()) != "https") {
    return std::unexpected(account_error("Marketing transfer origin must use HTTPS"));
  }
  url.set_encoded_path(path);
  // The ticket becomes the address's whole query.
  url.set_encoded_query(form_urlencode({{"ticket", *ticket}}));
  return std::string(url.buffer());
}

// The writer is shared, so it outlives every copy of the std::function that captures it.
AssetSink file_asset_sink(std::shared_ptr<platform::AtomicFileWriter> file,
                          std::string failure_prefix) {
  AssetSink sink;
  sink.write = [file = std::move(file), prefix = std::move(failure_prefix)](
                   std::string_view piece) -> std::optional<std::string> {
    // A returned text ends the download with prefix plus the write's error.
    if (auto written = file->write(piece); !written) return prefix + written.error().text();
    return std::nullopt;
  };
  // The size is ignored; the text names the fixed limit.
  sink.too_large = [](std::uint64_t) { return marketing_asset_too_large_text(); };
  return sink;
}

std::string marketing_asset_too_large_text() {
  // 8'589'934'592 bytes is 8 GiB.
  return "Marketing asset download exceeds " + std::to_string(kMarketingAssetMaxBytes) + " bytes";
}

async::Task<std::expected<DownloadedMarketingAsset, AccountError>> download_marketing_asset(
    AccountState& account, std::string asset_id, std::optional<std::string> file_name,
    AssetSink sink) {
  auto authorization = co_await request_marketing_transfer_authorization(account);
  if (!authorization) co_return std::unexpected(std::move(authorization.error()));
  auto url = build_marketing_transfer_url(*authorization, asset_id);
  if (!url) co_return std::unexpected(std::move(url.error()));

  // Filled by the client's callbacks on its blocking thread while this task waits.
  struct Received {
    int status = 0;
    std::uint64_t count = 0;
    std::string error_page;
    std::optional<std::string> write_failure;
  };
  // Shared, so the callbacks keep it alive on the client's thread for as long as they run.
  auto received = std::make_shared<Received>();
  net::HttpRequest request;
  request.url = *url;
  request.headers.emplace_back("User-Agent", std::string(kDownloadUserAgent));
  request.connect_timeout = std::chrono::seconds(15);
  request.total_timeout = std::chrono::seconds(600);
  // The client enforces the sink's limit and reports an overrun as kTooLarge.
  request.max_body = sink.max_bytes;
  // The status is recorded when the head arrives, before any body piece, so on_body can tell an
  // error page from the asset.
  request.on_head = [received](int status, const net::Headers&) { received->status = status; };
  request.on_body = [received, write = sink.write](std::string_view piece) {
    // Returning false stops the read once the buffer is full. For example, 3000 bytes held and a
    // 2000-byte piece: room is 1096, that much is appended, and 2000 < 1096 is false, so the read
    // stops.
    if (received->status < 200 || received->status > 299) {
      // An error page is quoted, never saved: its start is all the message shows.
      const size_t room = kErrorPageBytes - received->error_page.size();
      received->error_page.append(piece.substr(0, room));
      return piece.size() < room;
    }
    // A sink error stops the body and is kept, so its text and not the client's abort is reported.
    if (auto failure = write(piece)) {
      received->write_failure = std::move(failure);
      return false;
    }
    // Only bytes the sink accepted are counted.
    received->count += piece.size();
    return true;
  };
  auto sending = account.http->send(std::move(request));
  auto response = co_await std::move(sending);
  // Checked first, since the stopped body also comes back from the client as an error.
  if (received->write_failure) co_return std::unexpected(account_error(*received->write_failure));
  // When the request failed after the head arrived, the callback's status is still used; 0 means
  // no head arrived.
  const int status = response ? response->status : received->status;
  // A non-2xx status is reported with the quoted error page even when the client's result is an
  // error from the stopped read.
  if (status != 0 && (status < 200 || status > 299)) {
    co_return std::unexpected(account_error("Marketing asset download returned HTTP " +
                                            net::status_text(status) + ": " +
                                            quoted_body(received->error_page)));
  }
  if (!response) {
    if (response.error().kind == net::HttpError::Kind::kTooLarge) {
      co_return std::unexpected(account_error(sink.too_large(response.error().body_size)));
    }
    // Status 0 means the request never got an answer; otherwise the head came but the body failed.
    co_return std::unexpected(
        account_error((status == 0 ? "Marketing asset download failed: "
                                   : "Failed to read Marketing asset bytes: ") +
                      response.error().text()));
  }
  std::optional<std::string> content_type;
  // Header values are used only when visible_header_value accepts them.
  if (auto v = response->header("Content-Type"); v && visible_header_value(*v)) content_type = *v;
  std::optional<std::string> announced;
  if (auto v = response->header("Content-Disposition"); v && visible_header_value(*v)) {
    announced = content_disposition_file_name(*v);
  }
  DownloadedMarketingAsset out;
  // Precedence: the caller's name, then the announced one, then the default, each cleaned; an
  // announced "" also cleans to the default.
  out.file_name = sanitize_asset_file_name(file_name   ? *file_name
                                           : announced ? *announced
                                                       : std::string("marketing-asset"));
  // The server's type wins unless it is blank; otherwise the type comes from the cleaned name's
  // extension.
  out.media_type =
      content_type && !is_blank(*content_type) ? *content_type : media_type_for_name(out.file_name);
  // The address carries the read ticket.
  out.source_url = std::move(*url);
  out.byte_size = received->count;
  co_return out;
}

async::Task<std::expected<CachedMarketingAsset, AccountError>> cache_marketing_asset(
    AccountState& account, std::string asset_id, std::optional<std::string> file_name,
    std::optional<std::string> workspace_root) {
  fs::path base;
  // A blank root counts as none; otherwise it is trimmed. With no root, a folder under the profile
  // directory, or under "." when that is unknown, is used.
  if (workspace_root && !is_blank(*workspace_root)) {
    base = fs::path(std::string(utf8::trim_white_space(*workspace_root)));
  } else {
    base = platform::profile_dir().value_or(fs::path(".")) / "velmora";
  }
  const fs::path folder = base / "marketing-assets";
  // Capturing by reference is sound because the task waits here for the lambda.
  auto opened = co_await async::run_blocking(
      [&]() -> std::expected<platform::AtomicFileWriter, AccountError> {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) {
          return std::unexpected(
              account_error("Failed to create marketing asset cache dir: " + ec.message()));
        }
        // The folder must stay inside the root: a "marketing-assets" link that leads elsewhere
        // would make the save write outside the workspace.
        const fs::path real_base = fs::weakly_canonical(base, ec);
        // canonical needs the folder to exist, which create_directories has just ensured. For
        // example, base /w with "marketing-assets" linked to /tmp/x resolves to parent /tmp, which
        // is not /w, so it is refused.
        const fs::path real_folder = ec ? fs::path() : fs::canonical(folder, ec);
        if (ec || real_folder.parent_path() != real_base) {
          return std::unexpected(account_error(
              "Failed to create marketing asset cache dir: " +
              (ec ? ec.message() : std::string("the folder leads outside its root"))));
        }
        // The temporary file lives in the target folder itself, so the commit renames within one
        // directory; 0644 is its mode.
        auto file = platform::AtomicFileWriter::create(folder, 0644);
        if (!file) {
          return std::unexpected(
              account_error("Failed to save marketing asset: " + file.error().text()));
        }
        return std::move(*file);
      });
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Shared between the sink's callback and the commit step below.
  auto file = std::make_shared<platform::AtomicFileWriter>(std::move(*opened));
  AssetSink sink = file_asset_sink(file, "Failed to save marketing asset: ");
  auto downloading = download_marketing_asset(account, asset_id, file_name, std::move(sink));
  // Nothing is committed until the download has succeeded.
  auto downloaded = co_await std::move(downloading);
  // A rename over the file: a link at the file's name is replaced, never followed, and a
  // failed save leaves the old file as it was.
  fs::path target;
  auto placed = co_await async::run_blocking([&]() -> std::expected<void, AccountError> {
    if (!downloaded) {
      // On a failed download the writer is released without a commit.
      file.reset();
      return std::unexpected(std::move(downloaded.error()));
    }
    // file_name is already cleaned, so the target stays directly inside the folder.
    target = folder / downloaded->file_name;
    auto committed = file->commit(target);
    // Released on the blocking thread right after the commit, before the task resumes.
    file.reset();
    if (!committed) {
      return std::unexpected(
          account_error("Failed to save marketing asset: " + committed.error().text()));
    }
    return {};
  });
  if (!placed) co_return std::unexpected(std::move(placed.error()));
  CachedMarketingAsset cached;
  cached.asset_id = std::move(asset_id);
  cached.file_name = downloaded->file_name;
  cached.media_type = downloaded->media_type;
  cached.local_path = target.string();
  cached.source_url = downloaded->source_url;
  cached.byte_size = downloaded->byte_size;
  co_return cached;
}

}  // namespace vv::account
