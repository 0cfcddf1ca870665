/*
 * Talks to the settings store over the portal's HTTP client and declares the JSON shape of the
 * store's records. Every request goes through send, which attaches the captured session's cookie
 * and hands the response cookies back to the session under that session's generation.
 * read_sync_json turns status and body into JSON or an account error. fetch_snapshot, metadata_of
 * and fetch_sync_status read a GET reply, while put_snapshot and delete_snapshot write, the first
 * checked through read_sync_json and the second by status alone.
 */
#include "account/sync_transport.hpp"

#include "account/portal_client.hpp"
#include "settings/provider_keys.hpp"
#include "state/app_state.hpp"
#include "util/json/record.hpp"
#include "util/utf8.hpp"

namespace vv::account {

// clang-format off
VV_JSON_SCHEMA(SettingsMetadata, "SettingsMetadata",
    json::field("revision", &SettingsMetadata::revision),
    json::field("schemaVersion", &SettingsMetadata::schema_version),
    json::field("updatedAt", &SettingsMetadata::updated_at),
    json::field("updatedDeviceName", &SettingsMetadata::updated_device_name))

VV_JSON_SCHEMA(SettingsSnapshot, "SettingsSnapshot",
    json::field("revision", &SettingsSnapshot::revision),
    json::field("schemaVersion", &SettingsSnapshot::schema_version),
    json::field("updatedAt", &SettingsSnapshot::updated_at),
    json::field("updatedDeviceName", &SettingsSnapshot::updated_device_name),
    json::field("envelope", &SettingsSnapshot::envelope))

VV_JSON_SCHEMA(SnapshotPutBody, "SnapshotPutBody",
    json::field("baseRevision", &SnapshotPutBody::base_revision),
    json::field("schemaVersion", &SnapshotPutBody::schema_version),
    json::field("deviceName", &SnapshotPutBody::device_name),
    json::field("envelope", &SnapshotPutBody::envelope))

VV_JSON_SCHEMA(AccountSettingsSyncStatus, "AccountSettingsSyncStatus",
    json::field("snapshot", &AccountSettingsSyncStatus::snapshot),
    json::field("locallyConfigured", &AccountSettingsSyncStatus::locally_configured))
// clang-format on

namespace {

// Prefixes of error texts: the transport message, the status text with the quoted body, or the
// parser's message is appended to them.
constexpr std::string_view kRequestFailed = "个人设置云同步请求失败：";
constexpr std::string_view kBadStatus = "个人设置云同步返回 HTTP ";
constexpr std::string_view kBadJson = "个人设置云同步响应无效：";
constexpr std::string_view kBadSnapshot = "云端个人设置格式无效：";
// Complete text that replaces the store's own reply when a put answers 409.
constexpr std::string_view kConflict = "云端配置已在其他设备更新，请重新读取后重试";
// Delete failures carry the status text only, without the body.
constexpr std::string_view kDeleteFailed = "删除云端个人设置失败：HTTP ";

// Sends under the captured session and keeps the answer's cookies under its generation.
[[nodiscard]] async::Task<std::expected<net::HttpResponse, AccountError>> send(
    AccountState& account, const SessionSnapshot& session, net::HttpRequest request) {
  if (session.cookie) request.headers.emplace_back("Cookie", *session.cookie);
  auto sending = account.http->send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) {
    co_return std::unexpected(account_error(AccountErrorCode::kRequestFailed,
                                            std::string(kRequestFailed) + response.error().text()));
  }
  // Cookies go to the session store tagged with the captured generation, and an error from that
  // step replaces the otherwise good response.
  auto stored = co_await account.session.store(response->headers, session.generation);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return std::move(*response);
}

// A 2xx answer parsed as JSON; the texts of the store's GET and PUT.
[[nodiscard]] std::expected<nlohmann::json, AccountError> read_sync_json(
    const net::HttpResponse& response) {
  // The body is made valid UTF-8 first, so both the quoted body in a status error and the parser
  // see valid text.
  const std::string body = utf8::to_valid(response.body);
  if (response.status < 200 || response.status > 299) {
    // Only 409 keeps a distinct code, which put_snapshot uses to substitute its conflict text; a
    // 404, for example, becomes kBadStatus with the status text and the quoted body.
    const auto code =
        response.status == 409 ? AccountErrorCode::kConflict : AccountErrorCode::kBadStatus;
    return std::unexpected(account_error(
        code,
        std::string(kBadStatus) + net::status_text(response.status) + ": " + quoted_body(body)));
  }
  // A body that is not JSON yields an error without a specific code, carrying the parser's
  // message.
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(account_error(std::string(kBadJson) + e.what()));
  }
}

}  // namespace

