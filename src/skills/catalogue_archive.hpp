// The public skill catalogues' shared pieces: a repository's gzip-compressed tar read into
// memory under caps, finding skill folders among its paths, the preview of a SKILL.md, and the
// per-skill install of a catalogue folder through the one installation path.
//
// Reading is pure and blocking (call it on the blocking pool); the install takes the main
// connection's lock only for its swap and registration (skill_install.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/task.hpp"
#include "net/http_client.hpp"
#include "skills/skill_info.hpp"
#include "skills/skills_error.hpp"
#include "state/app_state.hpp"
#include "util/json/record_fwd.hpp"

namespace vv::skills {

inline constexpr std::string_view kArchiveHost = "https://codeload.github.com";
inline constexpr std::string_view kRawHost = "https://raw.githubusercontent.com";
inline constexpr std::string_view kWebHost = "https://github.com";

// Caps of a repository archive, like those of a skill zip.
struct CatalogueArchiveLimits {
  uint64_t max_download_bytes = 134'217'728;
  uint64_t max_entries = 50'000;
  uint64_t max_entry_bytes = 67'108'864;
  uint64_t max_total_bytes = 536'870'912;
  // Expanded bytes per compressed byte, judged once more than `ratio_floor_bytes` have
  // expanded.
  uint64_t max_ratio = 1024;
  uint64_t ratio_floor_bytes = 1'048'576;
};

struct CatalogueArchive {
  std::string root_prefix;                   // first path component + "/"
  std::map<std::string, std::string> files;  // every non-folder entry by path ("\" as "/")
};

[[nodiscard]] std::expected<CatalogueArchive, SkillsError> read_repo_archive(
    std::string_view bytes, const CatalogueArchiveLimits& limits = {});

// The folder directly under `prefix` whose SKILL.md this path is (the test is on the ending).
std::optional<std::string> skill_dir_of_skill_md_path(std::string_view prefix,
                                                      std::string_view path);
// Every such folder of the archive, sorted by bytes, without duplicates.
std::vector<std::string> skill_dirs_under(const CatalogueArchive& archive, std::string_view prefix);
// The file decoded as UTF-8 (ill-formed sequences replaced), leading byte-order marks removed.
std::optional<std::string> read_archive_text(const CatalogueArchive& archive,
                                             const std::string& path);

struct SkillSummary {
  std::string dir_name;
  std::string name;
  std::string description;
  std::string version;
};
VV_JSON_RECORD(SkillSummary);

SkillSummary skill_summary_from_text(std::string_view text, const std::string& folder);

// Trimmed, blank ones dropped, order and duplicates kept.
std::vector<std::string> normalize_skill_ids(const std::vector<std::string>& ids);

struct CatalogueInstallReply {
  std::vector<SkillInfo> installed;
  std::vector<std::string> skipped;
  std::vector<std::string> errors;
};
VV_JSON_RECORD(CatalogueInstallReply);

// One catalogue skill: `id` must be in `members`, its files (every path under `folder_prefix`,
// no ".." and no unsafe component) are written into a fresh staging folder, checked, probed and
// swapped into installed/<folder of its name> with its rows and hub lock entry. Failures become
// entries of `out`; nothing is thrown.
struct CatalogueSkill {
  std::string id;
  std::string folder_prefix;
  std::string source;
  std::string source_url;
};
[[nodiscard]] async::Task<void> install_catalogue_skill(
    state::AppState state, const CatalogueArchive& archive, const std::vector<std::string>& members,
    std::string_view skip_suffix, CatalogueSkill skill, CatalogueInstallReply& out);

// The end of an install over several skills: a value when something was installed or nothing
// was wanted, else the errors joined by line feeds, else "未安装任何技能：所选技能目录无效".
[[nodiscard]] std::expected<CatalogueInstallReply, SkillsError> catalogue_install_result(
    CatalogueInstallReply reply);

// GET with "Accept: application/json" and the skill User-Agent, retried at 1, 2, 4 s on the
// application clock while the status is not final; the last answer, or the failure text
// ("网络请求失败：" + error, or `read_failure` + error when the body failed).
[[nodiscard]] async::Task<std::expected<net::HttpResponse, SkillsError>> catalogue_get(
    net::HttpClient& http, platform::Clock& clock, std::string url,
    std::chrono::milliseconds timeout, uint64_t body_cap, std::string read_failure);

}  // namespace vv::skills
