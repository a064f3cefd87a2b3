#include "shifted_form.hpp"

#include "../failure.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/SVD>

#include <cmath>
#include <sstream>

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

// The shifts of a complex Schur form of a real matrix, from its diagonal: an entry and the
// conjugate of another that agree to rounding (2^-40 relative) become one pair with one shift,
// their mean, and an entry whose imaginary part is rounding a real shift; any other entry is a
// shift of its own. So conjugate steps share one factorisation where that changes T by rounding
// only, and no entry moves further at any degree (the eigenvalues of high degrees are too
// ill-conditioned for a separate eigen-solver to find the same ones).
void schur_shifts(Eigen::MatrixXcd& T, std::vector<Complex>& shifts,
                  std::vector<ShiftedStep>& steps) {
    constexpr double agree = 0x1p-40;
    const Eigen::Index r = T.rows();
    steps.assign(static_cast<std::size_t>(r), ShiftedStep{});
    std::vector<bool> done(static_cast<std::size_t>(r), false);
    for (Eigen::Index k = 0; k < r; ++k) {
        if (done[static_cast<std::size_t>(k)]) {
            continue;
        }
        const Complex value = T(k, k);
        const double scale = std::abs(value);
        done[static_cast<std::size_t>(k)] = true;
        if (std::abs(value.imag()) <= agree * scale) {
            shifts.emplace_back(value.real(), 0.0);
            T(k, k) = shifts.back();
            steps[static_cast<std::size_t>(k)] = {shifts.back(), shifts.size() - 1, k, false};
            continue;
        }
        Eigen::Index partner = -1;
        double distance = INFINITY;
        for (Eigen::Index l = k + 1; l < r; ++l) {
            const double d = std::abs(T(l, l) - std::conj(value));
            if (!done[static_cast<std::size_t>(l)] && d < distance) {
                distance = d;
                partner = l;
            }
        }
        const Complex upper = value.imag() > 0.0 ? value : std::conj(value);
        if (partner < 0 || !(distance <= agree * scale)) {
            shifts.push_back(value);
            steps[static_cast<std::size_t>(k)] = {value, shifts.size() - 1, k, false};
            continue;
        }
        const Complex other = T(partner, partner);
        const Complex other_upper = other.imag() > 0.0 ? other : std::conj(other);
        shifts.push_back((upper + other_upper) / 2.0);
        for (const Eigen::Index j : {k, partner}) {
            const bool conjugated = T(j, j).imag() < 0.0;
            const Complex eigenvalue = conjugated ? std::conj(shifts.back()) : shifts.back();
            T(j, j) = eigenvalue;
            steps[static_cast<std::size_t>(j)] = {eigenvalue, shifts.size() - 1, j, conjugated};
        }
        done[static_cast<std::size_t>(partner)] = true;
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
    Eigen::MatrixXcd Z_inverse;
    if (decoupling == Decoupling::eig) {
        Eigen::MatrixXcd V;
        std::vector<ShiftedStep> eig_steps;
        conjugate_pairs(C, form.shifts, V, eig_steps);
        // Rounding grows with the eigenvectors' condition number (about 3.7^q), and faster than
        // it: at dG(8), 1.2e4, results keep 11 digits, at dG(9), 4.5e4, 8, at dG(13) 4. Past
        // 2e4 the result would be wrong while it looks right: refused.
        const Eigen::VectorXd singular = Eigen::JacobiSVD<Eigen::MatrixXcd>(V).singularValues();
        const double condition = singular(0) / singular(singular.size() - 1);
        if (!(condition <= 2e4)) {
            std::ostringstream text;
            text.precision(2);
            text << "argument 'method': 'eig' at degree " << system.degree
                 << " would lose more than 4 digits to rounding (the eigenvectors of the "
                    "interval's time matrix have condition number "
                 << condition << "); use 'schur' or 'auto', stable at any degree";
            throw Refusal(text.str());
        }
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
        form.shifts.clear();
        schur_shifts(form.T, form.shifts, form.steps);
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
