// Command lines that run as the user "nobody", for tests and benchmarks of what another local
// user can do to the loopback servers. They need root, setpriv and perl; empty otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vv::shell_test {

// Runs a Perl script with these arguments as "nobody".
std::optional<std::vector<std::string>> as_nobody(const std::string& script,
                                                  std::vector<std::string> args);

// Holds `connections` connections to 127.0.0.1:`port` and keeps closing and reopening them,
// one after another, for at most `seconds`. Prints "holding N" once they are open and
// "reopened N" after every 1000 reopens.
std::optional<std::vector<std::string>> reopening_flood_as_nobody(std::uint16_t port,
                                                                  int connections, int seconds);

// Sends `request` to 127.0.0.1:`port`, shuts its sending side at once and prints
// "received N", N being the bytes answered until the server closed.
std::optional<std::vector<std::string>> half_closed_request_as_nobody(std::uint16_t port,
                                                                      const std::string& request);

}  // namespace vv::shell_test
