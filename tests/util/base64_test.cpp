/*
 * Tests that base64 decoding accepts only canonical standard-alphabet text: the length is a
 * multiple of four, padding appears only at the end, bits left over by the padding are zero, and
 * there is no whitespace or URL-safe character. Each case fixes either the exact bytes or the
 * exact error text.
 */
#include "util/base64.hpp"

#include <gtest/gtest.h>

namespace vv::base64 {
namespace {

TEST(Base64, DecodesOnlyCanonicalStandardText) {
  struct Case {
    std::string text;
    std::string bytes_or_error;
    bool ok;
  };
  const Case cases[] = {
      {"", "", true},
      {"Zg==", "f", true},
      {"Zm8=", "fo", true},
      {"Zm9v", "foo", true},
      {"+/+/", "\xfb\xff\xbf", true},
      // Padding that is missing, short, long or out of place.
      {"Zg", "Invalid input length: 2", false},
      {"Zg=", "Invalid input length: 3", false},
      {"Zg===", "Invalid input length: 5", false},
      {"Z===", "Invalid padding", false},
      {"====", "Invalid padding", false},
      {"Zg==Zg==", "Invalid padding", false},
      {"Z=g=", "Invalid padding", false},
      // Bits the padding leaves over must be zero.
      {"Zh==", "Invalid last symbol 104, offset 1.", false},
      {"Zm9=", "Invalid last symbol 57, offset 2.", false},
      // Characters outside the standard alphabet.
      {"Zm9v!A==", "Invalid symbol 33, offset 4.", false},
      {"Zm 9v", "Invalid symbol 32, offset 2.", false},
      {"Zm9v\n", "Invalid symbol 10, offset 4.", false},
      {"-_8=", "Invalid symbol 45, offset 0.", false},
      {"Zm\xc3\xa9v", "Invalid symbol 195, offset 2.", false},
  };
  // Errors give the byte value and its offset. In "Zh==", 'h' (104, index 33) at offset 1 leaves
  // the four low bits 0001 unused by the single output byte; they are not zero, so the symbol is
  // rejected.
  for (const auto& c : cases) {
    auto r = decode_standard(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    EXPECT_EQ(r ? *r : r.error(), c.bytes_or_error) << c.text;
  }
}

}  // namespace
}  // namespace vv::base64
