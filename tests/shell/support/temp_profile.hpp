// A throw-away user profile for one test: HOME, XDG_DATA_HOME and XDG_STATE_HOME under a
// fresh temporary folder, applied to this process (restored afterwards) and handed to child
// processes.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vv::shell_test {

class TempProfile {
 public:
  TempProfile();
  ~TempProfile();
  TempProfile(const TempProfile&) = delete;
  TempProfile& operator=(const TempProfile&) = delete;

  std::filesystem::path root;
  std::filesystem::path home;
  std::filesystem::path data;
  std::filesystem::path state;

  // The program's local and roaming application-data folders in this profile.
  std::filesystem::path local_dir() const;
  std::filesystem::path roaming_dir() const;

  // "NAME=value" entries for a child process.
  std::vector<std::string> env() const;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vv::shell_test
