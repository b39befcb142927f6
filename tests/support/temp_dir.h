// A throwaway directory for one test (or one benchmark figure).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace meshtest {

// A fresh directory, removed with everything in it when the object goes. It
// is readable by every account (mode 0755), so that a process a test starts
// under another uid can reach the programs and files laid out in it. Throws
// std::runtime_error, with the cause, when no directory can be made.
class TempDir {
 public:
  // A directory in the system's temporary directory, or in parent.
  TempDir();
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of name inside the directory.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace meshtest
