#include "partition_transfer.hpp"

#include "../checked_count.hpp"
#include "../failure.hpp"
#include "../memory_limit.hpp"
#include "../worker_pool/stoppable_pieces.hpp"
#include "legendre_reexpansion.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace velk {

namespace {

// How a piece of the common refinement sits in its two intervals (empty: no length, as between
// the equal ends of a uniform partition whose steps underflow).
enum class Fit : std::uint8_t { same, target_inside, source_inside, overlap, empty };

// A piece's place: alpha, beta of the affine map of [-1, 1] onto the piece in each interval's own
// coordinate (0 and 1 where the piece is that interval).
struct Place {
    Fit fit = Fit::same;
    double source_alpha = 0.0;
    double source_beta = 1.0;
    double target_alpha = 0.0;
    double target_beta = 1.0;

    bool operator==(const Place&) const = default;
};

// alpha, beta of [l, r] within [x0, x1]. Each difference is rounded relative to its own size, so
// both are within a few units of rounding of their exact values, also where alpha is near 0.
void place_within(double l, double r, double x0, double x1, double& alpha, double& beta) {
    const double length = x1 - x0;
    alpha = ((l - x0) + (r - x1)) / length;
    beta = (r - l) / length;
}

Place place_of(double l, double r, double s0, double s1, double t0, double t1) {
    Place place;
    if (!(l < r)) {
        place.fit = Fit::empty;
        return place;
    }
    const bool source_whole = l == s0 && r == s1;
    const bool target_whole = l == t0 && r == t1;
    if (source_whole && target_whole) {
        return place;
    }
    if (!source_whole) {
        place_within(l, r, s0, s1, place.source_alpha, place.source_beta);
    }
    if (!target_whole) {
        place_within(l, r, t0, t1, place.target_alpha, place.target_beta);
    }
    place.fit = target_whole   ? Fit::target_inside
                : source_whole ? Fit::source_inside
                               : Fit::overlap;
    return place;
}

// The blocks of one run of target intervals, each (target p + 1) x (source p + 1), row a, column
// b, with the count of its nonzero entries in each row. A piece whose place equals that of an
// earlier one (found through a small cache, while the run is computed) reuses its block.
class BlockTable {
public:
    BlockTable(std::uint64_t source_degree, std::uint64_t target_degree)
        : ps_(source_degree), pt_(target_degree), block_size_((pt_ + 1) * (ps_ + 1)),
          noise_(8 * static_cast<double>(ps_ + pt_ + 8) * std::numeric_limits<double>::epsilon()) {}

    // Room for `blocks` blocks without moving the ones made (more still fit).
    void reserve(std::uint64_t blocks) {
        values_.reserve(blocks * block_size_);
        row_entries_.reserve(blocks * (pt_ + 1));
        row_first_.reserve(blocks * (pt_ + 1));
        entries_.reserve(blocks);
    }

    const double* block(std::uint64_t k) const { return values_.data() + k * block_size_; }
    // The column degree b of the first entry of row a (source p + 1 where it has none).
    std::uint64_t row_first(std::uint64_t k, std::uint64_t a) const {
        return row_first_[k * (pt_ + 1) + a];
    }
    std::uint64_t row_entries(std::uint64_t k, std::uint64_t a) const {
        return row_entries_[k * (pt_ + 1) + a];
    }
    std::uint64_t entries(std::uint64_t k) const { return entries_[k]; }

    // The tables of the re-expansions and the cache of places, for one run.
    struct Scratch {
        Scratch(std::uint64_t ps, std::uint64_t pt)
            : source(ps), target(pt), cache(std::size_t{1} << cache_bits, {{}, none}) {}
        LegendreReexpansion source;
        LegendreReexpansion target;
        std::vector<std::pair<Place, std::uint64_t>> cache;
    };

    // Degree: both degrees, where they are equal and known when compiling (0: read at run time).
    template <int Degree>
    std::uint64_t block_of(const Place& place, Scratch& scratch) {
        auto& [known, block] = scratch.cache[slot_of(place)];
        if (block != none && known == place) {
            return block;
        }
        known = place;
        block = add<Degree>(place, scratch);
        return block;
    }

private:
    static constexpr std::uint64_t none = UINT64_MAX;
    static constexpr int cache_bits = 8;

    // A slot of the cache: a hash of the place. Places that share a slot each get a block.
    static std::size_t slot_of(const Place& place) {
        std::uint64_t hash = static_cast<std::uint64_t>(place.fit) + 1;
        for (const double value :
             {place.source_alpha, place.source_beta, place.target_alpha, place.target_beta}) {
            std::uint64_t bits = 0;
            std::memcpy(&bits, &value, sizeof bits);
            hash = (hash ^ bits) * 0x9E3779B97F4A7C15ULL;
        }
        return static_cast<std::size_t>(hash >> (64 - cache_bits));
    }

