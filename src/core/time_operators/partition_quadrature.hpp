// Quadrature on the partition of [0, T] into n_t intervals, and the L2 projection onto a piecewise
// Legendre space from samples at its Gauss points.
#pragma once

#include "../modal_evaluation/piecewise_legendre.hpp"
#include "../worker_pool/stoppable_pieces.hpp"
#include "gauss_quadrature.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velk {

// Writes the n_t*points nodes and weights of `rule` on every interval of `space`, interval by
// interval: on interval i = [x_i, x_i + h] (x_i = i*h, h = T/n_t, as the kernel forms them) node
// k is x_i + h*s_k and its weight h*(w_k/2), with s_k = (1 + x_k)/2 and w_k/2 each rounded to a
// double once. So a rule's ends land exactly on x_i and on x_i + h, the right end the kernel
// computes for interval i. On uneven steps x_i and h are the interval's stored left end and
// length, and a node at s_k = 1 is its stored right end (no node lies beyond it). Intervals go
// in pieces, on the worker pool where they are many, asking `should_stop` between pieces
// (stoppable_pieces.hpp); a stopped call throws BatchStopped with the arrays partly written.
void write_partition_quadrature(const PiecewiseLegendre& space, const ReferenceRule& rule,
                                std::span<double> nodes, std::span<double> weights,
                                const StopCheck& should_stop = {});

// The samples of m functions at the n_t*(degree + 1) Gauss points of a space (rows, interval by
// interval, as write_partition_quadrature orders them), entry (r, c) at data[r*row_step +
// c*column_step].
struct SampleMatrix {
    const double* data = nullptr;
    std::uint64_t rows = 0;
    std::uint64_t columns = 0;
    std::ptrdiff_t row_step = 0;
    std::ptrdiff_t column_step = 0;
};

// Refuses (Refusal) a degree whose Gauss rule of degree + 1 points is not computed: up to
// max_quadrature_points - 1.
void check_projection_degree(std::uint64_t degree);

// The (p + 1) x (p + 1) table A of the projection on one interval, entry (j, k) at j*(p + 1) + k:
// coefficient j = sum over k of A(j, k) f(t_k), with A(j, k) = (2j + 1)/2 w_k P_j(x_k) for the
// Gauss rule of p + 1 points, formed in long double and rounded once.
std::vector<double> projection_table(std::uint64_t degree);

// The coefficients of the L2 projection of each column of `samples` (rows = n_t*(degree + 1)),
// written to `out` as an n x m row-major array in coefficient layout: coefficient j of interval i
// of column c at (i + n_t*j)*m + c, summed over the interval's samples in increasing k. Exact to
// rounding for piecewise polynomials of degree <= p (the Gauss rule is exact to degree 2p + 1).
// The columns of the intervals go in pieces, on the worker pool where they are many, asking
// `should_stop` between pieces; a stopped call throws BatchStopped with `out` partly written.
void project_samples(const PiecewiseLegendre& space, const SampleMatrix& samples,
                     std::span<double> out, const StopCheck& should_stop = {});

} // namespace velk
