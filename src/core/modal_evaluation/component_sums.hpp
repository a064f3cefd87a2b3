// The inner loop of field evaluation: the sums of many components on one interval, where the
// components of a coefficient row are contiguous. Templates only, over a vector type of GCC's
// vector extensions (whose operators round each lane as the scalar operator rounds a double), so
// that component_sums_avx2.cpp compiles the same loop for AVX2 vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velk::fields {

// One vector from or to doubles at any 8-byte boundary, each one move (a copy of several vectors
// at once would go through the stack).
template <class Vector>
[[gnu::always_inline]] inline Vector load(const double* from) {
    Vector v;
    std::memcpy(&v, from, sizeof v);
    return v;
}
template <class Vector>
[[gnu::always_inline]] inline void store(double* to, Vector v) {
    std::memcpy(to, &v, sizeof v);
}

// out[c] = S_c, or (S_c + S_c)/h where `first_order`, with S_c the sum over j = 0 .. degree of
// weights[j] * rows[j*step + c], from -0.0 in increasing j: the operations of the scalar sum
// (modal_weights.hpp, finish_sum) on every lane, so every component gets the scalar result bit
// for bit. Components go four vectors at a time, their partial sums kept in registers, then one
// vector at a time, and those left over one by one.
template <class Vector, int Degree>
[[gnu::always_inline]] inline void
component_sums(const double* weights, std::uint64_t degree, const double* rows, std::ptrdiff_t step,
               std::uint64_t count, bool first_order, double h, double* out) {
    constexpr std::uint64_t lanes = sizeof(Vector) / sizeof(double);
    constexpr std::uint64_t block = 4 * lanes;
    const std::uint64_t last = Degree >= 0 ? static_cast<std::uint64_t>(Degree) : degree;
    std::uint64_t c = 0;
    for (; c + block <= count; c += block) {
        // x - 0.0 is x itself, -0.0 and NaN included: a vector of x in every lane.
        Vector s0 = -0.0 - Vector{};
        Vector s1 = s0;
        Vector s2 = s0;
        Vector s3 = s0;
        for (std::uint64_t j = 0; j <= last; ++j) {
            const Vector w = weights[j] - Vector{};
            const double* row = rows + static_cast<std::ptrdiff_t>(j) * step + c;
            s0 = s0 + w * load<Vector>(row);
            s1 = s1 + w * load<Vector>(row + lanes);
            s2 = s2 + w * load<Vector>(row + 2 * lanes);
            s3 = s3 + w * load<Vector>(row + 3 * lanes);
        }
        if (first_order) {
            const Vector hv = h - Vector{};
            s0 = (s0 + s0) / hv;
            s1 = (s1 + s1) / hv;
            s2 = (s2 + s2) / hv;
            s3 = (s3 + s3) / hv;
        }
        store(out + c, s0);
        store(out + c + lanes, s1);
        store(out + c + 2 * lanes, s2);
        store(out + c + 3 * lanes, s3);
    }
    for (; c + lanes <= count; c += lanes) {
        Vector s0 = -0.0 - Vector{};
        for (std::uint64_t j = 0; j <= last; ++j) {
            s0 = s0 + (weights[j] - Vector{}) *
                          load<Vector>(rows + static_cast<std::ptrdiff_t>(j) * step + c);
        }
        if (first_order) {
            s0 = (s0 + s0) / (h - Vector{});
        }
        store(out + c, s0);
    }
    for (; c < count; ++c) {
        double sum = -0.0;
        for (std::uint64_t j = 0; j <= last; ++j) {
            sum = sum + weights[j] * rows[static_cast<std::ptrdiff_t>(j) * step + c];
        }
        out[c] = first_order ? (sum + sum) / h : sum;
    }
}

// The same with the degree as a template argument where it is small (the loop over j unrolls).
template <class Vector>
[[gnu::always_inline]] inline void
component_sums_any_degree(const double* weights, std::uint64_t degree, const double* rows,
                          std::ptrdiff_t step, std::uint64_t count, bool first_order, double h,
                          double* out) {
    switch (degree) {
    case 1:
        return component_sums<Vector, 1>(weights, degree, rows, step, count, first_order, h, out);
    case 2:
        return component_sums<Vector, 2>(weights, degree, rows, step, count, first_order, h, out);
    case 3:
        return component_sums<Vector, 3>(weights, degree, rows, step, count, first_order, h, out);
    case 5:
        return component_sums<Vector, 5>(weights, degree, rows, step, count, first_order, h, out);
    case 7:
        return component_sums<Vector, 7>(weights, degree, rows, step, count, first_order, h, out);
    default:
        return component_sums<Vector, -1>(weights, degree, rows, step, count, first_order, h, out);
    }
}

} // namespace velk::fields
