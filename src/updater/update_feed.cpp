/*
 * Asks the update feed for a newer release and fetches and verifies the installer.
 * `configured_update_feed` takes the host and public key from the build's configuration.
 * `check_for_update` fetches "<channel>.json" under the feed host, reads the manifest, and treats
 * only a version above the running one as an offer. It then applies the address, channel and
 * signature rules to that offer. `available_from_update` turns an offer into the status shape with
 * a formatted date. `download_release` streams the installer under a size cap and returns its
 * bytes only after `verify_minisign` accepts them.
 */
#include "updater/update_feed.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "config/app_config.hpp"
#include "net/http_client.hpp"
#include "platform/clock.hpp"
#include "updater/semver.hpp"
#include "util/sodium_init.hpp"
#include "util/utf8.hpp"

namespace vv::updater {
namespace {

// This limit is used twice: as the HTTP total timeout and as the clock limit around the whole
// query in `check_for_update`. Both report the same timeout text.
constexpr auto kCheckLimit = std::chrono::seconds(15);
constexpr auto kDownloadLimit = std::chrono::seconds(1800);
constexpr const char* kCheckTimedOut = "检查更新超时，请重试";
constexpr const char* kUntrustedAddress = "更新包地址不属于可信发布目录";
constexpr const char* kStablePreRelease = "稳定频道拒绝预览版本";
constexpr const char* kMissingSignature = "更新包缺少签名";

std::optional<std::string> base64_decode(std::string_view text) {
  // Decoded Base64 is always shorter than its text, so a buffer of the text's length is enough; it
  // is cut to the decoded length afterwards.
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  // Spaces, tabs and line breaks are skipped. With no end pointer given, libsodium fails on any
  // other leftover character.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), " \t\r\n", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// A final newline adds no empty line, blank lines inside are kept, and empty text gives no lines.
// For example, "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The address rules of an offered installer.
bool trusted_download(std::string_view url, std::string_view prefix) {
  // The offered address must continue past the prefix and have no query, fragment or backslash.
  // Every "/"-separated piece must be non-empty and not "." or "..". For example,
  // "<prefix>v1/app.exe" passes, but "<prefix>v1//app.exe" and "<prefix>../app.exe" are refused.
  if (url.size() <= prefix.size() || !url.starts_with(prefix)) return false;
  auto rest = url.substr(prefix.size());
  if (rest.find_first_of("\\#?") != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    auto slash = rest.find('/', start);
    auto piece = rest.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return rest.size() >= 4 && url.ends_with(".exe");
}

std::expected<OfferedRelease, std::string> read_manifest(const std::string& body) {
  // Parsing with exceptions turned off marks bad JSON as discarded instead of throwing.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::unexpected(std::string("update manifest is not a JSON object"));
  }
  auto text = [&](const char* key,
                  bool required) -> std::expected<std::optional<std::string>, std::string> {
    auto it = doc.find(key);
    // A JSON null counts as a missing field, so it is refused only for the required keys.
    if (it == doc.end() || it->is_null()) {
      if (required) return std::unexpected("update manifest lacks `" + std::string(key) + "`");
      return std::optional<std::string>{};
    }
    if (!it->is_string()) {
      return std::unexpected("update manifest field `" + std::string(key) + "` is not text");
    }
    return std::optional<std::string>(it->get<std::string>());
  };
  OfferedRelease r;
  auto version = text("version", true);
  auto notes = text("notes", false);
  auto date = text("pub_date", false);
  auto url = text("url", true);
  auto signature = text("signature", true);
  // All five fields are read first, and the first error is reported in the order version, notes,
  // pub_date, url, signature.
  for (auto* field : {&version, &notes, &date, &url, &signature}) {
    if (!*field) return std::unexpected(field->error());
  }
  r.version = **version;
  r.notes = *notes;
  r.download_url = **url;
  r.signature = **signature;
  if (*date) {
    r.date = parse_rfc3339(**date);
    if (!r.date) return std::unexpected("update manifest has an invalid `pub_date`: " + **date);
  }
  return r;
}

async::Task<CheckResult> query_feed(const UpdateFeed& feed, std::string url) {
  net::HttpRequest request;
  request.url = std::move(url);
  request.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCheckLimit);
  // Redirects are not followed, so a 3xx answer becomes the "update feed answered" error.
  request.follow_redirects = false;
  auto response = co_await feed.http->send(std::move(request));
  if (!response) {
    if (response.error().kind == net::HttpError::Kind::kTimeout) {
      co_return std::unexpected(std::string(kCheckTimedOut));
    }
    co_return std::unexpected(response.error().text());
  }
  // The feed answers 204 when there is no release to offer, which means no update rather than an
  // error.
  if (response->status == 204) co_return std::optional<OfferedRelease>{};
  if (response->status != 200) {
    co_return std::unexpected("update feed answered " + net::status_text(response->status));
  }
  auto release = read_manifest(response->body);
  if (!release) co_return std::unexpected(std::move(release.error()));
  auto offered = parse_semantic_version(release->version);
  if (!offered) {
    co_return std::unexpected("update manifest has an invalid `version`: " + release->version);
  }
  auto running = parse_semantic_version(config::kVersion);
  // An offer that is not above the running version means no update. If the built-in version does
  // not parse, every offer passes this test.
  if (running && !(*offered > *running)) co_return std::optional<OfferedRelease>{};
  co_return std::optional<OfferedRelease>(std::move(*release));
}

std::string fraction_digits(std::int64_t nanos) {
  // Adding 10^9 keeps the leading zeros, and dropping the first digit leaves exactly nine.
  // Trailing zeros are then trimmed down to one digit: 250000000 gives "25" and 0 gives "0".
  std::string digits = std::to_string(1'000'000'000 + nanos).substr(1);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return digits;
}

}  // namespace

UpdateFeed configured_update_feed(std::shared_ptr<net::HttpClient> http) {
  std::string_view endpoint = config::kUpdaterEndpoint;
  endpoint.remove_prefix(std::string_view("https://").size());
  return UpdateFeed{std::string(endpoint.substr(0, endpoint.find('/'))),
                    std::string(config::kUpdaterPubkey), std::move(http)};
}

bool is_known_update_channel(std::string_view channel) {
  return std::ranges::find(kUpdateChannels, channel) != std::end(kUpdateChannels);
}

std::string update_feed_url(const UpdateFeed& feed, std::string_view channel) {
  return "https://" + feed.host + "/updates/windows/x86_64/" + std::string(channel) + ".json";
}

std::string trusted_download_prefix(const UpdateFeed& feed) {
  return "https://" + feed.host + "/releases/";
}

async::Task<CheckResult> check_for_update(const UpdateFeed& feed, platform::Clock& clock,
                                          std::string channel) {
  if (!is_known_update_channel(channel)) co_return std::unexpected(std::string("未知更新频道"));
  auto answered = co_await platform::with_time_limit(
      clock, kCheckLimit, query_feed(feed, update_feed_url(feed, channel)));
  // An empty result here means the clock limit ended the query before it finished.
  if (!answered) co_return std::unexpected(std::string(kCheckTimedOut));
  // Errors and "no update" results pass through unchanged; the checks below apply only to an
  // actual offer.
  if (!*answered || !**answered) co_return std::move(*answered);
  const OfferedRelease& release = ***answered;
  if (!trusted_download(release.download_url, trusted_download_prefix(feed))) {
    co_return std::unexpected(std::string(kUntrustedAddress));
  }
  // Any "-" in the version text counts as a pre-release on the stable channel.
  if (channel == "stable" && release.version.find('-') != std::string::npos) {
    co_return std::unexpected(std::string(kStablePreRelease));
  }
  // Only the signature's presence is checked here. `download_release` checks it against the
  // downloaded bytes.
  if (utf8::trim_white_space(release.signature).empty()) {
    co_return std::unexpected(std::string(kMissingSignature));
  }
  co_return std::move(*answered);
}

std::string release_date_text(UtcTime date) {
  using namespace std::chrono;
  const auto day = floor<days>(date);
  const year_month_day ymd(day);
  const hh_mm_ss<nanoseconds> tod(date - day);
  char head[64];
  // The hour is not zero-padded. For example, 9 h 5 min 7.25 s after midnight becomes "9:05:07.25
  // +00:00:00" after the date.
  std::snprintf(
      head, sizeof head, "%04d-%02u-%02u %lld:%02lld:%02lld.", int(ymd.year()),
      unsigned(ymd.month()), unsigned(ymd.day()), static_cast<long long>(tod.hours().count()),
      static_cast<long long>(tod.minutes().count()), static_cast<long long>(tod.seconds().count()));
  return head + fraction_digits(tod.subseconds().count()) + " +00:00:00";
}

Available available_from_update(const OfferedRelease& release) {
  return Available{release.version, release.notes.value_or(""),
                   release.date ? std::optional(release_date_text(*release.date)) : std::nullopt,
                   release.download_url};
}

std::expected<void, std::string> verify_minisign(std::string_view public_key_b64,
                                                 std::string_view signature_b64,
                                                 std::string_view data) {
  if (auto ready = init_sodium(); !ready) return std::unexpected(std::move(ready.error()));
  auto key_file = base64_decode(public_key_b64);
  if (!key_file) return std::unexpected(std::string("the updater public key is not Base64"));
  auto key_lines = lines_of(*key_file);
  auto key = key_lines.size() >= 2 ? base64_decode(key_lines[1]) : std::nullopt;
  // The key must be 42 bytes: a 2-byte "Ed" tag, an 8-byte id at offset 2 and the 32-byte public
  // key from offset 10.
  if (!key || key->size() != 42 || key->substr(0, 2) != "Ed") {
    return std::unexpected(std::string("the updater public key is malformed"));
  }
  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 10);

