/*
 * Runs a script inside fresh namespaces and turns the files it leaves behind into replies keyed by
 * request id. worldUnavailable probes with the same unshare command that serveWorld uses, so a
 * caller can learn beforehand whether a world can be made. serveWorld hands the script its work
 * through environment variables and reads the results back from a temporary directory.
 * WorldOutcome::answer then replaces pids and times, which differ from run to run, with stable
 * names.
 */
#include "world.h"

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "support/files.h"
#include "support/server.h"
#include "support/temp_dir.h"

namespace meshtest {

namespace fs = std::filesystem;

namespace {

// --fork makes the command a child of unshare, since only children enter the new pid namespace;
// --mount-proc gives them a /proc that matches it.
const std::vector<std::string> kUnshare = {"unshare", "--pid", "--fork",  "--mount-proc",
                                           "--mount", "--net", "--cgroup"};

// The pacman root holding zelvoclient-vpn 3.2.1-1, made once per build tree
// by the real makepkg and pacman; concurrent tests race to rename theirs
// into place and the losers drop their copy.
std::string packageRoot() {
  const fs::path root = fs::path(WORLD_BUILD_DIR) / "pkgroot";
  if (fs::exists(root / "var/lib/pacman/local")) return root;
  // Built under the same directory as the final root, because rename cannot cross filesystems.
  const TempDir tmp(WORLD_BUILD_DIR);
  const Ran made = run({"bash", PACMAN_ROOT_SCRIPT, tmp / "root", "zelvoclient-vpn", "3.2.1-1"});
  std::error_code ec;
  // Renaming onto a root that another test has already filled fails. The error goes to ec instead
  // of throwing, and the check below accepts whichever root is there.
  if (made.status == 0) fs::rename(tmp / "root", root, ec);
  if (!fs::exists(root / "var/lib/pacman/local")) {
    throw std::runtime_error("the throwaway package could not be made: " + made.err);
  }
  return root;
}

}  // namespace

std::string worldUnavailable() {
  std::vector<std::string> probe = kUnshare;
  // The trial mount lands in the probe's own mount namespace, so the host's /opt is not covered.
  probe.insert(probe.end(),
               {"sh", "-c", "mount -t tmpfs tmpfs /opt && ip link show lo >/dev/null"});
  if (run(probe).status != 0) {
    return "no namespace world here: unshare of process, mount, network and cgroup namespaces "
           "(as root, with ip) failed";
  }
  return "";
}

WorldOutcome serveWorld(const std::string& setup, const std::vector<std::string>& requests,
                        bool atOnce) {
  const TempDir outDir;
  const fs::path out = outDir.path();
  std::string input;
  for (const std::string& r : requests) input += (input.empty() ? "" : "\n") + r;

  std::vector<std::string> argv = kUnshare;
  argv.insert(argv.end(), {"bash", WORLD_SCRIPT, out});
  std::vector<std::string> env = {std::string("TOOLS=") + TOOLS_BINARY, "PKGROOT=" + packageRoot(),
                                  "WORLD_SETUP=" + setup, "WORLD_INPUT=" + input};
  if (atOnce) env.push_back("WORLD_AT_ONCE=1");
  const Ran world = run(argv, "", {.env = env});

  WorldOutcome o;
  o.lines = readLines(out / "replies");
  o.log = readFile(out / "log");
  o.stderrText = readFile(out / "stderr");
  o.pids = readLines(out / "pids");
  const std::string status = readFile(out / "status");
  // An empty status gives -1, which no exit status can be; text that does not begin with a number
  // makes stoi throw.
  o.status = status.empty() ? -1 : std::stoi(status);
  if (world.status != 0) {
    o.stderrText +=
        "\n(the world itself exited " + std::to_string(world.status) + ": " + world.err + ")";
  }
  for (const std::string& line : o.lines) {
    // A line that does not parse gives a discarded value, not an exception; it is skipped here but
    // stays in o.lines.
    const auto reply = nlohmann::json::parse(line, nullptr, false);
    if (!reply.is_object() || !reply.contains("id") || !reply["id"].is_number()) continue;
    WorldReply r;
    if (reply.contains("result") && reply["result"].contains("content")) {
      r.text = reply["result"]["content"][0]["text"];
      r.isError = reply["result"].value("isError", false);
    }
    // A repeated id keeps the last reply. One without result content is stored with empty text.
    o.replies[reply["id"].get<long>()] = r;
  }
  return o;
}

std::string WorldOutcome::answer(long id) const {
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
    // Numbers follow the order of the pids lines: "launcher 40", "tray 41", "tray 57" become
    // {launcher1}, {tray1}, {tray2}. Other roles get no number.
    names[pid] = "{" + role + (numbered ? std::to_string(++counts[role]) : "") + "}";
  }
  const auto name = [&](long pid) {
    const auto n = names.find(pid);
    // An unlisted pid stays as its digits, so an unexpected process shows up in the comparison.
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
      // m points into this string, so it must be a named local that outlives the match.
      const std::string text = value.is_string() ? value.get<std::string>() : "";
      if (key == "found_in" && std::regex_match(text, m, foundIn)) {
        // With pid 41 as {tray1}, "process x (pid 41)" becomes "process x (pid {tray1})".
        value = m[1].str() + name(std::stol(m[2].str())) + ")";
      }
      walk(value);
    }
  };
  // ordered_json keeps the keys in the order the reply had them; text that is not JSON is returned
  // unchanged.
  auto answer = nlohmann::ordered_json::parse(it->second.text, nullptr, false);
  if (answer.is_discarded()) return it->second.text;
  walk(answer);
  return answer.dump();
}

}  // namespace meshtest
