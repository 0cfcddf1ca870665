/*
 * export_runtime_diagnostics copies the runtime paths and the configured credential values under
 * the settings lock, then builds a fresh report. It renders the report with
 * redacted_diagnostics_json and saves it from the blocking pool. Redaction runs in a fixed order:
 * the home folder, then exact configured values, then the generic patterns.
 */
#include "desktop/diagnostics_export.hpp"

#include <nlohmann/json.hpp>
#include <regex>

#include "codex_runtime/redaction.hpp"
#include "host/app_handle.hpp"
#include "platform/atomic_file.hpp"
#include "platform/folders.hpp"
#include "settings/settings_file.hpp"
#include "util/event_sink.hpp"
#include "util/json/record.hpp"
#include "util/percent_encoding.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vv::desktop {
namespace fs = std::filesystem;
namespace {

// Texts returned to the front end when the blocking save task throws, when the chosen location is
// unusable, and when the temporary write or the rename fails.
constexpr const char* kSaveTaskFailed = "保存任务失败";
constexpr const char* kBadLocation = "保存位置无效";
constexpr const char* kWriteFailed = "诊断报告保存失败，请检查文件权限";

const std::vector<std::regex>& credential_patterns() {
  using std::regex;
  static const std::vector<regex> patterns = {
      regex(R"((?:[a-z]:)?[/\\](?:users|home)[/\\][^/\\"'<>]+)", regex::icase),
      regex(
          R"((?:api[_-]?key|access[_-]?token|refresh[_-]?token|key|token|password|passwd|secret|authorization)["']?\s*[:=]\s*(?:"[^"\r\n]*"|'[^'\r\n]*'|(?:Bearer\s+)?[^\s,;"}]+))",
          regex::icase),
      regex(R"(\bBearer\s+[^\s,;"}]+)", regex::icase),
      regex(R"(\bsk-[A-Za-z0-9_-]{8,}\b)"),
      regex(R"(://[^/@\s]+:[^/@\s]+@)", regex::icase),
  };
  return patterns;
}

// Replaces an item's free-text details, so nothing from a probe's own output is exported; any
// status other than the three named gets the generic text.
const char* status_summary(const std::string& status) {
  if (status == "ok") return "检查通过";
  if (status == "missing") return "路径或依赖缺失";
  if (status == "timeout") return "进程检查超时";
  return "检查失败；请在本机查看详情";
}

std::optional<std::string> exported_version(const std::optional<std::string>& version) {
  if (!version) return std::nullopt;
  // Keeps only the first dotted number: git version 2.39.2 gives 2.39.2, v20.11.1 gives 20.11.1,
  // and text with no dotted number becomes null.
  static const std::regex kNumber(R"(\d+\.\d+(?:\.\d+)?(?:-[a-zA-Z0-9.]+)?)");
  std::smatch m;
  if (!std::regex_search(*version, m, kNumber)) return std::nullopt;
  return m.str();
}

std::optional<std::string> home_text() {
  auto home = platform::profile_dir();
  if (!home) return std::nullopt;
  std::string text = home->string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  if (!utf8::is_valid(text)) return std::nullopt;
  return text;
}

// The chosen location as a file path: a plain path, or a "file://" URL without a host.
std::optional<fs::path> location_path(const std::string& chosen) {
  constexpr std::string_view kFile = "file://";
  if (!chosen.starts_with(kFile)) {
    if (chosen.find("://") != std::string::npos) return std::nullopt;
    return fs::path(chosen);
  }
  std::string rest = chosen.substr(kFile.size());
  if (!rest.starts_with('/')) return std::nullopt;
  return fs::path(percent_decode(rest));
}

std::expected<bool, std::string> save_diagnostics_file(host::AppHandle& app,
                                                       const std::string& text) {
  const SaveDialogRequest request{"保存脱敏诊断报告", kDiagnosticsFileName, "JSON", "json"};
  std::optional<std::string> chosen;
  if (auto dialog = app.states().get<SaveDialog>(); dialog && dialog->choose) {
    chosen = dialog->choose(request);
  } else {
    // Nobody answers the headless shell's dialog: it counts as cancelled.
    (void)app.events().emit("shell://dialog",
                            {{"kind", "save"},
                             {"window", "main"},
                             {"args",
                              {{"title", request.title},
                               {"defaultPath", request.file_name},
                               {"filters", {{{"name", "JSON"}, {"extensions", {"json"}}}}}}}});
  }
  if (!chosen) return false;
  auto path = location_path(*chosen);
  if (!path || path->empty()) return std::unexpected(std::string(kBadLocation));
  // The temporary file sits beside the target under a fresh UUID, so the final rename stays within
  // one folder and exports running at the same time do not collide.
  const fs::path temp = path->parent_path() / (".velmora-diagnostics-" + new_uuid_v4() + ".tmp");
  if (auto written = platform::write_temp_and_rename(temp, text, *path, 0644); !written) {
    return std::unexpected(std::string(kWriteFailed));
  }
  return true;
}

}  // namespace

std::string redact_diagnostics_text(const std::string& text, const std::optional<std::string>& home,
                                    const std::vector<std::string>& secrets) {
  std::string out = text;
  if (home) {
    // The home text is replaced as given and again with backslashes turned into slashes, so a
    // Windows-style home also matches paths written with forward slashes.
    out = util::replace_all(out, *home, "[USER_HOME]");
    std::string forward = *home;
    std::replace(forward.begin(), forward.end(), '\\', '/');
    out = util::replace_all(out, forward, "[USER_HOME]");
  }
  // Exact configured values are replaced before the patterns run, because a pattern may rewrite
  // part of a secret and leave the rest unmatched.
  out = redact_configured_credentials(std::move(out), secrets);
  for (const auto& pattern : credential_patterns()) {
    out = std::regex_replace(out, pattern, "[REDACTED]");
  }
  return out;
}

std::string redact_configured_credentials(std::string text,
                                          const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) text = util::replace_all(text, secret, "[REDACTED]");
  return text;
}

