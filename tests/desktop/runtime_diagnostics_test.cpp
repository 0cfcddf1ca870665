// The runtime diagnostics report and its redacted export against fake tools on PATH (real
// child processes), and the probe runner's outcomes.
#include "desktop/runtime_diagnostics.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "desktop/desktop_fixture.hpp"
#include "desktop/diagnostics_export.hpp"
#include "desktop/runtime_probes.hpp"
#include "platform/browser_lookup.hpp"
#include "settings/settings_file.hpp"
#include "util/json/record.hpp"

namespace vv::desktop::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs a 10-second probe of `program` and hands its outcome over.
async::Task<void> probe_into(async::Runtime& runtime, platform::Clock& clock, fs::path program,
                             std::promise<ProbeOutcome>* out) {
  // Only the limit and the program are set; every other field keeps its default, and the ten
  // seconds are what AHangingToolIsEndedAtItsLimit later advances the clock by.
  ProbeRequest request;
  request.time_limit = std::chrono::seconds(10);
  request.program = std::move(program);
  // set_value runs once, after the awaited probe finishes, so the caller's future becomes ready
  // only when the child has exited or been ended.
  out->set_value(co_await run_probe_process(runtime, clock, std::move(request)));
}

// tool(name, script) puts an executable script under bin_ and returns its path; the report then
// finds these scripts by name, as the python path check shows.
class RuntimeDiagnostics : public FakeToolsFixture {
 protected:
  // python3 answers --version with a version line and any other call with a JSON array of
  // per-package results in which only cv2 failed; google-chrome exits 3 unless
  // VELMORA_DIAGNOSTICS_BROWSER is set in its environment.
  void healthy_tools() {
    tool("node", "echo v20.11.1");
    tool("python3",
         "if [ \"$1\" = --version ]; then echo 'Python 3.12.1'; exit 0; fi\n"
         "echo '[{\"name\":\"cv2\",\"ok\":false,\"error\":\"ModuleNotFoundError: No module named "
         "cv2\"},{\"name\":\"numpy\",\"ok\":true,\"version\":\"1.26.4\"},{\"name\":\"starlette\","
         "\"ok\":true,\"version\":\"0.37.2\"},{\"name\":\"uvicorn\",\"ok\":true,\"version\":\"0."
         "29.0\"},{\"name\":\"pydantic\",\"ok\":true,\"version\":\"2.7.1\"},{\"name\":\"imageio_"
         "ffmpeg\",\"ok\":true,\"version\":\"0.4.9\"}]'");
    tool("wecom-cli", "echo 'wecom-cli 1.0.3'");
    tool("google-chrome",
         "[ -n \"$VELMORA_DIAGNOSTICS_BROWSER\" ] || exit 3\necho 'Google Chrome 120.0.6099.109'");
  }
  // paths maps an item key to a chosen program path that is used in place of the search-path
  // lookup; the async builder is run to completion on the fixture runtime.
  RuntimeDiagnosticsReport report(std::map<std::string, std::string> paths = {}) {
    return async::block_on(runtime_, build_runtime_diagnostics_report(*shell_, std::move(paths)));
  }
  // Runs one probe synchronously on the fixture's clock, so time limits depend on that clock's
  // advance() and not on wall time.
  ProbeOutcome probe(ProbeRequest r) {
    return async::block_on(runtime_, run_probe_process(runtime_, *clock_, std::move(r)));
  }
};