    // The entry, or 0 where it is below the rounding of its terms.
    double kept(double value, double magnitude) const {
        return std::fabs(value) > noise_ * magnitude ? value : 0.0;
    }

    template <int Degree>
    std::uint64_t add(const Place& place, Scratch& scratch) {
        const std::uint64_t k = values_.size() / block_size_;
        const std::uint64_t ps = Degree != 0 ? static_cast<std::uint64_t>(Degree) : ps_;
        const std::uint64_t pt = Degree != 0 ? static_cast<std::uint64_t>(Degree) : pt_;
        // Every entry is written below: the block's row a, then its count.
        values_.resize(values_.size() + block_size_);
        row_entries_.resize(row_entries_.size() + pt + 1);
        row_first_.resize(row_first_.size() + pt + 1);
        double* out = values_.data() + k * block_size_;
        std::uint32_t* counts = row_entries_.data() + k * (pt + 1);
        std::uint32_t* firsts = row_first_.data() + k * (pt + 1);
        LegendreReexpansion& on_source = scratch.source;
        LegendreReexpansion& on_target = scratch.target;
        auto put = [&](std::uint64_t a, std::uint64_t b, double value) {
            out[a * (ps + 1) + b] = value;
            if (value != 0.0) {
                firsts[a] = counts[a] == 0 ? static_cast<std::uint32_t>(b) : firsts[a];
                ++counts[a];
            }
        };
        for (std::uint64_t a = 0; a <= pt; ++a) {
            counts[a] = 0;
            firsts[a] = static_cast<std::uint32_t>(ps + 1);
        }
        switch (place.fit) {
        case Fit::empty:
            for (std::uint64_t e = 0; e < block_size_; ++e) {
                out[e] = 0.0;
            }
            break;
        case Fit::same:
            for (std::uint64_t a = 0; a <= pt; ++a) {
                for (std::uint64_t b = 0; b <= ps; ++b) {
                    put(a, b, a == b ? 1.0 : 0.0);
                }
            }
            break;
        case Fit::target_inside:
            // P_b of the source is a polynomial of degree b on the target interval.
            on_source.template compute<Degree>(place.source_alpha, place.source_beta);
            for (std::uint64_t a = 0; a <= pt; ++a) {
                for (std::uint64_t b = 0; b <= ps; ++b) {
                    put(a, b, b >= a ? kept(on_source.s(b, a), on_source.m(b, a)) : 0.0);
                }
            }
            break;
        case Fit::source_inside: {
            on_target.template compute<Degree>(place.target_alpha, place.target_beta);
            const double beta = place.target_beta;
            for (std::uint64_t a = 0; a <= pt; ++a) {
                for (std::uint64_t b = 0; b <= ps; ++b) {
                    const double factor =
                        (2 * static_cast<double>(a) + 1) * beta / (2 * static_cast<double>(b) + 1);
                    put(a, b,
                        b <= a ? kept(factor * on_target.s(a, b), factor * on_target.m(a, b))
                               : 0.0);
                }
            }
            break;
        }
        case Fit::overlap: {
            on_source.template compute<Degree>(place.source_alpha, place.source_beta);
            on_target.template compute<Degree>(place.target_alpha, place.target_beta);
            const double beta = place.target_beta;
            for (std::uint64_t a = 0; a <= pt; ++a) {
                for (std::uint64_t b = 0; b <= ps; ++b) {
                    double sum = 0.0;
                    double magnitude = 0.0;
                    for (std::uint64_t c = 0; c <= std::min(a, b); ++c) {
                        const double weight = 1.0 / (2 * static_cast<double>(c) + 1);
                        sum += weight * on_target.s(a, c) * on_source.s(b, c);
                        magnitude += weight * on_target.m(a, c) * on_source.m(b, c);
                    }
                    const double factor = (2 * static_cast<double>(a) + 1) * beta;
                    put(a, b, kept(factor * sum, factor * magnitude));
                }
            }
            break;
        }
        }
        std::uint64_t total = 0;
        for (std::uint64_t a = 0; a <= pt; ++a) {
            total += counts[a];
        }
        entries_.push_back(total);
        return k;
    }

