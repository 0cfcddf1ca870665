// The system dependency report, the elevation item and the assisted actions, against fake
// PowerShell, pwsh and winget programs on PATH (real children).
#include "desktop/system_dependencies.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "desktop/desktop_fixture.hpp"

namespace vv::desktop::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Answers the three probe scripts the way a machine with PowerShell 7.4 and Office, but
// without the WMI service, would.
constexpr const char* kPowerShell =
    "case \"$3\" in\n"
    "  *PSVersion*) echo 7.4.1 ;;\n"
    "  *Winmgmt*) ;;\n"
    "  *App\\ Paths*) echo installed ;;\n"
    "esac";

// The constructor calls only_fake_tools, and the tests rely on no PowerShell being found until
// they write one.
class SystemDependencies : public FakeToolsFixture {
 protected:
  SystemDependencies() { only_fake_tools(); }
  // The switch map replaces builtin_tool_enabled before the command runs, and the lock is released
  // at the closing brace so the command can take it.
  json report(std::map<std::string, bool> switches) {
    {
      auto settings = async::block_on(runtime_, state_->settings->lock());
      settings->builtin_tool_enabled = std::move(switches);
    }
    return ok("check_system_dependencies");
  }
  static std::vector<std::string> keys(const json& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i["key"]);
    return out;
  }
};

TEST_F(SystemDependencies, TheToolSwitchesChooseTheItemsAndWhetherPowerShellIsRequired) {
  const std::vector<std::string> all = {"powershell", "uia-runtime", "wmi-service",
                                        "office-installation"};
  struct Case {
    std::map<std::string, bool> switches;
    std::vector<std::string> keys;
    std::string powershell_status;
  } cases[] = {
      {{}, all, "missing"},
      {{{"desktop_automation", false},
        {"powershell_query", false},
        {"office", false},
        {"wmi", false}},
       {"powershell", "uia-runtime"},
       "warning"},
      {{{"uia", false}}, {"powershell", "wmi-service", "office-installation"}, "missing"},
      {{{"wmi", false}, {"office", false}, {"uia", false}, {"desktop_automation", false}},
       {"powershell"},
       "missing"},  // powershell_query still needs it
      {{{"uia", true}, {"wmi", true}}, all, "missing"},
  };
  // Traces: an empty map keeps every tool on, giving all four items; turning off
  // desktop_automation, powershell_query, office and wmi still leaves uia-runtime, but PowerShell
  // becomes a warning because nothing requires it; uia false drops only uia-runtime; with
  // powershell_query still on, PowerShell stays required and missing; explicit true values act
  // like the defaults.
  for (const auto& c : cases) {
    auto items = report(c.switches);
    EXPECT_EQ(keys(items), c.keys);
    // PowerShell is "missing" while some enabled tool requires it, and "warning" otherwise;
    // without a program it has no details.
    EXPECT_EQ(items[0]["status"], c.powershell_status);
    EXPECT_EQ(items[0]["available"], false);
    EXPECT_TRUE(items[0]["details"].is_null());
  }
  // Without any PowerShell the probing items are unavailable with no details.
  auto items = report({});
  EXPECT_EQ(items[2]["status"], "missing");
  EXPECT_TRUE(items[2]["details"].is_null());
  EXPECT_EQ(items[3]["status"], "missing");
  EXPECT_TRUE(items[3]["details"].is_null());
  // The UIA item is fixed: it is always available and ok, with a null action.
  EXPECT_EQ(items[1], (json{{"key", "uia-runtime"},
                            {"name", "Windows UI Automation Runtime"},
                            {"feature", "desktop_automation"},
                            {"available", true},
                            {"required", true},
                            {"status", "ok"},
                            {"details", "Built into the Windows desktop host"},
                            {"hint",
                             "UIA support is compiled into the Windows build; failures are usually "
                             "app-specific or permission-related."},
                            {"remediation",
                             "If UIA actions fail, try running the app with matching privilege "
                             "level and verify the target app exposes UIA elements."},
                            {"action", nullptr}}));
  // Fields are written in their declared order.
  const auto text = call("check_system_dependencies")->text;
  EXPECT_TRUE(text.starts_with(
      R"([{"key":"powershell","name":"PowerShell","feature":"windows_integration",)"
      R"("available":false,"required":true,"status":"missing","details":null,"hint":)"))
      << text;
}

