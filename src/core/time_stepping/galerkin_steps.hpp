// dG(q) and cG(q) for M u' + A u = f, u(t_0) = u0, solved interval by interval: the global
// space-time system is never assembled. Each interval's coupled system (local_system.hpp) is
// either decoupled into shifted spatial solves (shifted_form.hpp) or solved as one block system
// of r m unknowns. Factorisations are made once per distinct interval length (and per distinct
// shift up to conjugation) and kept until the last interval of that length.
#pragma once

#include "local_system.hpp"
#include "sparse_factors.hpp"

#include "../worker_pool/stoppable_pieces.hpp"

#include <cstdint>
#include <functional>
#include <span>

namespace velk {

enum class StepMethod { eig, schur, block };

// Fills the source coefficients of one interval: rows a = 0 .. r-1 (degree a), m values each,
// row after row.
using IntervalSource = std::function<void(std::uint64_t interval, std::span<double> rows)>;

struct GalerkinProblem {
    GalerkinScheme scheme = GalerkinScheme::discontinuous;
    std::uint64_t degree = 0;
    std::span<const double> lengths; // of the n_t intervals, in order
    const SparseReal* M = nullptr;   // m x m
    const SparseReal* A = nullptr;   // m x m
    std::span<const double> u0;      // m
    IntervalSource source;           // empty: f = 0
};

// Writes the solution's Legendre coefficients to `out`: n x m values row after row, row
// i + n_t*j holding degree j on interval i (n = n_t*(degree + 1)). Asks `should_stop` after each
// interval (BatchStopped). A singular matrix, or a solve that gives non-finite values, is a
// Refusal that says so; what `out` holds then is unspecified.
void galerkin_steps(const GalerkinProblem& problem, StepMethod method, SparseFactoring& factoring,
                    std::span<double> out, const StopCheck& should_stop);

// The method that "auto" stands for at this degree and scheme: eig while its eigenvectors cost
// at most about two digits, schur beyond.
StepMethod automatic_method(GalerkinScheme scheme, std::uint64_t degree);

} // namespace velk
