/*
 * Tests the UTF-8 helpers. first_error reports valid_up_to, and error_len is nullopt when the
 * input ends inside a sequence. to_valid replaces each ill-formed subpart with one replacement
 * sequence, and its output always passes is_valid. Trimming, scalar counting and lowercasing work
 * on whole code points.
 */
#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace vv::utf8 {
namespace {

TEST(Utf8, FindsAndReplacesIllFormedSequences) {
  struct Case {
    std::string text;
    std::optional<Utf8Error> error;
    std::string lossy;
  } cases[] = {
      {"plain é 中 😀", std::nullopt, "plain é 中 😀"},
      {"a\xff"
       "b",
       Utf8Error{1, 1},
       "a\xEF\xBF\xBD"
       "b"},
      {"a\xe4\xb8", Utf8Error{1, std::nullopt}, "a\xEF\xBF\xBD"},                 // ends inside
      {"\xe4\xb8x", Utf8Error{0, 2}, "\xEF\xBF\xBDx"},                            // one subpart
      {"\xed\xa0\x80", Utf8Error{0, 1}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xc0\xaf", Utf8Error{0, 1}, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      // Past long ASCII runs, which are skipped word by word.
      {"0123456789\xff"
       "abcdefghijklmnop",
       Utf8Error{10, 1},
       "0123456789\xEF\xBF\xBD"
       "abcdefghijklmnop"},
      {"01234567\xc3\xa9"
       "89abcdefghijklm\xe4\xb8",
       Utf8Error{25, std::nullopt},
       "01234567\xc3\xa9"
       "89abcdefghijklm\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto e = first_error(c.text);
    ASSERT_EQ(e.has_value(), c.error.has_value()) << c.text;
    if (e) {
      EXPECT_EQ(e->valid_up_to, c.error->valid_up_to) << c.text;
      EXPECT_EQ(e->error_len, c.error->error_len) << c.text;
    }
    EXPECT_EQ(to_valid(c.text), c.lossy) << c.text;
    EXPECT_TRUE(is_valid(to_valid(c.text)));
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAndCountsScalars) {
  // Non-ASCII spaces are trimmed at both ends, but a space inside the text is kept.
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 \t zir-1\xC2\xA0\n"), "zir-1");
  EXPECT_EQ(trim_white_space(" \xE2\x80\x83 "), "");
  EXPECT_EQ(trim_white_space("a b"), "a b");
  // Counts code points, not bytes, so two CJK characters and two letters give 4.
  EXPECT_EQ(count_scalars("中文ab"), 4u);
  EXPECT_EQ(take_scalars("中文ab", 3), "中文a");
  // Asking for more scalars than exist returns the whole string.
  EXPECT_EQ(take_scalars("ab", 5), "ab");
}

TEST(Utf8, LowerCasesTheWholeUnicodeRange) {
  EXPECT_EQ(to_lower(" OpenAI "), " openai ");
  EXPECT_EQ(to_lower("ÄÖÜ Straße"), "äöü straße");
  EXPECT_EQ(to_lower("\u212A"), "k");  // the Kelvin sign
  // Lowercasing can lengthen the text, turning one scalar into two.
  EXPECT_EQ(to_lower("\u0130"), "i\u0307");
}

}  // namespace
}  // namespace vv::utf8
