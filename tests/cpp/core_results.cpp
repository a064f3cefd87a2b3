// Prints what the numerical core computes for a fixed set of inputs, every double exactly (hex
// floats), so that builds for two processors can be compared line by line: scripts/test_aarch64.sh
// compares an aarch64 build run under qemu with the x86-64 one. The inputs are made from integer
// arithmetic alone, so both builds see the same bits. A NaN prints as "nan": which NaN comes out
// where two meet, and the sign of a NaN made from numbers, differ between processors, and the
// C++ tests already accept any NaN there.
#include "core/modal_evaluation/batch_evaluation.hpp"
#include "core/modal_evaluation/piecewise_legendre.hpp"
#include "core/nodal_spaces/lagrange_basis.hpp"
#include "core/nodal_spaces/lagrange_prolongation.hpp"
#include "core/nodal_spaces/lagrange_to_legendre.hpp"
#include "core/sparse_matrix_tools/triplet_arrays.hpp"

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace {

// splitmix64: the same sequence on every processor and standard library.
struct Sequence {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        return z ^ (z >> 31);
    }
    // Uniform in [low, high), from the 53 high bits.
    double uniform(double low, double high) {
        const double unit = static_cast<double>(next() >> 11) * 0x1.0p-53;
        return low + (high - low) * unit;
    }
};

void print(const char* label, std::span<const double> values) {
    std::printf("%s", label);
    for (const double x : values) {
        if (std::isnan(x)) {
            std::printf(" nan");
        } else {
            std::printf(" %a", x);
        }
    }
    std::printf("\n");
}

void print_triplets(const char* label, const velk::TripletArrays& t) {
    std::printf("%s rows", label);
    for (const std::uint64_t r : t.rows) {
        std::printf(" %" PRIu64, r);
    }
    std::printf("\n%s cols", label);
    for (const std::uint64_t c : t.cols) {
        std::printf(" %" PRIu64, c);
    }
    std::printf("\n");
    print((std::string(label) + " values").c_str(), t.values);
}

// Times: signed zeros, non-finite, outside [0, T], every interval end and its neighbours, then
// uniform ones on and around [0, T]; `count` in all.
std::vector<double> times_for(double T, std::uint64_t n_t, std::size_t count, Sequence& s) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    std::vector<double> times{
        0.0,   -0.0,   inf,    -inf,         std::numeric_limits<double>::quiet_NaN(), -1.0, T,
        1e300, -1e300, 5e-324, 2.0 * T + 1.0};
    const double h = T / static_cast<double>(n_t);
    for (std::uint64_t i = 0; i <= n_t; ++i) {
        const double end = static_cast<double>(i) * h;
        times.insert(times.end(), {end, std::nextafter(end, -inf), std::nextafter(end, inf)});
    }
    while (times.size() < count) {
        times.push_back(s.uniform(-0.25 * T - 0.5, 1.25 * T + 0.5));
    }
    times.resize(count);
    return times;
}

} // namespace

int main() {
    Sequence s{20261216};
    // Batches of 4099 times: the vector loop (on x86-64 with AVX2), its scalar tail, and the
    // worker pool.
    for (const double T : {1.0, 2.5, 1e-3}) {
        for (const std::uint64_t n_t : {1, 3, 7}) {
            const std::vector<double> times = times_for(T, n_t, 4099, s);
            for (std::uint64_t degree = 0; degree <= 9; ++degree) {
                std::vector<double> coefficients(n_t * (degree + 1));
                for (double& x : coefficients) {
                    x = s.uniform(-1.0, 1.0);
                }
                const velk::PiecewiseLegendre space{degree, n_t, T};
                const velk::CoefficientMatrix c =
                    velk::interval_major(coefficients.data(), n_t, degree + 1);
                std::printf("space T %a n_t %" PRIu64 " degree %" PRIu64 "\n", T, n_t, degree);
                for (const velk::Quantity q : {velk::Quantity::value, velk::Quantity::derivative}) {
                    std::vector<double> batch = times;
                    velk::evaluate_batch(space, c, q, batch);
                    print(q == velk::Quantity::value ? "values" : "derivatives", batch);
                }
                for (const double t : {0.0, 0.3 * T, T}) {
                    print("basis values", velk::basis_values_at(space, t));
                    print("basis derivatives", velk::basis_derivatives_at(space, t));
                }
            }
        }
    }
    for (const bool periodic : {false, true}) {
        for (std::uint64_t degree = 1; degree <= 6; ++degree) {
            for (const std::uint64_t n_t : {1, 2, 5}) {
                std::printf("lagrange periodic %d degree %" PRIu64 " n_t %" PRIu64 "\n", periodic,
                            degree, n_t);
                const velk::LagrangeBasis basis =
                    velk::make_lagrange_basis(degree, n_t, 2.5, periodic);
                print("points", basis.points);
                print_triplets("to legendre",
                               velk::to_triplet_arrays(velk::lagrange_to_legendre(
                                   velk::make_lagrange_basis(degree, n_t, 1.0, periodic))));
                for (const std::uint64_t nt_fine : {1, 3, 4}) {
                    print_triplets(
                        "prolongation",
                        velk::to_triplet_arrays(velk::lagrange_prolongation(
                            velk::make_lagrange_basis(degree, n_t, 1.0, periodic), nt_fine)));
                }
            }
        }
    }
    // The change of basis of higher degrees, whose table is an inverse computed with Eigen.
    for (std::uint64_t degree = 7; degree <= 16; ++degree) {
        std::printf("lagrange degree %" PRIu64 "\n", degree);
        print_triplets("to legendre", velk::to_triplet_arrays(velk::lagrange_to_legendre(
                                          velk::make_lagrange_basis(degree, 1, 1.0, false))));
    }
    return 0;
}
