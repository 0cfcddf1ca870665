// The reader over JSON text. Its errors and their positions follow the wording the front
// end already knows: a position is the line and the column of the last byte read (or,
// for errors about what comes next, of the next byte).
#include <charconv>
#include <cmath>
#include <limits>

#include "util/hex.hpp"
#include "util/json/decoder.hpp"
#include "util/utf8.hpp"

namespace vv::json {
namespace {

// read_container refuses to open a container while depth_ already equals this, so at most 128
// arrays and objects nest; the next one fails with the recursion error.
constexpr int kMaxDepth = 128;

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kRecursion = "recursion limit exceeded";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

class TextDecoder final : public Decoder {
 public:
  // Holds a view, not a copy: `text` must outlive the decoder.
  explicit TextDecoder(std::string_view text, ParseOptions options = {})
      : s_(text), options_(options) {}

  Result<std::string> read_string(std::string_view expected) override {
    // Every read starts with before_value, which consumes the `:` owed after a key that
    // Map::next_key just returned.
    if (auto st = before_value(); !st) return std::unexpected(st.error());
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error(kEofValue));
    // peek_invalid_type consumes the offending scalar so the message can describe it, for example
    // "invalid type: integer ...".
    if (*c != '"') return std::unexpected(peek_invalid_type(expected));
    ++i_;
    return parse_str();
  }

  Result<bool> read_bool(std::string_view expected) override {
    if (auto st = before_value(); !st) return std::unexpected(st.error());
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error(kEofValue));
    if (*c == 't' || *c == 'f') {
      ++i_;
      // The first letter is already consumed, so only the rest of `true` or `false` is matched;
      // `c` still holds that letter.
      if (auto st = parse_ident(*c == 't' ? "rue" : "alse"); !st)
        return std::unexpected(st.error());
      return *c == 't';
    }
    return std::unexpected(peek_invalid_type(expected));
  }

