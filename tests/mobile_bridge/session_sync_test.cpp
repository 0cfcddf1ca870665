// Sync runs against the fake relay, checked in the database file: sessions and messages both
// ways, paging, removal only after a complete listing, conflicts, open desktop turns, runs
// that never overlap, and the event only for a run that changed something.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <set>

#include "chat/chat_fixture.hpp"
#include "relay_fixture.hpp"
#include "support/spawn_future.hpp"

namespace vv::mobile_bridge {
namespace {

using nlohmann::json;
using test_support::FakeRequest;
using test_support::FakeResponse;
using testing::kDesk;
using testing::kPhoneSession;

// A relay-style id: the n-th of a family.
std::string uuid(int family, int n) {
  char text[37];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012d", family, n);
  return text;
}

json counts(int added, int imported, int uploaded, int removed) {
  return {{"addedSessions", added},
          {"claimedTasks", 0},
          {"importedMessages", imported},
          {"removedSessions", removed},
          {"uploadedMessages", uploaded}};
}

class SessionSync : public testing::WithRelay<chat::testing::ChatTest> {
 protected:
  SessionSync() { pair(); }

  void local_message(const std::string& session, const std::string& id, const std::string& role,
                     const std::string& content) {
    exec("INSERT INTO messages (id, session_id, role, content, created_at) VALUES ('" + id +
         "', '" + session + "', '" + role + "', '" + content + "', 'x')");
  }
  std::string messages_path(const std::string& session) {
    return "/sessions/" + session + "/messages";
  }
};

TEST_F(SessionSync, APhoneSessionComesOverAndALocalMessageGoesUpOnce) {
  relay_.add_session(kPhoneSession, "from the phone");
  relay_.add_message(kPhoneSession, uuid(1, 1), "user", "你好", "phone-1");
  relay_.add_message(kPhoneSession, uuid(1, 2), "assistant", "hello");
  EXPECT_EQ(sync(), counts(1, 2, 0, 0));
  EXPECT_EQ(file_rows("SELECT source || '|' || title || '|' || message_count FROM sessions"),
            std::vector<std::string>{"mobile|from the phone|2"});
  EXPECT_EQ(file_rows("SELECT role || '|' || content || '|' || server_seq || '|' || "
                      "origin_device_id FROM messages ORDER BY rowid"),
            (std::vector<std::string>{"user|你好|1|phone-1", "assistant|hello|2|phone"}));
  EXPECT_EQ(count_events("mobile_bridge_updated"), 2u);  // the pairing's and this run's

  // Written on the desktop without the relay: uploaded once, numbered, from this desktop.
  local_message(kPhoneSession, uuid(2, 1), "user", "from the desk");
  local_message(kPhoneSession, uuid(2, 2), "tool", "never shared");
  EXPECT_EQ(sync(), counts(0, 0, 1, 0));
  EXPECT_EQ(sync(), counts(0, 0, 0, 0));
  EXPECT_EQ(count_events("mobile_bridge_updated"), 3u);
  EXPECT_EQ(relay_.requests_to("POST", messages_path(kPhoneSession)).size(), 1u);
  const auto on_relay = relay_.messages(kPhoneSession);
  ASSERT_EQ(on_relay.size(), 3u);
  EXPECT_EQ(on_relay[2].id, uuid(2, 1));
  EXPECT_EQ(on_relay[2].origin, kDesk);
  EXPECT_EQ(file_rows("SELECT server_seq || '|' || origin_device_id FROM messages WHERE id = '" +
                      uuid(2, 1) + "'"),
            std::vector<std::string>{"3|" + std::string(kDesk)});

  // A title change on the relay follows; a session gone from the relay goes here too.
  relay_.remove_session(kPhoneSession);
  relay_.add_session(kPhoneSession, "renamed");
  EXPECT_EQ(sync(), counts(0, 0, 0, 0));
  EXPECT_EQ(file_rows("SELECT title FROM sessions"), std::vector<std::string>{"renamed"});
  relay_.remove_session(kPhoneSession);
  EXPECT_EQ(sync(), counts(0, 0, 0, 1));
  EXPECT_EQ(file_rows("SELECT COUNT(*) FROM sessions"), std::vector<std::string>{"0"});
  EXPECT_EQ(file_rows("SELECT COUNT(*) FROM messages"), std::vector<std::string>{"0"});
}

TEST_F(SessionSync, NothingIsRemovedUnlessEveryPageWasListed) {
  exec("INSERT INTO sessions (id, title, status, source, created_at, updated_at) VALUES ('" +
       std::string(kPhoneSession) + "', 'old', 'idle', 'mobile', 'x', 'x')");
  for (int i = 0; i < 100; ++i) relay_.add_session(uuid(3, i), "s");
  const std::string stay =
      "SELECT COUNT(*) FROM sessions WHERE id = '" + std::string(kPhoneSession) + "'";

  // The second page fails: the run ends and removes nothing.
  // (Items without a title are skipped: the pages stay cheap, and they still count as full.)
  relay_.script("GET", "/sessions", [&](const FakeRequest& r) {
    if (test_support::query_value(r.target, "before")) return FakeResponse::text(503, "busy");
    json items = json::array();
    for (int i = 0; i < 100; ++i) {
      items.push_back({{"id", uuid(3, i)}, {"cursor", "c" + std::to_string(i)}});
    }
    return FakeResponse::json(200, json{{"sessions", items}}.dump());
  });
  EXPECT_EQ(err("mobile_bridge_sync", {{"desktopDeviceId", kDesk}}),
            "Bridge HTTP 503 Service Unavailable: busy");
  EXPECT_EQ(file_rows(stay), std::vector<std::string>{"1"});

  // A full page whose last item names no cursor cannot be followed: the listing is cut short.
  relay_.script("GET", "/sessions", [&](const FakeRequest&) {
    json items = json::array();
    for (int i = 0; i < 100; ++i) items.push_back({{"id", uuid(3, i)}});
    return FakeResponse::json(200, json{{"sessions", items}}.dump());
  });
  EXPECT_EQ(sync()["removedSessions"], 0);
  EXPECT_EQ(file_rows(stay), std::vector<std::string>{"1"});

  // The model's own paging: a full page leads to a second one that names both values.
  relay_.unscript("GET", "/sessions");
  EXPECT_EQ(sync()["removedSessions"], 1);
  const auto pages = relay_.requests_to("GET", "/sessions");
  EXPECT_EQ(pages.back().target, "/api/mobile/sessions?desktopDeviceId=" + std::string(kDesk) +
                                     "&before=c99&beforeId=" + uuid(3, 99));
  EXPECT_EQ(file_rows(stay), std::vector<std::string>{"0"});
  EXPECT_EQ(file_rows("SELECT COUNT(*) FROM sessions WHERE source = 'mobile'"),
            std::vector<std::string>{"100"});
}

TEST_F(SessionSync, AVanishedSessionKeepsWhatIsNotOnTheRelayYet) {
  relay_.add_session(kPhoneSession, "chat");
  ASSERT_EQ(sync(), counts(1, 0, 0, 0));
  local_message(kPhoneSession, uuid(4, 1), "assistant", "written offline");
  local_message(kPhoneSession, uuid(4, 2), "user", std::string(8001, 'x'));
  relay_.script("GET", "/sessions", FakeResponse::json(200, R"({"sessions":[]})"));

  // The relay cannot take the upload now: the session stays, with its message.
  relay_.script("POST", messages_path(kPhoneSession), FakeResponse::text(503, "busy"));
  EXPECT_EQ(sync(), counts(0, 0, 0, 0));
  EXPECT_EQ(file_rows("SELECT COUNT(*) FROM messages"), std::vector<std::string>{"2"});

  // Once it takes it, the session goes; a message too long to share never holds it back.
  relay_.unscript("POST", messages_path(kPhoneSession));
  EXPECT_EQ(sync(), counts(0, 0, 1, 1));
  const auto sent = relay_.requests_to("POST", messages_path(kPhoneSession));
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) EXPECT_EQ(json::parse(r.body)["id"], uuid(4, 1));
  EXPECT_EQ(file_rows("SELECT COUNT(*) FROM sessions"), std::vector<std::string>{"0"});
}

TEST_F(SessionSync, AVanishedSessionGoesOnlyOnceEveryMessageIsOnTheRelay) {
  relay_.add_session(kPhoneSession, "chat");
  ASSERT_EQ(sync(), counts(1, 0, 0, 0));
  for (int i = 1; i <= 150; ++i) local_message(kPhoneSession, uuid(9, i), "user", "offline");
  local_message(kPhoneSession, uuid(9, 200), "user", std::string(8001, 'x'));
  relay_.script("GET", "/sessions", FakeResponse::json(200, R"({"sessions":[]})"));

  // One upload late in the backlog fails: everything else goes up, a batch a run, and the
  // session stays.
  const std::string refused = uuid(9, 120);
  std::atomic<int> seq{1000};
  relay_.script("POST", messages_path(kPhoneSession), [&](const FakeRequest& r) {
    if (json::parse(r.body)["id"] == refused) return FakeResponse::text(503, "busy");
    return FakeResponse::json(200, json{{"message", {{"seq", seq++}}}}.dump());
  });
  EXPECT_EQ(sync(), counts(0, 0, 100, 0));
  EXPECT_EQ(sync(), counts(0, 0, 49, 0));
  EXPECT_EQ(file_rows("SELECT COUNT(*) || '|' || COUNT(server_seq) FROM messages"),
            std::vector<std::string>{"151|149"});

  // Once the relay takes the last one, the session goes.
  relay_.unscript("POST", messages_path(kPhoneSession));
  EXPECT_EQ(sync(), counts(0, 0, 1, 1));
  EXPECT_EQ(file_rows("SELECT COUNT(*) FROM sessions"), std::vector<std::string>{"0"});

  // A backlog past one batch with no failure: all of it reaches the relay first, over two
  // runs.
  const std::string other = uuid(10, 0);
  relay_.remove_session(kPhoneSession);
  relay_.unscript("GET", "/sessions");
  relay_.add_session(other, "chat");
  ASSERT_EQ(sync(), counts(1, 0, 0, 0));
  for (int i = 1; i <= 150; ++i) local_message(other, uuid(10, i), "assistant", "offline");
  relay_.script("GET", "/sessions", FakeResponse::json(200, R"({"sessions":[]})"));
  EXPECT_EQ(sync(), counts(0, 0, 100, 0));
  EXPECT_EQ(sync(), counts(0, 0, 50, 1));
  std::set<std::string> on_relay;
  for (const auto& m : relay_.messages(other)) on_relay.insert(m.id);
  EXPECT_EQ(on_relay.size(), 150u);
}

// The phone removed the session, and the relay refuses its uploads with 404 as it does for
// every session it does not know: one refused upload ends the attempt, and the session goes.
TEST_F(SessionSync, AVanishedSessionTheRelayNoLongerKnowsGoesAfterOneRefusedUpload) {
  relay_.add_session(kPhoneSession, "chat");
  ASSERT_EQ(sync(), counts(1, 0, 0, 0));
  for (int i = 1; i <= 150; ++i) local_message(kPhoneSession, uuid(13, i), "user", "offline");
  relay_.remove_session(kPhoneSession);
  EXPECT_EQ(sync(), counts(0, 0, 0, 1));
  for (int run = 0; run < 4; ++run) EXPECT_EQ(sync(), counts(0, 0, 0, 0));
  EXPECT_EQ(relay_.requests_to("POST", messages_path(kPhoneSession)).size(), 1u);
  EXPECT_EQ(file_rows("SELECT COUNT(*) || '|' || (SELECT COUNT(*) FROM messages) FROM sessions"),
            std::vector<std::string>{"0|0"});
  std::vector<std::string> errors;
  for (const auto& e : log_->at_least(log::Level::kError)) {
    if (e.target == kMobileLogTarget) errors.push_back(e.message);
  }
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0],
            "The relay refuses the messages of a shared session; its uploads stop for this run: "
            "Bridge HTTP 404 Not Found: gone");
  EXPECT_EQ(errors[1],
            "A shared session gone from the relay is removed with messages the relay never took");
}

