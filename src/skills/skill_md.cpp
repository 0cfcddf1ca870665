/*
 * Splits a SKILL.md text into YAML front matter and a Markdown body, reads the YAML through
 * libyaml's event stream into a tree of shared YamlNode values, and turns that tree into a Skill
 * record. parse_front_matter finds the two "---" markers and hands the text between them to
 * EventParser. Its document() checks the overall stream shape, and its recursive node() builds
 * scalars, sequences and mappings, recording anchors so that aliases reuse the same node. Scalars
 * are typed by plain_scalar_is_string, and mapping keys are compared through key_identity.
 * fill_skill_fields then reads the known keys with defaults, and parse_skill_md adds the id
 * derived from the name.
 */
#include "skills/skill_md.hpp"

#include <yaml.h>

#include <map>
#include <regex>

#include "skills/skill_rows.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vv::skills {
namespace {

using NodePtr = std::shared_ptr<YamlNode>;

// YAML 1.2 core schema: which plain scalars are not strings.
bool plain_scalar_is_string(std::string_view s) {
  // Compiled once, and used with regex_match, so the whole scalar must match. For example "2"
  // matches the integer branch (not a string), "1e5" matches the float branch, and "2.0.1" matches
  // nothing, so it is a string.
  static const std::regex kNotString(
      "null|Null|NULL|~|true|True|TRUE|false|False|FALSE|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+|"
      "[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\\.(inf|Inf|INF)|"
      "\\.(nan|NaN|NAN)");
  // An empty plain scalar, as in `author:`, is null under the core schema, so it is not a string
  // and yaml_string_or falls back to its default.
  if (s.empty()) return false;
  // No core-schema number or keyword is this long; keeps the matcher's recursion shallow.
  if (s.size() > 64) return true;
  return !std::regex_match(s.begin(), s.end(), kNotString);
}

// A key's identity for the duplicate check.
std::string key_identity(const YamlNode& n) {
  // Every sequence or mapping key gets the same identity, so a second complex key in one mapping
  // counts as a duplicate.
  if (n.kind != YamlNode::Kind::kScalar) return "\x01complex";
  // The prefix keeps a quoted "2" ("s:2") and a plain 2 ("o:2") apart, so both may appear as keys
  // of one mapping.
  return (n.is_string ? "s:" : "o:") + n.text;
}

// Holds the libyaml parser over the borrowed text, which must stay alive while parsing. It also
// holds the anchor table for alias resolution and the first error message.
struct EventParser {
  yaml_parser_t parser{};
  // A later anchor with the same name replaces the earlier one, so an alias resolves to the most
  // recent definition before it.
  std::map<std::string, NodePtr> anchors;
  std::string error;

  explicit EventParser(std::string_view text) {
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~EventParser() { yaml_parser_delete(&parser); }

  bool next(yaml_event_t& e) {
    if (!yaml_parser_parse(&parser, &e)) {
      error = parser.problem ? parser.problem : "YAML reader error";
      return false;
    }
    return true;
  }

  // Sequences and mappings are registered before their children are read, as soon as the node is
  // created.
  void remember(const yaml_char_t* anchor, const NodePtr& node) {
    if (anchor) anchors[reinterpret_cast<const char*>(anchor)] = node;
  }

  // Reads the node that begins with `e` (already taken); false on error.
  bool node(yaml_event_t& e, NodePtr& out, int depth) {
    // The root is at depth 0, so 65 levels are accepted. This also bounds how deep node()
    // recurses.
    if (depth > 64) {
      error = "nesting too deep";
      return false;
    }
    // Each branch deletes the event only after copying what it needs from it, and exactly once on
    // every path.
    switch (e.type) {
      case YAML_ALIAS_EVENT: {
        // The lookup must come before yaml_event_delete, because the anchor string belongs to the
        // event.
        auto it = anchors.find(reinterpret_cast<const char*>(e.data.alias.anchor));
        yaml_event_delete(&e);
        if (it == anchors.end()) {
          error = "unknown anchor";
          return false;
        }
        out = it->second;  // shared, never copied: aliases cannot blow up
        return true;
      }
      case YAML_SCALAR_EVENT: {
        auto n = std::make_shared<YamlNode>();
        n->text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        // Quoted, literal and folded scalars are always strings; only plain ones go through the
        // schema. For example, `version: "2"` is a string, while `version: 2` is not.
        n->is_string =
            e.data.scalar.style != YAML_PLAIN_SCALAR_STYLE || plain_scalar_is_string(n->text);
        remember(e.data.scalar.anchor, n);
        yaml_event_delete(&e);
        out = n;
        return true;
      }
      case YAML_SEQUENCE_START_EVENT: {
        auto n = std::make_shared<YamlNode>();
        n->kind = YamlNode::Kind::kSequence;
        remember(e.data.sequence_start.anchor, n);
        yaml_event_delete(&e);
        for (;;) {
          yaml_event_t c;
          if (!next(c)) return false;
          if (c.type == YAML_SEQUENCE_END_EVENT) {
            yaml_event_delete(&c);
            break;
          }
          NodePtr item;
          if (!node(c, item, depth + 1)) return false;
          n->items.push_back(item);
        }
        out = n;
        return true;
      }
      case YAML_MAPPING_START_EVENT: {
        auto n = std::make_shared<YamlNode>();
        n->kind = YamlNode::Kind::kMapping;
        remember(e.data.mapping_start.anchor, n);
        yaml_event_delete(&e);
        std::map<std::string, bool> seen;
        for (;;) {
          yaml_event_t k;
          if (!next(k)) return false;
          if (k.type == YAML_MAPPING_END_EVENT) {
            yaml_event_delete(&k);
            break;
          }
          NodePtr key, value;
          if (!node(k, key, depth + 1)) return false;
          yaml_event_t v;
          if (!next(v)) return false;
          if (!node(v, value, depth + 1)) return false;
          // The key's identity is checked only after its value is read. Any duplicate fails the
          // whole front matter, not just that mapping.
          if (!seen.emplace(key_identity(*key), true).second) {
            error = "duplicate key";
            return false;
          }
          n->entries.emplace_back(key, value);
        }
        out = n;
        return true;
      }
      default:
        yaml_event_delete(&e);
        error = "unexpected YAML event";
        return false;
    }
  }

  // Exactly one document holding a mapping.
  std::shared_ptr<const YamlNode> document() {
    yaml_event_t e;
    if (!next(e)) return nullptr;
    // The first event is the stream start; it is discarded without checking its type.
    yaml_event_delete(&e);  // stream start
    if (!next(e)) return nullptr;
    // Front matter that is only white space yields the stream end here, so "---\n---" fails as "no
    // YAML document".
    if (e.type != YAML_DOCUMENT_START_EVENT) {
      yaml_event_delete(&e);
      error = "no YAML document";
      return nullptr;
    }
    yaml_event_delete(&e);
    if (!next(e)) return nullptr;
    NodePtr root;
    if (!node(e, root, 0)) return nullptr;
    // The event after the root is taken as the document end without checking its type.
    if (!next(e)) return nullptr;
    yaml_event_delete(&e);  // document end
    // Content after a `...` end marker starts a second document, which is rejected here.
    if (!next(e)) return nullptr;
    const bool end = e.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&e);
    if (!end) {
      error = "more than one YAML document";
      return nullptr;
    }
    // A scalar or sequence root, such as the text `hello`, is rejected.
    if (root->kind != YamlNode::Kind::kMapping) {
      error = "front matter is not a mapping";
      return nullptr;
    }
    return root;
  }
};

}  // namespace

