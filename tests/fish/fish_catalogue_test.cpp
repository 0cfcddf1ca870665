/*
 * Tests the fish catalogue. fish_slug and fish_icon_for derive an id part and an icon from a skill
 * name, fish_from_skill wraps a skill as a fish definition, and load_all_fish builds the list from
 * an optional data folder. The list holds one built-in fish, then one fish per skill under
 * skills/installed, then user fish read from FISH.toml in each direct subfolder of fish.
 * Unreadable files and folders are logged under kFishTarget and skipped, so the tests check both
 * the list and the captured messages. get_fish_dir and list_fish are run through the async runtime
 * against a temporary profile.
 */
#include "fish/fish_catalogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "skills/skill_md.hpp"
#include "store/store_test_support.hpp"
#include "support/temp_profile.hpp"
#include "util/json/record.hpp"

namespace vv::fish {
namespace {

namespace fs = std::filesystem;

// Parent folders are created first so a test can write anywhere in a fresh tree.
void write(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// For example, skill_md("Twin") gives front matter with name Twin and description "about Twin",
// then "---" and the body text "body".
std::string skill_md(std::string_view name, std::string_view extra = "",
                     std::string_view body = "body") {
  return "---\nname: " + std::string(name) + "\ndescription: about " + std::string(name) + "\n" +
         std::string(extra) + "---\n" + std::string(body);
}

class FishCatalogue : public ::testing::Test {
 protected:
  test_support::TempProfile profile_;
  // The folder lies inside the temporary profile and starts out missing.
  fs::path data_ = profile_.root / "data-folder";
  std::shared_ptr<store::testing::LogRecorder> log_ = store::testing::LogRecorder::install();
  // Detaches the log sink so the recorder is not used after the test.
  ~FishCatalogue() override { log::set_sink(nullptr); }

  // Messages logged under kFishTarget at the given level, in logging order.
  std::vector<std::string> fish_lines(log::Level level) {
    std::vector<std::string> out;
    for (const auto& e : log_->with_level(level)) {
      if (e.target == kFishTarget) out.push_back(e.message);
    }
    return out;
  }
};

// The pointers point into all, so they are valid only while all is alive and unchanged.
std::vector<const FishDefinition*> of_source(const std::vector<FishDefinition>& all,
                                             FishSource source) {
  std::vector<const FishDefinition*> out;
  for (const auto& f : all) {
    if (f.source == source) out.push_back(&f);
  }
  return out;
}

TEST(FishCatalogueNames, SlugAndIconOfASkillName) {
  struct Case {
    std::string name;
    std::string slug;
    std::string icon;
  };
  // Runs of spaces and punctuation become one hyphen and trailing ones drop, letters are
  // lower-cased including non-ASCII ones, and a name without letters or digits gives an empty
  // slug; icon matching ignores case and falls back to 🐡.
  const std::vector<Case> cases{
      {"Office Automation", "office-automation", "📊"},
      {"Web  Crawler (beta)!", "web-crawler-beta", "🌐"},
      {"文件整理", "文件整理", "📁"},
      {"Ölprüfung", "ölprüfung", "🐡"},
      {"!!! ---", "", "🐡"},
      {"Password Vault", "password-vault", "📊"},        // "word" inside the name
      {"Desktop File Tool", "desktop-file-tool", "📁"},  // row 2 before row 5
      {"SYSTEM Admin", "system-admin", "⚙️"},
      {"UIA 桌面", "uia-桌面", "🖥️"},
      {"Email 邮件", "email-邮件", "📧"},
      {"Code²", "code²", "💻"},
      {"Browse the WEB", "browse-the-web", "🌐"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fish_slug(c.name), c.slug) << c.name;
    EXPECT_EQ(fish_icon_for(c.name), c.icon) << c.name;
  }
}

TEST(FishCatalogueNames, AFishFromASkillWrapsItsBodyAndCopiesItsTools) {
  skills::Skill skill;
  skill.name = "Office Automation";
  skill.description = "docs";
  skill.tools = {"shell"};
  skill.body = "Do the docs.";
  // The id is skill- plus the slug, the body sits between a fixed lead-in quoting the skill name
  // and a fixed closing, tools are copied, and the fish is builtin with source skill.
  EXPECT_EQ(
      vv::json::to_text(fish_from_skill(skill)),
      R"({"id":"skill-office-automation","name":"Office Automation 助手",)"
      R"("description":"docs","icon":"📊","tools":["shell"],"agent":{"system_prompt":)"
      R"("你是一条专注于「Office Automation」任务的小鱼（Nerivo 子 Agent）。\n\nDo the docs.)"
      R"(\n\n请专注于你的专长领域，高效完成用户交给你的任务。遇到超出你工具权限范围的任务时，)"
      R"(请明确告知用户。","max_iterations":25,"model":""},"settings":[],"builtin":true,)"
      R"("source":"skill"})");
}

