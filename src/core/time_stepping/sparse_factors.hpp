// Factorisations of the spatial matrices that time stepping solves with: the interface through
// which the stepping loop asks for them (velk's own Eigen sparse LU, or a solver that the caller
// supplies), and velk's own. Matrices are compressed columns (Eigen's column-major sparse
// matrices), real or complex.
#pragma once

#include <Eigen/SparseCore>

#include <complex>
#include <memory>
#include <span>

namespace velk {

using SparseReal = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
using SparseComplex = Eigen::SparseMatrix<std::complex<double>, Eigen::ColMajor, int>;

// One factored square matrix: solves S x = b in place of b. A real one solves real right-hand
// sides only, a complex one complex only (the stepping loop splits complex right-hand sides of a
// real matrix itself).
class SparseFactor {
public:
    virtual ~SparseFactor() = default;
    virtual void solve(std::span<double> b) const;
    virtual void solve(std::span<std::complex<double>> b) const;
};

// Makes the factors. `what` says which matrix it is (e.g. "sigma M + A with sigma = 20 + 15i"),
// for messages. A singular matrix is refused (Refusal naming `what`), never factored into NaN.
class SparseFactoring {
public:
    virtual ~SparseFactoring() = default;
    virtual std::unique_ptr<SparseFactor> factor(const SparseReal& S, const std::string& what) = 0;
    virtual std::unique_ptr<SparseFactor> factor(const SparseComplex& S,
                                                 const std::string& what) = 0;
    // Whether factors may be made and used side by side on the worker pool (velk's own; a
    // caller's solver runs on the calling thread).
    virtual bool side_by_side() const = 0;
};

// velk's own: Eigen's supernodal sparse LU with partial pivoting, the columns ordered by
// approximate minimum degree on the pattern of S + S^T (the right ordering for the structurally
// symmetric matrices of spatial discretisations: on a 2-D 5-point Laplacian about 2/3 of the fill
// of column AMD, and back-substitutions as fast as scipy's SuperLU with the same ordering).
class EigenSparseLU final : public SparseFactoring {
public:
    std::unique_ptr<SparseFactor> factor(const SparseReal& S, const std::string& what) override;
    std::unique_ptr<SparseFactor> factor(const SparseComplex& S, const std::string& what) override;
    bool side_by_side() const override { return true; }
};

} // namespace velk