// How a vanished session's backlog of 150 messages fares over three runs, by the relay's
// answer to its uploads: a refusal for good ends a run's attempt at the first upload (only
// 404 and 410 say that the session itself is gone); any other failure skips the message, and
// a run sends at most one batch.
struct RefusedUpload {
  int status;
  std::size_t posts;  // over the three runs
  bool removed;
};

void PrintTo(const RefusedUpload& c, std::ostream* os) {
  *os << c.status;
}

class SessionSyncRefusedUploads : public SessionSync,
                                  public ::testing::WithParamInterface<RefusedUpload> {};

TEST_P(SessionSyncRefusedUploads, AVanishedSessionsBacklogIsSentAtABoundedPace) {
  const RefusedUpload& c = GetParam();
  relay_.add_session(kPhoneSession, "chat");
  ASSERT_EQ(sync(), counts(1, 0, 0, 0));
  for (int i = 1; i <= 150; ++i) local_message(kPhoneSession, uuid(14, i), "user", "offline");
  relay_.script("GET", "/sessions", FakeResponse::json(200, R"({"sessions":[]})"));
  relay_.script("POST", messages_path(kPhoneSession), FakeResponse::text(c.status, "no"));
  for (int run = 0; run < 3; ++run) sync();
  EXPECT_EQ(relay_.requests_to("POST", messages_path(kPhoneSession)).size(), c.posts);
  EXPECT_EQ(file_rows("SELECT COUNT(*) FROM sessions"),
            std::vector<std::string>{c.removed ? "0" : "1"});
  EXPECT_EQ(file_rows("SELECT COUNT(*) FROM messages"),
            std::vector<std::string>{c.removed ? "0" : "150"});
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, SessionSyncRefusedUploads,
    ::testing::Values(RefusedUpload{404, 1, true}, RefusedUpload{410, 1, true},
                      RefusedUpload{403, 3, false}, RefusedUpload{400, 3, false},
                      RefusedUpload{401, 3, false}, RefusedUpload{408, 300, false},
                      RefusedUpload{429, 300, false}, RefusedUpload{503, 300, false}),
    [](const auto& info) { return std::to_string(info.param.status); });

