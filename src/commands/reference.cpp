/*
 * Renders the command table as one Markdown text. It starts with a fixed preamble. Then comes one
 * section per owner, with a row per registry entry and that owner's worked examples. It ends with
 * a Records section for every declared type that the built rows reach. Owners appear in the order
 * they first occur among the entries, rows within a section are sorted by name, and record shapes
 * are sorted by name, so the same registry always yields the same text. The small cell and text
 * helpers each format one piece, and reached_shapes walks type references to collect the records.
 */
#include "commands/reference.hpp"

#include <algorithm>
#include <set>
#include <typeindex>
#include <vector>

#include "util/json/shape.hpp"

namespace vv::commands {
namespace {

// Copied verbatim at the head of every output, so editing it changes the whole generated
// docs/COMMANDS.md.
constexpr std::string_view kHeading =
    "# Commands\n"
    "\n"
    "Every command the front end (or `velmora-work call`) can call, from the command table in\n"
    "`src/commands/register/`. Written by `./build/velmora-work commands > docs/COMMANDS.md`; a\n"
    "test fails when this file and the table differ.\n"
    "\n"
    "Arguments are the keys of the JSON object passed to the command; `key?: T` may be left\n"
    "out (or be null). Types are JSON types: `string`, `boolean`, `integer`, `number`, `time`\n"
    "(an RFC 3339 text), `any` (any JSON value), `T[]` (a list), `map<string, T>` (an object),\n"
    "`T or null`; another name is a record or enumeration of the core, named as in its header,\n"
    "whose fields are listed under [Records](#records) at the end.\n"
    "The reply is what a successful call answers; a failed call answers an error text. A\n"
    "command that is \"not built\" answers \"NOT_IMPLEMENTED: \" and its name.\n"
    "\n"
    "Keys are written exactly as listed: a command's own arguments are camelCase\n"
    "(`sessionId`), while the fields of a record passed as an argument keep the record's keys,\n"
    "most of them snake_case (`{\"input\": {\"session_id\": ...}}`). A key the command does not\n"
    "take is refused while one it takes is left out (it is most likely that one misspelt).\n"
    "Each section ends with a worked example of a call.\n";

// Added only when reached_shapes finds at least one type; without one, the text ends right after
// the last owner section.
constexpr std::string_view kRecordsHeading =
    "\n## Records\n"
    "\n"
    "Every record, tagged union and enumeration named above, with its fields in declared order,\n"
    "from the declaration that reads and writes it. `key?: T` may be left out (for `T or null`,\n"
    "also be null); every other field is required.\n";

// Printed under their owner's section in array order, and only when the registry finds the
// command, so an example for a name missing from the table drops out without error.
constexpr CommandExample kExamples[] = {
    {Owner::kSettings, "save_settings", R"({"updates":{"workspace_root":"/home/me/work"}})",
     "`updates` holds settings keys as the settings file spells them."},
    {Owner::kShell, "update_status", "", "A command without arguments takes no JSON object."},
    {Owner::kJournal, "journal_review", R"({"sessionId":"s-1","workspaceRoot":"/home/me/work"})",
     ""},
    {Owner::kChat, "usage_set_budget",
     R"({"sessionId":"s-1","budget":{"session_tokens":200000,"project_tokens":2000000}})",
     "The argument is camelCase, the fields of the `UsageBudget` record inside it snake_case."},
    {Owner::kSchedulerMemory, "create_task",
     R"({"name":"Daily digest","cronExpression":"0 9 * * *","taskPrompt":"Summarise the commits of the day before"})",
     ""},
    {Owner::kToolsMcp, "test_mcp_server",
     R"({"config":{"name":"files","transport":"stdio","command":"npx","args":["-y","@modelcontextprotocol/server-filesystem","/home/me/work"]}})",
     "Only `name` and `transport` are required in a `McpServerConfig`."},
    {Owner::kSkills, "toggle_skill", R"({"skillId":"code-review","enabled":false})", ""},
    {Owner::kGateway, "poll_wechat_login", R"({"qrcodeToken":"token-from-start_wechat_login"})",
     "The token comes from the answer of `start_wechat_login`."},
    {Owner::kPool, "send_pool_message",
     R"({"input":{"session_id":"pool-1","sender_id":"ondrelle","content":"@!Mira please review the parser"}})",
     "A person writes as the coordinator, `sender_id` \"ondrelle\"; a mention that hands work to "
     "a Zir is `@!Name`, not `@Name`."},
    {Owner::kIde, "ide_search_files",
     R"({"projectDir":"/home/me/work","query":"TODO","filePattern":"*.cpp"})", ""},
    {Owner::kPlatform, "update_set_channel", R"({"channel":"stable"})", ""},
    {Owner::kAccount, "marketing_campaign_summary", R"({"minutes":60})", ""},
    {Owner::kMobile, "mobile_bridge_changes", R"({"afterSeq":0})", ""},
    {Owner::kCreative, "melvik_query_task", R"({"taskId":"resp_68a1f0c2","kind":"image"})",
     "The task id comes from the answer of `melvik_generate`."},
};

// A pending row gets an empty cell, while a built row without keys gets "none". A required key
// `kind` of type T with values a and b renders as `kind: T` (one of `a`, `b`); an optional one
// renders as `kind?: T`.
std::string arguments_cell(const CommandRegistry::Entry& e) {
  if (!e.built) return "";
  std::string out;
  for (const auto& a : e.args) {
    if (!out.empty()) out += ", ";
    out += "`";
    out += a.key;
    if (!a.required) out += "?";
    out += ": " + a.type() + "`";
    if (!a.values.empty()) {
      out += " (one of";
      for (std::size_t i = 0; i < a.values.size(); ++i) {
        // The first value opens with a space and each later one with a comma and space.
        out += (i == 0 ? " `" : ", `") + std::string(a.values[i]) + "`";
      }
      out += ")";
    }
  }
  return out.empty() ? "none" : out;
}

// For update_status, which has no args, this yields the line Example: `velmora-work call
// update_status` followed by its note; a non-empty args text is wrapped in single quotes for the
// shell.
std::string example_text(const CommandExample& x) {
  std::string out = "\nExample: `velmora-work call ";
  out += x.command;
  if (!x.args.empty()) {
    out += " '";
    out += x.args;
    out += "'";
  }
  out += "`";
  if (!x.note.empty()) {
    // Two spaces before the newline make a Markdown line break, so the note stays in the same
    // paragraph under the call.
    out += "  \n";
    out += x.note;
  }
  out += "\n";
  return out;
}

// Same key format as arguments_cell but without value lists; used for one alternative of a tagged
// union, where an alternative without fields reads "none".
std::string fields_cell(const std::vector<json::FieldShape>& fields) {
  std::string out;
  for (const auto& f : fields) {
    if (!out.empty()) out += ", ";
    out += "`" + f.key + (f.optional ? "?" : "") + ": " + f.type + "`";
  }
  return out.empty() ? "none" : out;
}

std::string shape_text(const json::TypeShape& shape) {
  // Each type gets a level-three heading with its name, then a body chosen by its kind.
  std::string out = "\n### `" + shape.name + "`\n\n";
  switch (shape.kind) {
    case json::TypeShape::kEnum: {
      out += "A text, one of:";
      for (std::size_t i = 0; i < shape.values.size(); ++i) {
        out += (i == 0 ? " `" : ", `") + shape.values[i] + "`";
      }
      out += ".\n";
      break;
    }
    case json::TypeShape::kTagged: {
      // The first column is headed by the tag key itself; for a tag key `type`, the column reads
      // `type` and holds one row per alternative.
      out += "An object whose `" + shape.tag_key +
             "` names one of these alternatives; its other keys are that alternative's "
             "fields.\n\n| `" +
             shape.tag_key + "` | fields |\n|---|---|\n";
      for (const auto& alt : shape.alternatives) {
        out += "| `" + alt.tag + "` | " + fields_cell(alt.fields) + " |\n";
      }
      break;
    }
    case json::TypeShape::kRecord: {
      // An empty record would give a header-only table, so it gets a sentence instead.
      if (shape.fields.empty()) {
        out += "An object without fields.\n";
        break;
      }
      out += "| field | type |\n|---|---|\n";
      for (const auto& f : shape.fields) {
        out += "| `" + f.key + (f.optional ? "?" : "") + "`";
        // The alias is printed after the key as a second spelling the reader of the record takes.
        if (!f.alias.empty()) out += " (also read as `" + f.alias + "`)";
        out += " | `" + f.type + "` |\n";
      }
      break;
    }
  }
  return out;
}

// Every declared type the built rows name, also through the fields of others, by name.
std::vector<json::TypeShape> reached_shapes(const CommandRegistry& registry) {
  // Seeded only from built rows, so the keys and reply of a pending row add no records.
  std::vector<std::type_index> pending;
  for (const auto& e : registry.entries()) {
    if (!e.built) continue;
    for (const auto& a : e.args) a.reaches(pending);
    e.reply_reaches(pending);
  }
  std::set<std::type_index> seen;
  std::vector<json::TypeShape> out;
  // Depth-first worklist. The seen set drops a type met again, so shared or mutually referring
  // records appear once and the loop ends.
  while (!pending.empty()) {
    const auto type = pending.back();
    pending.pop_back();
    if (!seen.insert(type).second) continue;
    auto shape = json::find_shape(type);
    // A type with no declared shape is left out, and nothing past it is followed.
    if (!shape) continue;
    pending.insert(pending.end(), shape->reaches.begin(), shape->reaches.end());
    out.push_back(std::move(*shape));
  }
  // Traversal order depends on entry order and stack pops, so sorting by name fixes the order of
  // the sections.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

}  // namespace

// A span over the static array, valid for the whole run.
std::span<const CommandExample> command_examples() {
  return kExamples;
}

std::string command_reference_markdown(const CommandRegistry& registry) {
  std::string out(kHeading);
  // Owners in the order of their first row, which is the order of owners.hpp.
  std::vector<Owner> owners;
  // A linear find keeps first-appearance order; a std::set would sort owners by value instead.
  for (const auto& e : registry.entries()) {
    if (std::find(owners.begin(), owners.end(), e.owner) == owners.end()) {
      owners.push_back(e.owner);
    }
  }
  for (Owner owner : owners) {
    std::vector<const CommandRegistry::Entry*> rows;
    for (const auto& e : registry.entries()) {
      if (e.owner == owner) rows.push_back(&e);
    }
    std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->name < b->name; });
    out += "\n## ";
    out += owner_name(owner);
    out += "\n\n| command | arguments | reply |\n|---|---|---|\n";
    for (const auto* e : rows) {
      out += "| `";
      out += e->name;
      out += "` | " + arguments_cell(*e) + " | ";
      // A pending row shows "not built" in place of a reply type.
      out += e->built ? "`" + e->reply() + "`" : std::string("not built");
      out += " |\n";
    }
    for (const auto& x : kExamples) {
      if (x.owner == owner && registry.find(x.command) != nullptr) out += example_text(x);
    }
  }
  const auto shapes = reached_shapes(registry);
  if (!shapes.empty()) {
    out += kRecordsHeading;
    for (const auto& shape : shapes) out += shape_text(shape);
  }
  return out;
}

}  // namespace vv::commands
