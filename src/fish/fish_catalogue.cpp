/*
 * Builds the fish catalogue from three sources in a fixed order: the built-in fish, one fish per
 * skill loaded from the data folder's skills root, and one fish per readable FISH.toml in a
 * sub-folder of the fish folder. load_all_fish sets that order, and generate_from_skills and
 * load_user_fish append to its one output vector. Each returns early without adding anything when
 * its folder is absent or cannot be read. Skill fish get their id, icon and prompt from fish_slug,
 * fish_icon_for and fish_from_skill. list_fish and get_fish_dir resolve the roaming data folder on
 * every call.
 */
#include "fish/fish_catalogue.hpp"

#include <system_error>
#include <utility>

#include "platform/file_read.hpp"
#include "platform/folders.hpp"
#include "skills/skill_catalogue.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vv::fish {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBuiltinPrompt =
    "你是一条专注于文件管理的小鱼（Nerivo 子 Agent）。\n你的专长是：\n- "
    "文件和目录的整理、重命名、移动\n- 批量文件操作（批量重命名、格式转换等）\n- "
    "文件内容搜索和分析\n- 目录结构可视化和报告\n\n安全原则：\n- 删除操作前必须确认\n- "
    "优先在用户指定的工作目录内操作\n- 遇到系统文件时谨慎处理\n\n当你了解到用户的文件管理偏好时，"
    "使用 memory_store 保存。";

// Keywords are compared with std::string::find against the lower-cased name, so they are written
// in lower case; a hit anywhere in the name counts.
struct IconRow {
  std::vector<std::string_view> keywords;
  std::string_view icon;
};

// Tried in order; the first row with a keyword inside the lower-cased name wins.
const std::vector<IconRow>& icon_rows() {
  // A function-local static built once on first use and handed out by reference. Row order decides
  // ties: "office file" contains keywords of the first two rows but gets the first row's icon,
  // because rows are tried before later rows' keywords.
  static const std::vector<IconRow> rows{
      {{"office", "word", "excel"}, "\U0001F4CA"},
      {{"file", "文件"}, "\U0001F4C1"},
      {{"web", "browser", "网页"}, "\U0001F310"},
      {{"system", "admin", "系统"}, "\u2699\uFE0F"},
      {{"desktop", "桌面", "uia"}, "\U0001F5A5\uFE0F"},
      {{"email", "邮件"}, "\U0001F4E7"},
      {{"code", "代码"}, "\U0001F4BB"},
  };
  return rows;
}

// Returned when no keyword occurs in the name, e.g. for "translate".
constexpr std::string_view kNoIconMatch = "\U0001F421";

void generate_from_skills(const fs::path& data_folder, std::vector<FishDefinition>& out) {
  const fs::path root = data_folder / "skills";
  std::error_code ec;
  // A missing skills root, or an error while checking for it, is silent; the catalogue simply has
  // no skill fish.
  if (!fs::exists(root, ec)) return;
  skills::SkillLoader loader{root, {}};
  // A failed load logs and adds nothing, whatever the loader had read before failing.
  if (auto loaded = skills::load_skills(loader); !loaded) {
    log::warn(kFishTarget, "Failed to load skills for fish generation: " + loaded.error().text());
    return;
  }
  size_t built = 0;
  // There is no duplicate check: skills whose names give the same slug yield fish with the same
  // id.
  for (const auto& [key, skill] : loader.skills) {
    out.push_back(fish_from_skill(skill));
    ++built;
  }
  log::info(kFishTarget,
            "Generated " + std::to_string(built) + " skill-based fish from " + root.string());
}

// One sub-folder's FISH.toml; none (and nothing logged) when the folder has none.
std::optional<FishDefinition> read_user_fish(const fs::path& folder) {
  const fs::path file = folder / "FISH.toml";
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  auto text = platform::read_file(file);
  // A read failure and text that is not valid UTF-8 are logged the same way, and this sub-folder
  // is skipped.
  if (!text || !utf8::is_valid(*text)) {
    log::warn(kFishTarget, "Failed to parse " + file.string() + ": reading " + file.string());
    return std::nullopt;
  }
  auto fish = parse_fish_definition(*text);
  // A TOML or schema error skips only this sub-folder; the log line does not carry the parser's
  // message.
  if (!fish) {
    log::warn(kFishTarget, "Failed to parse " + file.string() + ": parsing " + file.string());
    return std::nullopt;
  }
  return std::move(*fish);
}

