// The process table as the process file system shows it: the processes it
// lists, their files read relative to the open table, the name of a process,
// and its state from its stat line.
#pragma once

#include <dirent.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stdio/sys/files.h"

namespace stdio::sys {

// An open process table: /proc, or a directory laid out like it.
class ProcTable {
 public:
  explicit ProcTable(const std::string& path);
  ~ProcTable();
  ProcTable(const ProcTable&) = delete;
  ProcTable& operator=(const ProcTable&) = delete;

  // False when the table could not be opened; it then lists nothing.
  bool Open() const { return dir_ != nullptr; }

  // The names of the entries that are process ids (decimal numbers), in the
  // order the table lists them. Read once: a second call lists nothing.
  std::vector<std::string> Processes();

  // Opens a file below the table for reading, as "1234/comm"; relative to the
  // open table, so that its path is not walked again for every process.
  Fd OpenFile(const std::string& relative) const;

  // The name of the process id as its comm file holds it (the kernel cuts it
  // at 15 bytes), white space trimmed; none when the file cannot be read.
  std::optional<std::string> NameOf(const std::string& id) const;

 private:
  DIR* dir_ = nullptr;
};

// The state letter of a process (R, S, D, Z, …) from the text of its stat
// file: the first field after the last ")", since the command name before it
// may itself hold blanks and parentheses. None when the text has no such
// field.
std::optional<char> StateOf(std::string_view stat);

// Whether the stat text is that of a process that has exited but has not
// been collected by its parent (state Z): it runs no program any more.
bool HasEnded(std::string_view stat);

}  // namespace stdio::sys