// A listed session whose uploads the relay refuses for good is asked once a run, not once a
// message.
TEST_F(SessionSync, AListedSessionWhoseUploadsAreRefusedIsAskedOnceARun) {
  relay_.add_session(kPhoneSession, "chat");
  ASSERT_EQ(sync(), counts(1, 0, 0, 0));
  for (int i = 1; i <= 150; ++i) local_message(kPhoneSession, uuid(15, i), "user", "offline");
  relay_.script("POST", messages_path(kPhoneSession), FakeResponse::text(404, "gone"));
  for (int run = 0; run < 3; ++run) EXPECT_EQ(sync(), counts(0, 0, 0, 0));
  EXPECT_EQ(relay_.requests_to("POST", messages_path(kPhoneSession)).size(), 3u);
  EXPECT_EQ(file_rows("SELECT COUNT(*) FROM messages"), std::vector<std::string>{"150"});
  // Once the relay takes them, the backlog goes a batch a run.
  relay_.unscript("POST", messages_path(kPhoneSession));
  EXPECT_EQ(sync(), counts(0, 0, 100, 0));
  EXPECT_EQ(sync(), counts(0, 0, 50, 0));
}

TEST_F(SessionSync, ASessionListedAgainComesBackWithItsHistory) {
  relay_.add_session(kPhoneSession, "chat");
  for (int i = 1; i <= 3; ++i) relay_.add_message(kPhoneSession, uuid(11, i), "user", "m");
  EXPECT_EQ(sync(), counts(1, 3, 0, 0));
  relay_.script("GET", "/sessions", FakeResponse::json(200, R"({"sessions":[]})"));
  EXPECT_EQ(sync(), counts(0, 0, 0, 1));
  relay_.unscript("GET", "/sessions");
  EXPECT_EQ(sync(), counts(1, 3, 0, 0));
  EXPECT_EQ(file_rows("SELECT message_count FROM sessions"), std::vector<std::string>{"3"});
}

