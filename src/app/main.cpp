/*
 * Runs a client command when the arguments call for one; otherwise starts the application.
 */
#include "app/cli.hpp"
#include "app/run_app.hpp"

int main(int argc, char** argv) {
  if (auto code = vv::app::run_client_command(argc, argv)) return *code;
  return vv::app::run_app(argc, argv);
}
