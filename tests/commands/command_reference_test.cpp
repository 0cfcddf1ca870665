// The command reference: how rows describe themselves, and that docs/COMMANDS.md is the text
// the command table makes today.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "commands/reference.hpp"
#include "commands/register/registrations.hpp"
#include "store/records/chat_records.hpp"
#include "support/test_paths.hpp"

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
  r.add(kSync, "set_name", Owner::kChat, set_name, arg<std::string>("name"),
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
      "| `set_name` | `name: string`, `limit?: integer` | `null` |\n"
      "\n## settings\n\n"
      "| command | arguments | reply |\n|---|---|---|\n"
      "| `read_budget` | `raw: any`, `ratio: number` | `UsageBudget or null` |\n";
  ASSERT_GE(text.size(), expected.size());
  EXPECT_EQ(text.substr(text.find("\n## chat")), expected);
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
