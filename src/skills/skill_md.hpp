// SKILL.md: the front matter of a skill folder and the `Skill` record it becomes.
//
// A SKILL.md is "---", a YAML mapping, "---", then the Markdown body. The YAML is read with
// libyaml's event API under these rules: exactly one document holding a mapping, no key twice,
// tags ignored, plain scalars typed by the YAML 1.2 core schema (so `version: 2` is a number,
// not a string). Missing or ill-typed fields take their defaults; only YAML that is present and
// not one valid mapping is an error. Pure functions, any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "skills/skills_error.hpp"

namespace vv::skills {

// One parsed YAML node of the front matter.
struct YamlNode {
  enum class Kind { kScalar, kSequence, kMapping };
  Kind kind = Kind::kScalar;
  std::string text;        // scalars
  bool is_string = false;  // a scalar that the core schema reads as a string
  std::vector<std::shared_ptr<const YamlNode>> items;  // sequences
  std::vector<std::pair<std::shared_ptr<const YamlNode>, std::shared_ptr<const YamlNode>>>
      entries;  // mappings, in text order

  // The value of a key spelled exactly so (a string key), or null.
  const YamlNode* find(std::string_view key) const;
};

struct FrontMatter {
  std::shared_ptr<const YamlNode> mapping;  // never null; empty mapping without front matter
  std::string body;
};

inline constexpr std::string_view kFrontMatterError = "Failed to parse YAML frontmatter";

// Splits and parses; fails with kFrontMatterError (the YAML reader's message is logged at
// debug level only).
[[nodiscard]] std::expected<FrontMatter, SkillsError> parse_front_matter(std::string_view text);

// The string items of a sequence (tags removed), others dropped; empty for anything else.
std::vector<std::string> yaml_string_list(const YamlNode* node);

// A string value, or the fallback when absent or not a string.
std::string yaml_string_or(const YamlNode* node, std::string_view fallback);

struct Skill {
  std::string name;
  std::string description;
  std::string version;
  std::string author;
  std::vector<std::string> tools;
  std::vector<std::string> dependencies;
  std::vector<std::string> permissions;
  std::vector<std::string> triggers;
  std::vector<std::string> platform;
  std::string source = "installed";
  std::string lifecycle = "installed";
  std::string id;
  std::string body;
  std::filesystem::path path = "skill.md";
  bool enabled = true;
};

// Fills the front-matter fields of a record (name .. platform) and its body.
void fill_skill_fields(Skill& skill, const FrontMatter& fm);

// A record from text alone: source and lifecycle "installed", id from the name, path
// "skill.md", enabled. Reads no file and keeps a byte-order mark (which hides the front matter).
[[nodiscard]] std::expected<Skill, SkillsError> parse_skill_md(std::string_view text);

}  // namespace vv::skills
