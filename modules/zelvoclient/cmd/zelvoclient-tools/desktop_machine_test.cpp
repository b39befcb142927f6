// The Machine's paths and display forms, the wording of failures, the bounded
// reader, and the package query against the real pacman and a throwaway
// package database.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop.h"
#include "stdio/text.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/process.h"
#include "support/server.h"
#include "support/temp_dir.h"
#include "support/worlds.h"

namespace zelvoclient {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using meshtest::ScopedEnv;
using meshtest::TempDir;

// Covers joining and cleaning together: empty parts vanish, doubled slashes collapse, and dots are
// resolved.
TEST(Paths, JoinUnderRootAndHome) {
  Machine m;
  EXPECT_EQ(m.path("/proc"), "/proc");
  // Joining nothing gives an empty string, not "." or "/".
  EXPECT_EQ(m.path(""), "");
  m.Root = "/tmp/fake";
  EXPECT_EQ(m.path("/proc"), "/tmp/fake/proc");
  // "12/.." cancels out and "." is dropped, which leaves /proc/13/comm under the root.
  EXPECT_EQ(m.path("/proc/12/../13/./comm"), "/tmp/fake/proc/13/comm");
  EXPECT_EQ(m.path("/"), "/tmp/fake");
  m.Root = "/";
  EXPECT_EQ(m.path("/"), "/");
  EXPECT_EQ(m.path("//etc//xdg/"), "/etc/xdg");
  m.Root = "";
  m.Home = "/home/op/";
  EXPECT_EQ(m.home({".config", "i3", "config"}), "/home/op/.config/i3/config");
  // home skips the empty element, and the slash at the end of "autostart/" does not double the one
  // added between elements.
  EXPECT_EQ(m.home({".config", "", "autostart/", "x.desktop"}),
            "/home/op/.config/autostart/x.desktop");
  m.Root = "/r";
  // Without elements the result is the home directory itself, still under Root.
  EXPECT_EQ(m.home({}), "/r/home/op");
  m.Home = "";
  m.Root = "";
  EXPECT_EQ(m.home({}), "");
}

// tilde works on the text and cleans nothing, so "/home/op//a" becomes "~//a". /home/opx must stay
// whole because the home has to end at a slash. A home of "/" or none is never shortened.
TEST(Paths, TildeShowsTheHome) {
  struct Case {
    std::string home, p, want;
  } cases[] = {
      {"/home/op/", "/home/op", "~"},
      {"/home/op/", "/home/op/.config/i3/config", "~/.config/i3/config"},
      {"/home/op/", "/home/opx/a", "/home/opx/a"},
      {"/home/op", "/home/op/", "~/"},
      {"/home/op", "/home/op//a", "~//a"},
      {"/home/op", "/etc/xdg", "/etc/xdg"},
      {"/", "/home/op", "/home/op"},
      {"", "/home/op", "/home/op"},
  };
  for (const auto& c : cases) {
    Machine m;
    m.Home = c.home;
    EXPECT_EQ(m.tilde(c.p), c.want) << c.home << " " << c.p;
  }
}

TEST(OperatorHome, TrimmedOverrideElseHome) {
  ScopedEnv home("HOME", "/home/fallback");
  {
    ScopedEnv over("MESH_OPERATOR_HOME", "  /home/op \t");
    EXPECT_EQ(operatorHome(), "/home/op");
  }
  {
    // An override of blanks alone counts as not set, so HOME is used.
    ScopedEnv over("MESH_OPERATOR_HOME", " \t ");
    EXPECT_EQ(operatorHome(), "/home/fallback");
  }
  ScopedEnv none("MESH_OPERATOR_HOME", std::nullopt);
  // Without HOME, getenv returns null, and building a std::string from null is undefined. The
  // answer must be empty instead.
  ScopedEnv noHome("HOME", std::nullopt);
  EXPECT_EQ(operatorHome(), "");
}

TEST(NewMachine, Defaults) {
  // Set before NewMachine is called, because Home is read once, when the Machine is built.
  ScopedEnv over("MESH_OPERATOR_HOME", "/home/op");
  const Machine m = NewMachine();
  EXPECT_EQ(m.Root, "");
  EXPECT_EQ(m.Home, "/home/op");
  EXPECT_EQ(m.UID, static_cast<int>(::getuid()));
  EXPECT_EQ(m.Timeout, callTimeout);
  // Starts a real program, so the default Run is checked to work and not just to be set.
  EXPECT_EQ(m.Run(Context{std::chrono::steady_clock::now() + 5s}, {}, "true", {}).Code, 0);
  // The real Kill never reaches a group or every process.
  EXPECT_TRUE(m.Kill(0, 0));
  EXPECT_TRUE(m.Kill(-1, 0));
  // Signal 0 sends nothing and only checks that the process can be signalled, so the test can aim
  // it at itself.
  EXPECT_FALSE(m.Kill(::getpid(), 0));
  // An id that is refused must not look like a process that has ended.
  EXPECT_FALSE(m.Kill(0, 0).Is(ErrNoSuchProcess));
  // A process that has ended and been collected is gone, which a stop tells
  // from a process that may not be signalled.
  const pid_t gone = meshtest::startProcess({"true"});
  // Until it is collected, an exited child still has its process id and kill succeeds on it. Only
  // after waitpid does kill report ESRCH.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const Error err = m.Kill(gone, SIGTERM);
  EXPECT_TRUE(err.Is(ErrNoSuchProcess)) << err.message();
  EXPECT_EQ(err.message(), "cannot signal process " + std::to_string(gone) + ": no such process");
  EXPECT_EQ(&machine, &machine);
  EXPECT_EQ(machine.Timeout, callTimeout);
}

TEST(Failed, WordsEachOutcome) {
  Output notInstalled{"", "", 127, ErrNotInstalled, false};
  // The timeout lies inside a wrapping error, so failed has to find it with Is and not by
  // comparing messages.
  Output wrappedTimeout{"", "", 124, Error::Wrap("x: timed out", ErrTimedOut), false};
  Output startFailure{"", "", 127, Error::New("cannot start /usr/bin/x: Permission denied"), false};
  struct Case {
    Output o;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {notInstalled, {"--version"}, "dex is not installed on this machine"},
      {wrappedTimeout, {}, "dex gave no answer in time and was ended"},
      {startFailure, {}, "dex did not run: cannot start /usr/bin/x: Permission denied"},
      {{"out", "err", 0, {}, true}, {}, ""},
      {{"", "bad\n", 2, {}, false}, {"--version"}, "dex --version exited 2: bad"},
      {{"x", "", 1, {}, false}, {"-a", "b"}, "dex -a b exited 1: x"},
      {{" \n", "\t ", 1, {}, false}, {"-a"}, "dex -a exited 1: and said nothing"},
      {{"", "", -1, {}, false}, {"-a"}, "dex -a exited -1: and said nothing"},
      {{"", std::string(500, 'a') + std::string(1000, 'b'), 3, {}, false},
       {"x"},
       "dex x exited 3: \u2026" + std::string(1000, 'b')},
  };
  // The case with Code 0 has its output cut and still gives no error: a cut is not a failure. Of
  // 500 a's and 1000 b's, only the last 1000 bytes stay, after an ellipsis.
  for (const auto& c : cases) {
    const Error err = failed(c.o, "dex", c.args);
    EXPECT_EQ(err.message(), c.want);
    // failed puts the two known errors into words and does not wrap them, so its callers cannot
    // test its result for either of them.
    EXPECT_FALSE(err.Is(ErrNotInstalled) || err.Is(ErrTimedOut));
  }
}

// The limit counts the bytes kept from the text, and the ellipsis comes on top: "abcd" with a
// limit of 3 gives "bcd" after three bytes of UTF-8.
TEST(Tail, CutsByBytesWithAnEllipsis) {
  EXPECT_EQ(tail("abc", 3), "abc");
  EXPECT_EQ(tail("abcd", 3), "\u2026bcd");
  EXPECT_EQ(tail("", 0), "");
}

TEST(Quoted, EscapesWhatCannotBeReadAsIs) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"zelvoclient-vpn\n", R"("zelvoclient-vpn\n")"},
      {"a\"b\\c\td\re", R"("a\"b\\c\td\re")"},
      {std::string("\x01\x7f\0", 3), R"("\x01\x7f\x00")"},
      {"\xff\xc3", R"("\xff\xc3")"},
      {"h\xc3\xa9 \xe2\x80\xa6", "\"h\xc3\xa9 \xe2\x80\xa6\""},
      {"\xc2\xa0\xe2\x80\xa8\xef\xbb\xbf", R"("\u00a0\u2028\ufeff")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
  };
  for (const auto& c : cases) EXPECT_EQ(stdio::text::Quoted(c.in), c.want);
}

