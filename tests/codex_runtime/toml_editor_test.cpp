/*
 * Tests the TOML helpers: toml_string_literal, which renders a value as a TOML string, and
 * TomlEditor, which parses text once, then reads values, replaces strings, sets, removes or
 * expands tables, and renders the text back. Each edit test compares the rendered text byte for
 * byte and then reparses it with toml++ through parses, so both the kept layout and the validity
 * of the result are checked. Text that fails to parse must come back unchanged from any edit.
 */
#include "codex_runtime/toml_editor.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

namespace vv::codex_runtime {
namespace {

// A parse error becomes a non-fatal gtest failure carrying the error description and the full
// text, then false, so a caller's EXPECT_TRUE shows why the text was refused.
bool parses(const std::string& text) {
  try {
    (void)toml::parse(text);
    return true;
  } catch (const toml::parse_error& e) {
    ADD_FAILURE() << e.description() << "\n" << text;
    return false;
  }
}

// Only the first case, a path with backslashes and no quote or control character, renders in
// single quotes; every other case is a basic string. Each literal must also read back through
// toml++ to the original text.
TEST(TomlEditor, StringLiteralsRoundTrip) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(C:\Users\me\codex-home\tormalind-models.json)",
       R"('C:\Users\me\codex-home\tormalind-models.json')"},
      {"/home/me/.local/share/x", R"("/home/me/.local/share/x")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {R"(it's\x)", R"("it's\\x")"},
      {"tab\there\nline", R"("tab\there\nline")"},
      {std::string("\x01\x7f", 2), R"("\u0001\u007F")"},
      {"中文", R"("中文")"},
      {"", R"("")"},
  };
  for (const auto& [text, literal] : cases) {
    EXPECT_EQ(toml_string_literal(text), literal);
    // toml::parse throws on a malformed literal, which fails the test as an uncaught exception.
    auto table = toml::parse("k = " + literal);
    EXPECT_EQ(table["k"].value<std::string>(), text) << literal;
  }
  // Ill-formed bytes are replaced before rendering.
  EXPECT_EQ(toml_string_literal("a\xff"), "\"a\xEF\xBF\xBD\"");
}

// Three string forms are covered: a padded basic string with a trailing comment, a literal string
// inside an inline table, and a multi-line basic string. Only the value token changes, so spacing,
// comments and neighbouring keys stay; the literal and the multi-line value both come back as
// one-line basic strings.
TEST(TomlEditor, ReplacedStringKeepsEverythingAroundIt) {
  const std::string text =
      "# mine\n"
      "[model_providers.a]\n"
      "base_url   =  \"http://old.test\"   # keep me\n"
      "[model_providers.b]\n"
      "x = { name = \"中文名\", base_url = 'http://old.test/v1' } # and me\n"
      "[mcp_servers.m]\n"
      "url = \"\"\"\nhttp://old.test\"\"\"\n"
      "after = 1\n";
  TomlEditor editor(text);
  // Edits are only meaningful after a successful parse; on failure the parser's message is
  // printed.
  ASSERT_TRUE(editor.parsed()) << editor.parse_error();
  // string_value returns the decoded value, without quotes.
  EXPECT_EQ(editor.string_value({"model_providers", "a", "base_url"}), "http://old.test");
  editor.replace_string({"model_providers", "a", "base_url"}, "https://new.test");
  // A key path can go into an inline table: x is a key of table b, and base_url is a member of x's
  // inline value.
  editor.replace_string({"model_providers", "b", "x", "base_url"}, "https://new.test/v1");
  editor.replace_string({"mcp_servers", "m", "url"}, "https://new.test");
  const std::string rendered = editor.render();
  EXPECT_EQ(rendered,
            "# mine\n"
            "[model_providers.a]\n"
            "base_url   =  \"https://new.test\"   # keep me\n"
            "[model_providers.b]\n"
            "x = { name = \"中文名\", base_url = \"https://new.test/v1\" } # and me\n"
            "[mcp_servers.m]\n"
            "url = \"https://new.test\"\n"
            "after = 1\n");
  EXPECT_TRUE(parses(rendered));
}

