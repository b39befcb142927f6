/*
 * Lists the numeric entries of a process table directory and reads a process's name and state. The
 * directory stays open for the table's lifetime and files are opened relative to it; if it could
 * not be opened, the listing is empty and names are absent. The state functions parse stat text
 * that their caller supplies.
 */
#include "stdio/sys/proc.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "stdio/text.h"

namespace stdio::sys {
namespace {

bool isDecimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

ProcTable::ProcTable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  dir_ = ::fdopendir(fd);
  // Once fdopendir succeeds, the stream owns the descriptor and closedir closes it.
  if (!dir_) ::close(fd);
}

ProcTable::~ProcTable() {
  if (dir_) ::closedir(dir_);
}

std::vector<std::string> ProcTable::Processes() {
  std::vector<std::string> ids;
  if (!dir_) return ids;
  // The stream is not rewound, so a second call does not list the table again.
  while (const dirent* entry = ::readdir(dir_)) {
    if (isDecimal(entry->d_name)) ids.emplace_back(entry->d_name);
  }
  return ids;
}

Fd ProcTable::OpenFile(const std::string& relative) const {
  return dir_ ? OpenForReadingAt(::dirfd(dir_), relative) : Fd();
}

std::optional<std::string> ProcTable::NameOf(const std::string& id) const {
  const Fd comm = OpenFile(id + "/comm");
  if (!comm) return std::nullopt;
  // Taken in one read, since a name is a few bytes: a table of hundreds of
  // processes is read on every call that looks for a program by its name.
  char name[256];
  ssize_t n;
  do {
    n = ::read(comm.get(), name, sizeof name);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  return std::string(text::TrimSpace(std::string_view(name, static_cast<std::size_t>(n))));
}

std::optional<char> StateOf(std::string_view stat) {
  // The name in parentheses may itself hold a parenthesis, so the last one ends it: "7 (a) b) S 1"
  // gives S.
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(paren + 1);
  while (!rest.empty() && isBlank(rest.front())) rest.remove_prefix(1);
  if (rest.empty() || (rest.size() > 1 && !isBlank(rest[1]))) return std::nullopt;
  return rest.front();
}

// Text without a readable state gives no value, which never equals 'Z', so it counts as not ended.
bool HasEnded(std::string_view stat) { return StateOf(stat) == 'Z'; }

}  // namespace stdio::sys
