/*
 * Exercises the resolver client over real Unix sockets in a temporary directory, and its reply
 * reader directly on text. FakeResolver plays a node that speaks the protocol, while RawNode sends
 * arbitrary bytes to a single caller. The socket tests go through callResolverAt and check the
 * request's exact text, the raw result, and whether a failure counts as ErrNoConnection. Others
 * press the limits: reply length, memory budget, deadline and connect time. The process's budget
 * is shared state, so the test that changes its limit puts it back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "splitdns.h"
#include "stdio/sys/budget.h"
#include "support/fake_resolver.h"
#include "support/files.h"
#include "support/process.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

namespace zelvoclient {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A listener that answers one connection with bytes of its own choosing and
// closes it: for the replies a sound node never sends.
class RawNode {
 public:
  // Binds and listens before the thread starts, so a client may connect as soon as the constructor
  // returns. The path must be shorter than sun_path, whose zeroed remainder ends it.
  RawNode(const std::string& path, std::string bytes) : path_(path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0) {
      throw std::runtime_error("the raw node cannot listen on " + path);
    }
    // Serves one connection only. It makes a single read of at most 4096 bytes, so the rest of a
    // longer request is left unread when the connection closes.
    thread_ = std::thread([this, bytes = std::move(bytes)] {
      const int connection = ::accept(listener_, nullptr, nullptr);
      char request[4096];
      (void)::recv(connection, request, sizeof request, 0);
      (void)::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ::close(connection);
    });
  }
  ~RawNode() {
    // The join waits for the thread's accept, so each RawNode needs one call made to it, or
    // destruction blocks. Removing the socket file lets the next RawNode bind the same path.
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  int listener_;
  std::thread thread_;
};

class ResolverCallTest : public ::testing::Test {
 protected:
  // dir must stay declared before socket, which is built from it.
  meshtest::TempDir dir;
  std::string socket = dir / "verbs.sock";
};

TEST_F(ResolverCallTest, WritesOneCompactLineWithKeysAscending) {
  meshtest::FakeResolver node(socket);
  const auto call = callResolverAt(socket);
  (void)call("routes", nullptr);
  (void)call("route", {{"link", "zlkvpn0"},
                       {"servers", {"10.8.0.1"}},
                       {"domains", {"corp.example", "<lab>&"}},
                       {"takes", "w1"},
                       {"by", "zelvoclient"}});
  (void)call("unroute", {{"link", "zlkvpn0"}});
  EXPECT_EQ(node.requests(),
            (std::vector<std::string>{
                R"({"args":null,"verb":"routes"})",
                R"({"args":{"by":"zelvoclient","domains":["corp.example","\u003clab\u003e\u0026"],)"
                R"("link":"zlkvpn0","servers":["10.8.0.1"],"takes":"w1"},"verb":"route"})",
                R"({"args":{"link":"zlkvpn0"},"verb":"unroute"})"}));
}

TEST_F(ResolverCallTest, GivesTheRawResultOrTheNodesError) {
  meshtest::FakeResolver node(socket);
  node.holdRoute({"zlkvpn0", {"10.8.0.1"}, {"corp.example"}});
  const auto call = callResolverAt(socket);

  const auto routes = call("routes", nullptr);
  EXPECT_FALSE(routes.err);
  // The result is compared as text because callResolverAt hands it on without decoding it.
  EXPECT_EQ(routes.value,
            R"({"links":[{"domains":["corp.example"],"link":"zlkvpn0","servers":["10.8.0.1"]}]})");
  // A JSON null arrives as the text "null", which differs from the empty string an absent result
  // gives.
  EXPECT_EQ(call("displaced", nullptr).value, "null");

  node.refuse("route", "the link zlkvpn9 does not exist");
  const auto refused = call("route", {{"link", "zlkvpn9"}});
  // The node's own error arrives word for word, without the prefix that a failed connection gets.
  EXPECT_EQ(refused.err.message(), "the link zlkvpn9 does not exist");
}

TEST_F(ResolverCallTest, NoNodeIsTheDialErrorWithItsCause) {
  const auto [result, err] = callResolverAt(socket)("routes", nullptr);
  EXPECT_THAT(err.message(), StartsWith("the machine's resolver does not answer on its socket: "));
  ASSERT_TRUE(err.cause());
  // The outer message contains the cause's, and Is finds ErrNoConnection through the wrapping.
  EXPECT_THAT(err.message(), HasSubstr(err.cause().message()));
  EXPECT_THAT(err.cause().message(), HasSubstr("no such file or directory"));
  EXPECT_TRUE(err.Is(ErrNoConnection));

  // A socket file that nobody listens on.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket.data(), socket.size());
  const int bound = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Binding creates the socket file and closing the descriptor leaves it there, so the next
  // connect finds the path but no listener.
  ASSERT_EQ(::bind(bound, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(bound);
  const auto refused = callResolverAt(socket)("routes", nullptr).err;
  EXPECT_THAT(refused.message(),
              StartsWith("the machine's resolver does not answer on its socket: "));
  EXPECT_TRUE(refused.Is(ErrNoConnection));
}

TEST_F(ResolverCallTest, RepliesThatEndBadlyAreErrors) {
  // The second case is complete JSON and still fails, because only a line end finishes a reply.
  // The last is one byte over the limit and is refused for its length before its content is looked
  // at.
  const struct {
    std::string bytes;
    std::string error;
  } cases[] = {
      {"", "the resolver closed its socket before its reply ended"},
      {R"({"result":1})", "the resolver closed its socket before its reply ended"},
      {"not json\n", "the resolver's reply is not JSON"},
      {std::string(resolverReplyLimit + 1, ' ') + "\n",
       "the resolver's reply is longer than 16777215 bytes"},
  };
  for (const auto& c : cases) {
    RawNode node(socket, c.bytes);
    const auto err = callResolverAt(socket)("routes", nullptr).err;
    EXPECT_THAT(err.message(), StartsWith(c.error));
    // ErrNoConnection is kept for failures to connect; a caller can tell them from a node that
    // answered badly.
    EXPECT_FALSE(err.Is(ErrNoConnection)) << "the node was reached";
  }
}

// The node hangs up while a long request is still being written: an error,
// and the process lives on (no SIGPIPE).
TEST_F(ResolverCallTest, ANodeThatHangsUpMidRequestIsAWriteError) {
  RawNode node(socket, "");
  // Each entry takes 15 bytes with its quotes and comma, about 3 MB in all. RawNode reads 4096 of
  // them at most and closes, so the client is still sending at that moment.
  const nlohmann::json domains(std::vector<std::string>(200000, "corp.example"));
  const auto [result, err] = callResolverAt(socket)("route", {{"domains", domains}});
  EXPECT_THAT(err.message(), StartsWith("writing to the resolver's socket: "));
}

// Lines of 2 MiB and of the longest length read whole, and nothing after the
// line end is read.
TEST_F(ResolverCallTest, ReadsALongLineWholeAndStopsAtItsEnd) {
  // frame is 13 bytes, the reply without its content, so each line below is exactly length bytes
  // long before its line end. The second length is thus the largest that readLine accepts.
  const std::size_t frame = std::string_view(R"({"result":""})").size();
  for (const std::size_t length : {std::size_t{2} << 20, resolverReplyLimit}) {
    const std::string content(length - frame, 'x');
    // The second line carries an error, which would show in err if it were read as the reply.
    RawNode node(socket, R"({"result":")" + content + "\"}\n" + "{\"error\":\"after the line\"}\n");
    const auto [result, err] = callResolverAt(socket)("displaced", nullptr);
    EXPECT_FALSE(err) << err.message();
    // The two extra bytes are the quotes, which the raw result keeps.
    EXPECT_EQ(result.size(), content.size() + 2);
  }
}

// The longest line fits in the adapter's budget, with the room it leaves
// while it grows; in a budget too small for it, the call fails with the
// budget's reason and gives its bytes back.
TEST_F(ResolverCallTest, ALineIsHeldUnderTheProcesssBudget) {
  stdio::sys::MemoryBudget& budget = stdio::sys::ProcessBudget();
  // Saved because the budget belongs to the whole process; the last line of the test restores it
  // for the tests that follow.
  const std::size_t limit = budget.Limit();
  const std::size_t frame = std::string_view(R"({"result":""})").size();
  const std::string line =
      R"({"result":")" + std::string(resolverReplyLimit - frame, 'x') + "\"}\n";
  // readLine counts the old room and the new together while it grows. Going from 8 MiB to the
  // reply limit therefore needs about 24 MiB for a moment, and with 8 MiB allowed the growth from
  // 4 to 8 MiB is already refused.
  for (const std::size_t room : {adapterBudget, std::size_t{8} << 20}) {
    budget.SetLimit(room);
    RawNode node(socket, line);
    const auto [result, err] = callResolverAt(socket)("displaced", nullptr);
    if (room == adapterBudget) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_THAT(err.message(),
                  StartsWith("the resolver's reply cannot be kept: the server's memory budget "
                             "of 8 MiB has no room for "));
    }
    // Holds after success too: the bytes are counted only while readLine runs, not for the line it
    // returns.
    EXPECT_EQ(budget.Held(), 0u);
  }
  budget.SetLimit(limit);
}

// The node accepts and never answers: the call ends at its 20 s deadline.
TEST_F(ResolverCallTest, ANodeThatNeverAnswersFailsAtTheDeadline) {
  meshtest::FakeResolver node(socket);
  node.goSilent();
  const auto start = std::chrono::steady_clock::now();
  const auto [result, err] = callResolverAt(socket)("displaced", nullptr);
  EXPECT_THAT(err.message(), HasSubstr("timed out"));
  // Only the lower bound is checked, that the call did not give up early. This test really waits
  // out the whole deadline.
  EXPECT_GE(std::chrono::steady_clock::now() - start, resolverDeadline);
}

// A listener whose backlog is full: the connect gives up at its limit.
TEST_F(ResolverCallTest, AFullBacklogIsADialErrorAtTheConnectLimit) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket.data(), socket.size());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // With a backlog of 0, Linux still queues one connection, so the first of the two sockets below
  // fills the queue.
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> waiting;
  for (int i = 0; i < 2; ++i) {
    // Non-blocking, since a blocking connect to a full queue would sleep here with nobody to
    // accept it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    // Only queued: nobody accepts, so it need not complete.
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    waiting.push_back(fd);
  }
  // The 300 ms become the socket's send timeout, which ends the blocked connect with EAGAIN. That
  // is reported as a failure to connect.
  const auto [result, err] = callResolverAt(socket, 300ms)("routes", nullptr);
  EXPECT_THAT(err.message(), StartsWith("the machine's resolver does not answer on its socket: "));
  for (int fd : waiting) ::close(fd);
  ::close(listener);
}

TEST(ReadResolverReply, ReadsTheReplyLine) {
  // A text in error wins over any result, which then comes back empty; an empty or null error
  // counts as none. Names match without regard to case and after their escapes are decoded, and
  // the last of equal names wins. The "error" nested inside "other" is ignored, since only the
  // outermost members count.
  const struct {
    std::string line;
    std::string result;
    std::string error;
  } cases[] = {
      {R"({"result":{"links":[]},"error":""})", R"({"links":[]})", ""},
      {R"({"error":"no such link","result":{"links":[]}})", "", "no such link"},
      {R"({})", "", ""},
      {R"({"result":null})", "null", ""},
      {R"({"result":null,"error":null})", "null", ""},
      {R"( { "result" : [ 1 , "a\"]}" ] , "other" : {"error":"x"} } )", R"([ 1 , "a\"]}" ])", ""},
      {R"({"Result":7,"ERROR":""})", "7", ""},
      {R"({"result":1,"Result":2})", "2", ""},
      {"{\"result\":\"caf\xe9\"}", "\"caf\xe9\"", ""},  // kept raw, bad byte and all
      {R"({"result":1,"result":2})", "2", ""},
      {R"({"res\u0075lt":true})", "true", ""},
      {R"({"error":5})", "", "the resolver's reply has an error that is not a string"},
      {R"([{"result":1}])", "", "the resolver's reply is not a JSON object"},
      {"null", "", "the resolver's reply is not a JSON object"},
  };
  for (const auto& c : cases) {
    const auto [result, err] = readResolverReply(c.line);
    EXPECT_EQ(result, c.result) << c.line;
    EXPECT_EQ(err.message(), c.error) << c.line;
  }
}

TEST(ReadResolverReply, SurvivesHostileText) {
  EXPECT_TRUE(readResolverReply("{\"result\":" + std::string(200000, '[')).err);
  // Balanced brackets this time, so it is the depth that is refused, not a missing end. The 5000
  // levels below must still pass and come back unchanged.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_TRUE(readResolverReply("{\"result\":" + deep + "}").err);
  const std::string nested = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_EQ(readResolverReply("{\"result\":" + nested + "}").value, nested);

  // A reply line near its limit made of millions of members, or an error of
  // millions of values, costs no memory that follows their count.
  const std::size_t most = resolverReplyLimit - 64;
  // Each member takes 6 bytes, which makes about 2.8 million of them; the error below holds some 8
  // million zeros at 2 bytes each. The 64 bytes kept free leave room for the closing text within
  // the reply limit.
  std::string members = "{";
  while (members.size() < most) members += R"("a":0,)";
  members += R"("result":1})";
  std::string error = R"({"error":[0)";
  while (error.size() < most) error += ",0";
  error += "]}";
  for (const auto& [line, want] :
       {std::pair{members, ""}, std::pair{error, "an error that is not a string"}}) {
    const long grew = meshtest::peakGrowthKiB(
        [&text = line, want = std::string(want)] {
          // An unexpected reading throws, so a measurement cannot pass on a line that was refused
          // for some other reason.
          if (readResolverReply(text).err.message().find(want) == std::string::npos) {
            throw std::runtime_error("another reading");
          }
        },
        std::size_t{256} << 20);
    ASSERT_GE(grew, 0) << want;
    std::printf("a reply line of %zu bytes: the peak grew by %ld KiB\n", line.size(), grew);
    if (meshtest::memoryIsMeasured) {
      // The bound is 4 MiB for a line of nearly 16 MiB, too little for even one copy of the line,
      // let alone a tree of its values. It is enforced only where memoryIsMeasured holds.
      EXPECT_LT(grew, 4L << 10) << want << ": KiB";
    }
  }
}

}  // namespace
}  // namespace zelvoclient
