#include "time_partition.hpp"

#include "../failure.hpp"
#include "../memory_limit.hpp"
#include "location_steps.hpp"

#include <charconv>
#include <cmath>
#include <string>

namespace velk {

namespace {

// The shortest text that reads back as x.
std::string number_text(double x) {
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, x);
    return std::string(text, written.ptr);
}

[[noreturn]] void refuse_end(std::size_t k, double x, const char* what) {
    throw Refusal("breakpoints[" + std::to_string(k) + "] = " + number_text(x) + " " + what);
}

void check_ends(std::span<const double> ends) {
    if (ends.size() < 2) {
        throw Refusal("breakpoints must hold at least 2 ends (n_t + 1 for n_t intervals), got " +
                      std::to_string(ends.size()));
    }
    for (std::size_t k = 0; k < ends.size(); ++k) {
        if (!std::isfinite(ends[k])) {
            refuse_end(k, ends[k], "is not finite: every end must be a finite float");
        }
        if (k > 0 && !(ends[k - 1] < ends[k])) {
            refuse_end(k, ends[k],
                       (std::string(ends[k] == ends[k - 1] ? "repeats" : "is below") +
                        " breakpoints[" + std::to_string(k - 1) + "] = " +
                        number_text(ends[k - 1]) + ": the ends must be strictly increasing")
                           .c_str());
        }
    }
}

// Cell counts of the interior ends, summed: first_interval[c] counts the interior ends whose
// cell is below c.
std::vector<std::uint64_t> first_intervals(const PartitionTable& table) {
    std::vector<std::uint64_t> first(table.cells + 1, 0);
    const std::size_t n_t = table.lengths.size();
    for (std::size_t j = 1; j < n_t; ++j) {
        ++first[location::cell_of(table, table.ends[j]) + 1];
    }
    for (std::uint64_t c = 0; c < table.cells; ++c) {
        first[c + 1] += first[c];
    }
    return first;
}

// Whether the ends are those a uniform partition computes (0, h, 2h, ..., T with h = T/n_t) bit
// for bit: such a partition is the uniform one, and locates as it does.
bool uniform_ends(std::span<const double> ends) {
    const std::size_t n_t = ends.size() - 1;
    const double h = ends[n_t] / static_cast<double>(n_t);
    for (std::size_t i = 0; i < n_t; ++i) {
        if (!(ends[i] == static_cast<double>(i) * h)) {
            return false;
        }
    }
    return true;
}

} // namespace

TimePartition TimePartition::uniform(std::uint64_t n_t, double T) {
    TimePartition partition;
    partition.n_t_ = n_t;
    partition.end_ = T;
    partition.h_ = T / static_cast<double>(n_t);
    return partition;
}

TimePartition TimePartition::from_ends(std::span<const double> ends) {
    check_ends(ends);
    if (uniform_ends(ends)) {
        return uniform(ends.size() - 1, ends.back());
    }
    // Ends, lengths and about one table entry per interval.
    require_memory(ends.size(), 3 * sizeof(double), "the ends and location table of breakpoints");
    auto table = std::make_shared<PartitionTable>();
    table->ends.assign(ends.begin(), ends.end());
    const std::size_t n_t = ends.size() - 1;
    table->lengths.resize(n_t);
    for (std::size_t i = 0; i < n_t; ++i) {
        table->lengths[i] = ends[i + 1] - ends[i];
    }
    table->cells = n_t;
    // An overflowing span (ends near the largest floats) gives scale 0: one cell, searched by
    // bisection; still right, since the table is built from the same cell_of.
    table->cell_scale = static_cast<double>(n_t) / (ends[n_t] - ends[0]);
    if (!std::isfinite(table->cell_scale)) {
        table->cell_scale = 0.0;
    }
    table->first_interval = first_intervals(*table);
    TimePartition partition;
    partition.n_t_ = n_t;
    partition.end_ = ends[n_t];
    partition.table_ = std::move(table);
    return partition;
}

double TimePartition::left(std::uint64_t i) const {
    return table_ ? table_->ends[i] : static_cast<double>(i) * h_;
}

double TimePartition::right(std::uint64_t i) const {
    if (table_) {
        return table_->ends[i + 1];
    }
    return i + 1 == n_t_ ? end_ : static_cast<double>(i + 1) * h_;
}

void TimePartition::write_ends(std::span<double> to) const {
    check_equal(to.size(), n_t_ + 1, "the ends of a partition are n_t + 1");
    if (table_) {
        std::copy(table_->ends.begin(), table_->ends.end(), to.begin());
        return;
    }
    for (std::uint64_t i = 0; i < n_t_; ++i) {
        to[i] = static_cast<double>(i) * h_;
    }
    to[n_t_] = end_;
}

Location TimePartition::locate(double t) const {
    if (table_) {
        return location::in_interval(*table_, location::interval_of(*table_, t), t);
    }
    const steps::Located<ScalarLanes> at = steps::locate<ScalarLanes>(t, h_, n_t_ - 1);
    return {at.interval, at.xi, h_};
}

bool operator==(const TimePartition& a, const TimePartition& b) {
    if (a.n_t_ != b.n_t_ || a.is_uniform() != b.is_uniform()) {
        return false;
    }
    if (a.is_uniform()) {
        return a.end_ == b.end_;
    }
    return a.table_ == b.table_ || a.table_->ends == b.table_->ends;
}

} // namespace velk
