// The pull reader that every JSON record codec reads through.
//
// Two readers implement it: one over JSON text (positions in errors, duplicate keys seen,
// keys in text order, an over-long record array ends in "trailing characters") and one
// over a parsed value (no positions, keys in byte order, an over-long array ends in
// "invalid length N, expected fewer elements in array"). Codecs are written once against
// this interface. A reader is used by one thread at a time.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "util/json/error.hpp"

namespace vv::json {

using Value = nlohmann::json;

// A non-owning reference to a callable; lives only for the call it is passed to.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
      FunctionRef(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

class MapAccess {
 public:
  // The next key, or nullopt at the end of the object. After a key, the reader's next
  // read is that key's value.
  [[nodiscard]] virtual Result<std::optional<std::string>> next_key() = 0;

 protected:
  ~MapAccess() = default;
};

class SeqAccess {
 public:
  // Whether another element follows; when it does, the reader's next read is that element.
  [[nodiscard]] virtual Result<bool> next_element() = 0;

 protected:
  ~SeqAccess() = default;
};

using MapVisitor = FunctionRef<Status(MapAccess&)>;
using SeqVisitor = FunctionRef<Status(SeqAccess&)>;

class Decoder {
 public:
  virtual ~Decoder() = default;

  // Each read consumes the next value. A value of another kind fails with
  // "invalid type: <what it is>, expected <expected>".
  [[nodiscard]] virtual Result<std::string> read_string(std::string_view expected) = 0;
  [[nodiscard]] virtual Result<bool> read_bool(std::string_view expected) = 0;
  [[nodiscard]] virtual Result<Number> read_number(std::string_view expected) = 0;
  // Consumes the next value and returns true when it is null; otherwise leaves it.
  [[nodiscard]] virtual Result<bool> read_null() = 0;
  // Any value, copied whole.
  [[nodiscard]] virtual Result<Value> read_any() = 0;
  // Consumes the next value unread (text: still checks that it is well-formed).
  [[nodiscard]] virtual Status skip() = 0;
  // Opens the next value as an object (on_map) or an array (on_seq), runs the visitor and
  // closes the container. A missing visitor makes that shape a type error.
  [[nodiscard]] virtual Status read_container(std::string_view expected, const MapVisitor* on_map,
                                              const SeqVisitor* on_seq) = 0;
  // Gives an error made by a codec after its last read the reader's current position.
  [[nodiscard]] virtual Error fix(Error e) = 0;
};

// Reads `read` from the whole text, then requires that only white space follows.
[[nodiscard]] Status decode_text(std::string_view text, FunctionRef<Status(Decoder&)> read);

// Reads `read` from a parsed value.
[[nodiscard]] Status decode_value(const Value& value, FunctionRef<Status(Decoder&)> read);

struct ParseOptions {
  // A \uD800-\uDFFF escape that is not half of a well-formed pair becomes U+FFFD instead of
  // an error. JavaScript strings may hold such halves and JSON.stringify writes them so.
  bool replace_lone_surrogates = false;
};

// Parses JSON text into a value (objects keep the last of repeated keys); nesting deeper
// than 128 levels is refused.
[[nodiscard]] Result<Value> parse(std::string_view text, ParseOptions options = {});

}  // namespace vv::json
