/*
 * Tests how the skills root is loaded and laid out. load_skills builds the lifecycle folders, the
 * built-in skills and the migration marker on a missing root, labels each skill's source and
 * lifecycle by the folder it lies in, and skips SKILL.md files it cannot read or parse with a
 * logged warning. Further tests cover migrate_skills_to_quadrants, the market provenance
 * build_skill_catalog reads, and the path helpers. Each SkillCatalogue test gets a fresh temporary
 * profile whose skills folder is the root, and a log recorder whose warning texts the tests look
 * up exactly.
 */
#include "skills/skill_catalogue.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

#include "skills/skill_folders.hpp"
#include "store/store_test_support.hpp"
#include "support/temp_profile.hpp"
#include "support/test_paths.hpp"

namespace vv::skills {
namespace {

// Reads the whole file as raw bytes, so comparisons with the shipped texts are byte for byte; a
// file that cannot be opened reads as an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates the parent folders first, so one call can place a SKILL.md several levels deep; binary
// mode writes bytes such as \xFF unchanged.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

fs::path fixture(const std::string& name) {
  return fs::path(vv::test_support::test_data_dir()) / "skills" / name;
}

class SkillCatalogue : public ::testing::Test {
 protected:
  test_support::TempProfile profile_;
  // Declared after profile_, so it is initialised from the temporary root that member already
  // holds.
  fs::path root_ = profile_.root / "skills";
  std::shared_ptr<store::testing::LogRecorder> log_ = store::testing::LogRecorder::install();
  // Clears the sink so events logged after this test no longer reach its recorder.
  ~SkillCatalogue() override { log::set_sink(nullptr); }

