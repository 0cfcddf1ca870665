/*
 * Fakes the asset library's HTTPS API for tests, on a FakeHttpServer whose routes are lambdas over
 * this object's state. A desktop login with an allowed bearer token mints a session cookie, and
 * `live_session` gates every route except that login and the signed media download. Tokens,
 * sessions, username, upload config, index delay and videos sit behind `mutex_`, which each
 * handler holds only briefly; the handlers reach the upload sessions in `uploads_` without it. The
 * destructor stops the server before any member goes, because the handler threads capture `this`.
 */
#include "support/fake_asset_library.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

#include "net/service_urls.hpp"
#include "support/fake_portal.hpp"

namespace vv::test_support {
namespace {

// Parses without throwing: anything that is not a JSON object (malformed text, an array, an empty
// body) becomes {}, so the `value()` lookups in the callers fall back to their defaults.
nlohmann::json json_body(const FakeRequest& r) {
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  return body.is_object() ? body : nlohmann::json::object();
}

// "/api/uploads/ID" or "/api/uploads/ID/complete": the id and what follows it.
std::pair<std::string, std::string> upload_path(const std::string& path) {
  // Only called from routes whose prefix is "/api/uploads/", so the cut stays in range.
  // "/api/uploads/u1" gives {"u1", ""} and "/api/uploads/u1/complete" gives {"u1", "complete"};
  // everything past the first slash stays whole in the second part.
  std::string rest = path.substr(std::string_view("/api/uploads/").size());
  auto slash = rest.find('/');
  if (slash == std::string::npos) return {rest, ""};
  return {rest.substr(0, slash), rest.substr(slash + 1)};
}

}  // namespace

FakeAssetLibrary::FakeAssetLibrary()
    : server_(std::make_unique<FakeHttpServer>(FakeServerOptions::https({"library.velmora.ai"}))) {
  // The default answer of GET "/api/uploads/config"; `set_upload_config` replaces it whole.
  upload_config_ = {{"enabled", true},
                    {"folders", {"inbox", "archive"}},
                    {"max_file_bytes", 1073741824},
                    {"extensions", {".mp4", ".mov", ".bin"}}};
  auto& s = *server_;
  // Accepts only "Bearer <token>" for a token passed to `allow_token` (7 is the length of "Bearer
  // "). Each login mints a new session, "ws1", "ws2" and so on from `next_`, and earlier sessions
  // stay live until `drop_sessions`.
  s.route("POST", "/api/auth/desktop", [this](const FakeRequest& r) {
    auto auth = r.header("Authorization").value_or("");
    std::lock_guard lock(mutex_);
    if (!auth.starts_with("Bearer ") || !tokens_.contains(auth.substr(7))) {
      return FakeResponse::json(403, R"({"error":"forbidden"})");
    }
    std::string session = "ws" + std::to_string(next_++);
    sessions_.insert(session);
    FakeResponse out = FakeResponse::json(200, R"({"ok":true})");
    // The unrelated cookie comes first, so the client has to pick watch_session out of several
    // Set-Cookie headers.
    out.headers.emplace_back("Set-Cookie", "other=1; Path=/");
    out.headers.emplace_back("Set-Cookie", "watch_session=" + session + "; Path=/; HttpOnly");
    return out;
  });
  s.route("GET", "/api/auth/me", [this](const FakeRequest& r) {
    if (!live_session(r)) return FakeResponse::json(401, "{}");
    std::lock_guard lock(mutex_);
    return FakeResponse::json(200, nlohmann::json{{"username", username_}}.dump());
  });
  s.route("POST", "/api/desktop/media", [this](const FakeRequest& r) {
    if (!live_session(r)) return FakeResponse::json(401, "{}");
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    // The address is the media prefix plus asset_id (0 when missing), so a video added under that
    // id with `add_video` is what the GET route below serves.
    nlohmann::json out = {
        {"url", "/api/desktop/media/" + std::to_string(body.value("asset_id", 0))},
        {"kind", body.value("kind", "")}};
    return FakeResponse::json(200, out.dump());
  });
  // Media addresses are signed: they are fetched without the library cookie.
  s.route_prefix("GET", "/api/desktop/media/", [this](const FakeRequest& r) {
    // Everything after the prefix is read as the numeric video id; no cookie is checked on this
    // route.
    const uint64_t id = std::stoull(r.path.substr(std::string_view("/api/desktop/media/").size()));
    std::lock_guard lock(mutex_);
    auto it = videos_.find(id);
    if (it == videos_.end()) return FakeResponse::text(404, "no such media");
    FakeResponse out;
    out.body = it->second.bytes;
    // A Content-Type header is added only when the video has one.
    if (it->second.content_type) out.headers.emplace_back("Content-Type", *it->second.content_type);
    return out;
  });
  s.route_prefix("GET", "/api/video/", [this](const FakeRequest& r) {
    if (!live_session(r)) return FakeResponse::json(401, "{}");
    const std::string id = r.path.substr(std::string_view("/api/video/").size());
    std::lock_guard lock(mutex_);
    // Ids are compared as decimal text, so "/api/video/07" does not find video 7.
    for (const auto& [number, video] : videos_) {
      if (std::to_string(number) == id) {
        return FakeResponse::json(
            200, nlohmann::json{{"id", number}, {"filename", video.filename}}.dump());
      }
    }
    return FakeResponse::json(404, R"({"error":"no such video"})");
  });
  s.route("POST", "/api/match/image", [this](const FakeRequest& r) {
    if (!live_session(r)) return FakeResponse::json(401, "{}");
    // Echoes each multipart part's name, file name, content type and byte size next to a fixed
    // list of matches, so a test can check what the client sent.
    auto parts = parse_multipart(r);
    nlohmann::json received = nlohmann::json::array();
    for (const auto& p : parts) {
      received.push_back({{"name", p.name},
                          {"filename", p.file_name.value_or("")},
                          {"contentType", p.content_type.value_or("")},
                          {"size", p.data.size()}});
    }
    return FakeResponse::json(200,
                              nlohmann::json{{"matches", {17, 23}}, {"received", received}}.dump());
  });

  // Resumable uploads.
  s.route("GET", "/api/uploads/config", [this](const FakeRequest& r) {
    if (!live_session(r)) return FakeResponse::json(401, "{}");
    std::lock_guard lock(mutex_);
    return FakeResponse::json(200, upload_config_.dump());
  });
  s.route("POST", "/api/uploads", [this](const FakeRequest& r) {
    if (!live_session(r)) return FakeResponse::json(401, "{}");
    auto body = json_body(r);
    // A creation needs a client_request_id, an unsigned size and a fingerprint equal to
    // content_sha256; when both of those are missing they count as equal ("" against "").
    if (!body.contains("client_request_id") || !body["size"].is_number_unsigned() ||
        body.value("fingerprint", "") != body.value("content_sha256", "")) {
      return FakeResponse::json(400, R"({"error":"bad creation"})");
    }
    auto up = uploads_.create(body["client_request_id"].get<std::string>(),
                              body.value("filename", ""), body.value("folder", ""),
                              body["size"].get<uint64_t>(), body.value("content_sha256", ""));
    // The offset is the number of bytes the session returned by the store already holds.
    return FakeResponse::json(200,
                              nlohmann::json{{"id", up.id},
                                             {"offset", up.data.size()},
                                             {"status", up.cancelled ? "cancelled" : "uploading"}}
                                  .dump());
  });
  s.route_prefix("PATCH", "/api/uploads/", [this](const FakeRequest& r) {
    if (!live_session(r)) return FakeResponse::json(401, "{}");
    auto [id, rest] = upload_path(r.path);
    auto offset = r.header("Upload-Offset");
    auto sha = r.header("X-Chunk-SHA256");
    // Chunks go only to "/api/uploads/ID" itself and must carry both headers; checking the offset
    // and the hash is left to the session store.
    if (!rest.empty() || !offset || !sha)
      return FakeResponse::json(400, R"({"error":"bad chunk"})");
    return uploads_.chunk_answer(id, std::stoull(*offset), *sha, r.body);
  });
  s.route_prefix("POST", "/api/uploads/", [this](const FakeRequest& r) {
    if (!live_session(r)) return FakeResponse::json(401, "{}");
    auto [id, rest] = upload_path(r.path);
    if (rest != "complete") return FakeResponse::json(404, "{}");
    // A refusal from the store is sent back as it is; otherwise the completed session's status is
    // reported.
    if (auto refused = uploads_.complete(id)) return *refused;
    auto up = uploads_.find(id);
    return upload_status(*up);
  });
  // GET "/api/uploads/config" is an exact route and is looked up before every prefix, so it never
  // reaches this handler.
  s.route_prefix("GET", "/api/uploads/", [this](const FakeRequest& r) {
    if (!live_session(r)) return FakeResponse::json(401, "{}");
    auto up = uploads_.read_status(upload_path(r.path).first);
    if (!up) return FakeResponse::json(404, R"({"error":"no such upload"})");
    return upload_status(*up);
  });
  s.route_prefix("DELETE", "/api/uploads/", [this](const FakeRequest& r) {
    if (!live_session(r)) return FakeResponse::json(401, "{}");
    if (!uploads_.cancel(upload_path(r.path).first)) {
      return FakeResponse::json(404, R"({"error":"no such upload"})");
    }
    return FakeResponse::json(200, R"({"status":"cancelled"})");
  });
}

FakeAssetLibrary::~FakeAssetLibrary() {
  // Joins every handler thread, so none can touch the members after this returns.
  server_->stop();
}

// Cancelled wins over every other state; an unfinished upload reports its byte count as the
// offset, and a completed one reports "saved" along with the data's hash.
FakeResponse FakeAssetLibrary::upload_status(const FakeUpload& upload) const {
  if (upload.cancelled) return FakeResponse::json(200, R"({"status":"cancelled"})");
  if (!upload.completed) {
    return FakeResponse::json(
        200, nlohmann::json{{"status", "uploading"}, {"offset", upload.data.size()}}.dump());
  }
  int delay = 0;
  {
    std::lock_guard lock(mutex_);
    // Only the delay is read under `mutex_`; the upload itself is the store's object.
    delay = index_delay_;
  }
  // With the default delay of 0, a completed upload answers with its asset at once; with a delay
  // of 2, asset_id is null and index_task "running" until the upload's count of status reads after
  // completion reaches 2.
  const bool indexed = upload.status_reads_after_complete >= delay;
  nlohmann::json out = {{"status", "saved"},
                        {"offset", upload.data.size()},
                        {"sha256", sha256_hex_of(upload.data)},
                        {"asset_id", indexed ? nlohmann::json(9001) : nlohmann::json()},
                        {"index_task", {{"status", indexed ? "succeeded" : "running"}}}};
  return FakeResponse::json(200, out.dump());
}

void FakeAssetLibrary::add_to(net::HttpClientOptions& options) const {
  // Requests for the library's host and port 8443 are sent to this server's local port.
  options.connect_to["library.velmora.ai:8443"] = server_->port();
  // One CA file may hold several certificates: both servers' go into one beside ours.
  if (options.ca_file) {
    // The combined file sits in this server's certificate folder, with the caller's certificates
    // first and this server's after them; the folder is removed along with the server.
    const auto combined = server_->ca_file().parent_path() / "combined.pem";
    std::ifstream theirs(*options.ca_file, std::ios::binary);
    std::ifstream mine(server_->ca_file(), std::ios::binary);
    std::ofstream out(combined, std::ios::binary | std::ios::trunc);
    out << theirs.rdbuf() << mine.rdbuf();
    options.ca_file = combined;
  } else {
    options.ca_file = server_->ca_file();
  }
}

void FakeAssetLibrary::allow_token(std::string token) {
  std::lock_guard lock(mutex_);
  tokens_.insert(std::move(token));
}

// Cookies handed out earlier now get 401 until the client logs in again.
void FakeAssetLibrary::drop_sessions() {
  std::lock_guard lock(mutex_);
  sessions_.clear();
}

// The Cookie header must begin with "watch_session=" (14 characters), and everything after that,
// taken whole, must be a session this object minted.
bool FakeAssetLibrary::live_session(const FakeRequest& request) const {
  auto cookie = request.header("Cookie").value_or("");
  std::lock_guard lock(mutex_);
  return cookie.starts_with("watch_session=") && sessions_.contains(cookie.substr(14));
}

// Matches the path with its query removed, exactly, and returns copies in the order the server
// recorded them.
std::vector<FakeRequest> FakeAssetLibrary::requests_to(std::string_view path) const {
  std::vector<FakeRequest> out;
  for (auto& r : server_->requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

void FakeAssetLibrary::set_username(std::string name) {
  std::lock_guard lock(mutex_);
  username_ = std::move(name);
}

void FakeAssetLibrary::set_upload_config(nlohmann::json config) {
  std::lock_guard lock(mutex_);
  upload_config_ = std::move(config);
}

void FakeAssetLibrary::set_index_delay(int reads) {
  std::lock_guard lock(mutex_);
  // Read by `upload_status` on each status answer, so a change applies to uploads that are already
  // complete.
  index_delay_ = reads;
}

void FakeAssetLibrary::add_video(uint64_t id, FakeVideo video) {
  std::lock_guard lock(mutex_);
  // A second video with the same id replaces the first.
  videos_[id] = std::move(video);
}

}  // namespace vv::test_support