const YamlNode* YamlNode::find(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    // The scan is linear in text order. Only string-typed keys match, so a plain `1:` or `true:`
    // key is never found.
    if (k->kind == Kind::kScalar && k->is_string && k->text == key) return v.get();
  }
  return nullptr;
}

std::expected<FrontMatter, SkillsError> parse_front_matter(std::string_view text) {
  const std::string_view trimmed = utf8::trim_white_space(text);
  FrontMatter out;
  // The default is an empty mapping, so every caller can dereference `mapping` even when there is
  // no front matter.
  auto empty = std::make_shared<YamlNode>();
  empty->kind = YamlNode::Kind::kMapping;
  out.mapping = empty;
  // Without a leading "---", the whole trimmed text is the body, and this is a success.
  if (trimmed.size() < 3 || !trimmed.starts_with("---")) {
    out.body = std::string(trimmed);
    return out;
  }
  const std::string_view rest = trimmed.substr(3);
  // This finds the first "---" anywhere, even inside a value. Example: rest "\nname:
  // x\n---\nHello" gives close 9, yaml "\nname: x\n", and the body "\nHello" trimmed to "Hello".
  const size_t close = rest.find("---");
  // An unterminated block is not an error; the whole text, markers included, becomes the body.
  if (close == std::string_view::npos) {
    out.body = std::string(trimmed);
    return out;
  }
  const std::string_view yaml = rest.substr(0, close);
  EventParser parser(yaml);
  auto root = parser.document();
  // The detail from the YAML reader goes only to the debug log; the caller always receives the
  // fixed kFrontMatterError.
  if (!root) {
    log::debug("ondrelle_tormalind_lib::skills::loader", "YAML front matter: " + parser.error);
    return std::unexpected(SkillsError{std::string(kFrontMatterError)});
  }
  out.mapping = root;
  out.body = std::string(utf8::trim_white_space(rest.substr(close + 3)));
  return out;
}

std::vector<std::string> yaml_string_list(const YamlNode* node) {
  std::vector<std::string> out;
  // An absent key arrives here as null, which gives an empty list.
  if (!node || node->kind != YamlNode::Kind::kSequence) return out;
  for (const auto& item : node->items) {
    // Items that are not strings are dropped: `tools: [git, 3]` gives ["git"].
    if (item->kind == YamlNode::Kind::kScalar && item->is_string) out.push_back(item->text);
  }
  return out;
}

std::string yaml_string_or(const YamlNode* node, std::string_view fallback) {
  if (node && node->kind == YamlNode::Kind::kScalar && node->is_string) return node->text;
  return std::string(fallback);
}

void fill_skill_fields(Skill& skill, const FrontMatter& fm) {
  const YamlNode& m = *fm.mapping;
  skill.name = yaml_string_or(m.find("name"), "unnamed");
  skill.description = yaml_string_or(m.find("description"), "");
  // A numeric `version: 2` is not a string, so it becomes "1.0".
  skill.version = yaml_string_or(m.find("version"), "1.0");
  skill.author = yaml_string_or(m.find("author"), "");
  skill.tools = yaml_string_list(m.find("tools"));
  skill.dependencies = yaml_string_list(m.find("dependencies"));
  skill.permissions = yaml_string_list(m.find("permissions"));
  skill.triggers = yaml_string_list(m.find("triggers"));
  skill.platform = yaml_string_list(m.find("platform"));
  skill.body = fm.body;
}

std::expected<Skill, SkillsError> parse_skill_md(std::string_view text) {
  auto fm = parse_front_matter(text);
  if (!fm) return std::unexpected(std::move(fm.error()));
  Skill skill;
  fill_skill_fields(skill, *fm);
  // The default name gives the id "unnamed".
  skill.id = skill_id_from_name(skill.name);
  return skill;
}

}  // namespace vv::skills
