/*
 * Writes and reads whole files in binary mode; writeScript() builds on writeFile(), and
 * readLines() splits what readFile() returns.
 */
#include "support/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace meshtest {

void writeFile(const std::string& path, std::string_view content, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so a write that fails late still shows in the check below.
  file.close();
  if (!file) throw std::runtime_error("cannot write " + path);
  // Sets the mode exactly, whatever the umask, and also on a file that already existed.
  if (::chmod(path.c_str(), mode) != 0) {
    throw std::runtime_error("cannot change the mode of " + path + ": " + std::strerror(errno));
  }
}

void writeScript(const std::string& path, std::string_view body) {
  writeFile(path, "#!/bin/sh\n" + std::string(body), 0755);
}

std::string readFile(const std::string& path) {
  std::ostringstream content;
  content << std::ifstream(path, std::ios::binary).rdbuf();
  return content.str();
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream text(readFile(path));
  // A final line feed adds no empty line: "a\nb\n" and "a\nb" both give two lines.
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

}  // namespace meshtest
