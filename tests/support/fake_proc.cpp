/*
 * Builds the texts of /proc files and lays them out under a chosen root. accountProc() fills a
 * FakeProc in memory, with statusOf() for its status, and nothing reaches the disk until addProc()
 * is called with it.
 */
#include "support/fake_proc.h"

#include <filesystem>
#include <utility>

#include "support/files.h"

namespace meshtest {

void addProc(const std::string& root, const FakeProc& proc) {
  const std::string dir = root + "/proc/" + std::to_string(proc.pid);
  std::filesystem::create_directories(dir);
  const std::pair<const char*, const std::optional<std::string>*> files[] = {
      {"comm", &proc.comm},     {"status", &proc.status}, {"cmdline", &proc.cmdline},
      {"cgroup", &proc.cgroup}, {"stat", &proc.stat},     {"environ", &proc.environ},
  };
  // An unset optional leaves no file, while an empty string still makes an empty one, as with the
  // cmdline from accountProc().
  for (const auto& [name, content] : files) {
    if (*content) writeFile(dir + "/" + name, **content);
  }
}

void writeBootTime(const std::string& root, long long bootTime) {
  writeFile(root + "/proc/stat", "cpu  1 2 3\nbtime " + std::to_string(bootTime) + "\n");
}

FakeProc accountProc(long pid, std::string_view comm, int uid, std::string environ) {
  FakeProc proc;
  proc.pid = pid;
  proc.comm = std::string(comm) + "\n";
  proc.status = statusOf("x", uid);
  proc.cmdline = "";
  proc.environ = std::move(environ);
  return proc;
}

std::string statusOf(std::string_view name, int uid) {
  const std::string id = std::to_string(uid);
  return "Name:\t" + std::string(name) + "\nState:\tS (sleeping)\nUid:\t" + id + "\t" + id + "\t" +
         id + "\t" + id + "\n";
}

// The start time must stay the 22nd field: the parent is 4, pid is repeated as the process group
// in 5, and sixteen constants fill 6 to 21. comm goes in unescaped, so spaces and parentheses in
// it reach the reader.
std::string statLine(long pid, std::string_view comm, long long startTicks, char state,
                     long parent) {
  // Fields 3 to 21, then the start time (22) and a few more.
  return std::to_string(pid) + " (" + std::string(comm) + ") " + state + " " +
         std::to_string(parent) + " " + std::to_string(pid) +
         " 0 0 -1 4194304 100 0 0 0 1 2 0 0 20 0 1 0 " + std::to_string(startTicks) +
         " 1000 100 0 0\n";
}

}  // namespace meshtest
