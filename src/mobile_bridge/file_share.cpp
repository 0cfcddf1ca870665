/*
 * Serves one task run's file-share requests. The loop in serve_file_share_requests scans the
 * request folder, claims a request by renaming it to its processing name, and hands the parsed
 * request to share_file. share_file inspects the file on a blocking thread, registers it with the
 * relay as a task attachment, saves the local record, then streams the bytes through
 * upload_attachment_to_relay. If the save or the upload fails, it revokes the relay registration.
 * Each claimed request, valid or not, is passed with its answer to write_file_share_result, which
 * publishes the response by rename and deletes the processing file. The loop ends when the stop
 * flag is set or the folder can no longer be listed.
 */
#include "mobile_bridge/file_share.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>
#include <vector>

#include "mobile_bridge/attachment_transfer.hpp"
#include "mobile_bridge/device_identity.hpp"
#include "mobile_bridge/relay_client.hpp"
#include "platform/atomic_file.hpp"
#include "platform/clock.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_read.hpp"
#include "platform/unique_fd.hpp"
#include "util/event_sink.hpp"
#include "util/json/record.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"

namespace vv::mobile_bridge {

namespace fs = std::filesystem;

// What the MCP host asks for: an object with exactly these keys, or an array of the two texts
// in this order.
struct ShareRequest {
  // Must start with '/' and be at most kMaxPathBytes bytes, as checked in read_share_request; no
  // other form is accepted.
  std::string path;
  // Accepted only if is_shareable_display_name agrees; otherwise the request is answered with an
  // error.
  std::string display_name;
};
VV_JSON_RECORD(ShareRequest);

// clang-format off
VV_JSON_DEFINE(ShareRequest, json::record_schema<ShareRequest>("ShareRequest",
    json::field("path", &ShareRequest::path),
    json::field("displayName", &ShareRequest::display_name)).deny_unknown())
// clang-format on

namespace {

// Renaming a name with this suffix to the processing suffix is what claims a request, so a file is
// handled by only one scan.
constexpr std::string_view kRequestSuffix = ".request.json";
constexpr std::string_view kProcessingSuffix = ".processing.json";
// Reads are capped at this size; a read that fails with EFBIG is answered as "too large" rather
// than as unreadable.
constexpr std::size_t kMaxRequestBytes = 8192;
constexpr std::size_t kMaxPathBytes = 4096;
// Error answers keep at most this many Unicode scalars (utf8::take_scalars), so a multi-byte
// character is never cut in half.
constexpr std::size_t kAnswerErrorChars = 240;
// Waited on the server's clock only after a scan that found nothing to serve.
constexpr auto kIdleScanPause = std::chrono::milliseconds(200);

// Used when the file cannot be opened, stat-ed or read; kAttachmentChanged is used when it no
// longer matches the registered record.
constexpr const char* kAttachmentUnavailable = "Attachment file is unavailable";
constexpr const char* kAttachmentChanged = "Attachment file changed";
// Caps each read in the upload body callback, whatever buffer size the HTTP client offers.
constexpr std::size_t kUploadReadBytes = 4096;
constexpr auto kUploadConnectTimeout = std::chrono::seconds(15);
constexpr auto kUploadTimeout = std::chrono::seconds(600);
constexpr std::size_t kUploadErrorBodyChars = 200;
// Enough bytes for the 200 characters an error shows, whatever their encoding.
constexpr std::size_t kUploadErrorBodyBytes = 4 * kUploadErrorBodyChars;

// The request id of a file name "<id><suffix>", when the id is one of the UUID forms.
std::optional<std::string> request_id(std::string_view name, std::string_view suffix) {
  // Names without the suffix, such as a ".response.json" or ".reply.tmp" file in the same folder,
  // are ignored.
  if (!name.ends_with(suffix)) return std::nullopt;
  // The id is the name minus the suffix: ".request.json" removes 13 characters and
  // ".processing.json" removes 16.
  const std::string_view id = name.substr(0, name.size() - suffix.size());
  // A stem that is not an accepted identifier leaves the file untouched and unclaimed.
  if (!validate_bridge_identifier(id)) return std::nullopt;
  return std::string(id);
}

// Every failure answer has this one shape: an object whose only key is "error".
nlohmann::json error_answer(std::string_view text) {
  return {{"error", text}};
}

// The request a processing file holds, or the text that answers it.
std::expected<ShareRequest, std::string> read_share_request(const fs::path& processing) {
  // Only the claimed processing file is read, so the other side cannot rewrite it while it is
  // being parsed.
  auto text = platform::read_file(processing, kMaxRequestBytes);
  if (!text) {
    if (text.error().code == EFBIG) return std::unexpected("File share request is too large");
    return std::unexpected("Cannot read mobile file request");
  }
  // The schema denies unknown keys, so any extra field makes the whole request invalid.
  auto request = json::from_text<ShareRequest>(*text);
  if (!request) return std::unexpected("Invalid file share request");
  // Only the length and the leading '/' are checked here; whether the path exists or may be shared
  // is decided later by prepare_attachment.
  if (request->path.size() > kMaxPathBytes || !request->path.starts_with('/')) {
    return std::unexpected("File share path must be absolute");
  }
  if (!is_shareable_display_name(request->display_name)) {
    return std::unexpected("Invalid file share display name");
  }
  return std::move(*request);
}

// Keeps the processing path with the request, so the answer is written under the same id that was
// claimed.
struct TakenRequest {
  fs::path processing;
  ShareRequest request;
};

// One scan: takes the requests in name order, answers the invalid ones at once and stops at
// the first valid one. Nothing: the folder cannot be listed.
std::optional<std::optional<TakenRequest>> scan_requests(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // Iterates with an error_code, so a listing failure ends the loop instead of throwing; a failure
  // part way through also discards the names already collected.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return std::nullopt;
  // Sorting makes requests be served in name order, which is id order, not arrival order.
  std::ranges::sort(names);
  for (const auto& name : names) {
    const auto id = request_id(name, kRequestSuffix);
    if (!id) continue;
    // The processing name reuses the validated id, so the answer later lands on
    // "<id>.response.json".
    const fs::path processing = folder / (*id + std::string(kProcessingSuffix));
    // A request that cannot be taken now stays a request for the next scan.
    if (::rename((folder / name).c_str(), processing.c_str()) != 0) continue;
    // An invalid request is answered at once and the scan moves on to the next name. If that
    // answer cannot be written, the processing file stays and is not scanned again.
    auto request = read_share_request(processing);
    if (request) return TakenRequest{processing, std::move(*request)};
    (void)write_file_share_result(processing, error_answer(request.error()));
  }
  // An empty inner value means no valid request was found; the caller then pauses before scanning
  // again.
  return std::optional<TakenRequest>();
}

// With no stop flag, this never reports a stop, and the loop ends only when the folder cannot be
// listed.
bool stop_requested(const FileShareServer& server) {
  return server.stop && server.stop->load();
}

// The event is emitted only when the app state and its handle are present; otherwise nothing is
// announced.
void emit_updated(const FileShareServer& server) {
  if (server.state && server.state->app_handle != nullptr) {
    (void)server.state->app_handle->events().emit("mobile_bridge_updated", nullptr);
  }
}

// Registers, records and uploads the file; the answer on success, the failure's text else.
async::Task<std::expected<nlohmann::json, MobileBridgeError>> share_file(
    const FileShareServer& server, const ShareRequest& request) {
  // Declared before the try block so the result of the blocking call can be assigned inside it and
  // used after it.
  std::optional<std::expected<PreparedAttachment, MobileBridgeError>> prepared;
  try {
    // The lambda captures by reference, which holds because the coroutine waits here until the
    // blocking call returns.
    prepared = co_await async::run_blocking([&] {
      return prepare_attachment(request.path, request.display_name, server.workspace_root,
                                server.allow_outside_workspace);
    });
  } catch (const std::exception&) {
    // An exception from the blocking inspection becomes a plain kFailed error rather than escaping
    // the coroutine.
    co_return fail("File inspection stopped unexpectedly");
  }
  if (!*prepared) co_return std::unexpected(std::move(prepared->error()));
  const PreparedAttachment& record = **prepared;

  // The task id goes into the URL path, so it is validated before any relay request is made.
  if (auto valid = validate_bridge_identifier(server.task_id); !valid) {
    co_return std::unexpected(std::move(valid.error()));
  }
  nlohmann::json body = nlohmann::json::object();
  body["leaseToken"] = server.lease_token;
  body["mimeType"] = record.mime_type;
  body["name"] = record.name;
  body["sha256"] = record.sha256;
  body["size"] = record.size;
  // Registers the attachment with the lease token and the inspected metadata; the relay's answer
  // must carry attachment.id.
  auto registered = co_await mobile_relay_request(
      *server.account, "POST", "/tasks/" + encode_path_segment(server.task_id) + "/attachments",
      std::move(body));
  if (!registered) co_return std::unexpected(std::move(registered.error()));

  // Walks answer.attachment.id one level at a time; any missing or non-object level leaves
  // id_value null.
  const nlohmann::json* id_value = nullptr;
  if (registered->is_object()) {
    auto attachment = registered->find("attachment");
    if (attachment != registered->end() && attachment->is_object()) {
      auto id = attachment->find("id");
      if (id != attachment->end()) id_value = &*id;
    }
  }
  // The id is used both in the local save and in relay URLs, so it must be a string and pass
  // validate_bridge_identifier.
  if (id_value == nullptr || !id_value->is_string() ||
      !validate_bridge_identifier(id_value->get_ref<const std::string&>())) {
    co_return fail("Coordinator returned an invalid attachment ID");
  }
  const std::string attachment_id = id_value->get<std::string>();

  // The local record is saved before any byte is sent. On failure the registration is revoked, the
  // revoke's own result is ignored, and the save error is returned.
  auto saved = co_await async::run_blocking(
      [&] { return save_prepared_attachment(server.data_dir, attachment_id, record); });
  if (!saved) {
    (void)co_await revoke_relay_attachment(*server.account, attachment_id);
    co_return std::unexpected(std::move(saved.error()));
  }

  // The stop flag is passed on so that ending the task run can cut the upload off.
  auto uploaded = co_await upload_attachment_to_relay(*server.account, attachment_id, record,
                                                      server.workspace_root,
                                                      server.allow_outside_workspace, server.stop);
  // Both failure paths revoke the relay attachment and then return their own error, never the
  // revoke's error.
  if (!uploaded) {
    (void)co_await revoke_relay_attachment(*server.account, attachment_id);
    co_return std::unexpected(std::move(uploaded.error()));
  }

  // "mobile_bridge_updated" is emitted only after the upload succeeds.
  emit_updated(server);
  // The success answer repeats the inspected name, type and size alongside the relay's attachment
  // id.
  co_return nlohmann::json{{"attachmentId", attachment_id},
                           {"mimeType", record.mime_type},
                           {"name", record.name},
                           {"size", record.size}};
}

// Shared by the HTTP body callback and the coroutine: the callback hashes and counts bytes as they
// are sent, and `changed` lets the coroutine report kAttachmentChanged instead of the transport
// error.
struct SentBytes {
  Sha256 hash;
  std::uint64_t count = 0;
  bool changed = false;
};

// Opens the registered file without following a link on any component below the workspace
// (or "/"), and proves it is still what was registered: kind, size, modification time, hash.
std::expected<platform::UniqueFd, MobileBridgeError> open_registered_file(
    const PreparedAttachment& record, const std::string& workspace_root,
    bool allow_outside_workspace) {
  // Opening starts from the workspace root, or from "/" when outside files are allowed, as
  // attachment_root decides.
  auto root = attachment_root(workspace_root, allow_outside_workspace);
  if (!root) return std::unexpected(std::move(root.error()));
  auto file = open_attachment_file(*root, record.path);
  if (!file) return fail(kAttachmentUnavailable);
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return fail(kAttachmentUnavailable);
  // The lambda reads `st` by reference, so each call checks whatever the latest fstat stored.
  const auto unchanged = [&] {
    return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == record.size &&
           modified_ns_of(st) == record.modified_ns;
  };
  // The cheap metadata check runs first, so a file that has plainly changed is never hashed.
  if (!unchanged()) return fail(kAttachmentChanged);
  // Hashing reads through the descriptor and leaves its offset at the end.
  const auto sha256 = sha256_of_fd(file->get());
  if (!sha256) return fail(kAttachmentUnavailable);
  // A second fstat after hashing catches a change made while the hash was being computed, as well
  // as a hash mismatch.
  if (::fstat(file->get(), &st) != 0 || !unchanged() || *sha256 != record.sha256) {
    return fail(kAttachmentChanged);
  }
  // The offset is rewound to 0 because the upload reads from the descriptor's current position.
  if (::lseek(file->get(), 0, SEEK_SET) != 0) return fail(kAttachmentUnavailable);
  return std::move(*file);
}

}  // namespace

std::expected<void, MobileBridgeError> write_file_share_result(const fs::path& processing,
                                                               const nlohmann::json& answer) {
  const fs::path folder = processing.parent_path();
  // Only a path named "<id>.processing.json" yields an id; the reply and response names are
  // derived from that id.
  const auto id = request_id(processing.filename().string(), kProcessingSuffix);
  if (!id || folder.empty()) return fail("Invalid mobile file request");

  std::string text;
  try {
    // dump can throw, for example on a string that is not valid UTF-8; that case is reported as an
    // encoding failure.
    text = answer.dump();
  } catch (const nlohmann::json::exception&) {
    return fail("Cannot encode file share result");
  }

  // A reply file left by an earlier attempt is replaced.
  const fs::path reply = folder / (*id + ".reply.tmp");
  // A missing reply file is fine; any other unlink error stops the write before anything is
  // published.
  if (::unlink(reply.c_str()) != 0 && errno != ENOENT)
    return fail("Cannot write file share result");
  // The text is written to "<id>.reply.tmp" and renamed onto "<id>.response.json", so the reader
  // never sees a partial response. A failure at the rename step gets its own message.
  auto published = platform::replace_via_temp(reply, text, folder / (*id + ".response.json"));
  if (!published) {
    if (published.error().step == platform::AtomicWriteFailure::Step::kRename) {
      return fail("Cannot publish file share result");
    }
    return fail("Cannot write file share result");
  }
  (void)::unlink(processing.c_str());
  return {};
}

async::Task<std::expected<void, MobileBridgeError>> upload_attachment_to_relay(
    account::AccountState& account, std::string attachment_id, PreparedAttachment record,
    std::string workspace_root, bool allow_outside_workspace,
    std::shared_ptr<std::atomic<bool>> stop) {
  // The file is opened and checked against the record on a blocking thread before any relay
  // request is built.
  auto opened = co_await async::run_blocking(
      [&] { return open_registered_file(record, workspace_root, allow_outside_workspace); });
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // The descriptor stays owned by the coroutine frame until the upload finishes, so the raw fd
  // captured below remains open while the body is read.
  platform::UniqueFd file = std::move(*opened);

  // Also returns the identity whose token was put in the headers, so error texts can have that
  // token removed.
  auto [request, identity] = co_await relay_http_request(
      account, "PUT", "/attachments/" + encode_path_segment(attachment_id) + "/relay");
  request.connect_timeout = kUploadConnectTimeout;
  request.total_timeout = kUploadTimeout;
  request.headers.emplace_back("Content-Type", "application/octet-stream");
  const int fd = file.get();
  // What is sent is hashed as it goes: a file changed since the check above fails before its
  // last byte leaves.
  auto sent = std::make_shared<SentBytes>();
  // The declared length is the record's size. The callback captures `record` by reference, which
  // is the coroutine's own parameter copy and outlives the send.
  request.body_source = net::BodySource{
      record.size,
      [fd, sent, &record](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
        // Each read is capped at 4096 bytes; for a 10000-byte file the reads are 4096, 4096 and
        // 1808.
        auto got = platform::read_fd(fd, buffer.first(std::min(buffer.size(), kUploadReadBytes)));
        if (!got) return std::unexpected("cannot read the attachment file");
        sent->hash.update(std::string_view(buffer.data(), *got));
        sent->count += *got;
        // The hash is compared only once the count reaches the recorded size. In the 10000-byte
        // example, the check runs on the third read, before its bytes are handed to the client.
        if (sent->count >= record.size && sent->hash.hex() != record.sha256) {
          sent->changed = true;
          // Returning an error from the body source makes the send fail; `changed` records why.
          return std::unexpected("the attachment file changed");
        }
        return *got;
      }};
  // Only an error answer's body is shown, and only its beginning.
  std::string error_body;
  // Set from the response head, so on_body knows whether the body belongs to an error answer.
  int status = 0;
  request.on_head = [&status](int code, const net::Headers&) { status = code; };
  request.on_body = [&status, &error_body](std::string_view piece) {
    if (status >= 200 && status <= 299) return true;
    // Appends at most the bytes still free under kUploadErrorBodyBytes (800). With 700 held, a
    // 300-byte piece adds 100, and once the buffer is full, nothing more is appended.
    error_body.append(piece.substr(0, kUploadErrorBodyBytes - error_body.size()));
    return true;
  };
  // The client polls this; without a stop flag, no stop check is installed.
  if (stop) request.should_stop = [stop] { return stop->load(); };

  auto response = co_await account.http->send(std::move(request));
  // Checked before the response, so a changed file is reported as such rather than as the
  // transport failure it caused.
  if (sent->changed) co_return fail(kAttachmentChanged);
  if (!response) {
    // Transport error text can include request details, so the device token is removed before the
    // text is returned.
    co_return fail("Relay upload failed: " +
                   without_device_token(response.error().text(), identity));
  }
  if (response->status >= 200 && response->status <= 299)
    co_return std::expected<void, MobileBridgeError>{};
  co_return std::unexpected(MobileBridgeError(
      MobileBridgeErrorCode::kRelayStatus,
      without_device_token("Relay upload HTTP " + net::status_text(response->status) + ": " +
                               net::body_snippet(error_body, kUploadErrorBodyChars),
                           identity),
      response->status));
}

// Takes the server by value, so its shared pointers and folder path live as long as the loop.
async::Task<void> serve_file_share_requests(FileShareServer server) {
  // Sleeps use the account state's clock when one is set, otherwise the system clock.
  const std::shared_ptr<platform::Clock> clock =
      server.account->clock ? server.account->clock : platform::system_clock();
  // The flag is checked only before each scan; a share already running continues until its upload
  // observes the stop.
  while (!stop_requested(server)) {
    auto scan = co_await async::run_blocking([&] { return scan_requests(server.request_dir); });
    // A folder that cannot be listed ends the server; this is how removing the run's folder stops
    // it.
    if (!scan) co_return;
    if (!*scan) {
      co_await clock->sleep_for(kIdleScanPause);
      continue;
    }
    const TakenRequest& taken = **scan;
    auto shared = co_await share_file(server, taken.request);
    // Failure texts are cut to kAnswerErrorChars scalars; success answers are written whole.
    const nlohmann::json answer =
        shared ? std::move(*shared)
               : error_answer(utf8::take_scalars(shared.error().text(), kAnswerErrorChars));
    auto written = co_await async::run_blocking(
        [&] { return write_file_share_result(taken.processing, answer); });
    if (!written) {
      // Only the error text is printed, never the folder path; the loop then goes on to the next
      // scan.
      std::fprintf(stderr, "Mobile file response failed: %s\n", written.error().text().c_str());
    }
  }
}

}  // namespace vv::mobile_bridge
