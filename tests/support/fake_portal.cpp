/*
 * Fakes the portal's account, gateway, asset, settings and transfer endpoints on one HTTPS fake
 * server, plus a small multipart parser for single-shot uploads. Every handler is a lambda
 * capturing this, so the portal's maps of users, live tokens, assets and settings snapshots are
 * shared with the server thread under mutex_. A session is a live_ entry found through the
 * portal_token cookie. login adds one, while logout and drop_sessions remove them, and
 * session_user and with_session gate most routes on it. Resumable uploads are delegated to
 * direct_uploads_; this code keeps only the ticket check, the route split and the index delay.
 */
#include "support/fake_portal.hpp"

#include "net/service_urls.hpp"
#include "support/url_query.hpp"

namespace vv::test_support {
namespace {

// Returns what follows the first occurrence of key, up to the next ';', CR or LF, or "" when key
// is absent. For example, after("a; name=\"x\"; b", "name=") gives "\"x\"".
std::string after(std::string_view text, std::string_view key) {
  auto at = text.find(key);
  if (at == std::string_view::npos) return {};
  auto rest = text.substr(at + key.size());
  return std::string(rest.substr(0, rest.find_first_of(";\r\n")));
}

// Strips one pair of enclosing double quotes, only when both ends are quotes; a single '"' is
// returned as is.
std::string unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

// Walks from one delimiter to the next. After each "--boundary" comes either "--", which closes
// the body, or CRLF, a header block ending in a blank line, and data up to CRLF plus the next
// delimiter. A part missing its header end or its following delimiter makes the whole result empty
// rather than partial.
std::vector<FormPart> parse_multipart(const FakeRequest& request) {
  auto type = request.header("Content-Type");
  if (!type) return {};
  // The boundary may be quoted: `multipart/form-data; boundary="xyz"` gives xyz.
  std::string boundary = unquote(after(*type, "boundary="));
  if (boundary.empty()) return {};
  const std::string delim = "--" + boundary;
  std::vector<FormPart> parts;
  std::string_view body = request.body;
  size_t pos = body.find(delim);
  while (pos != std::string_view::npos) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") break;
    pos += 2;  // CRLF
    auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return {};
    std::string_view head = body.substr(pos, head_end - pos);
    // The CRLF before the next delimiter belongs to that delimiter, so the data spans from
    // head_end + 4 up to next.
    auto next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string_view::npos) return {};
    FormPart part;
    part.data = std::string(body.substr(head_end + 4, next - head_end - 4));
    part.name = unquote(after(head, "name="));
    // file_name is set only when present, so callers can tell file parts from plain fields.
    if (head.find("filename=") != std::string_view::npos) {
      part.file_name = unquote(after(head, "filename="));
    }
    auto ct = head.find("Content-Type:");
    if (ct != std::string_view::npos) {
      std::string v = after(head, "Content-Type:");
      // Drops the spaces that follow "Content-Type:".
      v.erase(0, v.find_first_not_of(' '));
      part.content_type = v;
    }
    parts.push_back(std::move(part));
    // next + 2 points at the delimiter itself, so the loop's pos += delim.size() steps past it.
    pos = next + 2;
  }
  return parts;
}

