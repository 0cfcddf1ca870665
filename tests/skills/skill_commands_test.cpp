/*
 * Tests the skill commands against a test app state: listing and toggling skills rows, registering
 * disk folders as rows with sync_skills_from_disk, uninstalling by name, judging a skill's runtime
 * readiness and scanning for skills without rows. Each test writes SKILL.md folders and skills
 * rows directly, runs a command through the SkillsTest helpers and checks the disk, the rows and
 * changed_, which the tests read as the number of change events emitted. Uninstall is checked
 * above all for what it must never remove: lifecycle and bookkeeping folders, targets of links out
 * of the root and folders of other skills.
 */
#include "skills/skill_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "skills/skill_folders.hpp"
#include "skills/skill_test_fixture.hpp"

namespace vv::skills {
namespace {

namespace fs = std::filesystem;

using testing::write_file;

class SkillCommands : public testing::SkillsTest {
 protected:
  SkillCommands() {
    // A root with its folders and the marker, so loads add nothing but the creative skill.
    fs::create_directories(root_ / "installed");
    write_file(root_ / ".migrated_to_quadrants", "migrated 0 skills\n");
  }
  // Writes a SKILL.md with the given frontmatter lines and a body, enough for the folder to load
  // as a skill.
  void skill(const fs::path& dir, const std::string& front) {
    write_file(dir / "SKILL.md", "---\n" + front + "\n---\nbody");
  }
};

// Only My_Skill and the creative skill are listed, in that order: rows with no loaded folder drop
// out, the lowercase my_skill row does not match the My_Skill folder, and gone_row is left out
// though it has both a folder and a row, while the creative row, named Unnamed, still shows with
// its config text and disabled flag.
TEST_F(SkillCommands, ListingShowsRowsWithAFolderAndToggleEmits) {
  skill(root_ / "installed" / "My_Skill", "name: My Skill");
  skill(root_ / "installed" / "gone_row", "name: x");
  exec(R"SQL(INSERT INTO skills (id, name, description, enabled, icon, config) VALUES
      ('My_Skill', 'My Skill', 'd', 1, '📦', '{}'),
      ('my_skill', 'lower', '', 1, '', '{}'),
      ('deleted', 'Deleted', '', 1, '', '{}'),
      ('unnamed', 'x', '', 1, '', '{}'),
      ('gone_row', 'unnamed', '', 1, '', '{}'),
      ('melvik-creative', 'Unnamed', '', 0, '', '{"a":1}'))SQL");
  auto list = run(list_skills(state_));
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& s : list->skills) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"My_Skill", "melvik-creative"}));
  EXPECT_EQ(list->total, 2u);
  EXPECT_EQ(list->skills[1].config, "{\"a\":1}");
  EXPECT_FALSE(list->skills[1].enabled);

  // Toggling an id with no row still succeeds, and each of the two toggles counts as a change, so
  // changed_ ends at 2.
  ASSERT_TRUE(run(toggle_skill(state_, "My_Skill", false)));
  ASSERT_TRUE(run(toggle_skill(state_, "no-row", true)));
  EXPECT_EQ(rows("SELECT enabled FROM skills WHERE id = 'My_Skill'"),
            (std::vector<std::string>{"0"}));
  EXPECT_EQ(changed_, 2);
}

TEST_F(SkillCommands, SyncRegistersFoldersWithoutARowByLifecycle) {
  skill(root_ / ".draft" / "drafty", "name: Drafty");
  skill(root_ / "installed" / "My_Skill", "name: My Skill");
  skill(root_ / "learned" / "learnt", "name: Learnt");
  skill(root_ / "installed" / "nameless", "description: none");
  skill(root_ / "web-automation", "name: Web Automation");
  // Six folders load but nameless has no name, so five are registered; lifecycle comes from the
  // folder, the installed skills are locked, web-automation is registered as builtin, locked and
  // pinned with created_by builtin, and the whole sync counts as one change.
  auto reply = run(sync_skills_from_disk(state_));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->synced, 5u);  // the creative skill too
  EXPECT_EQ(reply->already_registered, 0u);
  EXPECT_EQ(
      rows("SELECT id, json_extract(config, '$.lifecycle'), json_extract(config, "
           "'$.source'), json_extract(config, '$.locked'), json_extract(config, "
           "'$.pinned'), created_by FROM skills JOIN skill_usage ON skill_id = id ORDER BY id"),
      (std::vector<std::string>{"My_Skill|installed|sync|1|0|sync", "drafty|draft|sync|0|0|sync",
                                "learnt|learned|sync|0|0|sync",
                                "melvik-creative|installed|sync|1|0|sync",
                                "web-automation|builtin|builtin|1|1|builtin"}));
  EXPECT_EQ(changed_, 1);
  // The keys of "My Skill" and "Web Automation" (my_skill, web_automation) are no row ids:
  // both are registered again every time.
  auto again = run(sync_skills_from_disk(state_));
  ASSERT_TRUE(again);
  // drafty, learnt and melvik-creative are found by id this time, My Skill and Web Automation are
  // registered again, and no errors are reported.
  EXPECT_EQ(again->synced, 2u);
  EXPECT_EQ(again->already_registered, 3u);
  EXPECT_TRUE(again->errors.empty());
}

