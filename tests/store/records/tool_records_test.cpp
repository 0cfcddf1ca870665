/*
 * Tests the JSON readers and writers of tool-related records, panel items and the update
 * appearance setting. reread reads a parsed value into T and writes it back, or gives the reader's
 * message. written collects what a callback writes through a json::Writer, so objects assembled by
 * hand with write_entry can be compared whole. Reading cases check which keys are required,
 * dropped or refused. Writing cases check key order, nulls for empty optionals and nesting.
 */
#include "store/records/tool_records.hpp"

#include <gtest/gtest.h>

#include "util/json/entry.hpp"
#include "util/json/record.hpp"

namespace vv::store {
namespace {

using Json = nlohmann::json;

// Json::parse throws on malformed text, so each input must be well-formed JSON. Messages carry no
// line and column because the reader works on a parsed value.
template <class T>
std::string reread(std::string_view text) {
  auto r = json::from_value<T>(Json::parse(text));
  return r ? json::to_text(*r) : r.error().to_string();
}

// The writer appends into out, so out holds the whole text once write returns. The callback opens
// and closes any object or array it writes itself.
template <class F>
std::string written(F write) {
  std::string out;
  json::Writer w(out);
  write(w);
  return out;
}

TEST(McpToolInfoRecord, ReadsToolListElementsAndWritesThemBack) {
  // Absent description and inputSchema are written as null, unknown keys such as annotations are
  // dropped, and input key order does not matter. inputSchema takes any JSON, even an array, and
  // an object inside it comes back with keys sorted, properties before type. The array form needs
  // exactly three elements: one is too few and four too many.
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

  // A tool read with an empty inputSchema object is written inside a hand-built response, between
  // a success flag and a null error. This shows write_entry emitting its key and the whole array
  // in place.
  auto tool = json::from_value<McpToolInfo>(Json::parse(R"({"name":"a","inputSchema":{}})"));
  ASSERT_TRUE(tool);
  EXPECT_EQ(written([&](json::Writer& w) {
              w.begin_object();
              w.key("success");
              w.bool_value(true);
              json::write_entry<std::vector<McpToolInfo>>(
                  w, "tools", {*tool, McpToolInfo{"b", "d", std::nullopt}});
              w.key("error");
              w.null_value();
              w.end_object();
            }),
            R"({"success":true,"tools":[{"name":"a","description":null,"inputSchema":{}},)"
            R"({"name":"b","description":"d","inputSchema":null}],"error":null})");
  // An empty vector still writes its key, with [].
  EXPECT_EQ(written([](json::Writer& w) {
              w.begin_object();
              json::write_entry<std::vector<McpToolInfo>>(w, "tools", {});
              w.end_object();
            }),
            R"({"tools":[]})");
}

TEST(ToolListingWriters, WriteWholeObjects) {
  // plain has an empty config_schema and has_config false. configured copies it and adds two
  // schema entries, whose empty optionals are written as null.
  UserToolInfo plain{
      "t", "d", "1.0", "me", "python", "main.py", Json::parse(R"({"type":"object"})"), {}, false};
  UserToolInfo configured = plain;
  configured.has_config = true;
  // Schema entries are positional (type, label, default, description, placeholder), as the
  // expected text shows. default holds any JSON, here the number 3.
  configured.config_schema["api_key"] = {"string", "API Key", std::nullopt, std::nullopt, "sk-..."};
  configured.config_schema["retries"] = {"number", std::nullopt, Json(3), "How often",
                                         std::nullopt};

  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {written([&](json::Writer& w) { json::write(w, plain); }),
       R"({"name":"t","description":"d","version":"1.0","author":"me","runtime":"python",)"
       R"("entrypoint":"main.py","input_schema":{"type":"object"},"config_schema":{},"has_config":false})"},
      {written([&](json::Writer& w) { json::write(w, configured); }),
       R"({"name":"t","description":"d","version":"1.0","author":"me","runtime":"python",)"
       R"("entrypoint":"main.py","input_schema":{"type":"object"},"config_schema":{)"
       R"("api_key":{"type":"string","label":"API Key","default":null,"description":null,"placeholder":"sk-..."},)"
       R"("retries":{"type":"number","label":null,"default":3,"description":"How often","placeholder":null}},)"
       R"("has_config":true})"},
      {written([](json::Writer& w) {
         // The positional members follow the written key order. The non-ASCII message is written
         // unescaped.
         json::write<EnterpriseCapabilityStatus>(w, {"wecom",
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
      {written([](json::Writer& w) {
         // With every flag true, an empty credential list is still written as [], and an empty
         // message as an empty string rather than null.
         json::write<EnterpriseCapabilityStatus>(
             w, {"feishu", true, true, true, true, true, "feishu", {}, ""});
       }),
       R"({"platform":"feishu","supported":true,"configured":true,"enabled":true,"mcp_configured":true,)"
       R"("mcp_enabled":true,"mcp_server_name":"feishu","missing_credentials":[],"message":""})"},
      {written([](json::Writer& w) {
         json::write<BackendAvailability>(
             w, {"host", true, "Running directly on host with Policy Gate security"});
       }),
       R"({"backend":"host","available":true,"description":"Running directly on host with Policy Gate security"})"},
      {written([](json::Writer& w) {
         // A present dependency with empty optionals sits next to a missing one with every
         // optional set. details, remediation and action are written as null or filled, while hint
         // is written as given even when it is empty. The nested action writes its own empty
         // command as null.
         json::write<std::vector<DependencyCheck>>(
             w,
             {{"git", "Git", "ide", true, true, "ok", std::nullopt, "", std::nullopt, std::nullopt},
              {"node", "Node.js", "mcp", false, false, "missing", "not on PATH", "install it",
               "Install Node.js",
               RemediationAction{"open_url", std::nullopt, "https://nodejs.org"}}});
       }),
       R"([{"key":"git","name":"Git","feature":"ide","available":true,"required":true,"status":"ok",)"
       R"("details":null,"hint":"","remediation":null,"action":null},)"
       R"({"key":"node","name":"Node.js","feature":"mcp","available":false,"required":false,"status":"missing",)"
       R"("details":"not on PATH","hint":"install it","remediation":"Install Node.js",)"
       R"("action":{"kind":"open_url","command":null,"url":"https://nodejs.org"}}])"},
      {written([](json::Writer& w) {
         // write_entry with an empty optional writes the key followed by null rather than leaving
         // the key out.
         w.begin_object();
         json::write_entry<std::optional<RemediationAction>>(w, "action", std::nullopt);
         w.end_object();
       }),
       R"({"action":null})"},
      {written([](json::Writer& w) {
         w.begin_object();
         json::write_entry<std::optional<RemediationAction>>(
             w, "action", RemediationAction{"open_settings", "services.msc", std::nullopt});
         w.end_object();
       }),
       R"({"action":{"kind":"open_settings","command":"services.msc","url":null}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FileTreeWriter, NestsChildrenOfFoldersOnly) {
  // A file's absent children are written as null, an empty folder writes [], and a folder's
  // children are nested inside it. modified is written back exactly as given, offset and
  // fractional seconds included, without conversion to UTC.
  FileTreeNode file{"a.txt",     "/w/src/a.txt", false, 12, "2026-01-02T11:04:05.5+08:00",
                    std::nullopt};
  FileTreeNode empty{"empty", "/w/empty", true, 0, std::nullopt, std::vector<FileTreeNode>{}};
  FileTreeNode src{
      "src", "/w/src", true, 0, "2026-01-02T11:04:05+08:00", std::vector<FileTreeNode>{file}};
  EXPECT_EQ(
      written([&](json::Writer& w) {
        json::write<std::vector<FileTreeNode>>(w, {src, empty});
      }),
      R"([{"name":"src","path":"/w/src","is_dir":true,"size":0,"modified":"2026-01-02T11:04:05+08:00",)"
      R"("children":[{"name":"a.txt","path":"/w/src/a.txt","is_dir":false,"size":12,)"
      R"("modified":"2026-01-02T11:04:05.5+08:00","children":null}]},)"
      R"({"name":"empty","path":"/w/empty","is_dir":true,"size":0,"modified":null,"children":[]}])");
  // An empty list writes [].
  EXPECT_EQ(written([](json::Writer& w) { json::write<std::vector<FileTreeNode>>(w, {}); }), "[]");
}

TEST(NativePanelItems, NeedEveryKeyAndSkipOthers) {
  // Every key of these items is required, and extra keys such as icon are dropped. The menu item's
  // array form needs all five members. Non-ASCII labels pass through, null is refused as an item,
  // and an object is refused where a list of items belongs.
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {reread<NativeDropdownItem>(
           R"({"id":"a","label":"A","selected":true,"action":false,"disabled":false,"icon":"x"})"),
       R"({"id":"a","label":"A","selected":true,"action":false,"disabled":false})"},
      {reread<NativeDropdownItem>(R"({"id":"a","label":"A","selected":true,"disabled":false})"),
       "missing field `action`"},
      {reread<NativeMenuItem>(R"(["m","M",false,false,true])"),
       R"({"id":"m","label":"M","disabled":false,"selected":false,"separator":true})"},
      {reread<NativeMenuItem>(R"(["m","M",false,false])"),
       "invalid length 4, expected struct NativeMenuItem with 5 elements"},
      {reread<NativeInfoItem>(R"({"label":"版本","value":"1.2"})"),
       R"({"label":"版本","value":"1.2"})"},
      {reread<NativeInfoItem>(R"({"label":"x"})"), "missing field `value`"},
      {reread<NativeInfoItem>(R"(null)"), "invalid type: null, expected struct NativeInfoItem"},
      {reread<std::vector<NativeMenuItem>>(R"({"items":[]})"),
       "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // Visitors match exact key names. A different case, or a key belonging to another record such as
  // id, maps to kSkip.
  EXPECT_EQ(visit_native_dropdown_item_field("action"), NativeDropdownItemField::kAction);
  EXPECT_EQ(visit_native_dropdown_item_field("disabled"), NativeDropdownItemField::kDisabled);
  EXPECT_EQ(visit_native_dropdown_item_field("Action"), NativeDropdownItemField::kSkip);
  EXPECT_EQ(visit_native_info_item_field("value"), NativeInfoItemField::kValue);
  EXPECT_EQ(visit_native_info_item_field("id"), NativeInfoItemField::kSkip);
}

TEST(UpdateAppearanceRecord, RefusesUnknownKeysAndTexts) {
  // Unlike the other records here, unknown keys are refused, and the message lists the two
  // accepted keys. The enums accept only their exact lowercase texts and refuse a number with the
  // enum's name. Input key order does not matter, and the writer puts theme first.
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {R"({"theme":"gold","colorMode":"dark"})", R"({"theme":"gold","colorMode":"dark"})"},
      {R"({"colorMode":"light","theme":"violet"})", R"({"theme":"violet","colorMode":"light"})"},
      {R"(["gold","light"])", R"({"theme":"gold","colorMode":"light"})"},
      {R"({"theme":"gold","colorMode":"dark","extra":1})",
       "unknown field `extra`, expected `theme` or `colorMode`"},
      {R"({"theme":"gold"})", "missing field `colorMode`"},
      {R"({"theme":"silver","colorMode":"dark"})",
       "unknown variant `silver`, expected `violet` or `gold`"},
      {R"({"theme":"gold","colorMode":"Dark"})",
       "unknown variant `Dark`, expected `light` or `dark`"},
      {R"({"theme":1,"colorMode":"dark"})", "invalid type: integer `1`, expected enum UpdateTheme"},
      {R"(["gold"])", "invalid length 1, expected struct UpdateAppearance with 2 elements"},
      {R"("gold")", "invalid type: string \"gold\", expected struct UpdateAppearance"},
  };
  for (const auto& c : cases) EXPECT_EQ(reread<UpdateAppearance>(c.text), c.want) << c.text;
  // The value form sorts keys, so colorMode comes before theme there, unlike in the to_text output
  // above.
  EXPECT_EQ(
      json::dump(json::to_value(UpdateAppearance{UpdateTheme::kGold, UpdateColorMode::kDark})),
      R"({"colorMode":"dark","theme":"gold"})");
}

}  // namespace
}  // namespace vv::store
