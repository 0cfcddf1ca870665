// The global search through the dispatcher, on a real main database file.
#include "chat/global_search.hpp"

#include <future>

#include "chat/chat_fixture.hpp"
#include "mobile_bridge/device_identity.hpp"

namespace vv::chat::testing {
namespace {

using nlohmann::json;

class GlobalSearch : public ChatTest {
 protected:
  // The device identity is set through a free function and outlives the test, so it is cleared
  // here.
  ~GlobalSearch() override { mobile_bridge::set_device_identity(std::nullopt); }

  // A session updated at minute `minute`, with an optional folder and archive mark.
  void add_session(const std::string& id, const std::string& title, const std::string& source,
                   int minute, const std::string& workspace = "",
                   const std::string& archived = "NULL") {
    // The SQL is built by concatenation. minute is padded so 5 gives 00:05:00, and an empty
    // workspace is stored as NULL. archived is spliced in raw, so callers pass NULL or a quoted
    // timestamp.
    exec(
        "INSERT INTO sessions (id, title, status, source, created_at, updated_at, "
        "message_count, workspace_root, archived_at) VALUES ('" +
        id + "', '" + title + "', 'idle', '" + source + "', '2026-01-01T00:00:00+00:00', " +
        "'2026-01-01T00:" + (minute < 10 ? "0" : "") + std::to_string(minute) + ":00+00:00', 0, " +
        (workspace.empty() ? "NULL" : "'" + workspace + "'") + ", " + archived + ")");
  }
  // The artifact is created at the given second, and its uri defaults to an empty string rather
  // than NULL.
  void add_artifact(const std::string& id, const std::string& session, const std::string& name,
                    int second, const std::string& uri = "") {
    exec(
        "INSERT INTO session_artifacts (id, session_id, name, artifact_type, uri, "
        "content_summary, created_at) VALUES ('" +
        id + "', '" + session + "', '" + name + "', 'file', '" + uri + "', '', " +
        "'2026-01-01T00:00:" + (second < 10 ? "0" : "") + std::to_string(second) + "+00:00')");
  }
  json search(json args) { return ok("global_search", std::move(args)); }
  // ids keeps the result ids in the order they are answered.
  std::vector<std::string> ids(json args) {
    std::vector<std::string> out;
    const json answer = search(std::move(args));
    for (const auto& r : answer["results"]) out.push_back(r["id"]);
    return out;
  }
  std::string ws() const { return default_ws_.string(); }
};

TEST_F(GlobalSearch, QueryOfMoreThan128CharactersOrWithNulIsRefused) {
  // kInvalidQuery is the exact error text for both refusals.
  const std::string refused(kInvalidQuery);
  EXPECT_EQ(refused, "INVALID_QUERY: maximum 128 characters and no NUL bytes");
  std::string han;
  for (int i = 0; i < 128; ++i) han += "搜";
  // The cap counts characters, not bytes. 128 three-byte characters pass, one more fails, a NUL
  // byte fails, and blanks pass.
  const std::pair<std::string, bool> cases[] = {
      {std::string(129, 'a'), false},
      {std::string(128, 'a'), true},
      {han, true},
      {han + "x", false},
      {std::string("a\0b", 3), false},
      {"   ", true},
  };
  for (const auto& [query, accepted] : cases) {
    auto r = call("global_search", {{"query", query}});
    EXPECT_EQ(r.has_value(), accepted) << query.size();
    if (!accepted && !r) {
      EXPECT_EQ(r.error(), refused);
    }
  }
}

// System id prefixes, pool and phone sources, inbox and heartbeat kinds (matched regardless of
// case), and an archived session all hide the session, its workspace and its artifacts. Pairing a
// device changes nothing.
TEST_F(GlobalSearch, SystemPhoneArchivedAndZirSessionsNeverAppear) {
  add_session("visible", "Visible", "chat", 1, "/w/visible");
  const std::vector<std::pair<std::string, std::string>> hidden = {
      {"zir_1", "chat"},           {"ZIR_2", "chat"},
      {"ondrelle_pool_3", "chat"}, {"nerivo_pool_4", "chat"},
      {"heartbeat", "chat"},       {"m1", "mobile"},
      {"m2", "mobile_executor"},   {"m3", "Mobile_x"},
      {"h1", "HEARTBEAT_pool"},    {"h2", "nerivo_inbox_global"},
      {"h3", "codex_corbelin"},
  };
  int minute = 10;
  for (const auto& [id, source] : hidden) {
    add_session(id, "Visible " + id, source, minute++, "/w/" + id);
    add_artifact("a-" + id, id, "Visible artifact", 30);
  }
  add_session("old", "Visible old", "chat", 50, "/w/archived", "'2026-01-01T00:00:00+00:00'");
  add_artifact("a-old", "old", "Visible artifact", 31);
  add_artifact("a-visible", "visible", "visible artifact", 1);
  mobile_bridge::set_device_identity(mobile_bridge::DeviceIdentity{"d", "t"});
  // An empty query lists the visible session, its folder and artifact, then the default workspace.
  EXPECT_EQ(ids({{"query", ""}}),
            (std::vector<std::string>{"session:visible", "workspace:/w/visible",
                                      "artifact:visible:a-visible", "workspace:" + ws()}));
  EXPECT_EQ(ids({{"query", "visible"}}),
            (std::vector<std::string>{"session:visible", "workspace:/w/visible",
                                      "artifact:visible:a-visible"}));
}

// Results take turns of session, workspace and artifact, each newest first. An exact title match,
// compared after trimming and ignoring case, leads and uses up the first session turn. For
// "report", s-exact fills that turn, no workspace matches, so a2 (newer than a1 and matched by its
// uri) comes next, then s-new, a1 and s-mid.
TEST_F(GlobalSearch, ExactTitleFirstThenTurnsOfSessionWorkspaceArtifact) {
  add_session("s-new", "Report draft", "chat", 9, "/w/a");
  add_session("s-exact", "REPORT", "chat", 1);
  add_session("s-mid", "My report", "chat", 5, "/w/b");
  add_artifact("a1", "s-mid", "report.md", 1);
  add_artifact("a2", "s-new", "x", 2, "file:///reports/x");
  add_artifact("a3", "s-new", "unrelated", 3);
  EXPECT_EQ(ids({{"query", "  report "}}),
            (std::vector<std::string>{"session:s-exact", "artifact:s-new:a2", "session:s-new",
                                      "artifact:s-mid:a1", "session:s-mid"}));
  auto all = search({{"query", ""}});
  EXPECT_EQ(all["hasMore"], false);
  std::vector<std::string> got;
  for (const auto& r : all["results"]) got.push_back(r["id"]);
  EXPECT_EQ(
      got, (std::vector<std::string>{"session:s-new", "workspace:/w/a", "artifact:s-new:a3",
                                     "session:s-mid", "workspace:/w/b", "artifact:s-new:a2",
                                     "session:s-exact", "workspace:" + ws(), "artifact:s-mid:a1"}));
  // limit 0 answers one result; more rows than the limit set hasMore.
  auto one = search({{"query", ""}, {"limit", 0}});
  EXPECT_EQ(one["results"].size(), 1u);
  EXPECT_EQ(one["hasMore"], true);
  EXPECT_EQ(search({{"query", ""}, {"limit", 9}})["hasMore"], false);
  EXPECT_EQ(search({{"query", ""}, {"limit", 8}})["hasMore"], true);
}

// 60 sessions are updated at minutes 1 to 60.
TEST_F(GlobalSearch, LimitIsCappedAtForty) {
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
      "INSERT INTO sessions (id, title, status, created_at, updated_at, message_count) "
      "SELECT printf('s%02d', i), 'Chat', 'idle', '2026-01-01T00:00:00+00:00', "
      "printf('2026-01-01T00:%02d:00+00:00', i), 0 FROM n");
  // A limit of 500 is cut to 40, the newest session s60 comes first, and the default answers 32.
  auto r = search({{"query", "chat"}, {"limit", 500}});
  EXPECT_EQ(r["results"].size(), 40u);
  EXPECT_EQ(r["hasMore"], true);
  EXPECT_EQ(search({{"query", "chat"}})["results"].size(), 32u);
  EXPECT_EQ(r["results"][0]["id"], "session:s60");
}

TEST_F(GlobalSearch, ResultsCarryTheSessionRecordAndTheDefaultWorkspaceStandsAlone) {
  // With no sessions, an empty query answers only the default workspace. The output's key order is
  // pinned.
  EXPECT_EQ(ok_text("global_search", {{"query", ""}}),
            R"({"results":[{"id":"workspace:)" + ws() + R"(","kind":"workspace","title":")" + ws() +
                R"(","source":"workspace","session":null,"artifactId":null,)" +
                R"("workspaceRoot":")" + ws() + R"("}],"hasMore":false})");
  const std::string long_title(600, 't');
  add_session("s1", long_title, "chat", 1);
  add_artifact("a1", "s1", "notes", 1);
  // An artifact hit carries its session's record and source. With no folder set, its workspaceRoot
  // falls back to the default.
  auto r = search({{"query", "notes"}});
  ASSERT_EQ(r["results"].size(), 1u);
  const auto& hit = r["results"][0];
  EXPECT_EQ(hit["id"], "artifact:s1:a1");
  EXPECT_EQ(hit["kind"], "artifact");
  EXPECT_EQ(hit["title"], "notes");
  EXPECT_EQ(hit["source"], "chat");
  EXPECT_EQ(hit["artifactId"], "a1");
  EXPECT_EQ(hit["workspaceRoot"], ws());
  EXPECT_EQ(hit["session"]["id"], "s1");
  EXPECT_EQ(hit["session"]["updated_at"], "2026-01-01T00:01:00Z");
  // A 600-character title comes back cut to 512 characters.
  EXPECT_EQ(search({{"query", "ttt"}})["results"][0]["title"].get<std::string>().size(), 512u);
}

