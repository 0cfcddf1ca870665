/*
 * Loads and saves the settings record as a JSON file whose credentials are sealed under the
 * folder's key. A load reads the bytes, checks UTF-8 and parses them. When `_secret_storage` is
 * present, each listed member gets the in-memory marker back. The record is then built and settled
 * (path, service URLs, workspace), and each credential named by credentials_of is opened in place.
 * A save works the other way on a copy: it seals every non-empty credential with the marker,
 * serializes it, swaps each marker for an entry in `_secret_storage.fields`, writes the legacy
 * snapshot and then replaces the file atomically. A file that cannot be parsed falls back to
 * defaults marked loaded_from_fallback, which makes automatic saves skip the file.
 */
#include "settings/settings_file.hpp"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "net/service_urls.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_read.hpp"
#include "platform/folders.hpp"
#include "platform/set_aside.hpp"
#include "store/store_text.hpp"
#include "util/hex.hpp"
#include "util/json/record.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::settings {
namespace {

namespace fs = std::filesystem;
using store::Settings;

// Tags a credential as sealed only while a record or document is in memory; on disk the marker is
// dropped and `_secret_storage.fields` names the sealed members, so a load adds it back before the
// record is built.
constexpr std::string_view kSealedMarker = "enc:v1:";

// One JSON pointer "/<key>" each in settings_secret_pointers; their count must match
// store::kSettingsCredentials, which the static_assert in credentials_of enforces.
constexpr std::string_view kFixedSecretKeys[] = {
    "anthropic_api_key",   "openai_api_key",       "deepseek_api_key",   "qwen_api_key",
    "minimax_api_key",     "zhipu_api_key",        "kimi_api_key",       "siliconflow_api_key",
    "velmora_api_key",     "vision_api_key",       "feishu_app_secret",  "wecom_bot_secret",
    "dingtalk_app_secret", "dingtalk_robot_code",  "telegram_bot_token", "matrix_access_token",
    "webhook_auth_token",  "wechat_gateway_token", "wechat_bot_token",   "smtp_password"};

// The record's credentials, in the order of the pointer list.
std::vector<std::string*> credentials_of(Settings& s) {
  // The pointers address members of `s`, so they are usable only while `s` lives and its
  // ssh_servers and llm_providers vectors are not resized.
  std::vector<std::string*> out;
  static_assert(std::size(kFixedSecretKeys) == store::kSettingsCredentials.size());
  // kSettingsCredentials lists vision_api_key after velmora_api_key, as the pointers do.
  for (auto member : store::kSettingsCredentials) out.push_back(&(s.*member));
  // Password before private key per server, then one api_key per provider, the same order
  // settings_secret_pointers produces for a document of this record.
  for (auto& server : s.ssh_servers) {
    out.push_back(&server.password);
    out.push_back(&server.private_key);
  }
  for (auto& provider : s.llm_providers) out.push_back(&provider.api_key);
  return out;
}

// Every error built through this helper carries kFailed.
SettingsError error(std::string text) {
  return SettingsError{std::move(text)};
}

// Turns the platform read error into a SettingsError with the same text.
[[nodiscard]] std::expected<std::string, SettingsError> read_bytes(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return std::unexpected(error(bytes.error().text()));
  return std::move(*bytes);
}

// Reader messages quote the values they met ("string \"...\""); a settings file holds
// credentials, so every double-quoted run is replaced before the message is logged.
std::string without_quoted_values(std::string_view message) {
  // Trace: `bad string "ab\"c" here` yields `bad string "…" here`; the backslash branch skips the
  // escaped quote so it does not end the run early.
  std::string out;
  bool in_quote = false;
  for (size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    if (in_quote) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_quote = false;
        out += "…\"";
      }
      continue;
    }
    out.push_back(c);
    if (c == '"') in_quote = true;
  }
  // An unterminated quote still gets its closing `…"`, so a value cut off at the end of the
  // message is hidden as well.
  if (in_quote) out += "…\"";
  return out;
}

// First 8 bytes of the SHA-256, as 16 lowercase hex characters, used only to name a second backup
// copy.
std::string digest_hex16(std::string_view bytes) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return lower_hex(std::span<const unsigned char>(hash, 8));
}

