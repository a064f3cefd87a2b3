// Only "avx2" is enabled, not "fma", and the build turns contraction off: every lane is rounded as
// the scalar loop rounds it (see batch_loop_avx2.cpp).
#pragma GCC push_options
#pragma GCC target("avx2")
#include "component_sums.hpp"
#pragma GCC pop_options

#include "component_sums_avx2.hpp"

#pragma GCC push_options
#pragma GCC target("avx2")

namespace velk::fields {

namespace {
typedef double v4d __attribute__((vector_size(32)));
} // namespace

void component_sums_avx2(const double* weights, std::uint64_t degree, const double* rows,
                         std::ptrdiff_t step, std::uint64_t count, bool first_order, double h,
                         double* out) {
    component_sums_any_degree<v4d>(weights, degree, rows, step, count, first_order, h, out);
}

} // namespace velk::fields

#pragma GCC pop_options
