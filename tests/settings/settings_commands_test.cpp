/*
 * Tests the settings commands end to end. SetUp builds a shell with a manual clock, records every
 * bus event, initialises application state in a temporary profile and makes an HTTP client; save
 * wraps save_settings under block_on. Each test sends a JSON update and checks the returned
 * settings, the live settings behind the state's lock, config.json on disk, bus events and log
 * lines. Vision tests run a fake server playing the model endpoint, so the probe a save makes can
 * be inspected, refused or held, and timeouts come from advancing the clock.
 */
#include "settings/settings_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "app/init_app_state.hpp"
#include "async/runtime.hpp"
#include "commands/registry.hpp"
#include "platform/clock.hpp"
#include "settings/provider_keys.hpp"
#include "settings/settings_file.hpp"
#include "settings/vision_probe.hpp"
#include "shell/shell.hpp"
#include "store/store_test_support.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_profile.hpp"
#include "support/test_files.hpp"
#include "util/json/record.hpp"

namespace vv::settings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeHttpServer;
using test_support::FakeRequest;
using test_support::FakeResponse;

using test_support::read_file;

class SettingsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Desktop folder is made first because the workspace shortcut is written there; a test
    // that removes it checks the path without a desktop.
    fs::create_directories(profile_.home / "Desktop");
    shell::ShellOptions options;
    options.clock = clock_;
    shell_ = std::make_unique<shell::Shell>(runtime_, registry_, options);
    // The listener may be called from runtime threads, so events are stored under events_mutex_.
    shell_->bus().listen([this](const shell::BusEvent& e) {
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(e.name, e.payload);
    });
    auto state = app::init_app_state(*shell_);
    ASSERT_TRUE(state) << state.error();
    state_ = *state;
    net::HttpClientOptions http;
    http.clock = clock_;
    http_ = net::make_http_client(http);
  }
  void TearDown() override {
    // The runtime stops before the members are destroyed so no task still touches the shell or
    // state; the log sink is cleared because it is process-wide.
    runtime_.stop();
    log::set_sink(nullptr);
  }

  std::expected<store::Settings, SettingsError> save(const json& updates) {
    return async::block_on(runtime_, save_settings(state_, http_, *shell_, updates));
  }
  std::string save_error(const json& updates) {
    auto r = save(updates);
    return r ? "saved" : r.error().text();
  }
  // Copies the settings under a blocking lock, the same object save_settings changes.
  store::Settings live() { return *state_->settings->lock_blocking(); }
  std::vector<std::pair<std::string, json>> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  // The settings file sits in the profile's roaming folder.
  fs::path config() const { return profile_.roaming_dir() / "config.json"; }
  // Turns a separate vision model on, aimed at the fake server.
  static json separate_vision(const FakeHttpServer& server, const std::string& key) {
    // The base URL ends in a slash, yet the probe still reaches /v1/responses.
    return {{"vision_enabled", true},      {"vision_use_main_llm", false},
            {"vision_provider", "openai"}, {"vision_model", "vis-1"},
            {"vision_api_key", key},       {"vision_base_url", server.base_url() + "/v1/"}};
  }

  test_support::TempProfile profile_;
  async::Runtime runtime_{{.workers = 2, .blocking_threads = 4}};
  commands::CommandRegistry registry_;
  std::shared_ptr<platform::ManualClock> clock_ =
      std::make_shared<platform::ManualClock>(utc_now());
  std::unique_ptr<shell::Shell> shell_;
  std::shared_ptr<state::AppState> state_;
  std::shared_ptr<net::HttpClient> http_;
  // Installed at construction so log lines from SetUp onward are recorded.
  std::shared_ptr<store::testing::LogRecorder> log_ = store::testing::LogRecorder::install();
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, json>> events_;
};

