/*
 * Each start command proves the portal account, fetches the target server's upload configuration,
 * and checks every selected file against it on the blocking pool. Only when all files pass does it
 * append one queued entry per file to the shared upload store, save the store and spawn one job
 * per entry. The session generation is checked again after the awaits, so a sign-out or new
 * sign-in in between fails the command rather than writing entries under the wrong session. The
 * status table and the owner-filtered listing need no file or upload-configuration work.
 */
#include "account/upload_commands.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "account/direct_upload.hpp"
#include "account/library_client.hpp"
#include "account/upload_job.hpp"
#include "net/service_urls.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::account {
namespace fs = std::filesystem;
namespace {

using Tasks = std::expected<UploadTasks, AccountError>;

// Ceiling for the server's max_file_bytes on asset store starts: a configuration advertising more
// than this refuses every file in the size check below; it is not clamped.
constexpr uint64_t kDirectUploadMaxBytes = 8589934592ULL;
// Both starts refuse an empty selection, or more paths than this, before any network request.
constexpr size_t kMaxUploadFiles = 100;

// Which start checks the files, and how.
enum class UploadTarget { kLibrary, kAssetStore };

// Flags C0 controls, DEL and the two-byte encodings of the C1 range. Examples: "a\tb" fails the
// first test and the bytes C2 85 fail the second. C2 A0 (no-break space) and C3 A9 pass, since
// only a C2 lead followed by a byte up to 9F counts. Its only caller has already required valid
// UTF-8.
bool has_control_character(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

// The text after the last "." of the name; none when there is no "." or only a leading one.
std::optional<std::string> extension_of(const std::string& name) {
  // rfind takes the last dot, so "clip.tar.gz" gives "gz" and "name." gives an empty extension.
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// True only when config[key] is an array holding a string exactly equal to text. A missing key, a
// non-array or non-string items give false, so a malformed configuration refuses the file.
bool lists_text(const nlohmann::json& config, std::string_view key, const std::string& text) {
  auto it = config.find(key);
  if (it == config.end() || !it->is_array()) return false;
  for (const auto& v : *it) {
    if (v.is_string() && v.get_ref<const std::string&>() == text) return true;
  }
  return false;
}

// One selected file checked against the server's configuration, as a new "queued" entry.
std::expected<Entry, AccountError> checked_upload_file(const std::string& selected,
                                                       UploadTarget target,
                                                       const nlohmann::json& config) {
  // The asset store path applies the stricter name rules and lowers only ASCII in the extension;
  // the library path is the other case.
  const bool direct = target == UploadTarget::kAssetStore;
  const auto refused =
      fail(direct ? "文件格式、名称或大小不符合要求" : "文件格式或大小不符合资料库要求");
  std::error_code ec;
  // canonical resolves symlinks and relative parts, so the stat below and the stored path describe
  // the real file; a path that does not exist fails here.
  const fs::path path = fs::canonical(selected, ec);
  if (ec) return std::unexpected(fail("无法读取所选文件"));
  struct stat st {};
  // The size and modification time read here become the snapshot that the job compares the file
  // against later.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(fail("无法读取文件信息"));
  const std::string raw_name = path.filename().string();
  if (direct && (raw_name.empty() || !utf8::is_valid(raw_name))) {
    return std::unexpected(fail("文件名无效"));
  }
  // The store could not keep such a path; refused here, it never enters the list, where it
  // would fail every later save of it.
  if (!utf8::is_valid(path.native())) {
    return std::unexpected(fail("path contains invalid UTF-8 characters"));
  }
  // Directories, devices and other non-regular files get the generic refusal text, as do the name
  // checks below.
  if (!S_ISREG(st.st_mode)) return std::unexpected(refused);
  // Asset store names are limited to 200 bytes, not characters, and may contain no path separator
  // and no control character.
  if (direct && (raw_name.size() > 200 || raw_name.find_first_of("/\\") != std::string::npos ||
                 has_control_character(raw_name))) {
    return std::unexpected(refused);
  }
  const uint64_t size = uint64_t(st.st_size);
  if (size < 1) return std::unexpected(refused);
  // The limit must be an unsigned JSON integer no smaller than the file. For example, a max of
  // 1000 admits a 1000-byte file and refuses a 1001-byte one. A non-object configuration is
  // refused without a lookup.
  auto max = config.is_object() ? config.find("max_file_bytes") : config.end();
  if (!config.is_object() || max == config.end() || !max->is_number_unsigned() ||
      max->get<uint64_t>() < size || (direct && max->get<uint64_t>() > kDirectUploadMaxBytes)) {
    return std::unexpected(refused);
  }
  // For example, "Clip.MP4" yields ".mp4" after lowering, and that must appear verbatim in
  // config["extensions"], since the dot is prefixed here. The library path also lowers non-ASCII
  // letters and empties an extension that is not valid UTF-8.
  std::string extension = extension_of(raw_name).value_or("");
  if (direct) {
    extension = utf8::ascii_lower(extension);
  } else {
    extension = utf8::is_valid(extension) ? utf8::to_lower(extension) : std::string();
  }
  if (!lists_text(config, "extensions", "." + extension)) return std::unexpected(refused);

  Entry entry;
  // Every entry gets a fresh id. The source text later decides, in run_upload_job, which worker
  // receives the task.
  entry.task.id = new_uuid_v4();
  entry.task.file_name = utf8::to_valid(raw_name);
  entry.task.source = direct ? "marketing" : "watch";
  entry.task.size = size;
  entry.task.uploaded = 0;
  entry.task.status = "queued";
  entry.path = path.string();
  // Uses the same tick-to-millisecond conversion as UploadSource::compare, so an untouched file
  // compares equal when the job starts.
  entry.modified = filetime_to_unix_millis(file_time_ticks(st));
  return entry;
}

// The checks stat the disk, so they run on the blocking pool. The lambda captures by reference,
// which holds because this coroutine stays suspended on the co_await until the lambda returns. The
// first failing file ends the whole check with its error, so a start creates all of its entries or
// none.
async::Task<std::expected<std::vector<Entry>, AccountError>> check_upload_files(
    const std::vector<std::string>& file_paths, UploadTarget target, const nlohmann::json& config,
    const std::string& folder, const std::string& owner, const std::string& portal_owner) {
  co_return co_await async::run_blocking([&]() -> std::expected<std::vector<Entry>, AccountError> {
    std::vector<Entry> out;
    for (const auto& selected : file_paths) {
      auto entry = checked_upload_file(selected, target, config);
      if (!entry) return std::unexpected(std::move(entry.error()));
      // Folder and owners come from the command rather than the file, so they are filled in here.
      entry->task.folder = folder;
      entry->owner = owner;
      entry->portal_owner = portal_owner;
      out.push_back(std::move(*entry));
    }
    return out;
  });
}

// Copies only the task part of each entry, which is the shape the start commands return.
UploadTasks tasks_of(const std::vector<Entry>& entries) {
  UploadTasks out;
  for (const auto& e : entries) out.push_back(e.task);
  return out;
}

}  // namespace

// Gets the portal session and asks the portal's /api/auth/me with its cookie. It turns user.id and
// user.email into a MarketingAccount that keeps the generation the cookie belongs to. It fails
// without a cookie, and on a transport error, a non-2xx status, unparsable JSON, or a missing or
// empty id or email.
async::Task<std::expected<MarketingAccount, AccountError>> verify_marketing_account(
    AccountState& account) {
  auto session = co_await account.session.ensure();
  if (!session.cookie) co_return std::unexpected(fail("请先登录营销账号"));
  auto request = library_http_request("GET", net::marketing_base_url() + "/api/auth/me");
  request.headers.emplace_back("Cookie", *session.cookie);
  auto sending = account.http->send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(fail("无法验证营销账号"));
  // A sign-out or new sign-in during the request changes the generation; the answer then belongs
  // to another session and is dropped.
  if (auto same = account.session.check_generation(session.generation); !same) {
    co_return std::unexpected(std::move(same.error()));
  }
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(fail("营销账号验证失败"));
  }
  // Parsing without exceptions yields a discarded value on bad JSON instead of throwing.
  auto body = nlohmann::json::parse(response->body, nullptr, false);
  if (body.is_discarded()) co_return std::unexpected(fail("营销账号信息无效"));
  if (auto same = account.session.check_generation(session.generation); !same) {
    co_return std::unexpected(std::move(same.error()));
  }
  const nlohmann::json none;
  // Without a user member, user refers to the null none, so text_of gives nothing and the id check
  // fails with its own text.
  const nlohmann::json& user = body.is_object() && body.contains("user") ? body["user"] : none;
  auto text_of = [&user](std::string_view key) -> std::optional<std::string> {
    if (!user.is_object()) return std::nullopt;
    auto it = user.find(key);
    if (it == user.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
      return std::nullopt;
    }
    return it->get<std::string>();
  };
  auto id = text_of("id");
  if (!id) co_return std::unexpected(fail("营销账号标识无效"));
  auto email = text_of("email");
  if (!email) co_return std::unexpected(fail("营销账号邮箱无效"));
  // The email is made valid UTF-8 and trimmed, so surrounding whitespace cannot spoil the
  // case-insensitive match against the library username.
  co_return MarketingAccount{*id, std::string(utf8::trim_white_space(utf8::to_valid(*email))),
                             session.generation, *session.cookie};
}

// Returns the target of the action's row when the current status is among its sources. For
// example, ("failed", "retry") gives "queued" and ("queued", "pause") gives "paused".
// ("uploading", "resume") or an unknown action fails. No row lists "cancelling" or "cancelled" as
// a source, so no action leaves them.
std::expected<std::string, AccountError> next_upload_status(std::string_view status,
                                                            std::string_view action) {
  struct Transition {
    std::string_view action;
    std::initializer_list<std::string_view> from;
    std::string_view to;
  };
  static const Transition kTransitions[] = {
      {"pause", {"uploading", "verifying", "queued"}, "paused"},
      {"cancel", {"uploading", "verifying", "queued", "paused", "failed"}, "cancelling"},
      {"resume", {"paused", "failed"}, "queued"},
      {"retry", {"paused", "failed"}, "queued"},
  };
  for (const auto& t : kTransitions) {
    if (t.action != action) continue;
    for (auto from : t.from) {
      if (from == status) return std::string(t.to);
    }
  }
  return std::unexpected(fail("当前任务无法执行此操作"));
}

async::Task<Tasks> watch_library_upload_start(std::shared_ptr<AccountState> account,
                                              std::vector<std::string> file_paths,
                                              std::string folder) {
  // Checked before any login, so a bad selection costs no request.
  if (file_paths.empty() || file_paths.size() > kMaxUploadFiles) {
    co_return std::unexpected(fail("请选择 1 至 100 个文件"));
  }
  auto session = co_await library_login(*account);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // The library's own account endpoint names the user signed in there.
  std::string me_method = "GET";
  std::string me_path = "/api/auth/me";
  std::map<std::string, std::string> me_query;
  std::optional<nlohmann::json> me_body;
  LibrarySession me_session = *session;
  auto me =
      co_await library_request(*account, std::move(me_method), std::move(me_path),
                               std::move(me_query), std::move(me_body), std::move(me_session));
  if (!me) co_return std::unexpected(std::move(me.error()));
  // A missing or non-string username is treated as a lapsed library login.
  if (!me->is_object() || !me->contains("username") || !(*me)["username"].is_string()) {
    co_return std::unexpected(fail("请重新登录资料库"));
  }
  const std::string username = (*me)["username"].get<std::string>();
  auto portal = co_await verify_marketing_account(*account);
  if (!portal) co_return std::unexpected(std::move(portal.error()));
  // Both sessions must come from the same sign-in generation and name the same user: the library
  // username must equal the portal email ignoring ASCII case, so addresses differing only in
  // letter case match.
  if (session->generation != portal->generation || !utf8::ascii_iequals(username, portal->email)) {
    co_return std::unexpected(fail("账号身份不一致，请重新登录"));
  }
  std::string config_method = "GET";
  std::string config_path = "/api/uploads/config";
  std::map<std::string, std::string> config_query;
  std::optional<nlohmann::json> config_body;
  LibrarySession config_session = *session;
  auto config = co_await library_request(*account, std::move(config_method), std::move(config_path),
                                         std::move(config_query), std::move(config_body),
                                         std::move(config_session));
  if (!config) co_return std::unexpected(std::move(config.error()));
  // Uploads must be enabled by a JSON true, not merely a truthy value, and the requested folder
  // must be one of the configured folder strings.
  if (!config->is_object() || !config->contains("enabled") || (*config)["enabled"] != true ||
      !lists_text(*config, "folders", folder)) {
    co_return std::unexpected(fail("上传目录不可用"));
  }
  // Library entries record the library username as owner and the portal id as portal owner.
  auto entries = co_await check_upload_files(file_paths, UploadTarget::kLibrary, *config, folder,
                                             username, portal->id);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  // This is the last check before the store is touched, after the blocking file checks.
  if (auto same = account->session.check_generation(session->generation); !same) {
    co_return std::unexpected(std::move(same.error()));
  }
  {
    // The braces limit the store lock to the append and save; the spawned jobs take that lock
    // themselves.
    auto store = co_await account->uploads.lock();
    for (const auto& e : *entries) (*store)->push_back(e);
    if (auto saved = co_await account->uploads.save(**store); !saved) {
      co_return std::unexpected(std::move(saved.error()));
    }
  }
  for (const auto& e : *entries) {
    // Library jobs carry the library cookie and generation. Revision 0 is what the active check
    // compares with the entry, so an action that raises the revision stops the job.
    spawn_upload_job(account, UploadJob{e.task.id, session->cookie, session->generation, 0});
  }
  co_return tasks_of(*entries);
}

async::Task<Tasks> marketing_resumable_upload_start(std::shared_ptr<AccountState> account,
                                                    std::vector<std::string> file_paths,
                                                    std::string folder) {
  // The asset store start also caps the folder name at 200 bytes.
  if (file_paths.empty() || file_paths.size() > kMaxUploadFiles || folder.size() > 200) {
    co_return std::unexpected(fail("请选择 1 至 100 个文件和有效目录"));
  }
  auto portal = co_await verify_marketing_account(*account);
  if (!portal) co_return std::unexpected(std::move(portal.error()));
  // The configuration request goes through direct_upload_request with the portal cookie and
  // generation, and with no body and no chunk.
  std::string config_path = "/api/assets/direct/uploads/config";
  std::optional<nlohmann::json> no_body;
  std::optional<UploadChunk> no_chunk;
  std::string cookie = portal->cookie;
  auto config = co_await direct_upload_request(*account, std::move(config_path), std::move(no_body),
                                               no_chunk, std::move(cookie), portal->generation);
  if (!config) co_return std::unexpected(std::move(config.error()));
  auto entries = co_await check_upload_files(file_paths, UploadTarget::kAssetStore, *config, folder,
                                             portal->id, portal->id);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  if (auto same = account->session.check_generation(portal->generation); !same) {
    co_return std::unexpected(std::move(same.error()));
  }
  {
    auto store = co_await account->uploads.lock();
    // Checked again under the lock, because waiting for the lock is itself an await.
    if (auto same = account->session.check_generation(portal->generation); !same) {
      co_return std::unexpected(std::move(same.error()));
    }
    for (const auto& e : *entries) (*store)->push_back(e);
    if (auto saved = co_await account->uploads.save(**store); !saved) {
      co_return std::unexpected(std::move(saved.error()));
    }
  }
  // If the generation moved while saving, the new entries are already stored. They are marked
  // paused and saved again, so no queued entry is left without a job, and the command still fails.
  if (auto same = account->session.check_generation(portal->generation); !same) {
    auto store = co_await account->uploads.lock();
    for (const auto& e : *entries) {
      if (Entry* stored = find_upload_entry(**store, e.task.id)) stored->task.status = "paused";
    }
    if (auto saved = co_await account->uploads.save(**store); !saved) {
      co_return std::unexpected(std::move(saved.error()));
    }
    co_return std::unexpected(std::move(same.error()));
  }
  for (const auto& e : *entries) {
    spawn_upload_job(account, UploadJob{e.task.id, portal->cookie, portal->generation, 0});
  }
  co_return tasks_of(*entries);
}

// Lists the tasks that upload_entry_owned_by assigns to the verified portal id and email. The
// generation is checked while holding the store lock, so the list is never read for a session that
// ended meanwhile.
async::Task<Tasks> watch_library_uploads(std::shared_ptr<AccountState> account) {
  auto portal = co_await verify_marketing_account(*account);
  if (!portal) co_return std::unexpected(std::move(portal.error()));
  auto store = co_await account->uploads.lock();
  if (auto same = account->session.check_generation(portal->generation); !same) {
    co_return std::unexpected(std::move(same.error()));
  }
  UploadTasks out;
  for (const auto& e : **store) {
    if (upload_entry_owned_by(portal->id, portal->email, e)) out.push_back(e.task);
  }
  co_return out;
}

}  // namespace vv::account
