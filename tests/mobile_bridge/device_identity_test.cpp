/*
 * Checks which texts pass as bridge identifiers and how the slot holding the current device
 * identity behaves. Accepted UUID forms come back unchanged, every refusal carries one fixed
 * message, and the slot starts empty and is emptied by nullopt.
 */
#include "mobile_bridge/device_identity.hpp"

#include <gtest/gtest.h>

namespace vv::mobile_bridge {
namespace {

TEST(BridgeIdentifier, AcceptsTheFourUuidFormsUnchanged) {
  struct Case {
    const char* text;
    bool accepted;
  };
  // Refused forms: an upper-case prefix, braces around the 32-digit form, a misplaced hyphen, a
  // non-hex digit, a trailing space and a path.
  const Case cases[] = {
      {"0F8fad5bD9cb469fA16570867728950e", true},
      {"0F8fad5b-D9cb-469f-A165-70867728950e", true},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"", false},
      {"URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"{0f8fad5bd9cb469fa16570867728950e}", false},
      {"0f8fad5bd-9cb-469f-a165-70867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e ", false},
      {"../sessions", false},
  };
  for (const auto& c : cases) {
    auto r = validate_bridge_identifier(c.text);
    ASSERT_EQ(r.has_value(), c.accepted) << c.text;
    if (r) {
      EXPECT_EQ(*r, c.text);
    } else {
      EXPECT_EQ(r.error().text(), "Invalid bridge identifier");
    }
  }
}

TEST(DeviceIdentitySlot, StartsEmptyAndHoldsACopy) {
  EXPECT_FALSE(current_device_identity());
  set_device_identity(DeviceIdentity{"id", "token"});
  EXPECT_EQ(current_device_identity(), (DeviceIdentity{"id", "token"}));
  set_device_identity(std::nullopt);
  EXPECT_FALSE(current_device_identity());
}

}  // namespace
}  // namespace vv::mobile_bridge