  Result<Number> read_number(std::string_view expected) override {
    if (auto st = before_value(); !st) return std::unexpected(st.error());
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error(kEofValue));
    // The sign is consumed here; parse_number(false) then starts its token one byte back so the
    // text it may hand to parse_float keeps the `-`.
    if (*c == '-') {
      ++i_;
      return parse_number(false);
    }
    if (is_digit(*c)) return parse_number(true);
    return std::unexpected(peek_invalid_type(expected));
  }

  Result<bool> read_null() override {
    if (auto st = before_value(); !st) return std::unexpected(st.error());
    auto c = peek_ws();
    // Returns false without consuming anything, including at end of input, so the caller can go on
    // to read a non-null value; the pending colon has already been consumed and is not owed again.
    if (!c || *c != 'n') return false;
    ++i_;
    if (auto st = parse_ident("ull"); !st) return std::unexpected(st.error());
    return true;
  }

  Result<Value> read_any() override {
    if (auto st = before_value(); !st) return std::unexpected(st.error());
    return parse_value();
  }

  // Parses the whole value into a Value and drops it, so a skipped value is still fully checked.
  Status skip() override {
    auto v = read_any();
    if (!v) return std::unexpected(v.error());
    return {};
  }

  // `[` is accepted only when a sequence visitor is given and `{` only when a map visitor is
  // given; anything else, or a missing visitor, is an invalid-type error.
  Status read_container(std::string_view expected, const MapVisitor* on_map,
                        const SeqVisitor* on_seq) override {
    if (auto st = before_value(); !st) return st;
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error(kEofValue));
    if (*c == '[' && on_seq != nullptr) {
      if (depth_ == kMaxDepth) return std::unexpected(peek_error(kRecursion));
      ++depth_;
      ++i_;
      Seq seq(*this);
      // The visitor must stop at the closing bracket; end_seq consumes it, and if the visitor
      // stopped early end_seq sees `,` or a value and fails.
      Status st = (*on_seq)(seq);
      --depth_;
      Status end = end_seq();
      // An error from the visitor wins over one from closing the container, and gets the current
      // position if it had none.
      if (!st) return std::unexpected(fix(st.error()));
      return end;
    }
    if (*c == '{' && on_map != nullptr) {
      if (depth_ == kMaxDepth) return std::unexpected(peek_error(kRecursion));
      ++depth_;
      ++i_;
      Map map(*this);
      Status st = (*on_map)(map);
      --depth_;
      Status end = end_map();
      if (!st) return std::unexpected(fix(st.error()));
      return end;
    }
    return std::unexpected(peek_invalid_type(expected));
  }

  Error fix(Error e) override {
    // The position is that of i_, the next unread byte: its column counts the bytes already read
    // on the line, so it is the 1-based column of the last byte read.
    if (!e.positioned()) set_position(e, i_);
    return e;
  }

  [[nodiscard]] Status end() {
    // After the top-level value only whitespace may remain.
    if (peek_ws()) return std::unexpected(peek_error(kTrailingCharacters));
    return {};
  }

 private:
  // Walks an object's keys: next_key consumes the separator and the key, and marks the colon as
  // owed; reading the value after each key is the caller's job.
  class Map final : public MapAccess {
   public:
    explicit Map(TextDecoder& d) : d_(d) {}
    Result<std::optional<std::string>> next_key() override {
      auto c = d_.peek_ws();
      if (c && *c == '}') return std::nullopt;
      // A comma is accepted only after a first key; `{"a":1,}` reaches the `}` below and fails as
      // a trailing comma, while `{"a":1 "b":2}` fails with "expected `,` or `}`".
      if (c && *c == ',' && !first_) {
        ++d_.i_;
        c = d_.peek_ws();
      } else if (c) {
        if (!first_) return std::unexpected(d_.peek_error("expected `,` or `}`"));
        first_ = false;
      } else {
        return std::unexpected(d_.peek_error(kEofObject));
      }
      if (!c) return std::unexpected(d_.peek_error(kEofValue));
      if (*c == '"') {
        ++d_.i_;
        auto key = d_.parse_str();
        if (!key) return std::unexpected(key.error());
        d_.colon_pending_ = true;
        return std::optional<std::string>(std::move(*key));
      }
      if (*c == '}') return std::unexpected(d_.peek_error(kTrailingComma));
      return std::unexpected(d_.peek_error("key must be a string"));
    }

   private:
    TextDecoder& d_;
    bool first_ = true;
  };

  // Like Map, but next_element returns true with the element still unread, and the caller must
  // read exactly one value for each true.
  class Seq final : public SeqAccess {
   public:
    explicit Seq(TextDecoder& d) : d_(d) {}
    Result<bool> next_element() override {
      auto c = d_.peek_ws();
      if (c && *c == ']') return false;
      if (c && *c == ',' && !first_) {
        ++d_.i_;
        c = d_.peek_ws();
      } else if (c) {
        if (!first_) return std::unexpected(d_.peek_error("expected `,` or `]`"));
        first_ = false;
      } else {
        return std::unexpected(d_.peek_error(kEofList));
      }
      if (!c) return std::unexpected(d_.peek_error(kEofValue));
      // `[1,]` fails here as a trailing comma.
      if (*c == ']') return std::unexpected(d_.peek_error(kTrailingComma));
      return true;
    }

   private:
    TextDecoder& d_;
    bool first_ = true;
  };

  // --- positions -------------------------------------------------------------------

  void set_position(Error& e, size_t index) const {
    size_t start_of_line = 0;
    size_t line = 1;
    for (size_t k = 0; k < index && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        start_of_line = k + 1;
      }
    }
    e.line = line;
    e.column = index - start_of_line;
  }
  [[nodiscard]] Error error_at(size_t index, std::string message) const {
    Error e{std::move(message)};
    set_position(e, index);
    return e;
  }
  [[nodiscard]] Error error(std::string message) const { return error_at(i_, std::move(message)); }
  [[nodiscard]] Error peek_error(std::string message) const {
    // One past i_, clamped to the end, so the column is that of the next byte rather than the last
    // one read.
    return error_at(std::min(i_ + 1, s_.size()), std::move(message));
  }

  // --- lexing ----------------------------------------------------------------------

  std::optional<char> peek_ws() {
    // Skips only space, newline, tab and carriage return, leaves i_ at the next byte, and returns
    // none at the end of input.
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++i_;
    }
    return std::nullopt;
  }

  [[nodiscard]] Status before_value() {
    // colon_pending_ is set only by Map::next_key, so this consumes the `:` exactly once, before
    // the value that follows a key.
    if (!colon_pending_) return {};
    colon_pending_ = false;
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error(kEofObject));
    if (*c != ':') return std::unexpected(peek_error("expected `:`"));
    ++i_;
    return {};
  }

  // Runs after a sequence visitor; a comma here means the visitor stopped before the last element,
  // reported as a trailing comma when `]` follows it.
  [[nodiscard]] Status end_seq() {
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error(kEofList));
    if (*c == ']') {
      ++i_;
      return {};
    }
    if (*c == ',') {
      ++i_;
      auto n = peek_ws();
      if (n && *n == ']') return std::unexpected(peek_error(kTrailingComma));
    }
    return std::unexpected(peek_error(kTrailingCharacters));
  }

  [[nodiscard]] Status end_map() {
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error(kEofObject));
    if (*c == '}') {
      ++i_;
      return {};
    }
    // Map::next_key consumes commas itself, so a comma still standing here is reported as a
    // trailing comma.
    if (*c == ',') return std::unexpected(peek_error(kTrailingComma));
    return std::unexpected(peek_error(kTrailingCharacters));
  }

  [[nodiscard]] Status parse_ident(std::string_view rest) {
    for (char want : rest) {
      if (i_ >= s_.size()) return std::unexpected(error(kEofValue));
      // i_ moves past the mismatching byte, so the error points at it.
      char got = s_[i_++];
      if (got != want) return std::unexpected(error(kExpectedIdent));
    }
    return {};
  }

  [[nodiscard]] Result<uint16_t> hex_escape() {
    // With fewer than four bytes left the position jumps to the end before reporting EOF.
    if (i_ + 4 > s_.size()) {
      i_ = s_.size();
      return std::unexpected(error(kEofString));
    }
    int v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      int h = hex_digit_value(s_[i_ + k]);
      ok = ok && h >= 0;
      v = v * 16 + (h < 0 ? 0 : h);
    }
    // All four bytes are consumed even when one is not a hex digit, so an invalid escape is
    // reported after them.
    i_ += 4;
    if (!ok) return std::unexpected(error(kInvalidEscape));
    return static_cast<uint16_t>(v);
  }

  // The value of a "\uDC00".."\uDFFF" escape at `at`, if one stands there.
  std::optional<char32_t> low_surrogate_at(size_t at) const {
    if (at + 6 > s_.size() || s_[at] != '\\' || s_[at + 1] != 'u') return std::nullopt;
    char32_t v = 0;
    for (size_t k = at + 2; k < at + 6; ++k) {
      int h = hex_digit_value(s_[k]);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<char32_t>(h);
    }
    if (v < 0xDC00 || v > 0xDFFF) return std::nullopt;
    return v;
  }

  [[nodiscard]] Status parse_escape(std::string& out) {
    if (i_ >= s_.size()) return std::unexpected(error(kEofString));
    char c = s_[i_++];
    switch (c) {
      case '"':
        out.push_back('"');
        return {};
      case '\\':
        out.push_back('\\');
        return {};
      case '/':
        out.push_back('/');
        return {};
      case 'b':
        out.push_back('\b');
        return {};
      case 'f':
        out.push_back('\f');
        return {};
      case 'n':
        out.push_back('\n');
        return {};
      case 'r':
        out.push_back('\r');
        return {};
      case 't':
        out.push_back('\t');
        return {};
      case 'u':
        break;
      default:
        return std::unexpected(error(kInvalidEscape));
    }
    auto n1 = hex_escape();
    if (!n1) return std::unexpected(n1.error());
    char32_t cp = *n1;
    if (options_.replace_lone_surrogates && cp >= 0xD800 && cp <= 0xDFFF) {
      auto low = cp <= 0xDBFF ? low_surrogate_at(i_) : std::nullopt;
      if (low) {
        i_ += 6;
        cp = (((cp - 0xD800) << 10) | (*low - 0xDC00)) + 0x10000;
      } else {
        cp = 0xFFFD;
      }
      utf8::append_scalar(out, cp);
      return {};
    }
    // Without replacement a low surrogate that stands alone is refused.
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::unexpected(error("lone leading surrogate in hex escape"));
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      for (char want : {'\\', 'u'}) {
        if (i_ >= s_.size()) return std::unexpected(error(kEofString));
        if (s_[i_] != want) {
          ++i_;
          return std::unexpected(error("unexpected end of hex escape"));
        }
        ++i_;
      }
      auto n2 = hex_escape();
      if (!n2) return std::unexpected(n2.error());
      if (*n2 < 0xDC00 || *n2 > 0xDFFF) {
        return std::unexpected(error("lone leading surrogate in hex escape"));
      }
      cp = (((cp - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000;
    }
    utf8::append_scalar(out, cp);
    return {};
  }

  // After the opening quote.
  [[nodiscard]] Result<std::string> parse_str() {
    // Copies each run of plain bytes with one append and stops at a quote, a backslash or a byte
    // below 0x20.
    std::string out;
    for (;;) {
      size_t start = i_;
      while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' &&
             static_cast<unsigned char>(s_[i_]) >= 0x20) {
        ++i_;
      }
      out.append(s_.substr(start, i_ - start));
      if (i_ == s_.size()) return std::unexpected(error(kEofString));
      char c = s_[i_++];
      if (c == '"') break;
      if (c == '\\') {
        if (auto st = parse_escape(out); !st) return std::unexpected(st.error());
        continue;
      }
      return std::unexpected(
          error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // Raw bytes are not checked as they are copied; the whole decoded text is checked once after
    // the closing quote, so this error points at that quote.
    if (!utf8::is_valid(out)) return std::unexpected(error("invalid unicode code point"));
    return out;
  }

  // At the first digit (the sign, if any, already read).
  [[nodiscard]] Result<Number> parse_number(bool positive) {
    // `start` includes the sign so the token passed to parse_float is the full number.
    size_t start = positive ? i_ : i_ - 1;
    if (i_ >= s_.size()) return std::unexpected(error(kEofValue));
    char first = s_[i_++];
    uint64_t significand = 0;
    bool overflow = false;
    if (first == '0') {
      // A leading zero may not be followed by another digit, as in "01".
      if (i_ < s_.size() && is_digit(s_[i_])) return std::unexpected(peek_error(kInvalidNumber));
    } else if (is_digit(first)) {
      significand = static_cast<uint64_t>(first - '0');
      while (i_ < s_.size() && is_digit(s_[i_])) {
        uint64_t d = static_cast<uint64_t>(s_[i_] - '0');
        constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
        // Once the next digit would exceed the largest uint64, the remaining digits are still
        // consumed but no longer added, and the number is read as a float: 18446744073709551615
        // stays an integer, 18446744073709551616 does not.
        if (!overflow && (significand > kMax / 10 || (significand == kMax / 10 && d > kMax % 10))) {
          overflow = true;
        }
        if (!overflow) significand = significand * 10 + d;
        ++i_;
      }
    } else {
      // Reached after a bare `-`, as in "-x".
      return std::unexpected(error(kInvalidNumber));
    }
    bool is_float = overflow;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_float = true;
      ++i_;
      size_t digits = 0;
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_, ++digits;
      if (digits == 0) {
        // "1." at the end of input is an EOF error; "1.x" is an invalid number.
        return std::unexpected(peek_error(i_ < s_.size() ? kInvalidNumber : kEofValue));
      }
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size()) return std::unexpected(error(kEofValue));
      // An exponent needs at least one digit after its optional sign.
      if (!is_digit(s_[i_++])) return std::unexpected(error(kInvalidNumber));
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    if (!is_float) {
      if (positive) return Number::from_unsigned(significand);
      // "-0" is kept as a float so its sign survives.
      if (significand == 0) return Number::from_float(-0.0);
      if (significand <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
        // Negatives down to -9223372036854775808 fit: for that one the significand is 2^63 and 0 -
        // 2^63 in uint64 converts to the int64 minimum; larger magnitudes go to parse_float.
        return Number::from_signed(static_cast<int64_t>(0 - significand));
      }
    }
    return parse_float(s_.substr(start, i_ - start));
  }

  [[nodiscard]] Result<Number> parse_float(std::string_view token) {
    double v = 0;
    const char* b = token.data();
    // from_chars reads the whole token, digits and exponent, as a double.
    auto r = std::from_chars(b, b + token.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is refused.
      auto e = token.find_first_of("eE");
      bool tiny = false;
      // A token whose exponent is negative counts as too small.
      if (e != std::string_view::npos && e + 1 < token.size() && token[e + 1] == '-') tiny = true;
      if (!tiny) {
        auto mantissa = token.substr(0, e);
        tiny = mantissa.find_first_of("123456789") > mantissa.find('.');
      }
      if (!tiny) return std::unexpected(error("number out of range"));
      // The zero keeps the token's sign.
      v = token.front() == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || !std::isfinite(v)) {
      // Any other failure, or a result that is not finite, is refused.
      return std::unexpected(error("number out of range"));
    }
    return Number::from_float(v);
  }

  [[nodiscard]] Error peek_invalid_type(std::string_view expected) {
    auto c = peek_ws();
    std::string what;
    if (!c) return peek_error(kExpectedValue);
    // Containers are described by their opening byte and left unread; a scalar is read whole, and
    // an error inside it is returned instead of the invalid-type error.
    switch (*c) {
      case 'n': {
        ++i_;
        if (auto st = parse_ident("ull"); !st) return st.error();
        what = kDescribeNull;
        break;
      }
      case 't':
      case 'f': {
        ++i_;
        if (auto st = parse_ident(*c == 't' ? "rue" : "alse"); !st) return st.error();
        what = describe_bool(*c == 't');
        break;
      }
      case '"': {
        ++i_;
        auto s = parse_str();
        if (!s) return s.error();
        what = describe_string(*s);
        break;
      }
      case '[':
        what = kDescribeSeq;
        break;
      case '{':
        what = kDescribeMap;
        break;
      default: {
        if (*c != '-' && !is_digit(*c)) return peek_error(kExpectedValue);
        bool positive = *c != '-';
        if (!positive) ++i_;
        auto n = parse_number(positive);
        if (!n) return n.error();
        what = describe_number(*n);
      }
    }
    // Positioned after the consumed scalar, or before the unread `[` or `{`.
    return fix(invalid_type(what, expected));
  }

  // Builds a Value; arrays and objects go through read_container, so the depth limit and the
  // separator rules are the same as for typed reads.
  [[nodiscard]] Result<Value> parse_value() {
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error(kEofValue));
    switch (*c) {
      case 'n':
      case 't':
      case 'f': {
        ++i_;
        std::string_view rest = *c == 'n' ? "ull" : *c == 't' ? "rue" : "alse";
        if (auto st = parse_ident(rest); !st) return std::unexpected(st.error());
        if (*c == 'n') return Value(nullptr);
        return Value(*c == 't');
      }
      case '"': {
        ++i_;
        auto s = parse_str();
        if (!s) return std::unexpected(s.error());
        return Value(std::move(*s));
      }
      case '[': {
        Value arr = Value::array();
        auto visit_fn = [&](SeqAccess& seq) -> Status {
          for (;;) {
            auto more = seq.next_element();
            if (!more) return std::unexpected(more.error());
            if (!*more) return {};
            auto v = parse_value();
            if (!v) return std::unexpected(v.error());
            arr.push_back(std::move(*v));
          }
        };
        SeqVisitor visit(visit_fn);
        if (auto st = read_container("any valid JSON value", nullptr, &visit); !st) {
          return std::unexpected(st.error());
        }
        return arr;
      }
      case '{': {
        Value obj = Value::object();
        auto visit_fn = [&](MapAccess& map) -> Status {
          for (;;) {
            auto key = map.next_key();
            if (!key) return std::unexpected(key.error());
            if (!*key) return {};
            // next_key has marked the colon as owed and parse_value does not call before_value
            // itself, so it is consumed here.
            if (auto st = before_value(); !st) return st;
            auto v = parse_value();
            if (!v) return std::unexpected(v.error());
            // A repeated key replaces the earlier value.
            obj[std::move(**key)] = std::move(*v);
          }
        };
        MapVisitor visit(visit_fn);
        if (auto st = read_container("any valid JSON value", &visit, nullptr); !st) {
          return std::unexpected(st.error());
        }
        return obj;
      }
      default: {
        if (*c != '-' && !is_digit(*c)) return std::unexpected(peek_error(kExpectedValue));
        bool positive = *c != '-';
        if (!positive) ++i_;
        auto n = parse_number(positive);
        if (!n) return std::unexpected(n.error());
        // Each number kind maps to the matching Value kind: unsigned, signed or floating.
        switch (n->tag) {
          case Number::Tag::kUnsigned:
            return Value(n->u);
          case Number::Tag::kSigned:
            return Value(n->i);
          case Number::Tag::kFloat:
            return Value(n->f);
        }
        return Value();
      }
    }
  }

  std::string_view s_;
  ParseOptions options_;
  // Index of the next unread byte; every position is derived from it.
  size_t i_ = 0;
  // Number of containers currently open, compared against kMaxDepth.
  int depth_ = 0;
  // Set after an object key is read, cleared when the following `:` is consumed.
  bool colon_pending_ = false;
};

}  // namespace

Status decode_text(std::string_view text, FunctionRef<Status(Decoder&)> read) {
  // Uses the default options, so lone surrogates in escapes are errors here.
  TextDecoder d(text);
  // A failed read is positioned where the decoder stopped, unless it already carries a position;
  // after a successful one, only whitespace may follow.
  if (auto st = read(d); !st) return std::unexpected(d.fix(st.error()));
  return d.end();
}

Result<Value> parse(std::string_view text, ParseOptions options) {
  // Same as decode_text, but the options are the caller's and the result is the whole parsed
  // value.
  TextDecoder d(text, options);
  auto v = d.read_any();
  if (!v) return std::unexpected(d.fix(v.error()));
  if (auto st = d.end(); !st) return std::unexpected(st.error());
  return v;
}

}  // namespace vv::json
