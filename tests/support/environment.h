// Changes to this process's environment that last for one test.
#pragma once

#include <optional>
#include <string>

namespace meshtest {

// Sets an environment variable, or unsets it given nullopt, and puts the old
// value (or its absence) back when the scope ends.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) const;

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace meshtest
