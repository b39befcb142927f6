// A stand-in for the machine's resolver node, for tests: it serves the verbs
// "routes", "route", "unroute" and "displaced" on a real Unix socket, one
// request line and one reply line per connection, records every request line
// byte for byte, and can be told to misbehave.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace meshtest {

struct Route {
  std::string link;
  std::vector<std::string> servers;
  std::vector<std::string> domains;
  bool operator==(const Route&) const = default;
};

class FakeResolver {
 public:
  // Listens on socketPath (replacing a stale socket file) and serves on a
  // thread of its own until destroyed. When recordTo is set, each request
  // line is also appended to that file as it comes.
  explicit FakeResolver(std::string socketPath, std::string recordTo = {});
  ~FakeResolver();
  FakeResolver(const FakeResolver&) = delete;
  FakeResolver& operator=(const FakeResolver&) = delete;

  const std::string& path() const { return path_; }

  // The routes the node holds, in the order given; a route for a link
  // replaces the one it had.
  void holdRoute(Route route);
  void forget(const std::string& link);
  std::vector<Route> routes() const;

  // The displaced write on offer; a "route" that takes its id settles it.
  void offer(std::string id, std::string content);
  // The result of "displaced" written as it is (null, garbage, …) until the
  // next offer.
  void offerRaw(std::string result);
  void withdraw();

  // verb is answered with the error text (an empty text lifts that).
  void refuse(const std::string& verb, std::string error);
  // Every connection is accepted and never answered.
  void goSilent();
  // Every verb is answered with this line as it is (without its line end).
  void answerWith(std::string line);

  // Every request line received, without its line end.
  std::vector<std::string> requests() const;
  // Keeps no more request lines from now on (long runs that only count).
  void stopRecording();

 private:
  void serve();
  void answer(int connection);
  std::string reply(const std::string& request);

  std::string path_;
  std::string recordTo_;
  int listener_ = -1;
  int wake_ = -1;  // an eventfd that ends serve()

  mutable std::mutex mutex_;  // guards every member below
  std::vector<Route> routes_;
  std::optional<std::string> displaced_;  // the raw result of "displaced"
  std::string offeredId_;
  std::map<std::string, std::string> refusals_;
  bool silent_ = false;
  std::optional<std::string> fixedAnswer_;
  std::vector<std::string> requests_;
  bool recording_ = true;
  std::vector<int> held_;  // silent connections, closed at the end

  std::thread server_;
};

}  // namespace meshtest
