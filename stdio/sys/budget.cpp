#include "stdio/sys/budget.h"

#include <malloc.h>

#include <algorithm>
#include <functional>
#include <utility>

namespace stdio::sys {
namespace {

// Held bytes grow in steps of up to this, so that a command's output read in
// pipe-sized pieces takes the budget's lock once per step, not per piece.
constexpr std::size_t grain = std::size_t{1} << 20;

std::string mebibytes(std::size_t bytes) {
  return std::to_string((bytes + (std::size_t{1} << 20) - 1) >> 20) + " MiB";
}

}  // namespace

bool MemoryBudget::Take(std::size_t bytes) {
  std::lock_guard lock(mu_);
  if (bytes > limit_ - std::min(held_, limit_)) return false;
  held_ += bytes;
  return true;
}

void MemoryBudget::Charge(std::size_t bytes) {
  std::lock_guard lock(mu_);
  held_ += bytes;
}

void MemoryBudget::Give(std::size_t bytes) {
  {
    std::lock_guard lock(mu_);
    held_ -= std::min(bytes, held_);
  }
  given_.notify_all();
}

void MemoryBudget::WaitUntilAtMost(std::size_t bytes) {
  std::unique_lock lock(mu_);
  given_.wait(lock, [&] { return held_ <= bytes; });
}

std::size_t MemoryBudget::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::size_t MemoryBudget::Limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

void MemoryBudget::SetLimit(std::size_t limit) {
  {
    std::lock_guard lock(mu_);
    limit_ = limit;
  }
  given_.notify_all();
}

std::string MemoryBudget::RefusalText(std::size_t bytes) const {
  std::lock_guard lock(mu_);
  return "the server's memory budget of " + mebibytes(limit_) + " has no room for " +
         mebibytes(bytes) + " more: other calls and replies not yet read by the host hold " +
         mebibytes(held_);
}

// Large blocks are mapped for themselves and given back to the system when
// they are let go. Left to itself, the allocator raises that threshold to
// the largest block freed so far (up to 32 MiB), and blocks below it come
// from each thread's arena and stay resident there once freed: calls on 64
// threads, one after another within the budget, would then leave 64 arenas
// of what each once held, and the process's peak would follow the number of
// threads rather than the budget.
constexpr int mappedFrom = 256 << 10;

MemoryBudget& ProcessBudget() {
  // Never destroyed: calls may still give bytes back while the process ends.
  static MemoryBudget& budget = [] {
    ::mallopt(M_MMAP_THRESHOLD, mappedFrom);
    return std::ref(*new MemoryBudget(defaultBudget));
  }();
  return budget;
}

HeldBytes::HeldBytes(HeldBytes&& other) noexcept
    : budget_(other.budget_), held_(std::exchange(other.held_, 0)) {}

HeldBytes& HeldBytes::operator=(HeldBytes&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = other.budget_;
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

bool HeldBytes::GrowTo(std::size_t total) {
  if (total <= held_) return true;
  if (budget_ == nullptr) return false;
  // A holder grows by what it holds already, a grain at most: a small one
  // (a command's few KiB of output) holds what it needs, not a grain, so
  // that many calls at once are not refused for room they never use.
  const std::size_t step = std::max(total - held_, std::min(grain, held_));
  if (budget_->Take(step)) {
    held_ += step;
    return true;
  }
  // Near the limit a whole grain may not fit where the bytes needed do.
  if (step != total - held_ && budget_->Take(total - held_)) {
    held_ = total;
    return true;
  }
  return false;
}

void HeldBytes::Release() {
  if (budget_ != nullptr && held_ > 0) budget_->Give(held_);
  held_ = 0;
}

}  // namespace stdio::sys
