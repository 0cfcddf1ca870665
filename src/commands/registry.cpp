/*
 * Implements the non-template half of the command table: owner names, JSON text wrapping,
 * placeholder rows for commands not built yet, and row lookup and insertion. Rows live in a
 * vector, with a map from name to position beside it. insert appends to both, so a pointer
 * returned by find points into the vector and stays valid only while no further row is added. Rows
 * are therefore all added before the first lookup.
 */
#include "commands/registry.hpp"

#include <stdexcept>

#include "util/json/writer.hpp"

namespace vv::commands {

// Each owner row of VV_COMMAND_OWNERS expands to one case that returns that row's name column.
std::string_view owner_name(Owner owner) {
  switch (owner) {
#define VV_OWNER_NAME(e, number, name, rows) \
  case Owner::e:                             \
    return name;
    VV_COMMAND_OWNERS(VV_OWNER_NAME)
#undef VV_OWNER_NAME
  }
  // Reached only for a value outside the enumeration, such as an integer cast to Owner.
  return "unknown";
}

JsonText json_text_of(const nlohmann::json& value) {
  return JsonText{vv::json::dump(value)};
}

std::string not_implemented(std::string_view name) {
  return "NOT_IMPLEMENTED: " + std::string(name);
}

// The placeholder row has built false, no argument descriptions and null reply describers; its
// body answers the error without reading any arguments.
void CommandRegistry::pending(SyncMode, std::string_view name, Owner owner) {
  insert(Entry{name,
               Mode::kSync,
               owner,
               false,
               [](const CallContext& ctx) -> CommandResult {
                 return std::unexpected(not_implemented(ctx.name));
               },
               nullptr,
               {},
               nullptr,
               nullptr});
}

namespace {
[[nodiscard]] async::Task<CommandResult> answer_not_implemented(std::shared_ptr<CallContext> ctx) {
  co_return std::unexpected(not_implemented(ctx->name));
}
}  // namespace

void CommandRegistry::pending(AsyncMode, std::string_view name, Owner owner) {
  insert(Entry{
      name, Mode::kAsync, owner, false, nullptr, &answer_not_implemented, {}, nullptr, nullptr});
}

const CommandRegistry::Entry* CommandRegistry::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

void CommandRegistry::insert(Entry entry) {
  // The check comes before either container changes, so index_ and entries_ always stay the same
  // size.
  if (index_.contains(entry.name)) {
    throw std::logic_error("command declared twice: " + std::string(entry.name));
  }
  // The key views the row's own name characters, so a name must outlive the registry. The position
  // is taken before the push: with three rows already present, the new row maps to 2.
  index_.emplace(entry.name, entries_.size());
  entries_.push_back(std::move(entry));
}

}  // namespace vv::commands
