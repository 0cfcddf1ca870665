// `get_debug_report`: one JSON snapshot of the installation for troubleshooting: platform,
// provider and model, workspace, policy, a summary of the settings in which credentials
// appear only as "configured" flags, the system dependency checks, the fixed list of agent
// tools, the 20 newest audit rows with the failed calls among them, and the last 50 lines of
// the plain-text log.
//
// The settings lock is held only to copy what the report shows; the dependency probes run
// after it is released (they start child processes), then the database lock is held for the
// one audit read, then the log is read with no lock held: never two locks at once. Every
// configured credential value that still turns up in a text of the report (a log line, an
// audit summary, a probe's output) reads "[REDACTED]". The report never fails: a part that
// cannot be read is empty (the audit rows) or says so (the log tail). A body on the
// application's runtime.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "chat/chat_error.hpp"
#include "chat/debug_records.hpp"
#include "state/app_state.hpp"
#include "store/settings/settings.hpp"

namespace vv::host {
class AppHandle;
}

namespace vv::chat {

inline constexpr std::int64_t kReportAuditRows = 20;
inline constexpr std::uint64_t kReportLogLines = 50;

// The fixed list of agent tools the report names, in its order.
std::vector<std::string> debug_available_tools();

DebugSystemInfo debug_system_info(const store::Settings& settings);
DebugSettingsSummary debug_settings_summary(const store::Settings& settings);

// "[tool] action - summary" for each failed row, in the rows' order; a row without a result
// summary says "(no detail)".
std::vector<std::string> recent_error_lines(const std::vector<store::AuditEntry>& rows);

[[nodiscard]] async::Task<ChatResult<DebugReport>> get_debug_report(
    host::AppHandle& app, std::shared_ptr<state::AppState> state);

}  // namespace vv::chat