void load_user_fish(const fs::path& data_folder, std::vector<FishDefinition>& out) {
  const fs::path dir = fish_dir(data_folder);
  std::error_code ec;
  if (!fs::exists(dir, ec)) return;
  // Errors come back through ec rather than as exceptions, so an unreadable folder only logs.
  fs::directory_iterator it(dir, ec);
  if (ec) {
    log::warn(kFishTarget, "Failed to load user fish: reading fish dir");
    return;
  }
  std::vector<FishDefinition> found;
  // increment(ec) sets ec on failure; the loop then stops, and the check below discards everything
  // found so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind;
    // Plain files, and entries whose type cannot be read, are skipped.
    if (!fs::is_directory(it->path(), kind)) continue;
    if (auto fish = read_user_fish(it->path())) found.push_back(std::move(*fish));
  }
  if (ec) {
    // A listing that breaks off gives no user fish at all rather than some of them.
    log::warn(kFishTarget, "Failed to load user fish: " + ec.message());
    return;
  }
  // The source becomes user whatever the file's own `source` key said, while the file's `builtin`
  // value is kept.
  for (auto& fish : found) fish.source = FishSource::kUser;
  log::info(kFishTarget,
            "Loaded " + std::to_string(found.size()) + " user fish from " + dir.string());
  for (auto& fish : found) out.push_back(std::move(fish));
}

}  // namespace

FishDefinition builtin_fish() {
  FishDefinition fish;
  fish.id = "file-assistant";
  fish.name = "文件助手";
  fish.description =
      "专注于文件管理、整理和批量操作的小鱼。擅长文件重命名、目录整理、内容搜索等任务。";
  fish.icon = "\U0001F420";
  fish.tools = {"file_read", "file_write", "shell", "memory_store"};
  fish.agent = FishAgentConfig{std::string(kBuiltinPrompt), 20, ""};
  FishSettingDef workspace;
  workspace.key = "workspace";
  workspace.label = "默认工作目录";
  workspace.placeholder = "例如：C:\\Users\\你的用户名\\Documents";
  fish.settings.push_back(std::move(workspace));
  fish.builtin = true;
  fish.source = FishSource::kBuiltin;
  return fish;
}

// Example: "Office  Tools!" lower-cases to "office  tools!". The two spaces become one "-", and
// the "!" adds a trailing "-" that the final loop strips, giving "office-tools". A leading run
// adds no "-" because the slug is still empty then.
std::string fish_slug(std::string_view skill_name) {
  std::string slug;
  auto scalars = utf8::scalars_of(utf8::to_lower(skill_name));
  // Text that is not valid UTF-8 gives no scalars and so an empty slug, making the id just
  // "skill-".
  for (char32_t c : scalars.value_or(std::u32string{})) {
    if (utf8::is_alphanumeric(c)) {
      utf8::append_scalar(slug, c);
    } else if (!slug.empty() && slug.back() != '-') {
      slug.push_back('-');
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug;
}

std::string_view fish_icon_for(std::string_view skill_name) {
  const std::string lower = utf8::to_lower(skill_name);
  for (const auto& row : icon_rows()) {
    for (auto keyword : row.keywords) {
      if (lower.find(keyword) != std::string::npos) return row.icon;
    }
  }
  return kNoIconMatch;
}

// Skill fish get 25 iterations, no model and no settings; builtin is true as for the built-in
// fish, and source kSkill tells them apart.
FishDefinition fish_from_skill(const skills::Skill& skill) {
  FishDefinition fish;
  fish.id = "skill-" + fish_slug(skill.name);
  fish.name = skill.name + " 助手";
  fish.description = skill.description;
  fish.icon = std::string(fish_icon_for(skill.name));
  fish.tools = skill.tools;
  fish.agent.system_prompt = "你是一条专注于「" + skill.name +
                             "」任务的小鱼（Nerivo 子 Agent）。\n\n" + skill.body +
                             "\n\n请专注于你的专长领域，高效完成用户交给你的任务。"
                             "遇到超出你工具权限范围的任务时，请明确告知用户。";
  fish.agent.max_iterations = 25;
  fish.builtin = true;
  fish.source = FishSource::kSkill;
  return fish;
}

fs::path fish_dir(const fs::path& data_folder) {
  return data_folder / "fish";
}

std::vector<FishDefinition> load_all_fish(const std::optional<fs::path>& data_folder) {
  // Put in first, so the built-in fish is present even without a data folder.
  std::vector<FishDefinition> out{builtin_fish()};
  if (!data_folder) return out;
  generate_from_skills(*data_folder, out);
  load_user_fish(*data_folder, out);
  return out;
}

async::Task<std::expected<std::vector<FishDefinition>, FishError>> list_fish() {
  // Never yields the error side; a missing data folder gives only the built-in fish.
  co_return load_all_fish(platform::roaming_data_dir());
}

async::Task<std::expected<std::string, FishError>> get_fish_dir() {
  auto data_folder = platform::roaming_data_dir();
  if (!data_folder)
    co_return std::unexpected(FishError(FishErrorCode::kNoDataFolder, "unknown path"));
  co_return utf8::to_valid(fish_dir(*data_folder).string());
}

}  // namespace vv::fish
