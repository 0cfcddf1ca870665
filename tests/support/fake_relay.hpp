// The maker's mobile relay, faked for tests on the one fake HTTPS server.
//
// One TLS server answers for the relay's host on port 8443 under "/api/mobile";
// `client_options()` gives an HTTP client that reaches the real name through the resolve map
// and trusts the test certificate. The relay keeps a small model: sessions in listing order
// (pages of 100, each item with a "cursor" that the next page's "before" names), messages
// numbered by one relay-wide sequence (pages of 100 after "afterSeq"; an upload with a known id
// answers that message's number again), one active turn per session (started, kept alive,
// completed), and answers pairing, devices, links, signals, changes and tasks with small fixed
// objects. Every request is recorded with its headers. `script` replaces the answer of one
// method and path (query ignored) at any time, so a test can make any operation fail, hang or
// answer oddly.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/url_query.hpp"

namespace vv::test_support {

struct RelayMessageRecord {
  std::string id;
  std::string role;
  std::string content;
  std::string origin;  // the sender's device id
  std::uint64_t seq = 0;
};

struct RelayTurnEvent {
  std::string session_id;
  std::string turn_id;
  std::string what;  // "start", "heartbeat", "complete:<status>"
};

// Phone tasks on the fake relay.
struct RelayTask {
  std::string id;
  std::string session_id;
  std::string prompt;
  std::string status;       // "queued", "claimed", "succeeded", "failed"
  std::string lease_token;  // set by the claim
};

struct RelayTaskEvent {
  std::string task_id;
  std::uint64_t seq = 0;
  nlohmann::json body;  // as posted: {"eventId", "kind", "leaseToken", "payload"}
};

struct RelayTaskCompletion {
  std::string task_id;
  nlohmann::json body;  // as posted: {"leaseToken", "result", "status"}
};

struct RelayAttachmentRegistration {
  std::string task_id;
  nlohmann::json body;
  std::string attachment_id;  // the id answered
};

class FakeRelay {
 public:
  FakeRelay();
  // Stops the server first: its handlers use the members below.
  ~FakeRelay();

  FakeHttpServer& server() { return *server_; }
  net::HttpClientOptions client_options() const;

  // A phone's session, listed after those added before it.
  void add_session(std::string id, std::string title);
  void remove_session(const std::string& id);
  // A message written on the phone; answers its sequence number.
  std::uint64_t add_message(const std::string& session_id, std::string id, std::string role,
                            std::string content, std::string origin = "phone");
  std::vector<RelayMessageRecord> messages(const std::string& session_id) const;
  std::vector<std::string> session_ids() const;
  // Marks a turn of the session active (as a turn started elsewhere).
  void set_active_turn(const std::string& session_id, std::optional<std::string> turn_id);
  std::vector<RelayTurnEvent> turn_events() const;

  // Attachments of task results. POST "/tasks/{taskId}/attachments" answers
  // {"attachment":{"id": ...}} with the next queued id (any text, a non-UUID one included),
  // else a fresh UUID; PUT "/attachments/{id}/relay" keeps the request (bytes and headers) and
  // answers `answer_uploads` (200 {"ok":true} unless set); DELETE "/attachments/{id}" records
  // the revoke and answers {"ok":true}. `script` still wins over all three.
  void queue_attachment_id(std::string id);
  void answer_uploads(FakeResponse response);
  std::vector<RelayAttachmentRegistration> attachment_registrations() const;
  std::vector<FakeRequest> attachment_uploads() const;
  std::vector<std::string> revoked_attachments() const;

  // Replaces the answer of one method and path below "/api/mobile" (query ignored).
  void script(std::string method, std::string path, Handler handler);
  void script(std::string method, std::string path, FakeResponse response);
  void unscript(const std::string& method, const std::string& path);

  // Tasks. The list answers every task of the desktop; with "actionable=1" the queued ones. A
  // claim (or adding the task as "claimed") gives it the lease token "lease-" + its id; a
  // heartbeat, event or completion with another token is answered 409. Accepted events are kept in
  // arrival order (one that comes twice, twice), numbered for the sessions' task-event pages;
  // accepted completions likewise.
  void add_task(std::string id, std::string session_id, std::string prompt,
                std::string status = "queued");
  std::optional<RelayTask> task(const std::string& id) const;
  std::vector<RelayTaskEvent> task_events(const std::string& task_id) const;
  std::vector<RelayTaskCompletion> completions(const std::string& task_id) const;
  // The lease tokens of the heartbeats received, in order (refused ones too).
  std::vector<std::string> heartbeats(const std::string& task_id) const;
  // How heartbeats are answered from now on: 200, or this status and body.
  void answer_heartbeats(int status, std::string body = "");
  // The next `count` events / completions are answered 500.
  void fail_task_events(int count);
  void fail_completions(int count);

  std::vector<FakeRequest> requests() const { return server_->requests(); }
  // The requests whose path (without query) is below "/api/mobile" + `path`, in order.
  std::vector<FakeRequest> requests_to(std::string_view method, std::string_view path) const;

 private:
  struct Session {
    std::string id;
    std::string title;
    std::vector<RelayMessageRecord> messages;
    std::optional<std::string> active_turn;
  };

  FakeResponse answer(const FakeRequest& request);
  FakeResponse sessions_page(const FakeRequest& request);
  FakeResponse session_call(const FakeRequest& request, const std::string& rest);
  Session* find(const std::string& id);
  std::uint64_t append(Session& session, RelayMessageRecord message);

  std::optional<FakeResponse> task_call(const FakeRequest& request,
                                        const std::vector<std::string>& parts);
  FakeResponse session_task_events(const FakeRequest& request, const std::string& session_id);
  RelayTask* find_task(const std::string& id);

  std::vector<RelayTask> tasks_;
  std::vector<RelayTaskEvent> task_events_;
  std::vector<RelayTaskCompletion> completions_;
  std::vector<std::pair<std::string, std::string>> heartbeats_;  // task id, lease token
  int heartbeat_status_ = 200;
  std::string heartbeat_body_;
  int failing_events_ = 0;
  int failing_completions_ = 0;

  mutable std::mutex mutex_;
  std::vector<Session> sessions_;
  std::uint64_t next_seq_ = 1;
  std::vector<RelayTurnEvent> turn_events_;
  std::map<std::string, Handler> scripts_;

  // Attachments of task results.
  std::optional<FakeResponse> attachment_call(const FakeRequest& request);
  std::deque<std::string> queued_attachment_ids_;
  std::vector<RelayAttachmentRegistration> attachment_registrations_;
  std::vector<FakeRequest> attachment_uploads_;
  FakeResponse upload_answer_ = FakeResponse::json(200, R"({"ok":true})");
  std::vector<std::string> revoked_attachments_;

  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace vv::test_support
