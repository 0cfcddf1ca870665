// A save killed at any moment leaves the old file or the new one, never a mixture.
#include <gtest/gtest.h>
#include <unistd.h>

#include "settings/settings_file.hpp"
#include "support/kill_during.hpp"
#include "support/temp_profile.hpp"

namespace vv::settings {
namespace {

// Saves numbered versions until killed; one byte on the pipe after each completed save.
[[noreturn]] void save_forever(const std::filesystem::path& path, int done_fd) {
  store::Settings s;
  s.settings_path = path;
  for (int i = 1;; ++i) {
    s.model = "model-" + std::to_string(i);
    s.openai_api_key = "key-" + std::to_string(i);
    s.fallback_models.assign(size_t(i % 50), "filler-" + std::to_string(i));
    if (!save_settings_file(s, SaveReason::kUserRequest)) ::_exit(3);
    char one = 1;
    if (::write(done_fd, &one, 1) != 1) ::_exit(4);
  }
}

TEST(SettingsFileCrash, KillDuringRepeatedSavesLeavesAWholeVersion) {
  test_support::TempProfile profile;
  const auto path = profile.root / "roaming" / "config.json";
  for (int round = 0; round < 40; ++round) {
    // Let a varying number of saves complete, then kill in the middle of the next ones.
    ASSERT_TRUE(
        test_support::kill_during_step([&](int fd) { save_forever(path, fd); }, 1 + round % 7));

    auto loaded = load_settings_file(path);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_FALSE(loaded->loaded_from_fallback) << "round " << round;
    const std::string n = loaded->model.substr(loaded->model.find('-') + 1);
    EXPECT_EQ(loaded->openai_api_key, "key-" + n);
    EXPECT_EQ(loaded->fallback_models.size(), size_t(std::stoi(n) % 50));
  }
}

}  // namespace
}  // namespace vv::settings
