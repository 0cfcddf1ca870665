/*
 * Builds the throw-away profile: a fresh mkdtemp folder with home, data and state under it, with
 * this process's HOME and XDG variables pointed there and each earlier value kept in saved_.
 * set_env goes through the same map, so every variable a test changes is put back by the
 * destructor, which then deletes the whole tree. env() builds a child's environment from the
 * profile paths plus this process's PATH and sanitizer options.
 */
#include "support/temp_profile.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vv::test_support {

namespace {
constexpr const char* kIdentifier = "com.velmora.ondrelle-tormalind";
}

TempProfile::TempProfile() : TempProfile(std::filesystem::temp_directory_path()) {}

TempProfile::TempProfile(const std::filesystem::path& base) {
  std::filesystem::create_directories(base);
  std::string pattern = (base / "vv-shell-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so afterwards pattern holds the made folder; on failure
  // the constructor throws before any variable is changed.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root = pattern;
  home = root / "home";
  data = root / "data";
  state = root / "state";
  for (const auto& dir : {home, data, state}) std::filesystem::create_directories(dir);
  const std::map<std::string, std::string> vars{{"HOME", home.string()},
                                                {"XDG_DATA_HOME", data.string()},
                                                {"XDG_STATE_HOME", state.string()}};
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    // An absent variable is kept as nullopt so the destructor unsets it instead of setting it
    // empty.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

TempProfile::~TempProfile() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(root, ec);
}

void TempProfile::set_env(const std::string& name, const std::optional<std::string>& value) {
  // Only the first change records a value, so setting PATH twice still restores the PATH from
  // before the profile's first change.
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

std::filesystem::path TempProfile::local_dir() const {
  return state / kIdentifier;
}

std::filesystem::path TempProfile::roaming_dir() const {
  return data / kIdentifier;
}

std::vector<std::string> TempProfile::env() const {
  std::vector<std::string> out{"HOME=" + home.string(), "XDG_DATA_HOME=" + data.string(),
                               "XDG_STATE_HOME=" + state.string(), "NO_COLOR=1",
                               "TMPDIR=" + root.string()};
  // PATH, and the sanitizer options so that a sanitized child reads the same suppressions.
  for (const char* name :
       {"PATH", "ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    // A variable this process lacks is left out of the child's list entirely.
    if (const char* value = std::getenv(name)) out.push_back(std::string(name) + "=" + value);
  }
  return out;
}

std::string through_file(const std::filesystem::path& dir, std::string_view text) {
  std::filesystem::create_directories(dir);
  const auto path = dir / "input.json";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TmpdirOutsideTmp::TmpdirOutsideTmp() {
  // saved_ stays nullopt when TMPDIR was unset, and restore then unsets it.
  if (const char* v = std::getenv("TMPDIR")) saved_ = v;
  ::setenv("TMPDIR", "/var/tmp", 1);
}

void TmpdirOutsideTmp::restore() {
  if (saved_) {
    ::setenv("TMPDIR", saved_->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace vv::test_support
