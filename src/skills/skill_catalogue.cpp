/*
 * Builds the skill catalogue by scanning folders under the skills root. load_skills first prepares
 * the root: a new root gets the built-in skills, the lifecycle folders are ensured, the migration
 * runs and the creative skill is refreshed. It then scans the root and its installed, .draft and
 * learned folders, in that order, into the loader's map keyed by folder name. A later folder's
 * skill therefore replaces an earlier one with the same id. load_skill_list and
 * build_skill_catalog build a fresh loader on each call, and the catalogue adds each skill's
 * market provenance file.
 */
#include "skills/skill_catalogue.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "platform/file_read.hpp"
#include "skills/skill_folders.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vv::skills {
namespace {

// Tool names the loader recognises; a skill that declares any other name still loads, and only a
// warning is logged.
constexpr std::array<std::string_view, 34> kKnownTools = {"ssh",
                                                          "pdf",
                                                          "wmi",
                                                          "uia",
                                                          "com",
                                                          "shell",
                                                          "email",
                                                          "office",
                                                          "browser",
                                                          "code_run",
                                                          "call_zir",
                                                          "pool_org",
                                                          "file_read",
                                                          "file_edit",
                                                          "file_diff",
                                                          "file_list",
                                                          "web_fetch",
                                                          "plan_todo",
                                                          "call_fish",
                                                          "pool_chat",
                                                          "file_write",
                                                          "web_search",
                                                          "skill_list",
                                                          "com_invoke",
                                                          "file_search",
                                                          "app_control",
                                                          "memory_store",
                                                          "skill_search",
                                                          "computer_use",
                                                          "vision_context",
                                                          "screen_capture",
                                                          "process_control",
                                                          "im_send_message",
                                                          "powershell_query"};

// Matches `folder` as a whole path component with either separator. The test runs over the full
// file path, root included, so a matching component anywhere above the skill counts too.
bool path_has(std::string_view path, std::string_view folder) {
  const std::string a = "/" + std::string(folder) + "/";
  const std::string b = "\\" + std::string(folder) + "\\";
  return path.find(a) != std::string_view::npos || path.find(b) != std::string_view::npos;
}

// Stops at the first failure, which can leave a partly populated root; create_directory on an
// existing folder is not an error.
std::expected<void, SkillsError> write_new_root(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(SkillsError{ec.message()});
  for (size_t i = 0; i < kBuiltinSkillIds.size(); ++i) {
    const fs::path dir = root / kBuiltinSkillIds[i];
    fs::create_directory(dir, ec);
    if (ec) return std::unexpected(SkillsError{ec.message()});
    if (auto w = write_private_file(dir / "SKILL.md", builtin_skill_text(i)); !w) return w;
  }
  return {};
}

// A file that is missing, unreadable or lacks the version "2.3" line is overwritten with the fixed
// text, including any local edits.
std::expected<void, SkillsError> refresh_creative_skill(const fs::path& root) {
  const fs::path dir = root / kCreativeSkillId;
  if (auto text = platform::read_file(dir / "SKILL.md");
      text && text->find("version: \"2.3\"") != std::string::npos) {
    return {};
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(SkillsError{ec.message()});
  return write_private_file(dir / "SKILL.md", creative_skill_text());
}

void scan_source(const fs::path& folder, std::map<std::string, Skill>& out) {
  std::error_code ec;
  // A missing source folder, or one whose status cannot be read, is skipped silently; only
  // failures to open the folder are logged.
  if (fs::status(folder, ec).type() == fs::file_type::not_found || ec) return;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    log::warn(kLoaderTarget, "Failed to read skill root " + folder.string() + ": " + ec.message());
    return;
  }
  // An iteration error ends the scan of this folder and keeps the skills already read.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // Only subfolders that hold a SKILL.md count. Plain files are ignored, and read or parse
    // failures are logged and skipped.
    if (!it->is_directory(entry_ec) || entry_ec) continue;
    const fs::path file = it->path() / "SKILL.md";
    if (!fs::exists(file, entry_ec)) continue;
    auto bytes = platform::read_file(file);
    if (!bytes) {
      log::warn(kLoaderTarget,
                "Failed to load skill from " + file.string() + ": Failed to read " + file.string());
      continue;
    }
    std::string_view raw = *bytes;
    if (raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
    auto fm = parse_front_matter(utf8::to_valid(raw));
    if (!fm) {
      log::warn(kLoaderTarget,
                "Failed to load skill from " + file.string() + ": " + fm.error().text());
      continue;
    }
    Skill skill;
    fill_skill_fields(skill, *fm);
    const std::string path_text = file.string();
    const std::string folder_name = it->path().filename().string();
    // Source goes by path: registry first, then workspace, then the built-in names, and otherwise
    // installed.
    if (path_has(path_text, "registry")) {
      skill.source = "registry";
    } else if (path_has(path_text, "workspace")) {
      skill.source = "workspace";
    } else if (is_builtin_skill_id(folder_name) || folder_name == kCreativeSkillId) {
      skill.source = "builtin";
    } else {
      skill.source = "installed";
    }
    if (auto unknown = unknown_tools(skill.tools); !unknown.empty()) {
      log::warn(kLoaderTarget,
                "Skill " + path_text + " declares unknown tools: " + quoted_name_list(unknown));
    }
    // The id is the folder name. A name that is not valid UTF-8 becomes "unnamed", so several such
    // folders collapse into one map entry, the last one scanned.
    skill.id = utf8::is_valid(folder_name) ? folder_name : "unnamed";
    // Lifecycle checks .draft first, then learned, installed and .archive; a skill directly in the
    // root is builtin or installed by its name.
    if (path_has(path_text, ".draft")) {
      skill.lifecycle = "draft";
    } else if (path_has(path_text, "learned")) {
      skill.lifecycle = "learned";
    } else if (path_has(path_text, "installed")) {
      skill.lifecycle = "installed";
    } else if (path_has(path_text, ".archive")) {
      skill.lifecycle = "archived";
    } else {
      skill.lifecycle = is_builtin_skill_id(folder_name) ? "builtin" : "installed";
    }
    skill.path = it->path();
    // Only installed and built-in skills start enabled; drafts, learned and archived skills do
    // not.
    skill.enabled = skill.lifecycle == "installed" || skill.lifecycle == "builtin";
    log::info(kLoaderTarget, "Loaded skill: " + skill.name + " (" + skill.lifecycle + ")");
    // insert_or_assign lets a later source replace an earlier skill with the same id.
    out.insert_or_assign(skill.id, std::move(skill));
  }
}

}  // namespace

