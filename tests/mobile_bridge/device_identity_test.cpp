#include "mobile_bridge/device_identity.hpp"

#include <gtest/gtest.h>

namespace vv::mobile_bridge {
namespace {

TEST(BridgeIdentifier, AcceptsTheFourUuidFormsUnchanged) {
  const char* accepted[] = {
      "0F8fad5bD9cb469fA16570867728950e",
      "0F8fad5b-D9cb-469f-A165-70867728950e",
      "{0f8fad5b-d9cb-469f-a165-70867728950e}",
      "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
  };
  for (const char* text : accepted) {
    auto r = validate_bridge_identifier(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, text);
  }
  const char* refused[] = {
      "",
      "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e",
      "{0f8fad5bd9cb469fa16570867728950e}",
      "0f8fad5bd-9cb-469f-a165-70867728950e",
      "0f8fad5b-d9cb-469f-a165-70867728950g",
      "0f8fad5b-d9cb-469f-a165-70867728950e ",
      "../sessions",
  };
  for (const char* text : refused) {
    auto r = validate_bridge_identifier(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), "Invalid bridge identifier");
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
