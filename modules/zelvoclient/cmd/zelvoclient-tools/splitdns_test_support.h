// What the adapter's tests share: a temporary directory that goes with the
// test.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace zelvoclient::testing {

// Gives a test a directory of its own under the system's temporary path, removed with its contents
// when the object goes, and a helper that replaces a file's content.
class TempDir {
 public:
  TempDir() {
    path_ = (std::filesystem::temp_directory_path() / "splitdns-XXXXXX").string();
    // mkdtemp writes the name it chose over the X's, so path_ must be a writable buffer.
    if (!::mkdtemp(path_.data())) throw std::runtime_error("no temporary directory");
  }
  ~TempDir() {
    // With an error code a failed removal does not throw, which would end the program here.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace zelvoclient::testing
