// The command line of zelvoclient-tools and the tool table it serves, from
// outside the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs the program with the arguments and input, environment cleared but for
// PATH, and collects both outputs.
Ran run(const std::vector<std::string>& args, const std::string& input) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> argv = {TOOLS_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  char path[] = "PATH=/usr/bin:/bin";
  char* env[] = {path, nullptr};
  // The program may stop reading before its input is written: the writer here
  // takes EPIPE, while the program keeps SIGPIPE's default.
  std::signal(SIGPIPE, SIG_IGN);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipe);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, TOOLS_BINARY, &fa, &attr, cargv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  Ran r;
  const auto drain = [](int fd, std::string& into) {
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) into.append(buf, n);
    close(fd);
  };
  std::thread outReader(drain, out[0], std::ref(r.out));
  std::thread errReader(drain, err[0], std::ref(r.err));
  for (std::size_t done = 0; spawned == 0 && done < input.size();) {
    const ssize_t n = write(in[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += n;
  }
  close(in[1]);
  outReader.join();
  errReader.join();
  int status = 0;
  if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    r.status = WEXITSTATUS(status);
  }
  return r;
}

TEST(Program, AnyOtherCommandLineGetsTheUsage) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"split-dns", "split-dns"}, {"split-dns", "--verbose"}, {""}}) {
    const Ran r = run(args, "");
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.err, "usage: zelvoclient-tools [split-dns]\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(Program, ListsTheThreeToolsInOrder) {
  const Ran r = run({}, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                        "\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      r.out,
      R"j({"id":1,"jsonrpc":"2.0","result":{"tools":[)j"
      R"j({"description":"The VPN client: the installed version and whether it came from outside the official repositories, the vendor's service (active, enabled), whether the tray and its launcher run (pid, since, scope or unit), what starts the tray at login, and whether a tunnel is up (a count; never a name, an address, a gateway or a profile). (r)","inputSchema":{"properties":{},"type":"object"},"name":"zelvoclient_status"},)j"
      R"j({"description":"End the tray and its launcher (asked first, then forced after 5 s) and start the launcher again in the operator's desktop session, under the account's service manager. The tunnel is the service's and is not touched. Needs someone logged in to the desktop. (a)","inputSchema":{"properties":{},"type":"object"},"name":"zelvoclient_restart"},)j"
      R"j({"description":"Check what the module promises and relies on: the package is installed (by hand: it is outside the official repositories); the service runs and is enabled; the tray has exactly one start (the vendor's XDG autostart entry, which the session's dex runs; no window-manager exec); and the tray and its launcher run once in a desktop session. Being connected is not checked. (r)","inputSchema":{"properties":{},"type":"object"},"name":"zelvoclient_check"})j"
      R"j(]}})j"
      "\n");
}

TEST(Program, AFailedReadingEndsWithTheErrorAndStatusOne) {
  const Ran r = run({}, std::string(17 << 20, 'x') + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
}

}  // namespace