// Each name is JSON-encoded, so quotes and control characters are escaped: a and b"c give ["a",
// "b\"c"].
std::string quoted_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += nlohmann::json(names[i]).dump();
  }
  return out + "]";
}

std::vector<std::string> unknown_tools(const std::vector<std::string>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) {
    if (std::ranges::find(kKnownTools, t) == kKnownTools.end()) out.push_back(t);
  }
  return out;
}

std::expected<void, SkillsError> load_skills(SkillLoader& loader) {
  const fs::path& root = loader.skills_dir;
  if (!path_present(root)) {
    if (auto made = write_new_root(root); !made) return made;
  }
  (void)ensure_skill_dirs(root);
  (void)migrate_skills_to_quadrants(root);
  if (auto creative = refresh_creative_skill(root); !creative) return creative;
  // Cleared only after every step that can fail, so a failed load leaves the previous map intact.
  loader.skills.clear();
  // Order matters: later folders override earlier ones with the same id, so learned wins over
  // .draft, installed and the root.
  for (const fs::path& source : {root, root / "installed", root / ".draft", root / "learned"}) {
    scan_source(source, loader.skills);
  }
  return {};
}

// Skills are moved out of the std::map, so the list comes out in ascending id order.
std::expected<std::vector<Skill>, SkillsError> load_skill_list(const fs::path& root) {
  SkillLoader loader{root, {}};
  if (auto loaded = load_skills(loader); !loaded) return std::unexpected(loaded.error());
  std::vector<Skill> out;
  out.reserve(loader.skills.size());
  for (auto& [id, skill] : loader.skills) out.push_back(std::move(skill));
  return out;
}

std::pair<std::optional<std::string>, std::optional<std::string>> read_market_provenance(
    const fs::path& skill_dir) {
  auto text = platform::read_file(skill_dir / ".velmora-market.json");
  if (!text) return {};
  // Parsed without exceptions; malformed JSON becomes a discarded value, which fails the object
  // check and yields two empty members.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return {};
  auto member = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  return {member("id"), member("version")};
}

std::expected<std::vector<SkillInfo>, SkillsError> build_skill_catalog(const fs::path& root) {
  auto skills = load_skill_list(root);
  if (!skills) return std::unexpected(skills.error());
  std::vector<SkillInfo> out;
  for (auto& s : *skills) {
    // Filters on the front-matter name only; ids are not checked here.
    if (s.name.empty() || s.name == "unnamed") continue;
    auto [market_id, market_version] = read_market_provenance(s.path);
    out.push_back(SkillInfo{s.name, s.description, s.version, s.source, s.path.string(), market_id,
                            market_version, s.tools, s.dependencies, s.permissions, s.platform});
  }
  return out;
}

}  // namespace vv::skills
