/*
 * Tests the JSON record layer against exact messages: reading from text with line and column,
 * reading from parsed values without positions, defaults, optionals, aliases and strict records,
 * an extended schema, writer escaping and float text, and the parser's limits and lenient
 * surrogate handling.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_profile.hpp"
#include "util/json/record.hpp"

namespace vv::json_test {

struct Probe {
  std::string name;
  uint32_t count = 0;
  std::optional<std::string> note;
  std::optional<int64_t> ext;
  uint8_t percent = 60;
  std::vector<std::string> tags;
  bool on = true;
  std::string renamed = "initial";
};
VV_JSON_RECORD(Probe);
// kOmitAbsent leaves ext out of the text when it is empty, and kDefault fields may be missing on
// read. note, which has no flag, must be present even though it is optional.
VV_JSON_SCHEMA(
    Probe, "Probe", vv::json::field("name", &Probe::name), vv::json::field("count", &Probe::count),
    vv::json::field("note", &Probe::note),
    vv::json::field("ext", &Probe::ext, vv::json::kOmitAbsent),
    vv::json::field("percent", &Probe::percent, vv::json::kDefault),
    vv::json::field("tags", &Probe::tags, vv::json::kDefault),
    vv::json::field("on", &Probe::on, vv::json::kDefault),
    vv::json::field("renamed", &Probe::renamed, vv::json::kDefault).also_read_as("legacy_renamed"))

struct Outer {
  std::string id;
  Probe probe;
  std::map<std::string, int32_t> limits;
};
VV_JSON_RECORD(Outer);
VV_JSON_SCHEMA(Outer, "Outer", vv::json::field("id", &Outer::id),
               vv::json::field("probe", &Outer::probe),
               vv::json::field("limits", &Outer::limits, vv::json::kDefault))

struct Strict {
  std::string a;
  std::optional<bool> b;
};
VV_JSON_RECORD(Strict);
// deny_unknown makes any key outside a and b an error.
VV_JSON_DEFINE(Strict, vv::json::record_schema<Strict>("Strict", vv::json::field("a", &Strict::a),
                                                       vv::json::field("b", &Strict::b))
                           .deny_unknown())

// A record that is a Strict with one more member: its schema extends Strict's.
inline constexpr auto kStrictSchema = vv::json::record_schema<Strict>(
    "Strict", vv::json::field("a", &Strict::a), vv::json::field("b", &Strict::b));
// Wider is read and written with Strict's fields first and extra after them, with 7 as its
// default.
struct Wider : Strict {
  uint32_t extra = 7;
};
VV_JSON_RECORD(Wider);
VV_JSON_DEFINE(Wider, vv::json::extend_schema<Wider>("Wider", kStrictSchema,
                                                     vv::json::field("extra", &Wider::extra,
                                                                     vv::json::kDefault)))

namespace {

namespace fs = std::filesystem;

// Reader messages are pinned on text read back from real files, as files are read.
class JsonFiles : public ::testing::Test {
 protected:
  std::string round_trip_file(const std::string& text) {
    // Each case text goes through test_support::through_file under the temporary profile before it
    // is parsed.
    return test_support::through_file(profile_.root, text);
  }

  test_support::TempProfile profile_;
};

// Returns "ok" on success, or the text reader's error with its line and column.
template <class T>
std::string text_error(std::string_view text) {
  auto r = vv::json::from_text<T>(text);
  return r ? "ok" : r.error().to_string();
}

// Parses into a Value first. Parse failures get a "parse:" prefix so they cannot be mistaken for
// errors from the record reader.
template <class T>
std::string value_error(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "parse: " + v.error().to_string();
  auto r = vv::json::from_value<T>(*v);
  return r ? "ok" : r.error().to_string();
}

TEST_F(JsonFiles, TextReaderMessagesCarryTheirPosition) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"name":"a","count":1})", "ok"},
      {R"({"count":1})", "missing field `name` at line 1 column 11"},
      {R"({"name":"a"})", "missing field `count` at line 1 column 12"},
      {R"({"name":"a","name":"b","count":1})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","count":"x"})",
       "invalid type: string \"x\", expected u32 at line 1 column 23"},
      {R"({"name":"a","count":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"name":"a","count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"name":"a","count":1,"percent":256})",
       "invalid value: integer `256`, expected u8 at line 1 column 35"},
      {R"({"name":"a","count":1,"percent":60.0})",
       "invalid type: floating point `60.0`, expected u8 at line 1 column 36"},
      {R"({"name":"a","count":1,"percent":6e1})",
       "invalid type: floating point `60.0`, expected u8 at line 1 column 35"},
      {R"({"name":"a","count":1,"percent":null})",
       "invalid type: null, expected u8 at line 1 column 36"},
      {R"({"name":"a","count":1,"tags":"x"})",
       "invalid type: string \"x\", expected a sequence at line 1 column 32"},
      {R"({"name":"a","count":1,"tags":{}})",
       "invalid type: map, expected a sequence at line 1 column 29"},
      {R"({"name":"a","count":1,"renamed":"x","legacy_renamed":"y"})",
       "duplicate field `renamed` at line 1 column 52"},
      {R"("x")", "invalid type: string \"x\", expected struct Probe at line 1 column 3"},
      {R"(["a"])", "invalid length 1, expected struct Probe with 8 elements at line 1 column 5"},
      {R"(["a",1,null,null,60,[],true,"r",9])", "trailing characters at line 1 column 33"},
      {R"({"name":"a","count":1} x)", "trailing characters at line 1 column 24"},
      {"{\n  \"name\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 11"},
      {R"({"name":"a","count":1)", "EOF while parsing an object at line 1 column 21"},
      {R"({"name":"a" "count":1})", "expected `,` or `}` at line 1 column 13"},
      {R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {R"({"name":"a",})", "trailing comma at line 1 column 13"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"name":"a\q","count":1})", "invalid escape at line 1 column 12"},
      {R"({"name":"tab	x","count":1})",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {"{\"name\":\"\xff\",\"count\":1}", "invalid unicode code point at line 1 column 11"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_error<Probe>(round_trip_file(c.text)), c.want) << c.text;
  }
}

// The value reader sees keys in byte order: "count" sorts before "name", so its error is reported
// first, while the text reader reports name at column 9. The value reader also sees -0 as the
// float -0.0.
TEST_F(JsonFiles, ValueReaderHasNoPositionAndReadsKeysInByteOrder) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"count":1})", "missing field `name`"},
      {R"(["a",1,null,null,60,[],true,"r",9])",
       "invalid length 9, expected fewer elements in array"},
      {R"(["a"])", "invalid length 1, expected struct Probe with 8 elements"},
      // Text order would report `name` first; a parsed object yields `count` first.
      {R"({"name":5,"count":"x"})", "invalid type: string \"x\", expected u32"},
      {R"({"name":"a","count":1,"renamed":"x","legacy_renamed":"y"})", "duplicate field `renamed`"},
      {R"({"name":"a","count":-0})", "invalid type: floating point `-0.0`, expected u32"},
      {R"({"name":"a","count":1.5e300})", "invalid type: floating point `" + std::string("15") +
                                              std::string(299, '0') + ".0`, expected u32"},
      {R"({"name":true,"count":1})", "invalid type: boolean `true`, expected a string"},
      {R"({"name":"line\nbreak \"q\"","count":true})",
       "invalid type: boolean `true`, expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<Probe>(c.text), c.want) << c.text;
  EXPECT_EQ(text_error<Probe>(R"({"name":5,"count":"x"})"),
            "invalid type: integer `5`, expected a string at line 1 column 9");
}

// Unknown keys are skipped however deep they go, a null note leaves the optional empty, and
// "legacy_renamed" fills renamed. percent and on keep their member defaults, 60 and true.
TEST(JsonRecord, ReadsDefaultsOptionalsAliasesAndUnknownKeys) {
  auto p = vv::json::from_text<Probe>(
      R"({"other":{"deep":[1,{"x":null}]},"name":"n","count":7,"note":null,"legacy_renamed":"old"})");
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->name, "n");
  EXPECT_EQ(p->count, 7u);
  EXPECT_FALSE(p->note);
  EXPECT_FALSE(p->ext);
  EXPECT_EQ(p->percent, 60);
  EXPECT_TRUE(p->on);
  EXPECT_EQ(p->renamed, "old");

  // The array form fills trailing defaulted fields; optional fields without a default are required.
  auto short_form = vv::json::from_value<Probe>(vv::json::Value::parse(R"(["n",1,null,5])"));
  ASSERT_TRUE(short_form) << short_form.error().to_string();
  EXPECT_EQ(short_form->ext, 5);
  EXPECT_EQ(short_form->renamed, "initial");
  EXPECT_EQ(value_error<Probe>(R"(["n",1,null])"),
            "invalid length 3, expected struct Probe with 8 elements");
}

// Nested errors give absolute positions in the whole text. 2147483648 is one above the largest
// i32, so the map value is rejected.
TEST(JsonRecord, NestedErrorsAndStrictRecords) {
  EXPECT_EQ(text_error<Outer>(R"({"id":"o","probe":{"name":"a"}})"),
            "missing field `count` at line 1 column 30");
  EXPECT_EQ(text_error<Outer>(
                R"({"id":"o","probe":{"name":"a","count":1},"limits":{"a":1,"b":2147483648}})"),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 71");
  EXPECT_EQ(value_error<Strict>(R"({"a":"x","c":1})"), "unknown field `c`, expected `a` or `b`");
  EXPECT_EQ(text_error<Strict>(R"({"a":"x","b":"y"})"),
            "invalid type: string \"y\", expected a boolean at line 1 column 16");
}

// to_text writes declared order and leaves out an empty ext. to_value followed by dump writes keys
// sorted by bytes and includes ext once it is set, and the text reads back to the same ext.
TEST(JsonRecord, WritesDeclaredOrderAndSortedValues) {
  Probe p;
  p.name = "z";
  p.count = 3;
  p.tags = {"t1"};
  EXPECT_EQ(
      vv::json::to_text(p),
      R"({"name":"z","count":3,"note":null,"percent":60,"tags":["t1"],"on":true,"renamed":"initial"})");
  p.ext = -4;
  EXPECT_EQ(
      vv::json::dump(vv::json::to_value(p)),
      R"({"count":3,"ext":-4,"name":"z","note":null,"on":true,"percent":60,"renamed":"initial","tags":["t1"]})");
  auto back = vv::json::from_text<Probe>(vv::json::to_text(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ext, -4);
}

// An object may list keys in any order, but a must still be present. The two-element array fills a
// and b and leaves extra at 7.
TEST(JsonRecord, AnExtendedSchemaReadsAndWritesTheBaseKeysFirst) {
  Wider w;
  w.a = "x";
  w.b = true;
  EXPECT_EQ(vv::json::to_text(w), R"({"a":"x","b":true,"extra":7})");
  EXPECT_EQ(vv::json::dump(vv::json::to_value(w)), R"({"a":"x","b":true,"extra":7})");
  auto back = vv::json::from_text<Wider>(R"({"extra":2,"a":"y"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->a, "y");
  EXPECT_EQ(back->b, std::nullopt);
  EXPECT_EQ(back->extra, 2u);
  auto array = vv::json::from_text<Wider>(R"(["z",false])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->a, "z");
  EXPECT_EQ(array->extra, 7u);
  EXPECT_EQ(text_error<Wider>(R"({"extra":1})"), "missing field `a` at line 1 column 11");
}

// Each ill-formed byte (\xff and the truncated \xc3) becomes U+FFFD. Quote, backslash, newline and
// \x01 are escaped, while DEL and valid UTF-8 pass through raw. The encoded surrogate becomes
// three replacements, one for each byte.
TEST(JsonWriter, NeverFailsOnIllFormedTextAndEscapesControls) {
  Probe p;
  p.name = std::string("a\xff\xc3") + "\"\\\n\x01\x7f" + "é";
  EXPECT_EQ(vv::json::to_text(p).substr(0, 40),
            "{\"name\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\\\"\\\\\\n\\u0001\x7f\xC3\xA9\",\"count\"");
  auto v = vv::json::to_value(p);
  EXPECT_EQ(v["name"], "a\xEF\xBF\xBD\xEF\xBF\xBD\"\\\n\x01\x7f\xC3\xA9");
  vv::json::Value raw = std::string("\xed\xa0\x80");  // a surrogate encoded in UTF-8 is ill-formed
  EXPECT_EQ(vv::json::dump(raw), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

// Floats use the shortest digits that read back exactly. Integral values keep ".0", text switches
// to an exponent from 1e16 on, and infinity is written as null.
TEST(JsonWriter, FloatsUseTheShortestExactText) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0.7, "0.7"},       {100.0, "100.0"},
      {-0.0, "-0.0"},     {1e15, "1000000000000000.0"},
      {1e16, "1e16"},     {1.5e-7, "1.5e-7"},
      {0.0001, "0.0001"}, {123.456, "123.456"},
      {1e300, "1e300"},   {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(vv::json::dump(vv::json::Value(c.v)), c.want) << c.v;
}

// The generic parser keeps the last repeated key, unlike the record reader, which reports a
// duplicate. 2^64 does not fit in an unsigned integer and becomes a float, 1e400 overflows a
// double and fails, a leading zero is invalid, and a surrogate pair joins into one four-byte
// character.
TEST(JsonParse, KeepsTheLastOfRepeatedKeysAndLimitsDepth) {
  auto v = json::parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], 2);
  std::string deep(200, '[');
  EXPECT_EQ(json::parse(deep).error().message, "recursion limit exceeded");
  auto big = json::parse("18446744073709551616");
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->is_number_float());
  EXPECT_EQ(json::parse("1e400").error().to_string(), "number out of range at line 1 column 5");
  EXPECT_EQ(json::parse("01").error().to_string(), "invalid number at line 1 column 2");
  EXPECT_EQ(*vv::json::parse(R"("\ud83d\ude00")"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(json::parse(R"("\ude00")").error().message, "lone leading surrogate in hex escape");
}

// Text written by JavaScript may hold half of a surrogate pair; read leniently, each half that
// does not form a pair becomes U+FFFD and everything around it is kept.
TEST(JsonParse, LoneSurrogatesCanBeReadAsReplacementCharacters) {
  const std::string kFffd = "\xEF\xBF\xBD";
  const std::string kGrin = "\xF0\x9F\x98\x80";  // U+1F600, "\ud83d\ude00"
  struct Case {
    std::string text;
    vv::json::Value want;
    bool strict_reads;  // the default reader takes it too
  };
  const std::vector<Case> cases{
      {R"("\udcff")", kFffd, false},
      {R"("\ud83d")", kFffd, false},
      {R"("a\ud83dz")", "a" + kFffd + "z", false},
      {R"("\ude00\ud83d")", kFffd + kFffd, false},        // the halves in the wrong order
      {R"("\ud83d\ud83d\ude00")", kFffd + kGrin, false},  // a high half, then a whole pair
      {R"("\ud83d\u0041")", kFffd + "A", false},          // the next escape is read on its own
      {R"("\ud83d\n")", kFffd + "\n", false},
      {R"({"\udcff":["\udcff"]})", vv::json::Value{{kFffd, vv::json::Value::array({kFffd})}},
       false},
      {R"("\ud83d\ude00")", kGrin, true},
      {R"("\uD83D\uDE00")", kGrin, true},
      {R"("\\udcff")", "\\udcff", true},  // an escaped backslash, no escape at all
  };
  // Every case must read leniently to the expected value. The default reader accepts only the
  // three cases with no unpaired half.
  for (const auto& c : cases) {
    auto lenient = json::parse(c.text, {.replace_lone_surrogates = true});
    ASSERT_TRUE(lenient) << c.text << ": " << lenient.error().to_string();
    EXPECT_EQ(*lenient, c.want) << c.text;
    EXPECT_EQ(json::parse(c.text).has_value(), c.strict_reads) << c.text;
  }
  // Only surrogates are forgiven.
  EXPECT_EQ(json::parse(R"("\ud83d\uzzzz")", {.replace_lone_surrogates = true}).error().message,
            "invalid escape");
  EXPECT_EQ(json::parse(R"("\ud83d)", {.replace_lone_surrogates = true}).error().message,
            "EOF while parsing a string");
}

}  // namespace
}  // namespace vv::json_test
