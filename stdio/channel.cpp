#include "stdio/channel.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "stdio/jsonread.h"

namespace stdio {
namespace {

// Never destroyed: tasks may still reach them while the process ends.
std::mutex& currentMu = *new std::mutex;
std::shared_ptr<channel>& current = *new std::shared_ptr<channel>;  // guarded by currentMu

// Hands the whole of data to fd; false on the first failure.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    // A host that gave us a non-blocking output: wait until it drains.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
  }
  return true;
}

}  // namespace

void answerQueue::Put(answer a) {
  {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  ready_.notify_one();
}

std::optional<answer> answerQueue::Take(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  ready_.wait_for(lock, timeout, [&] { return answer_.has_value(); });
  return std::exchange(answer_, std::nullopt);
}

std::string channel::newID() { return "stdio-" + std::to_string(++next); }

void say(channel& c, std::initializer_list<member> m) {
  std::vector<member> sorted;
  sorted.reserve(m.size() + 1);
  sorted.assign(m.begin(), m.end());
  sorted.emplace_back("jsonrpc", R"("2.0")");
  std::sort(sorted.begin(), sorted.end());

  std::lock_guard lock(c.mu);
  if (c.enc.failed) return;
  std::string& line = c.enc.line;
  line.assign("{\"", 2);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) line.append(",\"", 2);
    line.append(sorted[i].first);
    line.append("\":", 2);
    line.append(sorted[i].second);
  }
  line.append("}\n", 2);
  c.enc.failed = !writeAll(c.enc.fd, line);
  // A rare huge reply should not pin its buffer for the rest of the session.
  if (line.capacity() > (1u << 20)) std::string().swap(line);
}

void reply(channel& c, std::string_view id, std::string_view result) {
  say(c, {{"id", id}, {"result", result}});
}

void replyError(channel& c, std::string_view id, int code, std::string_view text) {
  const std::string error = Marshal(nlohmann::json{{"code", code}, {"message", text}});
  say(c, {{"error", error}, {"id", id}});
}

Result<answer> request(channel& c, std::string_view method, std::string_view params,
                       std::chrono::milliseconds timeout) {
  auto queue = std::make_shared<answerQueue>();
  std::string id;
  {
    // Registered before the request is written, so that a quick answer finds it.
    std::lock_guard lock(c.mu);
    id = Marshal(nlohmann::json(c.newID()));
    c.waiting[jsonread::Unquote(id)] = queue;
  }
  const std::string methodText = Marshal(nlohmann::json(method));
  if (params.empty()) {
    say(c, {{"id", id}, {"method", methodText}});
  } else {
    say(c, {{"id", id}, {"method", methodText}, {"params", params}});
  }
  std::optional<answer> got = queue->Take(timeout);
  if (!got) {
    {
      std::lock_guard lock(c.mu);
      c.waiting.erase(jsonread::Unquote(id));
    }
    // The read loop may have handed the answer over just before the entry went.
    got = queue->Take(std::chrono::milliseconds(0));
  }
  if (!got) {
    return {{}, Error::New("the host did not answer " + std::string(method) + " in time")};
  }
  if (got->Error) return {*got, Error::New(*got->Error)};
  return {*got, Error()};
}

void deliverAnswer(channel& c, const message& m) {
  if (jsonread::KindOf(*m.ID) != jsonread::Kind::String) return;
  std::shared_ptr<answerQueue> queue;
  {
    std::lock_guard lock(c.mu);
    const auto entry = c.waiting.find(jsonread::Unquote(*m.ID));
    if (entry == c.waiting.end()) return;
    queue = std::move(entry->second);
    c.waiting.erase(entry);
  }
  answer a{std::string(m.Result), std::nullopt};
  if (m.Error) a.Error = m.Error->Message;
  queue->Put(std::move(a));
}

std::shared_ptr<channel> currentChannel() {
  std::lock_guard lock(currentMu);
  return current;
}

void makeCurrent(std::shared_ptr<channel> c) {
  std::lock_guard lock(currentMu);
  current = std::move(c);
}

void waitForTasks(const channel& c) {
  for (int n; (n = c.running.load()) > 0;) c.running.wait(n);
}

}  // namespace stdio
