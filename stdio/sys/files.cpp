#include "stdio/sys/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "stdio/text.h"

namespace stdio::sys {

std::string SystemError(int error) {
  const char* description = ::strerrordesc_np(error);
  if (!description) return "error " + std::to_string(error);
  return text::LowerInitial(description);
}

Fd OpenForReading(const std::string& path) { return OpenForReadingAt(AT_FDCWD, path); }

Fd OpenForReadingAt(int dir, const std::string& path) {
  return Fd(::openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

RegularFile OpenRegularFile(const std::string& path) {
  RegularFile file;
  file.fd = OpenForReading(path);
  if (!file.fd || ::fstat(file.fd.get(), &file.status) != 0) {
    file.error = errno;
  } else if (!S_ISREG(file.status.st_mode)) {
    file.error = notRegularFile;
  }
  if (file.error != 0) file.fd.reset();
  return file;
}

std::string OpenError(int error) {
  return error == notRegularFile ? "not a regular file" : SystemError(error);
}

std::vector<std::string> ListNames(const std::string& path) {
  std::vector<std::string> names;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

ReadBytes ReadAtMost(int fd, std::size_t limit) {
  ReadBytes read;
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    read.bytes.reserve(std::min(static_cast<std::size_t>(status.st_size), limit));
  }
  char buffer[65536];
  while (read.bytes.size() < limit) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - read.bytes.size()));
    if (n > 0) {
      read.bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      read.error = errno;
      break;
    }
  }
  return read;
}

}  // namespace stdio::sys
