/*
 * Reads a gzip-compressed tar of a repository into an in-memory map from path to content, stopping
 * at any cap in CatalogueArchiveLimits. It then finds skill folders by the paths of their SKILL.md
 * files and reads their text with repairs. install_catalogue_skill stages one folder's files on
 * the blocking pool, then parses and probes its SKILL.md. It hands the staging folder to
 * commit_staged_skill with a callback that writes the skill's rows in a transaction and adds its
 * hub lock entry. Each per-skill failure is appended to the shared CatalogueInstallReply, which
 * catalogue_install_result turns into the command's answer; catalogue_get maps fetch failures to
 * the catalogue texts.
 */
#include "skills/catalogue_archive.hpp"

#include <algorithm>
#include <memory>

#include "platform/archive_api.hpp"
#include "platform/clock.hpp"
#include "platform/file_read.hpp"
#include "skills/skill_fetch.hpp"
#include "skills/skill_folders.hpp"
#include "skills/skill_install.hpp"
#include "skills/skill_installers.hpp"
#include "skills/skill_md.hpp"
#include "skills/skill_probe.hpp"
#include "skills/skill_registration.hpp"
#include "skills/skill_rows.hpp"
#include "skills/skill_zip.hpp"
#include "store/query.hpp"
#include "util/json/record.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vv::skills {

// clang-format off
VV_JSON_SCHEMA(SkillSummary, "SkillSummary",
    json::field("dir_name", &SkillSummary::dir_name),
    json::field("name", &SkillSummary::name),
    json::field("description", &SkillSummary::description),
    json::field("version", &SkillSummary::version))

VV_JSON_SCHEMA(CatalogueInstallReply, "CatalogueInstallReply",
    json::field("installed", &CatalogueInstallReply::installed),
    json::field("skipped", &CatalogueInstallReply::skipped),
    json::field("errors", &CatalogueInstallReply::errors))
// clang-format on

namespace {

using platform::libarchive;

using Err = SkillsError;

// Owns one libarchive read handle: made when the reader is constructed and freed in its
// destructor, so every early return in read_repo_archive releases it. error() falls back to fixed
// text when the library gives no message.
struct ArchiveReader {
  archive* a = libarchive().read_new();
  ~ArchiveReader() { libarchive().read_free(a); }
  std::string error() const {
    const char* e = libarchive().error_string(a);
    return e ? e : "unknown archive error";
  }
};

}  // namespace

