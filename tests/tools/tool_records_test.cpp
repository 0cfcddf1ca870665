/*
 * Checks the JSON readers and writers of the tool records. McpToolInfo is read from a tool-list
 * element in either object or three-element array form, and it is written back as an object in the
 * fixed order name, description, inputSchema. UserToolInfo and EnterpriseCapabilityStatus are
 * written as whole objects. The reread helper turns input text into the record's written text or
 * the reader's message. The written helper turns a writer callback into text, so every case
 * compares plain strings.
 */
#include "tools/tool_records.hpp"

#include <gtest/gtest.h>

#include "store/record_cases.hpp"
#include "util/json/entry.hpp"
#include "util/json/record.hpp"

namespace vv::tools {
namespace {

using test::reread;
using test::written;

using Json = nlohmann::json;

// Unknown members such as annotations are ignored, and input key order does not matter. Absent
// description and inputSchema write as null. Schema keys come back sorted, so properties comes
// before type. The array form maps positions to name, description and inputSchema and needs
// exactly three elements. A missing name or a non-string description is refused with the reader's
// message.
TEST(McpToolInfoRecord, ReadsToolListElementsAndWritesThemBack) {
  struct Case {
    const char* element;
    std::string want;
  } cases[] = {
      {R"({"name":"a"})", R"({"name":"a","description":null,"inputSchema":null})"},
      {R"({"name":"a","inputSchema":null,"annotations":{"x":1}})",
       R"({"name":"a","description":null,"inputSchema":null})"},
      {R"({"inputSchema":{},"description":"d","name":"a"})",
       R"({"name":"a","description":"d","inputSchema":{}})"},
      {R"({"name":"a","inputSchema":{"type":"object","properties":{"p":{"type":"string"}}}})",
       R"({"name":"a","description":null,"inputSchema":{"properties":{"p":{"type":"string"}},"type":"object"}})"},
      {R"(["a",null,null])", R"({"name":"a","description":null,"inputSchema":null})"},
      {R"(["a",null,[1]])", R"({"name":"a","description":null,"inputSchema":[1]})"},
      {R"({"description":"d"})", "missing field `name`"},
      {R"({"name":"a","description":5})", "invalid type: integer `5`, expected a string"},
      {R"(["a"])", "invalid length 1, expected struct McpToolInfo with 3 elements"},
      {R"(["a",null,null,null])", "invalid length 4, expected fewer elements in array"},
      {R"("a")", "invalid type: string \"a\", expected struct McpToolInfo"},
  };
  for (const auto& c : cases) EXPECT_EQ(reread<McpToolInfo>(c.element), c.want) << c.element;

  // from_value reads an already parsed json value rather than text; a missing description still
  // becomes empty.
  auto tool = vv::json::from_value<McpToolInfo>(Json::parse(R"({"name":"a","inputSchema":{}})"));
  ASSERT_TRUE(tool);
  // Records do not open their own enclosing object; the caller opens and closes it, and
  // write_entry emits a key together with its value.
  EXPECT_EQ(written([&](vv::json::Writer& w) {
              w.begin_object();
              w.key("success");
              w.bool_value(true);
              vv::json::write_entry<std::vector<McpToolInfo>>(
                  w, "tools", {*tool, McpToolInfo{"b", "d", std::nullopt}});
              w.key("error");
              w.null_value();
              w.end_object();
            }),
            R"({"success":true,"tools":[{"name":"a","description":null,"inputSchema":{}},)"
            R"({"name":"b","description":"d","inputSchema":null}],"error":null})");
  // An empty vector is written as [] rather than being skipped or written as null.
  EXPECT_EQ(written([](vv::json::Writer& w) {
              w.begin_object();
              vv::json::write_entry<std::vector<McpToolInfo>>(w, "tools", {});
              w.end_object();
            }),
            R"({"tools":[]})");
}

// The positional fields are name, description, version, author, runtime, entrypoint, input_schema,
// config_schema and has_config, in the order the expected text shows.
TEST(ToolListingWriters, WriteWholeObjects) {
  UserToolInfo plain{
      "t", "d", "1.0", "me", "python", "main.py", Json::parse(R"({"type":"object"})"), {}, false};
  UserToolInfo configured = plain;
  configured.has_config = true;
  // Schema entries are positional: type, label, default, description, placeholder. Unset optionals
  // write null, and entries come out in key order, api_key before retries.
  configured.config_schema["api_key"] = {"string", "API Key", std::nullopt, std::nullopt, "sk-..."};
  configured.config_schema["retries"] = {"number", std::nullopt, Json(3), "How often",
                                         std::nullopt};

  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {written([&](vv::json::Writer& w) { vv::json::write(w, plain); }),
       R"({"name":"t","description":"d","version":"1.0","author":"me","runtime":"python",)"
       R"("entrypoint":"main.py","input_schema":{"type":"object"},"config_schema":{},"has_config":false})"},
      {written([&](vv::json::Writer& w) { vv::json::write(w, configured); }),
       R"({"name":"t","description":"d","version":"1.0","author":"me","runtime":"python",)"
       R"("entrypoint":"main.py","input_schema":{"type":"object"},"config_schema":{)"
       R"("api_key":{"type":"string","label":"API Key","default":null,"description":null,"placeholder":"sk-..."},)"
       R"("retries":{"type":"number","label":null,"default":3,"description":"How often","placeholder":null}},)"
       R"("has_config":true})"},
      {written([](vv::json::Writer& w) {
         // The fields are platform, supported, configured, enabled, mcp_configured, mcp_enabled,
         // mcp_server_name, missing_credentials and message. The non-ASCII message is written as
         // is, without escapes.
         vv::json::write<EnterpriseCapabilityStatus>(w, {"wecom",
                                                         true,
                                                         false,
                                                         false,
                                                         false,
                                                         false,
                                                         "wecom",
                                                         {"bot_id", "secret"},
                                                         "缺少凭据"});
       }),
       R"({"platform":"wecom","supported":true,"configured":false,"enabled":false,"mcp_configured":false,)"
       R"("mcp_enabled":false,"mcp_server_name":"wecom","missing_credentials":["bot_id","secret"],"message":"缺少凭据"})"},
      {written([](vv::json::Writer& w) {
         // Empty lists and strings are still written as [] and "", never omitted.
         vv::json::write<EnterpriseCapabilityStatus>(
             w, {"feishu", true, true, true, true, true, "feishu", {}, ""});
       }),
       R"({"platform":"feishu","supported":true,"configured":true,"enabled":true,"mcp_configured":true,)"
       R"("mcp_enabled":true,"mcp_server_name":"feishu","missing_credentials":[],"message":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace vv::tools
