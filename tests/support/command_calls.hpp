// Calling commands through a real dispatcher in tests: one call and its one answer, and the
// checks that an answer is a success (its JSON) or a failure (its text).
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/dispatcher.hpp"

namespace vv::test_support {

// Invokes the command as the window `window` and waits for its answer.
inline commands::CommandResult call_command(commands::Dispatcher& dispatcher, std::string name,
                                            nlohmann::json args, std::string window = "main") {
  std::promise<commands::CommandResult> reply;
  auto answer = reply.get_future();
  EXPECT_TRUE(
      dispatcher.invoke({std::move(name), std::move(args), std::move(window),
                         [&reply](commands::CommandResult r) { reply.set_value(std::move(r)); }}));
  return answer.get();
}

// The reply text of an answer that must be a success ("" otherwise).
inline std::string reply_text(const commands::CommandResult& r) {
  EXPECT_TRUE(r) << r.error();
  return r ? r->text : "";
}

// The reply of an answer that must be a success, parsed (null otherwise).
inline nlohmann::json reply_json(const commands::CommandResult& r) {
  auto text = reply_text(r);
  return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
}

// The error text of an answer that must be a failure ("" otherwise).
inline std::string reply_error(const commands::CommandResult& r) {
  EXPECT_FALSE(r) << r->text;
  return r ? "" : r.error();
}

}  // namespace vv::test_support
