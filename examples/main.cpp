// example-tools: a tool server with two tools, "hello", which greets, and
// "sleep", which answers after one second (or "seconds" of its arguments).
#include <chrono>
#include <cstdio>
#include <thread>

#include "stdio/toolserver.h"

namespace {

struct greeting {
  std::string greeting;
  std::string served_by;
};

nlohmann::ordered_json to_json(const greeting& g) {
  return {{"greeting", g.greeting}, {"served_by", g.served_by}};
}

stdio::Answer hello(const nlohmann::json& arguments) {
  std::string who = "operator";
  if (const auto name = arguments.find("name"); name != arguments.end() && name->is_string()) {
    who = name->get<std::string>();
  }
  return {to_json(greeting{"hello, " + who, "example-tools"}), {}};
}

stdio::Answer sleepFor(const nlohmann::json& arguments) {
  double seconds = 1;
  if (const auto s = arguments.find("seconds"); s != arguments.end() && s->is_number()) {
    seconds = s->get<double>();
  }
  if (seconds < 0 || seconds > 60) {
    return {nullptr, stdio::Error::New("sleep takes between 0 and 60 seconds")};
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return {{{"slept_seconds", seconds}}, {}};
}

}  // namespace

int main() {
  const std::vector<stdio::Tool> tools{
      {"hello", "Greets the operator, or the name given (r)",
       nlohmann::json{{"name", {{"type", "string"}}}}, hello},
      {"sleep", "Answers after one second, or the seconds given (r)",
       nlohmann::json{{"seconds", {{"type", "number"}}}}, sleepFor},
  };
  if (const stdio::Error err = stdio::Serve("", tools)) {
    std::fprintf(stderr, "example-tools: %s\n", err.message().c_str());
    stdio::ExitNow(1);
  }
  stdio::ExitNow(0);
}