// A file or a command's output that finds no room in a budget of 1 MiB: the
// file's refusal is thrown, so that no reader takes it for a missing file
// and the call answers with it; the command's is its error, worded as any
// command's failure; the bytes go back.
TEST(Budget, FilesAndOutputThatFindNoRoomFailWithTheBudgetsReason) {
  stdio::sys::MemoryBudget& budget = stdio::sys::ProcessBudget();
  // The budget belongs to the whole process, so the old limit is kept here and set again at the
  // end for the tests that follow.
  const std::size_t limit = budget.Limit();
  budget.SetLimit(std::size_t{1} << 20);
  TempDir dir;
  meshtest::writeFile(dir / "config", std::string(std::size_t{2} << 20, '#'));
  const std::string refusal = "the server's memory budget of 1 MiB has no room for ";
  try {
    (void)readBounded(dir / "config");
    // Without this line a plain return from readBounded would let the test pass.
    ADD_FAILURE() << "nothing was thrown";
  } catch (const NoRoom& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(dir / "config" + " cannot be read: " + refusal))
        << e.what();
  }
  // Takes 1047576 of the 1048576 bytes, so 1000 are left and the 200000 bytes from head cannot
  // fit.
  budget.Charge((std::size_t{1} << 20) - 1000);
  const Output o =
      execRun({std::chrono::steady_clock::now() + 10s}, {}, "head", {"-c", "200000", "/dev/zero"});
  budget.Give((std::size_t{1} << 20) - 1000);
  const std::string said = failed(o, "head", {}).message();
  EXPECT_TRUE(said.starts_with("head did not run: " + refusal)) << said;
  // o is still alive here, so this also shows that a refused output holds no room.
  EXPECT_EQ(budget.Held(), 0u);
  budget.SetLimit(limit);
}

