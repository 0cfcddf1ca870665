// How pages and clients of the program's loopback bridge prove themselves: its per-run token
// and its port (the program's own pages have the origin http://127.0.0.1:<port>). The shell
// manages one value once the bridge listens; other local servers of the program (the
// language-server bridges) accept the same token and origin.
#pragma once

#include <cstdint>
#include <string>

namespace vv::host {

struct BridgeAccess {
  std::string token;
  std::uint16_t port = 0;
};

}  // namespace vv::host