// Uninstall turns the name into a key and removes every folder whose skill keys the same way: PDF
// Tools and pdf tools both key to pdf_tools, so installed/pdf_tools and learned/other-name go,
// keep stays, the row goes and one change is counted.
TEST_F(SkillCommands, UninstallRemovesTheRowAndEveryFolderOfTheName) {
  skill(root_ / "installed" / "pdf_tools", "name: PDF Tools");
  skill(root_ / "learned" / "other-name", "name: pdf tools");
  skill(root_ / "installed" / "keep", "name: Keep");
  exec("INSERT INTO skills (id, name, description) VALUES ('pdf_tools', 'PDF Tools', '')");
  ASSERT_TRUE(run(uninstall_skill(state_, "PDF Tools")));
  EXPECT_FALSE(fs::exists(root_ / "installed" / "pdf_tools"));
  EXPECT_FALSE(fs::exists(root_ / "learned" / "other-name"));
  EXPECT_TRUE(fs::exists(root_ / "installed" / "keep"));
  EXPECT_EQ(rows("SELECT count(*) FROM skills"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(changed_, 1);

  ASSERT_TRUE(run(uninstall_skill(state_, "../../x")));  // the key is ______x
  EXPECT_TRUE(fs::exists(root_ / "installed" / "keep"));

  // An empty name is refused with the traversal error, and the root itself survives.
  auto empty = run(uninstall_skill(state_, ""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "Path traversal attempt blocked");
  EXPECT_TRUE(fs::exists(root_));
}

// A name that keys to a lifecycle folder ("Installed", "learned"), or a stray SKILL.md that
// makes a bookkeeping folder load as a skill of that name, removes no folder but the row.
TEST_F(SkillCommands, UninstallNeverRemovesALifecycleOrBookkeepingFolder) {
  struct Case {
    std::string name;    // uninstalled
    std::string folder;  // the root folder a stray SKILL.md of that name lies in
  };
  std::vector<Case> cases{{"Installed", "installed"}, {"learned", "learned"}};
  for (std::string_view folder : kSkillRootFolders) {
    cases.push_back({std::string(folder), std::string(folder)});
  }
  for (std::string_view folder : kSkillRootFolders) fs::create_directories(root_ / folder);
  const std::vector<std::pair<std::string, std::string>> kept{
      {"installed", "inst"}, {".draft", "drafty"}, {"learned", "learnt"}, {".archive", "old"}};
  // The kept skills are rewritten every round and their rows inserted with OR IGNORE, since
  // earlier rounds leave them in place.
  for (const auto& c : cases) {
    for (const auto& [folder, id] : kept) {
      skill(root_ / folder / id, "name: " + id);
      exec("INSERT OR IGNORE INTO skills (id, name, description) VALUES ('" + id + "', '" + id +
           "', '')");
    }
    // The stray SKILL.md makes this root folder itself load as a skill named c.name.
    skill(root_ / c.folder, "name: " + c.name);
    const int changed = changed_;
    ASSERT_TRUE(run(uninstall_skill(state_, c.name))) << c.name;
    for (const auto& [folder, id] : kept) {
      EXPECT_TRUE(fs::exists(root_ / folder / id / "SKILL.md")) << c.name << ": " << id;
    }
    for (std::string_view folder : kSkillRootFolders) {
      EXPECT_TRUE(fs::is_directory(root_ / folder)) << c.name << ": " << folder;
    }
    EXPECT_EQ(rows("SELECT id FROM skills ORDER BY id"),
              (std::vector<std::string>{"drafty", "inst", "learnt", "old"}))
        << c.name;
    // Only the row removal counts as a change, one per round.
    EXPECT_EQ(changed_, changed + 1) << c.name;
    // The stray file is removed so the next case sees only its own.
    fs::remove(root_ / c.folder / "SKILL.md");
  }
}

// ghost is a symlink to a target that does not exist; uninstalling Ghost removes its row without
// failing on the link and counts one change.
TEST_F(SkillCommands, UninstallPassesOverADanglingLink) {
  fs::create_directory_symlink(root_ / "gone", root_ / "ghost");
  skill(root_ / "installed" / "keep", "name: Keep");
  exec("INSERT INTO skills (id, name, description) VALUES ('ghost', 'Ghost', '')");
  ASSERT_TRUE(run(uninstall_skill(state_, "Ghost")));
  EXPECT_EQ(rows("SELECT count(*) FROM skills"), (std::vector<std::string>{"0"}));
  EXPECT_TRUE(fs::exists(root_ / "installed" / "keep" / "SKILL.md"));
  EXPECT_EQ(changed_, 1);
}

// A SKILL.md that others replaced by something unreadable is passed over by every command,
// and verification names why.
TEST_F(SkillCommands, ASkillFileThatCannotBeReadIsPassedOverAndVerificationSaysWhy) {
  skill(root_ / "installed" / "good", "name: Good");
  exec(
      "INSERT INTO skills (id, name, description) VALUES ('good', 'Good', ''), "
      "('bad', 'Bad', '')");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string hint;
  };
  const std::vector<Case> cases{
      {"folder", [](const fs::path& f) { fs::create_directories(f); },
       "无法读取 SKILL.md：Is a directory (os error 21)"},
      {"pipe", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       "无法读取 SKILL.md：Not a regular file"},
      {"not UTF-8", [](const fs::path& f) { write_file(f, "---\nname: \xff\n---\n"); },
       "无法读取 SKILL.md：stream did not contain valid UTF-8"},
  };
  // For each way the bad skill's file can be unreadable, its folder is rebuilt from scratch, then
  // listing, scanning, syncing, verifying and an unrelated uninstall must all succeed.
  for (const auto& c : cases) {
    const fs::path file = root_ / "installed" / "bad" / "SKILL.md";
    fs::remove_all(file.parent_path());
    fs::create_directories(file.parent_path());
    c.make(file);
    auto list = run(list_skills(state_));
    ASSERT_TRUE(list) << c.what;
    std::vector<std::string> ids;
    for (const auto& row : list->skills) ids.push_back(row.id);
    EXPECT_NE(std::ranges::find(ids, "good"), ids.end()) << c.what;
    // Text that is no UTF-8 still loads, with its bad bytes replaced.
    EXPECT_EQ(std::ranges::find(ids, "bad") != ids.end(), std::string(c.what) == "not UTF-8")
        << c.what;
    EXPECT_TRUE(run(scan_skill_catalog(state_))) << c.what;
    EXPECT_TRUE(run(sync_skills_from_disk(state_))) << c.what;
    auto verified = run(verify_skill_runtime(state_, "bad"));
    ASSERT_TRUE(verified) << c.what;
    // Verification puts the read error in the hint, treats the skill as not installed and lists
    // SKILL.md as the missing dependency.
    EXPECT_EQ(verified->repair_hint, c.hint) << c.what;
    EXPECT_FALSE(verified->installed) << c.what;
    EXPECT_EQ(verified->missing_dependencies, (std::vector<std::string>{"SKILL.md"})) << c.what;
    EXPECT_TRUE(run(uninstall_skill(state_, "Nobody"))) << c.what;
  }
}

// escape is a folder link from the root to a folder outside it whose skill is named Escape;
// uninstalling that name is refused with the traversal error and the outside file stays.
TEST_F(SkillCommands, UninstallNeverFollowsALinkOutOfTheRoot) {
  fs::create_directories(profile_.root / "outside");
  write_file(profile_.root / "outside" / "SKILL.md", "---\nname: Escape\n---\n");
  fs::create_directory_symlink(profile_.root / "outside", root_ / "escape");
  auto r = run(uninstall_skill(state_, "Escape"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Path traversal attempt blocked");
  EXPECT_TRUE(fs::exists(profile_.root / "outside" / "SKILL.md"));
}

// PATH is narrowed to a folder holding only an executable git, and the MCP settings list GitHub
// enabled and filesystem disabled, so each dependency's outcome is known.
TEST_F(SkillCommands, VerificationJudgesRowFileAndDependencies) {
  fs::create_directories(profile_.root / "bin");
  write_file(profile_.root / "bin" / "git", "#!/bin/sh\n");
  ::chmod((profile_.root / "bin" / "git").c_str(), 0755);
  profile_.set_env("PATH", (profile_.root / "bin").string());
  {
    // The settings guard is scoped to this block, so it is released before any command runs.
    auto settings = state_->settings->lock_blocking();
    settings->mcp_servers.clear();
    store::McpServerConfig gh;
    gh.name = "GitHub";
    gh.enabled = true;
    store::McpServerConfig fsrv;
    fsrv.name = "filesystem";
    fsrv.enabled = false;
    settings->mcp_servers = {gh, fsrv};
  }
  // ready needs git, mcp:GitHub and pandas and is judged ready, so pandas is not counted missing.
  skill(root_ / "installed" / "ready", "name: Ready\ndependencies: [git, mcp:GitHub, pandas]");
  // Python >= 3.10 becomes python, NodeJS 18 and ' node' collapse into one node,
  // mcp/filesystem/tools becomes mcp:filesystem, whose server is disabled, and git is found; the
  // missing list keeps that order.
  skill(root_ / "installed" / "needs",
        "name: Needs\ndependencies: [Python >= 3.10, NodeJS 18, ' node', mcp/filesystem/tools, "
        "git]");
  skill(root_ / "installed" / "off", "name: Off\ndependencies: [ruby]");
  skill(root_ / "installed" / "rowless", "name: Rowless");
  write_file(root_ / "installed" / "broken" / "SKILL.md", "---\nname: [\n---\n");
  exec(R"SQL(INSERT INTO skills (id, name, description, enabled) VALUES
      ('ready', 'Ready', '', 1), ('needs', 'Needs', '', 1), ('off', 'Off', '', 0),
      ('broken', 'Broken', '', 1))SQL");
  // Returns a default status on error, so the checks after it still run and fail on their own.
  auto check = [&](const std::string& id) {
    auto r = run(verify_skill_runtime(state_, id));
    EXPECT_TRUE(r) << id;
    return r.value_or(SkillRuntimeStatus{});
  };
  auto ready = check("ready");
  EXPECT_EQ(ready.runtime_state, "ready");
  EXPECT_TRUE(ready.dependencies_ready);
  EXPECT_EQ(ready.repair_hint, std::nullopt);
  auto needs = check("needs");
  EXPECT_EQ(needs.missing_dependencies,
            (std::vector<std::string>{"python", "node", "mcp:filesystem"}));
  EXPECT_EQ(needs.repair_hint, "缺少运行时依赖：python、node、mcp:filesystem。修复后重新验证。");
  EXPECT_FALSE(needs.dependencies_ready);
  // A disabled row gets the enable hint and counts as installed but not dependency-ready.
  auto off = check("off");
  EXPECT_EQ(off.repair_hint, "技能已安装但未启用；启用后再验证即可调用。");
  EXPECT_FALSE(off.dependencies_ready);
  EXPECT_TRUE(off.installed);
  // A folder without a row is not installed and its hint points to a sync from disk.
  auto rowless = check("rowless");
  EXPECT_EQ(rowless.repair_hint, "技能元数据尚未登记，请从磁盘同步后再验证。");
  EXPECT_FALSE(rowless.installed);
  EXPECT_FALSE(rowless.dependencies_ready);
  // A parse failure puts the parser error in the hint and SKILL.md in the missing list, while
  // enabled still comes from the row.
  auto broken = check("broken");
  EXPECT_EQ(broken.repair_hint, "SKILL.md 无法解析：Failed to parse YAML frontmatter");
  EXPECT_TRUE(broken.enabled);
  EXPECT_EQ(broken.missing_dependencies, (std::vector<std::string>{"SKILL.md"}));
  fs::create_directories(profile_.root / "outside");
  write_file(profile_.root / "outside" / "SKILL.md", "---\nname: Out\n---\n");
  fs::create_directory_symlink(profile_.root / "outside", root_ / "installed" / "out");
  exec("INSERT INTO skills (id, name, description) VALUES ('out', 'Out', '')");
  // An id with no folder, a relative path, an empty id and a link leading out of the root all get
  // the not-found hint.
  for (std::string id : {"nothing", "../installed/ready", "", "out"}) {
    auto none = check(id);
    EXPECT_EQ(none.repair_hint, "未找到已安装技能的 SKILL.md，请同步磁盘或重新安装。") << id;
    EXPECT_FALSE(none.installed) << id;
  }
}

// The scan lists skills with a name but no row, the creative skill among them, and leaves out b,
// which has no name; names are sorted since the scan's order is not checked.
TEST_F(SkillCommands, TheCatalogueScanListsNamedSkillsWithoutRows) {
  skill(root_ / "installed" / "a", "name: A\ntools: [x]");
  skill(root_ / "installed" / "b", "description: no name");
  auto scan = run(scan_skill_catalog(state_));
  ASSERT_TRUE(scan);
  std::vector<std::string> names;
  for (const auto& s : *scan) names.push_back(s.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"A", "melvik-creative"}));
}

}  // namespace
}  // namespace vv::skills
