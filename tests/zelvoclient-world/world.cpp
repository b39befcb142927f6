#include "tests/zelvoclient-world/world.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace world {

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs argv with the extra environment entries and gives its exit status.
int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) entries.emplace_back(*e);
  entries.insert(entries.end(), env.begin(), env.end());
  std::vector<char*> cargv, cenv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& e : entries) cenv.push_back(const_cast<char*>(e.c_str()));
  cargv.push_back(nullptr);
  cenv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, cargv[0], nullptr, nullptr, cargv.data(), cenv.data()) != 0) return 127;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A new directory named after pattern, whose last six characters are XXXXXX.
fs::path madeTempDir(std::string pattern) {
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a directory " + pattern + ": " + std::strerror(errno));
  }
  return pattern;
}

const std::vector<std::string> kUnshare = {"unshare", "--pid", "--fork",  "--mount-proc",
                                           "--mount", "--net", "--cgroup"};

// The pacman root holding zelvoclient-vpn 3.2.1-1, made once per build tree
// by the real makepkg and pacman; concurrent tests race to rename theirs
// into place and the losers drop their copy.
std::string packageRoot() {
  const fs::path root = fs::path(WORLD_BUILD_DIR) / "pkgroot";
  if (fs::exists(root / "var/lib/pacman/local")) return root;
  const fs::path tmp = madeTempDir(WORLD_BUILD_DIR "/pkgroot-XXXXXX");
  const int status =
      spawn({"bash", PACMAN_ROOT_SCRIPT, tmp / "root", "zelvoclient-vpn", "3.2.1-1"}, {});
  std::error_code ec;
  if (status == 0) fs::rename(tmp / "root", root, ec);
  fs::remove_all(tmp, ec);
  if (!fs::exists(root / "var/lib/pacman/local")) {
    throw std::runtime_error("the throwaway package could not be made");
  }
  return root;
}

}  // namespace

std::string Unavailable() {
  std::vector<std::string> probe = kUnshare;
  probe.insert(probe.end(),
               {"sh", "-c", "mount -t tmpfs tmpfs /opt && ip link show lo >/dev/null"});
  if (spawn(probe, {}) != 0) {
    return "no namespace world here: unshare of process, mount, network and cgroup namespaces "
           "(as root, with ip) failed";
  }
  return "";
}

std::string Call(long id, const std::string& tool) {
  return nlohmann::json{
      {"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}}}}
      .dump();
}

std::vector<std::string> Calls(const std::vector<std::string>& tools) {
  std::vector<std::string> lines;
  for (const std::string& t : tools) lines.push_back(Call(static_cast<long>(lines.size()) + 1, t));
  return lines;
}

Outcome Serve(const std::string& setup, const std::vector<std::string>& requests, bool atOnce) {
  const fs::path out = madeTempDir("/tmp/zelvoclient-world-XXXXXX");
  std::string input;
  for (const std::string& r : requests) input += (input.empty() ? "" : "\n") + r;

  std::vector<std::string> argv = kUnshare;
  argv.insert(argv.end(), {"bash", WORLD_SCRIPT, out});
  std::vector<std::string> env = {std::string("TOOLS=") + TOOLS_BINARY, "PKGROOT=" + packageRoot(),
                                  "WORLD_SETUP=" + setup, "WORLD_INPUT=" + input};
  if (atOnce) env.push_back("WORLD_AT_ONCE=1");
  const int worldStatus = spawn(argv, env);

  Outcome o;
  o.lines = linesOf(readFile(out / "replies"));
  o.log = readFile(out / "log");
  o.stderrText = readFile(out / "stderr");
  o.pids = linesOf(readFile(out / "pids"));
  const std::string status = readFile(out / "status");
  o.status = status.empty() ? -1 : std::stoi(status);
  if (worldStatus != 0)
    o.stderrText += "\n(the world itself exited " + std::to_string(worldStatus) + ")";
  for (const std::string& line : o.lines) {
    const auto reply = nlohmann::json::parse(line, nullptr, false);
    if (!reply.is_object() || !reply.contains("id") || !reply["id"].is_number()) continue;
    Reply r;
    if (reply.contains("result") && reply["result"].contains("content")) {
      r.text = reply["result"]["content"][0]["text"];
      r.isError = reply["result"].value("isError", false);
    }
    o.replies[reply["id"].get<long>()] = r;
  }
  std::error_code ec;
  fs::remove_all(out, ec);
  return o;
}

std::string Outcome::answer(long id) const {
  const auto it = replies.find(id);
  if (it == replies.end()) return "(no reply to " + std::to_string(id) + ")";
  if (it->second.isError) return "error: " + it->second.text;

  std::map<long, std::string> names;
  std::map<std::string, int> counts;
  for (const std::string& line : pids) {
    std::istringstream in(line);
    std::string role;
    long pid = 0;
    in >> role >> pid;
    const bool numbered = role == "launcher" || role == "tray";
    names[pid] = "{" + role + (numbered ? std::to_string(++counts[role]) : "") + "}";
  }
  const auto name = [&](long pid) {
    const auto n = names.find(pid);
    return n == names.end() ? std::to_string(pid) : n->second;
  };
  const std::regex since(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  const std::regex foundIn(R"(^(process \S+ \(pid )(\d+)\)$)");

  std::function<void(nlohmann::ordered_json&)> walk = [&](nlohmann::ordered_json& j) {
    if (j.is_array()) {
      for (auto& e : j) walk(e);
      return;
    }
    if (!j.is_object()) return;
    for (auto& [key, value] : j.items()) {
      if (key == "pid" && value.is_number()) value = name(value.get<long>());
      if ((key == "ended" || key == "killed") && value.is_array()) {
        for (auto& p : value) p = name(p.get<long>());
      }
      if (key == "since" && value.is_string() &&
          std::regex_match(value.get<std::string>(), since)) {
        value = "{since}";
      }
      std::smatch m;
      const std::string text = value.is_string() ? value.get<std::string>() : "";
      if (key == "found_in" && std::regex_match(text, m, foundIn)) {
        value = m[1].str() + name(std::stol(m[2].str())) + ")";
      }
      walk(value);
    }
  };
  auto answer = nlohmann::ordered_json::parse(it->second.text, nullptr, false);
  if (answer.is_discarded()) return it->second.text;
  walk(answer);
  return answer.dump();
}

}  // namespace world
