/*
 * Tests the writing of the runtime's config home under data/codex-home. write_codex_config
 * produces config.toml and a model catalogue file. config.toml merges any user text with a
 * catalogue key line, the default config text and an MCP section kept between BEGIN/END marker
 * comments. The tests check exact bytes, that two TOML parsers accept the result, the catalogue's
 * contents, how an existing catalogue key is replaced, where the marker block goes, how MCP
 * servers are discovered from settings and installed files, the warnings logged, and how a failed
 * write is held by a runtime until a retry succeeds. The fixture points PATH and the relevant
 * variables at a temporary profile, so results do not depend on the machine.
 */
#include "codex_runtime/config_home.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "async/runtime.hpp"
#include "codex_runtime/model_catalog.hpp"
#include "net/service_urls.hpp"
#include "platform/clock.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "support/temp_profile.hpp"
#include "support/test_files.hpp"
#include "util/log.hpp"

namespace vv::codex_runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using test_support::read_file;
using test_support::write_file;

// Writes a shell-script stub and makes it owner-executable, so lookups on the search path or
// beside the program find it as a program.
void write_program(const fs::path& path) {
  write_file(path, "#!/bin/sh\n");
  fs::permissions(path, fs::perms::owner_all);
}

// Equal stamps before and after a write show the file was not written. Replacing it by rename
// changes the inode, and rewriting it in place changes the modification time; equal text alone
// cannot show this.
struct FileStamp {
  ino_t inode;
  timespec mtime;
  bool operator==(const FileStamp& o) const {
    return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// st is zero-initialised, so a failed stat (reported as a non-fatal expectation) yields a zero
// stamp rather than garbage.
FileStamp stamp(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_mtim};
}

// Counts overlapping hits, because each search restarts one byte after the last hit. For example,
// "aa" in "aaa" is found at 0, then at 1, then not at all, so the count is 2.
std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Each test gets a fresh temporary profile. data is the folder passed to the writers, and home is
// where they put config.toml and the catalogue.
struct ConfigHomeTest : ::testing::Test {
  test_support::TempProfile profile;
  // This is read when the fixture is constructed, before SetUp replaces PATH, so the python3 check
  // can still find the interpreter.
  const std::string outer_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  fs::path data = profile.root / "app-data";
  fs::path home = data / "codex-home";
  fs::path bin = profile.root / "bin";

  void SetUp() override {
    // Nothing of this machine's browsers, node or MCP host reaches the written file; the MCP
    // host is on the search path.
    fs::create_directories(bin);
    // With this stub on PATH, the default host lookup succeeds with the bare name, which is what
    // plain_servers expects.
    write_program(bin / "tormalind-mcp-host");
    // PATH holds only bin, the folder where tests place the node and browser stubs they need.
    profile.set_env("PATH", bin.string());
    // Unset, so the host is found by the beside-the-program and search-path rules rather than
    // taken from the variable.
    profile.set_env("ONDRELLE_TORMALIND_MCP_HOST", std::nullopt);
    // Unset, so the marketing address in both the written section and plain_servers is the same
    // one.
    profile.set_env("TORMALIND_MARKETING_URL", std::nullopt);
  }

  // Throws with the error's display text, so a write that was expected to succeed fails with a
  // readable message.
  CodexConfigValues write() {
    auto written = write_codex_config(data);
    if (!written) throw std::runtime_error(written.error().text());
    return std::move(*written);
  }

  // The line the writer puts in config.toml: the catalogue key set to the catalogue path, as a
  // TOML basic string.
  std::string key_line() const {
    return "model_catalog_json = \"" + (home / kModelCatalogFile).string() + "\"\n";
  }

