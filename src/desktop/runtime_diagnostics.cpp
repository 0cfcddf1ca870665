/*
 * Builds a diagnostics report by running each tool, not by trusting that its file exists.
 * `build_runtime_diagnostics_report` resolves Node.js and Python once, runs six checks
 * concurrently through `Probe`, each under a time limit on the application's clock, and flattens
 * their items in a fixed order. Every item starts as `missing_runtime_item` and takes a probe's
 * status only after a run; an "ok" run whose output is not version-like becomes "broken". The
 * report is healthy only when every item is "ok".
 */
#include "desktop/runtime_diagnostics.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "desktop/runtime_probes.hpp"
#include "host/app_handle.hpp"
#include "platform/browser_lookup.hpp"
#include "platform/clock.hpp"
#include "util/json/record.hpp"
#include "util/utf8.hpp"

namespace vv::desktop {
namespace fs = std::filesystem;

// clang-format off
VV_JSON_SCHEMA(RuntimeDiagnosticItem, "RuntimeDiagnosticItem",
    json::field("key", &RuntimeDiagnosticItem::key),
    json::field("name", &RuntimeDiagnosticItem::name),
    json::field("status", &RuntimeDiagnosticItem::status),
    json::field("path", &RuntimeDiagnosticItem::path),
    json::field("version", &RuntimeDiagnosticItem::version),
    json::field("details", &RuntimeDiagnosticItem::details),
    json::field("remediation", &RuntimeDiagnosticItem::remediation))

VV_JSON_SCHEMA(RuntimeDiagnosticsReport, "RuntimeDiagnosticsReport",
    json::field("schema_version", &RuntimeDiagnosticsReport::schema_version),
    json::field("checked_at", &RuntimeDiagnosticsReport::checked_at),
    json::field("platform", &RuntimeDiagnosticsReport::platform),
    json::field("healthy", &RuntimeDiagnosticsReport::healthy),
    json::field("items", &RuntimeDiagnosticsReport::items))
// clang-format on

namespace {

// Version probes get four seconds. The package import run, which imports all six modules in one
// interpreter, gets ten.
constexpr auto kProbeLimit = std::chrono::seconds(4);
constexpr auto kPackageLimit = std::chrono::seconds(10);
constexpr const char* kPackages[] = {"cv2",     "numpy",    "starlette",
                                     "uvicorn", "pydantic", "imageio_ffmpeg"};
constexpr const char* kBrowserRemediation =
    "请安装或修复官方 Chrome / Edge；不会自动下载或更改浏览器数据。";

using Args = std::vector<std::string>;

struct Probe {
  host::AppHandle& app;
  async::Task<ProbeOutcome> run(std::chrono::seconds limit, fs::path program, Args args,
                                std::optional<std::string> input = {},
                                std::optional<std::pair<std::string, std::string>> env = {}) {
    ProbeRequest r{limit, std::move(program), std::move(args), std::move(input), std::move(env)};
    return run_probe_process(app.runtime(), app.clock(), std::move(r));
  }
};

// The outcome into the item; "ok" needs a version-like output, else `no_version`.
void take_version_outcome(RuntimeDiagnosticItem& item, ProbeOutcome outcome,
                          const char* no_version) {
  // A non-ok probe keeps its own status and details and never records its output as the version.
  item.status = outcome.status;
  item.details = outcome.details;
  if (outcome.status != "ok") return;
  // Example: a tool that exits "ok" but prints nothing version-like becomes "broken", with
  // `no_version` as its details.
  if (output_has_version(outcome.output)) {
    item.version = outcome.output;
  } else {
    item.status = "broken";
    item.details = no_version;
  }
}

// GCC 12 cannot keep a braced list alive across a co_await: argument lists come from these.
Args version_args() {
  Args a;
  a.push_back("--version");
  return a;
}
Args script_version_args(const fs::path& script) {
  Args a;
  a.push_back(script.string());
  a.push_back("--version");
  return a;
}
Args package_args();

constexpr const char* kNoVersion = "版本命令未返回有效版本；不能仅凭文件存在判定可用";

// There are three outcomes. No path gives a bare missing item; a path that is not a regular file
// gives missing with the path shown; otherwise the four-second `--version` run decides.
async::Task<RuntimeDiagnosticItem> probe_tool_version(Probe probe, std::string key,
                                                      std::string name,
                                                      std::optional<fs::path> path) {
  auto item = missing_runtime_item(std::move(key), std::move(name));
  if (!path) co_return item;
  item.path = path_text(*path);
  if (!is_regular_path(*path)) co_return item;
  auto outcome = co_await probe.run(kProbeLimit, *path, version_args());
  take_version_outcome(item, std::move(outcome), kNoVersion);
  co_return item;
}

// The names are embedded as a JSON list literal, which is also a valid Python list. The script
// imports each module, records ok with its `__version__` (or "unknown") or the exception's type
// and text, and prints one JSON array.
std::string package_script() {
  nlohmann::json names = nlohmann::json::array();
  for (const char* p : kPackages) names.push_back(p);
  return "import importlib,json\nr=[]\nfor name in " + names.dump() +
         ":\n try:\n  m=importlib.import_module(name); "
         "r.append({'name':name,'ok':True,'version':str(getattr(m,'__version__','unknown'))})\n "
         "except Exception as e:\n  "
         "r.append({'name':name,'ok':False,'error':type(e).__name__+': '+str(e)})\n"
         "print(json.dumps(r))";
}

Args package_args() {
  Args a;
  // `-I` runs Python in isolated mode, ignoring user site packages and PYTHON* environment
  // variables; `-c` runs the script text.
  a.push_back("-I");
  a.push_back("-c");
  a.push_back(package_script());
  return a;
}

async::Task<std::vector<RuntimeDiagnosticItem>> check_python(Probe probe,
                                                             std::optional<fs::path> python) {
  std::vector<RuntimeDiagnosticItem> items;
  items.push_back(co_await probe_tool_version(probe, "python", "Python", python));
  // Without a runnable interpreter, every package item is missing and no process starts. An
  // interpreter whose version probe came out broken still gets the import run.
  if (!python || !is_regular_path(*python)) {
    for (const char* p : kPackages) {
      items.push_back(
          missing_runtime_item(std::string("python:") + p, std::string("Python / ") + p));
    }
    co_return items;
  }
  auto run = co_await probe.run(kPackageLimit, *python, package_args());
  // Parsing does not throw. Output that is not a JSON array counts as an empty list, so every
  // package then falls to the not-found branches below.
  auto parsed = nlohmann::json::parse(run.output, nullptr, false);
  if (!parsed.is_array()) parsed = nlohmann::json::array();
  for (const char* p : kPackages) {
    auto item = missing_runtime_item(std::string("python:") + p, std::string("Python / ") + p);
    item.path = path_text(*python);
    const nlohmann::json* found = nullptr;
    for (const auto& e : parsed) {
      if (e.is_object() && e.contains("name") && e["name"].is_string() && e["name"] == p) {
        found = &e;
        break;
      }
    }
    // Only a JSON `true` under "ok" counts; an absent or non-boolean value gives "broken". When
    // the run itself was not ok, its status is used for every package.
    if (run.status == "ok") {
      item.status = found && found->value("ok", nlohmann::json()) == true ? "ok" : "broken";
    } else {
      item.status = run.status;
    }
    if (found && found->contains("version") && (*found)["version"].is_string()) {
      item.version = (*found)["version"].get<std::string>();
    }
    // Example: an entry {"name":"cv2","ok":false,"error":"ImportError: ..."} yields "broken" with
    // that error text. A package absent from the output gets the run's details instead.
    if (item.status == "ok") {
      item.details = "实际导入成功";
    } else if (found && found->contains("error") && (*found)["error"].is_string()) {
      item.details = (*found)["error"].get<std::string>();
    } else {
      item.details = "无法验证模块导入：" + run.details;
    }
    items.push_back(std::move(item));
  }
  co_return items;
}

async::Task<RuntimeDiagnosticItem> check_wecom(Probe probe, std::optional<fs::path> node,
                                               std::map<std::string, std::string> runtime_paths) {
  auto path = resolve_diagnostic_tool_path("wecom_cli", runtime_paths);
  if (!path) co_return missing_runtime_item("wecom_cli", "WeCom CLI");
  if (!utf8::ascii_iequals(path->extension().string(), ".cmd")) {
    co_return co_await probe_tool_version(probe, "wecom_cli", "WeCom CLI", path);
  }
  // A command-script shim is not started itself: its script runs under Node.js.
  auto item = missing_runtime_item("wecom_cli", "WeCom CLI");
  item.path = path_text(*path);
  // A bare file name has an empty parent, so the current folder is used to build the script path.
  fs::path folder = path->parent_path().empty() ? fs::path(".") : path->parent_path();
  fs::path script = folder / "node_modules/@wecom/cli/bin/wecom.js";
  // Without Node.js or the script, the item stays missing but shows the shim's path.
  if (node && is_regular_path(script)) {
    take_version_outcome(item, co_await probe.run(kProbeLimit, *node, script_version_args(script)),
                         "WeCom 未返回有效版本");
  }
  co_return item;
}

async::Task<RuntimeDiagnosticItem> check_browser(Probe probe) {
  auto browser = platform::find_browser_executable();
  if (!browser) co_return missing_runtime_item("browser", "Browser (Chrome / Edge)");
  auto item = missing_runtime_item("browser", browser->label);
  item.path = path_text(browser->path);
  item.remediation = kBrowserRemediation;
  // The browser reports its own version here; its path travels as the program and in the
  // variable, never inside a command text.
  take_version_outcome(
      item,
      co_await probe.run(kProbeLimit, browser->path, version_args(), std::nullopt,
                         std::pair<std::string, std::string>("VELMORA_DIAGNOSTICS_BROWSER",
                                                             browser->path.string())),
      "浏览器存在，但版本读取失败");
  co_return item;
}

async::Task<RuntimeDiagnosticItem> check_mcp_host(Probe probe) {
  auto host = find_shipped_resource("tormalind-mcp-host");
  if (!host) host = find_shipped_resource("tormalind-mcp-host/tormalind-mcp-host");
  if (!host) co_return missing_runtime_item("mcp_host", "MCP Host");
  auto item = missing_runtime_item("mcp_host", "MCP Host");
  item.path = path_text(*host);
  nlohmann::ordered_json request = {
      {"jsonrpc", "2.0"},
      {"id", 1},
      {"method", "initialize"},
      {"params",
       {{"protocolVersion", "2024-11-05"},
        {"capabilities", nlohmann::ordered_json::object()},
        {"clientInfo", {{"name", "diagnostics"}, {"version", "1"}}}}}};
  auto run = co_await probe.run(kProbeLimit, *host, Args(), request.dump() + "\n");
  std::optional<std::string> version;
  std::string_view rest = run.output;
  // Scans the output line by line, stripping a trailing carriage return and skipping lines that
  // are not JSON or lack an integer id of 1. It stops at the first reply with id 1, even if that
  // reply has no string version.
  while (!version && !rest.empty()) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (!doc.is_object() || !doc.contains("id") || !doc["id"].is_number_integer() ||
        doc["id"] != 1) {
      continue;
    }
    auto v =
        doc.value(nlohmann::json::json_pointer("/result/serverInfo/version"), nlohmann::json());
    if (v.is_string()) version = v.get<std::string>();
    break;
  }
  // A run that ended "ok" is still "broken" unless a version was found and `output_has_version`
  // accepts it; a run that was not ok keeps its own status.
  item.status =
      run.status == "ok" ? (version && output_has_version(*version) ? "ok" : "broken") : run.status;
  item.version = version;
  item.details = item.status == "ok" ? "MCP initialize 握手成功" : "MCP 握手未通过：" + run.details;
  co_return item;
}

async::Task<RuntimeDiagnosticItem> check_browser_mcp(Probe probe, std::optional<fs::path> node) {
  auto entry = find_shipped_resource("playwright-mcp/cli.js");
  if (!entry) co_return missing_runtime_item("playwright_mcp", "Browser MCP");
  auto item = missing_runtime_item("playwright_mcp", "Browser MCP");
  item.path = path_text(*entry);
  if (!node) {
    item.details = "Browser MCP 入口存在，但缺少 Node，无法验证模块和版本";
    co_return item;
  }
  take_version_outcome(item, co_await probe.run(kProbeLimit, *node, script_version_args(*entry)),
                       "Browser MCP 未返回有效版本");
  co_return item;
}

}  // namespace

