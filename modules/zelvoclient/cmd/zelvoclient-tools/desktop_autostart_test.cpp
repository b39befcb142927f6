// Autostart verdicts and i3 start lines over a fake machine root with a home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "desktop.h"
#include "stdio/sys/files.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace zelvoclient {
namespace {

using namespace std::string_literals;
using meshtest::TempDir;
using meshtest::writeFile;

constexpr const char* kEntry = "Dozazevev.desktop";

// Points a Machine at a temporary root. Run, Kill, Sleep and Now stay empty functions, so tests on
// this fixture can use only the members that read files.
class FakeHome : public testing::Test {
 protected:
  void SetUp() override {
    m.Root = root.path();
    m.Home = "/home/op";
  }
  // The path Machine::home builds from Root, Home and the entry's name. It has to follow any
  // change to Home in SetUp.
  std::string account() { return root / "home/op/.config/autostart/Dozazevev.desktop"; }
  std::string system() { return root / "etc/xdg/autostart/Dozazevev.desktop"; }
  // Compares the dumped JSON rather than the fields, so the order of the keys and the omission of
  // empty ones are checked too.
  std::string verdict() { return nlohmann::ordered_json(m.autostart(kEntry)).dump(); }

  TempDir root;
  Machine m;
};

// Each case gives the account's file, the system's file and the exact verdict. No value for a file
// means it is not written at all, which differs from an empty file: an empty one would still hide
// the system's entry.
TEST_F(FakeHome, AutostartVerdicts) {
  const std::string starts = "[Desktop Entry]\nType=Application\nExec=/opt/zelvoclient/dozazevev\n";
  struct Case {
    std::string name;
    std::optional<std::string> account, system;
    std::string want;
  } cases[] = {
      {"neither file", std::nullopt, std::nullopt,
       R"({"entry":"Dozazevev.desktop","from":"","starts":false,)"
       R"("because":"no such entry in ~/.config/autostart or /etc/xdg/autostart"})"},
      {"machine's file only", std::nullopt, starts,
       R"({"entry":"Dozazevev.desktop","from":"/etc/xdg/autostart/Dozazevev.desktop",)"
       R"("exec":"/opt/zelvoclient/dozazevev","starts":true})"},
      {"account's file hides the machine's", "[Desktop Entry]\nHidden=TRUE\n", starts,
       R"({"entry":"Dozazevev.desktop","from":"~/.config/autostart/Dozazevev.desktop",)"
       R"("starts":false,"because":"Hidden=true"})"},
      {"disabled", "[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=False\n", std::nullopt,
       R"({"entry":"Dozazevev.desktop","from":"~/.config/autostart/Dozazevev.desktop",)"
       R"("exec":"x","starts":false,"because":"X-GNOME-Autostart-enabled=false"})"},
      {"enabled", "[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=true\nHidden=false\n",
       std::nullopt,
       R"({"entry":"Dozazevev.desktop","from":"~/.config/autostart/Dozazevev.desktop",)"
       R"("exec":"x","starts":true})"},
      {"hidden wins over disabled",
       "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\nHidden=true\n", std::nullopt,
       R"({"entry":"Dozazevev.desktop","from":"~/.config/autostart/Dozazevev.desktop",)"
       R"("starts":false,"because":"Hidden=true"})"},
      {"Exec in another group", "[Desktop Entry]\nName=x\n[Desktop Action New]\nExec=x\n",
       std::nullopt,
       R"({"entry":"Dozazevev.desktop","from":"~/.config/autostart/Dozazevev.desktop",)"
       R"("starts":false,"because":"the entry has no Exec"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one root. An account file left from an earlier case would hide the system
    // file of the next one.
    std::filesystem::remove_all(root / "home");
    std::filesystem::remove_all(root / "etc");
    if (c.account) writeFile(account(), *c.account);
    if (c.system) writeFile(system(), *c.system);
    EXPECT_EQ(verdict(), c.want);
  }
}

TEST_F(FakeHome, UnreadableAccountFileIsAnEntryWithoutKeys) {
  // A directory in the place of the entry passes exists but is refused by readBounded. The
  // system's file below would start its program, so the verdict shows that there is no falling
  // back to it.
  std::filesystem::create_directories(account());
  writeFile(system(), "[Desktop Entry]\nExec=x\n");
  EXPECT_EQ(verdict(),
            R"({"entry":"Dozazevev.desktop","from":"~/.config/autostart/Dozazevev.desktop",)"
            R"("starts":false,"because":"the entry has no Exec"})");
}

// A file linked to a descriptor of the process itself (a server's channel is
// one) is not read: the bytes in the pipe stay for their reader.
TEST_F(FakeHome, ALinkToAPipeOfTheProcessIsNotRead) {
  int ends[2];
  // The write end stays open during the test, so a blocking read of a drained pipe would wait
  // forever. With O_NONBLOCK the last check would fail at once instead of hanging.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  const stdio::sys::Fd readEnd(ends[0]), writeEnd(ends[1]);
  // Holds both a valid entry with an Exec and an i3 start line, so either reader would show a
  // result if it took bytes from the pipe.
  const std::string queued = "[Desktop Entry]\nExec=x\nexec dozazevev\n";
  ASSERT_EQ(::write(writeEnd.get(), queued.data(), queued.size()),
            static_cast<ssize_t>(queued.size()));
  const std::string pipe = "/proc/self/fd/" + std::to_string(readEnd.get());
  std::filesystem::create_directories(root / "home/op/.config/autostart");
  std::filesystem::create_directories(root / "home/op/.config/i3");
  std::filesystem::create_symlink(pipe, account());
  std::filesystem::create_symlink(pipe, root / "home/op/.config/i3/config");

  // The link counts as existing because stat follows it to the pipe, so the account's entry is
  // chosen and then has no keys.
  EXPECT_EQ(verdict(),
            R"({"entry":"Dozazevev.desktop","from":"~/.config/autostart/Dozazevev.desktop",)"
            R"("starts":false,"because":"the entry has no Exec"})");
  EXPECT_EQ(m.i3Starts("dozazevev"), std::nullopt);
  EXPECT_EQ(readBounded(account()).err.message(),
            "cannot open " + account() + ": not a regular file");
  // Reads the pipe itself at the end: had an earlier call taken any bytes, the text would be
  // shorter.
  EXPECT_EQ(stdio::sys::ReadAtMost(readEnd.get(), 100).bytes, queued);
}

TEST(DesktopEntry, ReadsTheDesktopEntryGroup) {
  TempDir dir;
  // The first Exec stands before any group and is dropped, as are "=x", the line without an equals
  // sign, the commented key and Hidden under [Other]. The second [Desktop Entry] header, with
  // blanks around it, opens the group again, so Type is read although the text ends without a
  // newline.
  const std::string content =
      "# comment\nExec=outside\n[Desktop Entry]\r\n  Name = Tray  \r\n=x\nnoequals\n#Exec=no\n"
      "Exec=a=b\nName[de]=Leiste\n[Other]\nHidden=true\n [Desktop Entry] \nType=Application"s;
  writeFile(dir / "e.desktop", content);
  EXPECT_EQ(desktopEntry(dir / "e.desktop"), (std::map<std::string, std::string>{
                                                 {"Exec", "a=b"},
                                                 {"Name", "Tray"},
                                                 {"Name[de]", "Leiste"},
                                                 {"Type", "Application"},
                                             }));
  EXPECT_EQ(desktopEntry(dir / "absent"), std::nullopt);
  // A directory cannot be read, which gives no map at all rather than an empty one.
  EXPECT_EQ(desktopEntry(dir.path()), std::nullopt);

  // A line over 65535 bytes ends the reading; what came before it stays.
  writeFile(dir / "long.desktop",
            "[Desktop Entry]\nName=x\nComment=" + std::string(65535, 'c') + "\nExec=y\n");
  // The Comment line has 8 + 65535 = 65543 bytes, so reading stops there and Exec is not reached.
  EXPECT_EQ(desktopEntry(dir / "long.desktop"),
            (std::map<std::string, std::string>{{"Name", "x"}}));
  writeFile(dir / "edge.desktop",
            "[Desktop Entry]\n" + std::string(65535 - 5, 'c').insert(0, "Name=") + "\nExec=y\n");
  // "Name=" and 65530 letters make exactly 65535 bytes, the longest line still accepted, so the
  // Exec after it is read.
  EXPECT_EQ(desktopEntry(dir / "edge.desktop")->at("Exec"), "y");
}

TEST_F(FakeHome, I3StartLines) {
  std::string config(11, '\n');
  config +=
      "  exec --no-startup-id /opt/zelvoclient/dozazevev  \n"
      "bindsym $mod+t exec dozazevev\n"
      "# exec dozazevev\n"
      "exec\tdozazevev\n"
      "exec_always \"/opt/zelvoclient/dozazevev\" dozazevev\n"
      "exec_always '/opt/zelvoclient/zelvotraylauncher/'\n"
      "exec dozazevevx\n";
  writeFile(root / "home/op/.config/i3/config", config);
  writeFile(root / "home/op/.config/i3/config.d/b.conf", "exec dozazevev\n");
  writeFile(root / "home/op/.config/i3/config.d/a.conf", "\nexec_always dozazevev --x\n");
  writeFile(root / "home/op/.config/i3/config.d/c.txt", "exec dozazevev\n");
  // Has the right suffix but cannot be read as a file. It must be skipped without ending the
  // search.
  std::filesystem::create_directories(root / "home/op/.config/i3/config.d/dir.conf");

  EXPECT_EQ(m.i3Starts("dozazevev"),
            (std::vector<std::string>{
                "~/.config/i3/config:12: exec --no-startup-id "
                "/opt/zelvoclient/dozazevev",
                "~/.config/i3/config:16: exec_always "
                "\"/opt/zelvoclient/dozazevev\" dozazevev",
                "~/.config/i3/config.d/a.conf:2: exec_always dozazevev --x",
                "~/.config/i3/config.d/b.conf:1: exec dozazevev",
            }));
  // The quotes and the trailing slash around the path do not hide its last element.
  EXPECT_EQ(m.i3Starts("zelvotraylauncher"),
            (std::vector<std::string>{
                "~/.config/i3/config:17: exec_always '/opt/zelvoclient/zelvotraylauncher/'"}));
  // Only the beginning of zelvotraylauncher, so this checks that a part of a name does not match.
  EXPECT_EQ(m.i3Starts("zelvotray"), std::nullopt);

  Machine empty;
  // With no configuration directory at all, the answer is absent rather than an empty list.
  empty.Root = root / "nothing";
  empty.Home = "/home/op";
  EXPECT_EQ(empty.i3Starts("dozazevev"), std::nullopt);
}

TEST_F(FakeHome, I3ConfigThatIsADirectoryOrAPipeIsSkipped) {
  std::filesystem::create_directories(root / "home/op/.config/i3/config");
  std::filesystem::create_directories(root / "home/op/.config/i3/config.d");
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((root / "home/op/.config/i3/config.d/p.conf").c_str(), 0600), 0);
  writeFile(root / "home/op/.config/i3/config.d/q.conf", "exec dozazevev\n");
  EXPECT_EQ(m.i3Starts("dozazevev"),
            (std::vector<std::string>{"~/.config/i3/config.d/q.conf:1: exec dozazevev"}));
}

}  // namespace
}  // namespace zelvoclient
