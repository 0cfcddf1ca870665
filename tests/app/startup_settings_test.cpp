/*
 * Checks where startup looks for its settings file, with and without a roaming folder, and how
 * allow_multiple_instances is read from that file.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/run_app.hpp"
#include "log_test_env.hpp"
#include "platform/folders.hpp"

namespace vv::app {
namespace {

using StartupSettings = testing::LogTestEnv;

TEST_F(StartupSettings, TheFileLivesInTheIdentifierFolderEvenWithoutARoamingFolder) {
  EXPECT_EQ(startup_settings_file(platform::roaming_data_dir()),
            root_ / "data" / "com.velmora.ondrelle-tormalind" / "config.json");
  // With no roaming folder the path falls back to the current directory, still inside the
  // identifier folder.
  EXPECT_EQ(startup_settings_file(std::nullopt),
            std::filesystem::path(".") / "com.velmora.ondrelle-tormalind" / "config.json");
}

TEST_F(StartupSettings, OnlyATrueBooleanAllowsMultipleInstances) {
  const auto file = root_ / "config.json";
  EXPECT_FALSE(read_allow_multiple_instances(file));  // missing
  // Only a JSON object whose key holds the boolean true enables the option. A string "true", a
  // missing key, truncated JSON and a top-level array all read as false.
  const std::pair<const char*, bool> cases[] = {
      {R"({"allow_multiple_instances": true})", true},
      {R"({"allow_multiple_instances": false})", false},
      {R"({"allow_multiple_instances": "true"})", false},
      {R"({"language": "zh"})", false},
      {R"({"allow_multiple_instances": )", false},
      {R"([true])", false},
  };
  for (const auto& [text, expected] : cases) {
    // Each case truncates and rewrites the same file before reading it.
    std::ofstream(file, std::ios::trunc) << text;
    EXPECT_EQ(read_allow_multiple_instances(file), expected) << text;
  }
}

}  // namespace
}  // namespace vv::app