async::Task<std::expected<nlohmann::json, AccountError>> sync_get_json(
    AccountState& account, const SessionSnapshot& session, std::string_view path) {
  auto request = portal_request("GET", path, std::nullopt);
  auto response = co_await send(account, session, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return read_sync_json(*response);
}

async::Task<std::expected<std::optional<SettingsSnapshot>, AccountError>> fetch_snapshot(
    AccountState& account, const SessionSnapshot& session) {
  auto reply = co_await sync_get_json(account, session, kSnapshotPath);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // A reply that is not an object or lacks the key is decoded as a JSON null.
  const bool has_key = reply->is_object() && reply->contains("snapshot");
  const nlohmann::json value = has_key ? (*reply)["snapshot"] : nlohmann::json();
  auto snapshot = json::from_value<SettingsSnapshot>(value);
  if (snapshot) co_return std::optional<SettingsSnapshot>(std::move(*snapshot));
  // An explicit null under the key is the only no-snapshot answer; in every other case a failed
  // decode returns the bad-snapshot error with the decoder's message.
  if (has_key && value.is_null()) co_return std::optional<SettingsSnapshot>();
  co_return std::unexpected(account_error(std::string(kBadSnapshot) + snapshot.error().message));
}

// Unlike fetch_snapshot this never fails: a non-object reply, a missing key or a value that does
// not decode as metadata all give none.
std::optional<SettingsMetadata> metadata_of(const nlohmann::json& reply) {
  if (!reply.is_object() || !reply.contains("snapshot")) return std::nullopt;
  auto metadata = json::from_value<SettingsMetadata>(reply["snapshot"]);
  if (!metadata) return std::nullopt;
  return std::move(*metadata);
}

async::Task<std::expected<AccountSettingsSyncStatus, AccountError>> fetch_sync_status(
    AccountState& account, const SessionSnapshot& session, state::AppState& app) {
  // A request or status failure ends the call before the settings lock is taken.
  auto reply = co_await sync_get_json(account, session, kMetaPath);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  AccountSettingsSyncStatus status{.snapshot = metadata_of(*reply)};
  {
    // The settings lock is held only to read whether an API key is configured.
    auto settings = co_await app.settings->lock();
    status.locally_configured = settings::settings_api_key_configured(*settings);
  }
  co_return status;
}

async::Task<std::expected<void, AccountError>> put_snapshot(AccountState& account,
                                                            const SessionSnapshot& session,
                                                            const SnapshotPutBody& body) {
  auto request = portal_request("PUT", kSnapshotPath, std::nullopt);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = json::to_text(body);
  auto response = co_await send(account, session, std::move(request));
  // A send failure and a status or parse failure are folded into one result, so the conflict check
  // below sees both.
  std::expected<nlohmann::json, AccountError> read =
      response ? read_sync_json(*response)
               : std::expected<nlohmann::json, AccountError>(std::unexpected(response.error()));
  if (read) co_return std::expected<void, AccountError>();
  // On 409 the code is kept but the store's message is replaced by the fixed conflict text; other
  // errors pass through as they are.
  if (read.error().code() == AccountErrorCode::kConflict) {
    co_return std::unexpected(account_error(AccountErrorCode::kConflict, std::string(kConflict)));
  }
  co_return std::unexpected(std::move(read.error()));
}

async::Task<std::expected<void, AccountError>> delete_snapshot(AccountState& account,
                                                               const SessionSnapshot& session) {
  auto request = portal_request("DELETE", kSnapshotPath, std::nullopt);
  auto response = co_await send(account, session, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  // The body is not parsed, so any 2xx answer succeeds whatever it contains.
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(
        account_error(AccountErrorCode::kBadStatus,
                      std::string(kDeleteFailed) + net::status_text(response->status)));
  }
  co_return std::expected<void, AccountError>();
}

}  // namespace vv::account