// The base of every item: status "missing", no path or version, and the offline repair hint as
// remediation. Each check overwrites fields as it learns more.
RuntimeDiagnosticItem missing_runtime_item(std::string key, std::string name) {
  return RuntimeDiagnosticItem{std::move(key), std::move(name),  "missing",         std::nullopt,
                               std::nullopt,   "未找到可用路径", kOfflineRepairHint};
}

std::string diagnostics_time_text(UtcTime t) {
  std::string text =
      format_rfc3339(std::chrono::floor<std::chrono::seconds>(t), ZoneStyle::kOffset);
  // The whole-second text, then the shortest of 3, 6 or 9 digits that keeps every non-zero one.
  const auto whole = text.substr(0, 19);
  auto nanos = (t - std::chrono::floor<std::chrono::seconds>(t)).count();
  std::string fraction;
  if (nanos != 0) {
    // Adding 1'000'000'000 and dropping the leading 1 pads the count to nine digits; trailing zero
    // triples are then cut. Example: 120000000 ticks gives "120000000", then "120", so ".120".
    fraction = std::to_string(1'000'000'000 + nanos).substr(1);
    while (fraction.size() > 3 && fraction.ends_with("000")) fraction.resize(fraction.size() - 3);
    fraction = "." + fraction;
  }
  // The 19-character whole-second part always gets a literal "+00:00" suffix, whatever offset the
  // formatter wrote after it.
  return whole + fraction + "+00:00";
}

async::Task<RuntimeDiagnosticsReport> build_runtime_diagnostics_report(
    host::AppHandle& app, std::map<std::string, std::string> runtime_paths) {
  using namespace boost::asio::experimental::awaitable_operators;
  Probe probe{app};
  const auto node = resolve_diagnostic_tool_path("node", runtime_paths);
  const auto python = resolve_diagnostic_tool_path("python", runtime_paths);
  // The Node.js and Python paths are resolved once and shared. The six checks run concurrently,
  // and each returns only its own items.
  auto [node_item, python_items, wecom, browser, mcp_host, browser_mcp] =
      co_await (probe_tool_version(probe, "node", "Node.js", node) && check_python(probe, python) &&
                check_wecom(probe, node, runtime_paths) && check_browser(probe) &&
                check_mcp_host(probe) && check_browser_mcp(probe, node));
  // Items are appended in a fixed order, whichever check finished first: Node.js, Python and its
  // six packages, WeCom, browser, MCP host and Browser MCP, twelve in all.
  RuntimeDiagnosticsReport report;
  report.items.push_back(std::move(node_item));
  for (auto& i : python_items) report.items.push_back(std::move(i));
  report.items.push_back(std::move(wecom));
  report.items.push_back(std::move(browser));
  report.items.push_back(std::move(mcp_host));
  report.items.push_back(std::move(browser_mcp));
  report.schema_version = 1;
  report.checked_at = diagnostics_time_text(app.clock().now());
  report.platform = "linux";
  // Healthy needs every item to be "ok"; any missing or broken item, even a single package, makes
  // it false.
  report.healthy = std::all_of(report.items.begin(), report.items.end(),
                               [](const auto& i) { return i.status == "ok"; });
  co_return report;
}

async::Task<std::expected<RuntimeDiagnosticsReport, std::string>> check_runtime_diagnostics(
    host::AppHandle& app, std::shared_ptr<state::AppState> state) {
  std::map<std::string, std::string> paths;
  {
    auto settings = co_await state->settings->lock();
    paths = settings->runtime_paths;
  }
  co_return co_await build_runtime_diagnostics_report(app, std::move(paths));
}

}  // namespace vv::desktop
