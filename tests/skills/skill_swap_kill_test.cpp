// A kill -9 at any moment of a replacement leaves the old or the new skill in place after the
// next start, never none, and no staging folder behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include "skills/skill_install.hpp"
#include "skills/skill_test_fixture.hpp"
#include "store/sqlite.hpp"
#include "support/kill_during.hpp"
#include "support/temp_profile.hpp"

namespace vv::skills {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_file;

std::string version_text(int n) {
  return "---\nname: Demo\n---\nversion " + std::to_string(n) + "\n";
}

// Installs versions 1, 2, 3 ... of one skill over each other for ever, signalling after each
// staging, inside each registration and after each installation.
[[noreturn]] void install_forever(const fs::path& root, const fs::path& db, int step_fd) {
  auto conn = store::Connection::open(db);
  if (!conn) ::_exit(3);
  const Registration reg = [step_fd](store::Connection&) -> std::expected<void, SkillsError> {
    (void)::write(step_fd, "r", 1);
    return {};
  };
  for (int n = 1;; ++n) {
    auto staging = create_install_staging(root);
    if (!staging) ::_exit(4);
    testing::write_file(staging->payload / "SKILL.md", version_text(n));
    testing::write_file(staging->payload / "data" / "file.txt", std::string(4096, 'd'));
    (void)::write(step_fd, "s", 1);
    const fs::path installs = staging->dir.parent_path();
    auto lock = take_install_lock(installs);
    if (!lock) ::_exit(6);
    recover_with_lock_held(installs);
    if (!swap_and_register(*staging, root / "installed" / "demo", *conn, reg)) ::_exit(7);
    (void)::write(step_fd, "i", 1);
  }
}

TEST(SkillSwapKill, AKilledReplacementNeverLosesTheSkill) {
  test_support::TempProfile profile;
  const fs::path root = profile.root / "skills";
  fs::create_directories(root / "installed");
  testing::write_file(root / "installed" / "demo" / "SKILL.md", version_text(0));
  const fs::path db = profile.root / "child.db";
  for (int round = 0; round < 24; ++round) {
    ASSERT_TRUE(test_support::kill_during_step([&](int fd) { install_forever(root, db, fd); },
                                               1 + round % 8))
        << "round " << round;
    recover_interrupted_installs(root);  // what the next start does
    const std::string text = read_file(root / "installed" / "demo" / "SKILL.md");
    EXPECT_TRUE(text.starts_with("---\nname: Demo\n---\nversion ")) << "round " << round;
    EXPECT_TRUE(fs::is_regular_file(root / "installed" / "demo" / "data" / "file.txt") ||
                text == version_text(0))
        << "round " << round;
    EXPECT_EQ(names_in(fs::canonical(root) / ".skill-installs"),
              (std::vector<std::string>{"install.lock"}))
        << "round " << round;
  }
}

}  // namespace
}  // namespace vv::skills
