/* The floor of the tool-server benchmark: reads its input and answers every
 * line with one fixed reply, in one write per reply. Nothing a JSON-RPC server
 * does can be cheaper, so its figures bound what the library can reach. */
#include <errno.h>
#include <string.h>
#include <unistd.h>

static const char reply[] = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n";

static int write_all(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(STDOUT_FILENO, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

int main(void) {
  static char buf[1 << 16];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0;
    for (char *p = buf, *end = buf + n; (p = memchr(p, '\n', (size_t)(end - p))) != NULL; ++p) {
      if (write_all(reply, sizeof reply - 1) != 0) return 1;
    }
  }
}