TEST_F(RuntimeDiagnostics, TwelveItemsInTheirOrderJudgedByWhatTheToolsAnswer) {
  healthy_tools();
  auto r = report();
  std::vector<std::string> keys;
  for (const auto& i : r.items) keys.push_back(i.key);
  // The six package items sit between python and wecom_cli, each keyed "python:" plus the package
  // name.
  EXPECT_EQ(keys, (std::vector<std::string>{"node", "python", "python:cv2", "python:numpy",
                                            "python:starlette", "python:uvicorn", "python:pydantic",
                                            "python:imageio_ffmpeg", "wecom_cli", "browser",
                                            "mcp_host", "playwright_mcp"}));
  // An unknown key yields a default item, so a missing key shows up as failed field checks rather
  // than as a crash.
  auto item = [&](const std::string& key) {
    for (const auto& i : r.items) {
      if (i.key == key) return i;
    }
    return RuntimeDiagnosticItem{};
  };
  EXPECT_EQ(item("node").status, "ok");
  EXPECT_EQ(item("node").version, "v20.11.1");
  EXPECT_EQ(item("node").details, "进程检查通过");
  EXPECT_EQ(item("python").path, (bin_ / "python3").string());
  EXPECT_EQ(item("python").version, "Python 3.12.1");
  // A package whose array entry has ok false is broken, and its error text becomes the details;
  // numpy below takes its version from its own entry.
  EXPECT_EQ(item("python:cv2").status, "broken");
  EXPECT_EQ(item("python:cv2").details, "ModuleNotFoundError: No module named cv2");
  EXPECT_EQ(item("python:numpy").status, "ok");
  EXPECT_EQ(item("python:numpy").version, "1.26.4");
  EXPECT_EQ(item("python:numpy").details, "实际导入成功");
  EXPECT_EQ(item("wecom_cli").version, "wecom-cli 1.0.3");
  EXPECT_EQ(item("browser").name, "Google Chrome");
  EXPECT_EQ(item("browser").status, "ok");
  EXPECT_EQ(item("browser").remediation,
            "请安装或修复官方 Chrome / Edge；不会自动下载或更改浏览器数据。");
  // No mcp_host program exists here, so the item must equal exactly what missing_runtime_item
  // builds for that key and name.
  EXPECT_EQ(item("mcp_host"), missing_runtime_item("mcp_host", "MCP Host"));
  EXPECT_EQ(item("playwright_mcp").status, "missing");
  // One broken package and the missing MCP items are enough to make the whole report unhealthy.
  EXPECT_FALSE(r.healthy);
  EXPECT_EQ(r.platform, "linux");
  EXPECT_EQ(r.schema_version, 1u);
}

TEST_F(RuntimeDiagnostics, MissingBrokenAndChosenPaths) {
  // Exit code 0 is not enough: output with no version number makes the item broken.
  tool("node", "echo 'no number here'");
  tool("python3", "echo 'Python 3.12.1' >&2; exit 0");  // only on standard error
  auto r = report(
      {{"wecom_cli", (profile_.root / "nowhere" / "wecom-cli").string()}, {"python", "   "}});
  // The fixed details text says that a file merely existing does not prove the tool works.
  EXPECT_EQ(r.items[0].status, "broken");
  EXPECT_EQ(r.items[0].details, "版本命令未返回有效版本；不能仅凭文件存在判定可用");
  EXPECT_EQ(r.items[1].status, "broken");  // a blank choice falls back to the search path
  // The blank "   " choice is ignored, so the path comes from the search path.
  EXPECT_EQ(r.items[1].path, (bin_ / "python3").string());
  // The package run printed no JSON array: every package is unverifiable.
  EXPECT_EQ(r.items[2].status, "broken");
  // The package run printed only to standard error, so each package gets this fixed prefix
  // followed by the process details.
  EXPECT_EQ(r.items[2].details, "无法验证模块导入：进程检查通过");
  // A chosen path that does not exist makes the item missing, and the item reports that chosen
  // path.
  EXPECT_EQ(r.items[8].status, "missing");
  EXPECT_EQ(r.items[8].path, (profile_.root / "nowhere" / "wecom-cli").string());
  // The browser's install folders are fixed paths: the name follows what this machine has.
  const auto browser = platform::find_browser_executable();
  // The browser item is looked up in fixed install folders, so the expected name depends on what
  // this machine has.
  EXPECT_EQ(r.items[9].name, browser ? browser->label : "Browser (Chrome / Edge)");

  // A chosen Python that is not there: shown as missing with its path; its packages plainly
  // missing.
  const auto gone = (profile_.root / "gone" / "python").string();
  r = report({{"python", gone}});
  // A missing chosen Python differs from the plain missing item only by its path.
  auto want = missing_runtime_item("python", "Python");
  want.path = gone;
  EXPECT_EQ(r.items[1], want);
  // Index 7 is the last package item; with no Python at all, the package items carry no path.
  EXPECT_EQ(r.items[7], missing_runtime_item("python:imageio_ffmpeg", "Python / imageio_ffmpeg"));
}

