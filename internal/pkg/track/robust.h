#pragma once
// The robust statistics and time arithmetic the track's analysis shares. Pure functions, safe from
// any thread.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "pkg/core/clock.h"

namespace velmora::track {

// Theil–Sen compares every pair of points, so larger sets are thinned evenly to this many first:
// a quadratic count of pairs would otherwise reach 32 million for a full track. 200 points keep
// its statistical efficiency and its 29 % breakdown point, in 20,000 pairs.
inline constexpr size_t kMaxRobustPoints = 200;
// A velocity window's positions, thinned further: windows are many, and short.
inline constexpr size_t kMaxWindowPoints = 24;

// Seconds from a to b (negative when b is earlier). Exact in the nanoseconds for any two
// instants: their difference is taken in unsigned arithmetic, where it cannot overflow.
double SecondsBetween(core::TimePoint a, core::TimePoint b);

// The median of values (the mean of the two middle ones for an even count), reordering them;
// nullopt when empty.
std::optional<double> MedianOf(std::vector<double>& values);

// The indices of n items thinned evenly to at most limit, first and last included.
std::vector<size_t> ThinnedIndices(size_t n, size_t limit = kMaxRobustPoints);

// The Theil–Sen slope of y against x: the median of the slopes of all pairs with x apart by at
// least min_dx (and by more than 0), after thinning to limit. x and y have the same
// length. nullopt when no pair qualifies or a slope is not finite.
std::optional<double> TheilSenSlope(std::span<const double> x, std::span<const double> y,
                                    double min_dx = 0, size_t limit = kMaxRobustPoints);

}  // namespace velmora::track