    std::uint64_t ps_;
    std::uint64_t pt_;
    std::uint64_t block_size_;
    double noise_;
    std::vector<double> values_;
    std::vector<std::uint32_t> row_entries_; // at most source p + 1 each (a degree fits in 32 bits)
    std::vector<std::uint32_t> row_first_;
    std::vector<std::uint64_t> entries_;
};

// Target intervals per run: each run is walked, and later written, on its own (on the pool where
// there are several), from the first source interval that reaches into it.
constexpr std::uint64_t run_length = 4096;

// The pieces of target intervals [first, first + count) and their blocks.
struct Run {
    std::unique_ptr<BlockTable> table;
    std::vector<std::uint64_t> first_piece;  // count + 1, into piece_block
    std::vector<std::uint64_t> first_source; // count
    std::vector<std::uint64_t> piece_block;
    std::vector<std::uint64_t> row_totals; // target p + 1: the entries of its rows of degree a
};

template <int Degree>
void walk_run(const TransferSide& source, const TransferSide& target, std::uint64_t first,
              std::uint64_t count, Run& run) {
    const std::span<const double> s = source.ends;
    const std::span<const double> t = target.ends;
    const std::uint64_t ns = s.size() - 1;
    run.table = std::make_unique<BlockTable>(source.degree, target.degree);
    BlockTable::Scratch scratch(source.degree, target.degree);
    run.first_piece.resize(count + 1);
    run.first_source.resize(count);
    run.piece_block.reserve(2 * count);
    run.table->reserve(count / 2);
    const std::uint64_t pt = Degree != 0 ? static_cast<std::uint64_t>(Degree) : target.degree;
    run.row_totals.assign(pt + 1, 0);
    // The source interval that holds the right side of t[first]: the last end at or below it.
    std::uint64_t i =
        static_cast<std::uint64_t>(std::upper_bound(s.begin(), s.end(), t[first]) - s.begin());
    i = i == 0 ? 0 : std::min(i - 1, ns - 1);
    for (std::uint64_t local = 0; local < count; ++local) {
        const std::uint64_t big_i = first + local;
        run.first_piece[local] = run.piece_block.size();
        run.first_source[local] = i;
        const double t0 = t[big_i];
        const double t1 = t[big_i + 1];
        for (;;) {
            if (i >= ns) [[unlikely]] {
                fail("transfer_on_ends: the source partition ends before the target's");
            }
            const double s0 = s[i];
            const double s1 = s[i + 1];
            const std::uint64_t block = run.table->template block_of<Degree>(
                place_of(std::max(s0, t0), std::min(s1, t1), s0, s1, t0, t1), scratch);
            run.piece_block.push_back(block);
            for (std::uint64_t a = 0; a <= pt; ++a) {
                run.row_totals[a] += run.table->row_entries(block, a);
            }
            if (s1 > t1) {
                break; // source interval i goes on into the next target interval
            }
            ++i;
            if (s1 == t1) {
                break;
            }
        }
    }
    run.first_piece[count] = run.piece_block.size();
}

// walk_run with the degree known when compiling, for the common equal degrees.
void walk_on(const TransferSide& source, const TransferSide& target, std::uint64_t first,
             std::uint64_t count, Run& run) {
    const std::uint64_t p = source.degree == target.degree ? source.degree : 0;
    switch (p) {
    case 1:
        return walk_run<1>(source, target, first, count, run);
    case 2:
        return walk_run<2>(source, target, first, count, run);
    case 3:
        return walk_run<3>(source, target, first, count, run);
    case 4:
        return walk_run<4>(source, target, first, count, run);
    case 5:
        return walk_run<5>(source, target, first, count, run);
    default:
        return walk_run<0>(source, target, first, count, run);
    }
}

// The rows of the target intervals of `run` (from interval `begin` on): row I + N_t a starts
// where the rows of degree a before it end, from starts[a] (the entries of the rows of degree a
// of the runs before this one, and of all rows of lower degrees), and its start goes to indptr.
// `starts` ends where each degree's rows of the run end.
template <class Index>
void write_run(const Run& run, std::uint64_t begin, std::uint64_t ns, std::uint64_t nt,
               std::uint64_t ps, std::uint64_t pt, std::vector<std::uint64_t>& starts,
               Index* indptr, Index* columns_out, double* data) {
    const BlockTable& table = *run.table;
    for (std::uint64_t local = 0; local + 1 < run.first_piece.size(); ++local) {
        const std::uint64_t* blocks = run.piece_block.data() + run.first_piece[local];
        const std::uint64_t pieces = run.first_piece[local + 1] - run.first_piece[local];
        const std::uint64_t first_source = run.first_source[local];
        for (std::uint64_t a = 0; a <= pt; ++a) {
            std::uint64_t next = starts[a];
            indptr[begin + local + nt * a] = static_cast<Index>(next);
            // Columns i + N_s b ascend with b first, then with i.
            if (pieces == 1) {
                // One source interval reaches into this one (as in every nested transfer).
                // Its entries lie from the row's first on, as many as the row counts.
                const double* values = table.block(blocks[0]) + a * (ps + 1);
                const std::uint64_t end = next + table.row_entries(blocks[0], a);
                for (std::uint64_t b = table.row_first(blocks[0], a); next < end; ++b) {
                    if (values[b] != 0.0) {
                        columns_out[next] = static_cast<Index>(first_source + ns * b);
                        data[next] = values[b];
                        ++next;
                    }
                }
            } else {
                for (std::uint64_t b = 0; b <= ps; ++b) {
                    for (std::uint64_t k = 0; k < pieces; ++k) {
                        const double value = table.block(blocks[k])[a * (ps + 1) + b];
                        if (value != 0.0) {
                            columns_out[next] = static_cast<Index>(first_source + k + ns * b);
                            data[next] = value;
                            ++next;
                        }
                    }
                }
            }
            starts[a] = next;
        }
    }
}

} // namespace

