/*
 * Checks the life of user tools: reading and validating manifests, installing from a local folder
 * or an http(s) address, listing, reading and saving per-tool configuration, and uninstalling. The
 * UserTools fixture keeps tools under the profile's user-tools folder. It expects the __temp__
 * staging area there to be empty after each install attempt. It also builds its own HTTP client
 * options, so tools.example.com on port 80 reaches a local FakeHttpServer. Configuration lives in
 * the settings under the manifest name: password fields are sealed before they reach the settings
 * file and shown masked when read back.
 */
#include "tools/user_tool.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "settings/settings_file.hpp"
#include "skills/zip_builder.hpp"
#include "state/app_state.hpp"
#include "support/fake_http_server.hpp"
#include "tools/tools_fixture.hpp"
#include "util/json/record.hpp"

namespace vv::tools::testing {
namespace {

using nlohmann::json;
using test_support::FakeHttpServer;
using test_support::FakeResponse;

// Each case rewrites manifest.json in one folder and reads it back. Defaults fill version "1.0",
// empty author, empty config_schema, readonly false and timeout_secs 60. Reader errors carry line
// and column. A negative timeout is refused because the field is unsigned. Duplicate keys are
// refused, and the array form needs all ten elements. Unknown members inside a config schema entry
// are dropped.
TEST(UserToolManifests, ReadingTable) {
  // The process id in the folder name keeps concurrent runs of the suite apart.
  const std::string dir = ::testing::TempDir() + "/manifests-" + std::to_string(::getpid());
  struct Case {
    std::string text;
    std::string expected;  // the record as written, or the reader's message
  };
  const Case cases[] = {
      {R"({"name":"t","description":"d","runtime":"python","entrypoint":"main.py","input_schema":null})",
       R"({"name":"t","description":"d","version":"1.0","author":"","runtime":"python","entrypoint":"main.py","input_schema":null,"config_schema":{},"readonly":false,"timeout_secs":60})"},
      {R"({"name":"t","description":"d","runtime":"r","entrypoint":"e"})",
       "missing field `input_schema` at line 1 column 61"},
      {R"({"name":"t","description":"d","runtime":"r","entrypoint":"e","input_schema":{},"timeout_secs":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 96"},
      {R"({"name":"t","name":"u"})", "duplicate field `name` at line 1 column 18"},
      {R"([])",
       "invalid length 0, expected struct UserToolManifest with 10 elements at line 1 column 2"},
      {R"({"name":"t","description":"d","runtime":"r","entrypoint":"e","input_schema":{},"config_schema":{"k":{"type":"password","label":null,"default":null,"x":1}}})",
       R"({"name":"t","description":"d","version":"1.0","author":"","runtime":"r","entrypoint":"e","input_schema":{},"config_schema":{"k":{"type":"password","label":null,"default":null,"description":null,"placeholder":null}},"readonly":false,"timeout_secs":60})"},
  };
  for (const auto& c : cases) {
    write_file(fs::path(dir) / "manifest.json", c.text);
    auto m = load_user_tool_manifest(dir);
    EXPECT_EQ(m ? vv::json::to_text(*m) : m.error(), c.expected) << c.text;
  }
  fs::remove_all(dir);
  // Once the folder is gone, the error is just the system message for the missing file.
  EXPECT_EQ(load_user_tool_manifest(dir).error(), "No such file or directory");
}

// An empty expected text means the name is accepted. Empty and "unnamed" share one message. Names
// holding "..", "/" or "\\" are refused. Spaces, dots and non-ASCII letters are allowed.
TEST(UserToolNames, CheckTable) {
  const std::string empty = "manifest.json must declare a non-empty 'name' field";
  const std::pair<std::string, std::string> cases[] = {
      {"", empty},
      {"unnamed", empty},
      {"a..b", "Invalid tool name: 'a..b'"},
      {"a/b", "Invalid tool name: 'a/b'"},
      {"a\\b", "Invalid tool name: 'a\\b'"},
      {"My Tool 2.0 v1.2", ""},
      {"天气", ""},
  };
  for (const auto& [name, expected] : cases) {
    auto r = validate_user_tool_name(name);
    EXPECT_EQ(r ? "" : r.error(), expected) << name;
  }
}

// The three fields cover each read-back case: a password without default (api_key), a password
// with default "0000" (pin), and a text field with default "eu" (region).
const char* kManifest = R"({"name":"Weather Tool","description":"Forecasts","version":"2.1",
  "author":"me","runtime":"python","entrypoint":"main.py","input_schema":{"type":"object"},
  "config_schema":{"api_key":{"type":"password","label":"Key"},
                   "pin":{"type":"password","default":"0000"},
                   "region":{"type":"text","default":"eu"}}})";