// Keeps a copy of the unreadable file. An older copy with other bytes is kept too: the new
// copy then goes under a name made from its own digest. Copy errors are ignored.
void keep_backup(const fs::path& path, std::string_view bytes) {
  const fs::path backup = platform::with_extension(path, "json.bak");
  std::error_code ec;
  fs::path target = backup;
  // symlink_status so that a link under the backup name counts as present and is neither followed
  // nor overwritten.
  if (fs::symlink_status(backup, ec).type() != fs::file_type::not_found) {
    auto existing = read_bytes(backup);
    // The same bytes are already kept; nothing is written.
    if (existing && *existing == bytes) return;
    target = platform::with_extension(path, "json." + digest_hex16(bytes) + ".bak");
    // A copy under this digest's name is already present, so it is left as it is.
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) return;
  }
  // Written to a uniquely named temporary and renamed with mode 0600, so a half-written copy never
  // carries the target name.
  auto temp = platform::with_extension(target, new_uuid_v4() + ".tmp");
  (void)platform::write_temp_and_rename(temp, bytes, target, 0600);
}

// `failed` opens the log line; `bytes` is absent when the file could not be read, and then no
// backup copy is made.
Settings fall_back(std::string_view failed, const fs::path& path,
                   std::optional<std::string_view> bytes, const std::string& why) {
  log::error(kSettingsLogTarget, std::string(failed) + " settings file at '" + path.string() +
                                     "': " + without_quoted_values(why) +
                                     ". Falling back to defaults. Original file preserved.");
  if (bytes) keep_backup(path, *bytes);
  Settings s = default_settings();
  // save_settings_file sees this flag and skips kAutomatic saves, so the failed file is replaced
  // only when the user saves.
  s.loaded_from_fallback = true;
  return s;
}

// Checks `_secret_storage` and prefixes every listed member with the sealed marker.
[[nodiscard]] std::expected<void, SettingsError> mark_sealed_members(nlohmann::json& doc) {
  // Reached only after has_secret_storage, so the member exists and operator[] inserts nothing.
  const nlohmann::json& storage = doc["_secret_storage"];
  if (!storage.is_object()) return std::unexpected(error("Unsupported secret storage metadata"));
  auto version = storage.find("version");
  // Only the unsigned number 1 is accepted; a missing version, a string, a negative number or any
  // other value is refused.
  if (version == storage.end() || !version->is_number_unsigned() || version->get<uint64_t>() != 1) {
    return std::unexpected(error("Unsupported secret storage metadata"));
  }
  auto fields = storage.find("fields");
  if (fields == storage.end() || !fields->is_array()) {
    return std::unexpected(error("Invalid secret storage metadata"));
  }
  // The list is checked against the pointers this document can hold: "/ssh_servers/2/password" is
  // allowed only when ssh_servers has at least three entries.
  const auto allowed = settings_secret_pointers(doc);
  std::vector<std::string> seen;
  // Every entry is checked before any member changes, so a bad list leaves the document untouched;
  // a repeated pointer is refused, so no member is prefixed twice.
  for (const auto& field : *fields) {
    if (!field.is_string()) return std::unexpected(error("Invalid secret field marker"));
    const auto& pointer = field.get_ref<const std::string&>();
    if (std::find(allowed.begin(), allowed.end(), pointer) == allowed.end() ||
        std::find(seen.begin(), seen.end(), pointer) != seen.end()) {
      return std::unexpected(error("Invalid secret field marker"));
    }
    seen.push_back(pointer);
  }
  for (const auto& pointer : seen) {
    const nlohmann::json::json_pointer ptr(pointer);
    // A listed member must be a non-empty string; a save never lists an empty credential.
    if (!doc.contains(ptr)) return std::unexpected(error("Missing marked secret"));
    nlohmann::json& member = doc[ptr];
    if (!member.is_string() || member.get_ref<const std::string&>().empty()) {
      return std::unexpected(error("Invalid marked secret"));
    }
    // Puts back the marker that open_credential looks for: "ab12" becomes "enc:v1:ab12".
    member = std::string(kSealedMarker) + member.get<std::string>();
  }
  return {};
}