TEST(ReadBounded, ReadsAtMostSixteenMebibytes) {
  TempDir dir;
  const std::string big = dir / "big";
  meshtest::writeFile(big, "");
  // Makes the file 20 MiB long without writing its bytes, 4 MiB more than mostRead.
  ASSERT_EQ(::truncate(big.c_str(), 20 << 20), 0);
  auto [content, err] = readBounded(big);
  EXPECT_FALSE(err);
  // The text stops at mostRead and no error is given, so a caller can notice the cut only from the
  // size.
  EXPECT_EQ(content.Text.size(), mostRead);

  meshtest::writeFile(dir / "small", "a\0b"s);
  // A zero byte is kept as content and does not end the text.
  EXPECT_EQ(readBounded(dir / "small").value.Text, "a\0b"s);
  EXPECT_TRUE(readBounded(dir / "missing").err);
  EXPECT_TRUE(readBounded(dir.path()).err);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(readBounded(dir / "fifo").value.Text, "");
}

// exists uses stat, which looks at the target of a link: a dangling link is absent, and a
// directory exists.
TEST(Exists, FollowsLinks) {
  TempDir dir;
  meshtest::writeFile(dir / "file", "");
  std::filesystem::create_symlink(dir / "file", dir / "good");
  std::filesystem::create_symlink(dir / "absent", dir / "dangling");
  EXPECT_TRUE(exists(dir / "file"));
  EXPECT_TRUE(exists(dir / "good"));
  EXPECT_TRUE(exists(dir.path()));
  EXPECT_FALSE(exists(dir / "dangling"));
  EXPECT_FALSE(exists(dir / "absent"));
}

