// The outside commands of the VPN-client tools, answering at once: installed
// as systemctl, pacman and dex, it answers as the command named by argv[0]
// would on a machine where everything is in order.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  const char* name = slash ? slash + 1 : argv[0];
  const char* first = argc > 1 ? argv[1] : "";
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
