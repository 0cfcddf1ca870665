#include "util/percent_encoding.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vv {
namespace {

TEST(PercentEncoding, KeepsOnlyUnreservedBytes) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"a+b", "a%2Bb"},
      // Every reserved character of a URL, so an id can never change the address around it.
      {":/?#[]@", "%3A%2F%3F%23%5B%5D%40"},
      {"!$&'()*,;=", "%21%24%26%27%28%29%2A%2C%3B%3D"},
      {"%", "%25"},
      {"%41", "%2541"},
      {"..", ".."},
      // UTF-8 byte by byte, upper-case digits.
      {"数", "%E6%95%B0"},
      {"é", "%C3%A9"},
      // Bytes that are not text at all.
      {std::string("\0\x7f\x80\xff", 4), "%00%7F%80%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.text), c.encoded) << c.text;
    EXPECT_EQ(percent_decode(c.encoded), c.text) << c.encoded;
  }
}

TEST(PercentEncoding, DecodesLeniently) {
  struct Case {
    std::string text;
    std::string decoded;
  };
  const Case cases[] = {
      {"%e6%95%b0", "数"},  // lower-case digits too
      {"%E6%95%b0", "数"},
      {"a+b", "a+b"},    // "+" is no space here
      {"100%", "100%"},  // a "%" without two digits stays
      {"%4", "%4"},
      {"%4g", "%4g"},
      {"%%41", "%A"},
      {"%2541", "%41"},  // decoded once only
      {"%00", std::string(1, '\0')},
      {"%ff", "\xff"},  // any byte, valid UTF-8 or not
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.text), c.decoded) << c.text;

  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  EXPECT_EQ(percent_decode(percent_encode(all)), all);
}

}  // namespace
}  // namespace vv
