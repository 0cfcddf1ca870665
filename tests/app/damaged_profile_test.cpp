// The built program started over a profile whose files others have damaged: every file and
// folder it reads at start is replaced, in turn, by a folder, an empty file, random bytes, a
// dangling link, a looping link and a file it may not read. It must start, answer, write no crash
// report and log what it passed over.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <random>

#include "platform/file_read.hpp"
#include "shell/support/child_process.hpp"
#include "support/temp_profile.hpp"
#include "support/test_files.hpp"
#include "support/wait.hpp"

namespace vv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell_test::Child;
using shell_test::program_path;
using shell_test::run_to_end;
using test_support::wait_until;
using test_support::write_file;

// A pipe left where a file was must not stop the test's own reads either.
std::string read_file(const fs::path& path) {
  return platform::read_file(path).value_or("");
}

enum class Damage { kFolder, kEmpty, kRandom, kDanglingLink, kLoopingLink, kUnreadable };

std::string damage_name(Damage d) {
  switch (d) {
    case Damage::kFolder:
      return "Folder";
    case Damage::kEmpty:
      return "Empty";
    case Damage::kRandom:
      return "Random";
    case Damage::kDanglingLink:
      return "DanglingLink";
    case Damage::kLoopingLink:
      return "LoopingLink";
    case Damage::kUnreadable:
      break;
  }
  return "Unreadable";
}

enum class Base { kRoaming, kLocal, kHome };

using enum Damage;

// What the program reads at start. Inputs of one round are damaged together by one start:
// none lies inside another, and none's damage hides what another's log line shows. `logged`
// is the warning that says the input was passed over ("{}" stands for its full path), due
// after the damages listed; after the others the program can use or remake what it finds.
struct Input {
  int round;
  Base base;
  const char* path;
  const char* logged;
  std::vector<Damage> when;
};

const std::vector<Damage> kEvery{kFolder,       kEmpty,       kRandom,
                                 kDanglingLink, kLoopingLink, kUnreadable};
const std::vector<Damage> kNoData{kFolder, kRandom, kUnreadable};
const std::vector<Damage> kNotEmpty{kFolder, kRandom, kDanglingLink, kLoopingLink, kUnreadable};
const std::vector<Damage> kNoFile{kFolder, kUnreadable};
const std::vector<Damage> kNothingToRead{kFolder, kDanglingLink, kLoopingLink, kUnreadable};
const std::vector<Damage> kNoFileInPlace{kFolder, kDanglingLink, kLoopingLink};
const std::vector<Damage> kLinks{kDanglingLink, kLoopingLink};
const std::vector<Damage> kNoFolder{kEmpty, kRandom, kUnreadable};
const std::vector<Damage> kFolderOnly{kFolder};
const std::vector<Damage> kNone{};

const std::vector<Input> kInputs{
    {1, Base::kRoaming, "config.json", "settings file at '{}'", kEvery},
    {1, Base::kRoaming, ".secret_key", "settings key at '{}'", kEvery},
    {1, Base::kRoaming, "tormalind.db", "Main database at {} cannot be used", kNotEmpty},
    {1, Base::kRoaming, "codex-runtime.db", "Failed to prepare the Codex configuration home",
     kNoData},
    {1, Base::kRoaming, "codex-home/config.toml", "Failed to prepare the Codex configuration home",
     kNoFile},
    {1, Base::kRoaming, "codex-home/tormalind-models.json",
     "Failed to prepare the Codex configuration home", kFolderOnly},
    {1, Base::kRoaming, "skills/.migrated_to_quadrants", "", kNone},
    {1, Base::kRoaming, "skills/installed/inst/SKILL.md", "Failed to load skill from {}", kNoFile},
    {1, Base::kRoaming, "skills/.draft/drafty/SKILL.md", "Failed to load skill from {}", kNoFile},
    {1, Base::kRoaming, "skills/learned/learnt/SKILL.md", "Failed to load skill from {}", kNoFile},
    {1, Base::kRoaming, "skills/.skill-installs/abc/target",
     "left a backup without a known destination", kEvery},
    {1, Base::kLocal, "bridge.json", "Unusable bridge file at '{}'", kNoFileInPlace},
    {1, Base::kLocal, "instance.lock", "Single-instance check failed", kFolderOnly},
    {1, Base::kLocal, "updater/state.json", "Unusable updater state file at '{}'", kLinks},
    {1, Base::kLocal, "updater/owner.lock", "", kNone},
    // A creative skill that cannot be rewritten fails the whole skills load.
    {2, Base::kRoaming, "skills/melvik-creative/SKILL.md",
     "Startup skill sync: failed to load skills from disk", kNothingToRead},
    {2, Base::kRoaming, "codex-home", "Failed to prepare the Codex configuration home", kNoFolder},
    {2, Base::kRoaming, "skills/.skill-installs", "", kNone},
    {2, Base::kLocal, "updater", "Updater storage unavailable", kNoFolder},
    {2, Base::kHome, "velmora", "", kNone},
    {3, Base::kRoaming, "skills/installed", "Failed to read skill root {}", kNoFolder},
    {3, Base::kRoaming, "skills/.draft", "Failed to read skill root {}", kNoFolder},
    {3, Base::kRoaming, "skills/learned", "Failed to read skill root {}", kNoFolder},
    {4, Base::kRoaming, "skills", "Startup skill sync: failed to load skills from disk", kNoFolder},
    // The main database's log and index.
    {5, Base::kRoaming, "tormalind.db-wal", "{} cannot be used", kNothingToRead},
    {6, Base::kRoaming, "tormalind.db-shm", "{} cannot be used", kNothingToRead},
    // Without log files the warning is on standard error.
    {7, Base::kLocal, "logs", "Log file not written", kNoFolder},
};

