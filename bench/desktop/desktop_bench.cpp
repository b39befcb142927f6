// Prints what the desktop layer costs next to what it is measured against,
// with ratios, in one run: desktop_bench [rounds]
//
//   procs over this machine's /proc      vs  pgrep -u UID NAME
//   procs over a fake /proc of 2,000     vs  one of 20,000 processes (cost per process)
//   a command through cmd (the library's  vs  a bare posix_spawn and waitpid
//   runner with the desktop's policy)
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "desktop.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zelvoclient::Machine;

// The median of rounds timings of one call, in microseconds.
double medianMicros(int rounds, const std::function<void()>& call) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    call();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::nth_element(times.begin(), times.begin() + rounds / 2, times.end());
  return times[rounds / 2];
}

// Both measured in alternating rounds, so that the machine's noise falls on
// both alike.
std::pair<double, double> sideBySide(int rounds, const std::function<void()>& a,
                                     const std::function<void()>& b) {
  std::vector<double> ta, tb;
  for (int i = 0; i < rounds; ++i) {
    ta.push_back(medianMicros(1, a));
    tb.push_back(medianMicros(1, b));
  }
  std::nth_element(ta.begin(), ta.begin() + rounds / 2, ta.end());
  std::nth_element(tb.begin(), tb.begin() + rounds / 2, tb.end());
  return {ta[rounds / 2], tb[rounds / 2]};
}

int spawnAndWait(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int status = -1;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  return status;
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A fake /proc of n processes of uid 1000, every hundredth named "dozazevev",
// the others "worker"; all status files are given an access time of 0, so
// that a read shows.
void buildFakeProc(const std::string& root, int n) {
  fs::create_directories(root + "/proc");
  writeFile(root + "/proc/stat", "cpu 1 2 3\nbtime 1700000000\n");
  for (int pid = 1; pid <= n; ++pid) {
    const std::string dir = root + "/proc/" + std::to_string(pid);
    const bool match = pid % 100 == 0;
    fs::create_directory(dir);
    writeFile(dir + "/comm", match ? "dozazevev\n" : "worker\n");
    writeFile(dir + "/status", "Name:\tx\nUid:\t1000\t1000\t1000\t1000\n");
    writeFile(dir + "/cmdline", std::string("/opt/zelvoclient/dozazevev\0--x\0", 31));
    writeFile(dir + "/cgroup", "0::/user.slice/app.slice/mesh-zelvoclient-tray.service\n");
    writeFile(dir + "/stat",
              std::to_string(pid) + " (x) S 1 1 0 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 4242 1000 100\n");
    const timespec times[2] = {{0, 0}, {0, UTIME_OMIT}};
    ::utimensat(AT_FDCWD, (dir + "/status").c_str(), times, 0);
  }
}

// How many status files were read since buildFakeProc, by their access times.
int statusFilesRead(const std::string& root, int n) {
  int read = 0;
  for (int pid = 1; pid <= n; ++pid) {
    struct stat st;
    const std::string path = root + "/proc/" + std::to_string(pid) + "/status";
    if (::stat(path.c_str(), &st) == 0 && st.st_atim.tv_sec != 0) ++read;
  }
  return read;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  Machine m = zelvoclient::NewMachine();

  // 1. The real /proc against pgrep, looking for one name of the account,
  // with two such processes running.
  {
    char dir[] = "/tmp/desktop-bench-XXXXXX";
    if (!::mkdtemp(dir)) return 1;
    const std::string program = std::string(dir) + "/dzvbench";
    fs::copy_file("/bin/sleep", program);
    std::vector<pid_t> sleepers;
    for (int i = 0; i < 2; ++i) {
      pid_t pid;
      char* args[] = {const_cast<char*>(program.c_str()), const_cast<char*>("60"), nullptr};
      if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, args, environ) == 0) {
        sleepers.push_back(pid);
      }
    }
    ::usleep(100000);
    const std::string uid = std::to_string(m.UID);
    const std::string pgrep = fs::exists("/usr/bin/pgrep") ? "/usr/bin/pgrep" : "/bin/pgrep";
    std::size_t found = 0;
    const auto [ours, theirs] = sideBySide(
        rounds,
        [&] { found = m.procs("dzvbench").value_or(std::vector<zelvoclient::Proc>{}).size(); },
        [&] {
          spawnAndWait({pgrep, "-u", uid, "dzvbench"});
        });
    int entries = 0;
    for (const auto& e : fs::directory_iterator("/proc")) entries += e.is_directory();
    std::printf(
        "procs on this machine's /proc (%d entries, %zu found): %.0f us   "
        "pgrep -u %s dzvbench: %.0f us   ratio procs/pgrep: %.2f\n",
        entries, found, ours, uid.c_str(), theirs, ours / theirs);
    for (const pid_t pid : sleepers) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir);
  }

  // 2. Fake process tables of 2,000 and 20,000 processes: the cost per
  // process, and which status files were read.
  {
    double perProcess[2] = {};
    const int sizes[2] = {2000, 20000};
    for (int i = 0; i < 2; ++i) {
      char dir[] = "/tmp/desktop-bench-XXXXXX";
      if (!::mkdtemp(dir)) return 1;
      buildFakeProc(dir, sizes[i]);
      Machine fake = m;
      fake.Root = dir;
      fake.UID = 1000;
      const auto found = fake.procs("dozazevev");
      const int read = statusFilesRead(dir, sizes[i]);
      const int fakeRounds = std::max(3, rounds / (i == 0 ? 10 : 100));
      const double micros = medianMicros(fakeRounds, [&] { fake.procs("dozazevev"); });
      perProcess[i] = micros * 1000 / sizes[i];
      std::printf(
          "procs on a fake /proc of %d processes: %.0f us, %.0f ns per process; "
          "%zu matched, status read for %d of %d\n",
          sizes[i], micros, perProcess[i], found ? found->size() : 0, read, sizes[i]);
      fs::remove_all(dir);
    }
    std::printf("cost per process, 20,000 against 2,000: ratio %.2f\n",
                perProcess[1] / perProcess[0]);
  }

  // 3. A command through cmd against a bare posix_spawn and waitpid.
  {
    const auto [ours, bare] = sideBySide(
        rounds, [&] { m.cmd(zelvoclient::Duration::zero(), {}, "true", {}); },
        [&] { spawnAndWait({"/bin/true"}); });
    std::printf(
        "true through cmd: %.0f us   bare posix_spawn and waitpid: %.0f us   "
        "ratio cmd/bare: %.2f (target 1.1 at most)\n",
        ours, bare, ours / bare);
  }
  return 0;
}