TEST_F(FishCatalogue, WithoutADataFolderOnlyTheBuiltInFishIsListed) {
  // With no data folder the list is just the built-in file-assistant fish, serialised here in
  // full.
  auto all = load_all_fish(std::nullopt);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(vv::json::to_text(all[0]),
            R"({"id":"file-assistant","name":"文件助手","description":"专注于文件管理、整理和批)"
            R"(量操作的小鱼。擅长文件重命名、目录整理、内容搜索等任务。","icon":"🐠","tools":)"
            R"(["file_read","file_write","shell","memory_store"],"agent":{"system_prompt":"你是)"
            R"(一条专注于文件管理的小鱼（Nerivo 子 Agent）。\n你的专长是：\n- 文件和目录的整理、)"
            R"(重命名、移动\n- 批量文件操作（批量重命名、格式转换等）\n- 文件内容搜索和分析\n- )"
            R"(目录结构可视化和报告\n\n安全原则：\n- 删除操作前必须确认\n- 优先在用户指定的工作目)"
            R"(录内操作\n- 遇到系统文件时谨慎处理\n\n当你了解到用户的文件管理偏好时，使用 )"
            R"(memory_store 保存。","max_iterations":20,"model":""},"settings":[{"key":)"
            R"("workspace","label":"默认工作目录","setting_type":"text","default":"",)"
            R"("placeholder":"例如：C:\\Users\\你的用户名\\Documents","options":[]}],)"
            R"("builtin":true,"source":"builtin"})");
  // Neither folder exists: nothing to say.
  EXPECT_EQ(load_all_fish(data_).size(), 1u);
  // Missing folders produce nothing at warn or info level.
  EXPECT_TRUE(fish_lines(log::Level::kWarn).empty());
  EXPECT_TRUE(fish_lines(log::Level::kInfo).empty());
}

TEST_F(FishCatalogue, BuiltInThenOneFishPerSkillThenTheUsersFishFromTheFirstLevelOfFolders) {
  // Twin and twin share a slug; the fish folder holds a valid fish, one claiming builtin, one
  // missing description, a top-level and a nested FISH.toml, a folder without one and a dangling
  // link.
  write(data_ / "skills" / "installed" / "office" / "SKILL.md",
        skill_md("Office Automation", "tools: [shell, file_read]\n", "Do the docs."));
  write(data_ / "skills" / "installed" / "twin-a" / "SKILL.md", skill_md("Twin"));
  write(data_ / "skills" / "installed" / "twin-b" / "SKILL.md", skill_md("twin"));
  const fs::path fish = data_ / "fish";
  write(fish / "plain" / "FISH.toml", "id = \"plain\"\nname = \"P\"\ndescription = \"d\"\n");
  write(fish / "claims-builtin" / "FISH.toml",
        "id = \"cb\"\nname = \"C\"\ndescription = \"d\"\nbuiltin = true\nsource = \"builtin\"\n");
  write(fish / "broken" / "FISH.toml", "id = \"broken\"\nname = \"B\"\n");
  write(fish / "FISH.toml", "id = \"top\"\nname = \"T\"\ndescription = \"d\"\n");
  write(fish / "deep" / "inner" / "FISH.toml",
        "id = \"deep\"\nname = \"D\"\ndescription = \"d\"\n");
  write(fish / "empty" / "notes.txt", "x");
  fs::create_directory_symlink(data_ / "nowhere", fish / "dangling");

  // Only plain and claims-builtin load: the top-level and nested files lie outside the first
  // level, broken fails to parse, and the empty folder and dangling link are passed over without a
  // warning.
  auto all = load_all_fish(data_);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0].id, "file-assistant");
  // Every entry of one source stands together, in catalogue order.
  std::vector<FishSource> order;
  for (const auto& f : all) {
    if (order.empty() || order.back() != f.source) order.push_back(f.source);
  }
  EXPECT_EQ(order,
            (std::vector<FishSource>{FishSource::kBuiltin, FishSource::kSkill, FishSource::kUser}));

  auto generated = of_source(all, FishSource::kSkill);
  size_t twins = 0;
  const FishDefinition* office = nullptr;
  for (const auto* f : generated) {
    // Generated fish are not deduplicated by id.
    twins += f->id == "skill-twin" ? 1 : 0;
    if (f->id == "skill-office-automation") office = f;
  }
  EXPECT_EQ(twins, 2u) << "two skills with one slug give two fish";
  ASSERT_NE(office, nullptr);
  EXPECT_EQ(office->tools, (std::vector<std::string>{"shell", "file_read"}));
  EXPECT_EQ(office->icon, "📊");
  EXPECT_NE(office->agent.system_prompt.find("「Office Automation」"), std::string::npos);
  EXPECT_NE(office->agent.system_prompt.find("\n\nDo the docs.\n\n"), std::string::npos);

  auto user = of_source(all, FishSource::kUser);
  std::vector<std::string> ids;
  // A user fish may set builtin = true and keeps it, yet its source stays user.
  for (const auto* f : user) ids.push_back(f->id + (f->builtin ? "+builtin" : ""));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"cb+builtin", "plain"}));

  const std::string broken = (fish / "broken" / "FISH.toml").string();
  // The only warning is the broken file's, with the path given twice: once in the prefix and once
  // in the parser's message.
  EXPECT_EQ(fish_lines(log::Level::kWarn),
            (std::vector<std::string>{"Failed to parse " + broken + ": parsing " + broken}));
  const auto infos = fish_lines(log::Level::kInfo);
  // The generated-skill count is the first info line and the user fish count the last.
  EXPECT_EQ(infos.back(), "Loaded 2 user fish from " + fish.string());
  EXPECT_EQ(infos.front(), "Generated " + std::to_string(generated.size()) +
                               " skill-based fish from " + (data_ / "skills").string());
}

