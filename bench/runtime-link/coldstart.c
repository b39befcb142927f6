/* Cold start of tool servers, measured side by side: each round starts every
 * program once, in turn, as the mesh host does (initialize, its reply, end of
 * input, exit), so that a change of the machine's load falls on all of them
 * alike. Prints, per program, the median and 90th percentile of the time to
 * the initialize reply and to the exit, and their ratio to the first program.
 *   coldstart ROUNDS LABEL=PROGRAM...
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static const char kInitialize[] =
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
    "\"2025-03-26\",\"capabilities\":{},\"clientInfo\":{\"name\":\"coldstart\",\"version\":\"1\"}}}"
    "\n";

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

static void Die(const char* what) {
  perror(what);
  exit(1);
}

/* One session; the two times in microseconds from the spawn. */
static void Session(const char* program, double* reply, double* exited) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) Die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {(char*)program, NULL};
  double start = Now();
  pid_t pid;
  if (posix_spawn(&pid, program, &actions, NULL, argv, environ) != 0) Die(program);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (write(in[1], kInitialize, sizeof kInitialize - 1) != (ssize_t)(sizeof kInitialize - 1))
    Die("write");
  char buffer[4096];
  int got_line = 0;
  for (;;) {
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0) Die("read");
    if (n == 0) break;
    if (!got_line && memchr(buffer, '\n', (size_t)n)) {
      *reply = Now() - start;
      got_line = 1;
      close(in[1]);
    }
  }
  int status;
  if (waitpid(pid, &status, 0) != pid) Die("waitpid");
  *exited = Now() - start;
  close(out[0]);
  if (!got_line || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "coldstart: %s gave no reply or did not exit 0\n", program);
    exit(1);
  }
}

static int Compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double Quantile(double* samples, int n, double q) {
  qsort(samples, (size_t)n, sizeof *samples, Compare);
  return samples[(int)(q * (n - 1))];
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: coldstart ROUNDS LABEL=PROGRAM...\n");
    return 2;
  }
  int rounds = atoi(argv[1]);
  int programs = argc - 2;
  double* reply = calloc((size_t)(rounds * programs), sizeof(double));
  double* exited = calloc((size_t)(rounds * programs), sizeof(double));
  for (int r = 0; r < rounds; ++r)
    for (int p = 0; p < programs; ++p) {
      const char* program = strchr(argv[2 + p], '=') + 1;
      Session(program, &reply[p * rounds + r], &exited[p * rounds + r]);
    }
  double first_reply = 0, first_exit = 0;
  printf("%-28s %10s %10s %10s %10s %8s %8s\n", "program (µs)", "reply p50", "reply p90",
         "exit p50", "exit p90", "reply x", "exit x");
  for (int p = 0; p < programs; ++p) {
    double r50 = Quantile(&reply[p * rounds], rounds, 0.5);
    double r90 = Quantile(&reply[p * rounds], rounds, 0.9);
    double e50 = Quantile(&exited[p * rounds], rounds, 0.5);
    double e90 = Quantile(&exited[p * rounds], rounds, 0.9);
    if (p == 0) first_reply = r50, first_exit = e50;
    printf("%-28.*s %10.0f %10.0f %10.0f %10.0f %8.2f %8.2f\n",
           (int)(strchr(argv[2 + p], '=') - argv[2 + p]), argv[2 + p], r50, r90, e50, e90,
           r50 / first_reply, e50 / first_exit);
  }
  return 0;
}
