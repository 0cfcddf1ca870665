// The runtime diagnostic against the scripted fake runtime and the runtime's binding database
// on disk, called through the command rows.
#include "chat/runtime_diagnostic.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "chat/debug_fixture.hpp"
#include "codex_runtime/session_bindings.hpp"
#include "support/wait.hpp"

namespace vv::chat {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Fixture for the command tests. Each helper builds an exact expected answer or script, or reads
// the fake runtime's transcript, so that a test can compare whole answers.
class RuntimeDiagnosticTest : public testing::DebugFixture {
 protected:
  // Builds the exact text of an answer when no client is held: running false, with executable,
  // userAgent and versionMatchesTarget null. The codexHome path goes through dump so its quotes
  // and escapes match the command's own JSON. Tests compare this as text, so key order matters
  // too.
  std::string idle_answer(int mapped) {
    return R"({"running":false,"displayVersion":"1.1.4","packageVersion":"1.1.4",)"
           R"("targetCodexVersion":"0.156.1","executable":null,"userAgent":null,"codexHome":)" +
           json(runtime->codex_home.string()).dump() +
           R"(,"versionMatchesTarget":null,"mappedSessions":)" + std::to_string(mapped) +
           R"(,"stderrTail":[]})";
  }
  // Scripts the fake's reply to "initialize": each stderr line is written first, then the result.
  // For example, stderr {"a"} gives {"on":{"initialize":[{"stderr":"a"},{"result":...}]}}.
  static json initialize_answer(json result, std::vector<std::string> stderr_lines = {}) {
    json actions = json::array();
    for (const auto& l : stderr_lines) actions.push_back({{"stderr", l}});
    actions.push_back({{"result", std::move(result)}});
    return {{"on", {{"initialize", actions}}}};
  }
  // Counts the "initialize" requests the fake has received. Each transcript line is parsed as
  // JSON, and a line without "method" counts as "".
  int initialize_requests() {
    int n = 0;
    for (const auto& line : fake.transcript()) {
      if (json::parse(line).value("method", "") == "initialize") ++n;
    }
    return n;
  }
};

// An empty transcript at the end proves that none of the calls without a true start launched the
// runtime. The mapped count still comes from the binding database: 0 at first, then 2 after two
// bindings are saved.
TEST_F(RuntimeDiagnosticTest, WithoutStartNothingIsStartedAndTheBindingsAreCounted) {
  // A path that does not exist makes any real start attempt fail. The idle answers therefore show
  // that no start was tried.
  runtime->codex_path = profile_.root / "no-such-codex";
  EXPECT_EQ(ok_text("codex_runtime_diagnostic", json::object()), idle_answer(0));
  ASSERT_TRUE(codex_runtime::save_session_binding(bindings(), "s1", "th-1", "/w", "p", "m"));
  ASSERT_TRUE(codex_runtime::save_session_binding(bindings(), "s2", "th-2", "/w", "p", "m"));
  EXPECT_EQ(ok_text("codex_runtime_diagnostic", {{"start", nullptr}}), idle_answer(2));
  EXPECT_EQ(ok_text("codex_runtime_diagnostic", {{"start", false}}), idle_answer(2));
  EXPECT_TRUE(fake.transcript().empty());
  // rfind with position 0 is a prefix check: only the start of the error text is fixed.
  EXPECT_EQ(err("codex_runtime_diagnostic", {{"start", "yes"}}).rfind("invalid args `start`", 0),
            0u);
}

// The second start and a call without start both return the first answer. The single initialize
// request shows that the held client is reused, not started again.
TEST_F(RuntimeDiagnosticTest, StartReportsTheHeldClientAndASecondStartReusesIt) {
  fake.script(initialize_answer({{"userAgent", "fake_codex/0.156.1 (linux)"}}));
  auto first = ok("codex_runtime_diagnostic", {{"start", true}});
  EXPECT_EQ(first["running"], true);
  EXPECT_EQ(first["executable"], test_support::FakeCodex::executable().string());
  EXPECT_EQ(first["userAgent"], "fake_codex/0.156.1 (linux)");
  EXPECT_EQ(first["versionMatchesTarget"], true);
  auto second = ok("codex_runtime_diagnostic", {{"start", true}});
  EXPECT_EQ(second, first);
  // Without start the held client is still reported.
  EXPECT_EQ(ok("codex_runtime_diagnostic", json::object()), first);
  EXPECT_EQ(initialize_requests(), 1);
}

// One user-agent case. It holds the initialize result given to the fake, and the userAgent and
// versionMatchesTarget the answer must report (null where the result gives no text agent).
struct AgentCase {
  const char* name;
  json initialize;
  json user_agent;
  json matches;
};

// Makes gtest print only the case name for a failing case, not the raw bytes.
void PrintTo(const AgentCase& c, std::ostream* os) {
  *os << c.name;
}

class RuntimeDiagnosticAgent : public RuntimeDiagnosticTest,
                               public ::testing::WithParamInterface<AgentCase> {};

TEST_P(RuntimeDiagnosticAgent, TheVersionMatchFollowsTheUserAgent) {
  fake.script(initialize_answer(GetParam().initialize));
  auto answer = ok("codex_runtime_diagnostic", {{"start", true}});
  EXPECT_EQ(answer["running"], true);
  EXPECT_EQ(answer["userAgent"], GetParam().user_agent);
  EXPECT_EQ(answer["versionMatchesTarget"], GetParam().matches);
}

// "x0.156.12" still counts as a match, because its text contains the target 0.156.1. A missing
// agent, a number for the agent, or a result that is not an object all leave both fields null. The
// lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Agents, RuntimeDiagnosticAgent,
    ::testing::Values(
        AgentCase{"other_version", {{"userAgent", "codex/0.155.0"}}, "codex/0.155.0", false},
        AgentCase{"version_inside", {{"userAgent", "x0.156.12"}}, "x0.156.12", true},
        AgentCase{"no_agent", json::object(), nullptr, nullptr},
        AgentCase{"agent_not_text", {{"userAgent", 156}}, nullptr, nullptr},
        AgentCase{"answer_not_object", json::array({1}), nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Each failed start answers with that start's own error text. Afterwards no client is held, so a
// plain call reports running false.
TEST_F(RuntimeDiagnosticTest, StartFailuresAnswerTheStartsOwnText) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"missing executable", [&] { runtime->codex_path = profile_.root / "no-such-codex"; },
       "Codex executable was not found; set ONDRELLE_CODEX_PATH to its path"},
      {"other version",
       [&] {
         // Puts back the fake executable removed by the first case, so this start gets as far as
         // the version check.
         runtime->codex_path = test_support::FakeCodex::executable();
         fake.version("codex-cli 0.150.0");
       },
       "Codex version mismatch: expected 0.156.1, found 0.150.0"},
  };
  // The cases run in order on the same fixture, so each arrange must undo what the earlier case
  // changed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(err("codex_runtime_diagnostic", {{"start", true}}), c.error);
    EXPECT_EQ(ok("codex_runtime_diagnostic", json::object())["running"], false);
  }
}

