// The program side of the upload kill test: starts one resumable upload with the signed-in
// session found in the profile, prints the task id, and keeps uploading until it is killed.
// Arguments: portal port, library port, CA file, "watch" or "marketing", folder, file, and
// optionally the chunk size in bytes.
#include <unistd.h>

#include <iostream>
#include <string>

#include "account/account_state.hpp"
#include "account/upload_commands.hpp"
#include "async/runtime.hpp"
#include "async/task.hpp"
#include "net/http_client.hpp"
#include "net/service_urls.hpp"

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) {
    std::cerr << "usage: vv_upload_child PORTAL_PORT LIBRARY_PORT CA SOURCE FOLDER FILE [CHUNK]\n";
    return 2;
  }
  using namespace vv;
  const auto portal_port = uint16_t(std::stoi(argv[1]));
  net::HttpClientOptions options;
  options.connect_to[std::string(net::kPortalHost) + ":443"] = portal_port;
  options.connect_to[std::string(net::kDirectUploadHost) + ":8443"] = portal_port;
  options.connect_to["library.velmora.ai:8443"] = uint16_t(std::stoi(argv[2]));
  options.ca_file = argv[3];
  static auto* runtime = new async::Runtime({.workers = 2, .blocking_threads = 2});
  auto state = std::make_shared<account::AccountState>(net::make_http_client(options), nullptr);
  if (argc == 8) state->upload_chunk_bytes = std::stoull(argv[7]);
  std::vector<std::string> files{argv[6]};
  auto started =
      std::string(argv[4]) == "marketing"
          ? async::block_on(*runtime,
                            account::marketing_resumable_upload_start(state, files, argv[5]))
          : async::block_on(*runtime, account::watch_library_upload_start(state, files, argv[5]));
  if (!started) {
    std::cerr << started.error().text() << "\n";
    return 3;
  }
  std::cout << started->front().id << std::endl;
  for (;;) ::pause();
}
