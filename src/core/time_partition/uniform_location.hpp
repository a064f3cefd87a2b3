// The location steps that run on lanes: on a double, or on a vector of doubles for the AVX2 loop,
// which compiles them with AVX2 enabled. `Lanes` is the lane type of legendre_recurrence.hpp.
// Only templates live here, so that no scalar code is compiled with AVX2.
#pragma once

#include <cstdint>

namespace velk::steps {

template <class Lanes>
struct Located {
    typename Lanes::Interval interval;
    typename Lanes::Lane xi; // in [-1, 1], or NaN for a NaN time
};

// The local coordinate of t on [left, right], clamped to [-1, 1] (NaN unchanged).
template <class Lanes>
[[gnu::always_inline]] inline typename Lanes::Lane
local_coordinate(typename Lanes::Lane t, typename Lanes::Lane left, typename Lanes::Lane right) {
    return Lanes::clamp((2.0 * (t - (left + right) / 2.0)) / (right - left));
}

// Uniform: the interval of width h that holds t, the last one (index `last`) for every time
// beyond it and the first for every time before it (NaN included), and the local coordinate of t
// there, with left = i*h and right = h + left.
template <class Lanes>
[[gnu::always_inline]] inline Located<Lanes> locate(typename Lanes::Lane t, double h,
                                                    std::uint64_t last) {
    using Lane = typename Lanes::Lane;
    const typename Lanes::Interval interval = Lanes::interval_of(t / h, last);
    const Lane left = Lanes::interval_as_lane(interval) * h;
    const Lane right = h + left;
    return {interval, local_coordinate<Lanes>(t, left, right)};
}

} // namespace velk::steps
