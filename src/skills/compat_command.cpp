/*
 * Judges whether a SKILL.md would work on this machine without installing it. An http(s) source is
 * downloaded through guarded_get under the SKILL.md size cap and made into valid UTF-8. A local
 * path is read on a blocking thread and refused if it is not valid UTF-8. Either text is then
 * parsed, and the report comes from probe_skill_runtime.
 */
#include "skills/compat_command.hpp"

#include "async/task.hpp"
#include "platform/file_read.hpp"
#include "skills/install_command.hpp"
#include "skills/skill_download.hpp"
#include "skills/skill_md.hpp"
#include "skills/skill_probe.hpp"
#include "util/utf8.hpp"

namespace vv::skills {
namespace {

// The whole file as UTF-8 text, or the system's or decoder's error text.
std::expected<std::string, std::string> read_utf8_file(const std::string& path) {
  // Local files with invalid UTF-8 are refused, while downloaded text is repaired instead.
  auto text = platform::read_file(path);
  if (!text) return std::unexpected(text.error().reason);
  if (!utf8::is_valid(*text)) return std::unexpected("stream did not contain valid UTF-8");
  return std::move(*text);
}

}  // namespace

async::Task<std::expected<SkillCompatReport, SkillsError>> check_skill_compat(
    std::shared_ptr<net::HttpClient> http, std::string source) {
  using Err = SkillsError;
  std::string text;
  if (source.starts_with("http://") || source.starts_with("https://")) {
    auto fetch = guarded_get(*http, source, std::chrono::seconds(15), kMaxSkillMdDownloadBytes);
    auto got = co_await std::move(fetch);
    if (!got) {
      // Blocked and too-large failures have their own texts; a transport failure falls through to
      // the generic download message.
      switch (got.error().kind) {
        case DownloadFailure::Kind::kBlocked:
          co_return std::unexpected(Err{"Blocked URL: '" + got.error().url + "'"});
        case DownloadFailure::Kind::kTooLarge:
          co_return std::unexpected(
              Err{"SKILL.md exceeds " + std::to_string(kMaxSkillMdDownloadBytes) + " bytes"});
        case DownloadFailure::Kind::kTransport:
          break;
      }
      co_return std::unexpected(Err{"Download failed: " + got.error().text});
    }
    // Any status outside 200–299 fails, whatever the body contains.
    if (got->status < 200 || got->status > 299) {
      co_return std::unexpected(
          Err{"HTTP " + net::status_text(got->status) + " when fetching: " + source});
    }
    text = utf8::to_valid(got->body);
  } else {
    // The lambda takes source by reference, which holds because the read is awaited right here.
    auto read = co_await async::run_blocking([&] { return read_utf8_file(source); });
    if (!read) co_return std::unexpected(Err{"Failed to read '" + source + "': " + read.error()});
    text = std::move(*read);
  }
  // A parse failure is reported with the parser's own error text; a parsed skill always yields a
  // report.
  auto skill = parse_skill_md(text);
  if (!skill) co_return std::unexpected(Err{"Failed to parse SKILL.md: " + skill.error().text()});
  co_return probe_skill_runtime(*skill);
}

}  // namespace vv::skills
