// Files laid out for a test, and files read back after it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace meshtest {

// Writes content to path, byte for byte, making the directories on the way,
// and gives the file the mode. Throws std::runtime_error when it cannot.
void writeFile(const std::string& path, std::string_view content, mode_t mode = 0644);

// A shell script standing in for a program that cannot run here: body after
// "#!/bin/sh", executable.
void writeScript(const std::string& path, std::string_view body);

// The whole content of a file; empty when there is none or it cannot be read
// (a process's /proc file once it is gone, a file a program never wrote).
std::string readFile(const std::string& path);

// The lines of a file without their line ends; none when it cannot be read.
std::vector<std::string> readLines(const std::string& path);

}  // namespace meshtest
