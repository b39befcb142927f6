/*
 * Starts child processes with posix_spawnp and reads facts about processes from /proc.
 * startProcess() turns a ChildSetup into a SpawnPlan and an environment, and leaves the waiting to
 * its caller, who can pass the wait status to exitStatus(). peakGrowthKiB() forks instead and runs
 * the work in the child, which keeps the memory limit and the growth out of this process.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/files.h"

extern char** environ;

namespace meshtest {
namespace {

// The file actions and attributes of one start, destroyed on every way out.
class SpawnPlan {
 public:
  SpawnPlan() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  // A copy would destroy the same file actions and attributes twice.
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;

  // 0, or the error of the first call that failed.
  int prepare(const ChildSetup& setup) {
    int rc = stream(0, setup.input, setup.inputFile, O_RDONLY);
    if (rc == 0) rc = stream(1, setup.output, {}, 0);
    if (rc == 0) rc = stream(2, setup.errors, setup.errorsFile, O_WRONLY | O_CREAT | O_TRUNC);
    if (rc != 0) return rc;
    // SIGKILL and SIGSTOP cannot be set to their default; they always are.
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    // Blocked and ignored signals would otherwise pass through exec, and a child started while
    // SIGTERM is blocked would not be stopped by it.
    rc = posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes_, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes_, &defaults);
    return rc;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  // An open descriptor wins over a file name; with neither, the child inherits this process's own
  // stream.
  int stream(int target, int fd, const std::string& file, int flags) {
    if (fd >= 0) return posix_spawn_file_actions_adddup2(&actions_, fd, target);
    if (!file.empty()) {
      return posix_spawn_file_actions_addopen(&actions_, target, file.c_str(), flags, 0644);
    }
    return 0;
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

std::vector<std::string> environmentOf(const ChildSetup& setup) {
  if (setup.envOnly) return setup.env;
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
  for (const std::string& entry : setup.env) {
    // The '=' stays in the name so that only the same variable is replaced: "A=1" removes an
    // inherited "A=0" but leaves "AB=0".
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(entries, [&](const std::string& e) { return e.starts_with(name); });
    entries.push_back(entry);
  }
  return entries;
}

// The pointers lead into texts, which must outlive them unchanged. The closing null marks the end
// of the list for exec.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

pid_t startProcess(const std::vector<std::string>& argv, const ChildSetup& setup) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  std::vector<std::string> args = argv;
  std::vector<std::string> env = environmentOf(setup);
  SpawnPlan plan;
  int rc = plan.prepare(setup);
  pid_t pid = -1;
  if (rc == 0) {
    // The two pointer arrays are temporaries that last until the end of this statement, and so
    // through the call.
    rc = posix_spawnp(&pid, args[0].c_str(), plan.actions(), plan.attributes(),
                      pointersTo(args).data(), pointersTo(env).data());
  }
  // posix_spawnp returns its error number, so the message comes from rc and not from errno.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Follows the shell's convention: exit code 3 gives 3, and death by SIGKILL (9) gives 128 + 9 =
// 137. A status that is neither, such as a stopped child's, gives -1.
int exitStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

long statusNumber(pid_t pid, std::string_view key) {
  for (const std::string& line : readLines("/proc/" + std::to_string(pid) + "/status")) {
    // The colon must come right after key, so "Vm" does not match "VmHWM:".
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      // stol skips the leading blanks and stops before the unit, so a value of "1234 kB" gives
      // 1234.
      return std::stol(line.substr(key.size() + 1));
    }
  }
  return -1;
}

// Returns how far the peak resident memory rose while work ran in a child whose address space may
// grow by at most growth bytes. The result is -1 when a figure is not available, the limit cannot
// be set, work throws (bad_alloc at the limit, for example) or the child dies before reporting.
// Changes that work makes to memory stay in the child.
long peakGrowthKiB(const std::function<void()>& work, std::size_t growth) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("no pipe for a child's figures");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("no child for a measure of memory");
  if (child == 0) {
    ::close(report[0]);
    // The peak starts afresh at what the child holds now (5 resets VmHWM).
    const int clear = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (clear >= 0) {
      (void)!::write(clear, "5", 1);
      ::close(clear);
    }
    const long start = statusNumber(::getpid(), "VmHWM");
    const long size = statusNumber(::getpid(), "VmSize");
    // VmSize is in KiB and the limit in bytes: 2000 KiB and a growth of 1000000 give 2048000 +
    // 1000000 = 3048000.
    const rlimit limit{static_cast<rlim_t>(size) * 1024 + growth,
                       static_cast<rlim_t>(size) * 1024 + growth};
    long grew = -1;
    if (start >= 0 && size >= 0 && ::setrlimit(RLIMIT_AS, &limit) == 0) {
      try {
        work();
        grew = statusNumber(::getpid(), "VmHWM") - start;
      } catch (...) {
        grew = -1;
      }
    }
    (void)!::write(report[1], &grew, sizeof grew);
    ::_exit(0);
  }
  ::close(report[1]);
  long grew = -1;
  // A child that dies early closes the last write end, so read returns 0 and the result is -1.
  // With the parent's own write end still open, this read would block forever.
  if (::read(report[0], &grew, sizeof grew) != sizeof grew) grew = -1;
  ::close(report[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return grew;
}

// An absent, empty or non-numeric file makes stol throw invalid_argument, and a number too large
// out_of_range; both are logic errors and give 0.
pid_t readPid(const std::string& path) {
  try {
    return static_cast<pid_t>(std::stol(readFile(path)));
  } catch (const std::logic_error&) {
    return 0;
  }
}

bool processEnded(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // A command name may itself hold parentheses, so the last one ends it: "7 (a) b) S 1" has the
  // state S.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return true;
  const std::size_t state = stat.find_first_not_of(' ', close + 1);
  // A zombie counts as ended although nobody has collected it yet.
  return state != std::string::npos && stat[state] == 'Z';
}

// Polls every 10 ms and looks at the process before the clock, so one that has already ended gives
// true even with no patience.
bool endsWithin(pid_t pid, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!processEnded(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace meshtest
