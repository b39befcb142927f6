// varrow-tools: serves the link report and the resolver file report on
// standard input and output until the input ends. Arguments are not read.
#include <unistd.h>

#include <string>

#include "stdio/toolserver.h"
#include "varrow.h"

int main() {
  const varrow::Machine machine{"/etc/resolv.conf", varrow::execRunner, varrow::running,
                                varrow::managerDNS};
  const stdio::Error err = stdio::Serve("", varrow::tools(machine));
  if (err) {
    const std::string line = err.message() + "\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
    stdio::ExitNow(1);
  }
  stdio::ExitNow(0);
}