// set_table takes the whole table text and puts it in place of every definition of that path:
// header tables with their sub-tables, dotted keys in the parent, or an inline value.
TEST(TomlEditor, TablesAreReplacedRemovedOrAddedWithoutTouchingOtherLines) {
  const std::string table = "[model_providers.velmora]\nname = \"velmora\"\n";
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      // In place, with its sub-tables; the comments before the next table stay.
      {"# top\n[model_providers.velmora] # mine\nname = \"Mine\"\n\nextra = 1\n"
       "[model_providers.velmora.http_headers]\nX = \"1\"\n\n# keep\n[other]\na = [\n  [1],\n]\n",
       "# top\n" + table + "\n# keep\n[other]\na = [\n  [1],\n]\n"},
      // Dotted keys and inline values go; the new table follows the parent's last block.
      {"[model_providers]\nvelmora.name = \"x\"\nother = { name = \"o\" }\n\n[z]\nq = 1\n",
       "[model_providers]\nother = { name = \"o\" }\n\n" + table + "\n[z]\nq = 1\n"},
      {"[model_providers]\nvelmora = { name = \"x\" }\n", "[model_providers]\n\n" + table},
      // Nothing of the parent yet: at the end, after one empty line.
      {"model = \"m\"", "model = \"m\"\n\n" + table},
      {"", table},
      // An array line that begins with "[" is no header.
      {"a = [\n[1, 2],\n]\n[model_providers.x]\nk = 1\n",
       "a = [\n[1, 2],\n]\n[model_providers.x]\nk = 1\n\n" + table},
      // The same table written with quoted keys is still the same table.
      {"[ model_providers . \"velmora\" ]\nname = 'q'\n", table},
  };
  for (const auto& c : cases) {
    TomlEditor editor(c.text);
    ASSERT_TRUE(editor.parsed()) << editor.parse_error() << "\n" << c.text;
    editor.set_table({"model_providers", "velmora"}, table);
    const std::string rendered = editor.render();
    EXPECT_EQ(rendered, c.expected) << c.text;
    EXPECT_TRUE(parses(rendered));
    // Setting the same table again over the result changes nothing.
    TomlEditor again(rendered);
    again.set_table({"model_providers", "velmora"}, table);
    EXPECT_EQ(again.render(), rendered);
  }
}

// remove drops a dotted-key definition, a header table and an array of tables under it.
TEST(TomlEditor, RemoveTakesEveryDefinition) {
  const std::string text =
      "model_providers.tormalind_named_61.name = \"a\"\n"
      "[model_providers.tormalind_named_62]\nname = \"b\"\n\n"
      "[[model_providers.tormalind_named_62.list]]\nx = 1\n\n"
      "[model_providers.keep]\nname = \"k\"\n";
  TomlEditor editor(text);
  ASSERT_TRUE(editor.parsed()) << editor.parse_error();
  // keep comes first though it is defined last, so keys are sorted, and tormalind_named_62 appears
  // once although it has both a header table and an array of tables.
  EXPECT_EQ(editor.keys({"model_providers"}),
            (std::vector<std::string>{"keep", "tormalind_named_61", "tormalind_named_62"}));
  editor.remove({"model_providers", "tormalind_named_61"});
  editor.remove({"model_providers", "tormalind_named_62"});
  // The empty lines between the removed blocks stay; they belong to what follows them.
  EXPECT_EQ(editor.render(), "\n\n[model_providers.keep]\nname = \"k\"\n");
}

// expand_inline_table rewrites an inline parent as header tables; a fresh editor on the rendered
// text shows the parent is now a plain table, its values are kept, a new child table can be added,
// and the leading comment still opens the file.
TEST(TomlEditor, InlineParentBecomesHeaderTables) {
  TomlEditor editor("# c\nmodel_providers = { a = { name = \"x\" } }\n");
  ASSERT_TRUE(editor.parsed());
  EXPECT_EQ(editor.kind({"model_providers"}), TomlEditor::Kind::kInlineTable);
  ASSERT_TRUE(editor.expand_inline_table({"model_providers"}));
  const std::string expanded = editor.render();
  EXPECT_TRUE(parses(expanded));
  TomlEditor tables(expanded);
  EXPECT_EQ(tables.kind({"model_providers"}), TomlEditor::Kind::kTable);
  EXPECT_EQ(tables.string_value({"model_providers", "a", "name"}), "x");
  tables.set_table({"model_providers", "b"}, "[model_providers.b]\nname = \"b\"\n");
  EXPECT_TRUE(parses(tables.render()));
  EXPECT_TRUE(tables.render().starts_with("# c\n"));
}

// When parsing failed, queries report kAbsent and edits do nothing, so render gives back the input
// byte for byte.
TEST(TomlEditor, TextThatDoesNotParseIsLeftAlone) {
  TomlEditor editor("a = = 1\n[model_providers.velmora]\n");
  EXPECT_FALSE(editor.parsed());
  EXPECT_FALSE(editor.parse_error().empty());
  EXPECT_EQ(editor.kind({"a"}), TomlEditor::Kind::kAbsent);
  editor.set_table({"model_providers", "velmora"}, "[x]\n");
  EXPECT_EQ(editor.render(), "a = = 1\n[model_providers.velmora]\n");
}

}  // namespace
}  // namespace vv::codex_runtime
