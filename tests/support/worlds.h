// Tests that need more of the machine than a process (namespaces, root, a
// tun device, makepkg): they check that they can have it, and otherwise skip
// with a clear message; under CI they must run, so there they fail instead.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/server.h"

namespace meshtest {

// Whether argv runs here to a zero exit: a probe of what a world needs.
inline bool canRun(const std::vector<std::string>& argv) { return run(argv).status == 0; }

inline bool underCI() { return std::getenv("CI") != nullptr; }

}  // namespace meshtest

// Ends the test unless unavailable, why the world cannot be had here, is
// empty: a skip, or a failure under CI.
#define MESHTEST_REQUIRE_WORLD(unavailable)                                               \
  if (const std::string meshtestWhy = (unavailable); !meshtestWhy.empty()) {              \
    if (::meshtest::underCI()) FAIL() << meshtestWhy << " (CI must be able to run this)"; \
    GTEST_SKIP() << meshtestWhy;                                                          \
  }