// One server answers for both host names, which the HTTPS options receive as a pair.
FakePortal::FakePortal()
    : server_(std::make_unique<FakeHttpServer>(FakeServerOptions::https(
          {std::string(net::kPortalHost), std::string(net::kDirectUploadHost)}))) {
  auto& s = *server_;
  s.route("POST", "/api/auth/login", [this](const FakeRequest& r) { return login(r); });
  s.route("POST", "/api/auth/logout", [this](const FakeRequest& r) {
    std::lock_guard lock(mutex_);
    auto cookie = r.header("Cookie");
    // Erases whatever token the cookie names, and answers ok even with no cookie or no live token.
    if (cookie) live_.erase(after(*cookie, "portal_token="));
    return FakeResponse::json(200, R"({"ok":true})");
  });
  s.route("GET", "/api/auth/me", [this](const FakeRequest& r) {
    auto user = session_user(r);
    if (!user) return FakeResponse::json(401, R"({"error":"not signed in"})");
    std::lock_guard lock(mutex_);
    // users_ is keyed by e-mail, so the id is found by a scan; a live token whose id matches no
    // user gets 401.
    for (const auto& [email, u] : users_) {
      if (u.id == *user) {
        return FakeResponse::json(
            200, nlohmann::json{{"user", {{"id", u.id}, {"email", email}}}}.dump());
      }
    }
    return FakeResponse::json(401, "{}");
  });
  // One handler serves all three methods; settings_store branches on request.method.
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    s.route(method, "/api/tormalind/settings/snapshot",
            [this](const FakeRequest& r) { return settings_store(r, false); });
  }
  s.route("GET", "/api/tormalind/settings/meta",
          [this](const FakeRequest& r) { return settings_store(r, true); });
  s.route("GET", "/api/gateway/balance", [this](const FakeRequest& r) {
    return with_session(r, {{"balance", 100}});
  });
  s.route("GET", "/api/gateway/usage", [this](const FakeRequest& r) {
    return with_session(r, {{"stat", {{"tokens", 1234}, {"requests", 7}}}});
  });
  s.route("GET", "/api/gateway/credentials", [this](const FakeRequest& r) {
    return with_session(r, {{"gatewayApiKey", "gk-live-5521"}});
  });
  s.route("GET", "/api/assets", [this](const FakeRequest& r) {
    nlohmann::json list = nlohmann::json::array();
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, a] : assets_) list.push_back({{"id", id}, {"previewUrl", "old"}});
    }
    return with_session(r, {{"assets", list}, {"total", list.size()}});
  });
  s.route("GET", "/api/assets/summary", [this](const FakeRequest& r) {
    return with_session(r, {{"count", 3}});
  });
  s.route("GET", "/api/assets/folders", [this](const FakeRequest& r) {
    return with_session(r, nlohmann::json::array({"a", "b"}));
  });
  s.route("GET", "/api/assets/formats",
          [this](const FakeRequest& r) { return with_session(r, nlohmann::json::array({"mp4"})); });
  s.route("GET", "/api/campaign/summary", [this](const FakeRequest& r) {
    return with_session(r, {{"views", 10}});
  });
  s.route("GET", "/api/douyin/accounts",
          [this](const FakeRequest& r) { return with_session(r, nlohmann::json::array()); });
  // The origin uses port 8443, matching the second connect_to entry in client_options.
  s.route("GET", "/api/assets/transfer", [this](const FakeRequest& r) {
    return with_session(r, {{"origin", "https://" + std::string(net::kDirectUploadHost) + ":8443"},
                            {"readTicket", read_ticket()},
                            {"uploadTicket", upload_ticket()}});
  });
  // The transfer origin.
  s.route_prefix("GET", "/api/assets/direct/", [this](const FakeRequest& r) {
    // The read ticket comes from the query string and is checked before the path.
    if (query_value(r.target, "ticket") != read_ticket())
      return FakeResponse::text(403, "bad ticket");
    // For "/api/assets/direct/a%20b/file", rest is "a%20b/file". Cutting the 5 characters of
    // "/file" leaves "a%20b", which decodes to the id "a b".
    std::string rest = r.path.substr(std::string_view("/api/assets/direct/").size());
    if (!rest.ends_with("/file")) return FakeResponse::text(404, "no route");
    std::string id = percent_decode(rest.substr(0, rest.size() - 5));
    std::lock_guard lock(mutex_);
    auto it = assets_.find(id);
    if (it == assets_.end()) return FakeResponse::text(404, "no such asset: " + id);
    FakeResponse out;
    out.status = 200;
    out.body = it->second.bytes;
    // Headers are sent only when the asset sets them.
    if (it->second.content_type) out.headers.emplace_back("Content-Type", *it->second.content_type);
    if (it->second.content_disposition) {
      out.headers.emplace_back("Content-Disposition", *it->second.content_disposition);
    }
    return out;
  });
  // A missing header is an empty optional, which never equals the expected string, so it also
  // answers 401.
  s.route("POST", "/api/assets/direct/upload", [this](const FakeRequest& r) {
    if (r.header("Authorization") != "Bearer " + upload_ticket()) {
      return FakeResponse::json(401, R"({"error":"bad ticket"})");
    }
    auto parts = parse_multipart(r);
    nlohmann::json files = nlohmann::json::array();
    std::string folder;
    // folder comes from the last "folder" part, and each "files" part is listed with its name and
    // byte size. A body that fails to parse yields an empty folder and list.
    for (const auto& p : parts) {
      if (p.name == "folder") folder = p.data;
      if (p.name == "files")
        files.push_back({{"name", p.file_name.value_or("")}, {"size", p.data.size()}});
    }
    return FakeResponse::json(200, nlohmann::json{{"folder", folder}, {"files", files}}.dump());
  });
  // The default answer of uploads/config; set_direct_config replaces it.
  direct_config_ = {{"max_file_bytes", 1073741824}, {"extensions", {".mp4", ".bin"}}};
  s.route_prefix("POST", "/api/assets/direct/uploads/",
                 [this](const FakeRequest& r) { return direct_upload(r); });
}