TEST_F(SettingsCommands, SaveSealsTheKeyClampsThePercentAndKeepsOrClearsCredentials) {
  auto saved = save({{"openai_api_key", "sk-abc1"}, {"compaction_micro_percent", 250}});
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->openai_api_key, "sk-abc1");
  // 250 is clamped to the upper bound of 100.
  EXPECT_EQ(saved->compaction_micro_percent, 100);
  // What save returns equals what get_settings reads back afterwards.
  EXPECT_EQ(
      json::parse(vv::json::to_text(*saved)),
      json::parse(vv::json::to_text(async::block_on(runtime_, get_settings(state_)).value())));
  const std::string file = read_file(config());
  // The key is sealed in the file: its text never appears there, and _secret_storage.fields lists
  // it as a JSON pointer.
  EXPECT_EQ(file.find("sk-abc1"), std::string::npos);
  EXPECT_EQ(json::parse(file)["_secret_storage"]["fields"], json::array({"/openai_api_key"}));
  // Loading the file again opens the sealed key, as a restart would.
  EXPECT_EQ(load_settings_file(config()).value().openai_api_key, "sk-abc1");  // after a restart

  // An empty string leaves a stored credential as it is, while null clears it, in memory and on
  // disk.
  ASSERT_TRUE(save({{"openai_api_key", ""}}));
  EXPECT_EQ(live().openai_api_key, "sk-abc1");
  ASSERT_TRUE(save({{"openai_api_key", nullptr}}));
  EXPECT_EQ(live().openai_api_key, "");
  EXPECT_EQ(load_settings_file(config()).value().openai_api_key, "");
}

TEST_F(SettingsCommands, AnEmptySaveRewritesSyncsTheSwitchesAndWritesTheShortcut) {
  // The save turns these to {false, true}, which shows a save rewrites the switches rather than
  // keeping what was set here.
  state_->approval_flags->set({true, false});
  const std::string workspace = (profile_.home / "my work").string();
  auto saved = save({{"workspace_root", workspace}});
  ASSERT_TRUE(saved);
  EXPECT_EQ(state_->approval_flags->get(), (state::ApprovalFlagValues{false, true}));
  // A missing workspace folder is created by the save.
  EXPECT_TRUE(fs::is_directory(workspace));
  const std::string shortcut = read_file(profile_.home / "Desktop" / "Ondrelle工作空间.url");
  const std::string url = "URL=file:///" + (profile_.home / "my%20work").string().substr(1);
  EXPECT_TRUE(shortcut.starts_with("[InternetShortcut]\r\n" + url + "\r\nIconFile=/")) << shortcut;
  EXPECT_TRUE(shortcut.ends_with("\r\nIconIndex=0\r\n"));
  // Exactly one event announces the shortcut, carrying the workspace path.
  auto seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("workspace_shortcut_ready"), json(workspace)));

  ASSERT_TRUE(save(json::array()));  // not an object: nothing changes, the save still runs
  // live equals saved, so the array update changed nothing.
  EXPECT_EQ(live(), *saved);
}

