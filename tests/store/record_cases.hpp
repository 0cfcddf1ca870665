// A table row for a record's JSON form: what its writer gives, and that the text and
// value readers read it back to the same text.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/json/record.hpp"

namespace vv::test {

struct RecordCase {
  std::string name;
  std::string want;                                          // the writer's whole text
  std::function<std::string()> write;                        // the record's text
  std::function<std::string()> value_text;                   // the value form, dumped
  std::function<std::string(const std::string&)> via_text;   // read text, write again
  std::function<std::string(const std::string&)> via_value;  // read parsed value, write again
};

template <class T>
RecordCase record_case(std::string name, T record, std::string want) {
  RecordCase c;
  c.name = std::move(name);
  c.want = std::move(want);
  c.write = [record] { return vv::json::to_text(record); };
  c.value_text = [record] { return vv::json::dump(vv::json::to_value(record)); };
  c.via_text = [](const std::string& text) {
    auto r = vv::json::from_text<T>(text);
    return r ? vv::json::to_text(*r) : "error: " + r.error().to_string();
  };
  c.via_value = [](const std::string& text) {
    auto v = json::parse(text);
    if (!v) return "parse error: " + v.error().to_string();
    auto r = vv::json::from_value<T>(*v);
    return r ? vv::json::to_text(*r) : "error: " + r.error().to_string();
  };
  return c;
}

// Runs the writer and both readers of every row.
inline void expect_round_trips(const std::vector<RecordCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.write(), c.want);
    EXPECT_EQ(c.via_text(c.want), c.want);
    EXPECT_EQ(c.via_value(c.want), c.want);
  }
}

// The reader's whole message for `text`, read as text and as a parsed value.
template <class T>
std::string text_error(const std::string& text) {
  auto r = vv::json::from_text<T>(text);
  return r ? "ok" : r.error().to_string();
}
template <class T>
std::string value_error(const std::string& text) {
  auto v = json::parse(text);
  if (!v) return "parse error: " + v.error().to_string();
  auto r = vv::json::from_value<T>(*v);
  return r ? "ok" : r.error().to_string();
}

// Reads T from a parsed value (a command argument) and writes what was read, or gives the
// reader's message.
template <class T>
std::string reread(std::string_view text) {
  auto r = vv::json::from_value<T>(nlohmann::json::parse(text));
  return r ? vv::json::to_text(*r) : r.error().to_string();
}

// The text a writer call leaves.
template <class F>
std::string written(F write) {
  std::string out;
  vv::json::Writer w(out);
  write(w);
  return out;
}

}  // namespace vv::test
