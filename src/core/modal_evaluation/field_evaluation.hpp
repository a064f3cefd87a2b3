// Evaluation of a field: m expansions ("components", e.g. one per spatial unknown) in one
// piecewise Legendre space, of any t-derivative order, at batches of times and at the interval
// ends. One interval lookup and one set of weights per time serve every component.
#pragma once

#include "../worker_pool/stoppable_pieces.hpp"
#include "piecewise_legendre.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace velk {

// Borrowed coefficients of m components: coefficient r (= i + n_t*j, the coefficient layout) of
// component c at data[r*row_stride + c*component_stride]. Strides count doubles, any sign.
struct FieldCoefficients {
    const double* data = nullptr;
    std::uint64_t components = 0;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t component_stride = 0;
};

// Writes the order-th t-derivative of component c at times[k] to results[k*m + c], for every time
// k and component c. Times are located as evaluate_batch locates them (clamped ends, NaN to the
// first interval with a NaN result). Orders 0 and 1 equal evaluate_batch on that component's
// coefficients bit for bit; higher orders are the exact derivatives of the piece at the clamped
// local coordinate times (2/h)^order (modal_weights.hpp), 0.0 above the degree for finite
// coefficients. `results` shares no byte with the times or the coefficients. Large work goes to
// the worker pool (split by times, or by components where the times are few); a child forked after
// the pool ran evaluates on the calling thread. Between pieces of the work (a few tens of thousands
// of component evaluations each) it asks `should_stop` (stoppable_pieces.hpp); a stopped
// evaluation leaves the results partly written. Refuses a space without intervals if there are
// times, and weights of more degrees than the machine holds (StorageRefusal).
void evaluate_field(const PiecewiseLegendre& space, const FieldCoefficients& c, std::uint64_t order,
                    std::span<const double> times, double* results,
                    const StopCheck& should_stop = {});

// The one-sided limits of the order-th t-derivative inside each interval i at its ends, where the
// local coordinate is -1 and +1 exactly: left[i*m + c] and right[i*m + c]. No location: the weights
// at +-1 are the same integers for every interval, and the sums run as in evaluate_field.
// `left` and `right` share no byte with each other or with the coefficients. Refuses weights of
// more degrees than the machine holds (StorageRefusal).
void field_end_values(const PiecewiseLegendre& space, const FieldCoefficients& c,
                      std::uint64_t order, double* left, double* right);

} // namespace velk
