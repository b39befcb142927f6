// varrow-tools: serves the link report and the resolver file report on
// standard input and output until the input ends. Arguments are not read.
#include "stdio/toolserver.h"
#include "varrow.h"

int main() {
  const varrow::Machine machine{"/etc/resolv.conf", varrow::execRunner, varrow::running,
                                varrow::managerDNS};
  stdio::ServeAndExit("", varrow::tools(machine));
}