std::expected<CatalogueArchive, SkillsError> read_repo_archive(
    std::string_view bytes, const CatalogueArchiveLimits& limits) {
  // The library is loaded at run time; this fails first because ArchiveReader's constructor
  // already calls into it.
  if (const auto& loaded = platform::load_libarchive(); !loaded) {
    return std::unexpected(Err{"tar entry 失败：" + loaded.error()});
  }
  ArchiveReader r;
  // Only the gzip filter and the tar format are enabled, so other compressions or formats fail at
  // open or at the first header.
  libarchive().read_support_filter_gzip(r.a);
  libarchive().read_support_format_tar(r.a);
  if (libarchive().read_open_memory(r.a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return std::unexpected(Err{"tar entry 失败：" + r.error()});
  }
  CatalogueArchive out;
  uint64_t entries = 0;
  uint64_t total = 0;
  // One 64 KiB buffer is reused for the data reads of every entry.
  std::string buf(64 * 1024, '\0');
  for (;;) {
    archive_entry* e = nullptr;
    const int rc = libarchive().read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) break;
    // A header with ARCHIVE_WARN is accepted; only codes below it end the read.
    if (rc < ARCHIVE_WARN) return std::unexpected(Err{"tar entry 失败：" + r.error()});
    // The count is taken before folders are skipped, so folder entries also count toward
    // max_entries.
    if (++entries > limits.max_entries) {
      return std::unexpected(
          Err{"tar entry 失败：more than " + std::to_string(limits.max_entries) + " entries"});
    }
    const char* raw = libarchive().entry_pathname_utf8(e);
    // Falls back to the raw pathname when the entry gives no UTF-8 form.
    if (!raw) raw = libarchive().entry_pathname(e);
    if (!raw) return std::unexpected(Err{"tar path 失败：" + r.error()});
    std::string path = raw;
    // Backslashes become "/", so keys match the "/"-joined paths that every lookup builds.
    std::replace(path.begin(), path.end(), '\\', '/');
    // The prefix is taken from the first entry whose path has a slash, folders included, and later
    // roots are not checked. For example, "repo-main/skills/a" gives "repo-main/".
    if (out.root_prefix.empty()) {
      if (auto slash = path.find('/'); slash != std::string::npos) {
        out.root_prefix = path.substr(0, slash + 1);
      }
    }
    // Folders are skipped only after the prefix test, so a leading "repo-main/" folder entry still
    // sets the prefix.
    if (libarchive().entry_filetype(e) == AE_IFDIR) continue;
    // The declared size is checked up front, with negatives clamped to 0. An entry without a size
    // is bounded only by the running checks below.
    if (libarchive().entry_size_is_set(e) &&
        static_cast<uint64_t>(std::max<la_int64_t>(0, libarchive().entry_size(e))) >
            limits.max_entry_bytes) {
      return std::unexpected(Err{"读取 tar 文件失败：" + path + " exceeds " +
                                 std::to_string(limits.max_entry_bytes) + " bytes"});
    }
    std::string content;
    for (;;) {
      const la_ssize_t n = libarchive().read_data(r.a, buf.data(), buf.size());
      if (n < 0) return std::unexpected(Err{"读取 tar 文件失败：" + r.error()});
      if (n == 0) break;
      // `total` counts every expanded byte across all entries, and each cap is tested before the
      // chunk is appended.
      total += static_cast<uint64_t>(n);
      // The per-entry cap is checked again on the bytes actually read, since the header size may
      // be absent.
      if (content.size() + static_cast<uint64_t>(n) > limits.max_entry_bytes) {
        return std::unexpected(Err{"读取 tar 文件失败：" + path + " exceeds " +
                                   std::to_string(limits.max_entry_bytes) + " bytes"});
      }
      if (total > limits.max_total_bytes) {
        return std::unexpected(Err{"读取 tar 文件失败：archive expands beyond " +
                                   std::to_string(limits.max_total_bytes) + " bytes"});
      }
      // The ratio is judged only past the floor. With the defaults and a 1,000-byte download, up
      // to 1,048,576 expanded bytes pass. At 1,048,577 bytes the ratio is 1,048,577 / 1,000 =
      // 1,048, which is over 1,024, so the read fails. The max with 1 keeps an empty input from
      // dividing by zero.
      if (total > limits.ratio_floor_bytes &&
          total / std::max<uint64_t>(1, bytes.size()) > limits.max_ratio) {
        return std::unexpected(Err{"读取 tar 文件失败：archive compression ratio exceeds " +
                                   std::to_string(limits.max_ratio)});
      }
      content.append(buf.data(), static_cast<size_t>(n));
    }
    // A path that appears twice keeps the content of its later entry.
    out.files[path] = std::move(content);
  }
  // An archive with no "/" in any path is refused, because every caller builds its lookups from
  // root_prefix.
  if (out.root_prefix.empty()) return std::unexpected(Err{"tarball 根目录前缀未知"});
  return out;
}

