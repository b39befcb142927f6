// The fake resolver node as a program, for tests that run the real adapter:
//   fake-resolver SOCKET RECORD [ID CONTENT-FILE]
// serves on SOCKET, appends each request line to RECORD and, given an id and
// a file, offers that file's text as a displaced write. It serves until
// SIGTERM or SIGINT.
#include <signal.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/fake-resolver/fake_resolver.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::cerr << "usage: fake-resolver SOCKET RECORD [ID CONTENT-FILE]\n";
    return 2;
  }
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  fakeresolver::FakeResolver node(argv[1], argv[2]);
  if (argc == 5) {
    std::ostringstream content;
    content << std::ifstream(argv[4]).rdbuf();
    node.offer(argv[3], content.str());
  }
  int signal = 0;
  sigwait(&stops, &signal);
  return 0;
}