// A typo in a key, a value of the wrong kind and a value the program cannot use are answered
// at once naming the key; nothing of the update is saved.
TEST_F(SettingsCommands, AnUnknownKeyOrAnUnusableValueIsRefusedNamingIt) {
  const store::Settings before = live();
  const std::string file_before = fs::exists(config()) ? read_file(config()) : "";
  struct Case {
    json updates;
    SettingsErrorCode code;
    std::string text;
  } cases[] = {
      {{{"provdier", "openai"}, {"model", "m1"}},
       SettingsErrorCode::kUnknownKey,
       "unknown setting 'provdier'; nothing was saved"},
      {{{"skill_evolution", {{"stale_days", 3}}}},
       SettingsErrorCode::kUnknownKey,
       "unknown setting 'skill_evolution.stale_days'; nothing was saved"},
      {{{"max_tokens", "lots"}},
       SettingsErrorCode::kUnusableValue,
       "setting 'max_tokens' takes a whole number of 0 or more, not a text; nothing was saved"},
      {{{"llm_read_timeout_secs", 30.5}},
       SettingsErrorCode::kUnusableValue,
       "setting 'llm_read_timeout_secs' takes a whole number of 0 or more, not a number with a "
       "fraction; nothing was saved"},
      {{{"smtp_port", -1}},
       SettingsErrorCode::kUnusableValue,
       "setting 'smtp_port' takes a whole number of 0 or more, not a negative number; nothing "
       "was saved"},
      {{{"heartbeat_enabled", "true"}},
       SettingsErrorCode::kUnusableValue,
       "setting 'heartbeat_enabled' takes true or false, not a text; nothing was saved"},
      // A credential's value is never repeated, whatever its kind.
      {{{"openai_api_key", 12345}},
       SettingsErrorCode::kUnusableValue,
       "setting 'openai_api_key' takes a text, not a negative number; nothing was saved"},
      {{{"enabled_models", "gpt"}},
       SettingsErrorCode::kUnusableValue,
       "setting 'enabled_models' takes a list, not a text; nothing was saved"},
      {{{"provider", "nosuch"}},
       SettingsErrorCode::kUnusableValue,
       "setting 'provider': unknown provider 'nosuch' (one of anthropic, custom, deepseek, kimi, "
       "minimax, moonshot, ollama, openai, qwen, siliconflow, tongyi, velmora, zhipu, or "
       "named:<id> of llm_providers); nothing was saved"},
      {{{"provider", "named:absent"}},
       SettingsErrorCode::kUnusableValue,
       "setting 'provider': unknown provider 'named:absent' (one of anthropic, custom, deepseek, "
       "kimi, minimax, moonshot, ollama, openai, qwen, siliconflow, tongyi, velmora, zhipu, or "
       "named:<id> of llm_providers); nothing was saved"},
      {{{"custom_base_url", "not a url"}},
       SettingsErrorCode::kUnusableValue,
       "setting 'custom_base_url' takes an http:// or https:// address with a host; nothing was "
       "saved"},
      {{{"slack_webhook_url", "hooks.example/T0/secret"}},
       SettingsErrorCode::kUnusableValue,
       "setting 'slack_webhook_url' takes an http:// or https:// address with a host; nothing was "
       "saved"},
  };
  // After each refusal the live settings still equal the copy taken before, so no part of a
  // refused update is applied.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.updates.dump());
    auto r = save(c.updates);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(live(), before);
  }
  // Across all refusals the file is unchanged and no event was sent.
  EXPECT_EQ(fs::exists(config()) ? read_file(config()) : "", file_before);
  EXPECT_TRUE(events().empty());

  // What a save takes: null leaves a key, the alternative persona key, a named provider the same
  // update adds, an empty address, and a key other commands change sent back unchanged.
  auto saved = save({{"model", "m1"},
                     {"max_tokens", nullptr},
                     {"nerivo_personal_prompt", "p"},
                     {"llm_providers", {{{"id", "mine"}, {"base_url", "https://llm.example/v1"}}}},
                     {"provider", "named:mine"},
                     {"custom_base_url", ""},
                     {"overlay_x", nullptr}});
  // named:mine passes because the same update defines it in llm_providers, and
  // nerivo_personal_prompt lands in ondrelle_personal_prompt.
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->provider, "named:mine");
  // max_tokens set to null keeps the earlier value.
  EXPECT_EQ(saved->max_tokens, before.max_tokens);
  EXPECT_EQ(saved->ondrelle_personal_prompt, "p");
}

// A value an older version stored stays usable: sending it back unchanged is no refusal.
TEST_F(SettingsCommands, AStoredValueIsTakenBackAsItIs) {
  {
    // Written under the lock without save's checks, so the live settings hold values a save would
    // refuse.
    auto s = state_->settings->lock_blocking();
    s->provider = "retired-provider";
    s->custom_base_url = "not a url";
  }
  // The two stored values pass because each equals what is stored; only model really changes.
  auto saved =
      save({{"provider", "retired-provider"}, {"custom_base_url", "not a url"}, {"model", "m2"}});
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->model, "m2");
  EXPECT_EQ(saved->provider, "retired-provider");
}

// A new last folder is created by the save; a path further from anything that exists, or one
// that is there but is no folder, is refused with nothing saved or created.
TEST_F(SettingsCommands, AWorkspaceFarFromAnyFolderOrNotAFolderIsRefused) {
  // A file standing where a folder is expected gives the second refused case.
  const fs::path file = profile_.home / "notes.txt";
  test_support::write_file(file, "x");
  const store::Settings before = live();
  // typo/deep/work lies three levels beyond home, the nearest existing folder, so it is refused;
  // only a missing last folder is created.
  for (const fs::path& bad : {profile_.home / "typo" / "deep" / "work", file}) {
    SCOPED_TRACE(bad.string());
    EXPECT_EQ(save_error({{"workspace_root", bad.string()}, {"model", "m2"}}),
              "工作区文件夹不存在或无法访问：" + bad.string());
    EXPECT_EQ(live(), before);
  }
  // Refusal creates none of the missing parents.
  EXPECT_FALSE(fs::exists(profile_.home / "typo"));
  // The empty last element gives a trailing separator, which is accepted and the folder created.
  const fs::path fresh = profile_.home / "fresh" / "";
  ASSERT_EQ(save_error({{"workspace_root", fresh.string()}}), "saved");
  EXPECT_TRUE(fs::is_directory(fresh));
}

