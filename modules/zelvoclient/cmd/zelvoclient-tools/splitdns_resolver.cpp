// The client of the resolver node's verb socket: one connection per call, one
// JSON line each way.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "splitdns.h"
#include "stdio/json.h"
#include "stdio/sys/budget.h"
#include "stdio/sys/files.h"
#include "stdio/toolserver.h"

namespace zelvoclient {
namespace {

using stdio::Error;
using stdio::Result;
using Millis = std::chrono::milliseconds;

// Owns one socket descriptor; closing it is the only way out of a call.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Connects a blocking stream socket within limit. A Unix socket's connect
// never goes "in progress": it either completes or, while the listener's
// backlog is full, sleeps until there is room. The send timeout bounds that
// sleep, so the limit holds without polling. Every failure, that of opening
// the socket (a negative descriptor) included, wraps ErrNoConnection.
Error connectWithin(const Socket& sock, const std::string& path, Millis limit) {
  if (sock.fd() < 0)
    return Error::Worded("opening a socket: " + stdio::sys::SystemError(errno), ErrNoConnection);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    return Error::Worded("the socket path " + path + " is not usable", ErrNoConnection);
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(limit.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (timeout.tv_sec == 0 && timeout.tv_usec == 0) timeout.tv_usec = 1;
  ::setsockopt(sock.fd(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  const auto until = Clock::now() + limit;
  for (;;) {
    if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return {};
    }
    const int code = errno;
    if (code == EINTR && Clock::now() < until) continue;
    if (code == EAGAIN || code == EINTR) {
      return Error::Worded(
          "connecting to " + path + ": no connection was accepted within " + shortDuration(limit),
          ErrNoConnection);
    }
    return Error::Worded("connecting to " + path + ": " + stdio::sys::SystemError(code),
                         ErrNoConnection);
  }
}

// Waits until fd is ready for events or the deadline passes.
Error waitReady(int fd, short events, Clock::time_point deadline, const char* doing) {
  for (;;) {
    const auto left = std::chrono::ceil<Millis>(deadline - Clock::now());
    if (left.count() <= 0)
      return Error::New(std::string(doing) + " the resolver's socket timed out");
    pollfd entry{fd, events, 0};
    const int ready =
        ::poll(&entry, 1, static_cast<int>(std::min<Millis::rep>(left.count(), 60000)));
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) {
      return Error::New(std::string(doing) +
                        " the resolver's socket: " + stdio::sys::SystemError(errno));
    }
  }
}

Error writeAll(int fd, std::string_view data, Clock::time_point deadline) {
  const int error = stdio::sys::SendAll(fd, data, deadline);
  if (error == 0) return {};
  if (error == ETIMEDOUT) return Error::New("writing to the resolver's socket timed out");
  return Error::New("writing to the resolver's socket: " + stdio::sys::SystemError(error));
}

// Reads up to the first line end through a 4096-byte buffer; the line comes
// back without it. Bytes after the line end are the node's business.
Result<std::string> readLine(int fd, Clock::time_point deadline) {
  std::string line;
  // The line's room is held under the process's budget while it grows, the
  // old room too while the text moves to a larger one.
  stdio::sys::HeldBytes held(stdio::sys::ProcessBudget());
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      const std::string_view chunk(buffer, static_cast<std::size_t>(got));
      const auto end = chunk.find('\n');
      const auto take = end == std::string_view::npos ? chunk.size() : end;
      if (line.size() + take > resolverReplyLimit) {
        return {{},
                Error::New("the resolver's reply is longer than " +
                           std::to_string(resolverReplyLimit) + " bytes")};
      }
      if (take > line.capacity() - line.size()) {
        const std::size_t had = line.capacity();
        const std::size_t room =
            std::min(resolverReplyLimit, std::max(2 * had, line.size() + take));
        if (!held.GrowTo(room + had)) {
          return {{},
                  Error::New("the resolver's reply cannot be kept: " +
                             stdio::sys::ProcessBudget().RefusalText(room))};
        }
        line.reserve(room);
      }
      line.append(chunk.substr(0, take));
      if (end != std::string_view::npos) return {std::move(line), {}};
      continue;
    }
    if (got == 0) return {{}, Error::New("the resolver closed its socket before its reply ended")};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return {{},
              Error::New("reading from the resolver's socket: " + stdio::sys::SystemError(errno))};
    }
    if (Error err = waitReady(fd, POLLIN, deadline, "reading from")) return {{}, err};
  }
}

Result<std::string> callAt(const std::string& path, Millis connectLimit, Millis deadline,
                           const std::string& verb, const nlohmann::json& args) {
  Socket sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (Error dialed = connectWithin(sock, path, connectLimit)) {
    return {{}, Error::Wrap("the machine's resolver does not answer on its socket", dialed)};
  }
  const auto until = Clock::now() + deadline;
  if (Error err = writeAll(sock.fd(), resolverRequest(verb, args) + "\n", until)) return {{}, err};
  auto [line, err] = readLine(sock.fd(), until);
  if (err) return {{}, err};
  return readResolverReply(line);
}

}  // namespace

std::string resolverRequest(const std::string& verb, const nlohmann::json& args) {
  nlohmann::json request = nlohmann::json::object();
  request["args"] = args;
  request["verb"] = verb;
  return stdio::Marshal(request);
}

Result<std::string> readResolverReply(std::string_view line) {
  // Members are matched as every reader of the wire matches them: without
  // regard to letter case, the last one of a name winning. The line is
  // checked in the same pass, and the result handed on as it was written.
  const stdio::RawObject reply(line);
  if (!reply.IsObject()) {
    return {{},
            Error::New(reply.IsJSON() ? "the resolver's reply is not a JSON object"
                                      : "the resolver's reply is not JSON")};
  }
  if (const auto error = reply.Member("error");
      error && stdio::JSONKindOf(*error) != stdio::JSONKind::Null) {
    // Decoded from its text, as the wire decodes a string: an error of any
    // other kind is refused without being built.
    std::string text;
    stdio::JSONPath path("the resolver's reply");
    if (!stdio::fromJSON(*error, text, "error", path)) {
      return {{}, Error::New("the resolver's reply has an error that is not a string")};
    }
    if (!text.empty()) return {{}, Error::New(std::move(text))};
  }
  const auto result = reply.Member("result");
  return {result ? std::string(*result) : std::string(), {}};
}

Result<std::string> callResolver(const std::string& verb, const nlohmann::json& args) {
  return callAt(std::string(resolverSocket), resolverConnectLimit, resolverDeadline, verb, args);
}

ResolverCall callResolverAt(std::string socketPath, Millis connectLimit, Millis deadline) {
  return [path = std::move(socketPath), connectLimit, deadline](const std::string& verb,
                                                                const nlohmann::json& args) {
    return callAt(path, connectLimit, deadline, verb, args);
  };
}

}  // namespace zelvoclient
