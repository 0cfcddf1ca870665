// The maker's marketing portal and its asset store's transfer origin, faked for tests on the
// one fake HTTP(S) server.
//
// One TLS server answers for the portal host (port 443) and the media server host (port
// 8443); `client_options()` gives an HTTP client that reaches both real names through the
// resolve map and trusts the test certificate. The portal keeps accounts and cookie sessions:
// a good login answers 200 with two Set-Cookie headers ("portal_token=..." with attributes and
// "portal_sid=..."), a bad one 401 without cookies; "/api/auth/me", the gateway, the asset
// catalogue and the transfer authorization answer 401 without a live session. The origin
// serves asset files for a valid read ticket, takes single-shot uploads for a valid upload
// ticket, and keeps resumable uploads (`direct_uploads()`: config, create by "requestId",
// status, chunk, complete, cancel). The account settings store keeps one snapshot per user
// ("/api/tormalind/settings/snapshot" GET/PUT/DELETE, ".../meta" GET): a put whose
// "baseRevision" is not the stored revision answers 409, each accepted put moves the revision
// on by one. Tests replace any route on `server()` to script other answers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_upload_sessions.hpp"

namespace vv::test_support {

struct FakeAsset {
  std::string bytes;
  std::optional<std::string> content_type;
  std::optional<std::string> content_disposition;
};

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string data;
};

// Splits a multipart/form-data body by the boundary of its Content-Type; empty on failure.
std::vector<FormPart> parse_multipart(const FakeRequest& request);

class FakePortal {
 public:
  FakePortal();
  // Stops the server first: its handlers use the members below.
  ~FakePortal();

  FakeHttpServer& server() { return *server_; }
  net::HttpClientOptions client_options() const;

  void add_user(std::string email, std::string password, std::string id);
  void add_asset(std::string id, FakeAsset asset);
  // Ends every session (as a server-side expiry would).
  void drop_sessions();
  // The user id of a live "portal_token" in a Cookie header, if any.
  std::optional<std::string> session_user(const FakeRequest& request) const;
  // A fresh live token of a user, as if the user had signed in elsewhere.
  std::string issue_token(const std::string& user_id);

  std::string read_ticket() const { return "rt-7f3a"; }
  std::string upload_ticket() const { return "ut-91cc"; }
  std::vector<FakeRequest> requests() const { return server_->requests(); }
  // The requests of one path, in order.
  std::vector<FakeRequest> requests_to(std::string_view path) const;

  // The answer of the origin's "/api/assets/direct/uploads/config".
  void set_direct_config(nlohmann::json config);
  // Status reads after completion that still answer "index_pending" (default 0).
  void set_direct_index_delay(int reads);
  FakeUploadSessions& direct_uploads() { return direct_uploads_; }

  // The settings store's snapshot of a user as the store answers it (null when none).
  nlohmann::json settings_snapshot(const std::string& user_id) const;
  // Stores a snapshot as it is (tests that script the store's content).
  void set_settings_snapshot(const std::string& user_id, nlohmann::json snapshot);
  // Runs on the server's thread before each settings put is decided, without the store's
  // lock (tests that let another writer in between a read and a put).
  void set_settings_put_hook(std::function<void(const FakeRequest&)> hook);

 private:
  FakeResponse direct_upload(const FakeRequest& request);

  struct User {
    std::string password;
    std::string id;
    std::string email;
  };
  FakeResponse login(const FakeRequest& request);
  FakeResponse with_session(const FakeRequest& request, nlohmann::json body);
  FakeResponse settings_store(const FakeRequest& request, bool meta);

  std::unique_ptr<FakeHttpServer> server_;
  mutable std::mutex mutex_;
  std::map<std::string, User> users_;        // by e-mail
  std::map<std::string, std::string> live_;  // token -> user id
  std::map<std::string, FakeAsset> assets_;
  std::map<std::string, nlohmann::json> settings_snapshots_;  // user id -> stored snapshot
  std::function<void(const FakeRequest&)> settings_put_hook_;
  int next_token_ = 1;
  nlohmann::json direct_config_;
  int direct_index_delay_ = 0;
  FakeUploadSessions direct_uploads_{FakeUploadSessions::IdStyle::kHex32};
};

}  // namespace vv::test_support
