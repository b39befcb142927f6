/*
 * Builds resolver files in a temporary directory, reads them through Machine::ReadResolvers and
 * compares the whole JSON report or error text with a fixed string. The fixture pins modification
 * times and swaps the directory and account name for placeholders, so that the expected text holds
 * on different machines. Its machine() takes the path and the running names as they stand at the
 * call, so a test sets both up before it asks for an answer. The plain tests after the fixture
 * call ownerOf, formatTime, writerOf and writerOfLink directly, without a resolver file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/files.h"
#include "support/temp_dir.h"
#include "support/worlds.h"
#include "varrow.h"

namespace varrow {
namespace {

using meshtest::TempDir;
using meshtest::writeFile;

constexpr timespec knownTime{1700000000, 120000000};  // 2023-11-14T22:13:20.12Z

// Has to come after the last change to a file, since writing or truncating moves the modification
// time again. With AT_SYMLINK_NOFOLLOW a link would get the time itself and its target would keep
// its own. The ASSERT leaves only this helper: the calling test goes on with the failure recorded.
void setTime(const std::string& path, timespec time = knownTime) {
  const timespec times[2] = {time, time};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: an empty string is found at every
// position and the loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The name that files made by this test carry as their owner: the tests also
// run unprivileged, as when the package is built.
std::string ownName() {
  struct stat own {};
  // ownerOf takes a whole stat, but the user id is the one field set here; the rest stays zero.
  own.st_uid = ::geteuid();
  return ownerOf(own);
}

// A resolver file in a directory of its own; answers with "$D" for the
// directory and "$OWNER" for the name of the account that runs the test.
class ResolverFile : public ::testing::Test {
 protected:
  TempDir dir;
  // Initialised from dir, so it has to be declared after it.
  std::string path = dir / "resolv.conf";
  std::vector<std::string> runningNames;

  // The lambda keeps its own copy of the names: a Machine made earlier does not see later changes
  // to runningNames.
  Machine machine() const {
    Machine m;
    m.ResolvPath = path;
    m.Running = [names = runningNames] { return names; };
    return m;
  }
  void write(const std::string& text) {
    writeFile(path, text);
    setTime(path);
  }
  // ordered_json keeps the fields in the order they were added, so comparing the dumped text also
  // checks their order and which of them are left out.
  std::string answer() const {
    const auto [report, err] = machine().ReadResolvers();
    EXPECT_FALSE(err) << err.message();
    const auto text = replaceAll(nlohmann::ordered_json(report).dump(), dir.path(), "$D");
    // The field name is matched along with the value, because a short account name could also
    // occur elsewhere in the report.
    return replaceAll(text, R"("owner":")" + ownName() + '"', R"("owner":"$OWNER")");
  }
  std::string error() const {
    return replaceAll(machine().ReadResolvers().err.message(), dir.path(), "$D");
  }
};

TEST_F(ResolverFile, WhatTheFileLists) {
  write(
      "; leading comment  \n"
      "   #second\t\n"
      "\n"
      "bogus line here\n"
      "search\n"
      "# still the header\n"
      "nameserver 10.0.0.1 10.0.0.2\n"
      "# not the header\n"
      "domain corp.example\n"
      "options ndots:2\n"
      "search a.example\tb.example\n"
      "Nameserver 10.9.9.9\n"
      "nameserver\n"
      "nameserver fd00::53\r\n"
      "options edns0 rotate");
  EXPECT_EQ(
      answer(),
      R"({"path":"$D/resolv.conf","nameservers":["10.0.0.1","fd00::53"],)"
      R"("search":["corp.example","a.example","b.example"],"options":["ndots:2","edns0","rotate"],)"
      R"("header":["; leading comment","#second","# still the header"],)"
      R"("written_by_the_mesh":false,"changed":"2023-11-14T22:13:20.12Z","owner":"$OWNER",)"
      R"("why":"no program it could be is known"})");
}

// An empty nameserver list is still written as [], while empty search, options and header lists
// are left out.
TEST_F(ResolverFile, EmptyFileListsNoResolvers) {
  write("");
  EXPECT_EQ(
      answer(),
      R"({"path":"$D/resolv.conf","nameservers":[],"written_by_the_mesh":false,)"
      R"("changed":"2023-11-14T22:13:20.12Z","owner":"$OWNER","why":"no program it could be is known"})");
}

// The header is recognised behind a blank line and with spaces around it. Once the file is the
// mesh's own, writer and why are left out, although both a backup file and a running program point
// to openvpn. The backup is still listed, and its time with zero nanoseconds prints without a
// fraction.
TEST_F(ResolverFile, TheMeshsOwnFileNamesNoWriter) {
  write("\n  # Managed by the mesh  \nnameserver 10.0.0.1\n");
  writeFile(dir / "resolv.conf.openvpn", "old");
  setTime(dir / "resolv.conf.openvpn", {1700000000, 0});
  runningNames = {"openvpn"};
  EXPECT_EQ(
      answer(),
      R"({"path":"$D/resolv.conf","nameservers":["10.0.0.1"],"header":["# Managed by the mesh"],)"
      R"("written_by_the_mesh":true,"changed":"2023-11-14T22:13:20.12Z","owner":"$OWNER",)"
      R"("beside":[{"path":"$D/resolv.conf.openvpn","changed":"2023-11-14T22:13:20Z"}]})");
}

// The text carries the mesh's header, yet written_by_the_mesh is false because a link stands in
// the file's place. The link's target also outweighs the running openvpn. It is matched regardless
// of case ("Resolve") and reported as the link holds it, here relative.
TEST_F(ResolverFile, ALinkInItsPlace) {
  writeFile(dir / "run/systemd/Resolve/stub-resolv.conf",
            "# Managed by the mesh\nnameserver 127.0.0.53\n");
  // The time is set on the target and not on the link, and the report is expected to show it:
  // "changed" describes the file the link leads to.
  setTime(dir / "run/systemd/Resolve/stub-resolv.conf");
  ASSERT_EQ(::symlink("run/systemd/Resolve/stub-resolv.conf", path.c_str()), 0);
  runningNames = {"openvpn"};
  EXPECT_EQ(
      answer(),
      R"({"path":"$D/resolv.conf","link":"run/systemd/Resolve/stub-resolv.conf",)"
      R"("nameservers":["127.0.0.53"],"header":["# Managed by the mesh"],"written_by_the_mesh":false,)"
      R"("changed":"2023-11-14T22:13:20.12Z","owner":"$OWNER","writer":"systemd-resolved",)"
      R"("why":"it is a link to run/systemd/Resolve/stub-resolv.conf"})");
}

// A target that names no writer is still reported as the link, but the writer then comes from the
// other evidence. A running program only suggests one, hence the question mark in "OpenVPN?", and
// the reason gives its name in lower case.
TEST_F(ResolverFile, ALinkToAnUnknownTargetLeavesTheWriterToTheEvidence) {
  writeFile(dir / "elsewhere.conf", "nameserver 10.1.1.1\n");
  setTime(dir / "elsewhere.conf");
  ASSERT_EQ(::symlink(std::string(dir / "elsewhere.conf").c_str(), path.c_str()), 0);
  runningNames = {"bash", "OpenVPN"};
  EXPECT_EQ(answer(),
            R"({"path":"$D/resolv.conf","link":"$D/elsewhere.conf","nameservers":["10.1.1.1"],)"
            R"("written_by_the_mesh":false,"changed":"2023-11-14T22:13:20.12Z","owner":"$OWNER",)"
            R"("writer":"OpenVPN?","why":"openvpn is running"})");
}

// Only the two regular files whose names begin with resolv.conf are listed, in name order. The
// directory resolv.conf.d, the dangling link and the two near misses, xresolv.conf and resolv.con,
// are left out. The backup that begins with the mesh's header after white space is marked "mesh",
// and the other one's name gives the writer.
TEST_F(ResolverFile, FilesBesideIt) {
  write("nameserver 10.0.0.1\n");
  writeFile(dir / "resolv.conf.bak", " \n\t# Managed by the mesh\nnameserver 10.0.0.9\n");
  writeFile(dir / "resolv.conf.zelvo-backup", "nameserver 10.8.0.1\n");
  writeFile(dir / "resolv.conf.d/inner", "x");
  writeFile(dir / "xresolv.conf", "x");
  writeFile(dir / "resolv.con", "x");
  ASSERT_EQ(::symlink("nowhere", std::string(dir / "resolv.conf.dangling").c_str()), 0);
  for (const char* name : {"resolv.conf.bak", "resolv.conf.zelvo-backup"}) setTime(dir / name);
  EXPECT_EQ(
      answer(),
      R"({"path":"$D/resolv.conf","nameservers":["10.0.0.1"],"written_by_the_mesh":false,)"
      R"("changed":"2023-11-14T22:13:20.12Z","owner":"$OWNER","writer":"ZelvoClient",)"
      R"("why":"it left $D/resolv.conf.zelvo-backup beside it",)"
      R"("beside":[{"path":"$D/resolv.conf.bak","changed":"2023-11-14T22:13:20.12Z","mesh":true},)"
      R"({"path":"$D/resolv.conf.zelvo-backup","changed":"2023-11-14T22:13:20.12Z"}]})");
}

TEST_F(ResolverFile, AFifoOrADeviceBesideItIsListedButNeverRead) {
  write("nameserver 10.0.0.1\n");
  const std::string fifo = dir / "resolv.conf.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // A writer holds the FIFO open with the mesh's header waiting in it: were
  // the report to read it, it would say "mesh" and take the text.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  // O_RDWR opens a FIFO on Linux without waiting for another end, and lets this same descriptor
  // read the text back at the end.
  ASSERT_GE(writer, 0);
  const std::string header = "# Managed by the mesh\n";
  ASSERT_EQ(::write(writer, header.data(), header.size()), static_cast<ssize_t>(header.size()));
  setTime(fifo);
  // Making a device node needs privileges, so an unprivileged run goes on without it and the
  // expected text leaves its entry out.
  const bool haveDevice =
      ::mknod(std::string(dir / "resolv.conf.zero").c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0;
  if (haveDevice) setTime(dir / "resolv.conf.zero");

  EXPECT_EQ(
      answer(),
      std::string(
          R"({"path":"$D/resolv.conf","nameservers":["10.0.0.1"],"written_by_the_mesh":false,)"
          R"("changed":"2023-11-14T22:13:20.12Z","owner":"$OWNER","why":"no program it could be is known",)"
          R"("beside":[{"path":"$D/resolv.conf.fifo","changed":"2023-11-14T22:13:20.12Z"})") +
          (haveDevice ? R"(,{"path":"$D/resolv.conf.zero","changed":"2023-11-14T22:13:20.12Z"})"
                      : "") +
          "]}");
  char left[64];
  // The header is 22 bytes and fits the buffer, so a smaller count or an error here means that the
  // report took some of it.
  EXPECT_EQ(::read(writer, left, sizeof left), static_cast<ssize_t>(header.size()));
  ::close(writer);
}

// The same path is in turn missing, a dangling link, a FIFO and a directory, with an unlink where
// the next step needs the name free. A dangling link gives the same error as a missing file. The
// FIFO has no writer, so a plain blocking open for reading would hang the test instead of failing
// it.
TEST_F(ResolverFile, FailsWhenItCannotBeRead) {
  EXPECT_EQ(error(), "the resolver file cannot be read: $D/resolv.conf: no such file or directory");
  ASSERT_EQ(::symlink("missing.conf", path.c_str()), 0);
  EXPECT_EQ(error(), "the resolver file cannot be read: $D/resolv.conf: no such file or directory");
  ::unlink(path.c_str());
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  EXPECT_EQ(error(), "the resolver file cannot be read: $D/resolv.conf is not a regular file");
  ::unlink(path.c_str());
  // Writing a file below the path turns the path itself into a directory.
  writeFile(path + "/inner", "");
  EXPECT_EQ(error(), "the resolver file cannot be read: $D/resolv.conf is not a regular file");

  Machine zero;
  zero.ResolvPath = "/dev/zero";
  EXPECT_EQ(zero.ReadResolvers().err.message(),
            "the resolver file cannot be read: /dev/zero is not a regular file");
}

// The text is exactly mostResolverFile bytes long, the largest size that is still read. The filler
// runs through the byte values 0 to 250, NUL and newline among them, and repeats after 251 bytes.
// The tail opens with a newline so that its lines stand apart from the filler, and ends in a
// nameserver line without one, which must still be found.
TEST_F(ResolverFile, BinaryAndUnterminatedTextUpToTheLimit) {
  const std::string tail = "\n\xff\xfe options \xc3(\n#\xff late\nnameserver 10.0.0.1";
  std::string text(mostResolverFile - tail.size(), '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>((i * 7919) % 251);
  write(text + tail);
  const auto [report, err] = machine().ReadResolvers();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(report.Nameservers, std::vector<std::string>{"10.0.0.1"});
  EXPECT_FALSE(report.WrittenByTheMesh);
}

// A resolver file beyond the limit is not read at all, however it came to
// be larger; a file beside it is read only as far as its beginning needs.
TEST_F(ResolverFile, ALargerFileIsNotRead) {
  const std::string limit = " the 1048576 bytes (1 MiB) that are read of a resolver file";
  // One byte over the limit, 1048576 + 1, gives the 1048577 in the message.
  write(std::string(mostResolverFile + 1, '\n'));
  EXPECT_EQ(error(),
            "the resolver file cannot be read: $D/resolv.conf is 1048577 bytes long, "
            "more than" +
                limit);

  ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 40), 0);  // sparse: a tebibyte of nothing
  // Reading a tebibyte would take far longer than the second allowed below, so the bound shows
  // that the size is checked before the contents are read.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error(),
            "the resolver file cannot be read: $D/resolv.conf is 1099511627776 bytes "
            "long, more than" +
                limit);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

  // The process file system gives no size: the read itself finds the limit.
  if (::access("/proc/kallsyms", R_OK) != 0) GTEST_SKIP() << "no kernel symbol table to read";
  // GTEST_SKIP leaves the test, so the checks that do not need the symbol table stand before it.
  // The message here says "holds more than" and names no length.
  Machine symbols;
  symbols.ResolvPath = "/proc/kallsyms";
  EXPECT_EQ(symbols.ReadResolvers().err.message(),
            "the resolver file cannot be read: /proc/kallsyms holds more than" + limit);
}

// The mesh's header counts behind 1000 newlines but not behind 1048576 spaces, so the part that is
// read ends somewhere between the two. The sparse file is a tebibyte long and is listed like the
// others, where the resolver file itself would be refused for its size.
TEST_F(ResolverFile, AFileBesideItIsReadOnlyAsFarAsItsBeginning) {
  write("nameserver 10.0.0.1\n");
  writeFile(dir / "resolv.conf.spaces",
            std::string(mostResolverFile, ' ') + "# Managed by the mesh\n");
  writeFile(dir / "resolv.conf.header", std::string(1000, '\n') + "# Managed by the mesh\n");
  writeFile(dir / "resolv.conf.sparse", "");
  ASSERT_EQ(::truncate((dir / "resolv.conf.sparse").c_str(), off_t{1} << 40), 0);
  for (const char* name : {"resolv.conf.header", "resolv.conf.sparse", "resolv.conf.spaces"}) {
    // Comes after the truncate above, which changes the modification time.
    setTime(dir / name);
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(
      answer(),
      R"({"path":"$D/resolv.conf","nameservers":["10.0.0.1"],"written_by_the_mesh":false,)"
      R"("changed":"2023-11-14T22:13:20.12Z","owner":"$OWNER","why":"no program it could be is known",)"
      R"("beside":[{"path":"$D/resolv.conf.header","changed":"2023-11-14T22:13:20.12Z","mesh":true},)"
      R"({"path":"$D/resolv.conf.spaces","changed":"2023-11-14T22:13:20.12Z"},)"
      R"({"path":"$D/resolv.conf.sparse","changed":"2023-11-14T22:13:20.12Z"}]})");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

// An id without an account is reported as its number. The test counts on the machine calling 65534
// "nobody" and having no account 424242.
TEST_F(ResolverFile, OwnerByNameOrByBareId) {
  MESHTEST_REQUIRE_WORLD(::geteuid() == 0 ? "" : "changing a file's owner needs root");
  write("nameserver 10.0.0.1\n");
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(machine().ReadResolvers().value.Owner, "nobody");
  ASSERT_EQ(::chown(path.c_str(), 424242, 424242), 0);
  EXPECT_EQ(machine().ReadResolvers().value.Owner, "424242");
}

// Threads with neighbouring numbers ask for different owners in the same round, and each thread
// alternates between the two. A lookup that kept its result in a buffer shared by the threads
// could therefore return the other name. The zeroed stat stands for root, whose id is 0.
TEST(OwnerOf, SafeFromManyThreadsAtOnce) {
  struct stat root {};
  struct stat nobody {};
  nobody.st_uid = 65534;
  std::vector<std::thread> threads;
  threads.reserve(8);
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run;
    // the rest is shared by reference and outlives them through the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const bool even = (t + i) % 2 == 0;
        if (ownerOf(even ? root : nobody) != (even ? "root" : "nobody")) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

// No time at all gives the first instant of year 1, which keeps it apart from the epoch. Trailing
// zeros of the fraction are cut: 120000000 ns prints as .12. Nanoseconds count forward even before
// 1970, so -1 s plus 500000000 ns is half a second before the epoch, 23:59:59.5.
TEST(FormatTime, RFC3339InUTC) {
  const std::pair<std::optional<timespec>, std::string> cases[] = {
      {std::nullopt, "0001-01-01T00:00:00Z"},
      {timespec{0, 0}, "1970-01-01T00:00:00Z"},
      {timespec{1700000000, 0}, "2023-11-14T22:13:20Z"},
      {timespec{1700000000, 120000000}, "2023-11-14T22:13:20.12Z"},
      {timespec{1700000000, 1}, "2023-11-14T22:13:20.000000001Z"},
      {timespec{1700000000, 999999999}, "2023-11-14T22:13:20.999999999Z"},
      {timespec{-1, 500000000}, "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& [time, text] : cases) EXPECT_EQ(formatTime(time), text);
}

// One row of evidence and the guess expected from it. An empty writer means that none is found,
// and the label is printed when a row fails.
struct WriterCase {
  const char* what;
  std::vector<std::string> header;
  std::vector<std::string> beside;
  std::vector<std::string> running;
  std::string writer;
  std::string why;
};

// The header outweighs files beside it, and these outweigh running programs. Header lines are
// tried in turn, so dhcpcd wins over the vpnc a line later. Within one line the writer table
// decides and not the position: "# resolvconf for tessaly" gives Tessaly. Likewise charon wins
// over the tailscaled listed before it. A word that contains another has to be tried first, or
// openzelvovpn would be taken for zelvo.
TEST(WriterOf, EvidenceInItsOrder) {
  const WriterCase cases[] = {
      {"the longer word first",
       {"# Generated by OpenZelvoVPN"},
       {},
       {},
       "openzelvovpn",
       "its own header names openzelvovpn"},
      {"zelvo alone",
       {"# written by zelvo client"},
       {},
       {},
       "ZelvoClient",
       "its own header names ZelvoClient"},
      {"two writers in a line: the table's order",
       {"# resolvconf for tessaly"},
       {},
       {},
       "Tessaly",
       "its own header names Tessaly"},
      {"the first header line that names one",
       {"# hello", "# by DHCPCD", "# by vpnc"},
       {},
       {},
       "dhcpcd",
       "its own header names dhcpcd"},
      {"the header before the files",
       {"# connman"},
       {"/etc/resolv.conf.openvpn"},
       {"tailscaled"},
       "ConnMan",
       "its own header names ConnMan"},
      {"a file's name, not its directory",
       {},
       {"/openvpn/resolv.conf.x", "/etc/resolv.conf.Tailscale"},
       {},
       "Tailscale",
       "it left /etc/resolv.conf.Tailscale beside it"},
      {"files before running programs",
       {},
       {"/etc/resolv.conf.dhclient-old"},
       {"openvpn"},
       "dhclient",
       "it left /etc/resolv.conf.dhclient-old beside it"},
      {"the table's order among running ones",
       {},
       {},
       {"tailscaled", "charon", "bash"},
       "strongSwan?",
       "charon is running"},
      {"an upper-case process name", {}, {}, {"ZLKSCHED"}, "ZelvoClient?", "zlksched is running"},
      {"a process name must match whole",
       {},
       {},
       {"openvpn-helper", "xvpnc"},
       "",
       "no program it could be is known"},
      {"nothing at all",
       {"# hello"},
       {"/etc/resolv.conf.bak"},
       {"bash"},
       "",
       "no program it could be is known"},
  };
  for (const WriterCase& c : cases) {
    Resolvers report;
    report.Header = c.header;
    // The guess needs only the path here, so the entry has no time and is not marked as the
    // mesh's.
    for (const auto& path : c.beside) report.Beside.push_back({path, std::nullopt, false});
    Machine m;
    m.Running = [names = c.running] { return names; };
    const WriterGuess guess = m.writerOf(report);
    EXPECT_EQ(guess.Writer, c.writer) << c.what;
    EXPECT_EQ(guess.Why, c.why) << c.what;
  }
  EXPECT_EQ(Machine{}.writerOf(Resolvers{}).Why, "no program it could be is known");
}

// Targets are matched regardless of case and may be relative. The directory decides:
// /run/systemd/network names no writer although it lies under systemd, and the file name
// resolv.conf is not taken for resolvconf.
TEST(WriterOfLink, TargetsThatNameAWriter) {
  const std::pair<const char*, const char*> cases[] = {
      {"/run/systemd/resolve/stub-resolv.conf", "systemd-resolved"},
      {"../RUN/SYSTEMD/RESOLVE/resolv.conf", "systemd-resolved"},
      {"/run/resolvconf/resolv.conf", "resolvconf"},
      {"/run/Tessaly/resolv.conf", "Tessaly"},
      {"/run/systemd/network/resolv.conf", ""},
      {"", ""},
  };
  for (const auto& [target, writer] : cases) EXPECT_EQ(writerOfLink(target), writer) << target;
}

}  // namespace
}  // namespace varrow
