/*
 * Runs a small server in one background thread while the test changes and reads its state through
 * the public methods. serve() accepts a connection and hands it to answer(), which reads up to a
 * line feed and sends back what reply() makes of it. One mutex guards the shared state, so a
 * change applies from the next request that takes the lock. Destruction wakes the thread through
 * an eventfd and joins it before closing the descriptors.
 */
#include "support/fake_resolver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace meshtest {
namespace {

using nlohmann::json;

// Items that are not strings are skipped; a missing key or a value that is not an array gives an
// empty list.
std::vector<std::string> texts(const json& args, const char* key) {
  std::vector<std::string> list;
  if (args.contains(key) && args[key].is_array()) {
    for (const auto& item : args[key]) {
      if (item.is_string()) list.push_back(item.get<std::string>());
    }
  }
  return list;
}

std::string text(const json& args, const char* key) {
  return args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : "";
}

}  // namespace

FakeResolver::FakeResolver(std::string socketPath, std::string recordTo)
    : path_(std::move(socketPath)), recordTo_(std::move(recordTo)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for its terminating NUL, which the zeroed address supplies: with
  // Linux's 108 bytes, 107 is the longest that fits.
  if (path_.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, path_.data(), path_.size());
  ::unlink(path_.c_str());
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0) {
    throw std::runtime_error("cannot listen on " + path_ + ": " + std::strerror(errno));
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, since serve() uses both descriptors at once.
  server_ = std::thread([this] { serve(); });
}

FakeResolver::~FakeResolver() {
  // An eventfd takes an eight-byte count, and a count above zero makes it readable, which ends the
  // poll in serve(). After the join no other thread uses the descriptors or held_, so no lock is
  // needed.
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  server_.join();
  for (int fd : held_) ::close(fd);
  ::close(listener_);
  ::close(wake_);
  ::unlink(path_.c_str());
}

void FakeResolver::serve() {
  for (;;) {
    pollfd watched[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) continue;
    // Looked at before the listener, so a stop wins over connections still waiting.
    if (watched[1].revents) return;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::unique_lock lock(mutex_);
    if (silent_) {
      // Kept open so that the client waits for a reply instead of seeing the connection close.
      held_.push_back(connection);
      continue;
    }
    // reply() takes the same mutex, which is not recursive, so holding it across answer() would
    // deadlock.
    lock.unlock();
    answer(connection);
    ::close(connection);
  }
}

void FakeResolver::answer(int connection) {
  std::string line;
  char buffer[4096];
  for (;;) {
    pollfd readable{connection, POLLIN, 0};
    // The five seconds start again with each piece received. Connections are served one at a time,
    // so a stalled client delays the others, and the destructor's join, by that long.
    if (::poll(&readable, 1, 5000) <= 0) return;
    const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    line.append(buffer, static_cast<std::size_t>(got));
    if (const auto end = line.find('\n'); end != std::string::npos) {
      line.resize(end);
      break;
    }
  }
  const std::string out = reply(line) + "\n";
  (void)!::send(connection, out.data(), out.size(), MSG_NOSIGNAL);
}

// The order decides what wins. The request is recorded first, a fixed answer then replaces
// everything else, even for text that is not JSON, and a refusal comes before the verb runs, so a
// refused "route" changes no routes.
std::string FakeResolver::reply(const std::string& request) {
  std::lock_guard lock(mutex_);
  if (recording_) requests_.push_back(request);
  if (!recordTo_.empty()) std::ofstream(recordTo_, std::ios::app) << request << '\n';
  if (fixedAnswer_) return *fixedAnswer_;

  // The false makes a syntax error give a discarded value instead of an exception. That value is
  // not an object, so the verb becomes empty.
  const json parsed = json::parse(request, nullptr, false);
  const std::string verb = parsed.is_object() ? text(parsed, "verb") : "";
  const json args = parsed.is_object() && parsed.contains("args") && parsed["args"].is_object()
                        ? parsed["args"]
                        : json::object();
  if (const auto refusal = refusals_.find(verb); refusal != refusals_.end()) {
    return json{{"error", refusal->second}}.dump();
  }
  // Stays null for "route" and "unroute", which are answered with {"result":null}.
  json result;
  if (verb == "routes") {
    json links = json::array();
    for (const auto& route : routes_) {
      links.push_back(
          {{"link", route.link}, {"servers", route.servers}, {"domains", route.domains}});
    }
    result = {{"links", links}};
  } else if (verb == "route") {
    Route route{text(args, "link"), texts(args, "servers"), texts(args, "domains")};
    std::erase_if(routes_, [&](const Route& held) { return held.link == route.link; });
    routes_.push_back(std::move(route));
    // Without the empty check, a route that has no "takes" would match an empty offeredId_ and
    // wipe a result set by offerRaw().
    if (!offeredId_.empty() && text(args, "takes") == offeredId_) {
      displaced_.reset();
      offeredId_.clear();
    }
  } else if (verb == "unroute") {
    const std::string link = text(args, "link");
    std::erase_if(routes_, [&](const Route& held) { return held.link == link; });
  } else if (verb == "displaced") {
    // displaced_ is already JSON text, or deliberate garbage, so it is pasted in unparsed.
    return displaced_ ? "{\"result\":" + *displaced_ + "}" : "{\"result\":null}";
  } else {
    return json{{"error", "no such verb: " + verb}}.dump();
  }
  return json{{"result", result}}.dump();
}

void FakeResolver::holdRoute(Route route) {
  std::lock_guard lock(mutex_);
  std::erase_if(routes_, [&](const Route& held) { return held.link == route.link; });
  routes_.push_back(std::move(route));
}

void FakeResolver::forget(const std::string& link) {
  std::lock_guard lock(mutex_);
  std::erase_if(routes_, [&](const Route& held) { return held.link == link; });
}

std::vector<Route> FakeResolver::routes() const {
  std::lock_guard lock(mutex_);
  return routes_;
}

void FakeResolver::offer(std::string id, std::string content) {
  std::lock_guard lock(mutex_);
  displaced_ = json{{"id", id}, {"content", content}}.dump();
  offeredId_ = std::move(id);
}

void FakeResolver::offerRaw(std::string result) {
  std::lock_guard lock(mutex_);
  displaced_ = std::move(result);
  offeredId_.clear();
}

void FakeResolver::withdraw() {
  std::lock_guard lock(mutex_);
  displaced_.reset();
  offeredId_.clear();
}

void FakeResolver::refuse(const std::string& verb, std::string error) {
  std::lock_guard lock(mutex_);
  if (error.empty()) {
    refusals_.erase(verb);
  } else {
    refusals_[verb] = std::move(error);
  }
}

void FakeResolver::goSilent() {
  std::lock_guard lock(mutex_);
  silent_ = true;
}

void FakeResolver::answerWith(std::string line) {
  std::lock_guard lock(mutex_);
  fixedAnswer_ = std::move(line);
}

void FakeResolver::stopRecording() {
  std::lock_guard lock(mutex_);
  recording_ = false;
  // Lines kept so far go too, but the file named by recordTo_ still grows, since reply() writes it
  // whatever this flag says.
  requests_.clear();
}

std::vector<std::string> FakeResolver::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace meshtest
