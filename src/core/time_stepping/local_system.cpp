/*
 * Builds K, L and the inflow vector entry by entry from the time-operator blocks, with the test
 * degree as row and the trial degree as column. No interval length enters; callers apply h
 * themselves, guided by inflow_power.
 */
#include "local_system.hpp"

#include "../failure.hpp"
#include "../time_operators/interval_blocks.hpp"

namespace velk {

LocalSystem local_system(GalerkinScheme scheme, std::uint64_t degree) {
    LocalSystem system;
    system.scheme = scheme;
    system.degree = degree;
    if (scheme == GalerkinScheme::discontinuous) {
        const auto r = static_cast<Eigen::Index>(degree + 1);
        system.order = r;
        system.K.resize(r, r);
        system.L.resize(r, r);
        system.inflow.resize(r);
        for (Eigen::Index a = 0; a < r; ++a) {
            const auto ua = static_cast<std::uint64_t>(a);
            for (Eigen::Index b = 0; b < r; ++b) {
                const auto ub = static_cast<std::uint64_t>(b);
                system.K(a, b) = upwind_within(ua, ub);
                system.L(a, b) = mass_within(ua, ub);
            }
            // The jump term moves u_prev to the right-hand side: -(upwind towards previous).
            system.inflow(a) = -upwind_towards_previous(ua);
        }
        system.inflow_power = 0;
        return system;
    }
    // Must come before the sizes are set: with r = 0 there would be no row 0 for the inflow.
    if (degree == 0) {
        throw Refusal("cG(q) needs degree q >= 1 (a continuous piecewise constant cannot change); "
                      "use dg_solve for degree 0");
    }
    const auto r = static_cast<Eigen::Index>(degree);
    system.order = r;
    system.K.resize(r, r);
    system.L.resize(r, r);
    system.inflow = Eigen::VectorXd::Zero(r);
    for (Eigen::Index a = 0; a < r; ++a) {
        const auto ua = static_cast<std::uint64_t>(a);
        // Trial degrees start at 1 and go to column b - 1, as U_0 is eliminated. For degree 2, row
        // 0 of L is (1, -1).
        for (Eigen::Index b = 1; b <= r; ++b) {
            const auto ub = static_cast<std::uint64_t>(b);
            system.K(a, b - 1) = derivative_within(ua, ub);
            // U_0 = u_prev - sum_b (-1)^b U_b enters row 0 through the mass entry 1 of degree 0.
            system.L(a, b - 1) = a == 0 ? -sign_of_power(ub) : mass_within(ua, ub);
        }
    }
    // Negative because the u_prev part of U_0 moves to the right-hand side; the other rows have no
    // coupling to U_0.
    system.inflow(0) = -1.0;
    system.inflow_power = 1;
    return system;
}

} // namespace velk
