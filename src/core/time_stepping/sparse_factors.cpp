#include "sparse_factors.hpp"

#include "../failure.hpp"

#include <Eigen/OrderingMethods>
#include <Eigen/SparseLU>

#include <string>

namespace velk {

void SparseFactor::solve(std::span<double>) const {
    fail("time stepping: a real right-hand side for a complex factor");
}

void SparseFactor::solve(std::span<std::complex<double>>) const {
    fail("time stepping: a complex right-hand side for a real factor");
}

namespace {

// Eigen's AMDOrdering returns the inverse of the column permutation that SparseLU applies (it is
// written for its Cholesky factorisations, which apply the inverse): handed over as it is, it
// gives SparseLU about 13 times the fill on a 2-D Laplacian, inverted about 2/3 of COLAMD's.
struct SymmetricMinimumDegree {
    using PermutationType = Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int>;
    template <class Matrix>
    void operator()(const Matrix& matrix, PermutationType& permutation) const {
        Eigen::AMDOrdering<int> amd;
        PermutationType inverse;
        amd(matrix, inverse);
        permutation = inverse.inverse();
    }
};

template <class Scalar>
class EigenFactor final : public SparseFactor {
public:
    using Matrix = Eigen::SparseMatrix<Scalar, Eigen::ColMajor, int>;
    EigenFactor(const Matrix& S, const std::string& what) {
        lu_.analyzePattern(S);
        lu_.factorize(S);
        if (lu_.info() != Eigen::Success) {
            throw Refusal("the matrix " + what + " is singular (the sparse LU met a zero pivot: " +
                          lu_.lastErrorMessage() + "); check M and A");
        }
    }
    using SparseFactor::solve;
    void solve(std::span<Scalar> b) const override {
        Eigen::Map<Eigen::Matrix<Scalar, Eigen::Dynamic, 1>> x(b.data(),
                                                               static_cast<Eigen::Index>(b.size()));
        x = lu_.solve(x).eval();
    }

private:
    Eigen::SparseLU<Matrix, SymmetricMinimumDegree> lu_;
};

} // namespace

std::unique_ptr<SparseFactor> EigenSparseLU::factor(const SparseReal& S, const std::string& what) {
    return std::make_unique<EigenFactor<double>>(S, what);
}

std::unique_ptr<SparseFactor> EigenSparseLU::factor(const SparseComplex& S,
                                                    const std::string& what) {
    return std::make_unique<EigenFactor<std::complex<double>>>(S, what);
}

} // namespace velk
