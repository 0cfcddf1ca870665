// The program as it runs, holding one helper child from its first moment: a shell that
// ignores SIGTERM and then becomes `sleep`. The child's pid is written to the file named by
// VV_TEST_CHILD_PID_FILE. Tests use it to see that no child outlives a quit or a restart.
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "app/run_app.hpp"
#include "async/runtime.hpp"
#include "platform/runtime_tools.hpp"

int main(int argc, char** argv) {
  // Lives as long as the process: the child's handle may refer to it.
  static auto* runtime = new vv::async::Runtime({.workers = 1, .blocking_threads = 1});
  auto command = vv::platform::helper_command("sh");
  command.args = {"-c", "trap '' TERM; exec sleep 600"};
  auto child = vv::platform::spawn_process(*runtime, command);
  if (!child) return 3;
  if (const char* file = std::getenv("VV_TEST_CHILD_PID_FILE")) {
    std::ofstream(file) << child->pid() << "\n";
  }
  static auto* held = new vv::platform::ChildProcess(std::move(*child));
  (void)held;
  const int code = vv::app::run_app(argc, argv);
  // The held runtime's threads still run: static destructors (and a leak check at exit) must
  // not run beside them.
  _exit(code);
}