// A file without this member loads with every credential taken as unmarked.
bool has_secret_storage(const nlohmann::json& doc) {
  return doc.is_object() && doc.contains("_secret_storage");
}

// The last component of a path text, a trailing separator not counting.
std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/home/u/tessark/" loses its trailing slash and yields "tessark"; text without a slash is
  // returned whole, and a lone "/" stays "/".
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A blank workspace, or one whose last component is "tessark" or "tess-ark" in any ASCII case, is
// reset to the default: "/data/Tess-Ark" resets, "/data/tessark2" stays.
void reset_retired_workspace(Settings& s) {
  const auto trimmed = utf8::trim_white_space(s.workspace_root);
  const auto last = last_component(s.workspace_root);
  if (trimmed.empty() || utf8::ascii_iequals(last, "tessark") ||
      utf8::ascii_iequals(last, "tess-ark")) {
    s.workspace_root = store::default_workspace_root();
  }
}

// What every loaded record gets, the defaults included.
void settle_loaded(Settings& s, const fs::path& path) {
  // Set on loaded records and defaults alike, so the next save writes back to this same file.
  s.settings_path = path;
  canonicalize_settings_service_urls(s);
  reset_retired_workspace(s);
}

// Replaces `text` in place with the plain value; only a marked value that fails to open is an
// error.
[[nodiscard]] std::expected<void, SettingsError> open_credential(const SecretKey& key,
                                                                 std::string& text) {
  if (text.starts_with(kSealedMarker)) {
    // The marker is cut off and the rest opened; a failure here fails the whole load.
    auto plain = decrypt_secret(key, std::string_view(text).substr(kSealedMarker.size()));
    if (!plain) return std::unexpected(plain.error());
    text = std::move(*plain);
    return {};
  }
  // An unmarked value from before sealing stays as it is unless it happens to open.
  if (auto plain = decrypt_secret(key, text)) text = std::move(*plain);
  return {};
}

}  // namespace

// A value-initialized record; nothing is read from disk.
Settings default_settings() {
  return Settings{};
}

// The 20 fixed pointers first, then two per ssh_servers entry and one per llm_providers entry,
// indexed by array position: two servers and one provider give 20 + 4 + 1 = 25 pointers.
std::vector<std::string> settings_secret_pointers(const nlohmann::json& document) {
  std::vector<std::string> out;
  for (auto key : kFixedSecretKeys) {
    std::string pointer(1, '/');
    pointer.append(key);
    out.push_back(std::move(pointer));
  }
  // A document that is not an object still yields the 20 fixed pointers.
  if (!document.is_object()) return out;
  if (auto it = document.find("ssh_servers"); it != document.end() && it->is_array()) {
    for (size_t i = 0; i < it->size(); ++i) {
      out.push_back("/ssh_servers/" + std::to_string(i) + "/password");
      out.push_back("/ssh_servers/" + std::to_string(i) + "/private_key");
    }
  }
  if (auto it = document.find("llm_providers"); it != document.end() && it->is_array()) {
    for (size_t i = 0; i < it->size(); ++i) {
      out.push_back("/llm_providers/" + std::to_string(i) + "/api_key");
    }
  }
  return out;
}

void canonicalize_settings_service_urls(Settings& s) {
  s.custom_base_url = net::canonicalize_service_url(s.custom_base_url);
  s.vision_base_url = net::canonicalize_service_url(s.vision_base_url);
  for (auto& p : s.llm_providers) p.base_url = net::canonicalize_service_url(p.base_url);
  for (auto& m : s.mcp_servers) m.url = net::canonicalize_service_url(m.url);
}

// The key is looked up beside the settings file; a bare file name has no parent path and is
// refused.
std::expected<SecretKey, SettingsError> settings_secret_key_for(const fs::path& settings_path) {
  if (!settings_path.has_parent_path()) return std::unexpected(error("Missing settings directory"));
  return load_or_create_secret_key(settings_path.parent_path());
}

nlohmann::json serialize_settings(const Settings& settings) {
  return vv::json::to_value(settings);
}

