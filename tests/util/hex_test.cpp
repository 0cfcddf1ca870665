/*
 * Tests hex validation, encoding and decoding: whole-string checks with an optional exact length,
 * lower-case-only variants, single-digit classification and values over all 256 byte values, and a
 * byte-by-byte round trip.
 */
#include "util/hex.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vv {
namespace {

TEST(Hex, ChecksDigitsCaseAndLength) {
  struct Case {
    std::string text;
    bool any;         // is_hex(text)
    bool any_of_4;    // is_hex(text, 4)
    bool lower_of_4;  // is_lower_hex(text, 4)
  };
  const Case cases[] = {
      {"", true, false, false},  // no digit is wrong, but the length is
      {"09af", true, true, true},
      {"09AF", true, true, false},
      {"09aF", true, true, false},
      {"09a", true, false, false},
      {"09afe", true, false, false},
      {"09ag", false, false, false},
      {"09a ", false, false, false},
      {"0x1f", false, false, false},
      {"-1ab", false, false, false},
      {std::string("\0abc", 4), false, false, false},
      {"\xef\xbc\x91"
       "a",
       false, false, false},  // a full-width digit is no hex digit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_hex(c.text), c.any) << c.text;
    EXPECT_EQ(is_hex(c.text, 4), c.any_of_4) << c.text;
    EXPECT_EQ(is_lower_hex(c.text, 4), c.lower_of_4) << c.text;
  }
  // Every char value is checked against a plain ASCII range definition. Bytes above 127 are
  // negative when char is signed, and they must still be rejected.
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    EXPECT_EQ(is_hex_digit(ch), digit) << c;
    EXPECT_EQ(is_lower_hex_digit(ch), digit && !(c >= 'A' && c <= 'F')) << c;
    // hex_digit_value returns a negative value exactly for the non-digits, and both cases accept
    // upper and lower case ('F' gives 15).
    EXPECT_EQ(hex_digit_value(ch) >= 0, digit) << c;
  }
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('9'), 9);
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('F'), 15);
}

// Each byte becomes two digits, high nibble first, so 256 bytes give 512 characters. Decoding
// accepts either case, returns empty for empty input, and returns nullopt for odd lengths or
// non-hex digits.
TEST(Hex, WritesAndReadsBackEveryByte) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  const std::string lower = lower_hex(all);
  ASSERT_EQ(lower.size(), 512u);
  EXPECT_EQ(lower.substr(0, 8), "00010203");
  EXPECT_EQ(lower.substr(504), "fcfdfeff");
  EXPECT_TRUE(is_lower_hex(lower, 512));
  EXPECT_EQ(upper_hex("\x0a\xbc\xff"), "0ABCFF");
  const unsigned char raw[] = {0xde, 0xad, 0x00, 0x01};
  EXPECT_EQ(lower_hex(raw), "dead0001");
  EXPECT_EQ(lower_hex(std::string_view()), "");

  EXPECT_EQ(hex_decode(lower), all);
  EXPECT_EQ(hex_decode(upper_hex(all)), all);
  EXPECT_EQ(hex_decode(""), std::string());
  EXPECT_EQ(hex_decode("abc"), std::nullopt);
  EXPECT_EQ(hex_decode("zz"), std::nullopt);
  EXPECT_EQ(hex_decode("0g"), std::nullopt);
}

}  // namespace
}  // namespace vv
