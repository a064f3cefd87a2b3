/*
 * Advances the solution through time one interval after another, carrying only the vector of
 * values at the current interval's start. Equal lengths are grouped first, so that a factorisation
 * made at a group's first interval is reused and then dropped after its last. On each interval the
 * source and the inflow from the start vector form a right-hand side. It is solved either through
 * shifted m x m systems or as one r m system, and write_interval stores the coefficients and
 * yields the next start. That dependence forces the intervals to run in order; only the shifts
 * within one interval are handed to run_pieces.
 */
#include "galerkin_steps.hpp"

#include "shifted_form.hpp"

#include "../failure.hpp"

#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace velk {

namespace {

using Complex = std::complex<double>;
using RealRows = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ComplexRows = Eigen::Matrix<Complex, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The intervals grouped by length (equal lengths bit for bit): each interval's group, and each
// group's length and last interval, after which its factorisations are let go.
struct LengthGroups {
    // Indexed by interval, while length and last are indexed by group; groups are numbered in the
    // order their lengths first appear.
    std::vector<std::size_t> group_of;
    std::vector<double> length;
    std::vector<std::uint64_t> last;
};

// Lengths 0.5, 0.25, 0.5 give group_of = 0, 1, 0, length = 0.5, 0.25 and last = 2, 1. Lengths that
// differ in the last bit form separate groups, each with its own factorisations.
LengthGroups group_lengths(std::span<const double> lengths) {
    LengthGroups groups;
    std::map<double, std::size_t> seen;
    groups.group_of.reserve(lengths.size());
    for (std::uint64_t i = 0; i < lengths.size(); ++i) {
        const double h = lengths[i];
        // Written as a negation so that NaN is refused too. It has to come before the map lookup,
        // since a NaN key compares equivalent to any other and would break the map's order.
        if (!(h > 0.0) || !std::isfinite(h)) {
            throw Refusal("time stepping needs intervals of positive, finite length (T > 0 and "
                          "finite)");
        }
        // The size before the push is the index the new length is about to take, so the stored
        // number and the position in length agree.
        auto [place, added] = seen.try_emplace(h, groups.length.size());
        if (added) {
            groups.length.push_back(h);
            groups.last.push_back(i);
        }
        groups.group_of.push_back(place->second);
        // Overwritten at each occurrence, so the largest index with this length remains.
        groups.last[place->second] = i;
    }
    return groups;
}

// Prints 17 significant digits, enough to tell any two doubles apart. The sign of the imaginary
// part is written separately from its size: 2 - 3i ends in "2 - 3i", and a real shift shows no
// imaginary part.
std::string shifted_name(Complex sigma) {
    std::ostringstream text;
    text.precision(17);
    text << "sigma M + A with sigma = " << sigma.real();
    if (sigma.imag() != 0.0) {
        text << (sigma.imag() < 0.0 ? " - " : " + ") << std::abs(sigma.imag()) << "i";
    }
    return text.str();
}

// Catches NaN and infinity after a solve, because a nearly singular matrix can be factored without
// complaint and show itself only in the values. Without it they would spread through the start
// vector to the later intervals.
template <class Vector>
void check_finite(const Vector& x, const std::string& what) {
    if (!x.allFinite()) {
        throw Refusal("the solve with " + what +
                      " gave non-finite values: the matrix is singular or nearly so");
    }
}

// The r x m source rows of an interval, or zeros.
void load_source(const GalerkinProblem& problem, std::uint64_t interval, RealRows& rows) {
    // RealRows is row-major, so its storage is already in the row-after-row order that the
    // callback fills. The buffer is reused between intervals.
    if (problem.source) {
        problem.source(interval,
                       std::span<double>(rows.data(), static_cast<std::size_t>(rows.size())));
    } else {
        rows.setZero();
    }
}

// Writes the coefficients of one interval from its unknowns X (r x m) and returns its end value.
Eigen::VectorXd write_interval(const GalerkinProblem& problem, std::uint64_t interval,
                               const RealRows& X, const Eigen::VectorXd& start,
                               std::span<double> out) {
    const auto m = static_cast<Eigen::Index>(problem.u0.size());
    const std::uint64_t n_t = problem.lengths.size();
    // Degree j of this interval goes to row interval + n_t*j: with n_t = 4 and m = 3, degree 2 on
    // interval 1 is row 9 and starts at value 27.
    const auto row = [&](std::uint64_t j) {
        return Eigen::Map<Eigen::RowVectorXd>(out.data() + (interval + n_t * j) * m, m);
    };
    if (problem.scheme == GalerkinScheme::discontinuous) {
        // Every Legendre polynomial is 1 at the right end, so the end value is the plain sum of
        // the coefficients. The start vector is not used here, as dG may jump.
        Eigen::VectorXd end = Eigen::VectorXd::Zero(m);
        for (Eigen::Index j = 0; j < X.rows(); ++j) {
            row(static_cast<std::uint64_t>(j)) = X.row(j);
            end += X.row(j).transpose();
        }
        return end;
    }
    // cG: X_{j-1} = U_j, U_0 = u(t_i) - sum_j (-1)^j U_j, and u(t_{i+1}) = sum_j U_j.
    Eigen::VectorXd first = start;
    Eigen::VectorXd odd = Eigen::VectorXd::Zero(m);
    for (Eigen::Index j = 1; j <= X.rows(); ++j) {
        row(static_cast<std::uint64_t>(j)) = X.row(j - 1);
        if (j % 2 == 0) {
            first -= X.row(j - 1).transpose();
        } else {
            first += X.row(j - 1).transpose();
            odd += X.row(j - 1).transpose();
        }
    }
    row(0) = first.transpose();
    // Putting U_0 into the sum gives start + sum_j (1 - (-1)^j) U_j: even degrees cancel and odd
    // ones count twice. For degree 2 this is start + 2 U_1.
    return start + 2.0 * odd;
}

// The factor of one shift at one length: real where the shift is.
struct ShiftFactor {
    Complex sigma;
    std::string name;
    std::unique_ptr<SparseFactor> factor;
};

// Each piece fills only its own slots of a vector sized beforehand, so the order in which pieces
// run does not matter. Conjugate steps that share a shift share its slot.
std::vector<ShiftFactor> factor_shifts(const GalerkinProblem& problem, const ShiftedForm& form,
                                       double h, SparseFactoring& factoring) {
    std::vector<ShiftFactor> factors(form.shifts.size());
    const auto make = [&](std::uint64_t first, std::uint64_t count) {
        for (std::uint64_t s = first; s < first + count; ++s) {
            ShiftFactor& f = factors[s];
            f.sigma = form.shifts[s] / h;
            // The imaginary part must be exactly zero for a real shift, since that test selects
            // the real factor here and the matching real solve in shifted_solve.
            if (form.shifts[s].imag() == 0.0) {
                f.sigma = Complex(form.shifts[s].real() / h, 0.0);
            }
            f.name = shifted_name(f.sigma);
            if (f.sigma.imag() == 0.0) {
                const SparseReal S = f.sigma.real() * *problem.M + *problem.A;
                f.factor = factoring.factor(S, f.name);
            } else {
                const SparseComplex S =
                    f.sigma * problem.M->cast<Complex>() + problem.A->cast<Complex>();
                f.factor = factoring.factor(S, f.name);
            }
        }
    };
    run_pieces(factors.size(), 1, factoring.side_by_side(), {}, make);
    return factors;
}

// Solves (T_kk/h M + A) y = b in place, with the factor of T_kk's shift, conjugating for the
// conjugate shift (conj(S)^{-1} b = conj(S^{-1} conj(b))), in two real solves for a real one.
void shifted_solve(const ShiftFactor& f, bool conjugated, Eigen::Ref<Eigen::VectorXcd> y) {
    if (f.sigma.imag() == 0.0) {
        Eigen::VectorXd part = y.real();
        f.factor->solve(std::span<double>(part.data(), static_cast<std::size_t>(part.size())));
        check_finite(part, f.name);
        Eigen::VectorXd imaginary = y.imag();
        // A zero imaginary part has the zero solution, so the second solve is skipped. This is the
        // case for real shifts under eig, whose right side is cleared beforehand; under schur the
        // part is generally nonzero.
        if (!imaginary.isZero(0.0)) {
            f.factor->solve(
                std::span<double>(imaginary.data(), static_cast<std::size_t>(imaginary.size())));
            check_finite(imaginary, f.name);
        }
        y.real() = part;
        y.imag() = imaginary;
        return;
    }
    if (conjugated) {
        y = y.conjugate().eval();
    }
    f.factor->solve(std::span<Complex>(y.data(), static_cast<std::size_t>(y.size())));
    check_finite(y, f.name);
    if (conjugated) {
        y = y.conjugate().eval();
    }
}

Eigen::VectorXcd times_real(const SparseReal& B, const Eigen::VectorXcd& y) {
    Eigen::VectorXcd result(y.size());
    result.real() = B * y.real();
    result.imag() = B * y.imag();
    return result;
}

// Works on the interval system divided by h and multiplied by L^{-1}, which leaves A without a
// factor and turns each eigenvalue into the shift eigenvalue/h. After the change of basis by Z,
// eig has independent rows and schur a triangular system. Both end with the real unknowns X in the
// original basis.
void decoupled_steps(const GalerkinProblem& problem, Decoupling decoupling,
                     SparseFactoring& factoring, std::span<double> out,
                     const StopCheck& should_stop) {
    const LocalSystem system = local_system(problem.scheme, problem.degree);
    const ShiftedForm form = shifted_form(system, decoupling);
    const LengthGroups groups = group_lengths(problem.lengths);
    const SparseReal& inflow_matrix =
        problem.scheme == GalerkinScheme::discontinuous ? *problem.M : *problem.A;
    const Eigen::Index r = form.order;
    const auto m = static_cast<Eigen::Index>(problem.u0.size());
    std::vector<std::vector<ShiftFactor>> factors(groups.length.size());
    Eigen::VectorXd start = Eigen::Map<const Eigen::VectorXd>(problem.u0.data(), m);
    RealRows F(r, m);
    ComplexRows G(r, m);
    ComplexRows Y(r, m);
    ComplexRows MY(r, m);
    RealRows X(r, m);
    for (std::uint64_t i = 0; i < problem.lengths.size(); ++i) {
        // Not asked before the first interval. When it stops the run, the rows of the intervals
        // already finished have been written to out.
        if (i > 0 && should_stop && should_stop()) {
            throw BatchStopped();
        }
        const std::size_t group = groups.group_of[i];
        const double h = groups.length[group];
        // Empty means not made yet: there is at least one shift, and a group is cleared only once
        // no later interval needs it.
        if (factors[group].empty()) {
            factors[group] = factor_shifts(problem, form, h, factoring);
        }
        const std::vector<ShiftFactor>& shift_factors = factors[group];
        load_source(problem, i, F);
        const Eigen::VectorXd inflow = inflow_matrix * start;
        // One power of h less than in block_steps, because of the division by h: for h = 0.25 the
        // factor is 4 under dG and 1 under cG.
        const double inflow_scale = system.inflow_power == 0 ? 1.0 / h : 1.0;
        // G = Z^{-1} L^{-1} (diag(w) F + h^(p-1) e (B u_prev)), for the rows that are solved.
        const auto right_side = [&](Eigen::Index k) {
            G.row(k) = form.load_image.row(k) * F.cast<Complex>();
            G.row(k) += (form.inflow_image(k) * inflow_scale) * inflow.transpose().cast<Complex>();
        };
        if (decoupling == Decoupling::eig) {
            // A step reads and writes only the rows of G and Y at its own index, so the steps can
            // be split into pieces freely.
            const auto solve_steps = [&](std::uint64_t first, std::uint64_t count) {
                for (std::uint64_t s = first; s < first + count; ++s) {
                    const ShiftedStep& step = form.steps[s];
                    right_side(step.index);
                    if (step.eigenvalue.imag() == 0.0) {
                        // Real in exact arithmetic; Z^{-1} leaves rounding in the imaginary part.
                        G.row(step.index).imag().setZero();
                    }
                    Eigen::VectorXcd y = G.row(step.index).transpose();
                    shifted_solve(shift_factors[step.shift], false, y);
                    Y.row(step.index) = y.transpose();
                }
            };
            run_pieces(form.steps.size(), 1, factoring.side_by_side(), {}, solve_steps);
            // X = Z Y over the solved rows: Re(z_k) y_k for a real shift, 2 Re(z_k y_k) for a pair.
            X.setZero();
            // For a conjugate pair only the row at step.index is solved; the partner's row of Y is
            // never filled and must not be read. With r = 3, one real eigenvalue and one pair take
            // two solves.
            for (const ShiftedStep& step : form.steps) {
                const double factor = step.eigenvalue.imag() == 0.0 ? 1.0 : 2.0;
                for (Eigen::Index a = 0; a < r; ++a) {
                    X.row(a) += factor * (form.Z(a, step.index) * Y.row(step.index)).real();
                }
            }
        } else {
            // T is upper triangular, so row k needs the solutions of all rows below it: back
            // substitution from the last row, strictly in order. right_side assigns G.row(k), so
            // it has to precede the subtractions.
            for (Eigen::Index k = r - 1; k >= 0; --k) {
                const ShiftedStep& step = form.steps[static_cast<std::size_t>(k)];
                right_side(k);
                for (Eigen::Index l = k + 1; l < r; ++l) {
                    G.row(k) -= (form.T(k, l) / h) * MY.row(l);
                }
                Eigen::VectorXcd y = G.row(k).transpose();
                shifted_solve(shift_factors[step.shift], step.conjugated, y);
                Y.row(k) = y.transpose();
                // Row 0 is solved last and no other row uses its product with M.
                if (k > 0) {
                    MY.row(k) = times_real(*problem.M, y).transpose();
                }
            }
            X = (form.Z * Y).real();
        }
        start = write_interval(problem, i, X, start, out);
        if (groups.last[group] == i) {
            factors[group].clear();
        }
    }
}

// The block system of one interval of length h: K (x) M + h L (x) A, block row a holding the m
// rows of test degree a.
SparseReal block_matrix(const LocalSystem& system, const SparseReal& M, const SparseReal& A,
                        double h) {
    // Entry (i, j) of a spatial matrix lands at (a m + i, b m + j): with m = 100, entry (3, 4) of
    // block (1, 2) goes to (103, 204). The casts to int rely on the r m limit checked in
    // block_steps.
    const Eigen::Index r = system.order;
    const Eigen::Index m = M.rows();
    std::vector<Eigen::Triplet<double, int>> entries;
    entries.reserve(static_cast<std::size_t>(r * r * (M.nonZeros() + A.nonZeros())));
    const auto add = [&](const SparseReal& S, double scale, Eigen::Index a, Eigen::Index b) {
        for (int column = 0; column < S.outerSize(); ++column) {
            for (SparseReal::InnerIterator it(S, column); it; ++it) {
                entries.emplace_back(static_cast<int>(a * m + it.row()),
                                     static_cast<int>(b * m + it.col()), scale * it.value());
            }
        }
    };
    for (Eigen::Index a = 0; a < r; ++a) {
        for (Eigen::Index b = 0; b < r; ++b) {
            // Zero couplings are skipped to keep the pattern sparse; under dG, A enters only the
            // diagonal blocks because L is diagonal.
            if (system.K(a, b) != 0.0) {
                add(M, system.K(a, b), a, b);
            }
            if (system.L(a, b) != 0.0) {
                add(A, h * system.L(a, b), a, b);
            }
        }
    }
    SparseReal S(r * m, r * m);
    // Adds up triplets at the same position, which is how the M and A parts of a block are summed.
    S.setFromTriplets(entries.begin(), entries.end());
    S.makeCompressed();
    return S;
}

void block_steps(const GalerkinProblem& problem, SparseFactoring& factoring, std::span<double> out,
                 const StopCheck& should_stop) {
    const LocalSystem system = local_system(problem.scheme, problem.degree);
    const LengthGroups groups = group_lengths(problem.lengths);
    const SparseReal& inflow_matrix =
        problem.scheme == GalerkinScheme::discontinuous ? *problem.M : *problem.A;
    const Eigen::Index r = system.order;
    const auto m = static_cast<Eigen::Index>(problem.u0.size());
    // Checked before block_matrix narrows any index to int.
    if (r * m > INT32_MAX) {
        throw Refusal("method 'block' needs (r m) unknowns per interval in 32-bit indices: use "
                      "'eig' or 'schur' for this many components");
    }
    std::vector<std::unique_ptr<SparseFactor>> factors(groups.length.size());
    Eigen::VectorXd start = Eigen::Map<const Eigen::VectorXd>(problem.u0.data(), m);
    RealRows F(r, m);
    RealRows X(r, m);
    for (std::uint64_t i = 0; i < problem.lengths.size(); ++i) {
        if (i > 0 && should_stop && should_stop()) {
            throw BatchStopped();
        }
        const std::size_t group = groups.group_of[i];
        const double h = groups.length[group];
        if (!factors[group]) {
            std::ostringstream name;
            name.precision(17);
            name << "the block matrix of an interval of length " << h;
            factors[group] =
                factoring.factor(block_matrix(system, *problem.M, *problem.A, h), name.str());
        }
        load_source(problem, i, F);
        const Eigen::VectorXd inflow = inflow_matrix * start;
        const double inflow_scale = system.inflow_power == 0 ? 1.0 : h;
        for (Eigen::Index a = 0; a < r; ++a) {
            // X holds the right-hand side first and is overwritten by the solution. Its row-major
            // layout puts test degree a at a m, the same numbering as the rows of block_matrix.
            X.row(a) = (h * load_weight(a)) * F.row(a) +
                       (inflow_scale * system.inflow(a)) * inflow.transpose();
        }
        factors[group]->solve(std::span<double>(X.data(), static_cast<std::size_t>(X.size())));
        check_finite(X, "the block matrix");
        start = write_interval(problem, i, X, start, out);
        if (groups.last[group] == i) {
            factors[group].reset();
        }
    }
}

} // namespace

