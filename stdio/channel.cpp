#include "stdio/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <thread>
#include <vector>

#include "stdio/jsonread.h"
#include "stdio/sys/budget.h"
#include "stdio/sys/files.h"

namespace stdio {
namespace {

// Never destroyed: tasks may still reach them while the process ends.
std::mutex& currentMu = *new std::mutex;
std::shared_ptr<channel>& current = *new std::shared_ptr<channel>;  // guarded by currentMu

// The length of {"key":value,...} without its LF: the braces, and per member
// two quotes, a colon and a comma (one comma fewer than members).
std::size_t lineLength(std::span<const member> members) {
  std::size_t size = 1;
  for (const member& each : members) size += each.first.size() + each.second.size() + 4;
  return size;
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

namespace {

using Clock = std::chrono::steady_clock;

// Waits until the output has room for the host's channel, or until the
// input's end has been waited out: 0, or ETIMEDOUT. Until the end is seen, it
// also watches the input for a hang-up (a pipe reports one once its writers
// are gone, even with data left in it; a socket once its peer has shut down
// its writing).
int awaitHost(void* context, int out) {
  channel& c = *static_cast<channel*>(context);
  for (;;) {
    const Clock::rep ends = c.endsAt.load(std::memory_order_acquire);
    int timeout = -1;
    if (ends != 0) {
      const Clock::time_point deadline = Clock::time_point(Clock::duration(ends)) + writeGrace;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return ETIMEDOUT;
      timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
    }
    pollfd watched[2] = {{out, POLLOUT, 0}, {c.input, POLLRDHUP, 0}};
    const bool watchInput = ends == 0 && c.input >= 0;
    const int ready = ::poll(watched, watchInput ? 2 : 1, timeout);
    if (ready < 0 && errno != EINTR) return errno;
    // Room, or an error that the write will report.
    if (ready > 0 && watched[0].revents != 0) return 0;
    if (ready > 0 && watchInput && watched[1].revents != 0) inputEnded(c);
  }
}

}  // namespace

channel::channel(int out) {
  enc.fd = out;
  struct stat status {};
  if (out < 0 || ::fstat(out, &status) != 0) return;
  if (S_ISSOCK(status.st_mode)) {
    enc.socket = true;
  } else if (S_ISFIFO(status.st_mode)) {
    // A description of its own, so that the host's (shared with whoever
    // else holds the pipe) stays blocking. Without a reader the open fails,
    // and the writes fail as they would have.
    const std::string path = "/proc/self/fd/" + std::to_string(out);
    const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (own >= 0) {
      enc.fd = own;
      enc.ownsFd = true;
    }
  }
}

channel::~channel() {
  if (enc.ownsFd) ::close(enc.fd);
  if (input >= 0) ::close(input);
}

void watchInput(channel& c, int in, Clock::duration endWait) {
  c.endWait = endWait;
  // A duplicate, so that the session may close its own when reading ends
  // while a write still watches this one.
  c.input = in >= 0 ? ::fcntl(in, F_DUPFD_CLOEXEC, 3) : -1;
}

Clock::time_point inputEnded(channel& c) {
  const Clock::rep ends = (Clock::now() + c.endWait).time_since_epoch().count();
  Clock::rep seen = 0;
  if (c.endsAt.compare_exchange_strong(seen, ends, std::memory_order_acq_rel)) {
    return Clock::time_point(Clock::duration(ends));
  }
  return Clock::time_point(Clock::duration(seen));
}

void closeChannel(channel& c) {
  const Clock::time_point ends = inputEnded(c);
  // Every write and its wait happen under mu: holding it, none watches the
  // descriptors closed here. Tried in steps rather than with a timed lock,
  // which the thread sanitizer does not see taken.
  const Clock::time_point giveUp = ends + writeGrace + std::chrono::seconds(1);
  while (!c.mu.try_lock()) {
    if (Clock::now() > giveUp) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(c.mu, std::adopt_lock);
  c.enc.failed = true;
  if (c.enc.ownsFd) ::close(c.enc.fd);
  c.enc.ownsFd = false;
  if (c.input >= 0) ::close(c.input);
  c.input = -1;
}

namespace {

// Writes line whole to the host, waiting for room as awaitHost does: 0, or
// the errno of the failure. A line that the output has room for, as nearly
// every one has, takes one plain write.
int writeLine(channel& c, std::string_view line) {
  if (!c.enc.socket) {
    const ssize_t n = ::write(c.enc.fd, line.data(), line.size());
    if (n == static_cast<ssize_t>(line.size())) return 0;
    if (n > 0) line.remove_prefix(static_cast<std::size_t>(n));
  }
  return sys::WriteAllWaiting(c.enc.fd, line, c.enc.socket, {awaitHost, &c});
}

}  // namespace

owedReplies::entry owedReplies::Add(owedReply r) {
  std::lock_guard lock(mu_);
  if (closed_) return owed_.end();
  owed_.push_front(std::move(r));
  return owed_.begin();
}

bool owedReplies::Settle(entry e) {
  std::lock_guard lock(mu_);
  if (e == owed_.end()) return true;
  if (closed_) return false;
  owed_.erase(e);
  return true;
}

std::vector<owedReply> owedReplies::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return {owed_.begin(), owed_.end()};
}

std::string channel::newID() { return "stdio-" + std::to_string(++next); }

std::size_t say(channel& c, std::initializer_list<member> m) {
  const std::span<const member> members(m.begin(), m.size());
  const std::size_t size = lineLength(members);
  if (size > maxLine) return size;

  std::lock_guard lock(c.mu);
  if (c.enc.failed) return size;
  std::string& line = c.enc.line;
  line.resize(size + 1);
  char* at = line.data();
  const auto put = [&](std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  };
  *at++ = '{';
  for (const member& each : members) {
    if (&each != members.data()) *at++ = ',';
    *at++ = '"';
    put(each.first);
    put("\":");
    put(each.second);
  }
  put("}\n");
  c.enc.failed = writeLine(c, line) != 0;
  // A rare huge reply should not pin its buffer for the rest of the session.
  if (line.capacity() > (1u << 20)) std::string().swap(line);
  return size;
}

std::string tooLongText(std::string_view what, std::size_t size) {
  return std::string(what) + " is too long to send: its line would hold " + std::to_string(size) +
         " bytes, and a line holds at most " + std::to_string(maxLine);
}

std::size_t replyLength(std::string_view id, std::string_view result) {
  const member members[] = {{"id", id}, jsonrpcMember, {"result", result}};
  return lineLength(members);
}

namespace {

std::size_t sayError(channel& c, std::string_view id, int code, std::string_view text) {
  const std::string error = Marshal(nlohmann::json{{"code", code}, {"message", text}});
  return say(c, {{"error", error}, {"id", id}, jsonrpcMember});
}

// Tells the host that the reply to id, of size bytes, could not be sent.
void replyTooLong(channel& c, std::string_view id, std::size_t size) {
  const std::string why = tooLongText("the reply", size);
  if (sayError(c, id, internalError, why) <= maxLine) return;
  // Only an id too long to echo gets here: the host learns of the failure,
  // if not of which request it was.
  sayError(c, "null", internalError, why);
}

}  // namespace

void reply(channel& c, std::string_view id, std::string_view result) {
  const std::size_t size = say(c, {{"id", id}, jsonrpcMember, {"result", result}});
  if (size > maxLine) replyTooLong(c, id, size);
}

void replyError(channel& c, std::string_view id, int code, std::string_view text) {
  const std::size_t size = sayError(c, id, code, text);
  if (size > maxLine) replyTooLong(c, id, size);
}

replyHandle::replyHandle(std::shared_ptr<channel> c, std::string_view id, std::string_view method,
                         std::string_view what)
    : c_(std::move(c)), id_(id), method_(method) {
  owed_ = c_->owed.Add({id_, method == "tools/call", std::string(what.empty() ? method : what)});
}

replyHandle& replyHandle::operator=(replyHandle&& other) noexcept {
  if (this != &other) {
    dropUnanswered();
    c_ = std::move(other.c_);
    id_ = std::move(other.id_);
    method_ = std::move(other.method_);
    before_ = other.before_;
    owed_ = other.owed_;
  }
  return *this;
}

replyHandle::~replyHandle() { dropUnanswered(); }

void replyHandle::Reply(std::string_view result) && {
  const std::shared_ptr<channel> c = std::exchange(c_, nullptr);
  if (!c) return;
  if (before_.step != nullptr) before_.step(before_.context);
  if (!c->owed.Settle(owed_)) return;
  sys::MemoryBudget& budget = sys::ProcessBudget();
  budget.Charge(result.size());
  c->unwritten.Charge(result.size());
  reply(*c, id_, result);
  c->unwritten.Give(result.size());
  budget.Give(result.size());
}

void replyHandle::ReplyError(int code, std::string_view text) && {
  const std::shared_ptr<channel> c = std::exchange(c_, nullptr);
  if (!c) return;
  if (before_.step != nullptr) before_.step(before_.context);
  if (c->owed.Settle(owed_)) replyError(*c, id_, code, text);
}

void replyHandle::dropUnanswered() {
  if (c_) std::move(*this).ReplyError(internalError, method_ + " ended without an answer");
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
    say(c, {{"id", id}, jsonrpcMember, {"method", methodText}});
  } else {
    say(c, {{"id", id}, jsonrpcMember, {"method", methodText}, {"params", params}});
  }
  const std::shared_ptr<hostWait> waits = c.hostWaits.lock();
  if (waits) waits->Begin();
  std::optional<answer> got = queue->Take(timeout);
  if (waits) waits->End();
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

}  // namespace stdio