TEST_F(RuntimeDiagnostics, ProbeOutcomes) {
  const std::string big(20000, 'x');
  // Each case gives a script, optional standard input, and the expected status, details and
  // trimmed standard output.
  struct Case {
    std::string script;
    std::optional<std::string> input;
    std::string status;
    std::string details;
    std::string output;
  } cases[] = {
      {"echo ' 1.2.3 '", {}, "ok", "进程检查通过", "1.2.3"},
      {"echo out; echo 'went wrong' >&2; exit 1",
       {},
       "broken",
       "退出码 Some(1)：went wrong",
       "out"},
      {"exit 2", {}, "broken", "退出码 Some(2)：", ""},
      {"kill -9 $$", {}, "broken", "退出码 None：", ""},
      {"cat", std::string("fed\n"), "ok", "进程检查通过", "fed"},
      {"head -c 20000 /dev/zero | tr '\\0' x", {}, "ok", "进程检查通过", big.substr(0, 16384)},
  };
  // Traces: " 1.2.3 " is trimmed to "1.2.3"; a nonzero exit gives details "退出码 Some(n)：" plus
  // standard error while output keeps standard output; kill -9 leaves no exit code, shown as None;
  // cat echoes the given input; 20000 bytes of output are cut to the first 16384.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto p = tool("probe", c.script);
    // The fields are given in declaration order: a 4 s limit, the program, a default, the optional
    // input and a default.
    auto o = probe({std::chrono::seconds(4), p, {}, c.input, {}});
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.details, c.details);
    EXPECT_EQ(o.output, c.output);
  }
  // A program that cannot be started is broken, and its details begin with a fixed prefix followed
  // by the start error.
  auto o = probe({std::chrono::seconds(4), bin_ / "absent", {}, {}, {}});
  EXPECT_EQ(o.status, "broken");
  EXPECT_TRUE(o.details.starts_with("无法启动：")) << o.details;

  // Going by these cases, a version needs digits, a dot and at least one digit after it: "1.2"
  // passes while "1" and "1." fail.
  for (const char* text : {"v20.11.1", "Python 3.12", "1.2"}) EXPECT_TRUE(output_has_version(text));
  for (const char* text : {"", "1", "version one", "1."}) EXPECT_FALSE(output_has_version(text));
}

TEST_F(RuntimeDiagnostics, AHangingToolIsEndedAtItsLimit) {
  // exec replaces the shell with sleep, so the process that must be ended is the sleeping one
  // itself.
  auto p = tool("hang", "exec sleep 60");
  std::promise<ProbeOutcome> done;
  auto outcome = done.get_future();
  // The probe runs detached so it can wait on the test clock while this thread advances that
  // clock.
  async::spawn_detached(runtime_, probe_into(runtime_, *clock_, p, &done));
  // Waits until the probe has registered its timer; advancing the clock before then would be
  // missed, and the probe would never time out.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  // Exactly the 10 s limit set in probe_into.
  clock_->advance(std::chrono::seconds(10));
  auto o = outcome.get();
  EXPECT_EQ(o.status, "timeout");
  // The details name the limit in seconds and say that the child was ended.
  EXPECT_EQ(o.details, "检查超过 10 秒，已终止子进程");
  EXPECT_EQ(o.output, "");
}

TEST_F(RuntimeDiagnostics, TheCommandAnswersTheReport) {
  healthy_tools();
  // ok() invokes a shell command by name and returns its JSON answer; this command answers with
  // the same twelve-item report.
  auto r = ok("check_runtime_diagnostics");
  EXPECT_EQ(r["items"].size(), 12u);
  EXPECT_EQ(r["items"][0]["key"], "node");
}

// Redaction is a pure function of the text, the home directory and the configured secret values.
TEST(DiagnosticsRedaction, HomeCredentialsAndPatterns) {
  const std::optional<std::string> home = "/home/ana";
  const std::vector<std::string> secrets = {"configured-secret-value"};
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"/home/ana/.local/bin/node", "[USER_HOME]/.local/bin/node"},
      {"/home/bob/bin/node", "[REDACTED]/bin/node"},
      {"/HOME/Ana/bin", "[REDACTED]/bin"},
      {"C:\\Users\\bob\\x.exe", "[REDACTED]\\x.exe"},
      {"/usr/bin/node", "/usr/bin/node"},
      {"api_key=abc123 rest", "[REDACTED] rest"},
      {R"({"token": "abc"})", R"({"[REDACTED]})"},
      {"monkey: banana", "mon[REDACTED]"},
      {"Authorization: Bearer abc.def", "[REDACTED]"},
      {"use Bearer abc.def now", "use [REDACTED] now"},
      {"sk-abcdefgh12345", "[REDACTED]"},
      {"sk-short", "sk-short"},
      {"https://user:pw@example.com/x", "https[REDACTED]example.com/x"},
      {"value configured-secret-value here", "value [REDACTED] here"},
  };
  // Traces: paths under the given home become [USER_HOME]; other home folders, including
  // upper-case and backslash forms, lose their user part to [REDACTED]; key=value and "token":
  // spans run up to the next space or quote; "monkey: banana" shows that the key pattern also
  // matches inside words; sk- tokens are redacted only when they are long enough; URL credentials
  // are replaced from the scheme colon through "@"; configured secrets are replaced wherever they
  // appear.
  for (const auto& c : cases) {
    EXPECT_EQ(redact_diagnostics_text(c.in, home, secrets), c.out) << c.in;
  }
}

