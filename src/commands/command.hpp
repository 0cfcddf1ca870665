// What a front-end command is: its mode, its owning subsystem, the call it receives and the
// result it answers with.
//
// A call is one command name, one JSON object of arguments, the label of the calling window
// and the application handle. Its result is a JSON value or an error text that the caller
// receives unchanged. Plain data: callable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "commands/owners.hpp"

namespace vv::host {
class AppHandle;
}

namespace vv::commands {

enum class Mode : std::uint8_t {
  kSync,   // runs and answers on the thread that delivers the call
  kAsync,  // runs as a detached task of the runtime
};

// The subsystem that holds a command's body (owners.hpp).
enum class Owner : std::uint8_t {
#define VV_OWNER_ENUMERATOR(e, number, name, rows) e = number,
  VV_COMMAND_OWNERS(VV_OWNER_ENUMERATOR)
#undef VV_OWNER_ENUMERATOR
};

std::string_view owner_name(Owner owner);

// The value of a successful call as compact JSON text: a record written straight to text keeps
// its declared key order, which a JSON value would lose.
struct JsonText {
  std::string text;
  friend bool operator==(const JsonText&, const JsonText&) = default;
};

using CommandResult = std::expected<JsonText, std::string>;

// The compact text of an in-memory value (never fails; bad UTF-8 is replaced).
JsonText json_text_of(const nlohmann::json& value);

struct CallContext {
  std::string name;
  nlohmann::json args;  // the arguments object; keys absent when it is not an object
  std::string window;   // label of the calling window
  host::AppHandle* app = nullptr;
};

// The error text of a command whose body is not built yet.
std::string not_implemented(std::string_view name);

}  // namespace vv::commands
