// Prints what the desktop layer costs next to what it is measured against,
// with ratios, in one run: desktop_bench [--smoke | rounds]
//
//   procs over this machine's /proc      vs  pgrep -u UID NAME
//   procs over a fake /proc of 2,000     vs  one of 20,000 processes (cost per process)
//   a command through cmd (the library's  vs  a bare spawn, its outputs drained,
//   runner with the desktop's policy)         and wait
//
// --smoke takes every figure once, with fake tables of 20 and 200 processes:
// to see that the benchmark runs, not to read its figures.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "desktop.h"
#include "support/baseline.h"
#include "support/fake_proc.h"
#include "support/named_process.h"
#include "support/stats.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using zelvoclient::Machine;

// A fake /proc of n processes of uid 1000, every hundredth named "dozazevev",
// the others "worker"; all status files are given an access time of 0, so
// that a read shows.
void buildFakeProc(const std::string& root, int n) {
  meshtest::writeBootTime(root, 1700000000);
  for (int pid = 1; pid <= n; ++pid) {
    meshtest::FakeProc proc =
        meshtest::accountProc(pid, pid % 100 == 0 ? "dozazevev" : "worker", 1000);
    proc.cmdline = std::string("/opt/zelvoclient/dozazevev\0--x\0", 31);
    proc.cgroup = "0::/user.slice/app.slice/mesh-zelvoclient-tray.service\n";
    proc.stat = meshtest::statLine(pid, "x", 4242);
    meshtest::addProc(root, proc);
    const timespec times[2] = {{0, 0}, {0, UTIME_OMIT}};
    ::utimensat(AT_FDCWD, (root + "/proc/" + std::to_string(pid) + "/status").c_str(), times, 0);
  }
}

// How many status files were read since buildFakeProc, by their access times.
int statusFilesRead(const std::string& root, int n) {
  int read = 0;
  for (int pid = 1; pid <= n; ++pid) {
    struct stat st {};
    const std::string path = root + "/proc/" + std::to_string(pid) + "/status";
    if (::stat(path.c_str(), &st) == 0 && st.st_atim.tv_sec != 0) ++read;
  }
  return read;
}

// 1. The real /proc against pgrep, looking for one name of the account,
// with two such processes running.
void realTable(const Machine& m, int rounds) {
  const meshtest::TempDir dir;
  const meshtest::RealProcess first(dir, "dzvbench",
                                    meshtest::RealProcess::Options().withArgs({"60"}));
  const meshtest::RealProcess second(dir, "dzvbench",
                                     meshtest::RealProcess::Options().withArgs({"60"}));
  const std::string uid = std::to_string(m.UID);
  const std::string pgrep = fs::exists("/usr/bin/pgrep") ? "/usr/bin/pgrep" : "/bin/pgrep";
  std::size_t found = 0;
  const auto timings = bench::sideBySide(
      rounds,
      {[&] { found = m.procs("dzvbench").value_or(std::vector<zelvoclient::Proc>{}).size(); },
       [&] {
         bench::bareRun({pgrep, "-u", uid, "dzvbench"});
       }});
  int entries = 0;
  for (const auto& e : fs::directory_iterator("/proc")) entries += e.is_directory();
  std::printf(
      "procs on this machine's /proc (%d entries, %zu found): %.0f us (spread %.0f)   "
      "pgrep -u %s dzvbench: %.0f us (spread %.0f)   ratio procs/pgrep: %.2f\n",
      entries, found, timings[0].median, timings[0].spread, uid.c_str(), timings[1].median,
      timings[1].spread, timings[0].median / timings[1].median);
}

// 2. Fake process tables of two sizes: the cost per process, and which
// status files were read.
void fakeTables(const Machine& m, int rounds, const std::vector<int>& sizes) {
  std::vector<double> perProcess;
  for (const int size : sizes) {
    const meshtest::TempDir dir;
    buildFakeProc(dir.path(), size);
    Machine fake = m;
    fake.Root = dir.path();
    fake.UID = 1000;
    const auto found = fake.procs("dozazevev");
    const int read = statusFilesRead(dir.path(), size);
    const int fakeRounds = std::max(3, rounds * 200 / size);
    std::vector<double> times;
    times.reserve(fakeRounds);
    for (int i = 0; i < fakeRounds; ++i) {
      times.push_back(bench::microsTaken([&] { fake.procs("dozazevev"); }));
    }
    const double micros = bench::median(times);
    perProcess.push_back(micros * 1000 / size);
    std::printf(
        "procs on a fake /proc of %d processes: %.0f us (spread %.0f), %.0f ns per process; "
        "%zu matched, status read for %d of %d\n",
        size, micros, bench::spread(times), perProcess.back(), found ? found->size() : 0, read,
        size);
  }
  std::printf("cost per process, %d against %d: ratio %.2f\n", sizes.back(), sizes.front(),
              perProcess.back() / perProcess.front());
}

// 3. A command through cmd against a bare spawn and wait.
void commandThroughTheRunner(const Machine& m, int rounds) {
  const auto timings =
      bench::sideBySide(rounds, {[&] { m.cmd(zelvoclient::Duration::zero(), {}, "true", {}); },
                                 [&] { bench::bareRun({"/bin/true"}); }});
  std::printf(
      "true through cmd: %.0f us (spread %.0f)   a bare spawn, its outputs drained, and wait: "
      "%.0f us (spread %.0f)   ratio cmd/bare: %.2f (target 1.1 at most)\n",
      timings[0].median, timings[0].spread, timings[1].median, timings[1].spread,
      timings[0].median / timings[1].median);
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::string_view(argv[1]) == "--smoke";
  const int rounds = smoke ? 1 : argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const Machine m = zelvoclient::NewMachine();
  realTable(m, rounds);
  fakeTables(m, rounds, smoke ? std::vector<int>{20, 200} : std::vector<int>{2000, 20000});
  commandThroughTheRunner(m, rounds);
  return 0;
}
