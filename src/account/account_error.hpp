// The account subsystem's error: the display text the front end shows unchanged.
//
// Texts never carry a password, a cookie, a ticket or a gateway key, and quote at most the
// first 800 characters of a response body.
#pragma once

#include <string>

namespace vv::account {

struct [[nodiscard]] AccountError {
  std::string message;

  const std::string& text() const { return message; }
};

inline AccountError account_error(std::string message) {
  return AccountError{std::move(message)};
}

}  // namespace vv::account
