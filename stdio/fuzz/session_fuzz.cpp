// Feeds arbitrary bytes to a session with a few tools, a listener and a
// watch, and checks that every output line is one JSON object with a
// "jsonrpc" member.
//
// One session serves every input, so that an execution costs a few
// microseconds instead of a session's start: each input goes in on lines of
// its own, followed by a ping whose reply marks the end of its output once
// its tasks have finished. Each input is also decoded on its own, from a
// buffer of its exact size, so that a read past its end is caught.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "stdio/channel.h"
#include "stdio/decode.h"
#include "stdio/jsonread.h"
#include "stdio/session.h"
#include "stdio/sys/files.h"
#include "stdio/toolserver.h"

namespace {

using stdio::Answer;
using stdio::Error;

std::vector<stdio::Tool> tools() {
  return {
      {"echo", "answers its arguments", std::nullopt,
       [](const nlohmann::json& args) {
         return Answer{nlohmann::ordered_json(args), {}};
       }},
      {"fail", "fails", nlohmann::json{{"type", "object"}},
       [](const nlohmann::json&) {
         return Answer{nullptr, Error::New("it failed <&>")};
       }},
      {"throw", "throws", nlohmann::json{{"x", {{"type", "string"}}}},
       [](const nlohmann::json&) -> Answer { throw std::runtime_error("thrown \xff"); }},
  };
}

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

void checkLine(const std::string& line) {
  auto parsed = nlohmann::json::parse(line, nullptr, false);
  // An echoed id may be a number beyond the range of a double, which is
  // valid JSON that this parser refuses; such a line must still be valid
  // and an object once the number is read as null.
  if (parsed.is_discarded()) parsed = stdio::jsonread::Parse(line).value_or(parsed);
  if (!parsed.is_object() || !parsed.contains("jsonrpc")) fail("not a JSON-RPC object", line);
}

class servedSession {
 public:
  servedSession() {
    if (pipe2(in_, O_CLOEXEC) != 0 || pipe2(out_, O_CLOEXEC) != 0) fail("no pipes", "");
    fcntl(in_[1], F_SETPIPE_SZ, 1 << 20);
    fcntl(out_[0], F_SETPIPE_SZ, 1 << 20);
    std::thread([this] {
      const Error err = stdio::ServeOn("fuzz", tools(), in_[0], out_[1]);
      fail("the session ended", err.message());
    }).detach();
    // Registered once the session is current, which its first reply shows.
    exchange("");
    stdio::AddListener("a.*.#", [](const stdio::Envelope& e) {
      return e.Key == "a.b.fail" ? Error::New("listener failed") : Error();
    });
    stdio::AddListener("**", [](const stdio::Envelope&) { return Error(); });
    stdio::SetWatch(
        "w", [](const stdio::StateChange& s) { return s.Current ? Error::New(s.Value) : Error(); });
  }

  // Serves input and checks every line written because of it.
  void exchange(std::string_view input) {
    const std::string fence =
        R"({"id":"fence-)" + std::to_string(++fences_) + R"(","method":"ping"})";
    std::string all = "\n";
    all += input;
    all += "\n" + fence + "\n";
    writeAll(all);
    const std::string fenceReply =
        R"({"id":"fence-)" + std::to_string(fences_) + R"(","jsonrpc":"2.0","result":{}})";
    bool fenced = false;
    while (!fenced) {
      const std::string line = readLine();
      fenced = line == fenceReply;
      if (!fenced) checkLine(line);
    }
    stdio::waitForTasks();
    for (std::string line; readLineIfAny(line);) checkLine(line);
  }

 private:
  void writeAll(std::string_view data) {
    if (stdio::sys::WriteAll(in_[1], data) != 0) fail("the input cannot be written", "");
  }

  bool fill(bool wait) {
    char buf[65536];
    if (!wait) fcntl(out_[0], F_SETFL, O_NONBLOCK);
    const ssize_t n = read(out_[0], buf, sizeof buf);
    if (!wait) fcntl(out_[0], F_SETFL, 0);
    if (n > 0) pending_.append(buf, static_cast<std::size_t>(n));
    if (n == 0) fail("the output ended", "");
    return n > 0;
  }

  bool takeLine(std::string& line) {
    const std::size_t lf = pending_.find('\n');
    if (lf == std::string::npos) return false;
    line = pending_.substr(0, lf);
    pending_.erase(0, lf + 1);
    return true;
  }

  std::string readLine() {
    std::string line;
    while (!takeLine(line)) fill(true);
    return line;
  }

  bool readLineIfAny(std::string& line) {
    while (!takeLine(line)) {
      if (!fill(false)) {
        if (!pending_.empty()) fail("output without a line end", pending_);
        return false;
      }
    }
    return true;
  }

  int in_[2];
  int out_[2];
  std::string pending_;  // output read but not yet taken as lines
  std::uint64_t fences_ = 0;
};

// A copy of text in a buffer of its exact size.
std::unique_ptr<char[]> exactCopy(std::string_view text) {
  std::unique_ptr<char[]> copy(new char[text.size()]);
  std::copy(text.begin(), text.end(), copy.get());
  return copy;
}

// The decoders alone, each on a buffer of its input's exact size. The
// message's raw members point into its line, which must outlive them.
void decodeAlone(std::string_view input) {
  const auto line = exactCopy(input);
  const std::optional<stdio::message> m = stdio::decodeMessage({line.get(), input.size()});
  if (!m) return;
  const auto params = exactCopy(m->Params);
  const std::string_view exactParams(params.get(), m->Params.size());
  stdio::decodeCallParams(exactParams);
  stdio::decodeEventParams(exactParams);
  stdio::decodeStateParams(exactParams);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* session = new servedSession;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  decodeAlone(input);
  session->exchange(input);
  return 0;
}
