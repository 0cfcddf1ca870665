/*
 * Works out which copy of the WeCom command-line tool runs and whether it has its own local
 * authorisation, then turns that into Chinese diagnostic lines. `probe_wecom_cli` runs "--version"
 * on each entry of `wecom_cli_candidates` in turn through `run_cli_with_limit`, and the first one
 * that exits with 0 is chosen. It then asks that copy "auth show" with two status flags, reading
 * each answer with `auth_state_of`. When neither answer names a state, the probe looks for
 * non-empty credential files in `wecom_cli_config_dir`. `wecom_cli_diagnostics` maps the probe's
 * state to the lines shown.
 */
#include "tools/wecom_cli.hpp"

#include <cstdlib>

#include "desktop/runtime_probes.hpp"
#include "platform/folders.hpp"
#include "platform/runtime_tools.hpp"
#include "util/utf8.hpp"

namespace vv::tools {
namespace {

namespace fs = std::filesystem;

constexpr auto kVersionLimit = std::chrono::seconds(60);
constexpr auto kAuthLimit = std::chrono::seconds(20);

std::string clean(std::string_view raw) {
  return std::string(utf8::trim_white_space(utf8::to_valid(raw)));
}

// The state an authorisation query's output names, if any.
std::optional<WecomCliAuthState> auth_state_of(const CliRun& run) {
  // Stdout and stderr are searched together and lower-cased, so "Authorized" on either stream
  // counts. Each line is trimmed and must equal the word exactly, so a line such as "not
  // authorized" matches neither word.
  const std::string text = utf8::ascii_lower(run.out + "\n" + run.err);
  bool unauthorized = false;
  std::string_view rest = text;
  while (true) {
    const auto nl = rest.find('\n');
    const auto line = utf8::trim_white_space(rest.substr(0, nl));
    // An "authorized" line wins even when an "unauthorized" line came before it, because that
    // earlier line only sets a flag.
    if (line == "authorized") return WecomCliAuthState::kAuthorized;
    if (line == "unauthorized") unauthorized = true;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (unauthorized) return WecomCliAuthState::kNotInitialized;
  // Nothing is returned when neither word appears. The probe then tries the next flag, and after
  // the last one it falls back to the credential files.
  return std::nullopt;
}

bool non_empty_file(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
  // A size error counts as empty, as does a folder or a missing path (rejected by the
  // `is_regular_file` check above).
  const auto size = fs::file_size(p, ec);
  return !ec && size > 0;
}

}  // namespace

std::vector<WecomCliCandidate> wecom_cli_candidates() {
  std::vector<WecomCliCandidate> out;
  // The shipped copy is listed only when the platform finds one, so the list has two or three
  // entries in this order.
  if (auto bundled = platform::bundled_runtime_executable("wecom_cli")) {
    out.push_back({bundled->string(), {}, "Tormalind bundled WeCom CLI"});
  }
  out.push_back({"wecom-cli", {}, "installed wecom-cli"});
  out.push_back({"npx", {"-y", "@wecom/cli"}, "@wecom/cli via npx"});
  return out;
}

async::Task<std::expected<CliRun, std::string>> run_cli_with_limit(
    async::Runtime& runtime, platform::Clock& clock, const WecomCliCandidate& candidate,
    std::vector<std::string> extra, std::chrono::seconds limit) {
  desktop::ProbeRequest request;
  request.time_limit = limit;
  request.program = candidate.program;
  request.args = candidate.args;
  // The extra arguments go after the candidate's own ones, so the npx candidate runs "npx -y
  // @wecom/cli --version".
  request.args.insert(request.args.end(), extra.begin(), extra.end());
  auto running = desktop::run_captured(runtime, clock, std::move(request));
  auto run = co_await std::move(running);
  using Kind = desktop::CapturedRun::Kind;
  switch (run.kind) {
    case Kind::kNotStarted:
    case Kind::kStreamFailed:
      co_return std::unexpected("Failed to start " + candidate.source + ": " + run.error.message());
    case Kind::kTimedOut:
      co_return std::unexpected("Timed out while running " + candidate.source + ".");
    case Kind::kExited:
      break;
  }
  // The exit code is passed on even when it is not zero; deciding what a failing exit means is
  // left to the caller.
  co_return CliRun{run.exit_code, clean(run.out), clean(run.err)};
}

fs::path wecom_cli_config_dir() {
  if (const char* dir = std::getenv("WECOM_CLI_CONFIG_DIR"); dir && *dir) return fs::path(dir);
  if (auto home = platform::profile_dir()) return *home / ".config" / "wecom";
  return fs::path(".") / ".config" / "wecom";
}

async::Task<WecomCliProbe> probe_wecom_cli(async::Runtime& runtime, platform::Clock& clock) {
  std::vector<std::string> failures;
  std::optional<WecomCliCandidate> chosen;
  std::optional<std::string> version;
  for (const auto& candidate : wecom_cli_candidates()) {
    auto running = run_cli_with_limit(runtime, clock, candidate, {"--version"}, kVersionLimit);
    auto run = co_await std::move(running);
    if (!run) {
      failures.push_back(run.error());
      continue;
    }
    // An empty `exit_code` (the child was ended by a signal) also compares unequal to 0, so such a
    // run counts as a failure.
    if (run->exit_code != 0) {
      // The failure text uses stderr when it has text and stdout otherwise; an empty text is kept
      // here but skipped when the details are joined.
      failures.push_back(run->err.empty() ? run->out : run->err);
      continue;
    }
    chosen = candidate;
    if (!run->out.empty()) {
      version = run->out;
    } else if (!run->err.empty()) {
      version = run->err;
    }
    break;
  }
  // No candidate worked: the non-empty failure texts are joined with "; ", and "wecom-cli" is
  // reported as the source.
  if (!chosen) {
    std::string detail;
    for (const auto& f : failures) {
      if (f.empty()) continue;
      if (!detail.empty()) detail += "; ";
      detail += f;
    }
    co_return WecomCliProbe{"wecom-cli", std::nullopt, detail, WecomCliAuthState::kUnavailable};
  }

  std::optional<WecomCliAuthState> state;
  for (const char* flag : {"--status", "--auth-status"}) {
    auto running = run_cli_with_limit(runtime, clock, *chosen, {"auth", "show", flag}, kAuthLimit);
    auto run = co_await std::move(running);
    // A run that cannot start or times out is skipped. A run that exits with a non-zero code is
    // still read, since only its text matters here.
    if (!run) continue;
    state = auth_state_of(*run);
    if (state) break;
  }
  if (!state) {
    const fs::path dir = wecom_cli_config_dir();
    // Either file being present and non-empty is enough; a missing config folder gives
    // kNotInitialized.
    state = non_empty_file(dir / "credentials.enc") || non_empty_file(dir / "bot.enc")
                ? WecomCliAuthState::kLegacyCredentials
                : WecomCliAuthState::kNotInitialized;
  }
  co_return WecomCliProbe{chosen->source, version, std::nullopt, *state};
}

std::vector<std::string> wecom_cli_diagnostics(const WecomCliProbe& probe) {
  const std::string version = probe.version.value_or("版本未知");
  switch (probe.state) {
    case WecomCliAuthState::kAuthorized:
      return {"企业微信官方 CLI 可用（" + version + "，来源：" + probe.source + "）。",
              "已通过官方 auth show 状态检查，确认本机凭据已完成初始化。",
              "Agent 可以通过 CLI 桥调用已授权的通讯录、文档、会议、消息、日程和待办能力。"};
    case WecomCliAuthState::kNotInitialized:
      return {"企业微信官方 CLI 可用（" + version + "，来源：" + probe.source +
                  "），但未检测到有效的本机初始化状态。",
              "新版 CLI 请运行 wecom-cli auth init；旧版 CLI 请运行 wecom-cli "
              "init。完成后重新点击“测试连接”。",
              "Ondrelle中的 IM Bot ID / Secret 与官方 CLI 本机授权是两套独立状态，不会互相覆盖。"};
    case WecomCliAuthState::kLegacyCredentials:
      return {"企业微信官方 CLI 可用（" + version + "，来源：" + probe.source + "）。",
              "检测到旧版 CLI 的本机加密凭据，已完成初始化（配置目录：" +
                  utf8::to_valid(wecom_cli_config_dir().string()) + "）。",
              "旧版 CLI 没有 auth show "
              "状态接口；这里只确认本机凭据存在，具体业务权限会在首次调用对应能力时校验。"};
    case WecomCliAuthState::kUnavailable:
      break;
  }
  // The unavailable case always gives two lines. The second one is empty when the probe has no
  // detail.
  return {
      "无法启动企业微信官方 CLI。请确认本机已安装 Node.js，并且 wecom-cli 或 npm/npx 在 PATH 中。",
      probe.detail.value_or("")};
}

}  // namespace vv::tools
