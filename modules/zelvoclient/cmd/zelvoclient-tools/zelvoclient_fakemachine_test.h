// A fake machine for the tools' tests: a machine root built from files in a
// temporary directory (/proc, /sys/class/net, autostart entries, the i3
// configuration), outside commands answered from a table, signals that end a
// fake process by removing its /proc directory, and pauses that only count.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "desktop.h"
#include "support/fake_proc.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace meshtest {

using zelvoclient::Context;
using zelvoclient::Duration;
using zelvoclient::Error;
using zelvoclient::Machine;
using zelvoclient::Output;

// 1700000000 s after the epoch; a process started 12345 ticks after boot
// started at 2023-11-14T22:15:23Z.
inline constexpr long long kBootTime = 1700000000;
inline constexpr long kStartTicks = 12345;
inline constexpr const char* kSince = "2023-11-14T22:15:23Z";
inline constexpr int kOperator = 1000;

class FakeMachine {
 public:
  // A command's answer; it may change the machine before it returns.
  using Answer = std::function<Output()>;

  FakeMachine() {
    writeBootTime(root_.path(), kBootTime);
    m.Root = root_.path();
    m.Home = "/home/op";
    m.UID = kOperator;
    m.Run = [this](const Context&, const std::vector<std::string>& env, const std::string& name,
                   const std::vector<std::string>& args) { return run(env, name, args); };
    m.Kill = [this](long pid, int signal) { return kill(pid, signal); };
    m.Sleep = [this](Duration d) {
      const std::lock_guard lock(mu_);
      pauses_.push_back(d);
    };
    m.Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000200)); };
  }
  FakeMachine(const FakeMachine&) = delete;
  FakeMachine& operator=(const FakeMachine&) = delete;

  Machine m;

  // Writes a file of the machine (an absolute path below the root).
  void file(const std::string& path, const std::string& content) {
    writeFile(root_.path() + path, content);
  }

  // A process of the account (or of uid), started kStartTicks after boot in
  // the scope given; argv joined with NULs is its command line, and env its
  // environment.
  void proc(long pid, const std::string& comm, const std::vector<std::string>& argv,
            const std::string& env = "", int uid = kOperator) {
    FakeProc p = accountProc(pid, comm, uid, env);
    p.cmdline = "";
    for (const std::string& a : argv) *p.cmdline += a + '\0';
    p.status = statusOf(comm, uid);
    p.cgroup = "0::/user.slice/user-1000.slice/session-2.scope\n";
    p.stat = statLine(pid, comm, kStartTicks);
    addProc(root_.path(), p);
  }

  // Makes the process pid a child of parent, as a fork that has not yet run
  // a program of its own is: it keeps the command name it was given.
  void forkOf(long pid, const std::string& comm, long parent) {
    file("/proc/" + std::to_string(pid) + "/stat", statLine(pid, comm, kStartTicks, 'S', parent));
  }

  // The session holder i3, with the display :0.
  void loggedIn() { proc(300, "i3", {"i3"}, std::string("DISPLAY=:0\0", 11)); }

  // A process that stays when asked to end, and goes only when forced.
  void ignoresTerm(long pid) { stubborn_.insert(pid); }

  // The answer of the command line "name arg...".
  void answer(const std::string& commandLine, Answer a) { answers_[commandLine] = std::move(a); }
  void answer(const std::string& commandLine, std::string out, int code = 0) {
    answers_[commandLine] = [out = std::move(out), code] {
      return Output{out, "", code, {}, false};
    };
  }

  // The command lines run, in order, each with its extra environment after a
  // " | " when it had one.
  std::vector<std::string> commands() {
    const std::lock_guard lock(mu_);
    return commands_;
  }
  // Signals sent, as "pid:signal".
  std::vector<std::string> signals() {
    const std::lock_guard lock(mu_);
    return signals_;
  }
  std::vector<Duration> pauses() {
    const std::lock_guard lock(mu_);
    return pauses_;
  }

 private:
  Output run(const std::vector<std::string>& env, const std::string& name,
             const std::vector<std::string>& args) {
    std::string line = name;
    for (const std::string& a : args) line += " " + a;
    Answer a;
    {
      const std::lock_guard lock(mu_);
      std::string recorded = line;
      if (!env.empty()) recorded += " |";
      for (const std::string& e : env) recorded += " " + e;
      commands_.push_back(recorded);
      const auto it = answers_.find(line);
      if (it != answers_.end()) a = it->second;
    }
    if (!a) return Output{"", "", 127, zelvoclient::ErrNotInstalled, false};
    return a();
  }

  Error kill(long pid, int signal) {
    const std::filesystem::path dir = root_ / ("proc/" + std::to_string(pid));
    const std::lock_guard lock(mu_);
    signals_.push_back(std::to_string(pid) + ":" + std::to_string(signal));
    if (!std::filesystem::exists(dir))
      return Error::Wrap("cannot signal", zelvoclient::ErrNoSuchProcess);
    if (signal == 9 || !stubborn_.contains(pid)) std::filesystem::remove_all(dir);
    return {};
  }

  TempDir root_;
  std::mutex mu_;  // guards commands_, signals_, pauses_ and the tables, read by concurrent calls
  std::map<std::string, Answer> answers_;
  std::set<long> stubborn_;
  std::vector<std::string> commands_;
  std::vector<std::string> signals_;
  std::vector<Duration> pauses_;
};

// An answer as the wire shows it, keys in their declared order.
template <class Record>
std::string text(const Record& r) {
  return nlohmann::ordered_json(r).dump();
}

}  // namespace meshtest
