// The servers the benchmark measures side by side, and what a host says to
// each: the request lines and the start of a session.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/server.h"

namespace bench {

struct Server {
  std::string label;
  std::vector<std::string> argv;
  // The floor answers every line, notifications too, and knows no tools.
  bool speaksProtocol = true;
  bool hasSleep = false;  // offers a tool "sleep" that takes 1 s
};

// A session of a server, driven on its pipes.
using Session = meshtest::Server;

// Starts a session of the server as a host starts it; its standard error is
// the benchmark's.
Session Start(const Server& server);

// Request lines, each with its LF.
std::string Initialize();
std::string Ping(long id);
std::string Call(long id, std::string_view tool);
std::string List(long id);

// Starts a session as a host does: initialize, its reply, then the
// initialized notification (which the floor would answer, so it gets none).
void Handshake(Session& session, const Server& server);

// Which of hello and sleep the server lists; throws meshtest::ServerFailure
// when it lists no hello.
void Discover(Server& server);

}  // namespace bench