  // Uses a fresh loader on each call and returns its skills keyed by id; a failed load is reported
  // with its error text, and whatever the loader gathered is still returned.
  std::map<std::string, Skill> load() {
    SkillLoader loader{root_, {}};
    auto done = load_skills(loader);
    EXPECT_TRUE(done) << (done ? "" : done.error().text());
    return loader.skills;
  }
  // Messages at warning level or above, in the order they were logged.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& e : log_->at_least(log::Level::kWarn)) out.push_back(e.message);
    return out;
  }
};

// A first load on an absent root builds all six folders, writes the marker with a count of zero
// since nothing lay there to move, and copies each built-in skill and the creative skill byte for
// byte from the shipped texts.
TEST_F(SkillCatalogue, AMissingRootGetsItsFoldersBuiltInsAndMarker) {
  auto skills = load();
  for (const char* sub :
       {"installed", ".draft", "learned", ".archive", ".curator_backups", ".hub"}) {
    EXPECT_TRUE(fs::is_directory(root_ / sub)) << sub;
  }
  EXPECT_EQ(read(root_ / ".migrated_to_quadrants"), "migrated 0 skills\n");
  for (std::string_view id : kBuiltinSkillIds) {
    EXPECT_EQ(read(root_ / id / "SKILL.md"), read(fixture(std::string(id) + ".SKILL.md"))) << id;
  }
  EXPECT_EQ(read(root_ / "melvik-creative" / "SKILL.md"),
            read(fixture("melvik-creative.SKILL.md")));
  // Six skills load, keyed by folder id; a built-in skill lies flat in the root, as its path
  // shows.
  ASSERT_EQ(skills.size(), 6u);
  const Skill& office = skills.at("office-automation");
  EXPECT_EQ(office.name, "Office Automation");
  EXPECT_EQ(office.source, "builtin");
  EXPECT_EQ(office.lifecycle, "builtin");
  EXPECT_EQ(office.triggers.size(), 21u);
  EXPECT_EQ(office.path, root_ / "office-automation");
  // The creative skill is builtin by source but installed by lifecycle, unlike office-automation,
  // which is builtin in both.
  const Skill& creative = skills.at("melvik-creative");
  EXPECT_EQ(creative.source, "builtin");
  EXPECT_EQ(creative.lifecycle, "installed");
  EXPECT_EQ(creative.version, "2.3");
  // A skill naming a tool the loader does not know only logs a warning naming its file and the
  // tool list; the load still succeeds.
  const auto w = warnings();
  EXPECT_NE(std::ranges::find(w, "Skill " + (root_ / "system-admin" / "SKILL.md").string() +
                                     " declares unknown tools: [\"system_info\"]"),
            w.end());
}

// Once the root exists no built-in is written again, and the creative skill file is kept while its
// version is the shipped 2.3; with version 2.2 the next load overwrites it with
// creative_skill_text().
TEST_F(SkillCatalogue, AnExistingRootKeepsUserEditsAndOnlyRefreshesTheCreativeSkill) {
  fs::create_directories(root_);
  write(root_ / "melvik-creative" / "SKILL.md", "---\nname: mine\nversion: \"2.3\"\n---\n");
  auto skills = load();
  EXPECT_FALSE(fs::exists(root_ / "office-automation"));
  EXPECT_EQ(skills.at("melvik-creative").name, "mine");

  write(root_ / "melvik-creative" / "SKILL.md", "---\nname: mine\nversion: \"2.2\"\n---\n");
  skills = load();
  EXPECT_EQ(read(root_ / "melvik-creative" / "SKILL.md"), creative_skill_text());
}

// The folder decides the labels: installed/ and flat folders give lifecycle installed and stay
// enabled, learned/ and .draft/ give learned and draft and load disabled, and the ids registry and
// workspace give those sources.
TEST_F(SkillCatalogue, SkillsAreLabelledByWhereTheyLie) {
  fs::create_directories(root_);
  // With the marker in place no migration runs, so flat/ stays in the root and is read where it
  // lies.
  write(root_ / ".migrated_to_quadrants", "migrated 0 skills\n");
  write(root_ / "flat" / "SKILL.md", "---\nname: Flat\n---\n");
  write(root_ / "installed" / "x" / "SKILL.md", "---\nname: X installed\n---\n");
  write(root_ / "learned" / "x" / "SKILL.md", "---\nname: X learned\n---\n");
  // A leading UTF-8 byte-order mark is accepted, and the invalid byte \xFF in the name comes back
  // as the UTF-8 replacement character, as the table below expects.
  write(root_ / ".draft" / "d" / "SKILL.md", "\xEF\xBB\xBF---\nname: D\xFF\n---\n");
  write(root_ / "installed" / "registry" / "SKILL.md", "---\nname: R\n---\n");
  write(root_ / "learned" / "workspace" / "SKILL.md", "---\nname: W\n---\n");
  write(root_ / "installed" / "broken" / "SKILL.md", "---\nname: [\n---\n");
  write(root_ / "installed" / "no-skill" / "README.md", "x");
  write(root_ / "installed" / "a-file", "x");
  auto skills = load();
  struct Want {
    std::string id, name, source, lifecycle;
    bool enabled;
  };
  // x lies in both installed/ and learned/; the learned copy is the one kept, as its name and
  // lifecycle show.
  for (const auto& w : std::vector<Want>{{"flat", "Flat", "installed", "installed", true},
                                         {"x", "X learned", "installed", "learned", false},
                                         {"d", "D\xEF\xBF\xBD", "installed", "draft", false},
                                         {"registry", "R", "registry", "installed", true},
                                         {"workspace", "W", "workspace", "learned", false}}) {
    ASSERT_TRUE(skills.contains(w.id)) << w.id;
    const Skill& s = skills.at(w.id);
    EXPECT_EQ(s.name, w.name) << w.id;
    EXPECT_EQ(s.source, w.source) << w.id;
    EXPECT_EQ(s.lifecycle, w.lifecycle) << w.id;
    EXPECT_EQ(s.enabled, w.enabled) << w.id;
  }
  // Bad YAML is skipped with a warning; a folder without SKILL.md, or a plain file in installed/,
  // is passed over.
  EXPECT_FALSE(skills.contains("broken"));
  EXPECT_FALSE(skills.contains("no-skill"));
  const auto w = warnings();
  EXPECT_NE(std::ranges::find(w, "Failed to load skill from " +
                                     (root_ / "installed" / "broken" / "SKILL.md").string() +
                                     ": Failed to parse YAML frontmatter"),
            w.end());
}

// What others can leave where a SKILL.md belongs; the other skills still load.
TEST_F(SkillCatalogue, ASkillFileThatCannotBeReadIsSkippedWithAWarning) {
  fs::create_directories(root_);
  write(root_ / ".migrated_to_quadrants", "migrated 0 skills\n");
  write(root_ / "installed" / "good" / "SKILL.md", "---\nname: Good\n---\n");
  struct Case {
    const char* id;
    std::function<void(const fs::path&)> make;
    bool warned;  // a file that is not there at all is passed over silently
  };
  // A folder and a FIFO stand where the file should be and fail to read; a symlink to itself and a
  // symlink to a missing target count as no file at all.
  const std::vector<Case> cases{
      {"folder", [](const fs::path& f) { fs::create_directories(f / "inner"); }, true},
      {"pipe", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, true},
      {"loop", [](const fs::path& f) { fs::create_symlink(f, f); }, false},
      {"dangling", [](const fs::path& f) { fs::create_symlink(f.string() + ".gone", f); }, false},
  };
  for (const auto& c : cases) {
    // All four cases sit in .draft/ before a single load, which must pass over each of them and
    // still return good.
    fs::create_directories(root_ / ".draft" / c.id);
    c.make(root_ / ".draft" / c.id / "SKILL.md");
  }
  auto skills = load();
  EXPECT_TRUE(skills.contains("good"));
  const auto w = warnings();
  for (const auto& c : cases) {
    EXPECT_FALSE(skills.contains(c.id)) << c.id;
    const std::string file = (root_ / ".draft" / c.id / "SKILL.md").string();
    const bool warned = std::ranges::find(w, "Failed to load skill from " + file +
                                                 ": Failed to read " + file) != w.end();
    EXPECT_EQ(warned, c.warned) << c.id;
  }

  // The creative skill's file is rewritten when unreadable; a folder there fails the load.
  fs::remove(root_ / "melvik-creative" / "SKILL.md");
  fs::create_directories(root_ / "melvik-creative" / "SKILL.md");
  // A loader is used directly rather than load(), which would record the expected failure as a
  // test failure.
  SkillLoader loader{root_, {}};
  EXPECT_FALSE(load_skills(loader));
}

// Migration moves a flat folder only if it holds a SKILL.md and installed/ has no namesake: mine
// moves, taken stays because installed/taken exists, web-automation stays put, and .hidden and
// empty are not counted, so exactly one skill moves.
TEST_F(SkillCatalogue, TheMigrationMovesFlatSkillsOnce) {
  fs::create_directories(root_);
  write(root_ / "mine" / "SKILL.md", "---\nname: Mine\n---\n");
  write(root_ / "taken" / "SKILL.md", "---\nname: Taken root\n---\n");
  write(root_ / "installed" / "taken" / "SKILL.md", "---\nname: Taken\n---\n");
  write(root_ / "web-automation" / "SKILL.md", "---\nname: W\n---\n");
  write(root_ / ".hidden" / "SKILL.md", "---\nname: H\n---\n");
  write(root_ / "empty" / "README.md", "x");
  auto moved = migrate_skills_to_quadrants(root_);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, 1u);
  EXPECT_TRUE(fs::exists(root_ / "installed" / "mine" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(root_ / "taken" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(root_ / "web-automation" / "SKILL.md"));
  EXPECT_EQ(read(root_ / ".migrated_to_quadrants"), "migrated 1 skills\n");
  write(root_ / "later" / "SKILL.md", "---\nname: Later\n---\n");
  // With the marker present a second run returns 0 and moves nothing, not even the new later/, and
  // leaves the marker text; value_or(99) makes an error fail the comparison.
  EXPECT_EQ(migrate_skills_to_quadrants(root_).value_or(99), 0u);
  EXPECT_TRUE(fs::exists(root_ / "later"));
  EXPECT_EQ(read(root_ / ".migrated_to_quadrants"), "migrated 1 skills\n");
}

// The market id is read from .velmora-market.json beside SKILL.md, while the numeric version 7
// there gives no market_version; a skill without a name is not listed under the name unnamed.
TEST_F(SkillCatalogue, TheCatalogueReadsMarketProvenance) {
  fs::create_directories(root_);
  write(root_ / "installed" / "m" / "SKILL.md", "---\nname: M\nversion: \"3\"\n---\n");
  write(root_ / "installed" / "m" / ".velmora-market.json", R"({"id":"mk","version":7})");
  write(root_ / "installed" / "n" / "SKILL.md", "---\ndescription: no name\n---\n");
  auto catalogue = build_skill_catalog(root_);
  ASSERT_TRUE(catalogue);
  auto it = std::ranges::find(*catalogue, std::string("M"), &SkillInfo::name);
  ASSERT_NE(it, catalogue->end());
  EXPECT_EQ(it->market_id, "mk");
  EXPECT_EQ(it->market_version, std::nullopt);
  EXPECT_EQ(it->path, (root_ / "installed" / "m").string());
  EXPECT_EQ(std::ranges::count(*catalogue, std::string("unnamed"), &SkillInfo::name), 0);
}

// An empty lifecycle keeps the folder flat in the root, draft and archived map to the hidden
// .draft and .archive folders, and the capitalised Learned goes to installed, so the learned match
// is case-sensitive.
TEST(SkillFolders, LifecycleFoldersAndPlainComponents) {
  const fs::path r = "/r";
  EXPECT_EQ(skill_dir_for_lifecycle(r, "web-automation", ""), r / "web-automation");
  EXPECT_EQ(skill_dir_for_lifecycle(r, "web-automation", "installed"),
            r / "installed" / "web-automation");
  EXPECT_EQ(skill_dir_for_lifecycle(r, "x", "draft"), r / ".draft" / "x");
  EXPECT_EQ(skill_dir_for_lifecycle(r, "x", "archived"), r / ".archive" / "x");
  EXPECT_EQ(skill_dir_for_lifecycle(r, "x", "Learned"), r / "installed" / "x");
  // Empty text, . and .., either path separator and an embedded NUL byte are each refused as a
  // path component; ..x passes, as only the whole component .. is refused.
  for (std::string_view bad :
       std::vector<std::string_view>{"", ".", "..", "a/b", "a\\b", std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(check_plain_component(bad)) << bad;
  }
  EXPECT_TRUE(check_plain_component("..x"));
}

}  // namespace
}  // namespace vv::skills