// A relay that hands out a full page without a way forward: the same place again, or a page
// of sessions already listed. Paging stops with a logged error, nothing is removed, and the
// run goes on to the tasks.
TEST_F(SessionSync, SessionPagingStopsWhenTheRelayGoesInCircles) {
  exec("INSERT INTO sessions (id, title, status, source, created_at, updated_at) VALUES ('" +
       std::string(kPhoneSession) + "', 'old', 'idle', 'mobile', 'x', 'x')");
  for (int i = 0; i < 100; ++i) relay_.add_session(uuid(12, i), "s");
  for (bool same_cursor : {true, false}) {
    SCOPED_TRACE(same_cursor);
    const std::size_t pages_before = relay_.requests_to("GET", "/sessions").size();
    const std::size_t tasks_before = relay_.requests_to("GET", "/tasks").size();
    std::atomic<int> served{0};
    relay_.script("GET", "/sessions", [&, same_cursor](const FakeRequest&) {
      const int n = served++;
      json items = json::array();
      for (int i = 0; i < 100; ++i) {
        items.push_back({{"id", uuid(12, i)},
                         {"title", "s"},
                         {"cursor", same_cursor ? std::string("c") : "c" + std::to_string(n)}});
      }
      return FakeResponse::json(200, json{{"sessions", items}}.dump());
    });
    EXPECT_EQ(sync()["removedSessions"], 0);
    EXPECT_EQ(relay_.requests_to("GET", "/sessions").size() - pages_before, 2u);
    EXPECT_EQ(relay_.requests_to("GET", "/tasks").size() - tasks_before, 1u);
    EXPECT_EQ(
        file_rows("SELECT COUNT(*) FROM sessions WHERE id = '" + std::string(kPhoneSession) + "'"),
        std::vector<std::string>{"1"});
  }
  std::size_t logged = 0;
  for (const auto& e : log_->at_least(log::Level::kError)) {
    logged += e.message.starts_with("The relay's session listing goes in circles");
  }
  EXPECT_EQ(logged, 2u);
}

