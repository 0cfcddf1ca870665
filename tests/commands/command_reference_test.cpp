// The command reference: how rows describe themselves, and that docs/COMMANDS.md is the text
// the command table makes today.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "commands/reference.hpp"
#include "commands/register/registrations.hpp"
#include "store/records/chat_records.hpp"
#include "support/test_paths.hpp"
#include "util/json/shape.hpp"

namespace vv::commands {
namespace {

struct Gadget {};

std::expected<void, std::string> set_name(std::string, std::optional<std::int64_t>, std::string) {
  return {};
}
std::expected<std::vector<std::optional<std::string>>, std::string> list_names(
    std::shared_ptr<Gadget>, std::vector<std::map<std::string, bool>>, UtcTime) {
  return {};
}
std::expected<std::optional<store::UsageBudget>, std::string> read_budget(nlohmann::json, double) {
  return std::nullopt;
}

TEST(CommandReference, RowsDescribeTheirArgumentsAndReply) {
  CommandRegistry r;
  // The calling window and managed states are not arguments of a call.
  static constexpr std::string_view kNames[] = {"short", "long"};
  r.add(kSync, "set_name", Owner::kChat, set_name, arg<std::string>("name").one_of(kNames),
        arg<std::optional<std::int64_t>>("limit"), calling_window());
  r.add(kSync, "list_names", Owner::kChat, list_names, state<Gadget>("gadget"),
        arg<std::vector<std::map<std::string, bool>>>("filters"), arg<UtcTime>("since"));
  r.pending(kAsync, "fold_names", Owner::kChat);
  r.add(kSync, "read_budget", Owner::kSettings, read_budget, arg<nlohmann::json>("raw"),
        arg<double>("ratio"));

  const std::string text = command_reference_markdown(r);
  const std::string expected =
      "\n## chat\n\n"
      "| command | arguments | reply |\n|---|---|---|\n"
      "| `fold_names` |  | not built |\n"
      "| `list_names` | `filters: map<string, boolean>[]`, `since: time` | "
      "`(string or null)[]` |\n"
      "| `set_name` | `name: string` (one of `short`, `long`), `limit?: integer` | `null` |\n"
      "\n## settings\n\n"
      "| command | arguments | reply |\n|---|---|---|\n"
      "| `read_budget` | `raw: any`, `ratio: number` | `UsageBudget or null` |\n"
      "\n## Records\n\n"
      "Every record, tagged union and enumeration named above, with its fields in declared "
      "order,\nfrom the declaration that reads and writes it. `key?: T` may be left out (for "
      "`T or null`,\nalso be null); every other field is required.\n"
      "\n### `UsageBudget`\n\n"
      "| field | type |\n|---|---|\n"
      "| `session_tokens` | `integer` |\n"
      "| `project_tokens` | `integer` |\n";
  ASSERT_GE(text.size(), expected.size());
  EXPECT_EQ(text.substr(text.find("\n## chat")), expected);
}

// A record's fields come from the declaration its reader uses: what may be left out, the
// type inside an optional, a second key, and the records it names in turn.
TEST(CommandReference, RecordsListTheFieldsTheirReaderTakes) {
  auto shape = json::find_shape(typeid(store::UsageBudget));
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->name, "UsageBudget");
  ASSERT_EQ(shape->fields.size(), 2u);
  EXPECT_EQ(shape->fields[0].key, "session_tokens");
  EXPECT_FALSE(shape->fields[0].optional);

  const std::string text = command_reference_markdown(*build_command_registry());
  auto section = [&](const std::string& name) {
    auto at = text.find("\n### `" + name + "`\n");
    if (at == std::string::npos) return std::string();
    return text.substr(at, text.find("\n### ", at + 1) - at);
  };
  // What a new user met one error at a time.
  const std::string zir = section("CreateZirInput");
  for (const char* row : {"| `name` | `string` |", "| `role` | `string` |", "| `icon` | `string` |",
                          "| `task_timeout_secs?` |"}) {
    EXPECT_NE(zir.find(row), std::string::npos) << row << "\n" << zir;
  }
  const std::string message = section("SendPoolMessageInput");
  EXPECT_NE(message.find("| `session_id` | `string` |"), std::string::npos) << message;
  EXPECT_NE(message.find("| `msg_type?` | `string` |"), std::string::npos) << message;
  EXPECT_NE(section("McpServerConfig").find("| `transport` |"), std::string::npos);
  // Records named only inside other records are listed too.
  EXPECT_NE(section("SshServerConfig").find("| `host` | `string` |"), std::string::npos);
}

// Every subsystem has one worked example, and each is a call its command's own readers take:
// every required key present, no key the command does not read, every value readable.
TEST(CommandReference, EveryExampleIsACallItsCommandReads) {
  auto registry = build_command_registry();
  std::set<Owner> owners;
  for (const auto& e : registry->entries()) owners.insert(e.owner);
  std::set<Owner> shown;
  for (const auto& x : command_examples()) {
    SCOPED_TRACE(std::string(x.command));
    const auto* entry = registry->find(x.command);
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->built);
    EXPECT_EQ(entry->owner, x.owner);
    shown.insert(x.owner);
    // The arguments are shown inside single quotes for a shell.
    EXPECT_EQ(x.args.find('\''), std::string_view::npos);
    const auto args = x.args.empty() ? nlohmann::json::object() : nlohmann::json::parse(x.args);
    ASSERT_TRUE(args.is_object());
    for (const auto& [key, value] : args.items()) {
      EXPECT_TRUE(std::ranges::any_of(entry->args, [&](const ArgInfo& a) { return a.key == key; }))
          << "unknown key " << key;
    }
    for (const auto& a : entry->args) {
      auto it = args.find(a.key);
      if (it == args.end()) {
        EXPECT_FALSE(a.required) << "missing " << a.key;
        continue;
      }
      EXPECT_EQ(a.check(*it), std::nullopt) << a.key;
    }
  }
  EXPECT_EQ(shown, owners);
}

TEST(CommandReference, RecordNamesLoseTheirNamespaces) {
  EXPECT_EQ(json_type_name<store::UsageBudget>(), "UsageBudget");
  EXPECT_EQ(json_type_name<Gadget>(), "Gadget");
  EXPECT_EQ(json_type_name<std::vector<Gadget>>(), "Gadget[]");
  EXPECT_EQ(json_type_name<std::optional<std::vector<std::uint8_t>>>(), "integer[] or null");
}

TEST(CommandReference, TheCheckedInReferenceIsCurrent) {
  std::ifstream in(vv::test_support::source_dir() + "/docs/COMMANDS.md", std::ios::binary);
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(file.str(), command_reference_markdown(*build_command_registry()))
      << "docs/COMMANDS.md is out of date: ./build/velmora-work commands > docs/COMMANDS.md";
}

}  // namespace
}  // namespace vv::commands
