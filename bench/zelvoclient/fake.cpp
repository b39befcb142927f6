// The outside commands of the VPN-client tools: installed as systemctl,
// pacman and dex, it answers as the command named by argv[0] would on a
// machine where everything is in order. It answers at once, or after the
// milliseconds that BENCH_LATENCY_MS_<name> gives (a stand-in of fixed
// latency, such as systemctl's few milliseconds or dex's interpreter start).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  const char* name = slash ? slash + 1 : argv[0];
  const char* first = argc > 1 ? argv[1] : "";
  if (const char* ms = std::getenv(("BENCH_LATENCY_MS_" + std::string(name)).c_str())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
  }
  if (std::strcmp(name, "systemctl") == 0) {
    std::puts(std::strcmp(first, "is-active") == 0 ? "active" : "enabled");
  } else if (std::strcmp(name, "pacman") == 0) {
    std::puts(std::strcmp(first, "-Q") == 0 ? "zelvoclient-vpn 3.2.1-1" : "zelvoclient-vpn");
  } else if (std::strcmp(name, "dex") == 0) {
    std::puts("dex 0.8.0");
  } else {
    return 127;
  }
  return 0;
}
