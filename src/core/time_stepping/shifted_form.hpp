// The decoupling of one interval's r coupled spatial systems into shifted ones. With
// C = L^{-1} K (local_system.hpp) written as C = Z T Z^{-1}, the unknowns Y = Z^{-1} X of an
// interval of length h solve
//   (T_kk / h) M Y_k + A Y_k = G_k - sum_{l > k} (T_kl / h) M Y_l,
// with G = Z^{-1} L^{-1} (diag(w) F + h^(p-1) e (B u_prev)), and X = Z Y:
//   eig:   T diagonal (the eigen-decomposition): r independent solves, of which only one of each
//          complex-conjugate pair is made for real data (X = sum of Re(z_k) Y_k over the real
//          eigenvalues plus 2 Re(z_k Y_k) over the pairs). Z's condition grows about 3.7^q;
//   schur: Z unitary, T upper triangular (complex Schur form): r solves from the last up, stable
//          at any degree.
// The shifts are numbered by the distinct ones up to conjugation: one factorisation of
// sigma M + A serves sigma and its conjugate (the conjugate matrix's solve is the conjugate of
// the solve of the conjugate right-hand side). For eig they are C's eigenvalues in exact
// conjugate pairs (C is real); for schur T's diagonal, paired where two entries are conjugate to
// rounding.
#pragma once

#include "local_system.hpp"

#include <complex>
#include <vector>

namespace velk {

enum class Decoupling { eig, schur };

struct ShiftedStep {
    std::complex<double> eigenvalue; // T_kk, exactly the conjugate of a shift where conjugated
    std::size_t shift = 0;           // index into ShiftedForm::shifts
    Eigen::Index index = 0;          // k: the row of Y (the column of Z) it solves for
    bool conjugated = false;         // T_kk is the conjugate of that shift
};

struct ShiftedForm {
    Decoupling decoupling = Decoupling::eig;
    Eigen::Index order = 0;
    // The distinct eigenvalues up to conjugation, those with positive imaginary part for the pairs;
    // a real one has imaginary part exactly 0.
    std::vector<std::complex<double>> shifts;
    // eig: the steps solved (one per shift, each unconjugated); schur: all r, in the order k.
    std::vector<ShiftedStep> steps;
    Eigen::MatrixXcd Z;            // r x r
    Eigen::MatrixXcd T;            // r x r (diagonal for eig)
    Eigen::MatrixXcd load_image;   // Z^{-1} L^{-1} diag(w): r x r
    Eigen::VectorXcd inflow_image; // Z^{-1} L^{-1} e
};

ShiftedForm shifted_form(const LocalSystem& system, Decoupling decoupling);

} // namespace velk
