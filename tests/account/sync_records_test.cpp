#include "account/sync_records.hpp"

#include <gtest/gtest.h>

#include "store/records/memory_object.hpp"
#include "util/json/entry.hpp"
#include "util/json/record.hpp"

namespace vv::account {
namespace {

using namespace std::chrono_literals;
using store::Memory;

using store::testing::memory_object;

// Returns the parse error text on failure; otherwise each id is followed by "=memory " or
// "=deleted " with a trailing space, so "[]" yields "" and a three-change list ends in a space.
std::string changes(std::string_view text) {
  auto list = vv::json::from_text<std::vector<MemoryCloudChange>>(text);
  if (!list) return list.error().to_string();
  std::string out;
  for (const auto& c : *list) out += c.id + (c.memory ? "=memory " : "=deleted ");
  return out;
}

// The second case mixes all three shapes: "a" without "memory", "b" with an explicit null (both
// read as deletions), and "c" in array form [id, updated_at, memory].
TEST(MemoryCloudChangeRecord, ReadsChangeLists) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"[]", ""},
      {R"([{"id":"a","updated_at":"2026-01-02T03:04:05Z"},{"id":"b","updated_at":"2026-01-02T03:04:05Z","memory":null},)"
       R"(["c","2026-01-02T03:04:05Z",)" +
           memory_object("") + "]]",
       "a=deleted b=deleted c=memory "},
      {R"({})", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"id":"a","updated_at":"2026-01-02T03:04:05Z","memory":null,"memory":null}])",
       "duplicate field `memory` at line 1 column 69"},
      {R"([{"updated_at":"2026-01-02T03:04:05Z"}])", "missing field `id` at line 1 column 38"},
      {R"([["a","2026-01-02T03:04:05Z"]])",
       "invalid length 2, expected struct MemoryCloudChange with 3 elements at line 1 column 29"},
      {R"([{"id":"a","updated_at":"2026-01-02T03:04:05Z"},5])",
       "invalid type: integer `5`, expected struct MemoryCloudChange at line 1 column 49"},
  };
  // The input text is streamed into the failure message so a broken case can be identified in the
  // output.
  for (const auto& c : cases) EXPECT_EQ(changes(c.text), c.want) << c.text;
}

// The first change's own updated_at is the memory's last_seen_at, which is a whole second. Only
// m.updated_at carries the .123456 fraction, so the first find can only match the memory's nested
// field.
TEST(MemoryCloudChangeRecord, RoundTripsAsTheBackupWritesIt) {
  Memory m;
  m.id = "m1";
  m.content = "多行\n\"内容\"";
  m.owner_id = "ondrelle";
  m.confidence = 0.75;
  m.created_at = UtcTime(1'700'000'000s);
  m.updated_at = UtcTime(1'700'000'000s + 123456us);
  m.last_seen_at = UtcTime(1'700'000'500s);
  const std::vector<MemoryCloudChange> list = {
      {"m1", *m.last_seen_at, m},
      {"gone", UtcTime(1'700'000'000s), std::nullopt},
  };
  const std::string text = vv::json::to_text(list);
  EXPECT_NE(text.find(R"("updated_at":"2023-11-14T22:13:20.123456Z")"), std::string::npos) << text;
  // A deletion is written with an explicit null as its last key, not with the key left out.
  EXPECT_NE(text.find(R"(,"memory":null})"), std::string::npos) << text;
  auto back = vv::json::from_text<std::vector<MemoryCloudChange>>(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, list);
}

// write_entry writes a key and its value. An empty vector becomes [] and an empty optional becomes
// null, as the first expectation shows.
TEST(SyncEntries, WriteCategoriesAndSnapshotIntoAReply) {
  auto reply = [](const std::vector<SyncCategory>& categories,
                  const std::optional<SettingsMetadata>& snapshot) {
    std::string out;
    vv::json::Writer w(out);
    w.begin_object();
    vv::json::write_entry(w, "categories", categories);
    vv::json::write_entry(w, "snapshot", snapshot);
    w.end_object();
    return out;
  };
  EXPECT_EQ(reply({}, std::nullopt), R"({"categories":[],"snapshot":null})");
  EXPECT_EQ(reply({{"memory", "记忆", "长期记忆", {}, {}},
                   {"aiProvider", "AI", "d", {{"API Key", true, true}}, {"API Key"}}},
                  SettingsMetadata{7, 2, "2026-01-02T03:04:05Z", "desk"}),
            R"({"categories":[{"id":"memory","label":"记忆","description":"长期记忆","fields":[],)"
            R"("configuredFields":[]},{"id":"aiProvider","label":"AI","description":"d",)"
            R"("fields":[{"label":"API Key","configured":true,"sensitive":true}],)"
            R"("configuredFields":["API Key"]}],"snapshot":{"revision":7,"schemaVersion":2,)"
            R"("updatedAt":"2026-01-02T03:04:05Z","updatedDeviceName":"desk"}})");
}

// The largest uint64 and uint32 values must come out digit for digit. The non-ASCII device name
// must stay as raw UTF-8, not escaped.
TEST(SettingsMetadataRecord, WritesEveryKeyInOrder) {
  std::string out;
  vv::json::Writer w(out);
  vv::json::write<SettingsMetadata>(
      w, {18446744073709551615u, 4294967295u, "2026-01-02T03:04:05Z", "我的电脑"});
  EXPECT_EQ(out, R"({"revision":18446744073709551615,"schemaVersion":4294967295,)"
                 R"("updatedAt":"2026-01-02T03:04:05Z","updatedDeviceName":"我的电脑"})");
}

TEST(AccountSyncArguments, ReadFromCommandArguments) {
  // The tag argument only selects the request type. Its value is ignored, and successes are
  // re-serialized so that object and array input can be compared in one canonical form.
  auto read = [](auto tag, std::string_view text) {
    using T = decltype(tag);
    auto r = vv::json::from_value<T>(nlohmann::json::parse(text));
    return r ? vv::json::to_text(*r) : r.error().to_string();
  };
  EXPECT_EQ(read(PrepareAccountSettingsSyncRequest{},
                 R"({"userId":"u","password":"p","deviceName":"d"})"),
            R"({"userId":"u","password":"p","deviceName":"d"})");
  EXPECT_EQ(read(PrepareAccountSettingsSyncRequest{}, R"({"userId":"u","password":"p"})"),
            "missing field `deviceName`");
  // The array form binds fields by position: ["u"] fills userId, and an empty array is a length
  // error.
  EXPECT_EQ(read(AccountSettingsSyncUserRequest{}, R"(["u"])"), R"({"userId":"u"})");
  EXPECT_EQ(read(AccountSettingsSyncUserRequest{}, R"([])"),
            "invalid length 0, expected struct AccountSettingsSyncUserRequest with 1 element");
  EXPECT_EQ(read(AccountSettingsSyncSelectedRequest{},
                 R"({"userId":"u","categoryIds":["memory","agent"]})"),
            R"({"userId":"u","categoryIds":["memory","agent"]})");
  EXPECT_EQ(
      read(AccountSettingsSyncSelectedRequest{}, R"({"userId":"u","categoryIds":{"memory":true}})"),
      "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace vv::account
