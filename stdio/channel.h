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
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stdio/error.h"
#include "stdio/sys/budget.h"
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

// The writer of a channel, bound to one output descriptor. Where it can, it
// writes without blocking, so that a write that finds no room can watch the
// input too (see awaitHost in channel.cpp): a pipe through a description of
// its own (the host's stays as it is), a socket with MSG_DONTWAIT.
struct lineWriter {
  int fd = -1;
  bool ownsFd = false;  // fd is the writer's own description of the output
  bool socket = false;
  bool failed = false;  // the first write failure, after which nothing is written
  std::string line;     // the encoding buffer, reused for every message
};

// How long writes go on after the wait at the end of input has run out,
// for the replies that the wait's end itself writes.
inline constexpr std::chrono::seconds writeGrace{2};

// A reply still owed by a task, as the end of serving answers it when the
// task did not finish in time.
struct owedReply {
  std::string id;         // raw, in wire form
  bool toolCall = false;  // answered with a tool result, not an error
  std::string what;       // what did not finish: the tool called, or the method
};

// The register of the replies that tasks still owe, so that none that was
// read goes without an answer: the end of serving takes those left and
// answers them, and an answer that comes after that is dropped.
class owedReplies {
 public:
  using entry = std::list<owedReply>::iterator;
  // Registers a reply; once the register has closed, nothing is registered
  // and the entry is none().
  entry Add(owedReply r);
  entry none() { return owed_.end(); }
  // Takes e out as its task answers: false when the end has answered it.
  bool Settle(entry e);
  // Takes every reply still owed; those answered later are dropped.
  std::vector<owedReply> Close();

 private:
  std::mutex mu_;  // guards owed_ and closed_
  std::list<owedReply> owed_;
  bool closed_ = false;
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
  ~channel();
  channel(const channel&) = delete;
  channel& operator=(const channel&) = delete;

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

  owedReplies owed;
  // The bytes of replies handed over and not yet written, counted under the
  // process's budget too; the task pool stops reading while they are too
  // many. Its own limit is not used.
  sys::MemoryBudget unwritten{0};

  // The end of input (see watchInput): the channel's own descriptor of the
  // input, watched while a write waits for room; the wait that follows the
  // end; and when that wait ends, in steady clock ticks (0 until the end is
  // seen, by the read loop or by a write).
  int input = -1;
  std::chrono::steady_clock::duration endWait{};
  std::atomic<std::chrono::steady_clock::rep> endsAt{0};

  // The id text of the next request of the library's own. Call under mu.
  std::string newID();
};

// Watches in (through a duplicate of its own) while a write waits for the
// host: a host that has closed its input ends it as the read loop's end of
// input does. Once the input has ended, a write gives up when the wait that
// follows the end has run out and writeGrace after, so that a host that
// neither reads nor writes cannot hold the server off its end. Set before
// serving.
void watchInput(channel& c, int in, std::chrono::steady_clock::duration endWait);

// Records that the input has ended, the first time it is seen; returns the
// end of the wait that follows it.
std::chrono::steady_clock::time_point inputEnded(channel& c);

// Ends the channel's writing as serving ends: nothing more is written, and
// the descriptors that the channel opened are closed, so that the host sees
// the output end with the session. A write under way is let finish until the
// wait at the end of input and writeGrace have run out.
void closeChannel(channel& c);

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
  // what names the work in the words of an answer given for it at the end
  // of serving: the tool called; the method when empty.
  replyHandle(std::shared_ptr<channel> c, std::string_view id, std::string_view method,
              std::string_view what = {});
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

  // The reply's text is counted under the process's memory budget and among
  // the channel's unwritten bytes until it is written, so that replies that
  // the host does not read hold back the reading of more requests
  // (taskPool::takePlace). A reply already given at the end of serving is
  // dropped.
  void Reply(std::string_view result) &&;
  void ReplyError(int code, std::string_view text) &&;

 private:
  void dropUnanswered();

  std::shared_ptr<channel> c_;  // none once answered
  std::string id_;              // raw, in wire form
  std::string method_;
  beforeReply before_;
  owedReplies::entry owed_;  // valid while c_ is set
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
