// What the VPN-client tools cost beyond the outside commands they must run:
// zelvoclient_status and zelvoclient_check as tools/call round trips on this
// machine's real /proc, with fake commands that answer at once, side by side
// with a minimal loop that runs the same commands one after another; and the
// program's cold start to its initialize reply beside the library's example
// server. Rounds alternate between the two sides and medians are compared
// within this one run, since the machine is shared.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  for (std::string& t : texts) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

// A tool server on pipes: one request line written, one reply line read.
class Server {
 public:
  Server(const std::string& path, std::vector<std::string> env) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> argv = {path};
    const int err =
        posix_spawn(&pid_, path.c_str(), &fa, nullptr, pointers(argv).data(), pointers(env).data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (err != 0) throw std::runtime_error("cannot start " + path);
  }
  ~Server() {
    close(in_);
    close(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string RoundTrip(const std::string& line) {
    const std::string text = line + "\n";
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = write(in_, text.data() + done, text.size() - done);
      if (n <= 0) throw std::runtime_error("the server closed its input");
      done += n;
    }
    std::string reply;
    for (char c;;) {
      if (read(out_, &c, 1) != 1) throw std::runtime_error("the server closed its output");
      if (c == '\n') return reply;
      reply += c;
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// Runs one command as the least a tool must do: its own process group, both
// outputs on pipes drained to the end, the child reaped.
void RunCommand(const std::string& path, std::vector<std::string> argv) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, path.c_str(), &fa, &attr, pointers(argv).data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  char buf[4096];
  for (int open = 2; open > 0 && failed == 0;) {
    poll(fds, 2, -1);
    for (pollfd& p : fds) {
      if (p.fd >= 0 && p.revents != 0 && read(p.fd, buf, sizeof buf) <= 0) {
        p.fd = -1;
        --open;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  if (failed == 0) waitpid(pid, &status, 0);
}

// Reads the named files of every process under /proc, as bare as it gets: the
// least that a look at the process table costs on this machine.
void ReadProcessTable(const std::vector<const char*>& files) {
  char buf[65536];
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    for (const char* f : files) {
      const int fd = open((e.path() / f).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      while (read(fd, buf, sizeof buf) > 0) {
      }
      close(fd);
    }
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Timed(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return Micros(Clock::now() - start);
}

std::string Call(long id, const char* tool) {
  return std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + tool + R"("}})";
}

constexpr const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const fs::path fakes =
      fs::temp_directory_path() / ("zelvoclient-bench-" + std::to_string(getpid()));
  fs::create_directories(fakes / "home");
  for (const char* name : {"systemctl", "pacman", "dex"})
    fs::create_symlink(FAKE_BINARY, fakes / name);
  const std::string bin = fakes.string();

  std::vector<std::string> env = {"PATH=" + bin, "HOME=" + bin + "/home",
                                  "MESH_OPERATOR_HOME=" + bin + "/home"};
  long processes = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    processes += std::all_of(name.begin(), name.end(), ::isdigit);
  }

  const std::vector<std::vector<std::string>> statusCommands = {
      {"systemctl", "is-active", "zelvoclient.service"},
      {"systemctl", "is-enabled", "zelvoclient.service"},
      {"pacman", "-Q", "zelvoclient-vpn"},
      {"pacman", "-Qqm", "zelvoclient-vpn"}};
  const std::vector<std::vector<std::string>> checkCommands = {
      {"pacman", "-Q", "zelvoclient-vpn"},
      {"systemctl", "is-active", "zelvoclient.service"},
      {"systemctl", "is-enabled", "zelvoclient.service"},
      {"dex", "--version"}};
  const auto loop = [&](const std::vector<std::vector<std::string>>& commands) {
    for (const auto& c : commands) RunCommand(bin + "/" + c[0], c);
  };

  // What the tools must read besides: the process table once per program for
  // status (launcher, tray), and for check the session's look at every
  // process's environment before the same two.
  const auto statusFloor = [&] {
    loop(statusCommands);
    ReadProcessTable({"comm"});
    ReadProcessTable({"comm"});
  };
  const auto checkFloor = [&] {
    loop(checkCommands);
    ReadProcessTable({"status", "environ"});
    ReadProcessTable({"comm"});
    ReadProcessTable({"comm"});
  };

  std::vector<double> status, statusLoop, statusBare, check, checkLoop, checkBare;
  {
    Server server(TOOLS_BINARY, env);
    long id = 0;
    const std::string first = server.RoundTrip(Call(++id, "zelvoclient_status"));
    std::printf("a status answer here: %s\n\n", first.c_str());
    for (int r = 0; r < rounds; ++r) {
      status.push_back(Timed([&] { server.RoundTrip(Call(++id, "zelvoclient_status")); }));
      statusLoop.push_back(Timed([&] { loop(statusCommands); }));
      statusBare.push_back(Timed(statusFloor));
      check.push_back(Timed([&] { server.RoundTrip(Call(++id, "zelvoclient_check")); }));
      checkLoop.push_back(Timed([&] { loop(checkCommands); }));
      checkBare.push_back(Timed(checkFloor));
    }
  }

  std::vector<double> cold, coldLibrary;
  for (int r = 0; r < std::max(rounds / 4, 10); ++r) {
    cold.push_back(Timed([&] { Server(TOOLS_BINARY, env).RoundTrip(kInitialize); }));
#ifdef LIBRARY_EXAMPLE
    coldLibrary.push_back(Timed([&] { Server(LIBRARY_EXAMPLE, env).RoundTrip(kInitialize); }));
#endif
  }
  fs::remove_all(fakes);

  std::printf(
      "zelvoclient-tools on this machine's /proc (%ld processes), fake commands that answer "
      "at once, %d rounds, medians:\n",
      processes, rounds);
  const auto row = [](const char* what, double tool, double commands, double bare) {
    std::printf(
        "  %s\n    tools/call                          %7.0f us\n"
        "    its 4 commands in a loop            %7.0f us   ratio %.2f\n"
        "    the loop and bare reads of /proc    %7.0f us   ratio %.2f\n",
        what, tool, commands, tool / commands, bare, tool / bare);
  };
  row("zelvoclient_status", Median(status), Median(statusLoop), Median(statusBare));
  row("zelvoclient_check", Median(check), Median(checkLoop), Median(checkBare));
  std::printf("cold start to the initialize reply, %zu starts each, medians:\n", cold.size());
  std::printf("  zelvoclient-tools %8.0f us\n", Median(cold));
  if (!coldLibrary.empty()) {
    std::printf("  example-tools     %8.0f us   (the library alone)   ratio %.3f\n",
                Median(coldLibrary), Median(cold) / Median(coldLibrary));
  }
  return 0;
}