class DamagedProfile : public ::testing::TestWithParam<Damage> {
 protected:
  fs::path base(Base b) const {
    switch (b) {
      case Base::kRoaming:
        return profile_.roaming_dir();
      case Base::kLocal:
        return profile_.local_dir();
      case Base::kHome:
        break;
    }
    return profile_.home;
  }
  fs::path path_of(const Input& input) const { return base(input.base) / input.path; }

  // A profile an earlier run could have left: skills in every lifecycle folder and an
  // installation that was cut off before its backup went back.
  void seed() {
    const fs::path skills = profile_.roaming_dir() / "skills";
    for (const auto& [folder, id] : {std::pair{"installed", "inst"},
                                     {".draft", "drafty"},
                                     {"learned", "learnt"},
                                     {"melvik-creative", ""}}) {
      write_file(skills / folder / id / "SKILL.md",
                 std::string("---\nname: ") + folder + "\nversion: \"2.3\"\n---\nbody\n");
    }
    write_file(skills / ".migrated_to_quadrants", "migrated 0 skills\n");
    write_file(skills / ".skill-installs" / "abc" / "target",
               (skills / "installed" / "restored").string());
    write_file(skills / ".skill-installs" / "abc" / "backup" / "SKILL.md",
               "---\nname: Restored\n---\n");
  }

  void damage(const fs::path& path, Damage kind) {
    fs::remove_all(path);
    fs::create_directories(path.parent_path());
    switch (kind) {
      case Damage::kFolder:
        fs::create_directories(path / "inner");
        break;
      case Damage::kEmpty:
        write_file(path, "");
        break;
      case Damage::kRandom: {
        std::mt19937 bytes(static_cast<unsigned>(std::hash<std::string>{}(path.string())));
        std::string text(4096, '\0');
        for (auto& c : text) c = static_cast<char>(bytes());
        write_file(path, text);
        break;
      }
      case Damage::kDanglingLink:
        fs::create_symlink(path.string() + ".gone", path);
        break;
      case Damage::kLoopingLink:
        fs::create_symlink(path.filename(), path);
        break;
      case Damage::kUnreadable:
        // Permissions do not bind root; there a pipe that nobody writes to stands in: no read
        // of it can complete.
        if (::geteuid() == 0) {
          ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
        } else {
          write_file(path, "{}");
          ::chmod(path.c_str(), 0);
        }
        break;
    }
  }

  std::vector<std::string> env() const {
    auto env = profile_.env();
    env.push_back("TORMALIND_DISABLE_STARTUP_HEARTBEAT=1");
    return env;
  }

  test_support::TempProfile profile_;
};

TEST_P(DamagedProfile, TheProgramStartsAnswersAndLogsWhatItPassedOver) {
  const Damage kind = GetParam();
  for (int round = 1; round <= kInputs.back().round; ++round) {
    std::vector<const Input*> batch;
    for (const auto& input : kInputs) {
      if (input.round == round) batch.push_back(&input);
    }
    std::string names;
    for (const Input* input : batch) names += std::string(" ") + input->path;
    SCOPED_TRACE(damage_name(kind) + ":" + names);
    fs::remove_all(profile_.data);
    fs::remove_all(profile_.state);
    fs::remove_all(profile_.home);
    seed();
    for (const Input* input : batch) damage(path_of(*input), kind);

    const fs::path logs = profile_.local_dir() / "logs";
    const fs::path bridge = profile_.local_dir() / "bridge.json";
    Child program({program_path()}, env(), profile_.root);
    const bool up = wait_until(
        [&] {
          auto doc = nlohmann::json::parse(read_file(bridge), nullptr, false);
          return doc.is_object() && doc.contains("token");
        },
        30s);
    EXPECT_TRUE(up) << program.err();
    auto settings = run_to_end({program_path(), "call", "get_settings"}, env(), profile_.root);
    EXPECT_EQ(settings.code, 0) << settings.err;
    EXPECT_TRUE(nlohmann::json::parse(settings.out, nullptr, false).is_object()) << settings.out;
    auto quit = run_to_end({program_path(), "call", "quit_app"}, env(), profile_.root);
    EXPECT_EQ(quit.code, 0) << quit.err;
    EXPECT_EQ(program.wait_for(20s), 0) << program.err();

    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(logs, ec)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("crash-"))
          << read_file(entry.path());
    }
    const std::string text_log = read_file(logs / "tormalind.latest.log") + program.err();
    for (const Input* input : batch) {
      if (std::ranges::find(input->when, kind) == input->when.end()) continue;
      std::string line = input->logged;
      if (auto at = line.find("{}"); at != std::string::npos) {
        line.replace(at, 2, path_of(*input).string());
      }
      EXPECT_NE(text_log.find(line), std::string::npos) << input->path << ": no \"" << line << "\"";
    }
    if (::testing::Test::HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, DamagedProfile,
                         ::testing::Values(Damage::kFolder, Damage::kEmpty, Damage::kRandom,
                                           Damage::kDanglingLink, Damage::kLoopingLink,
                                           Damage::kUnreadable),
                         [](const auto& info) { return damage_name(info.param); });

}  // namespace
}  // namespace vv::app
