#include "served.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "stdio/channel.h"

namespace stdio::testing {

Served::Served(std::vector<Tool> tools, std::string name, serveSettings settings) {
  if (pipe2(in_, O_CLOEXEC) != 0 || pipe2(out_, O_CLOEXEC) != 0) std::abort();
  drain_ = std::thread([this] {
    char buf[65536];
    for (ssize_t n; (n = read(out_[0], buf, sizeof buf)) > 0;) {
      std::lock_guard lock(mu_);
      pending_.append(buf, static_cast<std::size_t>(n));
      more_.notify_all();
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    more_.notify_all();
  });
  serve_ = std::thread([this, tools = std::move(tools), name = std::move(name), settings] {
    result_ = serveOn(name, tools, in_[0], out_[1], settings);
  });
}

Served::~Served() {
  if (!finished_) Finish();
  close(in_[0]);
  close(out_[0]);
}

void Served::Send(std::string_view bytes) {
  while (!bytes.empty()) {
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
  const bool found = more_.wait_for(lock, std::chrono::seconds(60), [&] {
    return ended_ || pending_.find('\n') != std::string::npos;
  });
  const std::size_t lf = pending_.find('\n');
  if (!found || lf == std::string::npos) {
    ADD_FAILURE() << "no reply line; pending output: " << pending_;
    return "";
  }
  std::string line = pending_.substr(0, lf);
  pending_.erase(0, lf + 1);
  return line;
}

void Served::WaitUntilServing() {
  SendLine(R"({"id":"serving","method":"ping"})");
  EXPECT_EQ(Line(), R"({"id":"serving","jsonrpc":"2.0","result":{}})");
}

std::vector<std::string> Served::Finish() {
  finished_ = true;
  close(in_[1]);
  serve_.join();
  waitForTasks(*currentChannel());
  close(out_[1]);
  drain_.join();
  std::vector<std::string> lines;
  for (std::size_t lf; (lf = pending_.find('\n')) != std::string::npos;) {
    lines.push_back(pending_.substr(0, lf));
    pending_.erase(0, lf + 1);
  }
  EXPECT_EQ(pending_, "") << "output after the last line end";
  return lines;
}

std::vector<std::string> Exchange(const std::vector<Tool>& tools,
                                  const std::vector<std::string>& lines, std::string name) {
  Served served(tools, std::move(name));
  for (const std::string& line : lines) served.SendLine(line);
  return served.Finish();
}

}  // namespace stdio::testing