// server_ is the first member, so it would otherwise be destroyed last, and handlers could still
// run against maps that are already gone.
FakePortal::~FakePortal() {
  server_->stop();
}

void FakePortal::set_direct_config(nlohmann::json config) {
  std::lock_guard lock(mutex_);
  direct_config_ = std::move(config);
}

void FakePortal::set_direct_index_delay(int reads) {
  std::lock_guard lock(mutex_);
  direct_index_delay_ = reads;
}

// "config", "create", or ID + "/status", "/chunk", "/complete", "/cancel".
FakeResponse FakePortal::direct_upload(const FakeRequest& r) {
  // The ticket check covers every sub-route, including config.
  if (r.header("Authorization") != "Bearer " + upload_ticket()) {
    return FakeResponse::json(401, R"({"error":"bad ticket"})");
  }
  const std::string rest = r.path.substr(std::string_view("/api/assets/direct/uploads/").size());
  if (rest == "config") {
    std::lock_guard lock(mutex_);
    return FakeResponse::json(200, direct_config_.dump());
  }
  if (rest == "create") {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    // requestId and an unsigned size are required; filename, folder and sha256 default to "".
    if (!body.is_object() || !body.contains("requestId") || !body["size"].is_number_unsigned()) {
      return FakeResponse::json(400, R"({"error":"bad creation"})");
    }
    auto up = direct_uploads_.create(body["requestId"].get<std::string>(),
                                     body.value("filename", ""), body.value("folder", ""),
                                     body["size"].get<uint64_t>(), body.value("sha256", ""));
    return FakeResponse::json(200, nlohmann::json{{"id", up.id}}.dump());
  }
  // Other paths are "<id>/<action>": "ab12/chunk" gives id "ab12" and action "chunk", while a bare
  // "ab12" answers 404.
  auto slash = rest.find('/');
  if (slash == std::string::npos) return FakeResponse::json(404, "{}");
  const std::string id = rest.substr(0, slash);
  const std::string action = rest.substr(slash + 1);
  if (action == "status") {
    auto up = direct_uploads_.read_status(id);
    // A cancelled upload answers as if it did not exist.
    if (!up || up->cancelled) return FakeResponse::json(404, R"({"error":"no such upload"})");
    int delay = 0;
    {
      std::lock_guard lock(mutex_);
      delay = direct_index_delay_;
    }
    std::string state = "uploading";
    // A completed upload answers index_pending while its count of status reads after completion is
    // at most the delay. With delay 1, a count of 1 gives index_pending and a count of 2 gives
    // complete.
    if (up->completed)
      state = up->status_reads_after_complete > delay ? "complete" : "index_pending";
    // offset is the number of bytes received so far.
    return FakeResponse::json(200, nlohmann::json{{"offset", up->data.size()},
                                                  {"size", up->size},
                                                  {"state", state},
                                                  {"indexed", state == "complete"}}
                                       .dump());
  }
  if (action == "chunk") {
    auto offset = r.header("upload-offset");
    auto sha = r.header("upload-sha256");
    if (!offset || !sha || r.header("content-type") != "application/octet-stream") {
      return FakeResponse::json(400, R"({"error":"bad chunk"})");
    }
    // Validation, hashing and the answer itself are left to direct_uploads_.
    return direct_uploads_.chunk_answer(id, std::stoull(*offset), *sha, r.body);
  }
  if (action == "complete") {
    // complete yields a refusal response when it declines, and that response is returned
    // unchanged.
    if (auto refused = direct_uploads_.complete(id)) return *refused;
    return FakeResponse::json(200, R"({"ok":true})");
  }
  if (action == "cancel") {
    if (!direct_uploads_.cancel(id))
      return FakeResponse::json(404, R"({"error":"no such upload"})");
    return FakeResponse::json(200, R"({"ok":true})");
  }
  return FakeResponse::json(404, "{}");
}

