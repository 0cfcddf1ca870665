#include "commands/reference.hpp"

#include <algorithm>
#include <vector>

namespace vv::commands {
namespace {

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
    "`T or null`; another name is a record or enumeration of the core, named as in its header.\n"
    "The reply is what a successful call answers; a failed call answers an error text. A\n"
    "command that is \"not built\" answers \"NOT_IMPLEMENTED: \" and its name.\n";

std::string arguments_cell(const CommandRegistry::Entry& e) {
  if (!e.built) return "";
  std::string out;
  for (const auto& a : e.args) {
    if (!out.empty()) out += ", ";
    out += "`";
    out += a.key;
    if (!a.required) out += "?";
    out += ": " + a.type() + "`";
  }
  return out.empty() ? "none" : out;
}

}  // namespace

std::string command_reference_markdown(const CommandRegistry& registry) {
  std::string out(kHeading);
  // Owners in the order of their first row, which is the order of owners.hpp.
  std::vector<Owner> owners;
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
      out += e->built ? "`" + e->reply() + "`" : std::string("not built");
      out += " |\n";
    }
  }
  return out;
}

}  // namespace vv::commands
