/*
 * Times callables in interleaved rounds and reduces each one's timings to a median and a spread.
 * sideBySide wraps each side in a timer, interleave runs the wrappers, and the samples gather in
 * one list per side.
 */
#include "support/stats.h"

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace bench {
namespace {

// The value at fraction q of the sorted values, between neighbours when it
// falls between them.
double quantile(const std::vector<double>& sorted, double q) {
  // For 10, 20, 30, 40 and q = 0.75, at is 2.25 and the result 30 + 0.25 * 10 = 32.5. The values
  // must not be empty, which both callers check.
  const double at = q * static_cast<double>(sorted.size() - 1);
  const auto below = static_cast<std::size_t>(at);
  if (below + 1 >= sorted.size()) return sorted[below];
  const double part = at - static_cast<double>(below);
  return sorted[below] + part * (sorted[below + 1] - sorted[below]);
}

}  // namespace

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return quantile(values, 0.5);
}

double spread(std::vector<double> values) {
  if (values.size() < 2) return 0;
  std::sort(values.begin(), values.end());
  return quantile(values, 0.75) - quantile(values, 0.25);
}

double microsTaken(const std::function<void()>& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

void interleave(int rounds, const std::vector<std::function<void()>>& sides) {
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < sides.size(); ++i) {
      // Three sides run as 0 1 2, then 1 2 0, then 2 0 1.
      sides[(i + static_cast<std::size_t>(round)) % sides.size()]();
    }
  }
}

std::vector<Summary> sideBySide(int rounds, const std::vector<std::function<void()>>& sides) {
  std::vector<std::vector<double>> taken(sides.size());
  std::vector<std::function<void()>> timed;
  for (std::size_t i = 0; i < sides.size(); ++i) {
    // i is captured by value because it changes with the loop; taken has its final size already,
    // so the references stay valid.
    timed.push_back([&, i] { taken[i].push_back(microsTaken(sides[i])); });
  }
  interleave(rounds, timed);
  std::vector<Summary> timings;
  timings.reserve(taken.size());
  for (const std::vector<double>& values : taken)
    timings.push_back({median(values), spread(values)});
  return timings;
}

}  // namespace bench
