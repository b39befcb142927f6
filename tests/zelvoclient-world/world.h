// Runs zelvoclient-tools over its standard input and output in a world of its
// own (world.sh, in fresh process, mount, network and cgroup namespaces) and
// gives back what it answered and what the world's fakes recorded.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace meshtest {

struct WorldReply {
  std::string text;  // the tool's answer text, or the error text
  bool isError = false;
};

struct WorldOutcome {
  std::map<long, WorldReply> replies;  // by request id
  std::vector<std::string> lines;      // the reply lines as written
  std::string log;                     // what systemctl and systemd-run were asked
  std::string stderrText;
  int status = -1;  // the server's exit status
  // "launcher 12", "tray 13", "i3 5": the world's processes in start order.
  std::vector<std::string> pids;

  // The answer to request id with what differs from run to run put as names:
  // pids as "{launcher1}", "{tray2}", "{i3}" (numbered by start order for the
  // client's programs), start times as "{since}" once they are seen to be
  // RFC 3339 in whole seconds.
  std::string answer(long id) const;
};

// Why no world can be made here, or empty when one can.
std::string worldUnavailable();

// Builds the world from setup (shell code in world.sh's functions), sends the
// requests one after the other (or all at once), and waits for the server.
WorldOutcome serveWorld(const std::string& setup, const std::vector<std::string>& requests,
                        bool atOnce = false);

}  // namespace meshtest
