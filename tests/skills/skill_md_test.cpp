/*
 * Tests parse_skill_md, which splits a SKILL.md text into YAML front matter and a body and fills a
 * Skill. Fields that are absent or of the wrong type take defaults, and the id is derived from the
 * name. The cases fix where the front matter is cut and which inputs count as a parse failure.
 * They also check how YAML core-schema typing decides whether a scalar counts as a string, and
 * that aliases are not expanded into copies.
 */
#include "skills/skill_md.hpp"

#include <gtest/gtest.h>

namespace vv::skills {
namespace {

// A failed parse is reported as a test failure, but a default Skill is still returned so the later
// expectations still run.
Skill parsed(std::string_view text) {
  auto s = parse_skill_md(text);
  EXPECT_TRUE(s) << text;
  return s.value_or(Skill{});
}

TEST(SkillMd, FieldsTakeTheirValuesOrDefaults) {
  // Only string scalars are kept in lists: the number, map, null and boolean in tools are dropped.
  // A tagged string ("!custom tagged") keeps its value, and the unknown key "extra" is ignored.
  auto s = parsed(
      "---\nname: PDF Tools\ndescription: Reads PDFs\nversion: \"2\"\nauthor: me\n"
      "tools: [file_read, 3, {a: b}, shell, null, true]\ndependencies:\n  - python>=3.10\n"
      "permissions: [shell]\ntriggers:\n  - pdf\n  - !custom tagged\nplatform: linux\n"
      "extra: ignored\n---\n\n# Body\n\ntext\n");
  EXPECT_EQ(s.name, "PDF Tools");
  EXPECT_EQ(s.description, "Reads PDFs");
  EXPECT_EQ(s.version, "2");
  EXPECT_EQ(s.author, "me");
  EXPECT_EQ(s.tools, (std::vector<std::string>{"file_read", "shell"}));
  EXPECT_EQ(s.dependencies, (std::vector<std::string>{"python>=3.10"}));
  EXPECT_EQ(s.triggers, (std::vector<std::string>{"pdf", "tagged"}));
  EXPECT_TRUE(s.platform.empty());  // a single string is not a list
  // The id lowercases the name and turns the space into "_". The body loses the blank line after
  // the closing delimiter and the trailing newline.
  EXPECT_EQ(s.id, "pdf_tools");
  EXPECT_EQ(s.body, "# Body\n\ntext");
  EXPECT_EQ(s.source, "installed");
  EXPECT_EQ(s.lifecycle, "installed");
  EXPECT_EQ(s.path, "skill.md");
  EXPECT_TRUE(s.enabled);
}

TEST(SkillMd, PlainScalarsAreTypedByTheCoreSchema) {
  // Only a string value replaces the default "1.0". Plain scalars that the core schema types as
  // int, float, bool or null ("2", "0x1F", ".inf", "true", "~", "012") fall back to the default.
  // "yes", "v2" and "1.2.3" stay strings. A tag on a plain scalar falls back, but a tag on a
  // quoted scalar keeps it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"version: 2", "1.0"},      {"version: 1.5", "1.0"},  {"version: \"2\"", "2"},
      {"version: '1.5'", "1.5"},  {"version: 0x1F", "1.0"}, {"version: 0o17", "1.0"},
      {"version: .inf", "1.0"},   {"version: true", "1.0"}, {"version: yes", "yes"},
      {"version: ~", "1.0"},      {"version:", "1.0"},      {"version: 1.2.3", "1.2.3"},
      {"version: 012", "1.0"},    {"version: v2", "v2"},    {"version: !x 2", "1.0"},
      {"version: !x \"2\"", "2"},
  };
  for (const auto& [line, version] : cases) {
    EXPECT_EQ(parsed("---\n" + line + "\n---\n").version, version) << line;
  }
}

TEST(SkillMd, FrontMatterIsCutAtTheFirstDelimiters) {
  struct Case {
    std::string text, name, body;
  };
  const std::vector<Case> cases = {
      {"no front matter", "unnamed", "no front matter"},
      {"  \n---\nname: a\n---\nbody", "a", "body"},
      {"---name: a---body", "a", "body"},
      {"---\nname: a\ndescription: x", "unnamed", "---\nname: a\ndescription: x"},
      {"---\nname: a\r\ndescription: b\r\n---\r\nline1\r\nline2\r\n", "a", "line1\r\nline2"},
      {"\xEF\xBB\xBF---\nname: a\n---\nb", "unnamed", "\xEF\xBB\xBF---\nname: a\n---\nb"},
      {"---\nname: \"\"\n---\n", "", ""},
  };
  for (const auto& c : cases) {
    auto s = parsed(c.text);
    EXPECT_EQ(s.name, c.name) << c.text;
    EXPECT_EQ(s.body, c.body) << c.text;
  }
  // The first "---" after the opening one closes the front matter even in the middle of a value,
  // so the description is cut to "a".
  auto cut = parsed("---\nname: a\ndescription: a---b\n---\nrest");
  EXPECT_EQ(cut.description, "a");
  EXPECT_EQ(cut.body, "b\n---\nrest");
}

TEST(SkillMd, FrontMatterThatIsNotOneMappingFails) {
  // Each of these fails: an empty or comment-only front matter, a duplicate key, a sequence, a
  // bare scalar, unclosed brackets, and a second document after "...".
  for (std::string_view text :
       {"------", "---\n# only a comment\n---\n", "---\nname: a\nname: b\n---\n",
        "---\n- a\n- b\n---\n", "---\njust text\n---\n", "---\nname: [unclosed\n---\n",
        "---\nname: a\n...\nname: b\n---\n"}) {
    auto s = parse_skill_md(text);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().text(), "Failed to parse YAML frontmatter");
  }
}

TEST(SkillMd, AliasesAreSharedNotCopied) {
  // A billion-laughs front matter parses in constant memory and yields no list of strings.
  std::string text = "---\nname: x\na0: &a0 [l, l, l, l, l, l, l, l, l, l]\n";
  for (int i = 1; i < 30; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) text += (j ? ", *a" : "*a") + std::to_string(i - 1);
    text += "]\n";
  }
  text += "tools: *a0\n---\n";
  auto s = parsed(text);
  EXPECT_EQ(s.tools.size(), 10u);
}

TEST(SkillMd, IdsFromNames) {
  // Spaces, dots, slashes and backslashes each become "_", and letters are lowercased. Hyphens and
  // CJK characters are kept, so "..\evil" becomes three underscores followed by "evil".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My Skill", "my_skill"},
      {"PDF-Tools 2.0", "pdf-tools_2_0"},
      {"数据分析", "数据分析"},
      {"Excel 报表/导出", "excel_报表_导出"},
      {"", ""},
      {"..\\evil", "___evil"},
      {"A.B", "a_b"},
  };
  for (const auto& [name, id] : cases) {
    // The backslash is doubled inside the YAML double quotes so that the parsed name is "..\evil".
    EXPECT_EQ(parsed("---\nname: \"" + (name == "..\\evil" ? std::string("..\\\\evil") : name) +
                     "\"\n---\n")
                  .id,
              id)
        << name;
  }
}

}  // namespace
}  // namespace vv::skills
