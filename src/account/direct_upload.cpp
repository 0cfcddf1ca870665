/*
 * Carries one upload task to the media server by a ticketed direct protocol. direct_upload_request
 * fetches a transfer ticket from the portal with the caller's cookie, checks the origin that comes
 * with it, and POSTs either JSON or one raw chunk to a path under that origin, with the ticket as
 * the bearer token. run_direct_upload reloads the entry, verifies the source file and gets its
 * hash, and then creates the remote upload or reuses a recorded id. It then loops on status
 * queries: it sends the missing bytes from the reported offset, asks for completion, and waits
 * while the server indexes. The portal generation is rechecked after each await, so a session
 * change stops the work.
 */
#include "account/direct_upload.hpp"

#include "account/library_client.hpp"
#include "account/single_upload.hpp"
#include "account/upload_store.hpp"
#include "net/service_urls.hpp"
#include "platform/clock.hpp"
#include "util/hex.hpp"

namespace vv::account {
namespace {

using Result = std::expected<void, AccountError>;
using JsonAnswer = std::expected<nlohmann::json, AccountError>;

// Failure texts passed to UploadSource, so that source-file errors in this worker carry its own
// wording, one text for each kind of failure.
const SourceFileTexts kDirectSourceTexts{
    .open = "源文件已移动或无法读取",
    .changed_at_start = "源文件已经变化，请重新选择文件",
    .changed_at_end = "源文件已变化，请重新选择后上传",
    .metadata = "无法读取源文件",
    .read = "源文件读取失败",
    .seek = "源文件定位失败",
};

}  // namespace

// Each call fetches a new ticket before its single POST, so no ticket is shared between the
// create, status, chunk and complete calls. The callers in this file pass at most one of body and
// chunk.
async::Task<JsonAnswer> direct_upload_request(AccountState& account, std::string path,
                                              std::optional<nlohmann::json> body,
                                              std::optional<UploadChunk> chunk,
                                              std::string portal_cookie, uint64_t generation) {
  if (auto same = account.session.check_generation(generation); !same) {
    co_return std::unexpected(std::move(same.error()));
  }
  auto ticket_request =
      library_http_request("GET", net::marketing_base_url() + "/api/assets/transfer");
  ticket_request.headers.emplace_back("Cookie", portal_cookie);
  auto asking = account.http->send(std::move(ticket_request));
  auto ticket_answer = co_await std::move(asking);
  if (!ticket_answer) co_return std::unexpected(fail("无法获取素材上传凭证"));
  if (auto same = account.session.check_generation(generation); !same) {
    co_return std::unexpected(std::move(same.error()));
  }
  // Any status outside 200-299 fails with the same text as a transport failure. Redirects count
  // too, since library_http_request turns off following them.
  if (ticket_answer->status < 200 || ticket_answer->status > 299) {
    co_return std::unexpected(fail("无法获取素材上传凭证"));
  }
  // Parsing without exceptions yields a discarded value on malformed text instead of throwing.
  auto authorization = nlohmann::json::parse(ticket_answer->body, nullptr, false);
  if (authorization.is_discarded()) co_return std::unexpected(fail("素材上传凭证无效"));
  // The object check comes first, so a non-object answer is reported as a missing origin.
  auto origin_member =
      authorization.is_object() ? authorization.find("origin") : authorization.end();
  if (!authorization.is_object() || origin_member == authorization.end() ||
      !origin_member->is_string()) {
    co_return std::unexpected(fail("素材直连地址缺失"));
  }
  auto origin = validate_direct_upload_origin(origin_member->get<std::string>());
  if (!origin) co_return std::unexpected(std::move(origin.error()));
  // The ticket must be a non-empty string, so the Authorization header never goes out as a bare
  // "Bearer ".
  auto ticket = authorization.find("uploadTicket");
  if (ticket == authorization.end() || !ticket->is_string() ||
      ticket->get_ref<const std::string&>().empty()) {
    co_return std::unexpected(fail("素材上传凭证缺失"));
  }
  if (auto same = account.session.check_generation(generation); !same) {
    co_return std::unexpected(std::move(same.error()));
  }

  // The caller's path replaces the origin's path as already-encoded text. The paths built in this
  // file hold only fixed segments and a 32-hex id, so they need no encoding.
  origin->set_encoded_path(path);
  auto request = library_http_request("POST", std::string(origin->buffer()));
  request.headers.emplace_back("Authorization", "Bearer " + ticket->get<std::string>());
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    // Compact output that keeps non-ASCII as UTF-8; invalid UTF-8 is replaced with U+FFFD instead
    // of throwing.
    request.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (chunk) {
    // The offset tells the server where these bytes belong. The hex SHA-256 covers exactly the
    // bytes in this body, so the server can check each chunk on its own.
    request.headers.emplace_back("content-type", "application/octet-stream");
    request.headers.emplace_back("upload-offset", std::to_string(chunk->offset));
    request.headers.emplace_back("upload-sha256", sha256_hex(chunk->bytes));
    request.body.assign(chunk->bytes.data(), chunk->bytes.size());
  }
  auto sending = account.http->send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(fail("素材上传网络中断，请重试"));
  if (auto same = account.session.check_generation(generation); !same) {
    co_return std::unexpected(std::move(same.error()));
  }
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(
        account_error("素材上传请求失败（" + net::status_text(response->status) + "）"));
  }
  // The value may be any JSON type; each caller checks the shape it needs.
  auto value = nlohmann::json::parse(response->body, nullptr, false);
  if (value.is_discarded()) co_return std::unexpected(fail("素材上传响应无效"));
  if (auto same = account.session.check_generation(generation); !same) {
    co_return std::unexpected(std::move(same.error()));
  }
  co_return value;
}

