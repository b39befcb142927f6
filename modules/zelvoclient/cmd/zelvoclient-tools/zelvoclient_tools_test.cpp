/*
 * Runs each entry of the tool table through its JSON interface and compares the result with a
 * direct call of the operation behind it, so that a handler wired to the wrong function would
 * show.
 */
#include <gtest/gtest.h>

#include "zelvoclient.h"
#include "zelvoclient_fakemachine_test.h"

namespace zelvoclient {
namespace {

using meshtest::FakeMachine;
using meshtest::text;

TEST(Tools, ServeTheThreeOperationsOnTheMachine) {
  FakeMachine fake;
  fake.answer("pacman -Q zelvoclient-vpn", "", 1);
  const std::vector<stdio::Tool> table = tools(fake.m);

  std::vector<std::string> names;
  for (const stdio::Tool& t : table) {
    names.push_back(t.Name);
    EXPECT_FALSE(t.Input) << t.Name << " takes no arguments";
  }
  EXPECT_EQ(names, (std::vector<std::string>{"zelvoclient_status", "zelvoclient_restart",
                                             "zelvoclient_check"}));
  EXPECT_TRUE(table[0].Description.ends_with(" (r)"));
  EXPECT_TRUE(table[1].Description.ends_with(" (a)"));
  EXPECT_TRUE(table[2].Description.ends_with(" (r)"));

  // The tool takes no input, so an argument sent anyway must neither fail the call nor change its
  // answer.
  const stdio::Answer status = table[0].Run(nlohmann::json{{"ignored", 1}});
  EXPECT_FALSE(status.err);
  EXPECT_EQ(status.value.dump(), text(Status(fake.m).value));

  // Nobody is logged in on this fake, so the restart stops at its session lookup.
  const stdio::Answer restart = table[1].Run(nlohmann::json::object());
  EXPECT_TRUE(restart.err.Is(ErrNoSession));
  EXPECT_TRUE(restart.value.is_null()) << "a failed tool sends no record";

  const stdio::Answer check = table[2].Run(nlohmann::json::object());
  EXPECT_EQ(check.value.dump(), text(Check(fake.m).value));
}

}  // namespace
}  // namespace zelvoclient
