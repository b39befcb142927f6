// The tool-server library: serves a list of tools over line-delimited
// JSON-RPC 2.0 (the tool methods of the Model Context Protocol, revision
// "2025-03-26", and the mesh's "mesh/event" and "mesh/state") on a reader and a
// writer, normally the process's standard input and output.
//
// A tool author needs only this header: describe each tool as a Tool (MakeTool
// builds one from a function that gives a record or an error) and hand the
// list to ServeAndExit; stdio/json.h reads JSON from outside into records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "stdio/error.h"
#include "stdio/sys/call.h"

namespace stdio {

// What a tool's Run gives back: an answer written as one compact JSON document
// in the result's text, or an error whose text is the result with "isError".
// The answer is an ordered_json so that a record keeps its declared field
// order; objects that stand for maps should be filled in ascending key order.
struct Answer {
  nlohmann::ordered_json value;  // null gives the text null
  Error err;
};

// A served tool.
struct Tool {
  std::string Name;
  std::string Description;
  // The input schema: absent, a whole schema (it has a "type" member), or
  // the properties alone.
  std::optional<nlohmann::json> Input;
  // Runs the tool with the call's arguments (always an object, empty when the
  // call had none). It may run on several threads at once. An exception that
  // escapes it is answered as a tool error with the exception's text.
  std::function<Answer(const nlohmann::json& arguments)> Run;
};

// The longest a tool call may take, its commands' waits for their output
// included: a tool whose steps could run longer ends them by then. A tool made with
// MakeTool runs under these bounds (stdio/sys/call.h): every command it runs,
// on its own thread or on RunTogether's, ends by then. At the end
// of its input the server waits this long, and a little more, for the calls
// still running, and answers those that are not done by then.
inline constexpr std::chrono::seconds callBound{30};

// A tool whose work gives a record or an error: run gives a Result of a
// record that has a to_json into ordered_json beside it, and takes the call's
// arguments, or nothing when the tool reads none. The answer is the record,
// or the error's text.
template <class Run>
Tool MakeTool(std::string name, std::string description, Run run,
              std::optional<nlohmann::json> input = std::nullopt) {
  auto answer = [run = std::move(run)](const nlohmann::json& arguments) -> Answer {
    const sys::CallScope bounds(sys::CallWithin(callBound));
    auto [record, err] = [&] {
      if constexpr (std::is_invocable_v<const Run&, const nlohmann::json&>) {
        return run(arguments);
      } else {
        return run();
      }
    }();
    if (err) return {nullptr, err};
    return {nlohmann::ordered_json(std::move(record)), {}};
  };
  return {std::move(name), std::move(description), std::move(input), std::move(answer)};
}

// Serves tools on the reader in and the writer out (file descriptors) until
// the input ends; returns no error then, or the reading error (a line longer
// than 16 MiB, a failing reader). The served name is name, else
// MESH_SERVED_MODULE, else "bundle". When the input ends, the tasks still
// running are waited for and their replies written, for at most 35 s; the
// caller should then end the process without running static destructors
// that tasks still running past that bound may need (ExitNow).
//
// When in is 0 and out is 1, it serves the process's own standard streams:
// the channel keeps private duplicates of both, descriptor 1 then points at
// standard error and descriptor 0 at the null device, so that stray output
// cannot corrupt the channel; and SIGTERM and SIGINT, which end the process
// at once, first kill the commands that tools are running.
Error ServeOn(std::string_view name, const std::vector<Tool>& tools, int in, int out);

// ServeOn on the process's standard input and standard output.
Error Serve(std::string_view name, const std::vector<Tool>& tools);

// Serves tools on the process's standard streams (Serve), then ends the
// process (ExitNow): with status 0 when the input ended, or with the reading
// error on a line of standard error and status 1. A program's main ends with
// it.
[[noreturn]] void ServeAndExit(std::string_view name, const std::vector<Tool>& tools);

// A write to a closed pipe or socket (a log reader that is gone) fails with
// an error instead of ending the process. Serving does this itself; a mode of
// a program that does not serve calls it before it starts. The handler does
// nothing, so unlike an ignored signal it is not passed on to the commands
// the program starts; a disposition that someone else chose is left alone.
void SurvivePipeSignals();

// Ends the process at once with status: kills the commands that tools are
// still running, flushes the C streams, then exits without running static
// destructors that still-running tasks may need.
[[noreturn]] void ExitNow(int status);

// The JSON writer of the wire: compact, map keys ascending, record fields in
// declared order; "<", ">", "&", U+2028 and U+2029 escaped as \uXXXX; invalid
// UTF-8 written as U+FFFD. No line end is added.
std::string Marshal(const nlohmann::json& value);
std::string Marshal(const nlohmann::ordered_json& value);

// An event delivered by "mesh/event".
struct Envelope {
  std::string Key;
  std::string Node;
  std::string Body;  // raw JSON text, undecoded; empty when absent
  std::map<std::string, std::string> Headers;
};

// A change of a watched state delivered by "mesh/state".
struct StateChange {
  std::string State;
  std::string Key;
  std::string Op;
  std::string Value;  // raw JSON text, undecoded; empty when absent
  std::uint64_t Revision = 0;
  bool Current = false;
};

using EventHandler = std::function<Error(const Envelope&)>;
using StateHandler = std::function<Error(const StateChange&)>;

// Whether a dotted topic pattern matches a key: "*" is exactly one segment,
// "**" and "#" are zero or more; other segments match byte for byte.
bool TopicMatches(std::string_view pattern, std::string_view key);

// Adds a listener for events whose key matches pattern to the running
// session's channel, after those already there. False when no session has
// started yet.
bool AddListener(std::string pattern, EventHandler handle);

// Registers (or replaces) the handler of the watch name on the running
// session's channel. False when no session has started yet.
bool SetWatch(std::string name, StateHandler handle);

// How long a state watch may take, for those who wait on one.
inline constexpr std::chrono::seconds stateTimeout{30};

}  // namespace stdio
