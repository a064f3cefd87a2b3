// The steps of one evaluation, inline so that batch loops run them without calls: locating t, and
// summing an expansion or its derivative on the located interval. The degree is a template
// argument where it is small, so that the recurrence unrolls and divisions by powers of two become
// the (exact) multiplications they equal; `dynamic_degree` runs the same steps for any degree.
#pragma once

#include "../failure.hpp"
#include "../time_partition/location_steps.hpp"
#include "legendre_recurrence.hpp"
#include "piecewise_legendre.hpp"
#include "scalar_lanes.hpp"

#include <cstdint>

namespace velk::kernel {

inline constexpr int dynamic_degree = -1;

// What every evaluation in a space needs, computed once: h = T/n_t is the same double that each
// evaluation would compute afresh; an uneven space's location table, borrowed from the space.
struct PreparedSpace {
    std::uint64_t degree;
    std::uint64_t n_t;
    double h;                     // T/n_t: the length of every interval of a uniform space
    const PartitionTable* uneven; // null for a uniform space
};

inline PreparedSpace prepare(const PiecewiseLegendre& space) {
    return {space.degree, space.n_t, space.T / static_cast<double>(space.n_t),
            space.uneven.table()};
}

// Without intervals there is nowhere to evaluate.
inline void require_intervals(const PreparedSpace& prepared) {
    if (prepared.n_t == 0) [[unlikely]] {
        throw Refusal(no_interval_refusal);
    }
}

// As TimePartition::locate. Precondition: n_t >= 1.
inline Location locate(const PreparedSpace& prepared, double t) {
    if (prepared.uneven != nullptr) {
        return location::locate(*prepared.uneven, t);
    }
    const steps::Located<ScalarLanes> at =
        steps::locate<ScalarLanes>(t, prepared.h, prepared.n_t - 1);
    return {at.interval, at.xi, prepared.h};
}

// The same, trying the interval `hint` and the next one first (times in increasing order).
inline Location locate_near(const PreparedSpace& prepared, std::uint64_t hint, double t) {
    if (prepared.uneven != nullptr) {
        const PartitionTable& table = *prepared.uneven;
        return location::in_interval(table, location::interval_near(table, hint, t), t);
    }
    return locate(prepared, t);
}

template <int Degree>
inline std::uint64_t degree_of(const PreparedSpace& prepared) {
    return Degree == dynamic_degree ? prepared.degree : static_cast<std::uint64_t>(Degree);
}

// Calls visit(j, P_j(xi)), or visit(j, P'_j(xi)), for j = 0 .. degree in increasing j.
template <int Degree, class Visit>
inline void for_each_legendre_value(const PreparedSpace& prepared, double xi, Visit&& visit) {
    steps::for_each_legendre_value<ScalarLanes>(degree_of<Degree>(prepared), xi, visit);
}
template <int Degree, class Visit>
inline void for_each_legendre_derivative(const PreparedSpace& prepared, double xi, Visit&& visit) {
    steps::for_each_legendre_derivative<ScalarLanes>(degree_of<Degree>(prepared), xi, visit);
}

// The expansion, or its t-derivative on an interval of length h, with coefficient j at
// row[stride*j].
template <int Degree>
inline double expansion_value(const PreparedSpace& prepared, const double* row,
                              std::uint64_t stride, double xi) {
    return steps::expansion_value<ScalarLanes>(degree_of<Degree>(prepared), xi,
                                               [&](std::uint64_t j) { return row[stride * j]; });
}
template <int Degree>
inline double expansion_derivative(const PreparedSpace& prepared, const double* row,
                                   std::uint64_t stride, double xi, double h) {
    return steps::expansion_derivative<ScalarLanes>(
        degree_of<Degree>(prepared), xi, h, [&](std::uint64_t j) { return row[stride * j]; });
}

// Calls `run` with the degree as a template argument where one is compiled for it.
template <class Run>
inline auto with_degree(std::uint64_t degree, Run&& run) {
    switch (degree) {
    case 0:
        return run.template operator()<0>();
    case 1:
        return run.template operator()<1>();
    case 2:
        return run.template operator()<2>();
    case 3:
        return run.template operator()<3>();
    case 4:
        return run.template operator()<4>();
    case 5:
        return run.template operator()<5>();
    case 6:
        return run.template operator()<6>();
    case 7:
        return run.template operator()<7>();
    case 8:
        return run.template operator()<8>();
    default:
        return run.template operator()<dynamic_degree>();
    }
}

} // namespace velk::kernel
