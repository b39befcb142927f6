// The channel of a served session: the lock that keeps every outgoing message
// one whole line, the writer, the tables of the library's own requests, the
// event listeners and the state watches; and the process-wide reference to
// the channel of the session started last.
//
// Internal to the library (and its tests); tool authors use toolserver.h.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stdio/error.h"
#include "stdio/toolserver.h"

namespace stdio {

// One decoded input message. The raw members are held as JSON text; Params
// and Result point into the input line and are valid only while it is.
struct message {
  struct error {
    std::string Message;  // every other member, "code" among them, is dropped
  };
  std::optional<std::string> ID;  // in wire form; absent for no "id" or "id": null
  std::string Method;             // empty when absent
  std::string_view Params;        // raw; empty when absent
  std::string_view Result;        // raw; empty when absent
  std::optional<error> Error;
};

// The element of a channel's listeners.
struct listener {
  std::string pattern;
  EventHandler handle;
};

// An answer to a request of the library's own, as it is handed over.
struct answer {
  std::string Result;                // raw; empty when absent
  std::optional<std::string> Error;  // the message of its "error"
};

// Where the read loop hands the answer to one request of the library's own.
// It has room for that one answer, so handing it over never waits on a party
// that has stopped waiting.
class answerQueue {
 public:
  void Put(answer a);
  // The answer, or none when timeout passes first.
  std::optional<answer> Take(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;  // guards answer_
  std::condition_variable ready_;
  std::optional<answer> answer_;
};

// The codes of error replies.
inline constexpr int methodNotFound = -32601;
inline constexpr int invalidParams = -32602;
inline constexpr int internalError = -32603;
inline constexpr int handlerFailed = -32000;

// The longest line the host can take, before its LF: the longest line that
// the library itself reads.
inline constexpr std::size_t maxLine = 16777215;

// One member of an outgoing message: its key and its value as JSON text.
using member = std::pair<std::string_view, std::string_view>;

// The writer of a channel, bound to one output descriptor.
struct lineWriter {
  int fd = -1;
  bool failed = false;  // the first write failure, after which nothing is written
  std::string line;     // the encoding buffer, reused for every message
};

// What a thread does around a wait for the host's answer to a request of
// the library's own. The session's task pool implements it: a task gives its
// place back while it waits, so that the bound on tasks never holds back the
// answer it awaits.
class hostWait {
 public:
  virtual ~hostWait() = default;
  virtual void Begin() = 0;
  virtual void End() = 0;
};

struct channel {
  explicit channel(int out);

  // Guards every write through enc, and next, waiting, listeners and watches.
  // Timed so that the process can end without cutting a line in two, yet
  // without hanging on a host that stopped reading.
  std::timed_mutex mu;
  lineWriter enc;
  std::int64_t next = 0;
  std::map<std::string, std::shared_ptr<answerQueue>> waiting;
  std::vector<listener> listeners;
  std::map<std::string, StateHandler> watches;

  // Set by the session before it serves; none when nothing lends places.
  std::weak_ptr<hostWait> hostWaits;

  // The id text of the next request of the library's own. Call under mu.
  std::string newID();
};

// The member that every message carries.
inline constexpr member jsonrpcMember{"jsonrpc", R"("2.0")"};

// Writes m, whose members are in ascending key order as every message's are
// ("error", "id", "jsonrpc", "method", "params", "result"), as one line, in
// one write under c.mu. A failed write is latched, not reported. A line
// longer than maxLine is not written: the host could not read it. Returns
// the length of the line without its LF, written or not.
std::size_t say(channel& c, std::initializer_list<member> m);

// Replies to the request with the raw id (in wire form; "null" for none). A
// reply too long for a line is replaced by an internal error that says so.
void reply(channel& c, std::string_view id, std::string_view result);
void replyError(channel& c, std::string_view id, int code, std::string_view text);

// The length of the reply line (without its LF) that reply would write.
std::size_t replyLength(std::string_view id, std::string_view result);

// Why a reply of size bytes was not written.
std::string tooLongText(std::string_view what, std::size_t size);

// A step taken just before a reply is written: step(context).
struct beforeReply {
  void (*step)(void* context) = nullptr;
  void* context = nullptr;
};

// The one reply that a request is owed, handed to the work that answers it.
// It moves but does not copy, and answering uses it up, so a request cannot be
// answered twice; one dropped unanswered answers with an internal error, so a
// request cannot be left unanswered.
class replyHandle {
 public:
  replyHandle(std::shared_ptr<channel> c, std::string_view id, std::string_view method);
  replyHandle(replyHandle&& other) noexcept = default;
  replyHandle& operator=(replyHandle&& other) noexcept;
  ~replyHandle();
  replyHandle(const replyHandle&) = delete;
  replyHandle& operator=(const replyHandle&) = delete;

  const std::string& id() const { return id_; }
  const std::string& method() const { return method_; }

  // Sets the step taken just before the reply is written, whichever way it
  // is: the task pool takes the reading back there for a task run by the
  // thread that read it.
  void SetBeforeReply(beforeReply before) { before_ = before; }

  void Reply(std::string_view result) &&;
  void ReplyError(int code, std::string_view text) &&;

 private:
  void dropUnanswered();

  std::shared_ptr<channel> c_;  // none once answered
  std::string id_;              // raw, in wire form
  std::string method_;
  beforeReply before_;
};

// Sends a request of the library's own and waits up to timeout for its
// answer. The answer's error, if it has one, comes back as the error.
Result<answer> request(channel& c, std::string_view method, std::string_view params,
                       std::chrono::milliseconds timeout);

// Hands an answer that the read loop found to the request waiting for it;
// drops it when its id is no text or nothing waits under it.
void deliverAnswer(channel& c, const message& m);

// The channel of the session started last (none before the first), and
// making a new one current.
std::shared_ptr<channel> currentChannel();
void makeCurrent(std::shared_ptr<channel> c);

}  // namespace stdio
