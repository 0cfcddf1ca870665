// A throw-away user profile for one test: HOME, XDG_DATA_HOME and XDG_STATE_HOME under a
// fresh folder (root/home, root/data, root/state) in the temporary folder or in `base`,
// applied to this process (restored afterwards) and handed to child processes. Nothing a test
// does touches the real home.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vv::test_support {

class TempProfile {
 public:
  TempProfile();
  explicit TempProfile(const std::filesystem::path& base);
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

  // Sets (a value) or removes (nothing) a variable of this process until the profile ends.
  void set_env(const std::string& name, const std::optional<std::string>& value);

  // "NAME=value" entries for a child process.
  std::vector<std::string> env() const;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Points TMPDIR at /var/tmp while it lives or until `restore`: a base class listed before the
// test bed's puts the bed's temporary profile outside /tmp, as a user's data folder lies.
class TmpdirOutsideTmp {
 public:
  TmpdirOutsideTmp();
  void restore();

 private:
  std::optional<std::string> saved_;
};

// Writes the text to a file in `dir` and returns what reading the file back gives, so that
// readers of files are tested on real files.
std::string through_file(const std::filesystem::path& dir, std::string_view text);

}  // namespace vv::test_support
