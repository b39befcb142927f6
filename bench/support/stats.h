// Figures taken side by side: medians and spreads of rounds that interleave
// what is compared, since the machine is shared and its noise comes and goes.
#pragma once

#include <functional>
#include <vector>

namespace bench {

// The median of values: the middle one, or the mean of the middle two; 0
// when there are none.
double median(std::vector<double> values);

// How far values spread: the width of their middle half (the interquartile
// range, from the first quartile to the third); 0 for fewer than two.
double spread(std::vector<double> values);

// The wall time one call takes, in microseconds.
double microsTaken(const std::function<void()>& call);

// Runs each side once per round, in an order that turns by one each round,
// so that every side meets the same share of the machine's noise.
void interleave(int rounds, const std::vector<std::function<void()>>& sides);

// The median and spread of one side's timings, in microseconds.
struct Summary {
  double median = 0;
  double spread = 0;
};

// Times each side once per round, interleaved, and summarizes each side's
// timings in the order the sides were given.
std::vector<Summary> sideBySide(int rounds, const std::vector<std::function<void()>>& sides);

}  // namespace bench
