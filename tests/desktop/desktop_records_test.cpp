/*
 * Checks how the desktop listing records are written to JSON and read back, through the shared
 * `written` and `reread` helpers. Writers emit every field in declared order, and absent optionals
 * come out as null rather than being left out. Readers accept an object, dropping unknown keys, or
 * an array read by position with an exact element count. They report the first missing field or
 * wrong shape as a message. Each test compares its `got`/`want` pairs in one loop, so a failure
 * shows as a string mismatch.
 */
#include "desktop/desktop_records.hpp"

#include <gtest/gtest.h>

#include "store/record_cases.hpp"
#include "util/json/entry.hpp"
#include "util/json/record.hpp"

namespace vv::desktop {
namespace {

using test::reread;
using test::written;

TEST(PlatformListingWriters, WriteWholeObjects) {
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {written([](vv::json::Writer& w) {
         // Positional fields map in order onto the keys `backend`, `available` and `description`.
         vv::json::write<BackendAvailability>(
             w, {"host", true, "Running directly on host with Policy Gate security"});
       }),
       R"({"backend":"host","available":true,"description":"Running directly on host with Policy Gate security"})"},
      {written([](vv::json::Writer& w) {
         // The first check leaves every optional unset, and each becomes null while the empty
         // `hint` stays "". The second fills them all, and its nested action writes its own unset
         // `command` as null.
         vv::json::write<std::vector<DependencyCheck>>(
             w,
             {{"git", "Git", "ide", true, true, "ok", std::nullopt, "", std::nullopt, std::nullopt},
              {"node", "Node.js", "mcp", false, false, "missing", "not on PATH", "install it",
               "Install Node.js",
               RemediationAction{"open_url", std::nullopt, "https://nodejs.org"}}});
       }),
       R"([{"key":"git","name":"Git","feature":"ide","available":true,"required":true,"status":"ok",)"
       R"("details":null,"hint":"","remediation":null,"action":null},)"
       R"({"key":"node","name":"Node.js","feature":"mcp","available":false,"required":false,"status":"missing",)"
       R"("details":"not on PATH","hint":"install it","remediation":"Install Node.js",)"
       R"("action":{"kind":"open_url","command":null,"url":"https://nodejs.org"}}])"},
      {written([](vv::json::Writer& w) {
         // A hand-built object around one entry shows that `write_entry` keeps the key with null
         // for an empty optional instead of skipping it.
         w.begin_object();
         vv::json::write_entry<std::optional<RemediationAction>>(w, "action", std::nullopt);
         w.end_object();
       }),
       R"({"action":null})"},
      {written([](vv::json::Writer& w) {
         w.begin_object();
         // A present action is written as a nested object, and here only `url` is unset, so it
         // becomes null.
         vv::json::write_entry<std::optional<RemediationAction>>(
             w, "action", RemediationAction{"open_settings", "services.msc", std::nullopt});
         w.end_object();
       }),
       R"({"action":{"kind":"open_settings","command":"services.msc","url":null}})"},
  };
  // Every case is compared even after a failure, since `EXPECT_EQ` does not stop the loop.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Dropdown items drop the extra `icon` but fail without `action`. Menu items read from a
// five-element array by position, and four elements is a length error. Info items reject null
// outright. A list rejects an object even when it wraps an array.
TEST(NativePanelItems, NeedEveryKeyAndSkipOthers) {
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {reread<NativeDropdownItem>(
           R"({"id":"a","label":"A","selected":true,"action":false,"disabled":false,"icon":"x"})"),
       R"({"id":"a","label":"A","selected":true,"action":false,"disabled":false})"},
      {reread<NativeDropdownItem>(R"({"id":"a","label":"A","selected":true,"disabled":false})"),
       "missing field `action`"},
      {reread<NativeMenuItem>(R"(["m","M",false,false,true])"),
       R"({"id":"m","label":"M","disabled":false,"selected":false,"separator":true})"},
      {reread<NativeMenuItem>(R"(["m","M",false,false])"),
       "invalid length 4, expected struct NativeMenuItem with 5 elements"},
      {reread<NativeInfoItem>(R"({"label":"版本","value":"1.2"})"),
       R"({"label":"版本","value":"1.2"})"},
      {reread<NativeInfoItem>(R"({"label":"x"})"), "missing field `value`"},
      {reread<NativeInfoItem>(R"(null)"), "invalid type: null, expected struct NativeInfoItem"},
      {reread<std::vector<NativeMenuItem>>(R"({"items":[]})"),
       "invalid type: map, expected a sequence"},
  };
  // Each `want` is either the rewritten JSON or the exact reader message.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Panel state drops the extra key but needs `phones` present and a sequence. Each phone needs all
// three fields. The array form needs six elements, so five fails.
TEST(MobileRecords, ReadThePanelStateAndItsPhones) {
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {reread<MobileBridgePanelState>(
           R"({"pairingUri":"velmora://pair?c=1","status":"linked","error":"","busy":false,"linked":true,)"
           R"("phones":[{"desktopDeviceId":"d","mobileDeviceId":"m","mobileName":"小米"}],"extra":1})"),
       R"({"pairingUri":"velmora://pair?c=1","status":"linked","error":"","busy":false,"linked":true,)"
       R"("phones":[{"desktopDeviceId":"d","mobileDeviceId":"m","mobileName":"小米"}]})"},
      {reread<MobileBridgePanelState>(
           R"({"pairingUri":"","status":"","error":"","busy":false,"linked":false,"phones":{}})"),
       "invalid type: map, expected a sequence"},
      {reread<MobileBridgePanelState>(
           R"({"pairingUri":"","status":"","error":"","busy":false,"linked":false,)"
           R"("phones":[{"desktopDeviceId":"d","mobileDeviceId":"m"}]})"),
       "missing field `mobileName`"},
      {reread<MobileBridgePanelState>(
           R"({"pairingUri":"","status":"","error":"","busy":false,"linked":false})"),
       "missing field `phones`"},
      {reread<MobileBridgePanelState>(R"(["u","s","e",true,true])"),
       "invalid length 5, expected struct MobileBridgePanelState with 6 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // Phones also read from three-element arrays by position, in list order.
  auto phones = vv::json::from_value<std::vector<MobileBridgePhone>>(
      nlohmann::json::parse(R"([["d","m","n"],["d2","m2","n2"]])"));
  // ASSERT stops the test before dereferencing a failed result.
  ASSERT_TRUE(phones);
  EXPECT_EQ(*phones, (std::vector<MobileBridgePhone>{{"d", "m", "n"}, {"d2", "m2", "n2"}}));
  // A direct `from_value` on an object yields the same message as the listing case above.
  EXPECT_EQ(
      vv::json::from_value<std::vector<MobileBridgePhone>>(nlohmann::json::parse(R"({"d":1})"))
          .error()
          .to_string(),
      "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace vv::desktop