  auto sig_file = base64_decode(utf8::trim_white_space(signature_b64));
  if (!sig_file) return std::unexpected(std::string("update signature is not Base64"));
  auto sig_lines = lines_of(*sig_file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (sig_lines.size() < 4 || !sig_lines[2].starts_with(kTrusted)) {
    return std::unexpected(std::string("update signature is malformed"));
  }
  auto sig = base64_decode(sig_lines[1]);
  auto global = base64_decode(sig_lines[3]);
  // The signature must be 74 bytes (a 2-byte tag, the 8-byte key id, then the 64 signature bytes
  // from offset 10), and the global signature must be exactly one signature long.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) {
    return std::unexpected(std::string("update signature is malformed"));
  }
  const std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg != "Ed" && alg != "ED")
    return std::unexpected(std::string("update signature is malformed"));
  // The signature's key id must equal the key's, so a package signed with another key fails here,
  // before any cryptography.
  if (sig->substr(2, 8) != key->substr(2, 8)) {
    return std::unexpected(std::string("update signature was made with another key"));
  }
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t message_len = data.size();
  // "ED" signatures cover the package's 64-byte BLAKE2b hash (`crypto_generichash` at its largest
  // size); "Ed" signatures cover the raw bytes.
  if (alg == "ED") {
    crypto_generichash(digest.data(), digest.size(), message, message_len, nullptr, 0);
    message = digest.data();
    message_len = digest.size();
  }
  if (crypto_sign_verify_detached(sig_bytes, message, message_len, pk) != 0) {
    return std::unexpected(std::string("update signature does not match the package"));
  }
  // The global signature covers the 64 signature bytes followed by the comment text without its
  // "trusted comment: " prefix. This binds the comment to this signature.
  std::string signed_comment(sig->substr(10));
  signed_comment += sig_lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), pk) != 0) {
    return std::unexpected(std::string("update signature's trusted comment is not signed"));
  }
  return {};
}

