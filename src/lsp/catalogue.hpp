// The fixed catalogue of the language servers the IDE editor can use, and whether each is
// installed (found on the helper PATH). Rebuilt on every call; any thread.
#pragma once

#include <string>
#include <vector>

#include "util/json/record_fwd.hpp"

namespace vv::lsp {

struct LspServerSpec {
  std::string language_id;
  std::string name;
  std::vector<std::string> extensions;
  std::string server_command;
  std::vector<std::string> server_args;
  bool available = false;
};

// What the front end sees of one entry (no arguments).
struct LspLanguageInfo {
  std::string language_id;
  std::string name;
  std::vector<std::string> extensions;
  std::string server_command;
  bool available = false;
};
VV_JSON_RECORD(LspLanguageInfo);

// Whether the program is found on the helper PATH (shipped tool folders first).
bool is_command_available(const std::string& program);

// The four servers, in order, with `available` filled.
std::vector<LspServerSpec> lsp_server_catalogue();

std::vector<LspLanguageInfo> list_languages();

}  // namespace vv::lsp