class UserTools : public ToolsTest {
 protected:
  UserTools() {
    options_.clock = clock_;
    // connect_to sends connections for that host and port to the local server's port, so no name
    // lookup is needed. Each install builds a fresh client from options_, so later edits such as
    // resolve entries apply to the next install.
    options_.connect_to["tools.example.com:80"] = server_.port();
  }
  fs::path source(const std::string& name, const std::string& manifest) {
    const fs::path dir = profile_.root / "sources" / name;
    write_file(dir / "manifest.json", manifest);
    write_file(dir / "main.py", "print('hi')\n");
    return dir;
  }
  std::expected<UserToolInfo, ToolsError> install(std::string source) {
    return run(install_user_tool(net::make_http_client(options_), std::move(source)));
  }
  json config(const std::string& tool) {
    auto r = run(get_user_tool_config(state_, tool));
    return r ? *r : json(r.error().text());
  }
  std::expected<void, ToolsError> save(const std::string& tool, const json& value) {
    // The value must be a JSON object; each member becomes one entry of the map passed to the
    // save.
    return run(save_user_tool_config(state_, tool, value.get<std::map<std::string, json>>()));
  }
  std::string settings_file_text() {
    return read_file(state_->settings->lock_blocking()->settings_path);
  }
  // Leftovers of installations in the staging area.
  std::vector<std::string> staging_left() {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code overload yields no entries, rather than throwing, when __temp__ does not
    // exist.
    for (const auto& e : fs::directory_iterator(tools_dir_ / "__temp__", ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  FakeHttpServer server_;
  net::HttpClientOptions options_;
  fs::path tools_dir_ = profile_.roaming_dir() / "user-tools";
};

TEST_F(UserTools, AFolderInstallListsAndItsPasswordsStaySealed) {
  // Before any install the user-tools folder does not exist, and listing returns an empty list
  // instead of failing.
  EXPECT_TRUE(run(list_user_tools(state_))->empty());  // no folder yet
  // The install folder weather_tool comes from the manifest name "Weather Tool" (lowercased, with
  // the space as an underscore), not from the source folder name "w".
  auto installed = install(source("w", kManifest).string());
  ASSERT_TRUE(installed) << installed.error().text();
  // has_config is false even though the manifest declares a schema: it tracks whether the settings
  // hold an entry for the tool.
  EXPECT_FALSE(installed->has_config);
  EXPECT_TRUE(fs::exists(tools_dir_ / "weather_tool" / "main.py"));
  EXPECT_TRUE(staging_left().empty());

  // A folder whose manifest cannot be parsed is skipped by the listing rather than failing it, so
  // only one tool is listed.
  write_file(tools_dir_ / "broken" / "manifest.json", "{");
  auto listed = run(list_user_tools(state_));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(
      vv::json::to_text(listed->front()),
      R"({"name":"Weather Tool","description":"Forecasts","version":"2.1","author":"me","runtime":"python","entrypoint":"main.py","input_schema":{"type":"object"},"config_schema":{"api_key":{"type":"password","label":"Key","default":null,"description":null,"placeholder":null},"pin":{"type":"password","label":null,"default":"0000","description":null,"placeholder":null},"region":{"type":"text","label":null,"default":"eu","description":null,"placeholder":null}},"has_config":false})");

  // Never saved: the defaults, a password default unmasked.
  EXPECT_EQ(config("Weather Tool"), json({{"pin", "0000"}, {"region", "eu"}}));

  // A member the manifest does not declare (extra) is kept. The password api_key is sealed before
  // it is stored.
  ASSERT_TRUE(save("Weather Tool", {{"api_key", "s3cret-value"}, {"region", "us"}, {"extra", 7}}));
  // Read back, a password shows as a fixed mask of eight bullets, other saved members show as
  // saved, and a field absent from the entry (pin) takes its manifest default.
  EXPECT_EQ(config("Weather Tool"),
            json({{"api_key", "••••••••"}, {"region", "us"}, {"extra", 7}, {"pin", "0000"}}));
  // The raw secret appears nowhere in the settings file text.
  EXPECT_EQ(settings_file_text().find("s3cret-value"), std::string::npos);
  const json stored = state_->settings->lock_blocking()->user_tool_configs.at("Weather Tool");
  // The stored password carries the "enc:v1:" prefix instead of the plain value.
  ASSERT_TRUE(stored["api_key"].get<std::string>().starts_with("enc:v1:"));
  EXPECT_TRUE(run(list_user_tools(state_))->front().has_config);

  // The mask sent back keeps the stored secret; the members not sent are dropped.
  ASSERT_TRUE(save("Weather Tool", {{"api_key", "••••••••"}, {"region", "us"}}));
  // The mask sent back keeps the earlier sealed text unchanged. Each save replaces the whole
  // entry, so extra is gone.
  const json kept = state_->settings->lock_blocking()->user_tool_configs.at("Weather Tool");
  EXPECT_EQ(kept, json({{"api_key", stored["api_key"]}, {"region", "us"}}));
  // A reread of the file from disk matches the in-memory entry.
  auto reread = settings::load_settings_file(state_->settings->lock_blocking()->settings_path);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->user_tool_configs.at("Weather Tool"), kept);

  // Empty or non-text passwords read back as the empty text.
  ASSERT_TRUE(save("Weather Tool", {{"api_key", ""}, {"pin", 1234}}));
  // Both the empty and the numeric password read back as "". region falls back to its default "eu"
  // because this save left it out.
  EXPECT_EQ(config("Weather Tool"), json({{"api_key", ""}, {"pin", ""}, {"region", "eu"}}));

  // For an unknown tool, reading and saving both fail with the tool name followed by the system
  // message for the missing manifest.
  EXPECT_EQ(config("Nope"), json("Tool 'Nope' not found: No such file or directory"));
  EXPECT_EQ(save("Nope", json::object()).error().text(),
            "Tool 'Nope' not found: No such file or directory");
}

TEST_F(UserTools, UninstallRemovesTheFolderAndTheSettingsEntry) {
  ASSERT_TRUE(install(source("w", kManifest).string()));
  ASSERT_TRUE(save("Weather Tool", json::object()));
  // Saving an empty object still creates an entry, which is enough to make has_config true.
  EXPECT_TRUE(run(list_user_tools(state_))->front().has_config);  // an empty entry counts
  ASSERT_TRUE(run(uninstall_user_tool(state_, "Weather Tool")));
  EXPECT_FALSE(fs::exists(tools_dir_ / "weather_tool"));
  EXPECT_FALSE(state_->settings->lock_blocking()->user_tool_configs.contains("Weather Tool"));
  EXPECT_EQ(settings_file_text().find("Weather Tool"), std::string::npos);

  // A second uninstall fails, with a message that differs from the one config lookups give.
  EXPECT_EQ(run(uninstall_user_tool(state_, "Weather Tool")).error().text(),
            "User tool 'Weather Tool' not found");
  // Here the name is the folder name. A folder with a broken manifest can still be removed.
  write_file(tools_dir_ / "broken" / "manifest.json", "{");
  EXPECT_TRUE(run(uninstall_user_tool(state_, "broken")));
  EXPECT_FALSE(fs::exists(tools_dir_ / "broken"));

  // A tool folder that leads out of the user-tools folder is left alone.
  const fs::path outside = profile_.root / "outside";
  write_file(outside / "keep.txt", "x");
  // The symlink points outside the user-tools folder, so uninstall refuses it and the target's
  // file survives.
  fs::create_directory_symlink(outside, tools_dir_ / "escape");
  EXPECT_EQ(run(uninstall_user_tool(state_, "escape")).error().text(),
            "Path traversal attempt blocked");
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST_F(UserTools, LocalSourcesThatAreNotFoldersAndBadManifests) {
  const fs::path zip_file = profile_.root / "tool.zip";
  write_file(zip_file, "PK");
  for (const std::string& s :
       {std::string("HTTP://tools.example.com/m.json"), std::string(), zip_file.string()}) {
    EXPECT_EQ(install(s).error().text(), "'" + s + "' is not a directory");
  }
  // The literal name "unnamed" is refused as if the name were missing.
  EXPECT_EQ(install(source("bad", R"({"name":"unnamed","description":"d","runtime":"r",
      "entrypoint":"e","input_schema":{}})")
                        .string())
                .error()
                .text(),
            "manifest.json must declare a non-empty 'name' field");
  // A folder without manifest.json fails with the loader's message under a "Failed to load"
  // prefix.
  const fs::path empty = profile_.root / "empty";
  fs::create_directories(empty);
  EXPECT_EQ(install(empty.string()).error().text(),
            "Failed to load manifest.json: No such file or directory");
}

TEST_F(UserTools, AddressInstallsThroughTheResolveMap) {
  // Each script builds one archive by calling add(path, content). The first nests its files under
  // a weather/ folder; the second holds a ../evil.py entry.
  const auto zips = skills::testing::build_zips(
      profile_.root / "zips", {"add('weather/manifest.json', '''" + std::string(kManifest) +
                                   "''')\nadd('weather/lib/util.py', 'x = 1')",
                               "add('manifest.json', '{}')\nadd('../evil.py', 'x')"});
  server_.route("GET", "/weather.zip", [&](const test_support::FakeRequest& req) {
    // Downloads send a fixed User-Agent header, which the route checks.
    EXPECT_EQ(req.header("User-Agent"), "Velmora-Vido/1.0");
    FakeResponse r;
    r.body = zips[0];
    return r;
  });
  server_.route("GET", "/evil.zip", [&](const test_support::FakeRequest&) {
    FakeResponse r;
    r.body = zips[1];
    return r;
  });
  server_.route("GET", "/m.json", [](const test_support::FakeRequest&) {
    return FakeResponse::json(200, R"({"name":"Weather Tool","description":"v3","runtime":"r",
        "entrypoint":"e","input_schema":{}})");
  });

  auto zipped = install("http://tools.example.com/weather.zip");
  ASSERT_TRUE(zipped) << zipped.error().text();
  EXPECT_EQ(zipped->name, "Weather Tool");
  EXPECT_FALSE(zipped->has_config);
  // The archive's single top folder weather/ is stripped, so its files land directly under
  // weather_tool.
  EXPECT_TRUE(fs::exists(tools_dir_ / "weather_tool" / "lib" / "util.py"));
  EXPECT_TRUE(fs::exists(tools_dir_ / "weather_tool" / "manifest.json"));

  // A manifest address rewrites the manifest and keeps the other files.
  auto manifest = install("http://tools.example.com/m.json");
  ASSERT_TRUE(manifest) << manifest.error().text();
  // An address that returns JSON is taken as a manifest. It rewrites manifest.json of the tool
  // with the same name, while lib/util.py from the archive stays.
  EXPECT_EQ(manifest->description, "v3");
  EXPECT_TRUE(fs::exists(tools_dir_ / "weather_tool" / "lib" / "util.py"));
  EXPECT_EQ(load_user_tool_manifest(tools_dir_ / "weather_tool")->description, "v3");

  // An archive with a ../ entry is refused as a whole, and the staging area is cleaned up.
  auto evil = install("http://tools.example.com/evil.zip");
  ASSERT_FALSE(evil);
  EXPECT_EQ(evil.error().text(), "Zip extraction failed: Unsafe ZIP path component: ../evil.py");
  EXPECT_TRUE(staging_left().empty());

  // A loopback literal, the name localhost and a 192.168 address are all blocked before any
  // request is made.
  for (const std::string& blocked :
       {"http://127.0.0.1:" + std::to_string(server_.port()) + "/weather.zip",
        std::string("http://localhost/x.zip"), std::string("https://192.168.1.4/m.json")}) {
    EXPECT_EQ(install(blocked).error().text(),
              "Blocked URL: '" + blocked + "' targets a private address");
  }
  // Only weather.zip, m.json and evil.zip reached the server; the blocked addresses made no
  // request.
  EXPECT_EQ(server_.requests().size(), 3u);

  // A name that resolves to a loopback address, asked for directly or behind a redirect.
  FakeHttpServer local;
  local.respond_all(FakeResponse::json(200, R"({"name":"Local","description":"d","runtime":"r",
      "entrypoint":"e","input_schema":{}})"));
  const std::string port = std::to_string(local.port());
  options_.resolve["rebound.example.com:" + port] = "127.0.0.1";
  const std::string rebound = "http://rebound.example.com:" + port + "/m.json";
  // The redirect leads to the rebound address, and the block message names that target, not the
  // address first asked for.
  server_.route("GET", "/hop.json", [&](const test_support::FakeRequest&) {
    FakeResponse r;
    r.status = 302;
    r.headers = {{"Location", rebound}};
    return r;
  });
  for (const std::string& address : {rebound, std::string("http://tools.example.com/hop.json")}) {
    EXPECT_EQ(install(address).error().text(),
              "Blocked URL: '" + rebound + "' targets a private address");
  }
  // The local server received nothing, so the block happens before any connection to the resolved
  // address.
  EXPECT_TRUE(local.requests().empty());
}

}  // namespace
}  // namespace vv::tools::testing
