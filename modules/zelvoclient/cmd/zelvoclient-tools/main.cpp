// zelvoclient-tools: the VPN-client tools served on standard input and output,
// or, given "split-dns", the long-running split-DNS adapter.
#include <cstdio>
#include <string_view>

#include "desktop.h"
#include "splitdns.h"
#include "stdio/toolserver.h"
#include "zelvoclient.h"

int main(int argc, char** argv) {
  // Built before the arguments are looked at, in both modes.
  const zelvoclient::Machine& m = zelvoclient::machine;

  if (argc > 1) {
    if (argc != 2 || std::string_view(argv[1]) != "split-dns") {
      std::fputs("usage: zelvoclient-tools [split-dns]\n", stderr);
      stdio::ExitNow(2);
    }
    // The adapter logs on standard error for as long as it runs; a reader
    // of its log that goes away must not end it.
    stdio::SurvivePipeSignals();
    stdio::ExitNow(zelvoclient::RunSplitDNS());
  }

  // Tool calls may still be running when the input ends, so the process ends
  // without destroying what they use.
  stdio::ServeAndExit("", zelvoclient::tools(m));
}
