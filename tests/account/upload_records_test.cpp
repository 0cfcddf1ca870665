/*
 * Checks the JSON record forms of an upload task and of the store's index entries. Each case
 * parses text with vv::json::from_text, then either writes the value back with to_text or compares
 * the error text. Reading takes an object keyed by name or a positional array. Writing always
 * emits every key in one fixed order, with absent optionals as null. Entry texts go through a real
 * file the way the store reads them. A final round trip checks that a fully set entry and an
 * almost empty one come back equal.
 */
#include "account/upload_records.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_profile.hpp"
#include "util/json/record.hpp"

namespace vv::account {
namespace {

namespace fs = std::filesystem;
using watch_upload::Entry;

// A task with every required key but no error or bytesPerSecond. The non-ASCII file name must come
// back byte for byte.
constexpr const char* kTask =
    R"({"id":"u1","fileName":"表.mov","source":"watch","folder":"/clips","size":100,"uploaded":40,"status":"paused"})";

// Folds success and failure into one string, so each case needs only one expected text.
std::string reread_task(std::string_view text) {
  auto t = vv::json::from_text<UploadTask>(text);
  return t ? vv::json::to_text(*t) : t.error().to_string();
}

TEST(UploadTaskRecord, ReadsFromTextAndWritesEveryKey) {
  // The cases show these rules. A nine-element positional array reads like the object. Eight
  // elements fail on length and ten fail as trailing characters. The largest u64 round-trips
  // exactly, while a negative or fractional size is refused. A missing required key, a repeated
  // key or a non-container value are each reported with their position.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {kTask,
       R"({"id":"u1","fileName":"表.mov","source":"watch","folder":"/clips","size":100,"uploaded":40,)"
       R"("status":"paused","error":null,"bytesPerSecond":null})"},
      {R"(["u1","a","marketing","f",18446744073709551615,0,"failed","timed out",2048])",
       R"({"id":"u1","fileName":"a","source":"marketing","folder":"f","size":18446744073709551615,)"
       R"("uploaded":0,"status":"failed","error":"timed out","bytesPerSecond":2048})"},
      {R"(["u1","a","watch","f",1,0,"done",null])",
       "invalid length 8, expected struct UploadTask with 9 elements at line 1 column 38"},
      {R"(["u1","a","watch","f",1,0,"done",null,null,1])",
       "trailing characters at line 1 column 44"},
      {R"({"id":"u1","size":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {R"({"id":"u1","size":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 21"},
      {R"({"id":"u1","fileName":"a","source":"watch","folder":"f","size":1,"status":"x"})",
       "missing field `uploaded` at line 1 column 78"},
      {R"({"id":"u1","id":"u2"})", "duplicate field `id` at line 1 column 15"},
      {R"(true)", "invalid type: boolean `true`, expected struct UploadTask at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(reread_task(c.text), c.want) << c.text;
}

// Entry texts are read from disk, so each case also passes through the file read path used by the
// store.
class UploadIndexFile : public ::testing::Test {
 protected:
  // Writes the text to a real file and reads it back as the store does.
  vv::json::Result<std::vector<Entry>> load(const std::string& text) {
    return vv::json::from_text<std::vector<watch_upload::Entry>>(
        test_support::through_file(profile_.root, text));
  }
  std::string outcome(const std::string& text) {
    auto r = load(text);
    return r ? vv::json::to_text(*r) : r.error().to_string();
  }

  // Gives each test its own directory, so the file written by load never collides across tests.
  test_support::TempProfile profile_;
};

TEST_F(UploadIndexFile, ReadsEntriesWithTheirDefaults) {
  const std::string task_out =
      R"({"id":"u1","fileName":"表.mov","source":"watch","folder":"/clips","size":100,"uploaded":40,)"
      R"("status":"paused","error":null,"bytesPerSecond":null})";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"[]", "[]"},
      {std::string(R"([{"task":)") + kTask +
           R"(,"owner":"me","path":"/clips/a.mov","modified":17}])",
       R"([{"task":)" + task_out +
           R"(,"owner":"me","portal_owner":null,"path":"/clips/a.mov","modified":17,)"
           R"("fingerprint":null,"remote":null,"idempotent_create":false,"revision":0}])"},
      {std::string(R"([[)") + kTask + R"(,"me",null,"/p",17,"fp","r1"]])",
       R"([{"task":)" + task_out +
           R"(,"owner":"me","portal_owner":null,"path":"/p","modified":17,)"
           R"("fingerprint":"fp","remote":"r1","idempotent_create":false,"revision":0}])"},
      {std::string(R"([[)") + kTask + R"(,"me","portal","/p",17]])",
       "invalid length 5, expected struct Entry with 9 elements at line 1 column 135"},
      {std::string(R"([[)") + kTask + R"(,"me",null,"/p",17,null,null,true,3,"x"]])",
       "trailing characters at line 1 column 149"},
      {std::string(R"([{"task":)") + kTask + R"(,"owner":"me","path":"/p","modified":-1}])",
       "invalid value: integer `-1`, expected u64 at line 1 column 158"},
      {std::string(R"([{"task":)") + kTask + R"(,"owner":"me","path":"/p","modified":1.5}])",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 159"},
      {std::string(R"([{"task":)") + kTask + R"(,"owner":"me","path":"/p","modified":"17"}])",
       "invalid type: string \"17\", expected u64 at line 1 column 160"},
      {std::string(R"([{"owner":"me","path":"/p","modified":1,"task":{"id":"u1"}}])"),
       "missing field `fileName` at line 1 column 58"},
      {R"({"entries":[]})", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([5])", "invalid type: integer `5`, expected struct Entry at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      // Unknown keys are skipped, but still only to the nesting limit.
      {R"([{"x":)" + std::string(200, '[') + std::string(200, ']') + "}]",
       "recursion limit exceeded at line 1 column 133"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.want) << c.text;
}

TEST_F(UploadIndexFile, WrittenFileReadsBackWhole) {
  // Every field is set, including a non-ASCII folder and both optional owners, so a write that
  // drops any key fails the comparison.
  Entry full;
  full.task = {"u2", "b.png", "marketing", "素材", 5, 5, "done", std::nullopt, 900};
  full.owner = "me";
  full.portal_owner = "portal-me";
  full.path = "/home/me/b.png";
  full.modified = 1'767'323'045'000;
  full.fingerprint = "sha256:ab";
  full.remote = "r/2";
  full.idempotent_create = true;
  full.revision = 4;
  // Only the id is set, so the defaults themselves must survive a write and read.
  Entry bare;
  bare.task.id = "u3";
  const std::vector<Entry> entries = {full, bare};
  // Writes the list with to_text and reads it back through a file as the store would.
  auto back = load(vv::json::to_text(entries));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, entries);
}

}  // namespace
}  // namespace vv::account