TEST_F(FishCatalogue, FilesThatCannotBeReadAreLoggedAndSkipped) {
  const fs::path fish = data_ / "fish";
  // A non-UTF-8 byte in the file and a folder named FISH.toml both fail at the reading step,
  // unlike the parse failure of the test above.
  write(fish / "latin1" / "FISH.toml", "id = \"x\"\nname = \"\xE9\"\ndescription = \"d\"\n");
  fs::create_directories(fish / "folder-file" / "FISH.toml");
  write(fish / "ok" / "FISH.toml", "id = \"ok\"\nname = \"O\"\ndescription = \"d\"\n");
  auto all = load_all_fish(data_);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].id, "ok");
  auto warns = fish_lines(log::Level::kWarn);
  // Sorted because the test does not fix the order in which folders are visited.
  std::sort(warns.begin(), warns.end());
  const std::string folder = (fish / "folder-file" / "FISH.toml").string();
  const std::string latin1 = (fish / "latin1" / "FISH.toml").string();
  EXPECT_EQ(warns, (std::vector<std::string>{"Failed to parse " + folder + ": reading " + folder,
                                             "Failed to parse " + latin1 + ": reading " + latin1}));
}

TEST_F(FishCatalogue, FoldersThatAreFilesLeaveOutTheirPartWithAWarning) {
  // With skills and fish as plain files, both parts are left out, each with its own warning in
  // that order, and the built-in fish remains.
  write(data_ / "skills", "not a folder");
  write(data_ / "fish", "not a folder");
  auto all = load_all_fish(data_);
  ASSERT_EQ(all.size(), 1u);
  auto warns = fish_lines(log::Level::kWarn);
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_TRUE(warns[0].starts_with("Failed to load skills for fish generation: ")) << warns[0];
  EXPECT_EQ(warns[1], "Failed to load user fish: reading fish dir");
}

TEST_F(FishCatalogue, TheCommandsUseTheRoamingDataFolderAndCreateNothing) {
  async::Runtime runtime({.workers = 1, .blocking_threads = 1});
  // get_fish_dir reports roaming_dir()/fish without creating it.
  auto dir = async::block_on(runtime, get_fish_dir());
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, (profile_.roaming_dir() / "fish").string());
  EXPECT_FALSE(fs::exists(profile_.roaming_dir() / "fish"));
  write(profile_.roaming_dir() / "fish" / "a" / "FISH.toml",
        "id = \"a\"\nname = \"A\"\ndescription = \"d\"\n");
  auto listed = async::block_on(runtime, list_fish());
  ASSERT_TRUE(listed);
  // list_fish reads that same folder: the built-in fish plus the user fish written after the
  // lookup.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].source, FishSource::kUser);
}

}  // namespace
}  // namespace vv::fish
