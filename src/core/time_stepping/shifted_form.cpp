#include "shifted_form.hpp"

#include "../failure.hpp"

#include <Eigen/Eigenvalues>

#include <cmath>

namespace velk {

namespace {

using Complex = std::complex<double>;

// The eigenvalues of C with exact conjugate pairs and their eigenvectors (columns of V, the
// partner of a pair the exact conjugate): Eigen's real eigen-solver gives pairs one after the
// other from 2 x 2 blocks of the real Schur form.
void conjugate_pairs(const Eigen::MatrixXd& C, std::vector<Complex>& shifts, Eigen::MatrixXcd& V,
                     std::vector<ShiftedStep>& steps) {
    Eigen::EigenSolver<Eigen::MatrixXd> solver(C, true);
    if (solver.info() != Eigen::Success) {
        fail("time stepping: the eigen-decomposition of the local time matrix did not converge");
    }
    const Eigen::VectorXcd values = solver.eigenvalues();
    const Eigen::MatrixXcd vectors = solver.eigenvectors();
    const Eigen::Index r = C.rows();
    V.resize(r, r);
    for (Eigen::Index k = 0; k < r; ++k) {
        const Complex value = values(k);
        if (value.imag() == 0.0) {
            shifts.push_back(value);
            steps.push_back({value, shifts.size() - 1, k, false});
            V.col(k) = vectors.col(k).real().cast<Complex>();
            continue;
        }
        if (k + 1 >= r || values(k + 1) != std::conj(value)) {
            fail("time stepping: the local time matrix's eigenvalues are not in conjugate pairs");
        }
        const bool upper = value.imag() > 0.0;
        const Complex shift = upper ? value : std::conj(value);
        const Eigen::VectorXcd vector = upper ? vectors.col(k) : vectors.col(k + 1);
        shifts.push_back(shift);
        steps.push_back({shift, shifts.size() - 1, k, false});
        V.col(k) = vector;
        V.col(k + 1) = vector.conjugate();
        ++k;
    }
}

} // namespace

ShiftedForm shifted_form(const LocalSystem& system, Decoupling decoupling) {
    const Eigen::Index r = system.order;
    const Eigen::MatrixXd L_inverse = system.L.inverse(); // r <= a few tens, well conditioned
    const Eigen::MatrixXd C = L_inverse * system.K;
    ShiftedForm form;
    form.decoupling = decoupling;
    form.order = r;
    Eigen::MatrixXcd V;
    std::vector<ShiftedStep> eig_steps;
    conjugate_pairs(C, form.shifts, V, eig_steps);
    Eigen::MatrixXcd Z_inverse;
    if (decoupling == Decoupling::eig) {
        form.steps = eig_steps;
        form.Z = V;
        Z_inverse = V.fullPivLu().inverse();
        // T: the exact eigenvalues; a pair takes columns k and k + 1 of V.
        form.T = Eigen::MatrixXcd::Zero(r, r);
        for (const ShiftedStep& step : eig_steps) {
            form.T(step.index, step.index) = step.eigenvalue;
            if (step.eigenvalue.imag() != 0.0) {
                form.T(step.index + 1, step.index + 1) = std::conj(step.eigenvalue);
            }
        }
    } else {
        Eigen::ComplexSchur<Eigen::MatrixXcd> schur(C.cast<Complex>(), true);
        if (schur.info() != Eigen::Success) {
            fail("time stepping: the Schur form of the local time matrix did not converge");
        }
        form.Z = schur.matrixU();
        form.T = schur.matrixT();
        Z_inverse = form.Z.adjoint();
        // Each diagonal entry is one of the exact eigenvalues or its conjugate, up to rounding:
        // the nearest one takes its place, so that conjugate steps share one factorisation.
        for (Eigen::Index k = 0; k < r; ++k) {
            const Complex value = form.T(k, k);
            ShiftedStep best{};
            double distance = INFINITY;
            for (std::size_t s = 0; s < form.shifts.size(); ++s) {
                for (const bool conjugated : {false, true}) {
                    const Complex candidate =
                        conjugated ? std::conj(form.shifts[s]) : form.shifts[s];
                    const double d = std::abs(candidate - value);
                    if (d < distance) {
                        distance = d;
                        best = {candidate, s, k, conjugated && form.shifts[s].imag() != 0.0};
                    }
                }
            }
            if (!(distance <= 1e-8 * std::abs(value))) {
                fail("time stepping: a Schur diagonal entry is no eigenvalue of the local matrix");
            }
            best.eigenvalue =
                best.conjugated ? std::conj(form.shifts[best.shift]) : form.shifts[best.shift];
            form.T(k, k) = best.eigenvalue;
            form.steps.push_back(best);
        }
    }
    Eigen::MatrixXd weighted = L_inverse;
    for (Eigen::Index a = 0; a < r; ++a) {
        weighted.col(a) *= load_weight(a);
    }
    form.load_image = Z_inverse * weighted.cast<Complex>();
    form.inflow_image = Z_inverse * (L_inverse * system.inflow).cast<Complex>();
    return form;
}

} // namespace velk
