// Permission requests of the runtime against the scripted fake: what the user sees, what goes
// back on the wire, automatic answers, declines, expiry and the user's answer.
#include "codex_runtime/approvals.hpp"

#include <gtest/gtest.h>

#include "codex_runtime/dispatch_fixture.hpp"
#include "support/wait.hpp"

namespace vv::codex_runtime::testing {
namespace {

using namespace std::chrono_literals;

using ApprovalTest = DispatchFixture;

// Builds a policy whose three flags, in the order shell, files, MCP, say which request kinds wait
// for the user. The first test shows that a false shell flag makes the runtime accept a command on
// its own and show the user nothing.
ApprovalPolicy confirm(bool shell, bool files, bool mcp) {
  return ApprovalPolicy{nullptr, 0, shell, files, mcp};
}

// Gives the exact text of a reply line as the fake records it. nlohmann objects keep their keys
// sorted, so "id" comes before "result", just as in the literal expectations.
std::string answer_line(json id, json result) {
  return json{{"id", std::move(id)}, {"result", std::move(result)}}.dump();
}

// Base parameters of a form-mode elicitation on thread "t". update lets the extra object replace
// any of these keys, so passing {"mode","url"} or {"threadId","c"} changes the request rather than
// adding a second key.
json mcp_params(json meta, json extra = json::object()) {
  json p = {{"threadId", "t"}, {"mode", "form"}, {"_meta", std::move(meta)}};
  p.update(extra);
  return p;
}

// Each row fixes the exact reply text for one combination of request kind, approval and the
// for-session choice.
TEST(ApprovalDecision, AnswerShapes) {
  using K = ApprovalKind;
  struct Case {
    K kind;
    bool approved, for_session;
    std::string expected;
  };
  // The for-session choice only changes an approval, never a decline. For MCP it only counts for
  // the persistable kind, where it adds a _meta persist of "session". A declined MCP answer
  // carries null content; an accepted one carries an empty object.
  const Case cases[] = {
      {K::kCommandOrFileChange, false, true, R"({"decision":"decline"})"},
      {K::kCommandOrFileChange, true, false, R"({"decision":"accept"})"},
      {K::kCommandOrFileChange, true, true, R"({"decision":"acceptForSession"})"},
      {K::kMcpElicitation, false, true, R"({"_meta":null,"action":"decline","content":null})"},
      {K::kMcpElicitationPersistable, false, false,
       R"({"_meta":null,"action":"decline","content":null})"},
      {K::kMcpElicitation, true, true, R"({"_meta":null,"action":"accept","content":{}})"},
      {K::kMcpElicitationPersistable, true, false,
       R"({"_meta":null,"action":"accept","content":{}})"},
      {K::kMcpElicitationPersistable, true, true,
       R"({"_meta":{"persist":"session"},"action":"accept","content":{}})"},
  };
  for (const auto& c : cases) {
    // Comparing dumped text also checks key order and the difference between null and an empty
    // object.
    EXPECT_EQ(build_approval_decision(c.kind, c.approved, c.for_session).dump(), c.expected);
  }
}

TEST(ApprovalDecision, RequestRecords) {
  // The command carries a credential-like value. The checks below require that it appear neither
  // in the description nor in the tool input the user is shown.
  auto command = classify_approval_request("item/commandExecution/requestApproval",
                                           {{"command", "echo token=abc123secretvalue"}});
  ASSERT_TRUE(command);
  EXPECT_EQ(command->tool_name, "shell");
  EXPECT_EQ(command->description.find("abc123secretvalue"), std::string::npos);
  EXPECT_EQ(command->tool_input.dump().find("abc123secretvalue"), std::string::npos);
  // With no command or reason in the parameters, the file change falls back to a fixed
  // description.
  auto patch = classify_approval_request("item/fileChange/requestApproval", json::object());
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->tool_name, "apply_patch");
  EXPECT_EQ(patch->description, "需要用户批准后继续执行");
  EXPECT_EQ(patch->kind, ApprovalKind::kCommandOrFileChange);

