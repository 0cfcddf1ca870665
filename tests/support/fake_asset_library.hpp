// The maker's asset library server, faked for tests on the one fake HTTP(S) server under its
// real host name (port 8443, reached through the client's resolve map).
//
// The desktop login takes any bearer token the test allowed and sets "watch_session=..."; every
// other route but the media downloads answers 401 without a live library session. It keeps
// resumable uploads (`uploads()`: create by "client_request_id", PATCH chunks, complete, status,
// DELETE), videos with their files (served at their media address without a cookie) and
// answers image queries with what it received. Tests replace routes on `server()` to script
// other answers.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "net/http_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_upload_sessions.hpp"

namespace vv::test_support {

struct FakeVideo {
  std::string filename;
  std::string bytes;
  std::optional<std::string> content_type;
};

class FakeAssetLibrary {
 public:
  FakeAssetLibrary();
  // Stops the server first: its handlers use the members below.
  ~FakeAssetLibrary();

  FakeHttpServer& server() { return *server_; }
  // Adds this server's name to a client's resolve map and trusts its certificate as well.
  void add_to(net::HttpClientOptions& options) const;
  void allow_token(std::string token);
  // Forgets every library session (as a server restart would).
  void drop_sessions();
  bool live_session(const FakeRequest& request) const;
  std::vector<FakeRequest> requests_to(std::string_view path) const;

  // The "username" of "/api/auth/me" (default "ana").
  void set_username(std::string name);
  // The answer of "/api/uploads/config".
  void set_upload_config(nlohmann::json config);
  // Status reads after completion that still answer "saved" without an asset (default 0).
  void set_index_delay(int reads);
  void add_video(uint64_t id, FakeVideo video);
  FakeUploadSessions& uploads() { return uploads_; }

 private:
  FakeResponse upload_status(const FakeUpload& upload) const;

  std::unique_ptr<FakeHttpServer> server_;
  mutable std::mutex mutex_;
  std::set<std::string> tokens_;
  std::set<std::string> sessions_;
  int next_ = 1;
  std::string username_ = "ana";
  nlohmann::json upload_config_;
  int index_delay_ = 0;
  std::map<uint64_t, FakeVideo> videos_;
  FakeUploadSessions uploads_{FakeUploadSessions::IdStyle::kDashed};
};

}  // namespace vv::test_support
