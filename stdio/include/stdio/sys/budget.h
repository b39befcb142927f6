// The memory budget of a process: the bytes that its calls may hold at once
// in what they read from outside (commands' output, files read whole) and in
// replies built and not yet written to the host. Every holder takes its bytes
// before it keeps them and gives them back when it lets them go, so the
// process's peak follows the budget, whatever the host, the commands, the
// files or the node do. A holder that cannot get its bytes fails with a
// reason that names the budget, rather than waiting without end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

namespace stdio::sys {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes bytes when they fit under the limit beside those held; false, and
  // nothing taken, when they do not.
  [[nodiscard]] bool Take(std::size_t bytes);
  // Takes bytes whether or not they fit: for bytes that are already held
  // (a reply built), so that they are counted while they wait.
  void Charge(std::size_t bytes);
  void Give(std::size_t bytes);
  // Waits until no more than bytes are held.
  void WaitUntilAtMost(std::size_t bytes);

  std::size_t Held() const;
  std::size_t Limit() const;
  // Sets another limit; for a program that keeps a smaller one (the split-DNS
  // adapter), before anything holds bytes of it.
  void SetLimit(std::size_t limit);
  // Why bytes more could not be taken, in an operator's words.
  std::string RefusalText(std::size_t bytes) const;

 private:
  mutable std::mutex mu_;  // guards limit_ and held_
  std::size_t limit_;
  std::condition_variable given_;
  std::size_t held_ = 0;
};

// The budget of this process: defaultBudget, unless the program sets another
// before its first call. A tool server stays under 256 MiB at its peak with
// it: what it holds, plus what it builds from that while it holds it, plus
// its threads and code.
inline constexpr std::size_t defaultBudget = std::size_t{96} << 20;
MemoryBudget& ProcessBudget();

// Bytes held under a budget, given back when it goes out of scope. It grows
// in steps as its holder keeps more (a command's output as it is read).
class HeldBytes {
 public:
  HeldBytes() = default;
  explicit HeldBytes(MemoryBudget& budget) : budget_(&budget) {}
  HeldBytes(HeldBytes&& other) noexcept;
  HeldBytes& operator=(HeldBytes&& other) noexcept;
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  ~HeldBytes() { Release(); }

  // Holds at least total bytes in all, taking what is missing in steps as
  // large as what it holds already, up to a grain (1 MiB): a small holder
  // takes what it needs; false, holding what it held, when the budget has
  // no room.
  [[nodiscard]] bool GrowTo(std::size_t total);
  std::size_t Size() const { return held_; }
  void Release();

 private:
  MemoryBudget* budget_ = nullptr;
  std::size_t held_ = 0;
};

}  // namespace stdio::sys