  // Marks the elicitation as an MCP tool call; it is reused below in the url-mode row.
  const json tool_call = {{"codex_approval_kind", "mcp_tool_call"}};
  struct Case {
    json params;
    std::optional<std::string> tool;
    ApprovalKind kind = ApprovalKind::kMcpElicitation;
  };
  // Tool names come out as server/tool: "mcp" fills in a missing serverName and "tool" a missing
  // tool_title or tool_name. A persist value of "session", alone or inside an array, makes the
  // request persistable. Another approval kind, url mode or a non-object _meta yields no request
  // at all.
  const Case cases[] = {
      {mcp_params({{"codex_approval_kind", "mcp_tool_call"}, {"tool_title", "Title"}}),
       "mcp/Title"},
      {mcp_params({{"codex_approval_kind", "mcp_tool_call"},
                   {"tool_name", "run"},
                   {"persist", json::array({"always", "session"})}},
                  {{"serverName", "srv"}}),
       "srv/run", ApprovalKind::kMcpElicitationPersistable},
      {mcp_params({{"codex_approval_kind", "mcp_tool_call"}, {"persist", "session"}}), "mcp/tool",
       ApprovalKind::kMcpElicitationPersistable},
      {mcp_params({{"codex_approval_kind", "other"}}), std::nullopt},
      {mcp_params(tool_call, {{"mode", "url"}}), std::nullopt},
      {mcp_params("meta"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = classify_approval_request("mcpServer/elicitation/request", c.params);
    // Streaming the parameters names the failing row, since every row uses the same method.
    ASSERT_EQ(r.has_value(), c.tool.has_value()) << c.params;
    if (!r) continue;
    EXPECT_EQ(r->tool_name, *c.tool);
    EXPECT_EQ(r->kind, c.kind);
    // Only the persistable kind offers the user a session-wide approval.
    EXPECT_EQ(r->allow_for_session, c.kind == ApprovalKind::kMcpElicitationPersistable);
    EXPECT_EQ(r->description, "允许调用 MCP 工具吗？");
    // MCP requests show the user no tool input, unlike command requests, whose whole parameter
    // object is passed on.
    EXPECT_EQ(r->tool_input, json(nullptr));
  }
}

TEST_F(ApprovalTest, ACommandWaitsForTheUserAndIsAnsweredOnce) {
  connect();
  // Registers turn "u" on thread "t" with every kind needing confirmation, so the command below
  // must wait for the user.
  auto turn = register_turn("t", "u", confirm(true, true, true));
  const json params = {{"threadId", "t"}, {"turnId", "u"}, {"command", "ls -l"}};
  say({server_request(7, "item/commandExecution/requestApproval", params)});
  // The request id reaches the user as the string "7" although the wire id is the number 7. The
  // tool input is the complete parameter object, and the description is the command itself.
  EXPECT_EQ(
      delivered(turn.events),
      std::vector<std::string>{
          R"({"allow_for_session":false,"description":"ls -l","request_id":"7","tool_input":{"command":"ls -l","threadId":"t","turnId":"u"},"tool_name":"shell","type":"permission_request"})"});
  // Nothing has gone back on the wire yet: the runtime holds the request until the user answers.
  EXPECT_TRUE(written().empty());

  auto answered = run(respond_permission(runtime, "7", true, true));
  ASSERT_TRUE(answered) << answered.error().text();
  // The ping is a round trip through the fake, so by the time it returns, the answer written
  // before it is in the transcript.
  ASSERT_TRUE(request("ping"));
  EXPECT_EQ(written(),
            std::vector<std::string>{R"({"id":7,"result":{"decision":"acceptForSession"}})"});
  // The first answer removed the pending entry, so a second answer for the same id fails.
  auto again = run(respond_permission(runtime, "7", false, false));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Codex approval request was not found or expired");

  // With confirmation off the runtime is answered at once and the user sees nothing.
  auto automatic = register_turn("t2", "v", confirm(false, true, true));
  // Thread "t2" has shell confirmation off, so this command is accepted at once. With no user
  // choice involved, the answer is a plain accept rather than acceptForSession.
  say({server_request(8, "item/commandExecution/requestApproval",
                      {{"threadId", "t2"}, {"command", "ls"}})});
  EXPECT_TRUE(delivered(automatic.events).empty());
  // The transcript still holds the reply to request 7, so only its last line is checked.
  EXPECT_EQ(written().back(), R"({"id":8,"result":{"decision":"accept"}})");
}

TEST_F(ApprovalTest, RequestsThatCannotReachTheUserAreDeclinedAtOnce) {
  connect();
  auto turn = register_turn("t", "u", confirm(true, true, true));
  auto cancelled = register_turn("c", "u", confirm(true, true, true));
  // Flagging the turn cancelled before the requests arrive makes its requests undeliverable.
  cancelled.identity.turn_state->cancelled = true;
  // The rows are, in order: no threadId; a turnId other than the registered "u"; an unknown
  // thread; a command on the cancelled turn; a url-mode elicitation; an MCP call on the cancelled
  // thread; and a string-id elicitation with no threadId. Each is declined in the reply shape of
  // its own kind.
  say({
      server_request(20, "item/commandExecution/requestApproval", {{"command", "ls"}}),
      server_request(21, "item/fileChange/requestApproval", {{"threadId", "t"}, {"turnId", "x"}}),
      server_request(22, "item/fileChange/requestApproval", {{"threadId", "nobody"}}),
      server_request(23, "item/commandExecution/requestApproval", {{"threadId", "c"}}),
      server_request(24, "mcpServer/elicitation/request",
                     mcp_params({{"codex_approval_kind", "mcp_tool_call"}}, {{"mode", "url"}})),
      server_request(25, "mcpServer/elicitation/request",
                     mcp_params({{"codex_approval_kind", "mcp_tool_call"}}, {{"threadId", "c"}})),
      server_request("s", "mcpServer/elicitation/request",
                     {{"mode", "form"}, {"_meta", {{"codex_approval_kind", "mcp_tool_call"}}}}),
  });
  const std::string decline = R"({"decision":"decline"})";
  const std::string mcp_decline = R"({"_meta":null,"action":"decline","content":null})";
  // Replies keep the order of the requests, and the string id "s" is echoed unchanged.
  EXPECT_EQ(written(), (std::vector<std::string>{
                           answer_line(20, json::parse(decline)),
                           answer_line(21, json::parse(decline)),
                           answer_line(22, json::parse(decline)),
                           answer_line(23, json::parse(decline)),
                           answer_line(24, json::parse(mcp_decline)),
                           answer_line(25, json::parse(mcp_decline)),
                           answer_line("s", json::parse(mcp_decline)),
                       }));
  EXPECT_TRUE(delivered(turn.events).empty());
  // Nothing is left pending that could later expire or be answered.
  EXPECT_TRUE(run(runtime.pending_approvals->lock())->empty());
}

TEST_F(ApprovalTest, WithoutAPolicyAFileChangeGoesToTheUserAndResolvedSettlesIt) {
  connect();
  // No policy is passed, yet the file change below still reaches the user, so the default asks for
  // confirmation.
  auto turn = register_turn("t", "u");
  say({server_request("k", "item/fileChange/requestApproval",
                      {{"threadId", "t"}, {"reason", "write a.txt"}})});
  // delivered hands back only what arrived since its last call, which is why the later check sees
  // just the resolved event.
  auto events = delivered(turn.events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(R"("tool_name":"apply_patch")"), std::string::npos);
  EXPECT_NE(events[0].find(R"("description":"write a.txt")"), std::string::npos);
  // The server settles the request itself. The runtime drops the pending entry and tells the user;
  // a late answer then finds nothing and writes nothing.
  say({notification("serverRequest/resolved",
                    {{"threadId", "t"}, {"turnId", "u"}, {"requestId", "k"}})});
  EXPECT_EQ(delivered(turn.events),
            std::vector<std::string>{R"({"request_id":"k","type":"permission_resolved"})"});
  EXPECT_TRUE(run(runtime.pending_approvals->lock())->empty());
  EXPECT_FALSE(run(respond_permission(runtime, "k", true, false)));
  EXPECT_TRUE(written().empty());
}

TEST_F(ApprovalTest, AnUnansweredMcpApprovalExpiresAndAnAnsweredOneIsLeftAlone) {
  connect();
  auto turn = register_turn("t", "u", confirm(true, true, true));
  // A persist of "session" makes these requests persistable, so the accepted answer below carries
  // _meta persist "session".
  const json meta = {{"codex_approval_kind", "mcp_tool_call"},
                     {"tool_name", "run"},
                     {"persist", "session"},
                     {"tool_params", {{"q", 1}}}};
  say({server_request(1, "mcpServer/elicitation/request",
                      mcp_params(meta, {{"serverName", "srv"}, {"message", "Run it?"}}))});
  // Each waiting MCP approval sleeps on the test clock until it expires. Waiting for one sleeper
  // means the first request's timer has started.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // This brings the first request halfway through its 120 s.
  clock.advance(60s);
  say({server_request(2, "mcpServer/elicitation/request", mcp_params(meta))});
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  EXPECT_EQ(delivered(turn.events).size(), 2u);
  // Only the second request is answered; the first is left to expire.
  ASSERT_TRUE(run(respond_permission(runtime, "2", true, true)));
  clock.advance(60s);  // the first one's 120 s are up
  // Its expiry answers on a worker, whenever that runs: the second one still sleeps, so no
  // sleeper count or ping shows that the decline went out; the fake's transcript does.
  ASSERT_TRUE(test_support::wait_until([&] { return written().size() == 2; }, 30s)) << "no decline";
  ASSERT_TRUE(request("ping"));
  clock.advance(60s);  // and the second one's, which was answered
  // The answered request's timer also runs out, but it must not write a second line. Zero sleepers
  // shows that both timers have finished.
  ASSERT_TRUE(clock.wait_for_sleepers(0));
  ASSERT_TRUE(request("ping"));
  // Only two lines appear: the accept for 2, written when it was answered, then the decline for 1
  // from its expiry. The second expiry added nothing.
  EXPECT_EQ(written(),
            (std::vector<std::string>{
                answer_line(2, {{"_meta", {{"persist", "session"}}},
                                {"action", "accept"},
                                {"content", json::object()}}),
                answer_line(1, {{"_meta", nullptr}, {"action", "decline"}, {"content", nullptr}}),
            }));
  EXPECT_TRUE(run(runtime.pending_approvals->lock())->empty());
}

TEST_F(ApprovalTest, AnAnswerForAnEndedOrCancelledTurnIsNotFound) {
  connect();
  auto ended = register_turn("t", "u", confirm(true, true, true));
  auto cancelled = register_turn("c", "u", confirm(true, true, true));
  say({server_request(1, "item/commandExecution/requestApproval", {{"threadId", "t"}}),
       server_request(2, "item/commandExecution/requestApproval", {{"threadId", "c"}})});
  // Ending turn "t" and cancelling turn "c" after their requests are pending both make those
  // requests unanswerable; key "3" was never asked.
  run(release_active_turn(runtime, "t", {ev::Done{}}, ended.identity));
  cancelled.identity.turn_state->cancelled = true;
  for (const char* key : {"1", "2", "3"}) {
    auto answered = run(respond_permission(runtime, key, true, false));
    ASSERT_FALSE(answered) << key;
    // All three keys give the same not-found error, and no decline is written for the dropped
    // requests.
    EXPECT_EQ(answered.error(), CodexServiceError::approval_not_found());
  }
  EXPECT_TRUE(run(runtime.pending_approvals->lock())->empty());
  EXPECT_TRUE(written().empty());
}

}  // namespace
}  // namespace vv::codex_runtime::testing
