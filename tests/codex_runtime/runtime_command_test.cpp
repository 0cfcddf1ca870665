// How a runtime child is started: the temporary folder its sandbox can work with, wherever the
// data folder lies, and the private file mode.
#include "codex_runtime/runtime_command.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "async/runtime.hpp"
#include "codex_runtime/process.hpp"
#include "platform/clock.hpp"
#include "support/fake_codex.hpp"
#include "support/temp_profile.hpp"

namespace vv::codex_runtime {
namespace {

namespace fs = std::filesystem;

// runtime_temp_override returns nullopt when the inherited temporary folder can be used. Otherwise
// it returns "codex-tmp" beside the home. A folder counts as unusable when it is empty, relative,
// missing, or contains the home. Containment is checked by path components: "data/codex" does not
// contain "data/codex-home".
TEST(RuntimeTemp, TheInheritedFolderServesUnlessItHoldsTheHomeOrIsNoFolder) {
  test_support::TempProfile profile;
  const fs::path data = profile.root / "data-folder";
  const fs::path home = data / "codex-home";
  const fs::path own = data / "codex-tmp";
  fs::create_directories(home);
  fs::create_directories(data / "codex");
  fs::create_directories(profile.root / "elsewhere" / "real");
  // The runtime resolves its home's links: a home reached through a link into the
  // temporary folder lies inside it.
  fs::create_directories(profile.root / "linked");
  // The home reached as linked/to/codex-home really lies under elsewhere/real. An inherited
  // "elsewhere" therefore holds it, and the own folder keeps the linked spelling.
  fs::create_directory_symlink(profile.root / "elsewhere" / "real", profile.root / "linked" / "to");
  const fs::path linked_home = profile.root / "linked" / "to" / "codex-home";
  const fs::path linked_own = profile.root / "linked" / "to" / "codex-tmp";

  struct Case {
    const char* what;
    fs::path home;
    std::optional<std::string> inherited;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"a folder beside the data folder", home, (profile.root / "elsewhere").string(),
       std::nullopt},
      {"a folder that holds the home", home, profile.root.string(), own},
      {"the data folder, with a trailing separator", home, data.string() + "/", own},
      {"the home itself", home, home.string(), own},
      {"a folder whose name begins like the home's", home, (data / "codex").string(), std::nullopt},
      {"a home through a link into the folder", linked_home, (profile.root / "elsewhere").string(),
       linked_own},
      {"empty", home, "", own},
      {"relative", home, "tmp", own},
      {"missing", home, (profile.root / "missing").string(), own},
      {"unset, the home outside /tmp", "/vv-no-such-folder/codex-home", std::nullopt, std::nullopt},
  };
  // Each case's description is printed when its result differs.
  for (const auto& c : cases) {
    EXPECT_EQ(runtime_temp_override(c.home, c.inherited), c.expected) << c.what;
  }
  // Unset means /tmp, where every test profile lies.
  if (profile.root.string().starts_with("/tmp/")) {
    EXPECT_EQ(runtime_temp_override(home, std::nullopt), own);
  }
}

// The inherited TMPDIR is the profile root, which holds the home. The command therefore sets its
// own folder, creates it with mode 0700, and gives the child a umask of 077 plus CODEX_HOME.
TEST(RuntimeTemp, TheCommandCarriesTheHomeThePrivateFolderAndTheMask) {
  test_support::TempProfile profile;
  const fs::path home = profile.root / "data" / "codex-home";
  profile.set_env("TMPDIR", profile.root.string());
  auto command = runtime_command("/bin/codex", home);
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->program, "/bin/codex");
  EXPECT_EQ(command->env["CODEX_HOME"], home.string());
  EXPECT_EQ(command->env["TMPDIR"], (profile.root / "data" / "codex-tmp").string());
  EXPECT_EQ(command->umask, std::optional<mode_t>(077));
  struct stat st {};
  ASSERT_EQ(::stat((profile.root / "data" / "codex-tmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A TMPDIR that serves stays the child's own.
  fs::create_directories(profile.root / "elsewhere");
  // A TMPDIR that does not hold the home is usable, so the command adds no TMPDIR entry and the
  // child keeps the inherited one.
  profile.set_env("TMPDIR", (profile.root / "elsewhere").string());
  command = runtime_command("/bin/codex", home);
  ASSERT_TRUE(command) << command.error();
  EXPECT_FALSE(command->env.contains("TMPDIR"));
}

// Where no temporary folder can be made, the runtime is not started: none of its sandboxed
// commands could run.
TEST(RuntimeTemp, AFolderThatCannotBeMadeRefusesTheStart) {
  // The fake runtime's transcript at the end shows whether any child was ever started.
  test_support::TempProfile profile;
  test_support::FakeCodex fake;
  profile.set_env("TMPDIR", profile.root.string());
  const fs::path data = profile.root / "data";
  fs::create_directories(data);
  // A regular file placed where the folder should go makes creating it fail.
  std::ofstream(data / "codex-tmp") << "a file where the folder goes";

  auto command = runtime_command("/bin/codex", data / "codex-home");
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error(),
            "cannot create the runtime's temporary folder '" + (data / "codex-tmp").string() + "'");

  // The clock is declared before the runtime so that it outlives the runtime's threads.
  platform::ManualClock clock{utc_now()};
  async::Runtime rt{{.workers = 2, .blocking_threads = 1}};
  auto runtime = CodexRuntime::create(rt, clock, data / "codex-home");
  runtime.codex_path = test_support::FakeCodex::executable();
  // The launch fails with the same message behind a "failed to prepare CODEX_HOME" prefix. The
  // empty transcript shows the fake runtime was never started.
  auto launched = async::block_on(rt, launch_app_server(runtime, {}));
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().text(),
            "failed to prepare CODEX_HOME: cannot create the runtime's temporary folder '" +
                (data / "codex-tmp").string() + "'");
  EXPECT_TRUE(fake.transcript().empty());
}

}  // namespace
}  // namespace vv::codex_runtime