  // The server set expected when only the host stub is on PATH: the bare host command and no
  // browser server.
  McpServers plain_servers() const {
    return {.host_command = "tormalind-mcp-host",
            .data_folder = data,
            .marketing_url = net::marketing_base_url(),
            .marketing_session_dir = platform::app_data_dir(),
            .playwright = std::nullopt};
  }
};

// Starts from nothing and checks the written bytes, a parse by toml++ and another by Python's
// tomllib, the catalogue file, an empty session map, and that a second write leaves both files
// untouched.
TEST_F(ConfigHomeTest, FromAnEmptyDataFolder) {
  CodexConfigValues values = write();
  EXPECT_EQ(values.codex_home, home);
  const std::string text = read_file(home / "config.toml");
  // The order is the catalogue key line, the default text, a blank line, the MCP section, then a
  // final newline.
  EXPECT_EQ(text, key_line() + default_config_text() + "\n" + mcp_section(plain_servers()) + "\n");

  auto doc = toml::parse(text);
  // Both named providers must use the responses wire API with websockets turned off.
  for (const char* id : {"deepseek", "velmora"}) {
    auto table = doc["model_providers"][id];
    EXPECT_EQ(table["wire_api"].value<std::string>(), "responses") << id;
    EXPECT_EQ(table["supports_websockets"].value<bool>(), false) << id;
  }
  // The host's database path and skill folders come from the data folder, and the two skill
  // folders are joined with ':'.
  EXPECT_EQ(doc["mcp_servers"]["tormalind"]["env"]["TORMALIND_DATABASE_PATH"].value<std::string>(),
            (data / "tormalind.db").string());
  EXPECT_EQ(doc["mcp_servers"]["tormalind"]["env"]["TORMALIND_SKILLS_DIRS"].value<std::string>(),
            (data / "skills").string() + ":" + (data / "installed-skills").string());

  // A second parser agrees.
  platform::ProcessCommand python{
      .program = "python3",
      .args = {"-c",
               "import sys, tomllib\n"
               "d = tomllib.load(open(sys.argv[1], 'rb'))\n"
               "print(d['model_catalog_json'])\n"
               "print(d['model_providers']['velmora']['env_key'])\n"
               "print(d['mcp_servers']['tormalind']['tool_timeout_sec'])",
               (home / "config.toml").string()},
      .env = {{"PATH", outer_path}},
      .cwd = std::nullopt};
  // One worker and one blocking thread are enough for block_on to drive run_to_completion to its
  // end.
  async::Runtime rt{{.workers = 1, .blocking_threads = 1}};
  auto printed = async::block_on(rt, platform::run_to_completion(rt, python));
  // If python3 is missing or fails to run, the test stops here with the process error's message.
  ASSERT_TRUE(printed) << printed.error().message();
  // The script prints the catalogue path, the environment key name and the tool timeout, one per
  // line. stderr is shown on a mismatch.
  EXPECT_EQ(printed->stdout_text, (home / kModelCatalogFile).string() + "\nVELMORA_API_KEY\n180\n")
      << printed->stderr_text;

  // The catalogue: compact, keys in byte order, 16 models in their order, identity rewritten.
  const std::string bytes = read_file(home / kModelCatalogFile);
  // nlohmann::json keeps object keys sorted, and dump() is compact. So re-dumping the parsed file
  // must reproduce it byte for byte only if it was written compact with sorted keys.
  const json catalogue = json::parse(bytes);
  EXPECT_EQ(catalogue.dump(), bytes);
  // The slugs are collected in file order, so the comparison below checks both the set of models
  // and their order.
  std::vector<std::string> slugs;
  for (const auto& model : catalogue["models"]) slugs.push_back(model["slug"]);
  EXPECT_EQ(slugs,
            (std::vector<std::string>{
                "gpt-6-astra", "gpt-6-sol", "gpt-6-luna", "gpt-5.6-sol", "gpt-5.6-terra",
                "gpt-5.6-luna", "gpt-daybreak-blue-latest", "gpt-daybreak-red-latest", "gpt-5.5",
                "gpt-5.4", "codex-auto-review", "deepseek-v4-flash", "deepseek-v4-flash-vision-exp",
                "deepseek-v4-pro", "kem-qwen3-235b", "kem-brisel-vision"}));
  // A fresh database holds no session bindings. A failed count becomes -1, so it cannot pass as
  // zero.
  EXPECT_EQ(count_session_bindings(values.db).value_or(-1), 0);

  // Running again over unchanged inputs writes nothing.
  const FileStamp config_before = stamp(home / "config.toml");
  // Stamps are taken after the first write. The second write must neither replace nor touch either
  // file.
  const FileStamp catalogue_before = stamp(home / kModelCatalogFile);
  write();
  EXPECT_EQ(read_file(home / "config.toml"), text);
  EXPECT_EQ(read_file(home / kModelCatalogFile), bytes);
  // Equal stamps show the file was left alone, which the equal-text checks above cannot show.
  EXPECT_EQ(stamp(home / "config.toml"), config_before);
  EXPECT_EQ(stamp(home / kModelCatalogFile), catalogue_before);
}

// Compares the branded catalogue with the carried one model by model. The table's values are
// checked per row, and all fields except the instructions template must be identical.
TEST_F(ConfigHomeTest, CatalogueRecordsFollowTheirTable) {
  const json carried = carried_model_catalog();
  const json branded = branded_model_catalog();
  // Guards the loop below, which indexes both catalogues by the table's 16 positions.
  ASSERT_EQ(branded["models"].size(), 16u);
  struct Row {
    std::string slug;
    std::int64_t window, max_window;
    std::string default_level;
    std::vector<std::string> levels;
    bool image;
    std::string visibility;
  };
  // The reasoning levels each model must list, in the given order, which the comparison below
  // checks exactly.
  const std::vector<std::string> to_ultra = {"low", "medium", "high", "xhigh", "max", "ultra"};
  const std::vector<std::string> to_max = {"low", "medium", "high", "xhigh", "max"};
  const std::vector<std::string> to_xhigh = {"low", "medium", "high", "xhigh"};
  const std::vector<std::string> lhm = {"low", "high", "max"};
  const Row rows[] = {
      {"gpt-6-astra", 272000, 872000, "low", to_ultra, true, "list"},
      {"gpt-6-sol", 272000, 872000, "medium", to_ultra, true, "list"},
      {"gpt-6-luna", 272000, 872000, "medium", to_max, true, "list"},
      {"gpt-5.6-sol", 272000, 872000, "low", to_ultra, true, "list"},
      {"gpt-5.6-terra", 272000, 872000, "medium", to_ultra, true, "list"},
      {"gpt-5.6-luna", 272000, 872000, "medium", to_max, true, "list"},
      {"gpt-daybreak-blue-latest", 272000, 872000, "low", to_ultra, true, "hide"},
      {"gpt-daybreak-red-latest", 372000, 372000, "medium", to_ultra, true, "hide"},
      {"gpt-5.5", 272000, 272000, "medium", to_xhigh, true, "list"},
      {"gpt-5.4", 272000, 1000000, "medium", to_xhigh, true, "hide"},
      {"codex-auto-review", 272000, 872000, "medium", to_max, true, "hide"},
      {"deepseek-v4-flash", 1048576, 1048576, "high", lhm, true, "list"},
      {"deepseek-v4-flash-vision-exp", 1048576, 1048576, "high", lhm, true, "list"},
      {"deepseek-v4-pro", 1048576, 1048576, "high", lhm, false, "list"},
      {"kem-qwen3-235b", 110000, 110000, "high", lhm, false, "list"},
      {"kem-brisel-vision", 262144, 262144, "high", lhm, true, "list"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    const json& model = branded["models"][i];
    EXPECT_EQ(model["slug"], row.slug);
    EXPECT_EQ(model["context_window"], row.window) << row.slug;
    EXPECT_EQ(model["max_context_window"], row.max_window) << row.slug;
    EXPECT_EQ(model["default_reasoning_level"], row.default_level) << row.slug;
    std::vector<std::string> levels;
    for (const auto& level : model["supported_reasoning_levels"]) levels.push_back(level["effort"]);
    EXPECT_EQ(levels, row.levels) << row.slug;
    EXPECT_EQ(model["input_modalities"],
              row.image ? json::array({"text", "image"}) : json::array({"text"}))
        << row.slug;
    EXPECT_EQ(model["visibility"], row.visibility) << row.slug;
    // Only models at index 11 and later carry the review override and a 95 percent effective
    // context window. For the first 11, the key must be absent.
    const bool review_override = i >= 11;
    EXPECT_EQ(model.contains("auto_review_model_override"), review_override) << row.slug;
    if (review_override) {
      EXPECT_EQ(model["auto_review_model_override"], "deepseek-v4-pro");
      EXPECT_EQ(model["effective_context_window_percent"], 95);
    }
    // The unbranded template at the same position, used to check what the branding changed.
    const std::string before = carried["models"][i]["model_messages"]["instructions_template"];
    const std::string after = model["model_messages"]["instructions_template"];
    // The first 14 models have their template rebranded. The last two, at indexes 14 and 15, keep
    // theirs unchanged.
    if (i < 14) {
      EXPECT_TRUE(before.starts_with("You are Codex")) << row.slug;
      EXPECT_TRUE(after.starts_with(
          "You are Ondrelle, the desktop AI work partner in Velmora Vido. The current turn "
          "supplies the configured model and provider. Do not infer your model from this "
          "template.\n\n"))
          << row.slug;
      EXPECT_EQ(after.find("Codex"), std::string::npos) << after;
      EXPECT_NE(after.find("As Ondrelle,"), std::string::npos);
      // From the first blank line on, the new text must equal the old text, except that the first
      // "As …," phrase (9 characters long in the old text) is swapped for the new name's phrase.
      // Only the opening paragraph is new.
      EXPECT_EQ(
          after.substr(after.find("\n\n")),
          before.substr(before.find("\n\n"))
              .replace(before.substr(before.find("\n\n")).find("As Codex,"), 9, "As Ondrelle,"));
    } else {
      EXPECT_EQ(after, before) << row.slug;
    }
    // Nothing but the template differs.
    json rest_before = carried["models"][i];
    json rest_after = model;
    rest_before["model_messages"].erase("instructions_template");
    rest_after["model_messages"].erase("instructions_template");
    EXPECT_EQ(rest_before, rest_after);
  }
}

// Checks how apply_model_catalog treats an existing model_catalog_json key in given config text,
// and when it writes the catalogue file.
TEST_F(ConfigHomeTest, CatalogueKeyCases) {
  const std::string n = (home / kModelCatalogFile).string();
  const std::string line = key_line();
  // Builds another spelling of the same path: every character uppercased and each '/' turned into
  // '\'. Per the case table, a key with this value is left as written, but the catalogue is still
  // written.
  std::string backslashed = n;
  for (auto& c : backslashed) c = c == '/' ? '\\' : static_cast<char>(std::toupper(c));
  struct Case {
    std::string text;
    std::string expected;
    bool catalogue_written;
  };
  // A text key pointing elsewhere is kept, and no catalogue is written. A non-text value (a scalar
  // with a comment, a multi-line array) is replaced in place by the key line. A
  // [model_catalog_json] table and its body are removed, and the key line goes first. Text that
  // does not parse, and empty text, just get the key line prepended.
  const Case cases[] = {
      {"model_catalog_json = \"/elsewhere/models.json\"\n",
       "model_catalog_json = \"/elsewhere/models.json\"\n", false},
      {"model_catalog_json = '" + backslashed + "'\n",
       "model_catalog_json = '" + backslashed + "'\n", true},
      {"x = 1\nmodel_catalog_json = 5 # old\n[t]\ny = 2\n", "x = 1\n" + line + "[t]\ny = 2\n",
       true},
      {"x = 1\nmodel_catalog_json = [\n  1,\n]\n", "x = 1\n" + line, true},
      {"x = 1\n[model_catalog_json]\na = 1\n\n[t]\n", line + "x = 1\n\n[t]\n", true},
      {"a = = 1\n", line + "a = = 1\n", true},
      {"", line, true},
  };
  // Each case starts from an empty home, so whether the catalogue file exists reflects only that
  // case.
  for (const auto& c : cases) {
    fs::remove_all(home);
    fs::create_directories(home);
    auto applied = apply_model_catalog(home, c.text);
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_EQ(*applied, c.expected) << c.text;
    EXPECT_EQ(fs::exists(home / kModelCatalogFile), c.catalogue_written) << c.text;
  }
  // A key that is there but not text is replaced in place: the file stays valid TOML.
  auto replaced = apply_model_catalog(home, "model_catalog_json = 5\n");
  ASSERT_TRUE(replaced);
  // A single occurrence shows the old value was replaced, not left beside a new key line.
  EXPECT_EQ(count_of(*replaced, "model_catalog_json"), 1u);
  // toml++ throws on a duplicate or malformed key, so parsing without a throw confirms the output
  // is valid TOML.
  EXPECT_NO_THROW((void)toml::parse(*replaced));
}

// User lines and comments survive around the replaced marker block, as does a last line with no
// trailing newline. An old service address is rewritten to its canonical form, and
// gateway_config_part is appended at the end.
TEST_F(ConfigHomeTest, UserTextAroundTheMarkersSurvives) {
  // An address on the API host that canonicalize_service_url changes. The assert makes sure the
  // rewrite is actually exercised.
  const std::string legacy = "http://" + std::string(net::kApiHost) + ":13001/v1";
  const std::string canonical = net::canonicalize_service_url(legacy);
  ASSERT_NE(canonical, legacy);
  const std::string user =
      "# my settings\n"
      "model = \"gpt-5.5\"   # mine\n\n"
      "[model_providers.mine]\n"
      "base_url = \"" +
      legacy +
      "\" # legacy address\n\n"
      "# BEGIN TORMALIND MCP\n"
      "[mcp_servers.old]\n"
      "command = \"x\"\n"
      "# END TORMALIND MCP\n"
      "# trailing user comment\n"
      "[projects.\"/w\"]\n"
      "trust_level = \"trusted\"";
  // Written with no final newline, to check that the last user line is kept as it is.
  write_file(home / "config.toml", user);
  write();
  // The catalogue key comes first. The marker block is replaced by the current section where it
  // stood, and the lines after it follow a newline. The user's trailing comment on the address
  // line stays.
  const std::string expected = key_line() +
                               "# my settings\n"
                               "model = \"gpt-5.5\"   # mine\n\n"
                               "[model_providers.mine]\n"
                               "base_url = \"" +
                               canonical + "\" # legacy address\n\n" +
                               mcp_section(plain_servers()) +
                               "\n# trailing user comment\n"
                               "[projects.\"/w\"]\n"
                               "trust_level = \"trusted\"" +
                               gateway_config_part();
  EXPECT_EQ(read_file(home / "config.toml"), expected);
  // A second write over its own output must leave the file untouched.
  const FileStamp before = stamp(home / "config.toml");
  write();
  EXPECT_EQ(stamp(home / "config.toml"), before);
}

TEST_F(ConfigHomeTest, McpSectionPlacement) {
  const std::string s = "# BEGIN TORMALIND MCP\nX\n# END TORMALIND MCP";
  // Empty text gets the section alone. Otherwise, trailing newlines are normalised to one blank
  // line before the appended section. An existing begin/end pair is replaced where it stands,
  // keeping the lines around it.
  const std::pair<std::string, std::string> cases[] = {
      {"", s + "\n"},
      {"a = 1", "a = 1\n\n" + s + "\n"},
      {"a = 1\n", "a = 1\n\n" + s + "\n"},
      {"a = 1\n\n", "a = 1\n\n" + s + "\n"},
      {"a\n# BEGIN TORMALIND MCP\nold\n# END TORMALIND MCP\nb\n", "a\n" + s + "\nb\n"},
      // A begin marker without an end marker after it stays; a fresh section is appended.
      {"# END TORMALIND MCP\n# BEGIN TORMALIND MCP\nold\n",
       "# END TORMALIND MCP\n# BEGIN TORMALIND MCP\nold\n\n" + s + "\n"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(place_mcp_section(text, s), expected) << text;
  }
}

TEST_F(ConfigHomeTest, McpServersFollowTheSettingsAndWhatIsInstalled) {
  // Lays out an installed program with the browser server script under resources beside it, plus
  // node and a browser stub on PATH.
  const fs::path program = profile.root / "app" / "velmora-work";
  write_program(program);
  write_file(profile.root / "app" / "resources" / "playwright-mcp" / "cli.js", "");
  write_program(bin / "node");
  write_program(bin / "microsoft-edge");

  // With no settings, defaults apply: the browser server is on and headless, using the node and
  // browser found on PATH.
  auto servers = discover_mcp_servers(data, std::nullopt, program);
  ASSERT_TRUE(servers.playwright);
  EXPECT_EQ(servers.playwright->node, bin / "node");
  EXPECT_EQ(servers.playwright->browser_id, "msedge");
  EXPECT_TRUE(servers.playwright->headless);
  EXPECT_EQ(servers.host_command, "tormalind-mcp-host");
  const std::string section = mcp_section(servers);
  // The browser server entry runs node on the script with the browser flag and the headless flag,
  // and it is the last entry before the end marker.
  EXPECT_NE(
      section.find("[mcp_servers.playwright]\ncommand = \"" + (bin / "node").string() +
                   "\"\nargs = [\"" +
                   (profile.root / "app" / "resources" / "playwright-mcp" / "cli.js").string() +
                   "\", \"--browser=msedge\", \"--headless\"]\nstartup_timeout_sec = 30\n"
                   "tool_timeout_sec = 180\n# END TORMALIND MCP"),
      std::string::npos)
      << section;
  // The section on its own must parse as TOML.
  EXPECT_NO_THROW((void)toml::parse(section));

  // With headless turned off, --headless is dropped, so the args array ends right after the
  // browser flag.
  store::Settings visible;
  visible.browser_headless = false;
  auto headed = discover_mcp_servers(data, visible, program);
  ASSERT_TRUE(headed.playwright);
  EXPECT_NE(mcp_section(headed).find("\"--browser=msedge\"]\n"), std::string::npos);

  // Turning off the browser built-in tool drops the server, even though node, a browser and the
  // script are all present.
  store::Settings off;
  off.builtin_tool_enabled["browser"] = false;
  EXPECT_FALSE(discover_mcp_servers(data, off, program).playwright);

  // Without the script there is no browser server.
  fs::remove_all(profile.root / "app" / "resources");
  EXPECT_FALSE(discover_mcp_servers(data, std::nullopt, program).playwright);

  // The MCP host: the variable, else beside the program, else the bare name.
  write_program(profile.root / "app" / "tormalind-mcp-host");
  // A host beside the program takes precedence over the PATH stub and is given as a full path.
  EXPECT_EQ(discover_mcp_servers(data, std::nullopt, program).host_command,
            (profile.root / "app" / "tormalind-mcp-host").string());
  // The variable takes precedence over both and is used as given, space included.
  profile.set_env("ONDRELLE_TORMALIND_MCP_HOST", "/opt/host bin/mcp");
  EXPECT_EQ(discover_mcp_servers(data, std::nullopt, program).host_command, "/opt/host bin/mcp");
}

// Records the warnings logged while it is installed.
struct WarningRecorder : log::Sink {
  // Guards messages in case events arrive from more than one thread.
  std::mutex mutex;
  std::vector<std::string> messages;
  // Only warnings and above pass this filter, so messages holds nothing else.
  bool enabled(log::Level level, std::string_view) const override {
    return level >= log::Level::kWarn;
  }
  void write(const log::Event& event) override {
    std::lock_guard lock(mutex);
    messages.push_back(event.message);
  }
};

// An MCP host that is nowhere (not configured, not beside the program, not on the search
// path) is not handed to the runtime, which would fail to start it at every start; the log
// says so once, at the write. The browser server stays.
TEST_F(ConfigHomeTest, AnMcpHostThatIsNowhereIsLeftOutAndTheLogSaysSoOnce) {
  // With the PATH stub removed, and no variable and no copy beside the program, no host is found.
  fs::remove(bin / "tormalind-mcp-host");
  auto servers = discover_mcp_servers(data, std::nullopt, profile.root / "app" / "velmora-work");
  EXPECT_EQ(servers.host_command, std::nullopt);
  // The section is then just the two markers, with nothing between them.
  EXPECT_EQ(mcp_section(servers), "# BEGIN TORMALIND MCP\n# END TORMALIND MCP");

  auto recorder = std::make_shared<WarningRecorder>();
  // set_sink returns the sink it replaces, and that sink is restored after the two writes.
  auto previous = log::set_sink(recorder);
  (void)write();
  (void)write();  // the second start over the same home
  log::set_sink(previous);
  const std::string text = read_file(home / "config.toml");
  // The host entry is absent, and the marker block was replaced by the second write, not added
  // again.
  EXPECT_EQ(text.find("[mcp_servers.tormalind]"), std::string::npos) << text;
  EXPECT_EQ(count_of(text, "# BEGIN TORMALIND MCP"), 1u) << text;
  // Counts only the warnings that name the host program.
  std::size_t said = 0;
  for (const auto& m : recorder->messages)
    said += m.find("tormalind-mcp-host") != std::string::npos;
  EXPECT_EQ(said, 2u);  // once per start

  // Once it is there, the next start hands it over.
  write_program(bin / "tormalind-mcp-host");
  (void)write();
  // With the stub back on PATH, the next write adds the host entry with the bare command.
  EXPECT_NE(read_file(home / "config.toml")
                .find("[mcp_servers.tormalind]\ncommand = \"tormalind-mcp-host\""),
            std::string::npos);
}

// A failed write stored with install_config_home is reported by runtime_db until
// ensure_config_home rewrites the home successfully.
TEST_F(ConfigHomeTest, AFailedSetupIsKeptUntilALaterWriteSucceeds) {
  // A manual clock and a one-worker runtime are enough to create a runtime whose config home is
  // home.
  platform::ManualClock clock{utc_now()};
  async::Runtime rt{{.workers = 1, .blocking_threads = 1}};
  CodexRuntime runtime = CodexRuntime::create(rt, clock, home);

  // A file where the home folder should be.
  write_file(home, "not a folder");
  // A plain file at the home path makes creating the folder fail, which gives the prepare-config
  // kind.
  auto failed = write_codex_config(data);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CodexServiceError::Kind::kPrepareConfig);
  EXPECT_TRUE(failed.error().text().starts_with("failed to prepare Codex provider config: "))
      << failed.error().text();
  // Stores the failed result on the runtime, so later callers see the same error.
  install_config_home(runtime, failed);
  // Still failing: every caller gets the error.
  EXPECT_EQ(runtime_db(runtime).error().kind(), CodexServiceError::Kind::kPrepareConfig);

  // A database that cannot be opened is the session map error.
  fs::remove(home);
  // A folder where the database file goes lets the write get past the home folder but fail to open
  // the database, which gives the session map kind.
  fs::create_directories(data / "codex-runtime.db");
  auto no_db = write_codex_config(data);
  ASSERT_FALSE(no_db);
  EXPECT_EQ(no_db.error().kind(), CodexServiceError::Kind::kSessionMap);
  EXPECT_TRUE(no_db.error().text().starts_with("Codex session map database error: "))
      << no_db.error().text();
  // ensure_config_home writes again and fails the same way.
  EXPECT_FALSE(ensure_config_home(runtime));

  // With the obstacle gone, the retry succeeds, runtime_db returns the database, and a binding can
  // be saved to it.
  fs::remove(data / "codex-runtime.db");
  ASSERT_TRUE(ensure_config_home(runtime));
  auto db = runtime_db(runtime);
  ASSERT_TRUE(db);
  EXPECT_TRUE(save_session_binding(*db, "s", "t", "/w", "velmora", "m"));
}

}  // namespace
}  // namespace vv::codex_runtime