// Without a desktop folder there is no shortcut to make, and nothing to warn about.
TEST_F(SettingsCommands, WithoutADesktopTheSaveSaysNothingOfAShortcut) {
  // With the desktop folder gone the save sends no event, logs no warning and does not recreate
  // the folder.
  fs::remove_all(profile_.home / "Desktop");
  ASSERT_TRUE(save(json::object()));
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(log_->with_level(log::Level::kWarn).empty());
  EXPECT_FALSE(fs::exists(profile_.home / "Desktop"));
}

TEST_F(SettingsCommands, ANewSeparateVisionModelIsProbedWithOneImageRequest) {
  FakeHttpServer server;
  // A 200 reply passes the probe even though its body describes no image, so a request that
  // succeeds is taken as support.
  server.route("POST", "/v1/responses", [](const FakeRequest&) {
    return FakeResponse::json(200, R"({"output":"no image"})");
  });
  ASSERT_TRUE(save(separate_vision(server, "vk-1")));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer vk-1");
  json body = json::parse(seen[0].body);
  EXPECT_EQ(body["model"], "vis-1");
  // The probe caps output at 16 tokens and sends a text prompt followed by an inline PNG as a data
  // URL.
  EXPECT_EQ(body["max_output_tokens"], 16);
  EXPECT_EQ(body["input"][0]["role"], "user");
  EXPECT_EQ(body["input"][0]["content"][0],
            json({{"type", "input_text"}, {"text", "Describe this image in one word."}}));
  EXPECT_EQ(body["input"][0]["content"][1]["type"], "input_image");
  EXPECT_TRUE(body["input"][0]["content"][1]["image_url"].get<std::string>().starts_with(
      "data:image/png;base64,iVBORw0KGgo"));

  // Unrelated changes, and the same target again, do not probe.
  ASSERT_TRUE(save({{"language", "en"}}));
  ASSERT_TRUE(save(separate_vision(server, "vk-1")));
  // One request in all, so the probe runs only when the vision target changes.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(SettingsCommands, ARejectedProbeLeavesEverythingAndNeverShowsTheKey) {
  FakeHttpServer server;
  // The 401 body quotes the key and runs past 2000 characters.
  const std::string body = "Incorrect API key provided: vk-secret. " + std::string(2000, 'x');
  server.route("POST", "/v1/responses",
               [&](const FakeRequest&) { return FakeResponse::json(401, body); });
  ASSERT_TRUE(save({{"language", "en"}}));
  const std::string before = read_file(config());
  const auto live_before = live();

  const std::string error = save_error(separate_vision(server, "vk-secret"));
  // In the error the key is masked as *** and the body is cut to its first 800 characters.
  const std::string masked = "Incorrect API key provided: ***. " + std::string(2000, 'x');
  EXPECT_EQ(error,
            "独立视觉模型 'vis-1' "
            "不支持视觉功能，无法保存配置。请检查模型名称是否正确，或更换支持视觉的模型。"
            "\nTechnical: Model 'vis-1' rejected Responses API image input (401 Unauthorized): " +
                masked.substr(0, 800));
  // A failed probe saves nothing: file and live settings are unchanged.
  EXPECT_EQ(read_file(config()), before);
  EXPECT_EQ(live(), live_before);
  // No log line from trace level up holds the key.
  for (const auto& e : log_->at_least(log::Level::kTrace)) {
    EXPECT_EQ(e.message.find("vk-secret"), std::string::npos) << e.message;
  }
}

TEST_F(SettingsCommands, ProbeRulesForBlankKeysAndTheMainModel) {
  FakeHttpServer server;
  server.respond_all(FakeResponse::json(400, "bad"));
  // An empty separate key skips the probe; a key of spaces is probed and refused at once.
  ASSERT_TRUE(save({{"vision_enabled", true},
                    {"vision_use_main_llm", false},
                    {"vision_provider", "openai"},
                    {"vision_model", "v"}}));
  // Only the first character of the localized message is compared; its technical part names the
  // missing key.
  EXPECT_EQ(save_error({{"vision_api_key", "   "}}).substr(0, 3), "独");
  EXPECT_TRUE(
      save_error({{"vision_api_key", "   "}}).ends_with("\nTechnical: API key is required"));
  // The main model as vision model: its key is part of the target.
  const std::string main_error = save_error({{"vision_use_main_llm", true},
                                             {"provider", "openai"},
                                             {"model", "gpt-x"},
                                             {"openai_api_key", "sk-main"},
                                             {"custom_base_url", server.base_url()}});
  EXPECT_EQ(
      main_error,
      "主模型 'gpt-x' 不支持视觉功能，无法启用。请配置独立的视觉模型，或更换支持视觉的主模型。"
      "\nTechnical: Model 'gpt-x' rejected Responses API image input (400 Bad Request): bad");
  // The main model's probe goes to the custom base URL plus /responses, since that base is the
  // bare server address.
  EXPECT_EQ(server.requests().back().path, "/responses");
  // The refused save leaves vision_use_main_llm off.
  EXPECT_FALSE(live().vision_use_main_llm);
}

