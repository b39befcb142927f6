/*
 * Checks the tscli reader at two levels. The table test feeds text straight to parseTscli and
 * compares the whole map as JSON, which exercises to_json as well. The fixture tests put a shell
 * script named tscli on PATH and call managerDNS, so the real runner, the argument list and the
 * error path are covered without a network manager.
 */
#include "manager.h"

#include <gtest/gtest.h>

#include "support/environment.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "varrow.h"

namespace varrow {
namespace {

using meshtest::ScopedEnv;
using meshtest::TempDir;
using meshtest::writeScript;

// DNSMap is ordered by device name and to_json writes its keys in a fixed order, so comparing
// whole strings is stable.
std::string asJSON(const DNSMap& devices) { return nlohmann::ordered_json(devices).dump(); }

struct TscliCase {
  const char* what;
  std::string output;
  std::string devices;  // the map as JSON
};

TEST(ParseTscli, Blocks) {
  const TscliCase cases[] = {
      {"nothing", "", "{}"},
      {"no device line", "GENERAL.STATE:100 (connected)\nIP4.DNS[1]:1.1.1.1\n", "{}"},
      {"a whole device",
       "GENERAL.DEVICE:wlan0\nGENERAL.STATE:100 (connected)\nIP4.DNS[1]:192.168.1.1\n"
       "IP4.DNS[2]:9.9.9.9\nIP6.DNS[1]:fe80::1%wlan0\nIP4.DOMAIN[1]:home.arpa\n"
       "IP6.DOMAIN[1]:lan\n",
       R"j({"wlan0":{"servers":["192.168.1.1","9.9.9.9","fe80::1%wlan0"],)j"
       R"j("domains":["home.arpa","lan"],"manager":"Tessaly","state":"100 (connected)"}})j"},
      {"a state but no DNS", "GENERAL.DEVICE:eth0\nGENERAL.STATE:20 (unavailable)\n", "{}"},
      {"only a domain",
       "GENERAL.DEVICE:eth0\nIP4.DOMAIN[1]:corp\nGENERAL.STATE:a\nGENERAL.STATE:b\n",
       R"({"eth0":{"domains":["corp"],"manager":"Tessaly","state":"b"}})"},
      {"lines before the first device are thrown away",
       "IP4.DNS[1]:1.1.1.1\nGENERAL.DEVICE:eth0\nGENERAL.STATE:x\n", "{}"},
      {"a later block replaces an earlier one",
       "GENERAL.DEVICE:eth0\nIP4.DNS[1]:1.1.1.1\nGENERAL.DEVICE:eth0\nIP4.DNS[1]:2.2.2.2\n",
       R"({"eth0":{"servers":["2.2.2.2"],"manager":"Tessaly"}})"},
      {"a later empty block leaves the earlier one",
       "GENERAL.DEVICE:eth0\nIP4.DNS[1]:1.1.1.1\nGENERAL.DEVICE:eth0\nGENERAL.STATE:x\n",
       R"({"eth0":{"servers":["1.1.1.1"],"manager":"Tessaly"}})"},
      {"an empty server still counts, duplicates stay",
       "GENERAL.DEVICE:tun0\nIP4.DNS[1]:\nIP4.DNS[2]:\n",
       R"({"tun0":{"servers":["",""],"manager":"Tessaly"}})"},
      {"value keeps its colons and inner blanks",
       "  GENERAL.DEVICE:br0 \t\r\n\n no colon here\n IP6.DNS[1]:fd00::53 \n",
       R"({"br0":{"servers":["fd00::53"],"manager":"Tessaly"}})"},
      {"keys are case-sensitive",
       "general.device:eth0\nIP4.DNS[1]:1.1.1.1\nGENERAL.DEVICE:eth1\nip4.dns[1]:1.1.1.1\n", "{}"},
      {"a device without a name is dropped", "GENERAL.DEVICE:\nIP4.DNS[1]:1.1.1.1\n", "{}"},
      {"no final newline", "GENERAL.DEVICE:eth0\nIP4.DOMAIN:x",
       R"({"eth0":{"domains":["x"],"manager":"Tessaly"}})"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and what names the row that failed.
  for (const TscliCase& c : cases) EXPECT_EQ(asJSON(parseTscli(c.output)), c.devices) << c.what;
}

class ManagerDNS : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no script or recorded arguments carry over.
  TempDir dir;
  // The fake network manager tool: records its arguments one per line.
  void fakeTscli(const std::string& body) {
    // Recording comes before body, so a body that exits early still leaves its arguments behind.
    writeScript(dir / "bin/tscli",
                "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + dir / "args" + "\n" + body);
  }
  std::string recordedArgs() { return meshtest::readFile(dir / "args"); }
};

TEST_F(ManagerDNS, RunsTscliWithItsFiveArguments) {
  // The doubled backslashes reach the script as \n, which the shell's printf turns into line
  // breaks.
  fakeTscli("printf 'GENERAL.DEVICE:wg0\\nIP4.DNS[1]:10.0.0.53\\n'\n");
  // The fake's directory comes first, so it is found ahead of an installed tscli.
  ScopedEnv path("PATH", dir / "bin" + ":/usr/bin:/bin");
  const auto [devices, err] = managerDNS(Context{});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(asJSON(devices), R"({"wg0":{"servers":["10.0.0.53"],"manager":"Tessaly"}})");
  // The field list stands on one line because it is passed as a single argument.
  EXPECT_EQ(recordedArgs(),
            "-t\n-f\nGENERAL.DEVICE,GENERAL.STATE,IP4.DNS,IP6.DNS,IP4.DOMAIN,IP6.DOMAIN\n"
            "device\nshow\n");
}

TEST_F(ManagerDNS, GivesTheRunnersErrorUnchanged) {
  fakeTscli("echo 'Error: the manager is not running.' >&2\nexit 8\n");
  {
    ScopedEnv path("PATH", dir / "bin" + ":/usr/bin:/bin");
    const auto [devices, err] = managerDNS(Context{});
    EXPECT_TRUE(devices.empty());
    // An exact match shows that managerDNS adds no words of its own; the script's exit status 8
    // does not appear.
    EXPECT_EQ(err.message(), "tscli: Error: the manager is not running.");
  }
  // Without the fake's directory the lookup fails, provided the system directories hold no tscli.
  ScopedEnv path("PATH", "/usr/bin:/bin");
  EXPECT_EQ(managerDNS(Context{}).err.message(),
            "tscli cannot be started: it is not found on PATH");
}

}  // namespace
}  // namespace varrow
