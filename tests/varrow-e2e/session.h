// The program under test in a session of its own, spoken to as the mesh host
// speaks to it; shared by the end-to-end tests and the benchmark.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "modules/tessaly/cmd/varrow-tools/test_support.h"

extern char** environ;

namespace varrow::e2e {

using json = nlohmann::json;

using varrow::testing::TempDir;

// A "tools/call" request line for tool, with arguments the tools ignore.
inline std::string toolCall(const std::string& tool, int id) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/call"},
              {"params", {{"name", tool}, {"arguments", {{"ignored", true}}}}}}
      .dump();
}

// Calls of both tools, alternating, one line each: the ids 0 to 2 * perTool - 1,
// odd ones for the links.
inline std::string callsOfBothTools(int perTool) {
  std::string requests;
  for (int id = 0; id < 2 * perTool; ++id) {
    if (id > 0) requests += "\n";
    requests += toolCall(id % 2 ? "node-varrow.links" : "node-varrow.resolvers", id);
  }
  return requests;
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A shell script standing in for a program that cannot run here.
inline void writeScript(const std::string& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

inline std::string readFile(const std::string& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// The program in a session of its own: requests in, reply lines out, its
// error output into a file.
class Session {
 public:
  // argv[0] is looked up on PATH; env entries are added to this process's.
  Session(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
          const char* input = nullptr) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("no pipe for the session");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input) {
      posix_spawn_file_actions_addopen(&actions, 0, input, O_RDONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    for (const auto& entry : env) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(environment, [&](const std::string& e) { return e.starts_with(name); });
      environment.push_back(entry);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    // A program that is gone must fail the test, not end this process by
    // SIGPIPE at the next send. A handler that does nothing, unlike an
    // ignored signal, does not pass to the program it starts.
    struct sigaction quiet {};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    ::sigaction(SIGPIPE, &quiet, nullptr);
    const int spawned = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    started_ = spawned == 0;
    if (!started_) pid_ = -1;
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Session() {
    closeInput();
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0) wait();
  }

  void send(const std::string& line) {
    const std::string data = line + "\n";
    for (std::size_t sent = 0; sent < data.size();) {
      const ssize_t n = ::write(input_, data.data() + sent, data.size() - sent);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  // The next reply line; empty at the end of the output or after a minute
  // without one, so that a fault shows as a failure, not a hung test.
  std::string readLine() {
    while (true) {
      const auto newline = buffered_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffered_.substr(0, newline);
        buffered_.erase(0, newline + 1);
        return line;
      }
      pollfd fd{output_, POLLIN, 0};
      if (::poll(&fd, 1, 60000) <= 0) return "";
      char chunk[65536];
      const ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The text of the tool call's reply, with whether it is an error result.
  std::pair<std::string, bool> call(const std::string& tool, int id = 1) {
    send(toolCall(tool, id));
    return resultOf(readLine());
  }

  // A tool call's reply line as its text and whether it is an error result; the
  // line itself, marked as an error, when it is no tool result.
  static std::pair<std::string, bool> resultOf(const std::string& line) {
    const json reply = json::parse(line, nullptr, false);
    if (reply.is_discarded() || !reply.contains("result")) return {"no tool result: " + line, true};
    return {reply["result"]["content"][0]["text"].get<std::string>(),
            reply["result"].value("isError", false)};
  }

  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // The exit status once the program has ended; 127 when it never started.
  int wait() {
    closeInput();
    if (!started_) return 127;
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string errors() const { return readFile(dir_ / "stderr"); }

  // The most memory the running program has held resident so far, in bytes;
  // 0 when it cannot be read.
  long peakResidentBytes() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6)) * 1024;
    }
    return 0;
  }

 private:
  TempDir dir_;
  bool started_ = false;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffered_;
};

}  // namespace varrow::e2e