// The real pacman answering from a throwaway package database that holds one
// package made by makepkg; one test, since making the package takes seconds.
TEST(Installed, RealPacmanAnswers) {
  TempDir world;
  const meshtest::Ran made = meshtest::run(
      {DESKTOP_WORLDS "/pacman-root.sh", world / "root", "zelvoclient-vpn", "1.4.2-3"});
  MESHTEST_REQUIRE_WORLD(made.status == 0 ? ""
                                          : "cannot build a pacman test world with makepkg and "
                                            "pacman: " +
                                                made.err);
  const Machine m = NewMachine();
  {
    // The world's pacman wrapper first on PATH: a plain "pacman" answers from
    // the throwaway database.
    ScopedEnv path("PATH", (world / "root/.path") + ":" + std::getenv("PATH"));
    auto [version, err] = m.installed("zelvoclient-vpn");
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(version, "1.4.2-3");

    // A package that is not installed is an answer, not a failure: the version is empty and there
    // is no error.
    auto [none, notErr] = m.installed("not-a-package");
    EXPECT_FALSE(notErr) << notErr.message();
    EXPECT_EQ(none, "");
  }
  TempDir empty;
  // PATH now holds only an empty directory. The same m as before no longer finds pacman, so the
  // program is looked up at each run and not when the Machine is built.
  ScopedEnv path("PATH", empty.path());
  auto [version, err] = m.installed("zelvoclient-vpn");
  EXPECT_EQ(version, "");
  EXPECT_EQ(err.message(), "pacman is not installed on this machine");
}

// Feeds made-up answers through Run. The version is the second field, so one word or none is an
// error and extra words are ignored. Exit code 1 means not installed, but a timeout must stay an
// error: installed looks at Err before Code, or 124 would read as a missing package.
TEST(InstalledAnswers, OddAnswersOfPacman) {
  struct Case {
    Output o;
    std::string version, err;
  } cases[] = {
      {{"zelvoclient-vpn\n", "", 0, {}, false},
       "",
       R"(pacman -Q zelvoclient-vpn answered "zelvoclient-vpn\n")"},
      {{"", "", 0, {}, false}, "", R"(pacman -Q zelvoclient-vpn answered "")"},
      {{" zelvoclient-vpn\t2.0-1 extra\n", "", 0, {}, false}, "2.0-1", ""},
      {{"", "error: package not found\n", 1, {}, false}, "", ""},
      {{"", "", 124, ErrTimedOut, false}, "", "pacman gave no answer in time and was ended"},
  };
  for (const auto& c : cases) {
    Machine m = NewMachine();
    std::vector<std::string> asked;
    // Captures by reference, which holds because m, asked and c all live until the end of this
    // round of the loop.
    m.Run = [&](const Context&, const std::vector<std::string>& env, const std::string& name,
                const std::vector<std::string>& args) {
      EXPECT_TRUE(env.empty());
      asked = {name};
      asked.insert(asked.end(), args.begin(), args.end());
      return c.o;
    };
    auto [version, err] = m.installed("zelvoclient-vpn");
    // Checks the exact command as well, since the fake Run would give the same answer to any
    // other.
    EXPECT_EQ(asked, (std::vector<std::string>{"pacman", "-Q", "zelvoclient-vpn"}));
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(err.message(), c.err);
  }
}

}  // namespace
}  // namespace zelvoclient