// The whole installer is held in memory under `max_release_bytes`. Progress goes to
// `watch.on_piece`, together with any announced length. The bytes are returned only after
// signature verification.
async::Task<std::expected<std::string, std::string>> download_release(const UpdateFeed& feed,
                                                                      const OfferedRelease& release,
                                                                      DownloadWatch watch) {
  std::string bytes;
  std::optional<std::uint64_t> announced;
  int status = 0;
  net::HttpRequest request;
  request.url = release.download_url;
  request.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadLimit);
  request.follow_redirects = false;
  request.max_body = feed.max_release_bytes;
  request.on_head = [&](int code, const net::Headers& headers) {
    status = code;
    announced = net::announced_length(headers);
  };
  request.on_body = [&](std::string_view piece) {
    // Body pieces are kept and reported only after a 200 head, so an error page is never counted
    // as progress.
    if (status != 200) return false;
    bytes.append(piece);
    if (watch.on_piece) watch.on_piece(piece.size(), announced);
    return true;
  };
  // The same cancel test is checked after the send. A cancel therefore takes priority over
  // whatever result the send produced.
  request.should_stop = watch.cancelled;
  auto response = co_await feed.http->send(std::move(request));
  if (watch.cancelled && watch.cancelled()) {
    co_return std::unexpected(std::string("update download was cancelled"));
  }
  // A failed send that had already received a non-200 head becomes a response with that status, so
  // the message names the HTTP status and not the transport error.
  if (!response && status != 0 && status != 200) response = net::HttpResponse{status, {}, {}, {}};
  if (!response && response.error().kind == net::HttpError::Kind::kTooLarge) {
    co_return std::unexpected("update download exceeds " + std::to_string(feed.max_release_bytes) +
                              " bytes");
  }
  if (!response) co_return std::unexpected(response.error().text());
  if (response->status != 200) {
    co_return std::unexpected("update download answered " + net::status_text(response->status));
  }
  // This fires once all bytes have arrived and before verification, so a signature failure can
  // still follow it.
  if (watch.on_complete) watch.on_complete();
  if (auto verified = verify_minisign(feed.public_key, release.signature, bytes); !verified) {
    co_return std::unexpected(std::move(verified.error()));
  }
  co_return bytes;
}

}  // namespace vv::updater
