// A fake /proc under a machine root made of files: what real processes
// cannot show (other accounts, odd stat lines, unreadable files), and tables
// of any size.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace meshtest {

// One process directory, root/proc/PID; a file left unset is not written.
struct FakeProc {
  long pid = 0;
  std::optional<std::string> comm;
  std::optional<std::string> status;
  std::optional<std::string> cmdline;
  std::optional<std::string> cgroup;
  std::optional<std::string> stat;
  std::optional<std::string> environ;
};

// Writes the process's files under root/proc/PID.
void addProc(const std::string& root, const FakeProc& proc);

// root/proc/stat, with the machine's boot time in seconds after the epoch.
void writeBootTime(const std::string& root, long long bootTime);

// A process of the account uid as the process table reads it: its comm, a
// status with its uids, an empty command line and the environment given
// ("NAME=value" entries each ended by a NUL); no cgroup and no stat.
FakeProc accountProc(long pid, std::string_view comm, int uid, std::string environ = {});

// A status file of a sleeping process named name, whose real, effective,
// saved and file uids are uid.
std::string statusOf(std::string_view name, int uid);

// A whole stat line of a process in the state, started startTicks clock
// ticks after boot by the process parent.
std::string statLine(long pid, std::string_view comm, long long startTicks, char state = 'S',
                     long parent = 1);

}  // namespace meshtest