// Degree 5 still gets eig and degree 6 schur, whichever scheme is passed.
StepMethod automatic_method(GalerkinScheme, std::uint64_t degree) {
    return degree <= 5 ? StepMethod::eig : StepMethod::schur;
}

void galerkin_steps(const GalerkinProblem& problem, StepMethod method, SparseFactoring& factoring,
                    std::span<double> out, const StopCheck& should_stop) {
    const std::uint64_t m = problem.u0.size();
    // Both matrices are dereferenced here, so the pointers must be set even for a problem without
    // intervals.
    if (problem.M->rows() != static_cast<Eigen::Index>(m) ||
        problem.A->rows() != static_cast<Eigen::Index>(m)) {
        fail("time stepping: M, A and u0 of different sizes");
    }
    const std::uint64_t n = problem.lengths.size() * (problem.degree + 1);
    check_equal(out.size(), n * m, "time stepping: the size of out");
    // Returns before any lengths or degree are examined, so an empty problem is not refused for
    // them.
    if (problem.lengths.empty() || m == 0) {
        return;
    }
    switch (method) {
    case StepMethod::eig:
        decoupled_steps(problem, Decoupling::eig, factoring, out, should_stop);
        return;
    case StepMethod::schur:
        decoupled_steps(problem, Decoupling::schur, factoring, out, should_stop);
        return;
    case StepMethod::block:
        block_steps(problem, factoring, out, should_stop);
        return;
    }
}

} // namespace velk
