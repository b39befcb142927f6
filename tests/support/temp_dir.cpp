/*
 * Makes a uniquely named directory with mkdtemp, opens it to other accounts and deletes the whole
 * tree on destruction.
 */
#include "support/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace meshtest {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& parent) {
  std::string pattern = (parent / "mesh-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a directory in " + parent.string() + ": " +
                             std::strerror(errno));
  }
  path_ = pattern;
  // mkdtemp creates the directory with mode 0700.
  if (::chmod(path_.c_str(), 0755) != 0) {
    // errno is saved before remove_all can change it; the removal is done here since no destructor
    // runs after this throw.
    const int cause = errno;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    throw std::runtime_error("cannot open " + path_ + " to every account: " + std::strerror(cause));
  }
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace meshtest
