#include "platform/socket_owner.hpp"

#include <charconv>
#include <fstream>
#include <string>
#include <string_view>

namespace vv::platform {
namespace {

// "0100007F:1F90" or "0000000000000000FFFF00000100007F:1F90": the address text and the port.
struct Endpoint {
  std::string_view address;
  std::uint16_t port = 0;
};

std::optional<Endpoint> parse_endpoint(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  Endpoint out{text.substr(0, colon), 0};
  auto port = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port, 16);
  if (ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  return out;
}

// The kernel prints each 32-bit word in host order: on little-endian machines 127.x.y.z
// ends in "7F". ::1 is three zero words and then 1 in host order.
bool is_loopback(std::string_view address) {
  if (address.size() == 8) return address.ends_with("7F");
  if (address.size() == 32) {
    if (address == "00000000000000000000000001000000") return true;  // ::1
    return address.starts_with("0000000000000000FFFF0000") && address.ends_with("7F");
  }
  return false;
}

std::optional<uid_t> search(const char* table, std::uint16_t local_port,
                            std::uint16_t remote_port) {
  std::ifstream in(table);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::string_view rest(line);
    std::string_view fields[8];
    std::size_t n = 0;
    while (n < 8) {
      auto start = rest.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      auto end = rest.find(' ');
      fields[n++] = rest.substr(0, end);
      if (end == std::string_view::npos) {
        rest = {};
        break;
      }
      rest.remove_prefix(end);
    }
    if (n < 8) continue;
    auto local = parse_endpoint(fields[1]);
    auto remote = parse_endpoint(fields[2]);
    if (!local || !remote || local->port != local_port || remote->port != remote_port) continue;
    if (fields[3] != "01") continue;  // established
    if (!is_loopback(local->address) || !is_loopback(remote->address)) continue;
    uid_t uid = 0;
    auto [end, ec] =
        std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid, 10);
    if (ec != std::errc() || end != fields[7].data() + fields[7].size()) continue;
    return uid;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> loopback_socket_owner(std::uint16_t local_port, std::uint16_t remote_port) {
  if (auto uid = search("/proc/net/tcp", local_port, remote_port)) return uid;
  return search("/proc/net/tcp6", local_port, remote_port);
}

}  // namespace vv::platform
