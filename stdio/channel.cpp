#include "stdio/channel.h"

#include <cstring>
#include <span>
#include <vector>

#include "stdio/jsonread.h"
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

channel::channel(int out) { enc.fd = out; }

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
  c.enc.failed = sys::WriteAll(c.enc.fd, line) != 0;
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

replyHandle::replyHandle(std::shared_ptr<channel> c, std::string_view id, std::string_view method)
    : c_(std::move(c)), id_(id), method_(method) {}

replyHandle& replyHandle::operator=(replyHandle&& other) noexcept {
  if (this != &other) {
    dropUnanswered();
    c_ = std::move(other.c_);
    id_ = std::move(other.id_);
    method_ = std::move(other.method_);
    before_ = other.before_;
  }
  return *this;
}

replyHandle::~replyHandle() { dropUnanswered(); }

void replyHandle::Reply(std::string_view result) && {
  if (const std::shared_ptr<channel> c = std::exchange(c_, nullptr)) {
    if (before_.step != nullptr) before_.step(before_.context);
    reply(*c, id_, result);
  }
}

void replyHandle::ReplyError(int code, std::string_view text) && {
  if (const std::shared_ptr<channel> c = std::exchange(c_, nullptr)) {
    if (before_.step != nullptr) before_.step(before_.context);
    replyError(*c, id_, code, text);
  }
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
