// The floor a measured command is set against.
#pragma once

#include <string>
#include <vector>

namespace bench {

// Runs a command as the least a caller can do: argv[0] (looked up on PATH
// unless it holds a "/") started with posix_spawnp in a process group of its
// own, standard input the null device, both outputs on pipes drained to
// their end, the child reaped. No deadline, no limits, no checks. Aborts the benchmark when it
// cannot start the command, since every figure after it would be wrong.
void bareRun(const std::vector<std::string>& argv);

}  // namespace bench