// Used for the status and complete calls, which go out as POSTs with no body and no JSON content
// type.
async::Task<JsonAnswer> direct_upload_post(AccountState& account, std::string path,
                                           std::string portal_cookie, uint64_t generation) {
  // The arguments are passed as named locals rather than as temporaries inside the co_await
  // expression.
  std::optional<nlohmann::json> no_body;
  std::optional<UploadChunk> no_chunk;
  co_return co_await direct_upload_request(account, std::move(path), std::move(no_body), no_chunk,
                                           std::move(portal_cookie), generation);
}

async::Task<std::expected<std::string, AccountError>> send_direct_create(AccountState& account,
                                                                         nlohmann::json body,
                                                                         std::string portal_cookie,
                                                                         uint64_t generation) {
  std::string path = "/api/assets/direct/uploads/create";
  std::optional<nlohmann::json> create_body = std::move(body);
  std::optional<UploadChunk> no_chunk;
  auto created = co_await direct_upload_request(account, std::move(path), std::move(create_body),
                                                no_chunk, std::move(portal_cookie), generation);
  if (!created) co_return std::unexpected(std::move(created.error()));
  // The object check runs before find. The id must be 32 lower-case hex digits because it is
  // pasted unescaped into every later request path.
  auto id = created->is_object() ? created->find("id") : created->end();
  if (!created->is_object() || id == created->end() || !id->is_string() ||
      !valid_direct_upload_id(id->get_ref<const std::string&>())) {
    co_return std::unexpected(fail("上传记录无效"));
  }
  co_return id->get<std::string>();
}

std::expected<nlohmann::json, AccountError> direct_create_body(const Entry& snapshot,
                                                               const std::string& file_hash) {
  // The hash must be 64 lower-case hex digits, which is the hex form of a SHA-256, before any body
  // is built.
  if (!is_lower_hex(file_hash, 64)) return std::unexpected(fail("上传文件校验值无效"));
  auto request_id = canonical_upload_task_id(snapshot.task.id);
  if (!request_id) return std::unexpected(std::move(request_id.error()));
  nlohmann::json body = nlohmann::json::object();
  body["filename"] = snapshot.task.file_name;
  body["folder"] = snapshot.task.folder;
  body["size"] = snapshot.task.size;
  body["sha256"] = file_hash;
  // requestId is derived from the task id rather than generated here.
  body["requestId"] = *request_id;
  return body;
}