CsrArrays transfer_on_ends(const TransferSide& source, const TransferSide& target,
                           const StopCheck& should_stop) {
    if (source.ends.size() < 2 || target.ends.size() < 2 ||
        source.ends.front() != target.ends.front() || source.ends.back() != target.ends.back()) {
        fail("transfer_on_ends: the partitions do not cover one span");
    }
    const std::uint64_t ns = source.ends.size() - 1;
    const std::uint64_t nt = target.ends.size() - 1;
    const std::uint64_t ps = source.degree;
    const std::uint64_t pt = target.degree;
    const std::uint64_t block_size = checked_product(
        checked_sum(pt, 1, "degree + 1"), checked_sum(ps, 1, "degree + 1"), "the transfer block");
    const std::uint64_t rows = checked_product(nt, pt + 1, "n_t*(degree + 1)");
    const std::uint64_t columns = checked_product(ns, ps + 1, "n_t*(degree + 1)");
    // Each piece ends at an end of either partition: at most N_s + N_t - 1 of them, and as many
    // blocks where no two pieces sit alike.
    const std::uint64_t max_pieces = checked_sum(ns, nt, "the pieces") - 1;
    require_memory(
        max_pieces,
        checked_sum(checked_product(block_size, 8, "the transfer block"), 32, "the transfer block"),
        "the blocks of the transfer matrix");

    const std::uint64_t run_count = (nt + run_length - 1) / run_length;
    std::vector<Run> runs(run_count);
    const bool to_pool = run_count > 1;
    run_pieces(run_count, 1, to_pool, should_stop, [&](std::uint64_t first, std::uint64_t count) {
        for (std::uint64_t r = first; r < first + count; ++r) {
            const std::uint64_t begin = r * run_length;
            walk_on(source, target, begin, std::min(run_length, nt - begin), runs[r]);
        }
    });

    // The rows of degree a of run r start after those of the runs before it, which start after
    // every row of lower degree: offsets in that order.
    std::vector<std::uint64_t> offsets(run_count * (pt + 1));
    std::uint64_t entries = 0;
    for (std::uint64_t a = 0; a <= pt; ++a) {
        for (std::uint64_t r = 0; r < run_count; ++r) {
            offsets[a * run_count + r] = entries;
            entries = checked_sum(entries, runs[r].row_totals[a], "the transfer matrix's entries");
        }
    }
    CsrArrays arrays = make_csr_arrays(rows, columns, entries, "the transfer matrix");
    with_csr_indices(arrays, [&](auto& indptr, auto& indices) {
        using Index = typename std::decay_t<decltype(indptr)>::value_type;
        Index* const row_starts = indptr.data();
        Index* const columns_out = indices.data();
        double* const data = arrays.data.data();
        // Interval by interval: the rows of its degrees each fill their own stretch.
        run_pieces(
            run_count, 1, to_pool, should_stop, [&](std::uint64_t first, std::uint64_t count) {
                std::vector<std::uint64_t> starts(pt + 1);
                for (std::uint64_t r = first; r < first + count; ++r) {
                    for (std::uint64_t a = 0; a <= pt; ++a) {
                        starts[a] = offsets[a * run_count + r];
                    }
                    write_run(runs[r], r * run_length, ns, nt, ps, pt, starts, row_starts,
                              columns_out, data);
                    for (std::uint64_t a = 0; a <= pt; ++a) {
                        if (starts[a] != offsets[a * run_count + r] + runs[r].row_totals[a])
                            [[unlikely]] {
                            fail("transfer matrix: a run wrote other entries than it counted");
                        }
                    }
                }
            });
        row_starts[rows] = static_cast<Index>(entries);
    });
    return arrays;
}

} // namespace velk