// Both real host:port names are redirected to the one local port, and the client trusts the
// server's CA file.
net::HttpClientOptions FakePortal::client_options() const {
  net::HttpClientOptions o;
  o.connect_to[std::string(net::kPortalHost) + ":443"] = server_->port();
  o.connect_to[std::string(net::kDirectUploadHost) + ":8443"] = server_->port();
  o.ca_file = server_->ca_file();
  return o;
}

// A second user with the same e-mail replaces the first.
void FakePortal::add_user(std::string email, std::string password, std::string id) {
  std::lock_guard lock(mutex_);
  users_[email] = User{std::move(password), std::move(id), email};
}

void FakePortal::add_asset(std::string id, FakeAsset asset) {
  std::lock_guard lock(mutex_);
  assets_[std::move(id)] = std::move(asset);
}

void FakePortal::drop_sessions() {
  std::lock_guard lock(mutex_);
  live_.clear();
}

std::string FakePortal::issue_token(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  // Tokens look like "tok<n>x<user id>", e.g. "tok1xu1" for the first token of "u1". The counter
  // only grows, so tokens within one portal never repeat.
  std::string token = "tok" + std::to_string(next_token_++) + "x" + user_id;
  live_[token] = user_id;
  return token;
}

std::optional<std::string> FakePortal::session_user(const FakeRequest& request) const {
  auto cookie = request.header("Cookie");
  if (!cookie) return std::nullopt;
  std::lock_guard lock(mutex_);
  // Only the portal_token cookie counts; portal_sid is ignored.
  auto it = live_.find(after(*cookie, "portal_token="));
  if (it == live_.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeRequest> FakePortal::requests_to(std::string_view path) const {
  std::vector<FakeRequest> out;
  // Works on a copy of the server's recorded requests and keeps only exact path matches, in order.
  for (auto& r : server_->requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

FakeResponse FakePortal::login(const FakeRequest& request) {
  nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  // A malformed or non-object body gives empty credentials, which match only a user added with
  // empty ones.
  std::string email = body.is_object() ? body.value("email", "") : "";
  std::string password = body.is_object() ? body.value("password", "") : "";
  std::string id;
  {
    std::lock_guard lock(mutex_);
    auto it = users_.find(email);
    if (it == users_.end() || it->second.password != password) {
      return FakeResponse::json(401, R"({"error":"invalid credentials"})");
    }
    id = it->second.id;
  }
  // issue_token locks mutex_ itself, so it is called only after the lookup's scope has closed.
  std::string token = issue_token(id);
  FakeResponse out =
      FakeResponse::json(200, nlohmann::json{{"user", {{"id", id}, {"email", email}}}}.dump());
  out.headers.emplace_back("Set-Cookie", "portal_token=" + token + "; Path=/; HttpOnly; Secure");
  out.headers.emplace_back("Set-Cookie", "portal_sid=s" + token);
  return out;
}

FakeResponse FakePortal::with_session(const FakeRequest& request, nlohmann::json body) {
  // Only the session is checked; the body is returned whatever the user.
  if (!session_user(request)) return FakeResponse::json(401, R"({"error":"not signed in"})");
  return FakeResponse::json(200, body.dump());
}

nlohmann::json FakePortal::settings_snapshot(const std::string& user_id) const {
  std::lock_guard lock(mutex_);
  auto it = settings_snapshots_.find(user_id);
  // Returns null JSON when the user has no snapshot.
  return it == settings_snapshots_.end() ? nlohmann::json() : it->second;
}

void FakePortal::set_settings_snapshot(const std::string& user_id, nlohmann::json snapshot) {
  std::lock_guard lock(mutex_);
  settings_snapshots_[user_id] = std::move(snapshot);
}

void FakePortal::set_settings_put_hook(std::function<void(const FakeRequest&)> hook) {
  std::lock_guard lock(mutex_);
  settings_put_hook_ = std::move(hook);
}

// The put hook is copied under the lock and called without it, so a hook may call
// set_settings_snapshot without deadlocking.
FakeResponse FakePortal::settings_store(const FakeRequest& request, bool meta) {
  auto user = session_user(request);
  if (!user) return FakeResponse::json(401, R"({"error":"not signed in"})");
  if (request.method == "PUT") {
    std::function<void(const FakeRequest&)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = settings_put_hook_;
    }
    if (hook) hook(request);
  }
  std::lock_guard lock(mutex_);
  auto it = settings_snapshots_.find(*user);
  // A stored null counts as no snapshot.
  const bool exists = it != settings_snapshots_.end() && !it->second.is_null();
  if (request.method == "GET") {
    nlohmann::json snapshot = exists ? it->second : nlohmann::json();
    // meta returns the same snapshot without its envelope.
    if (meta && exists) snapshot.erase("envelope");
    return FakeResponse::json(200, nlohmann::json{{"snapshot", snapshot}}.dump());
  }
  if (request.method == "DELETE") {
    if (!exists) return FakeResponse::json(404, R"({"error":"no snapshot"})");
    settings_snapshots_.erase(it);
    return FakeResponse::json(200, R"({"ok":true})");
  }
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("baseRevision") || !body["baseRevision"].is_number() ||
      !body.contains("envelope") || !body.contains("deviceName")) {
    return FakeResponse::json(400, R"({"error":"bad snapshot"})");
  }
  // No snapshot means revision 0, so a first put must send baseRevision 0. With stored revision 3,
  // baseRevision 3 stores revision 4, while baseRevision 2 answers 409.
  const uint64_t held = exists ? it->second["revision"].get<uint64_t>() : 0;
  if (body["baseRevision"].get<uint64_t>() != held) {
    return FakeResponse::json(409, R"({"error":"revision conflict"})");
  }
  // updatedAt differs only in its last digit, (held + 1) % 10; revision 12 gives 2.
  nlohmann::json stored{{"revision", held + 1},
                        {"schemaVersion", body.value("schemaVersion", 0)},
                        {"updatedAt", "2026-12-14T18:00:0" + std::to_string((held + 1) % 10) + "Z"},
                        {"updatedDeviceName", body["deviceName"]},
                        {"envelope", body["envelope"]}};
  // The whole stored object is replaced, and schemaVersion defaults to 0.
  settings_snapshots_[*user] = stored;
  return FakeResponse::json(200, nlohmann::json{{"revision", held + 1}}.dump());
}

}  // namespace vv::test_support