// The rest after the prefix must end in the 8 bytes "SKILL.md", and what comes before, with
// trailing slashes removed, must be one component. With prefix "r/skills/.curated/", the path
// "r/skills/.curated/pdf/SKILL.md" gives "pdf", while "…/pdf/x/SKILL.md" gives nullopt because
// "pdf/x" has a slash. A SKILL.md placed directly under the prefix leaves an empty part and is
// rejected.
std::optional<std::string> skill_dir_of_skill_md_path(std::string_view prefix,
                                                      std::string_view path) {
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string_view rest = path.substr(prefix.size());
  if (rest.size() < 8 || !rest.ends_with("SKILL.md")) return std::nullopt;
  std::string_view dir = rest.substr(0, rest.size() - 8);
  if (dir.empty()) return std::nullopt;
  while (dir.ends_with('/')) dir.remove_suffix(1);
  if (dir.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(dir);
}

// lower_bound jumps to the first key not less than the prefix. Keys sharing a prefix are
// contiguous in the ordered map, so the loop ends at the first key that lacks it.
std::vector<std::string> skill_dirs_under(const CatalogueArchive& archive,
                                          std::string_view prefix) {
  std::vector<std::string> out;
  for (auto it = archive.files.lower_bound(std::string(prefix));
       it != archive.files.end() && it->first.starts_with(prefix); ++it) {
    if (auto dir = skill_dir_of_skill_md_path(prefix, it->first)) out.push_back(std::move(*dir));
  }
  // Sorted by byte order and de-duplicated, so the result is stable for listing and membership
  // tests.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<std::string> read_archive_text(const CatalogueArchive& archive,
                                             const std::string& path) {
  auto it = archive.files.find(path);
  if (it == archive.files.end()) return std::nullopt;
  // Ill-formed UTF-8 is replaced first, then every leading byte-order mark is stripped, however
  // many repeat.
  std::string text = utf8::to_valid(it->second);
  std::string_view v = text;
  while (v.starts_with("\xEF\xBB\xBF")) v.remove_prefix(3);
  return std::string(v);
}

// If SKILL.md does not parse, the folder name stands in as name, and description and version are
// left blank.
SkillSummary skill_summary_from_text(std::string_view text, const std::string& folder) {
  auto skill = parse_skill_md(text);
  if (!skill) return {folder, folder, "", ""};
  return {folder, skill->name, skill->description, skill->version};
}

std::vector<std::string> normalize_skill_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    // Each id is repaired to valid UTF-8 before trimming, so the trimmed view refers into `valid`,
    // which is still in scope.
    const std::string valid = utf8::to_valid(id);
    const std::string_view t = utf8::trim_white_space(valid);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

namespace {

// Writes the catalogue folder's files into the staging payload; the error entry text on failure.
std::expected<void, std::string> stage_files(const CatalogueArchive& archive,
                                             const std::string& prefix, const fs::path& payload,
                                             const std::string& id) {
  // Set only by a SKILL.md at the folder's top level; a nested one does not count.
  bool has_manifest = false;
  for (auto it = archive.files.lower_bound(prefix);
       it != archive.files.end() && it->first.starts_with(prefix); ++it) {
    const std::string rel = it->first.substr(prefix.size());
    // Any relative path containing "..", even inside a name such as "a..b", is skipped silently
    // rather than reported.
    if (rel.empty() || rel.find("..") != std::string::npos) continue;
    // Every component one plain, portable name: nothing lands outside the staging folder.
    auto safe = safe_zip_path(rel);
    // A path that safe_zip_path would rewrite is left out entirely instead of being written under
    // the rewritten name.
    if (!safe || *safe != rel) continue;
    if (rel == "SKILL.md") has_manifest = true;
    const fs::path target = payload / rel;
    std::error_code ec;
    // Parent folders are created per file, because the map holds only file entries.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(id + ": 创建目录失败：" + ec.message());
    if (auto w = write_private_file(target, it->second); !w) {
      return std::unexpected(id + ": 写入 " + rel + " 失败：" + w.error().text());
    }
  }
  // Checked after copying, so a folder without a top-level SKILL.md fails even when its other
  // files were written.
  if (!has_manifest) return std::unexpected(id + ": 技能目录 '" + id + "' 缺少 SKILL.md");
  return {};
}

}  // namespace

async::Task<void> install_catalogue_skill(state::AppState state, const CatalogueArchive& archive,
                                          const std::vector<std::string>& members,
                                          std::string_view skip_suffix, CatalogueSkill skill,
                                          CatalogueInstallReply& out) {
  const std::string& id = skill.id;
  // Membership is tested against the exact folder list; an id outside it becomes "id + suffix" in
  // `skipped` and nothing is fetched or written.
  if (std::find(members.begin(), members.end(), id) == members.end()) {
    out.skipped.push_back(id + std::string(skip_suffix));
    co_return;
  }
  // The root is resolved before the blocking work. The lambda captures it, `id`, `archive` and
  // `skill` by reference, and they outlive it because the coroutine waits for it.
  const fs::path root = command_skills_root();
  struct Staged {
    StagingDir staging;
    std::string text;
  };
  auto staged = co_await async::run_blocking([&]() -> std::expected<Staged, std::string> {
    if (auto dirs = ensure_skill_dirs(root); !dirs) {
      return std::unexpected(id + ": 创建临时目录失败：" + dirs.error().text());
    }
    auto staging = create_install_staging(root);
    if (!staging) return std::unexpected(id + ": 创建临时目录失败：" + staging.error().text());
    if (auto files = stage_files(archive, skill.folder_prefix, staging->payload, id); !files) {
      return std::unexpected(files.error());
    }
    auto text = platform::read_file(staging->payload / "SKILL.md");
    if (!text) return std::unexpected(id + ": 读取 SKILL.md 失败：" + text.error().text());
    // The staged SKILL.md must already be valid UTF-8; unlike read_archive_text, no repair is made
    // here.
    if (!utf8::is_valid(*text)) {
      return std::unexpected(id + ": 读取 SKILL.md 失败：stream did not contain valid UTF-8");
    }
    return Staged{std::move(*staging), std::move(*text)};
  });
  if (!staged) {
    out.errors.push_back(staged.error());
    co_return;
  }
  auto parsed = parse_skill_md(staged->text);
  if (!parsed) {
    out.errors.push_back(id + ": 解析 SKILL.md 失败：" + parsed.error().text());
    co_return;
  }
  const Skill& md = *parsed;
  // Runtime compatibility is reported before the name check, so a skill that fails both shows only
  // its probe issues.
  const auto report = probe_skill_runtime(md);
  if (!report.compatible) {
    out.errors.push_back(id + " (" + md.name + "): " + util::join(report.issues, "; "));
    co_return;
  }
  // A name of "unnamed" is refused just as an empty one is.
  if (md.name.empty() || md.name == "unnamed") {
    out.errors.push_back(id + " (" + md.name + "): SKILL.md must declare a name");
    co_return;
  }
  // The install folder comes from the declared name, not the catalogue id, so two ids declaring
  // one name target the same destination.
  const std::string folder = sanitize_folder_name(md.name);
  if (auto safe = safe_zip_path(folder); !safe || *safe != folder) {
    out.errors.push_back(id + " (" + md.name + "): Invalid skill id: " + folder);
    co_return;
  }
  const fs::path dest = root / "installed" / folder;
  const auto meta = installed_skill_meta(skill.source, skill.source_url, std::nullopt);
  // Run by commit_staged_skill. The rows go in one transaction, and add_to_hub_lock's result is
  // discarded, so a lock-file failure does not fail the install.
  Registration reg = [&](store::Connection& conn) -> std::expected<void, SkillsError> {
    auto done = store::with_transaction(conn, [&] {
      return register_installed_skill(conn, folder, md.name, md.description, meta, skill.source);
    });
    if (!done) return std::unexpected(Err{done.error().text()});
    (void)add_to_hub_lock(root, folder);
    return {};
  };
  auto commit = commit_staged_skill(state, staged->staging, dest, reg);
  auto committed = co_await std::move(commit);
  // The staging handle is replaced with an empty one on the blocking pool, so releasing it happens
  // off the awaiting thread whether or not the commit succeeded.
  co_await async::run_blocking([&] { staged->staging = StagingDir(); });
  if (!committed) {
    out.errors.push_back(id + " (" + md.name + "): " + committed.error().text());
    co_return;
  }
  log::info("ondrelle_tormalind_lib::commands::config::openai_skills",
            "Installed catalogue skill '" + md.name + "' (" + skill.source + ")");
  out.installed.push_back(skill_info_of(md, "", std::nullopt, std::nullopt));
  // The change event is sent once per skill installed.
  emit_skills_changed(state.app_handle);
}

// For example, one install with two errors yields a value that still carries the errors. No
// installs with only skips yields the fixed "no skill installed" text. An entirely empty reply,
// where nothing was wanted, is also a value.
std::expected<CatalogueInstallReply, SkillsError> catalogue_install_result(
    CatalogueInstallReply reply) {
  if (!reply.installed.empty()) return reply;
  if (!reply.errors.empty()) return std::unexpected(Err{util::join(reply.errors, "\n")});
  if (!reply.skipped.empty()) return std::unexpected(Err{"未安装任何技能：所选技能目录无效"});
  return reply;
}

async::Task<std::expected<net::HttpResponse, SkillsError>> catalogue_get(
    net::HttpClient& http, platform::Clock& clock, std::string url,
    std::chrono::milliseconds timeout, uint64_t body_cap, std::string read_failure) {
  // Non-2xx statuses are not failures here, so each caller checks the status itself; the body is
  // capped at body_cap.
  FetchRequest req{url,
                   {{"User-Agent", "Velmora-Vido/1.0"}, {"Accept", "application/json"}},
                   timeout,
                   body_cap,
                   {}};
  RetryPolicy policy{3, false, {}};
  auto getting = fetch_with_retries(http, clock, std::move(req), std::move(policy));
  auto got = co_await std::move(getting);
  if (!got) {
    // Each fetch failure kind gets its own prefix. A body that is too large reports the cap rather
    // than the library text.
    switch (got.error().kind) {
      case FetchFailure::Kind::kConnect:
        co_return std::unexpected(Err{"网络请求失败：" + got.error().text});
      case FetchFailure::Kind::kBody:
        co_return std::unexpected(Err{read_failure + got.error().text});
      case FetchFailure::Kind::kTooLarge:
        co_return std::unexpected(
            Err{read_failure + "body exceeds " + std::to_string(body_cap) + " bytes"});
    }
  }
  co_return std::move(*got);
}

}  // namespace vv::skills
