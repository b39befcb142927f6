// The fake resolver node as a program, for tests that run the real adapter:
//   fake-resolver [--silent] [--refuse VERB TEXT-FILE] SOCKET RECORD [ID CONTENT-FILE]
// serves on SOCKET, appends each request line to RECORD and, given an id and
// a file, offers that file's text as a displaced write. --silent accepts every
// connection and never answers; --refuse answers VERB with the text of
// TEXT-FILE as its error. It serves until SIGTERM or SIGINT.
#include <signal.h>

#include <iostream>
#include <string_view>
#include <vector>

#include "support/fake_resolver.h"
#include "support/files.h"

int main(int argc, char** argv) {
  bool silent = false;
  std::vector<std::pair<std::string, std::string>> refusals;
  std::vector<const char*> operands;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--silent") {
      silent = true;
    } else if (arg == "--refuse" && i + 2 < argc) {
      refusals.emplace_back(argv[i + 1], meshtest::readFile(argv[i + 2]));
      i += 2;
    } else {
      operands.push_back(argv[i]);
    }
  }
  if (operands.size() != 2 && operands.size() != 4) {
    std::cerr << "usage: fake-resolver [--silent] [--refuse VERB TEXT-FILE] SOCKET RECORD "
                 "[ID CONTENT-FILE]\n";
    return 2;
  }
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  meshtest::FakeResolver node(operands[0], operands[1]);
  if (operands.size() == 4) node.offer(operands[2], meshtest::readFile(operands[3]));
  for (auto& [verb, text] : refusals) node.refuse(verb, std::move(text));
  if (silent) node.goSilent();
  int signal = 0;
  sigwait(&stops, &signal);
  return 0;
}