std::expected<Settings, SettingsError> load_settings_file(const fs::path& path) {
  Settings s;
  // A link to no file would be replaced by the next save, and a folder (or a link to one) in
  // its place would fail every save: either is kept aside, and defaults are used.
  std::error_code ec;
  // A dangling link or a folder at the path is moved aside here, so the status check below then
  // reports it missing.
  auto why = platform::broken_link(path);
  if (!why && fs::is_directory(fs::status(path, ec))) why = "a folder";
  if (why) {
    log::warn(kSettingsLogTarget,
              platform::set_aside(path, "settings file", *why) + "; falling back to defaults");
  }
  (void)fs::status(path, ec);
  if (ec) {
    s = default_settings();
  } else {
    auto bytes = read_bytes(path);
    // A read error and invalid UTF-8 return errors instead of falling back;
    // load_settings_or_defaults turns these into a fallback.
    if (!bytes) return std::unexpected(bytes.error());
    if (auto bad = store::utf8_error_detail(*bytes)) {
      return std::unexpected(error("stream did not contain valid UTF-8"));
    }
    auto doc = vv::json::from_text<nlohmann::json>(*bytes);
    if (!doc) {
      // Text that is not JSON falls back with a backup copy; fall_back strips quoted values from
      // the parser's message.
      s = fall_back("Failed to parse", path, *bytes, doc.error().to_string());
    } else {
      // Bad sealing metadata returns an error rather than falling back.
      if (has_secret_storage(*doc)) {
        if (auto marked = mark_sealed_members(*doc); !marked)
          return std::unexpected(marked.error());
      }
      auto record = store::settings_from_value(*doc);
      // A document that does not fit the record also falls back, with a backup copy.
      s = record ? std::move(*record) : fall_back("Failed to parse", path, *bytes, record.error());
    }
  }
  // Runs for fallback defaults as well, before any credential is opened.
  settle_loaded(s, path);
  // The key is needed even for defaults; failing to get it fails the load.
  auto key = settings_secret_key_for(path);
  if (!key) return std::unexpected(key.error());
  // Credentials open in place in credentials_of order; the first that fails ends the load, and the
  // partly opened record is dropped.
  for (std::string* credential : credentials_of(s)) {
    if (auto opened = open_credential(*key, *credential); !opened) {
      return std::unexpected(opened.error());
    }
  }
  // Wiped only once every credential has opened.
  sodium_memzero(key->data(), key->size());
  return s;
}

Settings load_settings_or_defaults(const fs::path& path) {
  auto loaded = load_settings_file(path);
  if (loaded) return std::move(*loaded);
  // The key's errors do not name it.
  if (auto key = settings_secret_key_for(path); !key) {
    log::error(kSettingsLogTarget, "Failed to read the settings key at '" +
                                       (path.parent_path() / kSecretKeyFileName).string() +
                                       "': " + key.error().text());
  } else {
    sodium_memzero(key->data(), key->size());
  }
  // Read again so that a readable file gets its backup copy; an unreadable one gets none.
  auto bytes = read_bytes(path);
  Settings s = fall_back("Failed to load", path,
                         bytes ? std::optional<std::string_view>(*bytes) : std::nullopt,
                         loaded.error().text());
  // These defaults also get the file's path and the settled fields.
  settle_loaded(s, path);
  return s;
}

