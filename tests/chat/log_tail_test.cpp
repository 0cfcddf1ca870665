// The log tail over real files: line splitting, the cap on lines, reading from the end only,
// unreadable files, and the command with credentials configured.
#include "chat/log_tail.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "chat/debug_fixture.hpp"
#include "support/temp_profile.hpp"
#include "support/test_files.hpp"

namespace vv::chat {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

using test_support::write_file;

TEST(LogTail, LinesAreSplitAndTheLastOnesKept) {
  test_support::TempProfile profile;
  const fs::path file = profile.root / "tormalind.latest.log";
  struct Case {
    std::string bytes;
    std::uint64_t lines;
    Lines expected;
  } cases[] = {
      {"a\nb\nc\n", 5, {"a", "b", "c"}},
      {"a\nb\nc\n", 2, {"b", "c"}},
      {"a\nb\nc", 2, {"b", "c"}},
      {"a\nb\nc", 1, {"c"}},
      {"a\r\nb\r\n", 10, {"a", "b"}},
      {"a\r\n\r\nb", 2, {"", "b"}},
      {"x\r", 1, {"x\r"}},
      {"a\rb\n", 1, {"a\rb"}},
      {"a\nb\n", 0, {}},
      {"", 3, {}},
      {"\n", 1, {""}},
      {"\n\n", 5, {"", ""}},
      {"日志\n第二行", 1, {"第二行"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.bytes).dump() + " lines " + std::to_string(c.lines));
    write_file(file, c.bytes);
    EXPECT_EQ(read_log_tail_of(file, c.lines), c.expected);
  }
}

TEST(LogTail, UnreadableFilesAnswerOneLine) {
  test_support::TempProfile profile;
  const fs::path missing = profile.root / "none" / "tormalind.latest.log";
  EXPECT_EQ(read_log_tail_of(missing, 5), Lines{"Log file unavailable (" + missing.string() +
                                                "): No such file or directory (os error 2)"});
  EXPECT_EQ(read_log_tail_of(missing, 0).size(), 1u);

  const fs::path folder = profile.root / "folder.log";
  fs::create_directories(folder);
  EXPECT_EQ(read_log_tail_of(folder, 5),
            Lines{"Log file unavailable (" + folder.string() + "): Is a directory (os error 21)"});

  const fs::path bad = profile.root / "bad.log";
  write_file(bad, "ok\nbad \xff\xfe here\nlast\n");
  EXPECT_EQ(read_log_tail_of(bad, 2), Lines{"Log file unavailable (" + bad.string() +
                                            "): stream did not contain valid UTF-8"});
}

TEST(LogTail, ALargeLogIsReadFromItsEndOnly) {
  test_support::TempProfile profile;
  const fs::path file = profile.root / "big.log";
  // Bytes that are not text lie far before the tail: a tail never reaches them.
  std::string bytes(2 * kLogTailWindow, '\xff');
  bytes += "\n";
  for (int i = 0; i < 15'000; ++i) bytes += "line " + std::to_string(i) + "\n";
  write_file(file, bytes);
  EXPECT_EQ(read_log_tail_of(file, 2), (Lines{"line 14998", "line 14999"}));
  // Asking for more than the cap gives the cap's number of lines, the last ones.
  auto capped = read_log_tail_of(file, 1'000'000);
  ASSERT_EQ(capped.size(), kMaxLogTailLines);
  EXPECT_EQ(capped.front(), "line 5000");
  EXPECT_EQ(capped.back(), "line 14999");

  // A line that starts before the window is left out; the lines after it are kept.
  write_file(file, std::string(kLogTailWindow + 10, 'x') + "\na\nb\n");
  EXPECT_EQ(read_log_tail_of(file, 5), (Lines{"a", "b"}));
  write_file(file, std::string(kLogTailWindow + 10, 'x'));
  EXPECT_EQ(read_log_tail_of(file, 5), Lines{});
}

class LogTailCommand : public testing::DebugFixture {};

TEST_F(LogTailCommand, AnswersTheLatestLogsTailWithoutConfiguredCredentials) {
  const auto secrets = configure_every_credential();
  std::string bytes;
  for (int i = 0; i < 120; ++i) bytes += "l" + std::to_string(i) + "\r\n";
  for (const auto& s : secrets) bytes += "token " + s + "\n";
  write_file(log_file(), bytes);

  auto all = ok("get_log_tail", json::object());
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all[0], "l" + std::to_string(120 + secrets.size() - 100));
  EXPECT_EQ(all.back(), "token [REDACTED]");
  expect_none_of(ok_text("get_log_tail", {{"lines", 1000}}), secrets);
  EXPECT_EQ(ok("get_log_tail", {{"lines", 1}}), json::array({"token [REDACTED]"}));
  EXPECT_EQ(ok("get_log_tail", {{"lines", 0}}), json::array());
  EXPECT_EQ(ok("get_log_tail", {{"lines", nullptr}}).size(), 100u);
  for (const json& bad : {json(-1), json(1.5), json("3")}) {
    EXPECT_EQ(err("get_log_tail", {{"lines", bad}}).rfind("invalid args `lines` for command", 0),
              0u)
        << bad;
  }
}

// A one-letter key does not cut every word holding that letter; a real one is still replaced.
TEST_F(LogTailCommand, AKeyTooShortToBeASecretLeavesTheTextWhole) {
  {
    auto settings = state_->settings->lock_blocking();
    settings->openai_api_key = "k";
    settings->deepseek_api_key = "ds-longer-key";
  }
  write_file(log_file(), "x86_64-unknown-linux-musl\nsent ds-longer-key\n");
  EXPECT_EQ(ok("get_log_tail", json::object()),
            json::array({"x86_64-unknown-linux-musl", "sent [REDACTED]"}));
}

}  // namespace
}  // namespace vv::chat
