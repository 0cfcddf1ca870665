/*
 * Carries one upload task to the library server. It re-reads the task entry, verifies and hashes
 * the source file, and POSTs a creation keyed by the task id. It then sends the bytes the server
 * lacks as PATCH chunks, completes the upload, and polls until the answer shows the file saved,
 * verified and indexed. reload_active_entry is awaited again before each network phase, and any
 * error it returns ends the run. Every change to the task goes through update_upload_entry. The
 * job's generation and cookie are captured once and reused for every request.
 */
#include "account/library_upload.hpp"

#include "account/library_client.hpp"
#include "account/upload_store.hpp"
#include "net/service_urls.hpp"
#include "platform/clock.hpp"

namespace vv::account {
namespace {

using Result = std::expected<void, AccountError>;
using JsonAnswer = std::expected<nlohmann::json, AccountError>;

// Only the open and changed-file messages are given to UploadSource; metadata, read and seek are
// left as nullopt.
const SourceFileTexts kLibrarySourceTexts{
    .open = "源文件已移动或无法读取",
    .changed_at_start = "源文件已经变化，请重新选择文件",
    .changed_at_end = "源文件已变化，请重新选择后上传",
    .metadata = std::nullopt,
    .read = std::nullopt,
    .seek = std::nullopt,
};

// Gives false, rather than throwing, for a non-object value, a missing key or a non-string member.
// It is true only for an exact string match.
bool string_member_is(const nlohmann::json& value, std::string_view key, std::string_view text) {
  if (!value.is_object()) return false;
  auto it = value.find(key);
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

// The verdict on a completion or status answer: done, fails, or poll again.
std::expected<bool, AccountError> judge_saved(const nlohmann::json& answer,
                                              const std::string& file_hash) {
  // no_task keeps index_task a valid reference when the answer has no "index_task". contains is
  // checked first because the const operator[] of nlohmann::json must not be used on a missing
  // key.
  const nlohmann::json no_task;
  const nlohmann::json& index_task =
      answer.is_object() && answer.contains("index_task") ? answer["index_task"] : no_task;
  // A failed index task is a final failure, decided before the hash is looked at.
  if (index_task.is_object() && string_member_is(index_task, "status", "failed")) {
    return std::unexpected(fail("文件已传输，但 NAS 保存或入库失败，请重试"));
  }
  const bool saved = string_member_is(answer, "status", "saved");
  // A "saved" answer whose sha256 is missing or differs from the local hash fails outright instead
  // of being polled again.
  if (saved && !string_member_is(answer, "sha256", file_hash)) {
    return std::unexpected(fail("NAS 文件完整校验失败，请联系管理员处理"));
  }
  const bool has_asset =
      answer.is_object() && answer.contains("asset_id") && !answer["asset_id"].is_null();
  // All of these must hold at once: status "saved", a non-null asset_id, and index_task.status
  // "succeeded". For example, a saved answer whose index task is still running yields false, and
  // the caller polls again.
  return saved && has_asset && index_task.is_object() &&
         string_member_is(index_task, "status", "succeeded");
}

}  // namespace

// A non-canonical task id fails before the snapshot is touched. The same hash fills both
// fingerprint and content_sha256, and the canonical id goes out as client_request_id, which makes
// a repeated creation idempotent.
std::expected<nlohmann::json, AccountError> library_create_body(Entry& snapshot,
                                                                const std::string& file_hash) {
  auto request_id = canonical_upload_task_id(snapshot.task.id);
  if (!request_id) return std::unexpected(std::move(request_id.error()));
  snapshot.fingerprint = file_hash;
  nlohmann::json body = nlohmann::json::object();
  body["filename"] = snapshot.task.file_name;
  body["folder"] = snapshot.task.folder;
  body["size"] = snapshot.task.size;
  body["fingerprint"] = file_hash;
  body["content_sha256"] = file_hash;
  body["client_request_id"] = *request_id;
  return body;
}

// Any non-string, an empty string, or a byte other than an ASCII letter, digit or '-' is rejected.
// For example, "ab-12" passes and "ab_12" fails. The id is later concatenated into request paths.
bool valid_library_upload_id(const nlohmann::json& id) {
  if (!id.is_string()) return false;
  const auto& text = id.get_ref<const std::string&>();
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Request errors pass through unchanged. A successful answer must be an object with a valid "id".
// run_library_upload relies on this when it reads "id" as a string without checking it again.
async::Task<std::expected<nlohmann::json, AccountError>> send_library_create(AccountState& account,
                                                                             nlohmann::json body,
                                                                             uint64_t generation,
                                                                             std::string cookie) {
  std::string method = "POST";
  std::string path = "/api/uploads";
  std::map<std::string, std::string> no_query;
  std::optional<nlohmann::json> create_body = std::move(body);
  LibrarySession session{generation, std::move(cookie)};
  auto created =
      co_await library_request(account, std::move(method), std::move(path), std::move(no_query),
                               std::move(create_body), std::move(session));
  if (!created) co_return created;
  if (!created->is_object() || !created->contains("id") ||
      !valid_library_upload_id((*created)["id"])) {
    co_return std::unexpected(fail("上传记录无效"));
  }
  co_return created;
}

async::Task<Result> run_library_upload(AccountState& account, const UploadJob& job) {
  auto snapshot = co_await reload_active_entry(account, job);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  UploadSource source(*snapshot, kLibrarySourceTexts);
  auto file_hash = co_await verify_upload_source(account, job, *snapshot, source);
  if (!file_hash) co_return std::unexpected(std::move(file_hash.error()));
  auto body = library_create_body(*snapshot, *file_hash);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The hash is copied out because the entry update captures it by reference and judge_saved
  // compares against it after the loop.
  const std::string hash = *file_hash;
  if (auto ok = co_await update_upload_entry(account, job, true,
                                             [&hash](Entry& e) { e.fingerprint = hash; });
      !ok) {
    co_return ok;
  }

  // Captured once; the complete request and every status poll copy this same generation and
  // cookie.
  const LibrarySession session{job.generation, job.credential};
  if (auto active = co_await reload_active_entry(account, job); !active) {
    co_return std::unexpected(std::move(active.error()));
  }
  std::string create_cookie = job.credential;
  auto created = co_await send_library_create(account, std::move(*body), job.generation,
                                              std::move(create_cookie));
  if (!created) co_return std::unexpected(std::move(created.error()));
  // Cannot throw: send_library_create already checked that "id" is a valid string.
  const std::string remote = (*created)["id"].get<std::string>();
  // The server's upload id is written into the entry before any chunk is sent.
  if (auto ok = co_await update_upload_entry(account, job, false,
                                             [&remote](Entry& e) { e.remote = remote; });
      !ok) {
    co_return ok;
  }
  // A creation answer already marked cancelled is applied to the entry. The run then ends with
  // that update's result and sends no chunks.
  if (string_member_is(*created, "status", "cancelled")) {
    const nlohmann::json answer = *created;
    co_return co_await update_upload_entry(
        account, job, true, [&answer](Entry& e) { apply_remote_cancelled(e, answer); });
  }
  // offset is where the server's copy ends and is passed as the starting point to
  // send_upload_chunks. For example, with size 20 MiB and offset 8 MiB the sending starts at byte
  // 8 MiB. An offset beyond size is rejected.
  if (!has_unsigned_member(*created, "offset")) co_return std::unexpected(fail("上传偏移无效"));
  uint64_t offset = (*created)["offset"].get<uint64_t>();
  const uint64_t size = snapshot->task.size;
  if (offset > size) co_return std::unexpected(fail("服务器上传偏移超过文件大小"));

  if (auto active = co_await reload_active_entry(account, job); !active) {
    co_return std::unexpected(std::move(active.error()));
  }
  const std::string chunk_url = std::string(net::kLibraryBaseUrl) + "/api/uploads/" + remote;
  // Each call first compares the job's generation with the account session, so a login change
  // stops the sending. It then PATCHes one piece with the cookie, its Upload-Offset and its own
  // SHA-256. The by-reference captures stay valid because every call is awaited inside this
  // coroutine.
  auto send_chunk = [&account, &job, &chunk_url](
                        uint64_t at, std::string_view bytes) -> async::Task<JsonAnswer> {
    if (auto same = account.session.check_generation(job.generation); !same) {
      co_return std::unexpected(std::move(same.error()));
    }
    auto request = library_http_request("PATCH", chunk_url);
    request.headers.emplace_back("Cookie", job.credential);
    request.headers.emplace_back("Upload-Offset", std::to_string(at));
    request.headers.emplace_back("X-Chunk-SHA256", sha256_hex(bytes));
    request.body.assign(bytes.data(), bytes.size());
    auto sending = account.http->send(std::move(request));
    auto response = co_await std::move(sending);
    if (!response) co_return std::unexpected(fail("网络中断，可点击重试续传"));
    // Only 2xx counts as success; any other status becomes an error naming that status.
    if (response->status < 200 || response->status > 299) {
      co_return std::unexpected(
          account_error("分片上传失败（" + net::status_text(response->status) + "），可重试续传"));
    }
    // Parsing without exceptions yields a discarded value for a body that is not JSON, which is
    // turned into an error.
    auto answer = nlohmann::json::parse(response->body, nullptr, false);
    if (answer.is_discarded()) co_return std::unexpected(fail("上传返回格式无效"));
    co_return answer;
  };
  const ChunkTexts texts{"服务器上传偏移无效", "上传偏移不一致，请重试同步进度"};
  if (auto sent =
          co_await send_upload_chunks(account, job, source, offset, size, texts, send_chunk);
      !sent) {
    co_return sent;
  }

  if (auto active = co_await reload_active_entry(account, job); !active) {
    co_return std::unexpected(std::move(active.error()));
  }
  // The source is checked again after the last byte is sent and before the task is marked
  // "saving".
  if (auto ok = co_await source.check_unchanged(); !ok) co_return ok;
  if (auto ok = co_await update_upload_entry(account, job, true,
                                             [](Entry& e) { e.task.status = "saving"; });
      !ok) {
    co_return ok;
  }

  // The completion POST has no body; its answer is judged by the first pass of the loop below.
  std::string complete_method = "POST";
  std::string complete_path = "/api/uploads/" + remote + "/complete";
  std::map<std::string, std::string> complete_query;
  std::optional<nlohmann::json> complete_body;
  LibrarySession complete_session = session;
  auto answer = co_await library_request(account, std::move(complete_method),
                                         std::move(complete_path), std::move(complete_query),
                                         std::move(complete_body), std::move(complete_session));
  // polls counts the waits already made, and index_wait_exhausted decides when they are too many.
  // A request error, a failed verdict or exhaustion ends the loop with an error.
  uint64_t polls = 0;
  while (true) {
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto done = judge_saved(*answer, hash);
    if (!done) co_return std::unexpected(std::move(done.error()));
    if (*done) break;
    if (auto exhausted = index_wait_exhausted(polls)) {
      co_return std::unexpected(account_error(std::move(*exhausted)));
    }
    ++polls;
    // Sleeps kIndexPollInterval on the account clock, then re-reads the entry before the next GET
    // of the upload.
    co_await account.clock->sleep_for(kIndexPollInterval);
    if (auto active = co_await reload_active_entry(account, job); !active) {
      co_return std::unexpected(std::move(active.error()));
    }
    std::string poll_method = "GET";
    std::string poll_path = "/api/uploads/" + remote;
    std::map<std::string, std::string> poll_query;
    std::optional<nlohmann::json> poll_body;
    LibrarySession poll_session = session;
    answer = co_await library_request(account, std::move(poll_method), std::move(poll_path),
                                      std::move(poll_query), std::move(poll_body),
                                      std::move(poll_session));
  }

  if (auto active = co_await reload_active_entry(account, job); !active) {
    co_return std::unexpected(std::move(active.error()));
  }
  // The final update sets "completed" and clears any earlier error text.
  co_return co_await update_upload_entry(account, job, true, [](Entry& e) {
    e.task.status = "completed";
    e.task.error.reset();
  });
}

}  // namespace vv::account
