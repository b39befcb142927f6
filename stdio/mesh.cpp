/*
 * Registers handlers for events and state watches on the current channel, and turns incoming mesh
 * requests into tasks that run them. The read loop decodes the params and copies the matching
 * handlers while it holds the channel's mutex; the task then runs those copies without that lock
 * and sends one reply with the outcome. Listeners are chosen by matching dotted patterns against
 * the envelope's key, watches by exact name.
 */
#include "stdio/mesh.h"

#include <exception>
#include <string>
#include <vector>

#include "stdio/decode.h"
#include "stdio/task.h"
#include "stdio/text.h"

namespace stdio {
namespace {

// The views point into text, which must outlive them. Empty segments are kept: "a." gives "a" and
// "", and an empty text gives one empty segment.
std::vector<std::string_view> segments(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t dot = text.find('.');
    out.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

bool matchFrom(const std::vector<std::string_view>& p, std::size_t pi,
               const std::vector<std::string_view>& k, std::size_t ki) {
  if (pi == p.size()) return ki == k.size();
  const std::string_view s = p[pi];
  if (s == "**" || s == "#") {
    // The wildcard may take no segment at all, so j starts at ki and runs through k.size():
    // "a.**.c" matches "a.c" as well as "a.b.b.c".
    for (std::size_t j = ki; j <= k.size(); ++j) {
      if (matchFrom(p, pi + 1, k, j)) return true;
    }
    return false;
  }
  // Must come before k[ki] is read; "*" needs a segment to take, so "a.*" does not match "a".
  if (ki == k.size()) return false;
  if (s == "*" || s == k[ki]) return matchFrom(p, pi + 1, k, ki + 1);
  return false;
}

// Calls a handler; one that throws has failed with the exception's text.
template <class Handler, class Arg>
Error callHandler(const Handler& handle, const Arg& arg) {
  try {
    return handle(arg);
  } catch (const std::exception& e) {
    return Error::New(text::LowerInitial(e.what()));
  } catch (...) {
    return Error::New("the handler failed without a message");
  }
}

void replyOutcome(replyHandle reply, const Error& err) {
  if (err) {
    std::move(reply).ReplyError(handlerFailed, err.message());
  } else {
    std::move(reply).Reply("{}");
  }
}

}  // namespace

bool TopicMatches(std::string_view pattern, std::string_view key) {
  return matchFrom(segments(pattern), 0, segments(key), 0);
}

std::optional<task> handleEvent(const std::shared_ptr<channel>& c, std::string_view id,
                                std::string_view params) {
  std::optional<Envelope> envelope = decodeEventParams(params);
  if (!envelope) {
    replyError(*c, id, invalidParams, "mesh/event carries no envelope");
    return std::nullopt;
  }
  std::vector<EventHandler> handlers;
  {
    // A listener added after this block does not see this event.
    std::lock_guard lock(c->mu);
    for (const listener& l : c->listeners) {
      if (TopicMatches(l.pattern, envelope->Key)) handlers.push_back(l.handle);
    }
  }
  auto work = [envelope = std::move(*envelope), handlers = std::move(handlers)](replyHandle reply) {
    Error err;
    for (const EventHandler& handle : handlers) {
      // The first failure skips the remaining handlers and becomes the reply; with no matching
      // listener, err stays empty and the reply is a success.
      if ((err = callHandler(handle, envelope))) break;
    }
    replyOutcome(std::move(reply), err);
  };
  return task{replyHandle(c, id, "mesh/event"), std::move(work)};
}

std::optional<task> handleState(const std::shared_ptr<channel>& c, std::string_view id,
                                std::string_view params) {
  stateParams p = decodeStateParams(params);
  StateHandler handle;
  {
    std::lock_guard lock(c->mu);
    const auto watch = c->watches.find(p.watch);
    if (watch != c->watches.end()) handle = watch->second;
  }
  // An empty handler registered under the name is refused like an unknown name.
  if (!handle || !p.change) {
    replyError(*c, id, invalidParams, "mesh/state names no watch of this bundle");
    return std::nullopt;
  }
  auto work = [change = std::move(*p.change), handle = std::move(handle)](replyHandle reply) {
    replyOutcome(std::move(reply), callHandler(handle, change));
  };
  return task{replyHandle(c, id, "mesh/state"), std::move(work)};
}

// Adding the same pattern twice keeps both entries, and both run. False means there is no current
// channel, and nothing was stored.
bool AddListener(std::string pattern, EventHandler handle) {
  const std::shared_ptr<channel> c = currentChannel();
  if (!c) return false;
  std::lock_guard lock(c->mu);
  c->listeners.push_back({std::move(pattern), std::move(handle)});
  return true;
}

// A second call with the same name replaces the handler; a task already made keeps its own copy of
// the old one.
bool SetWatch(std::string name, StateHandler handle) {
  const std::shared_ptr<channel> c = currentChannel();
  if (!c) return false;
  std::lock_guard lock(c->mu);
  c->watches[std::move(name)] = std::move(handle);
  return true;
}

}  // namespace stdio
