// The reader over an already parsed value: keys come in byte order, each at most once,
// and errors carry no position.
#include "util/json/decoder.hpp"

namespace vv::json {
namespace {

// Builds the "what was found" half of invalid-type errors. A non-negative signed integer is
// described through the unsigned path, so 5 stored as int64 and 5 stored as uint64 give the same
// text.
std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return std::string(kDescribeNull);
    case Value::value_t::boolean:
      return describe_bool(v.get<bool>());
    case Value::value_t::number_unsigned:
      return describe_number(Number::from_unsigned(v.get<uint64_t>()));
    case Value::value_t::number_integer: {
      auto i = v.get<int64_t>();
      return describe_number(i >= 0 ? Number::from_unsigned(static_cast<uint64_t>(i))
                                    : Number::from_signed(i));
    }
    case Value::value_t::number_float:
      return describe_number(Number::from_float(v.get<double>()));
    case Value::value_t::string:
      return describe_string(v.get_ref<const std::string&>());
    case Value::value_t::array:
      return std::string(kDescribeSeq);
    case Value::value_t::object:
      return std::string(kDescribeMap);
    default:
      return "byte array";
  }
}

// Walks a parsed Value without copying it. next_ points at the value the next read consumes, and
// Seq and Map move it to each element or member value in turn, so nested reads go through this
// same decoder. The Value must outlive the decoder.
class ValueDecoder final : public Decoder {
 public:
  explicit ValueDecoder(const Value& v) : next_(&v) {}

  Result<std::string> read_string(std::string_view expected) override {
    if (!next_->is_string()) return std::unexpected(invalid_type(describe(*next_), expected));
    return next_->get<std::string>();
  }

  Result<bool> read_bool(std::string_view expected) override {
    if (!next_->is_boolean()) return std::unexpected(invalid_type(describe(*next_), expected));
    return next_->get<bool>();
  }

  Result<Number> read_number(std::string_view expected) override {
    switch (next_->type()) {
      case Value::value_t::number_unsigned:
        return Number::from_unsigned(next_->get<uint64_t>());
      case Value::value_t::number_integer: {
        auto i = next_->get<int64_t>();
        return i >= 0 ? Number::from_unsigned(static_cast<uint64_t>(i)) : Number::from_signed(i);
      }
      case Value::value_t::number_float:
        return Number::from_float(next_->get<double>());
      default:
        return std::unexpected(invalid_type(describe(*next_), expected));
    }
  }

  // Only reports whether the current value is null and never fails; next_ does not move, so a
  // later read still sees the same value.
  Result<bool> read_null() override { return next_->is_null(); }

  Result<Value> read_any() override { return *next_; }

  // There is nothing to consume, since the next value is chosen when Seq or Map moves next_, not
  // by a read position.
  Status skip() override { return {}; }

  // A visitor runs only when the value has the matching kind, so an array offered only a map
  // visitor fails as an invalid type. A visitor that succeeds after taking 2 elements of an array
  // of 3 gets an invalid-length error carrying the full size 3.
  Status read_container(std::string_view expected, const MapVisitor* on_map,
                        const SeqVisitor* on_seq) override {
    const Value& v = *next_;
    if (v.is_array() && on_seq != nullptr) {
      Seq seq(*this, v);
      if (auto st = (*on_seq)(seq); !st) return st;
      if (seq.taken() < v.size()) {
        return std::unexpected(invalid_length(v.size(), "fewer elements in array"));
      }
      return {};
    }
    if (v.is_object() && on_map != nullptr) {
      Map map(*this, v);
      if (auto st = (*on_map)(map); !st) return st;
      if (map.taken() < v.size()) {
        return std::unexpected(invalid_length(v.size(), "fewer elements in map"));
      }
      return {};
    }
    return std::unexpected(invalid_type(describe(v), expected));
  }

  Error fix(Error e) override { return e; }

 private:
  class Seq final : public SeqAccess {
   public:
    Seq(ValueDecoder& d, const Value& v) : d_(d), v_(v) {}
    Result<bool> next_element() override {
      if (i_ >= v_.size()) return false;
      d_.next_ = &v_[i_++];
      return true;
    }
    size_t taken() const { return i_; }

   private:
    ValueDecoder& d_;
    const Value& v_;
    size_t i_ = 0;
  };

  class Map final : public MapAccess {
   public:
    Map(ValueDecoder& d, const Value& v) : d_(d), it_(v.begin()), end_(v.end()) {}
    Result<std::optional<std::string>> next_key() override {
      if (it_ == end_) return std::nullopt;
      // next_ is set to the member's value before the key is returned, so the caller's following
      // read gets that value; the key is copied before the iterator advances.
      d_.next_ = &it_.value();
      std::string key = it_.key();
      ++it_;
      ++taken_;
      return std::optional<std::string>(std::move(key));
    }
    size_t taken() const { return taken_; }

   private:
    ValueDecoder& d_;
    Value::const_iterator it_, end_;
    size_t taken_ = 0;
  };

  const Value* next_;
};

}  // namespace

Status decode_value(const Value& value, FunctionRef<Status(Decoder&)> read) {
  ValueDecoder d(value);
  return read(d);
}

}  // namespace vv::json
