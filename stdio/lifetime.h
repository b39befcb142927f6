// The process's lifetime while it serves: a write to a closed output must not
// end it, an ending signal ends the commands it started first, and stray
// output must not reach the tool channel. Its end (ExitNow) is declared in
// the public header.
#pragma once

#include "stdio/error.h"

namespace stdio {

// SIGTERM and SIGINT end the process as they do by default, but only after
// the process groups of the commands still running have been killed, so that
// nothing the server started outlives it. The signals are blocked on the
// calling thread, which must be the process's only one (every thread started
// after inherits the block), and one thread of their own waits for them with
// sigwait: the killing runs in normal context, never in a handler. The
// session's pool calls it before it starts its first thread: until then no
// command can run, and the process stays single-threaded, which spares each
// read and write of the channel the cost that the C library adds to system
// calls once a second thread exists. A disposition other
// than the default (an ignored SIGINT, say) is left as it is. When no thread
// can be started for the wait, the signals are unblocked again and end the
// process by default, without the killing.
void killCommandsOnEndingSignals();

// Takes private duplicates of standard input and output for the channel
// (in and out receive them) and points descriptor 1 at standard error and
// descriptor 0 at the null device, so that whatever a library or a child
// prints reaches the operator's log instead of corrupting the channel, and
// nothing else eats the host's input.
Error guardStandardStreams(int& in, int& out);

}  // namespace stdio
