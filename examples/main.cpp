// example-tools: a tool server with two tools, "hello", which greets, and
// "sleep", which answers after one second (or "seconds" of its arguments).
#include <chrono>
#include <thread>

#include "stdio/toolserver.h"

namespace {

struct Greeting {
  std::string greeting;
  std::string served_by;
};

// Member by member: a braced list would first build each pair as an array.
void to_json(nlohmann::ordered_json& j, const Greeting& g) {
  j["greeting"] = g.greeting;
  j["served_by"] = g.served_by;
}

struct Slept {
  double seconds = 0;
};

void to_json(nlohmann::ordered_json& j, const Slept& s) { j = {{"slept_seconds", s.seconds}}; }

stdio::Result<Greeting> hello(const nlohmann::json& arguments) {
  std::string who = "operator";
  if (const auto name = arguments.find("name"); name != arguments.end() && name->is_string()) {
    who = name->get<std::string>();
  }
  return {{"hello, " + who, "example-tools"}, {}};
}

stdio::Result<Slept> sleepFor(const nlohmann::json& arguments) {
  double seconds = 1;
  if (const auto s = arguments.find("seconds"); s != arguments.end() && s->is_number()) {
    seconds = s->get<double>();
  }
  if (seconds < 0 || seconds > 60) {
    return {{}, stdio::Error::New("sleep takes between 0 and 60 seconds")};
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return {{seconds}, {}};
}

}  // namespace

int main() {
  stdio::ServeAndExit(
      "", {
              stdio::MakeTool("hello", "Greets the operator, or the name given (r)", hello,
                              nlohmann::json{{"name", {{"type", "string"}}}}),
              stdio::MakeTool("sleep", "Answers after one second, or the seconds given (r)",
                              sleepFor, nlohmann::json{{"seconds", {{"type", "number"}}}}),
          });
}
