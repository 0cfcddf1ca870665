// The creative rows through the dispatcher: arguments are decoded (and refused) before any
// request, and the managed states reach the bodies.
#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "commands/register/registrations.hpp"
#include "creative/velmora_cut_service.hpp"
#include "creative_fixture.hpp"
#include "platform/clock.hpp"
#include "shell/shell.hpp"
#include "support/command_calls.hpp"
#include "util/time.hpp"

namespace vv::creative {
namespace {

using nlohmann::json;
using test_support::FakeRequest;
using test_support::FakeResponse;

// Registers only the creative commands. It then builds a shell on a manual clock, manages the
// fixture's account, app state and HTTP client plus a VelmoraCutState sharing that client, and
// puts a dispatcher over them, so command bodies receive these states.
class CreativeCommands : public testing::CreativeFixture {
 protected:
  CreativeCommands() {
    commands::register_creative_commands(registry);
    shell::ShellOptions options;
    options.clock = std::make_shared<platform::ManualClock>(utc_now());
    shell = std::make_unique<shell::Shell>(runtime, registry, options);
    shell->states().manage(account);
    shell->states().manage(state);
    shell->states().manage(http);
    shell->states().manage(std::make_shared<VelmoraCutState>(http));
    dispatcher = std::make_unique<commands::Dispatcher>(registry, runtime, *shell);
  }
  // Every call is dispatched as if it came from the window named main.
  commands::CommandResult call(std::string name, json args) {
    return test_support::call_command(*dispatcher, std::move(name), std::move(args), "main");
  }

  commands::CommandRegistry registry;
  std::unique_ptr<shell::Shell> shell;
  std::unique_ptr<commands::Dispatcher> dispatcher;
};

// Bad ratings must be refused while the arguments are decoded. The final check on the portal log
// proves that no feedback request was sent for them.
TEST_F(CreativeCommands, ArgumentsAreCheckedBeforeAnyRequest) {
  portal.server().route("POST", "/api/creative/music/feedback",
                        [](const FakeRequest& r) { return FakeResponse::json(200, r.body); });
  const json feedback = {{"artifactId", "a"}, {"reasonTags", {"x"}}, {"submitToKnowledge", true}};
  // 256, -1 and the string "3" each fail to decode as `rating`.
  for (const json& rating : {json(256), json(-1), json("3")}) {
    json args = feedback;
    args["rating"] = rating;
    EXPECT_TRUE(
        test_support::reply_error(call("marketing_creative_music_feedback", args))
            .starts_with("invalid args `rating` for command `marketing_creative_music_feedback`"))
        << rating;
  }
  EXPECT_TRUE(portal.requests_to("/api/creative/music/feedback").empty());
  // A valid call reaches the echoing route. The echoed body shows a rating of 0 raised to 1 and a
  // null comment sent as an empty string.
  json args = feedback;
  args["rating"] = 0;
  args["comment"] = nullptr;
  EXPECT_EQ(test_support::reply_json(call("marketing_creative_music_feedback", args)),
            json::parse(R"({"artifactId":"a","comment":"","rating":1,"reasonTags":["x"],
                            "submitToKnowledge":true})"));

  EXPECT_TRUE(test_support::reply_error(call("velmora_cut_prepare", {{"request", json::object()}}))
                  .starts_with("invalid args `request` for command `velmora_cut_prepare`"));
  // An unknown `kind` passes argument decoding and is refused by the command body with its own
  // message, not as an argument error.
  EXPECT_EQ(test_support::reply_error(call("melvik_query_task", {{"taskId", "t"}, {"kind", "x"}})),
            "不支持的任务类型");
  // With the cut root pointing at a folder that does not exist, health reports not installed while
  // still giving the fixed local server URL.
  profile.set_env(std::string(kVelmoraCutRootVariable), (profile.root / "none").string());
  const json health = test_support::reply_json(call("velmora_cut_health", json::object()));
  EXPECT_EQ(health["installed"], false);
  EXPECT_EQ(health["serverUrl"], "http://127.0.0.1:8765");
}

}  // namespace
}  // namespace vv::creative