TEST_F(SettingsCommands, AProbeToADeadProviderEndsWithATimeOut) {
  FakeHttpServer server;
  server.respond_all(FakeResponse::never_answer());
  auto pending =
      std::async(std::launch::async, [&] { return save_error(separate_vision(server, "k")); });
  // The probe must be in flight before the clock passes kVisionProbeTimeout; the technical text
  // reports 60000 ms.
  ASSERT_TRUE(server.wait_for_requests(1));
  clock_->advance(kVisionProbeTimeout + 1s);
  EXPECT_TRUE(pending.get().ends_with(
      "\nTechnical: vision validation request failed: error sending request: operation timed out "
      "after 60000 ms"));
}

TEST_F(SettingsCommands, AChangeDuringTheProbeRefusesTheSave) {
  FakeHttpServer server;
  std::promise<void> changed;
  auto go_on = changed.get_future().share();
  // The route holds the probe until the test has changed a setting, so the change lands while the
  // save is waiting on it.
  server.route("POST", "/v1/responses", [go_on](const FakeRequest&) {
    go_on.wait();
    return FakeResponse::json(200, "{}");
  });
  auto pending =
      std::async(std::launch::async, [&] { return save_error(separate_vision(server, "k")); });
  ASSERT_TRUE(server.wait_for_requests(1));
  // language is changed directly in the live settings while the probe is pending.
  state_->settings->lock_blocking()->language = "fr";
  changed.set_value();
  // The save sees the settings moved during validation and refuses; the other change stays and
  // vision remains off.
  EXPECT_EQ(pending.get(), "设置在校验期间已变更，请重试保存。");
  EXPECT_EQ(live().language, "fr");
  EXPECT_FALSE(live().vision_enabled);
}

TEST_F(SettingsCommands, ConfiguredProviderAndDefaultWorkspace) {
  // A fresh profile has no provider key; a kimi key, even padded with spaces, makes it configured.
  EXPECT_FALSE(async::block_on(runtime_, is_configured(state_)).value());
  ASSERT_TRUE(save({{"kimi_api_key", " k "}}));
  EXPECT_TRUE(async::block_on(runtime_, is_configured(state_)).value());
  EXPECT_EQ(async::block_on(runtime_, get_default_workspace()).value(),
            (profile_.home / "velmora").string());

  struct Case {
    const char* provider;
    const char* base;
    bool configured;
  };
  // ollama and custom count as configured without a key for plain http to a local host at port
  // 11434, with provider name trimmed and case ignored; https, another port or a longer port
  // number do not count, nor does openai.
  const Case cases[] = {
      {" Ollama ", "http://LOCALHOST:11434/", true}, {"custom", "http://127.0.0.1:11434/v1", true},
      {"custom", "http://[::1]:11434", true},        {"custom", "https://localhost:11434", false},
      {"custom", "http://localhost:11435", false},   {"custom", "http://localhost:114345", false},
      {"openai", "http://localhost:11434", false}};
  for (const auto& c : cases) {
    store::Settings s;
    s.provider = c.provider;
    s.custom_base_url = c.base;
    EXPECT_EQ(settings_api_key_configured(s), c.configured) << c.provider << " " << c.base;
  }
  store::Settings s;
  s.provider = "ollama";
  s.custom_base_url = "http://localhost:11434";
  // provider_api_key gives ollama a fixed key, reads the kimi key for moonshot and falls back to
  // the anthropic key for an unknown provider.
  EXPECT_EQ(provider_api_key(s), "ollama");
  s.provider = "moonshot";
  s.kimi_api_key = "km";
  EXPECT_EQ(provider_api_key(s), "km");
  s.provider = "something";
  s.anthropic_api_key = "an";
  EXPECT_EQ(provider_api_key(s), "an");
}

}  // namespace
}  // namespace vv::settings