TEST_F(RuntimeDiagnostics, TheExportHoldsNoHomePathAndNoCredential) {
  healthy_tools();
  // Every credential of the settings is set; one of them even names the node folder.
  fs::create_directories(bin_ / "cred-value-3-x");
  // The copied node prints a version that carries a token, and it lives in a folder whose name is
  // a credential value.
  fs::copy_file(tool("node", "echo 'node v20.11.1-beta.2 token=abc'"),
                bin_ / "cred-value-3-x" / "node");
  {
    // The lock is held only within this block, so the export can take it later.
    auto settings = state_->settings->lock_blocking();
    int n = 0;
    // Each member pointer in kSettingsCredentials gets "cred-value-N-x"; the fourth (n is 3)
    // matches the folder name above.
    for (auto member : store::kSettingsCredentials) {
      (*settings).*member = "cred-value-" + std::to_string(n++) + "-x";
    }
    // The chosen node path puts both the home directory and the credential folder into the report.
    settings->runtime_paths["node"] = (bin_ / "cred-value-3-x" / "node").string();
  }
  const fs::path target = profile_.root / "out" / "diag.json";
  fs::create_directories(target.parent_path());
  // Stale content in the target must be fully replaced, since the file is parsed as JSON below.
  std::ofstream(target) << "old content";
  auto dialog = std::make_shared<SaveDialog>();
  std::vector<SaveDialogRequest> asked;
  dialog->choose = [&](const SaveDialogRequest& r) -> std::optional<std::string> {
    asked.push_back(r);
    return "file://" + target.string();
  };
  shell_->states().manage(dialog);

  // true means that a file was saved.
  EXPECT_EQ(ok("export_runtime_diagnostics"), true);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "保存脱敏诊断报告");
  EXPECT_EQ(asked[0].file_name, "velmora-runtime-diagnostics.json");
  std::ifstream in(target);
  std::stringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  EXPECT_EQ(text.find(profile_.home.string()), std::string::npos) << text;
  EXPECT_EQ(text.find("abc"), std::string::npos) << text;
  EXPECT_EQ(text.find("cred-value"), std::string::npos) << text;
  // The export is written with no trailing newline.
  EXPECT_FALSE(text.ends_with("\n"));
  auto doc = json::parse(text);
  // The home prefix becomes [USER_HOME], and the credential-named folder becomes [REDACTED].
  EXPECT_EQ(doc["items"][0]["path"], "[USER_HOME]/bin/[REDACTED]/node");
  // Only the version itself survives; the "node" prefix and the token=abc text are dropped.
  EXPECT_EQ(doc["items"][0]["version"], "20.11.1-beta.2");
  // Local details are replaced by fixed texts: one for ok, one for broken (index 2, cv2) and one
  // for missing (index 10, mcp_host).
  EXPECT_EQ(doc["items"][0]["details"], "检查通过");
  EXPECT_EQ(doc["items"][2]["details"], "检查失败；请在本机查看详情");
  EXPECT_EQ(doc["items"][10]["details"], "路径或依赖缺失");
  EXPECT_EQ(doc["healthy"], false);
}

TEST_F(RuntimeDiagnostics, WithoutAnAnswerTheSaveCountsAsCancelled) {
  EXPECT_EQ(ok("export_runtime_diagnostics"), false);
  auto seen = events();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().first, "shell://dialog");
  EXPECT_EQ(seen.back().second["args"]["defaultPath"], "velmora-runtime-diagnostics.json");

  auto dialog = std::make_shared<SaveDialog>();
  dialog->choose = [](const SaveDialogRequest&) -> std::optional<std::string> {
    return "https://example.com/x.json";
  };
  shell_->states().manage(dialog);
  EXPECT_EQ(err("export_runtime_diagnostics"), "保存位置无效");
}

}  // namespace
}  // namespace vv::desktop::testing
