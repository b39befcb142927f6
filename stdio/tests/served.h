// A session served in this process on pipes, for tests: lines go in, reply
// lines come out.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "stdio/session.h"
#include "stdio/toolserver.h"
#include "support/line_buffer.h"

namespace meshtest {

class Served {
 public:
  explicit Served(std::vector<stdio::Tool> tools, std::string name = "",
                  stdio::serveSettings settings = {});
  ~Served();

  // Writes raw bytes to the session's input.
  void Send(std::string_view bytes);
  // Writes one line (an LF is added).
  void SendLine(std::string_view line) { Send(std::string(line) + "\n"); }
  // The next reply line, without its LF; fails the test after 60 s.
  std::string Line();
  // Sends a ping and takes its reply, so that the session is surely current.
  void WaitUntilServing();

  // Ends the input, waits for the session and every task it started, and
  // returns the reply lines not yet taken.
  std::vector<std::string> Finish();
  // What ServeOn returned; valid after Finish.
  const stdio::Error& Result() const { return result_; }

 private:
  int in_[2];
  int out_[2];
  std::thread serve_;
  std::thread drain_;  // reads the output as it comes, so that no write waits
  stdio::Error result_;
  std::mutex mu_;  // guards pending_ and ended_
  std::condition_variable more_;
  LineBuffer pending_;  // output read but not yet taken as lines
  bool ended_ = false;  // the output has ended
  bool finished_ = false;
};

// Serves lines (each followed by LF) to tools under name until the input
// ends, and returns every reply line.
std::vector<std::string> Exchange(const std::vector<stdio::Tool>& tools,
                                  const std::vector<std::string>& lines, std::string name = "");

}  // namespace meshtest