// The fake never answers "initialize". The command is started directly rather than through ok, so
// its pending answer can be driven until the 5 s request limit runs out.
TEST_F(RuntimeDiagnosticTest, AStartThatDoesNotSettleTimesOut) {
  runtime->request_timeout = 5s;
  fake.script({{"on", {{"initialize", {{{"hang", true}}}}}}});
  auto answer = start(codex_runtime_diagnostic(state_, runtime, true));
  auto result = drive(answer, 5s, 4);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Codex startup RPC timed out");
}

// Every configured credential is put into a stderr line and into the user agent. Each must come
// back as [REDACTED], and none may appear anywhere in the answer text.
TEST_F(RuntimeDiagnosticTest, TheErrorOutputTailIsShownWithoutAnyConfiguredCredential) {
  const auto secrets = configure_every_credential();
  std::vector<std::string> lines = {"boot ok"};
  for (const auto& s : secrets) lines.push_back("key=" + s + " end");
  fake.script(initialize_answer({{"userAgent", "fake_codex/0.156.1 " + secrets[0]}}, lines));
  json answer = ok("codex_runtime_diagnostic", {{"start", true}});
  // The drain task keeps the lines as it reads them; ask until all have arrived.
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        // The stderr tail fills in the background. The loop stops once it holds as many lines as
        // were written, and otherwise asks again.
        if (answer["stderrTail"].size() >= lines.size()) return true;
        answer = ok("codex_runtime_diagnostic", json::object());
        return false;
      },
      60s));
  const std::string text = ok_text("codex_runtime_diagnostic", json::object());
  expect_none_of(text, secrets);
  EXPECT_EQ(answer["stderrTail"][0], "boot ok");
  EXPECT_EQ(answer["stderrTail"][1], "key=[REDACTED] end");
  EXPECT_EQ(answer["userAgent"], "fake_codex/0.156.1 [REDACTED]");
}

}  // namespace
}  // namespace vv::chat