TEST_F(SessionSync, MessagePagesAdvanceTheCursorAndAConflictStopsEveryRun) {
  relay_.add_session(kPhoneSession, "chat");
  for (int i = 1; i <= 150; ++i) relay_.add_message(kPhoneSession, uuid(5, i), "user", "m");
  EXPECT_EQ(sync(), counts(1, 150, 0, 0));
  std::vector<std::string> asked;
  for (const auto& r : relay_.requests_to("GET", messages_path(kPhoneSession))) {
    asked.push_back(test_support::query_value(r.target, "afterSeq").value_or("-"));
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"0", "100"}));

  // A page of 100 items none of which can be taken ends the import of the session.
  relay_.script("GET", messages_path(kPhoneSession), [](const FakeRequest&) {
    json items = json::array();
    for (int i = 0; i < 100; ++i)
      items.push_back({{"id", "x"}, {"role", "user"}, {"content", "c"}, {"seq", 500 + i}});
    return FakeResponse::json(200, json{{"messages", items}}.dump());
  });
  EXPECT_EQ(sync(), counts(0, 0, 0, 0));
  EXPECT_TRUE(relay_.requests_to("GET", messages_path(kPhoneSession))
                  .back()
                  .target.ends_with("afterSeq=150"));

  // The relay names a local message's id with other content: every run ends there, and the
  // page's cursor is not kept.
  relay_.unscript("GET", messages_path(kPhoneSession));
  local_message(kPhoneSession, uuid(6, 1), "user", "mine");
  exec("UPDATE messages SET server_seq = 999 WHERE id = '" + uuid(6, 1) + "'");
  relay_.add_message(kPhoneSession, uuid(6, 2), "user", "fine");
  relay_.add_message(kPhoneSession, uuid(6, 1), "user", "theirs");
  const auto events_before = count_events("mobile_bridge_updated");
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(err("mobile_bridge_sync", {{"desktopDeviceId", kDesk}}),
              "shared message ID conflicts with local content");
    EXPECT_TRUE(relay_.requests_to("GET", messages_path(kPhoneSession))
                    .back()
                    .target.ends_with("afterSeq=150"));
  }
  EXPECT_EQ(count_events("mobile_bridge_updated"), events_before);
  // What came before the conflict on that page is kept, counted once.
  EXPECT_EQ(file_rows("SELECT message_count || '|' || (SELECT COUNT(*) FROM messages) FROM "
                      "sessions"),
            std::vector<std::string>{"151|152"});
}