std::string redacted_diagnostics_json(const RuntimeDiagnosticsReport& report,
                                      const std::optional<std::string>& home,
                                      const std::vector<std::string>& secrets) {
  RuntimeDiagnosticsReport copy = report;
  for (auto& item : copy.items) {
    if (item.path) item.path = redact_diagnostics_text(*item.path, home, secrets);
    item.version = exported_version(item.version);
    // The details are overwritten from the status alone, whatever they held.
    item.details = status_summary(item.status);
    item.remediation = redact_diagnostics_text(item.remediation, home, secrets);
  }
  // Round-trips the compact record text through ordered_json to indent it by two spaces and keep
  // the declared key order. Non-ASCII text stays as it is, and invalid UTF-8 is replaced instead
  // of throwing.
  return nlohmann::ordered_json::parse(json::to_text(copy))
      .dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<std::string> configured_credentials(const store::Settings& settings) {
  const auto doc = settings::serialize_settings(settings);
  std::vector<std::string> out;
  for (const auto& pointer : settings::settings_secret_pointers(doc)) {
    const nlohmann::json::json_pointer p(pointer);
    if (!doc.contains(p)) continue;
    const auto& v = doc.at(p);
    if (v.is_string() && codex_runtime::long_enough_to_redact(v.get_ref<const std::string&>())) {
      out.push_back(v.get<std::string>());
    }
  }
  // Longer values first, so that a value that contains another is replaced whole.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

async::Task<std::expected<bool, std::string>> export_runtime_diagnostics(
    host::AppHandle& app, std::shared_ptr<state::AppState> state) {
  std::map<std::string, std::string> paths;
  std::vector<std::string> secrets;
  {
    // Paths and secrets are copied and the lock is released before the report is built, so the
    // slow probes and the dialog never hold the settings.
    auto settings = co_await state->settings->lock();
    paths = settings->runtime_paths;
    secrets = configured_credentials(*settings);
  }
  auto report = co_await build_runtime_diagnostics_report(app, std::move(paths));
  const std::string text = redacted_diagnostics_json(report, home_text(), secrets);
  std::optional<std::expected<bool, std::string>> saved;
  // An exception from the blocking task becomes the save-task failure text; otherwise saved holds
  // the dialog outcome of true, false or an error.
  try {
    saved = co_await async::run_blocking([&] { return save_diagnostics_file(app, text); });
  } catch (const std::exception&) {
    co_return std::unexpected(std::string(kSaveTaskFailed));
  }
  co_return std::move(*saved);
}

}  // namespace vv::desktop
