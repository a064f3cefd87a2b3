#include "time_partition.hpp"

#include "../checked_count.hpp"
#include "../failure.hpp"
#include "../memory_limit.hpp"
#include "location_steps.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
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

// For each cell of the table (cell_count and cell_scale set): the number of interior ends whose
// cell is below it; cell_count + 1 counts, the last being n_t - 1.
std::vector<std::uint64_t> first_intervals(const PartitionTable& table) {
    std::vector<std::uint64_t> first(table.cell_count + 1, 0);
    const std::size_t n_t = table.lengths.size();
    for (std::size_t j = 1; j < n_t; ++j) {
        ++first[location::cell_of(table, table.ends[j]) + 1];
    }
    for (std::uint64_t c = 0; c < table.cell_count; ++c) {
        first[c + 1] += first[c];
    }
    return first;
}

// The share of the span whose times lie beyond their cell's entry (and are located by a search):
// in each cell, the part past the third end of its entry where that end is interior.
double searched_share(const PartitionTable& table, const std::vector<std::uint64_t>& first) {
    const std::vector<double>& ends = table.ends;
    const std::uint64_t last = table.lengths.size() - 1;
    const double width = 1.0 / table.cell_scale;
    double share = 0.0;
    for (std::uint64_t c = 0; c < table.cell_count; ++c) {
        if (first[c] + 1 < last) {
            const double cell_end = ends[0] + static_cast<double>(c + 1) * width;
            const double from = std::max(ends[first[c] + 2], cell_end - width);
            share += std::max(0.0, cell_end - from);
        }
    }
    return share / (ends.back() - ends[0]);
}

// The cells' entries from their first intervals.
decltype(PartitionTable::cells) location_cells(const PartitionTable& table,
                                               const std::vector<std::uint64_t>& first) {
    decltype(PartitionTable::cells) cells(table.cell_count + 1);
    const std::size_t n_t = table.lengths.size();
    for (std::uint64_t c = 0; c <= table.cell_count; ++c) {
        LocationCell& cell = cells[c];
        cell.first = static_cast<double>(first[c]);
        for (std::uint64_t k = 0; k < std::size(cell.ends); ++k) {
            cell.ends[k] = table.ends[std::min<std::uint64_t>(first[c] + k, n_t)];
        }
    }
    return cells;
}

// Cells per interval: the fewest of 1, 2, 4 and 8 with which at most this share of the span is
// searched (a graded mesh crowds its short intervals into few cells), and never more cells' bytes
// than this beyond one per interval: on long axes a larger table costs more memory reads than
// the searches it saves. A searched time costs the batch loops a branch they cannot predict and
// a scalar search for its group of four, tens of times what a located one costs: at 1/64, on a
// graded mesh of 1e3 intervals, one group in 25 was searched, and took a quarter of the time.
constexpr double searched_share_goal = 1.0 / 1024;
constexpr std::uint64_t extra_cell_bytes = std::uint64_t{1} << 22;

// Fills the location table of a table whose ends and lengths are set.
void build_location_table(PartitionTable& table) {
    const std::uint64_t n_t = table.lengths.size();
    const double span = table.ends.back() - table.ends[0];
    std::vector<std::uint64_t> chosen;
    double chosen_share = 2.0;
    std::uint64_t chosen_count = 1;
    double chosen_scale = 0.0;
    for (std::uint64_t per_interval = 1; per_interval <= 8; per_interval *= 2) {
        const std::uint64_t count = saturating_product(n_t, per_interval);
        if (per_interval > 1 && count - n_t > extra_cell_bytes / sizeof(LocationCell)) {
            break;
        }
        table.cell_count = count;
        table.cell_scale = static_cast<double>(count) / span;
        // A span that overflows (ends near the largest floats) or a scale that does gives one
        // cell, searched by bisection; still right, since the table is built from the same
        // cell_of.
        const bool one_cell = !(table.cell_scale > 0.0 && std::isfinite(table.cell_scale));
        if (one_cell) {
            table.cell_count = 1;
            table.cell_scale = 0.0;
        }
        std::vector<std::uint64_t> first = first_intervals(table);
        const double share = one_cell ? 1.0 : searched_share(table, first);
        if (chosen.empty() || share < chosen_share) {
            chosen = std::move(first);
            chosen_share = share;
            chosen_count = table.cell_count;
            chosen_scale = table.cell_scale;
        }
        if (share <= searched_share_goal || one_cell) {
            break;
        }
    }
    table.cell_count = chosen_count;
    table.cell_scale = chosen_scale;
    table.cells = location_cells(table, chosen);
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
    // Ends, lengths, one location cell per interval and the counts that build them; up to four
    // cells of guesses per interval, with their marks and counts while they are built, and the
    // scaled ends that the guesses' cubics are fitted to.
    require_memory(ends.size(),
                   4 * sizeof(double) + sizeof(LocationCell) +
                       4 * (2 * sizeof(std::uint64_t) + sizeof(std::uint32_t)),
                   "the ends and location table of breakpoints");
    auto table = std::make_shared<PartitionTable>();
    table->ends.assign(ends.begin(), ends.end());
    const std::size_t n_t = ends.size() - 1;
    table->lengths.resize(n_t);
    for (std::size_t i = 0; i < n_t; ++i) {
        table->lengths[i] = ends[i + 1] - ends[i];
    }
    build_location_table(*table);
    table->guesses = interval_guesses(ends);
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
        return location::locate(*table_, t);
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
