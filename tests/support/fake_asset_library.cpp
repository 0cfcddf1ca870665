#include "support/fake_asset_library.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

#include "account/service_urls.hpp"

namespace vv::test_support {

FakeAssetLibrary::FakeAssetLibrary()
    : server_(std::make_unique<FakeHttpServer>(FakeServerOptions::https({"library.velmora.ai"}))) {
  auto& s = *server_;
  s.route("POST", "/api/auth/desktop", [this](const FakeRequest& r) {
    auto auth = r.header("Authorization").value_or("");
    std::lock_guard lock(mutex_);
    if (!auth.starts_with("Bearer ") || !tokens_.contains(auth.substr(7))) {
      return FakeResponse::json(403, R"({"error":"forbidden"})");
    }
    std::string session = "ws" + std::to_string(next_++);
    sessions_.insert(session);
    FakeResponse out = FakeResponse::json(200, R"({"ok":true})");
    out.headers.emplace_back("Set-Cookie", "other=1; Path=/");
    out.headers.emplace_back("Set-Cookie", "watch_session=" + session + "; Path=/; HttpOnly");
    return out;
  });
  s.route("GET", "/api/auth/me", [this](const FakeRequest& r) {
    if (!live_session(r)) return FakeResponse::json(401, "{}");
    return FakeResponse::json(200, R"({"username":"ana"})");
  });
  s.route("POST", "/api/desktop/media", [this](const FakeRequest& r) {
    if (!live_session(r)) return FakeResponse::json(401, "{}");
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    nlohmann::json out = {
        {"url", "/api/desktop/media/" + std::to_string(body.value("asset_id", 0))},
        {"kind", body.value("kind", "")}};
    return FakeResponse::json(200, out.dump());
  });
}

void FakeAssetLibrary::add_to(net::HttpClientOptions& options) const {
  options.connect_to["library.velmora.ai:8443"] = server_->port();
  // One CA file may hold several certificates: both servers' go into one beside ours.
  if (options.ca_file) {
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

void FakeAssetLibrary::drop_sessions() {
  std::lock_guard lock(mutex_);
  sessions_.clear();
}

bool FakeAssetLibrary::live_session(const FakeRequest& request) const {
  auto cookie = request.header("Cookie").value_or("");
  std::lock_guard lock(mutex_);
  return cookie.starts_with("watch_session=") && sessions_.contains(cookie.substr(14));
}

std::vector<FakeRequest> FakeAssetLibrary::requests_to(std::string_view path) const {
  std::vector<FakeRequest> out;
  for (auto& r : server_->requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vv::test_support
