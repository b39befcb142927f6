/*
 * Spawns a command, drains its two output pipes until both close, then reaps it; the output and
 * the exit status are discarded.
 */
#include "support/baseline.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace bench {

void bareRun(const std::vector<std::string>& argv) {
  int out[2];
  int err[2];
  // O_CLOEXEC keeps these descriptors out of the started program, which holds only the copies made
  // on 1 and 2.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int failed = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(err[1]);
  if (failed != 0) {
    std::fprintf(stderr, "bench: cannot start %s\n", args[0]);
    std::abort();
  }
  // The parent's write ends had to be closed first, or the reads below would never see the end of
  // the output.
  pollfd streams[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  char buffer[65536];
  for (int open = 2; open > 0;) {
    ::poll(streams, 2, -1);
    for (pollfd& stream : streams) {
      if (stream.fd >= 0 && stream.revents != 0 && ::read(stream.fd, buffer, sizeof buffer) <= 0) {
        ::close(stream.fd);
        // poll ignores negative descriptors, so -1 retires this stream while the other is still
        // drained. Serving both in one loop keeps the child from blocking on a full pipe.
        stream.fd = -1;
        --open;
      }
    }
  }
  ::waitpid(pid, nullptr, 0);
}

}  // namespace bench
