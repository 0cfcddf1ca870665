// The update feed: what the desktop shell's updater does for the update service on this
// platform. It fetches a channel's manifest over HTTPS (one request, no redirects, 15 s),
// offers its release only when it is newer than the running version, checks the offer's
// download address, channel and signature presence, and downloads an offered installer,
// verifying its minisign signature (Ed25519 through libsodium) against the configured public
// key before handing the bytes back. Nothing is written to disk here.
//
// The manifest is one JSON object: "version" (semantic version, required), "notes" (text),
// "pub_date" (RFC 3339), "url" (the installer's address, required) and "signature" (the
// installer's minisign signature file, Base64-encoded as a whole, required; may be blank,
// which the check refuses). Tasks on the application's runtime; failures are the texts the
// status shows.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/task.hpp"
#include "updater/update_records.hpp"
#include "util/time.hpp"

namespace vv::net {
class HttpClient;
}
namespace vv::platform {
class Clock;
}

namespace vv::updater {

// The largest installer taken: the package is held in memory for its signature check.
inline constexpr std::uint64_t kMaxReleaseBytes = 1024ull * 1024 * 1024;

struct UpdateFeed {
  // The feed's host (from the configured endpoint) and the key every installer must be
  // signed with (the configured updater key: Base64 of a minisign public key file).
  std::string host;
  std::string public_key;
  std::shared_ptr<net::HttpClient> http;
  std::uint64_t max_release_bytes = kMaxReleaseBytes;
};

// The configured feed host and key over this client.
UpdateFeed configured_update_feed(std::shared_ptr<net::HttpClient> http);

struct OfferedRelease {
  std::string version;
  std::optional<std::string> notes;
  std::optional<UtcTime> date;
  std::string download_url;
  std::string signature;
};

// An error text, no update, or the offered release.
using CheckResult = std::expected<std::optional<OfferedRelease>, std::string>;

// The channels a user may choose.
inline constexpr std::string_view kUpdateChannels[] = {"stable", "preview"};
bool is_known_update_channel(std::string_view channel);

// "https://<host>/updates/windows/x86_64/<channel>.json".
std::string update_feed_url(const UpdateFeed& feed, std::string_view channel);
// "https://<host>/releases/".
std::string trusted_download_prefix(const UpdateFeed& feed);

// The feed query with its checks, within 15 s on `clock` ("检查更新超时，请重试").
[[nodiscard]] async::Task<CheckResult> check_for_update(const UpdateFeed& feed,
                                                        platform::Clock& clock,
                                                        std::string channel);

// The release as the status shows it (date as "2025-03-01 8:00:00.0 +00:00:00").
Available available_from_update(const OfferedRelease& release);
std::string release_date_text(UtcTime date);

struct DownloadWatch {
  // Each received piece: its length and the size the server announced, if any.
  std::function<void(std::uint64_t piece, std::optional<std::uint64_t> total)> on_piece;
  // The transfer is complete; the signature check follows.
  std::function<void()> on_complete;
  // Polled during the transfer: true abandons it.
  std::function<bool()> cancelled;
};

// Downloads the installer (1800 s, no redirects, reading stops past `max_release_bytes`:
// "update download exceeds <n> bytes") and verifies its signature; the bytes, or the error
// text ("update download was cancelled" when `cancelled` ended it).
[[nodiscard]] async::Task<std::expected<std::string, std::string>> download_release(
    const UpdateFeed& feed, const OfferedRelease& release, DownloadWatch watch);

// Whether `signature_b64` (Base64 of a minisign signature file) signs `data` under
// `public_key_b64` (Base64 of a minisign public key file), global signature included.
[[nodiscard]] std::expected<void, std::string> verify_minisign(std::string_view public_key_b64,
                                                               std::string_view signature_b64,
                                                               std::string_view data);

}  // namespace vv::updater