TEST_F(SessionSync, TheRunWorksOnlyForTheIdentityItStartedWith) {
  std::string upper = kDesk;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(err("mobile_bridge_sync", {{"desktopDeviceId", upper}}), "Desktop device changed");
  EXPECT_EQ(err("mobile_bridge_sync", {{"desktopDeviceId", "desk"}}), "Invalid bridge identifier");
  EXPECT_TRUE(relay_.requests().empty());

  // The identity changes while the first page is on its way: nothing of it is taken.
  relay_.add_session(kPhoneSession, "chat");
  relay_.script("GET", "/sessions", [&](const FakeRequest&) {
    set_device_identity(DeviceIdentity{kDesk, std::string(43, 'B')});
    return FakeResponse::json(200,
                              json{{"sessions", {{{"id", kPhoneSession}, {"title", "t"}}}}}.dump());
  });
  EXPECT_EQ(err("mobile_bridge_sync", {{"desktopDeviceId", kDesk}}), "Desktop device changed");
  EXPECT_EQ(file_rows("SELECT COUNT(*) FROM sessions"), std::vector<std::string>{"0"});
}

TEST_F(SessionSync, OpenDesktopTurnsAreKeptAliveAndClosedOnceAnswered) {
  // gone: the relay reports no active turn; wait: active, no shared answer yet; done: active
  // and answered by a shared assistant message stored after its prompt.
  const std::string gone = uuid(7, 1), wait = uuid(7, 2), done = uuid(7, 3);
  for (const auto& s : {gone, wait, done}) relay_.add_session(s, "chat");
  ASSERT_EQ(sync(), counts(3, 0, 0, 0));
  relay_.set_active_turn(wait, "t-wait");
  relay_.set_active_turn(done, "t-done");
  local_message(wait, "a-early", "assistant", "before the prompt");
  for (const auto& [session, turn] :
       {std::pair{gone, "t-gone"}, {wait, "t-wait"}, {done, "t-done"}}) {
    const std::string prompt = std::string("p-") + turn;
    local_message(session, prompt, "user", "q");
    exec(
        "INSERT INTO mobile_desktop_turns (turn_id, session_id, initiating_message_id, "
        "created_at) VALUES ('" +
        std::string(turn) + "', '" + session + "', '" + prompt + "', '" + turn +
        "')");  // oldest first: done, gone, wait
  }
  local_message(done, "a-done", "assistant", "answer");
  local_message(wait, "a-unshared", "assistant", "too long " + std::string(8001, 'x'));
  EXPECT_EQ(sync(), counts(0, 0, 5, 0));  // prompts and answers, not the long one
  EXPECT_EQ(sync(), counts(0, 0, 0, 0));
  std::vector<std::string> seen;
  for (const auto& e : relay_.turn_events()) seen.push_back(e.turn_id + " " + e.what);
  EXPECT_EQ(seen, (std::vector<std::string>{"t-done complete:completed", "t-wait heartbeat",
                                            "t-wait heartbeat"}));
  EXPECT_EQ(
      file_rows("SELECT turn_id || '|' || completed FROM mobile_desktop_turns ORDER BY turn_id"),
      (std::vector<std::string>{"t-done|1", "t-gone|0", "t-wait|0"}));
}

TEST_F(SessionSync, ARunThatFindsAnotherGoingSaysSo) {
  relay_.add_session(kPhoneSession, "chat");
  std::promise<void> held;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  relay_.script("GET", "/sessions", [&held, released](const FakeRequest&) {
    held.set_value();
    released.wait();
    return FakeResponse::json(200, R"({"sessions":[]})");
  });
  auto first = std::async(std::launch::async, [this] {
    return call("mobile_bridge_sync", {{"desktopDeviceId", kDesk}});
  });
  held.get_future().wait();
  EXPECT_EQ(err("mobile_bridge_sync", {{"desktopDeviceId", kDesk}}),
            "A phone sync is already running");
  EXPECT_EQ(relay_.requests_to("GET", "/sessions").size(), 1u);
  release.set_value();
  auto done = first.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(json::parse(done->text), counts(0, 0, 0, 0));
  // The next run goes ahead.
  relay_.unscript("GET", "/sessions");
  EXPECT_EQ(sync(), counts(1, 0, 0, 0));
}

}  // namespace
}  // namespace vv::mobile_bridge
