/*
 * Derives new partitions from an existing one by gathering interval ends in order and handing them
 * to TimePartition::from_ends, and lists which coefficient rows a window takes. A request that
 * changes nothing gets the given partition back before its ends are examined, so a uniform one
 * stays uniform. Otherwise a uniform partition must first pass the check for increasing ends. Bad
 * arguments end in a Refusal, array sizes that disagree in check_equal.
 */
#include "derived_partitions.hpp"

#include "../checked_count.hpp"
#include "../failure.hpp"
#include "../memory_limit.hpp"

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace velk {

namespace {

// Seventeen significant digits tell any two different doubles apart, so the nearly equal ends of a
// short interval don't print alike.
std::string number_text(double x) {
    std::ostringstream text;
    text.precision(17);
    text << x;
    return text.str();
}

// Uniform partitions are made from any T; only those whose ends increase have windows and
// refinements.
void require_increasing(const TimePartition& partition, const char* what) {
    if (!partition.is_uniform()) {
        return;
    }
    const double h = partition.uniform_step();
    // The negated comparisons also catch NaN. The step is tested apart from T because a tiny
    // positive T divided by n_t can underflow to zero.
    if (!(partition.end() > 0.0) || !std::isfinite(partition.end()) || !(h > 0.0)) {
        throw Refusal(std::string(what) +
                      " needs a space whose ends increase: T = " + number_text(partition.end()) +
                      " on " + std::to_string(partition.interval_count()) +
                      " intervals gives steps of " + number_text(h));
    }
}

} // namespace

TimePartition window_partition(const TimePartition& partition, std::uint64_t first,
                               std::uint64_t stop) {
    const std::uint64_t n_t = partition.interval_count();
    // Passing this implies n_t >= 1 and stop - first >= 1, so the unsigned subtractions below
    // can't wrap.
    if (!(first < stop && stop <= n_t)) {
        throw Refusal(
            "window(first, stop) needs 0 <= first < stop <= n_t = " + std::to_string(n_t) +
            " (at least one interval), got first = " + std::to_string(first) +
            ", stop = " + std::to_string(stop));
    }
    if (first == 0 && stop == n_t) {
        return partition;
    }
    require_increasing(partition, "window");
    if (const PartitionTable* table = partition.table()) {
        // A window of k intervals has k + 1 ends: first = 2, stop = 5 takes the four ends 2 to 5.
        return TimePartition::from_ends(
            std::span<const double>(table->ends).subspan(first, stop - first + 1));
    }
    require_memory(stop - first + 1, sizeof(double), "the ends of the window");
    std::vector<double> ends(stop - first + 1);
    for (std::uint64_t i = first; i < stop; ++i) {
        ends[i - first] = partition.left(i);
    }
    // Taken as a right end because stop may equal n_t, where no interval starts.
    ends[stop - first] = partition.right(stop - 1);
    return TimePartition::from_ends(ends);
}

void write_window_rows(std::uint64_t n_t, std::uint64_t degree, std::uint64_t first,
                       std::uint64_t stop, std::span<std::int64_t> rows) {
    const std::uint64_t width = stop - first;
    // Checked before the loop, which writes through a bare pointer.
    check_equal(rows.size(), checked_product(width, degree + 1, "the window's coefficients"),
                "rows of the window");
    std::int64_t* out = rows.data();
    // With n_t = 4, degree 1 and window 1 to 3, this writes 1, 2, 5, 6.
    for (std::uint64_t j = 0; j <= degree; ++j) {
        for (std::uint64_t i = first; i < stop; ++i) {
            *out++ = static_cast<std::int64_t>(i + n_t * j);
        }
    }
}

TimePartition refined_partition(const TimePartition& partition, std::span<const bool> marked) {
    const std::uint64_t n_t = partition.interval_count();
    check_equal(marked.size(), n_t, "marks of the refinement");
    std::uint64_t cuts = 0;
    for (const bool mark : marked) {
        cuts += mark ? 1 : 0;
    }
    // Also covers n_t = 0, so n_t - 1 below can't wrap.
    if (cuts == 0) {
        return partition;
    }
    require_increasing(partition, "refine");
    const std::uint64_t count =
        checked_sum(checked_sum(n_t, cuts, "the refined intervals"), 1, "the refined ends");
    require_memory(count, sizeof(double), "the ends of the refined partition");
    std::vector<double> ends;
    ends.reserve(count);
    for (std::uint64_t i = 0; i < n_t; ++i) {
        const double left = partition.left(i);
        ends.push_back(left);
        if (!marked[i]) {
            continue;
        }
        const double right = partition.right(i);
        // Correctly rounded where the sum does not overflow (halving is exact), else from halves.
        double middle = (left + right) / 2;
        if (!std::isfinite(middle)) {
            middle = left / 2 + right / 2;
        }
        // Between neighbouring floats the midpoint rounds onto one of them, which would leave an
        // empty interval.
        if (!(left < middle && middle < right)) {
            throw Refusal("argument 'marked': interval " + std::to_string(i) + " = [" +
                          number_text(left) + ", " + number_text(right) +
                          "] is too short to be cut in two: no float lies between its ends");
        }
        ends.push_back(middle);
    }
    ends.push_back(partition.right(n_t - 1));
    return TimePartition::from_ends(ends);
}

} // namespace velk
