/*
 * Runs a tool server on a thread of the test process, with a pipe for its input and one for its
 * output. A second thread drains the output into pending_ under mu_, where Line waits for the next
 * whole line. Finish ends the session and returns the lines not yet taken; Exchange does a whole
 * session in one call.
 */
#include "served.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "stdio/channel.h"

namespace meshtest {

Served::Served(std::vector<stdio::Tool> tools, std::string name, stdio::serveSettings settings) {
  if (pipe2(in_, O_CLOEXEC) != 0 || pipe2(out_, O_CLOEXEC) != 0) std::abort();
  // Draining all the time keeps the server from blocking on a full pipe while a test is still
  // sending.
  drain_ = std::thread([this] {
    char buf[65536];
    for (ssize_t n; (n = read(out_[0], buf, sizeof buf)) > 0;) {
      std::lock_guard lock(mu_);
      pending_.append(std::string_view(buf, static_cast<std::size_t>(n)));
      more_.notify_all();
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    more_.notify_all();
  });
  serve_ = std::thread([this, tools = std::move(tools), name = std::move(name), settings] {
    result_ = stdio::serveOn(name, tools, in_[0], out_[1], settings);
  });
}

Served::~Served() {
  if (!finished_) Finish();
  close(in_[0]);
  close(out_[0]);
}

void Served::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // A pipe may take only part of the bytes, so the loop goes on with the rest.
    const ssize_t n = write(in_[1], bytes.data(), bytes.size());
    if (n <= 0) {
      ADD_FAILURE() << "the session's input cannot be written";
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string Served::Line() {
  std::unique_lock lock(mu_);
  std::optional<std::string> line;
  // The predicate itself takes the line, under the lock; the wait also stops when the output has
  // ended.
  more_.wait_for(lock, std::chrono::seconds(60),
                 [&] { return (line = pending_.take()) || ended_; });
  if (!line) {
    ADD_FAILURE() << "no reply line; pending output: " << pending_.rest();
    return "";
  }
  return *line;
}

void Served::WaitUntilServing() {
  SendLine(R"({"id":"serving","method":"ping"})");
  EXPECT_EQ(Line(), R"({"id":"serving","jsonrpc":"2.0","result":{}})");
}

std::vector<std::string> Served::Finish() {
  finished_ = true;
  // The order matters: closing the input lets serving end, the tasks may still write replies until
  // waitForTasks returns, and only closing the output's write end lets the draining thread see the
  // end. After its join, pending_ needs no lock.
  close(in_[1]);
  serve_.join();
  stdio::waitForTasks();
  close(out_[1]);
  drain_.join();
  std::vector<std::string> lines;
  while (std::optional<std::string> line = pending_.take()) lines.push_back(*line);
  EXPECT_EQ(pending_.rest(), "") << "output after the last line end";
  return lines;
}

std::vector<std::string> Exchange(const std::vector<stdio::Tool>& tools,
                                  const std::vector<std::string>& lines, std::string name) {
  Served served(tools, std::move(name));
  for (const std::string& line : lines) served.SendLine(line);
  return served.Finish();
}

}  // namespace meshtest
