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
  bool hasHello = false;  // offers a tool "hello" that answers at once
  bool hasSleep = false;  // offers a tool "sleep" that takes 1 s
};

// Whether the server answers a call of hello as a call: the floor answers
// every line alike, a tool server only when it offers the tool.
inline bool AnswersHello(const Server& server) { return !server.speaksProtocol || server.hasHello; }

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

// Which of hello and sleep the server lists. A server without hello (a
// deliverable, whose tools run commands) is measured on every figure that
// needs no call: the call figures leave it out with a note.
void Discover(Server& server);

}  // namespace bench
