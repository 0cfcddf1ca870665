/*
 * Records an installed skill both in the database and on disk. register_installed_skill_md runs
 * the whole sequence inside BEGIN IMMEDIATE: it prepares the folders, parses the SKILL.md and
 * derives the folder id from the declared name. It then writes the skills and skill_usage rows
 * through register_installed_skill, using the record from installed_skill_meta, writes
 * installed/<id>/SKILL.md, adds catalogue sources to the hub lock list, and commits. Every failure
 * before the commit goes through one rollback helper.
 */
#include "skills/skill_registration.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/file_read.hpp"
#include "skills/skill_folders.hpp"
#include "skills/skill_md.hpp"
#include "skills/skill_rows.hpp"
#include "store/query.hpp"

namespace vv::skills {

store::SkillConfigMeta installed_skill_meta(std::string source,
                                            std::optional<std::string> source_url,
                                            std::optional<std::string> session_id) {
  store::SkillConfigMeta meta;
  meta.lifecycle = "installed";
  meta.locked = true;
  meta.pinned = false;
  meta.source = std::move(source);
  meta.source_url = std::move(source_url);
  meta.installed_from_session_id = std::move(session_id);
  return meta;
}

store::StoreResult<void> register_installed_skill(store::Connection& conn, std::string_view id,
                                                  std::string_view name,
                                                  std::string_view description,
                                                  const store::SkillConfigMeta& meta,
                                                  std::string_view created_by) {
  // The config here is always a full record, never "{}", so it replaces any stored config.
  // created_by only reaches a newly made usage row.
  if (auto up = upsert_skill(conn, id, name, description, kSkillIcon, write_skill_meta(meta));
      !up) {
    return up;
  }
  return ensure_skill_usage_row(conn, id, std::string(created_by));
}

bool is_hub_source(std::string_view source) {
  return source == "clawhub" || source == "openai-curated" || source == "claude-plugins-official";
}

std::expected<void, SkillsError> add_to_hub_lock(const std::filesystem::path& root,
                                                 std::string_view folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(root / ".hub", ec);
  if (ec) return std::unexpected(SkillsError{ec.message()});
  const fs::path file = root / ".hub" / "lock.json";
  std::vector<std::string> names;
  // symlink_status checks for the entry without following a link. When that check itself fails,
  // the list starts empty and the file is rewritten.
  if (fs::symlink_status(file, ec).type() != fs::file_type::not_found && !ec) {
    auto text = platform::read_file(file);
    if (!text) return std::unexpected(SkillsError{"cannot read " + file.string()});
    // With exceptions disabled, malformed text gives a value that is not an array. An array
    // holding any non-string is ignored whole, so the list starts empty.
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_array() && std::ranges::all_of(doc, [](const auto& v) { return v.is_string(); })) {
      for (const auto& v : doc) names.push_back(v.get<std::string>());
    }
  }
  // A name already present means nothing is written.
  if (std::ranges::find(names, folder) != names.end()) return {};
  names.emplace_back(folder);
  // Written by hand, one name per line with a two-space indent, each escaped by json dump:
  // ["a","b"] becomes "[\n  \"a\",\n  \"b\"\n]".
  std::string out = "[\n";
  for (size_t i = 0; i < names.size(); ++i) {
    out += "  " + nlohmann::json(names[i]).dump();
    out += i + 1 < names.size() ? ",\n" : "\n";
  }
  out += "]";
  return write_private_file(file, out);
}

std::expected<void, SkillsError> register_installed_skill_md(
    store::Connection& conn, const std::filesystem::path& root, std::string_view content,
    std::string_view source, const std::optional<std::string>& source_url) {
  // IMMEDIATE takes the write lock at the start, so no other writer can slip in between the reads
  // and writes below.
  if (auto begun = store::execute(conn, "BEGIN IMMEDIATE"); !begun) {
    return std::unexpected(SkillsError{begun.error().text()});
  }
  // The rollback's own result is ignored, so the caller sees the original failure.
  auto fail = [&](std::string text) -> std::expected<void, SkillsError> {
    (void)store::execute(conn, "ROLLBACK");
    return std::unexpected(SkillsError{std::move(text)});
  };
  if (auto dirs = ensure_skill_dirs(root); !dirs) return fail(dirs.error().text());
  auto skill = parse_skill_md(content);
  if (!skill) return fail("parse SKILL.md");
  // "unnamed" is what fill_skill_fields gives for a missing or non-string name, so both are
  // rejected.
  if (skill->name.empty() || skill->name == "unnamed") {
    return fail("SKILL.md must declare a name");
  }
  // For example, "My Skill" becomes the id and folder "my_skill".
  const std::string id = sanitize_folder_name(skill->name);
  if (auto plain = check_plain_component(id); !plain) return fail(plain.error().text());
  const auto meta = installed_skill_meta(std::string(source), source_url, std::nullopt);
  // The source tag is also stored as the usage row's created_by.
  if (auto rows = register_installed_skill(conn, id, skill->name, skill->description, meta, source);
      !rows) {
    return fail(rows.error().text());
  }
  const std::filesystem::path dir = root / "installed" / id;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  if (auto w = write_private_file(dir / "SKILL.md", content); !w) return fail(w.error().text());
  // The lock result is discarded, so a failure in the lock list does not stop the commit.
  if (is_hub_source(source)) (void)add_to_hub_lock(root, id);
  if (auto committed = store::execute(conn, "COMMIT"); !committed) {
    return fail(committed.error().text());
  }
  return {};
}

}  // namespace vv::skills