std::expected<void, SettingsError> write_legacy_settings_snapshot(const Settings& settings) {
  // Without a vision_api_key nothing is snapshotted and the call succeeds.
  if (settings.vision_api_key.empty()) return {};
  const fs::path& path = settings.settings_path;
  std::error_code ec;
  // No regular file yet (a first save) means there is nothing to snapshot.
  if (!fs::is_regular_file(path, ec)) return {};
  auto bytes = read_bytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto doc = vv::json::from_text<nlohmann::json>(*bytes);
  if (!doc) return std::unexpected(error(without_quoted_values(doc.error().to_string())));
  // A file that already has `_secret_storage` is not from before sealing.
  if (has_secret_storage(*doc)) return {};

  const fs::path snapshot = path.parent_path() / (path.filename().string() + ".pre-1.1.3.snapshot");
  auto status = fs::symlink_status(snapshot, ec);
  // Any status error other than not-found is reported with the OS text.
  if (ec && status.type() != fs::file_type::not_found) {
    return std::unexpected(error(platform::os_error_text(ec.value())));
  }
  // A folder or link under the snapshot name fails the save.
  if (status.type() == fs::file_type::directory || status.type() == fs::file_type::symlink) {
    return std::unexpected(error("Invalid settings recovery snapshot"));
  }
  // An existing snapshot is kept as it is, so it is written at most once.
  if (status.type() != fs::file_type::not_found) return {};

  auto key = settings_secret_key_for(path);
  if (!key) return std::unexpected(key.error());
  if (!utf8::is_valid(*bytes)) return std::unexpected(error("stream did not contain valid UTF-8"));
  // The whole old file, plain credentials included, is sealed as one value.
  auto sealed = encrypt_secret(*key, *bytes);
  sodium_memzero(key->data(), key->size());
  if (!sealed) return std::unexpected(sealed.error());
  const auto temp = platform::with_extension(snapshot, new_uuid_v4() + ".tmp");
  auto linked = platform::write_temp_and_link(temp, *sealed, snapshot, 0600);
  // The temporary is removed whether or not linking succeeded; a removal error is ignored.
  fs::remove(temp, ec);
  if (!linked) return std::unexpected(error(linked.error().text()));
  return {};
}

std::expected<void, SettingsError> save_settings_file(const Settings& settings, SaveReason reason) {
  const fs::path& path = settings.settings_path;
  // An automatic save over a fallback logs and succeeds without touching the file.
  if (reason == SaveReason::kAutomatic && settings.loaded_from_fallback) {
    log::warn(kSettingsLogTarget,
              "Settings file at '" + path.string() +
                  "' could not be read at start; it is left as it is until settings are saved");
    return {};
  }
  // A folder that cannot be created or prepared fails the save with errno's text.
  if (path.has_parent_path() && !platform::ensure_private_dir(path.parent_path())) {
    return std::unexpected(error(platform::os_error_text(errno)));
  }
  // Sealing works on a copy, so the caller's record keeps its plain credentials.
  Settings copy = settings;
  canonicalize_settings_service_urls(copy);
  auto key = settings_secret_key_for(path);
  if (!key) return std::unexpected(key.error());
  for (std::string* credential : credentials_of(copy)) {
    // Empty credentials stay empty and are never listed in fields.
    if (credential->empty()) continue;
    auto sealed = encrypt_secret_hex(*key, *credential);
    if (!sealed) return std::unexpected(sealed.error());
    *credential = std::string(kSealedMarker) + *sealed;
  }
  sodium_memzero(key->data(), key->size());

  nlohmann::json doc = serialize_settings(copy);
  nlohmann::json fields = nlohmann::json::array();
  // Pointers come from this same document, so list indexes match the copy. "enc:v1:9f…" is written
  // as "9f…" and "/openai_api_key" is listed.
  for (const auto& pointer : settings_secret_pointers(doc)) {
    const nlohmann::json::json_pointer ptr(pointer);
    if (!doc.contains(ptr)) continue;
    nlohmann::json& member = doc[ptr];
    if (!member.is_string()) continue;
    const auto& text = member.get_ref<const std::string&>();
    // Only strings that carry the marker are stripped and listed; other members are left as they
    // are.
    if (text.size() <= kSealedMarker.size() - 1 || !text.starts_with(kSealedMarker)) continue;
    member = text.substr(kSealedMarker.size());
    fields.push_back(pointer);
  }
  // Replaces any metadata in the record's JSON with version 1, the only version a load accepts.
  doc["_secret_storage"] = nlohmann::json{{"fields", std::move(fields)}, {"version", 1}};

  // Runs before the new text replaces the file, since it reads the old file from disk; its failure
  // ends the save and leaves the file unchanged.
  if (auto snap = write_legacy_settings_snapshot(settings); !snap) return snap;

  // Invalid UTF-8 in a string is replaced rather than throwing.
  const std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto temp = platform::with_extension(path, new_uuid_v4() + ".tmp");
  // The text goes to a uniquely named temporary with mode 0600 and is renamed over the file.
  if (auto written = platform::write_temp_and_rename(temp, text, path, 0600); !written) {
    return std::unexpected(error(written.error().text()));
  }
  return {};
}

}  // namespace vv::settings
