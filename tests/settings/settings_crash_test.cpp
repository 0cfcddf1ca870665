// A save killed at any moment leaves the old file or the new one, never a mixture.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "settings/settings_file.hpp"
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
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      save_forever(path, fds[1]);
    }
    ::close(fds[1]);
    // Let a varying number of saves complete, then kill in the middle of the next ones.
    const int wanted = 1 + round % 7;
    for (int got = 0; got < wanted;) {
      char buffer[64];
      ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      ASSERT_GT(n, 0) << "the saving child ended early";
      got += int(n);
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fds[0]);
    EXPECT_TRUE(WIFSIGNALED(status));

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
