// The system of one interval of a time-Galerkin method for M u' + A u = f, in closed form from the
// time operators' blocks (interval_blocks.hpp). On an interval of length h its r unknown
// m-vectors X_0 .. X_{r-1} solve
//   sum_b K_ab M X_b + h L_ab A X_b = h w_a F_a + h^p e_a (B u_prev),   a = 0 .. r-1,
// where F_a are the source coefficients of degree a on the interval, u_prev the solution's value at
// the interval's start (u0 on the first) and B the matrix that carries it in:
//   dG(q): r = q + 1, X_b = U_b (the coefficients), K = the upwind block, L = diag(1/(2a + 1)),
//          e_a = P_a(-1) = (-1)^a, p = 0, B = M (the jump term);
//   cG(q): r = q, X_{b-1} = U_b for b = 1 .. q and U_0 = u_prev - sum_b (-1)^b U_b (continuity),
//          test functions of degree a < q: K_{a,b-1} = int P_b' P_a, L_{a,b-1} = 1/(2a + 1) where
//          a = b and -(-1)^b in row 0 (from U_0), e = -(1, 0, ..., 0), p = 1, B = A.
// In both w_a = 1/(2a + 1). K and L do not depend on h, so L^{-1} K / h holds every interval's
// time coupling: one decomposition of L^{-1} K serves all lengths.
#pragma once

#include <Eigen/Dense>

#include <cstdint>

namespace velk {

enum class GalerkinScheme { discontinuous, continuous };

struct LocalSystem {
    GalerkinScheme scheme = GalerkinScheme::discontinuous;
    std::uint64_t degree = 0;
    Eigen::Index order = 0; // r
    Eigen::MatrixXd K;      // r x r
    Eigen::MatrixXd L;      // r x r
    Eigen::VectorXd inflow; // e
    int inflow_power = 0;   // p
};

// The local system of dG(degree) or cG(degree); cG needs degree >= 1 (a Refusal otherwise, naming
// the degree).
LocalSystem local_system(GalerkinScheme scheme, std::uint64_t degree);

// The load weight w_a = 1/(2a + 1) of test degree a.
inline double load_weight(Eigen::Index a) {
    return 1.0 / static_cast<double>(2 * a + 1);
}

} // namespace velk