TEST_F(SystemDependencies, ProbesAnswerThroughPowerShellOrPwsh) {
  for (const char* program : {"powershell", "pwsh"}) {
    SCOPED_TRACE(program);
    // Removing powershell makes the pwsh iteration prove that pwsh alone is enough.
    fs::remove(bin_ / "powershell");
    // kPowerShell chooses its answer from its third argument, the probe script.
    tool(program, kPowerShell);
    auto items = report({});
    EXPECT_EQ(items[0]["available"], true);
    EXPECT_EQ(items[0]["status"], "ok");
    EXPECT_EQ(items[0]["details"], "7.4.1");
    // The service is not there: the probe answers, but with nothing.
    EXPECT_EQ(items[2]["available"], false);
    // An empty answer still yields a details line with the fixed prefix, but the item is
    // unavailable and missing.
    EXPECT_EQ(items[2]["details"], "Service status: ");
    EXPECT_EQ(items[2]["status"], "missing");
    EXPECT_EQ(items[3]["available"], true);
    EXPECT_EQ(items[3]["details"], "Registry probe: installed");
    // The Office action stays an open_url even when Office is found.
    EXPECT_EQ(items[3]["action"],
              (json{{"kind", "open_url"},
                    {"command", nullptr},
                    {"url", "https://www.microsoft.com/microsoft-365/download-office"}}));
  }
  // No Office either: the probe answers with nothing.
  tool("pwsh", "case \"$3\" in *PSVersion*) echo 7.4.1 ;; esac");
  auto items = report({});
  EXPECT_EQ(items[3]["available"], false);
  EXPECT_EQ(items[3]["details"], "Registry probe: ");
}

TEST_F(SystemDependencies, ThePowerShellActionDependsOnWinget) {
  auto items = report({});
  // Without winget, PowerShell's action opens a releases page, while WMI's action opens
  // services.msc.
  EXPECT_EQ(items[0]["action"],
            (json{{"kind", "open_url"},
                  {"command", nullptr},
                  {"url", "https://github.com/PowerShell/PowerShell/releases"}}));
  EXPECT_EQ(items[2]["action"],
            (json{{"kind", "open_settings"}, {"command", "services.msc"}, {"url", nullptr}}));
  // Any winget on the search path turns the action into an install command.
  tool("winget", "exit 0");
  items = report({});
  EXPECT_EQ(items[0]["action"],
            (json{{"kind", "install_command"},
                  {"command", "winget install --id Microsoft.PowerShell --source winget"},
                  {"url", nullptr}}));
}

TEST_F(SystemDependencies, ActionsOpenTheirTargetOrRefuse) {
  // Keys without an action, unknown keys, the case-different "PowerShell" and the empty key are
  // all refused with the key appended.
  for (const char* key : {"uia-runtime", "windows-uac", "PowerShell", ""}) {
    EXPECT_EQ(err("run_system_dependency_action", {{"key", key}}),
              std::string("No assisted action available for dependency: ") + key);
  }
  // Events are cleared so that only the three opens below are collected.
  clear_events();
  EXPECT_TRUE(ok("run_system_dependency_action", {{"key", "office-installation"}}).is_null());
  EXPECT_TRUE(ok("run_system_dependency_action", {{"key", "wmi-service"}}).is_null());
  EXPECT_TRUE(ok("run_system_dependency_action", {{"key", "powershell"}}).is_null());
  std::vector<json> opened;
  for (const auto& [name, payload] : events()) {
    if (name == "shell://open") opened.push_back(payload);
  }
  // Each open targets the main window, in call order; PowerShell opens its URL because no winget
  // exists here.
  EXPECT_EQ(
      opened,
      (std::vector<json>{
          {{"window", "main"},
           {"target", "https://www.microsoft.com/microsoft-365/download-office"}},
          {{"window", "main"}, {"target", "services.msc"}},
          {{"window", "main"}, {"target", "https://github.com/PowerShell/PowerShell/releases"}},
      }));
  // Arguments without a key are refused before any lookup.
  EXPECT_FALSE(err("run_system_dependency_action", json::object()).empty());
}

TEST_F(SystemDependencies, AnInstallCommandIsStartedAndNotWaitedFor) {
  tool("winget", "exit 0");
  // With winget found but no powershell, running the install command fails to start, and the
  // system error text is passed through.
  EXPECT_EQ(err("run_system_dependency_action", {{"key", "powershell"}}),
            "Failed to run install command in background: No such file or directory");

  const fs::path fifo = profile_.root / "args.fifo";
  // A FIFO blocks its writer until a reader opens it; the command returns before this test opens
  // it, so it cannot be waiting for the child.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Reports its arguments, then fails: the command has answered already.
  tool("powershell", "for a in \"$@\"; do echo \"$a\"; done > '" + fifo.string() + "'\nexit 1");
  EXPECT_TRUE(ok("run_system_dependency_action", {{"key", "powershell"}}).is_null());
  std::ifstream in(fifo);
  std::stringstream args;
  args << in.rdbuf();
  // The command string is passed to PowerShell after -NoProfile, -NonInteractive and -Command.
  EXPECT_EQ(args.str(),
            "-NoProfile\n-NonInteractive\n-Command\n"
            "winget install --id Microsoft.PowerShell --source winget\n");
}

TEST_F(SystemDependencies, TheElevationItemIsFixed) {
  // The elevation answer is one fixed item and, unlike the dependency items, has no feature field.
  EXPECT_EQ(call("check_privilege_elevation")->text,
            R"([{"key":"windows-uac","name":"UAC Elevation Prompt","available":true,)"
            R"("required":true,"status":"ok","details":"Built into the Windows desktop host",)"
            R"("hint":"Agent elevation uses the native UAC consent dialog on Windows.",)"
            R"("remediation":"If elevation prompts fail, verify the account can approve UAC )"
            R"(prompts and that desktop interaction is allowed.","action":null}])");
}

}  // namespace
}  // namespace vv::desktop::testing
