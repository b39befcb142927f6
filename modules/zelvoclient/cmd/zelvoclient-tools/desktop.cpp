// The Machine itself: its defaults, the path helpers, commands through Run,
// the bounded reader, the wording of a command's failure and the package
// query.
#include "desktop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "desktop_text.h"
#include "stdio/sys/files.h"

namespace zelvoclient {

// Built before main runs and never destroyed, so that tool tasks still running
// while the process ends never touch a destroyed Machine.
const Machine& machine = *new Machine(NewMachine());

namespace {

Error killProcess(long pid, int signal) {
  // kill(0) and kill(-1) would reach the server's own group or every process
  // it may signal: never a single process.
  if (pid <= 0 || static_cast<long>(static_cast<pid_t>(pid)) != pid) {
    return Error::New("process id " + std::to_string(pid) + " is not a single process");
  }
  if (::kill(static_cast<pid_t>(pid), signal) != 0) {
    const int error = errno;
    std::string message =
        "cannot signal process " + std::to_string(pid) + ": " + stdio::sys::SystemError(error);
    // A stop tells a process that is gone from one that may not be signalled.
    if (error == ESRCH) return Error::Worded(std::move(message), ErrNoSuchProcess);
    return Error::New(std::move(message));
  }
  return {};
}

}  // namespace

Machine NewMachine() {
  Machine m;
  m.Home = operatorHome();
  m.UID = static_cast<int>(::getuid());
  m.Run = execRun;
  m.Kill = killProcess;
  m.Sleep = [](Duration d) { std::this_thread::sleep_for(d); };
  m.Now = [] { return std::chrono::system_clock::now(); };
  m.Timeout = callTimeout;
  return m;
}

std::string operatorHome() {
  if (const char* v = std::getenv("MESH_OPERATOR_HOME")) {
    const auto trimmed = text::TrimSpace(v);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

std::string Machine::path(std::string_view p) const { return text::joinPath({Root, p}); }

std::string Machine::home(std::initializer_list<std::string_view> elements) const {
  std::string joined;
  for (const auto element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += element;
  }
  return text::joinPath({Root, Home, joined});
}

std::string Machine::tilde(std::string_view p) const {
  std::string_view h = Home;
  if (h.empty() || h == "/") return std::string(p);
  if (h.back() == '/') h.remove_suffix(1);
  if (p == h) return "~";
  if (p.size() > h.size() && p.substr(0, h.size()) == h && p[h.size()] == '/') {
    // Appended, not prefixed: GCC 12 at -O2 and above takes a literal put in
    // front of a temporary string for an overlapping copy (-Wrestrict).
    return std::string("~").append(p.substr(h.size()));
  }
  return std::string(p);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Output Machine::cmd(Duration timeout, const std::vector<std::string>& env, const std::string& name,
                    const std::vector<std::string>& args) const {
  if (timeout <= Duration::zero() || timeout > Timeout) timeout = Timeout;
  const Context ctx{std::chrono::steady_clock::now() + timeout};
  return Run(ctx, env, name, args);
}

Result<FileText> readBounded(const std::string& path) {
  // Only a regular file: a configuration file linked to the tool channel's
  // own pipe (/proc/self/fd/N) would otherwise be read out of it.
  const stdio::sys::RegularFile file = stdio::sys::OpenRegularFile(path);
  if (!file.fd) {
    return {{}, Error::New("cannot open " + path + ": " + stdio::sys::OpenError(file.error))};
  }
  auto read = stdio::sys::ReadHeld(file.fd.get(), mostRead, stdio::sys::ProcessBudget());
  if (!read.refused.empty()) throw NoRoom(path + " cannot be read: " + read.refused);
  FileText text{std::move(read.bytes), std::move(read.held)};
  if (read.error) {
    return {std::move(text),
            Error::New("cannot read " + path + ": " + stdio::sys::SystemError(read.error))};
  }
  return {std::move(text), {}};
}

Error failed(const Output& o, const std::string& name, const std::vector<std::string>& args) {
  if (o.Err.Is(ErrNotInstalled)) return Error::New(name + " is not installed on this machine");
  if (o.Err.Is(ErrTimedOut)) return Error::New(name + " gave no answer in time and was ended");
  if (o.Err) return Error::Wrap(name + " did not run", o.Err);
  if (o.Code == 0) return {};
  std::string said(text::TrimSpace(o.Stderr));
  if (said.empty()) said = text::TrimSpace(o.Stdout);
  if (said.empty()) said = "and said nothing";
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += args[i];
  }
  return Error::New(name + " " + joined + " exited " + std::to_string(o.Code) + ": " +
                    tail(said, 1000));
}

std::string tail(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  return "\u2026" + std::string(s.substr(s.size() - n));
}

Result<std::string> Machine::installed(const std::string& pkg) const {
  const std::vector<std::string> args = {"-Q", pkg};
  const Output o = cmd(Duration::zero(), {}, "pacman", args);
  if (o.Err) return {{}, failed(o, "pacman", args)};
  if (o.Code != 0) return {};
  const auto f = text::Fields(o.Stdout);
  if (f.size() >= 2) return {std::string(f[1]), {}};
  return {{}, Error::New("pacman -Q " + pkg + " answered " + text::Quoted(o.Stdout))};
}

}  // namespace zelvoclient