// % and _ match only themselves, quotes cannot change the query, and matching ignores case, so "0%
// D" finds "100% done_now".
TEST_F(GlobalSearch, QueryTextIsMatchedLiterally) {
  add_session("s1", "100% done_now", "chat", 1);
  add_session("s2", "other", "chat", 2);
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"%", {"session:s1"}}, {"_", {"session:s1"}},    {"' OR 1=1 --", {}},
      {"\" OR \"\"=\"", {}}, {"0% D", {"session:s1"}},
  };
  for (const auto& [query, expected] : cases) {
    auto got = ids({{"query", query}});
    std::erase_if(got, [](const std::string& id) { return id.starts_with("workspace:"); });
    EXPECT_EQ(got, expected) << query;
  }
}

// Holding the settings lock stops the search after it has sampled the identity. Changing the
// identity in either direction during that wait fails it with kAccountChanged.
TEST_F(GlobalSearch, PairingChangedWhileTheSearchWaitedFailsIt) {
  add_session("s1", "x", "chat", 1);
  for (bool paired_before : {false, true}) {
    mobile_bridge::set_device_identity(
        paired_before ? std::optional(mobile_bridge::DeviceIdentity{"d", "t"}) : std::nullopt);
    std::promise<commands::CommandResult> reply;
    auto answer = reply.get_future();
    {
      // The body samples the identity, then waits here for the settings.
      auto settings = state_->settings->lock_blocking();
      ASSERT_TRUE(dispatcher_.invoke(
          {"global_search", {{"query", ""}}, "main", [&reply](commands::CommandResult r) {
             reply.set_value(std::move(r));
           }}));
      // Exactly one waiter shows the search is parked on the settings lock.
      EXPECT_EQ(state_->settings->waiting(), 1u);
      mobile_bridge::set_device_identity(
          paired_before ? std::nullopt : std::optional(mobile_bridge::DeviceIdentity{"d", "t"}));
    }
    EXPECT_EQ(test_support::reply_error(answer.get()), kAccountChanged);
  }
  // A replaced token counts as a change too; an unchanged identity searches.
  mobile_bridge::set_device_identity(mobile_bridge::DeviceIdentity{"d", "t"});
  EXPECT_EQ(ids({{"query", "x"}}).front(), "session:s1");
}

}  // namespace
}  // namespace vv::chat::testing