// "creating" is the marker written just before the create request leaves. If an entry still holds
// it, the id answer was never stored, so the caller must create again. Examples: nullopt gives
// nullopt, "creating" gives nullopt, and any other text is returned as is.
std::optional<std::string> settled_remote_id(const std::optional<std::string>& remote) {
  if (!remote || *remote == "creating") return std::nullopt;
  return remote;
}

bool valid_direct_upload_id(std::string_view id) {
  return is_lower_hex(id, 32);
}

// The steps run in a fixed order: reload and check the entry, verify the source, settle the remote
// id, then run the status loop. Each write to the entry goes through update_upload_entry, and each
// network step is preceded by a reload that confirms the task is still active.
async::Task<Result> run_direct_upload(AccountState& account, const UploadJob& job) {
  auto snapshot = co_await reload_active_entry(account, job);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  if (auto legacy = check_legacy_pending_create(*snapshot); !legacy) co_return legacy;
  // The same source object feeds the chunk reads later and is checked again for changes after the
  // bytes are sent.
  UploadSource source(*snapshot, kDirectSourceTexts);
  auto file_hash = co_await verify_upload_source(account, job, *snapshot, source);
  if (!file_hash) co_return std::unexpected(std::move(file_hash.error()));
  // A local copy, because the update lambda below captures it by reference.
  const std::string hash = *file_hash;

  std::string remote;
  // A recorded id is reused but validated again, since it comes from the store and not from the
  // server.
  if (auto settled = settled_remote_id(snapshot->remote)) {
    if (!valid_direct_upload_id(*settled)) co_return std::unexpected(fail("上传记录无效"));
    remote = *settled;
  } else {
    auto body = direct_create_body(*snapshot, hash);
    if (!body) co_return std::unexpected(std::move(body.error()));
    // The marker and fingerprint are stored before the request is sent. If the run stops after the
    // request leaves, a later run sees "creating" and sends the create again with a body built the
    // same way.
    if (auto ok = co_await update_upload_entry(account, job, true,
                                               [&hash](Entry& e) {
                                                 e.remote = "creating";
                                                 e.fingerprint = hash;
                                                 e.idempotent_create = true;
                                               });
        !ok) {
      co_return ok;
    }
    // The entry is reloaded after the write, so a task cancelled meanwhile stops before the create
    // request is spent.
    if (auto active = co_await reload_active_entry(account, job); !active) {
      co_return std::unexpected(std::move(active.error()));
    }
    std::string cookie = job.credential;
    auto created =
        co_await send_direct_create(account, std::move(*body), std::move(cookie), job.generation);
    if (!created) co_return std::unexpected(std::move(created.error()));
    remote = *created;
    // Storing the real id over the "creating" marker makes later runs skip creation.
    if (auto ok = co_await update_upload_entry(account, job, false,
                                               [&remote](Entry& e) { e.remote = remote; });
        !ok) {
      co_return ok;
    }
  }

  // Every status answer must report this exact size.
  const uint64_t size = snapshot->task.size;
  const std::string base = "/api/assets/direct/uploads/" + remote;
  // Counts index-wait rounds; index_wait_exhausted decides when they have run out.
  uint64_t polls = 0;
  // Each pass reads the status. It then waits for indexing, finishes, or sends the missing bytes
  // and requests completion, and finally loops back to see what the server reports.
  while (true) {
    // The status query.
    if (auto active = co_await reload_active_entry(account, job); !active) {
      co_return std::unexpected(std::move(active.error()));
    }
    std::string status_path = base + "/status";
    std::string cookie = job.credential;
    auto status = co_await direct_upload_post(account, std::move(status_path), std::move(cookie),
                                              job.generation);
    if (!status) co_return std::unexpected(std::move(status.error()));
    if (!has_unsigned_member(*status, "offset"))
      co_return std::unexpected(fail("素材上传状态无效"));
    // This is safe to read because the previous line proved the member is an unsigned number.
    uint64_t offset = (*status)["offset"].get<uint64_t>();
    // Example with a size of 1000: offset 1200 fails, a reported size of 999 fails, and offset 400
    // means the bytes from 400 to 999 are still to send.
    if (!has_unsigned_member(*status, "size") || (*status)["size"].get<uint64_t>() != size ||
        offset > size) {
      co_return std::unexpected(fail("素材上传大小或偏移无效"));
    }
    // A missing or non-string state becomes empty and ends at the invalid-state error below.
    auto state_member = status->find("state");
    const std::string state = state_member != status->end() && state_member->is_string()
                                  ? state_member->get<std::string>()
                                  : std::string();
    // The round limit is checked before polls is incremented. The entry shows "saving" with all
    // bytes uploaded, and then the loop sleeps and queries again.
    if (state == "index_pending" && offset == size) {
      if (auto exhausted = index_wait_exhausted(polls)) {
        co_return std::unexpected(account_error(std::move(*exhausted)));
      }
      ++polls;
      if (auto ok = co_await update_upload_entry(account, job, true,
                                                 [offset](Entry& e) {
                                                   e.task.uploaded = offset;
                                                   e.task.status = "saving";
                                                 });
          !ok) {
        co_return ok;
      }
      co_await account.clock->sleep_for(kIndexPollInterval);
      continue;
    }
    // The indexed flag must be exactly JSON true. A "complete" state without it, or with fewer
    // bytes than the size, falls to the invalid-state error.
    if (state == "complete" && offset == size && status->contains("indexed") &&
        (*status)["indexed"] == true) {
      // The final write also clears any earlier error and the speed reading.
      co_return co_await update_upload_entry(account, job, true, [size](Entry& e) {
        e.task.uploaded = size;
        e.task.status = "completed";
        e.task.error.reset();
        e.task.bytes_per_second.reset();
      });
    }
    // Only "uploading" leads on to sending. This includes index_pending with offset below size,
    // which is rejected here.
    if (state != "uploading") co_return std::unexpected(fail("素材上传状态无效"));

    // The captures by reference stay valid because send_upload_chunks is awaited inside this
    // frame. Each chunk goes through direct_upload_request, so each one gets a fresh ticket.
    auto send_chunk = [&account, &job, &base](uint64_t at,
                                              std::string_view bytes) -> async::Task<JsonAnswer> {
      std::string chunk_path = base + "/chunk";
      std::optional<nlohmann::json> chunk_body;
      std::optional<UploadChunk> chunk = UploadChunk{at, bytes};
      std::string chunk_cookie = job.credential;
      co_return co_await direct_upload_request(account, std::move(chunk_path),
                                               std::move(chunk_body), chunk,
                                               std::move(chunk_cookie), job.generation);
    };
    const ChunkTexts texts{"素材上传偏移无效", "素材上传偏移不一致，请重试同步"};
    // Sending starts at the offset the server reported, not at the locally recorded progress.
    if (auto sent =
            co_await send_upload_chunks(account, job, source, offset, size, texts, send_chunk);
        !sent) {
      co_return sent;
    }
    // A source that changed during sending is not completed, so the server never finishes bytes
    // drawn from two versions of the file.
    if (auto ok = co_await source.check_unchanged(); !ok) co_return ok;
    if (auto active = co_await reload_active_entry(account, job); !active) {
      co_return std::unexpected(std::move(active.error()));
    }
    if (auto ok = co_await update_upload_entry(account, job, true,
                                               [](Entry& e) { e.task.status = "saving"; });
        !ok) {
      co_return ok;
    }
    // Only the success of the completion call is checked; the next status query decides whether
    // the upload is indexing, complete or still missing bytes.
    std::string complete_path = base + "/complete";
    std::string complete_cookie = job.credential;
    auto completed = co_await direct_upload_post(account, std::move(complete_path),
                                                 std::move(complete_cookie), job.generation);
    if (!completed) co_return std::unexpected(std::move(completed.error()));
  }
}

}  // namespace vv::account
