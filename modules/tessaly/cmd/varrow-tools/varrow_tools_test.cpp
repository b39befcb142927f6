/*
 * Builds the tool table from a Machine whose outside calls are replaced by lambdas, then runs the
 * tools through Run as a caller would. Checked are the names and descriptions, the reports and
 * errors that come back, and what becomes of a std::bad_alloc. The table holds copies of the
 * Machine, so the lambdas have to be set before tools() is called.
 */
#include <gtest/gtest.h>

#include <new>

#include "support/files.h"
#include "support/temp_dir.h"
#include "varrow.h"

namespace varrow {
namespace {

TEST(Tools, TheTableInItsOrder) {
  const auto table = tools(Machine{});
  ASSERT_EQ(table.size(), 2U);
  EXPECT_EQ(table[0].Name, "node-varrow.resolvers");
  EXPECT_EQ(table[1].Name, "node-varrow.links");
  for (const auto& tool : table) {
    EXPECT_FALSE(tool.Input) << tool.Name;
    EXPECT_TRUE(tool.Description.ends_with(" (r)")) << tool.Name;
    EXPECT_NE(tool.Description.find("\xE2\x80\x94"), std::string::npos) << tool.Name;
  }
  // The sizes count bytes, so the dash takes three; a change to a description's length has to be
  // matched here.
  EXPECT_EQ(table[0].Description.size(), 299U);
  EXPECT_EQ(table[1].Description.size(), 208U);
}

TEST(Tools, EachRunsItsReportOnItsOwnCopyAndIgnoresArguments) {
  Machine m;
  m.ResolvPath = "/nonexistent/resolv.conf";
  // Gives the same output whatever command is run.
  m.Run = [](const Context& ctx, const std::string&, const std::vector<std::string>&) {
    EXPECT_FALSE(ctx.Deadline);
    return stdio::Result<Captured>{{R"([{"ifname":"eth0","operstate":"UP"}])"}, {}};
  };
  const auto table = tools(m);
  m.ResolvPath = "changed after the table was built";
  const nlohmann::json arguments = {{"path", "/etc/shadow"}};

  const stdio::Answer resolvers = table[0].Run(arguments);
  EXPECT_TRUE(resolvers.value.is_null());
  EXPECT_EQ(
      resolvers.err.message(),
      "the resolver file cannot be read: /nonexistent/resolv.conf: no such file or directory");

  const stdio::Answer links = table[1].Run(arguments);
  EXPECT_FALSE(links.err);
  EXPECT_EQ(links.value.dump(), R"({"links":[{"name":"eth0","state":"UP"}]})");
}

// Running out of memory is the report's failure in the operator's words.
TEST(Tools, OutOfMemoryIsAnOperatorsError) {
  meshtest::TempDir dir;
  meshtest::writeFile(dir / "resolv.conf", "nameserver 10.0.0.1\n");
  Machine m;
  m.ResolvPath = dir / "resolv.conf";
  m.Run = [](const Context&, const std::string&,
             const std::vector<std::string>&) -> stdio::Result<Captured> {
    throw std::bad_alloc();
  };
  // Reached only because the file is readable and neither its text nor its directory names a
  // writer, so the report goes on to ask for the running programs.
  m.Running = []() -> std::vector<std::string> { throw std::bad_alloc(); };
  const auto table = tools(m);
  EXPECT_EQ(table[0].Run({}).err.message(),
            "the resolver file cannot be read: varrow-tools ran out of memory");
  EXPECT_EQ(table[1].Run({}).err.message(),
            "the links cannot be read: varrow-tools ran out of memory");
}

}  // namespace
}  // namespace varrow
