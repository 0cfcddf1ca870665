/*
 * Builds the fixed list of four language servers, marks each as available when its command is
 * found on a search path, and reshapes that list for the front end. Availability is probed again
 * on every call to lsp_server_catalogue, so list_languages also re-probes each time and nothing is
 * cached.
 */
#include "lsp/catalogue.hpp"

#include <cstdlib>

#include "platform/process.hpp"
#include "platform/runtime_tools.hpp"
#include "util/json/record.hpp"

namespace vv::lsp {

VV_JSON_SCHEMA(LspLanguageInfo, "LspLanguageInfo",
               json::field("language_id", &LspLanguageInfo::language_id),
               json::field("name", &LspLanguageInfo::name),
               json::field("extensions", &LspLanguageInfo::extensions),
               json::field("server_command", &LspLanguageInfo::server_command),
               json::field("available", &LspLanguageInfo::available))

bool is_command_available(const std::string& program) {
  std::string path;
  // The runtime's augmented PATH is preferred; the inherited PATH is used only when there is none,
  // and with neither the search runs on an empty path string.
  if (auto augmented = platform::runtime_augmented_path()) {
    path = *augmented;
  } else if (const char* inherited = std::getenv("PATH")) {
    path = inherited;
  }
  return platform::find_program_on_path(program, path).has_value();
}

std::vector<LspServerSpec> lsp_server_catalogue() {
  std::vector<LspServerSpec> specs = {
      {"rust", "Rust", {".rs"}, "rust-analyzer", {}, false},
      {"typescript",
       "TypeScript / JavaScript",
       {".ts", ".tsx", ".js", ".jsx", ".mjs", ".cjs"},
       "typescript-language-server",
       {"--stdio"},
       false},
      {"python", "Python", {".py", ".pyi"}, "pyright-langserver", {"--stdio"}, false},
      {"cpp", "C / C++", {".c", ".h", ".cpp", ".cc", ".cxx", ".hpp", ".hxx"}, "clangd", {}, false},
  };
  // Every entry starts unavailable in the literal above, and this loop probes each server command
  // in turn.
  for (auto& spec : specs) spec.available = is_command_available(spec.server_command);
  return specs;
}

std::vector<LspLanguageInfo> list_languages() {
  std::vector<LspLanguageInfo> out;
  for (auto& s : lsp_server_catalogue()) {
    // server_args is dropped here; the other five fields are copied in catalogue order.
    out.push_back({s.language_id, s.name, s.extensions, s.server_command, s.available});
  }
  return out;
}

}  // namespace vv::lsp
