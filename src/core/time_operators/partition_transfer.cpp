#include "partition_transfer.hpp"

#include "../checked_count.hpp"
#include "../failure.hpp"
#include "../memory_limit.hpp"
#include "../worker_pool/stoppable_pieces.hpp"
#include "legendre_reexpansion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>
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

// Below this share of the size of its terms, an entry is rounding noise (a vanishing integral such
// as P_2 over either half of its interval) and left out.
double noise_share(std::uint64_t source_degree, std::uint64_t target_degree) {
    return 8 * static_cast<double>(source_degree + target_degree + 8) *
           std::numeric_limits<double>::epsilon();
}

// The blocks of pieces, each (target p + 1) x (source p + 1), row a, column b, with the count of
// its nonzero entries in each row and the column degree of the first. The blocks of the two
// pieces made last are kept, so that a piece that sits as one of them did (in every interval of
// equal steps, or in the halves of intervals cut at their midpoints) takes its block from there.
class PieceBlocks {
public:
    PieceBlocks(std::uint64_t source_degree, std::uint64_t target_degree)
        : ps_(source_degree), pt_(target_degree), block_size_((pt_ + 1) * (ps_ + 1)),
          values_(std::make_unique_for_overwrite<double[]>(2 * block_size_)),
          row_entries_(std::make_unique_for_overwrite<std::uint32_t[]>(2 * (pt_ + 1))),
          row_first_(std::make_unique_for_overwrite<std::uint32_t[]>(2 * (pt_ + 1))),
          noise_(noise_share(source_degree, target_degree)), on_source_(source_degree),
          on_target_(target_degree) {}

    // A block: its entries, and for each row a the column degree b of its first entry (source
    // p + 1 where it has none) and the count of its entries.
    struct Block {
        const double* values;
        const std::uint32_t* row_first;
        const std::uint32_t* row_entries;
    };

    // The block of a piece at `place`, valid until the next call. Degree: both degrees, where
    // they are equal and known when compiling (0: read at run time).
    template <int Degree>
    Block block_of(const Place& place) {
        std::uint64_t slot = 0;
        if (same_place(place, 0)) {
            slot = 0;
        } else if (same_place(place, 1)) {
            slot = 1;
        } else {
            // The slot of the older of the two.
            slot = newest_ ^ 1;
            places_[slot] = place;
            filled_[slot] = true;
            make<Degree>(place, values_.get() + slot * block_size_,
                         row_first_.get() + slot * (pt_ + 1),
                         row_entries_.get() + slot * (pt_ + 1));
        }
        newest_ = slot;
        return {values_.get() + slot * block_size_, row_first_.get() + slot * (pt_ + 1),
                row_entries_.get() + slot * (pt_ + 1)};
    }

private:
    // Whether slot k holds the block of this place; one test for all fields, since a piece of a
    // graded partition matches neither slot.
    bool same_place(const Place& place, std::uint64_t k) const {
        const Place& known = places_[k];
        return filled_[k] & (known.fit == place.fit) & (known.source_alpha == place.source_alpha) &
               (known.source_beta == place.source_beta) &
               (known.target_alpha == place.target_alpha) &
               (known.target_beta == place.target_beta);
    }

    // The entry, or 0 where it is below the rounding of its terms.
    double kept(double value, double magnitude) const {
        return std::fabs(value) > noise_ * magnitude ? value : 0.0;
    }

    template <int Degree>
    void make(const Place& place, double* out, std::uint32_t* firsts, std::uint32_t* counts) {
        const std::uint64_t ps = Degree != 0 ? static_cast<std::uint64_t>(Degree) : ps_;
        const std::uint64_t pt = Degree != 0 ? static_cast<std::uint64_t>(Degree) : pt_;
        LegendreReexpansion& on_source = on_source_;
        LegendreReexpansion& on_target = on_target_;
        // Every entry is written below, row by row; each row's count and first entry are
        // tallied without a branch on the value (whether an entry is rounding noise is not
        // predictable), in locals the block's writes cannot touch.
        std::uint32_t count = 0;
        std::uint32_t first = 0;
        auto put = [&](std::uint64_t a, std::uint64_t b, double value) {
            out[a * (ps + 1) + b] = value;
            const bool nonzero = value != 0.0;
            first = nonzero && count == 0 ? static_cast<std::uint32_t>(b) : first;
            count += nonzero ? 1 : 0;
        };
        auto end_row = [&](std::uint64_t a) {
            counts[a] = count;
            firsts[a] = count == 0 ? static_cast<std::uint32_t>(ps + 1) : first;
            count = 0;
            first = 0;
        };
        switch (place.fit) {
        case Fit::empty:
            for (std::uint64_t a = 0; a <= pt; ++a) {
                for (std::uint64_t b = 0; b <= ps; ++b) {
                    put(a, b, 0.0);
                }
                end_row(a);
            }
            break;
        case Fit::same:
            for (std::uint64_t a = 0; a <= pt; ++a) {
                for (std::uint64_t b = 0; b <= ps; ++b) {
                    put(a, b, a == b ? 1.0 : 0.0);
                }
                end_row(a);
            }
            break;
        case Fit::target_inside:
            // P_b of the source is a polynomial of degree b on the target interval.
            on_source.template compute<Degree>(place.source_alpha, place.source_beta);
            for (std::uint64_t a = 0; a <= pt; ++a) {
                for (std::uint64_t b = 0; b <= ps; ++b) {
                    put(a, b,
                        b >= a ? kept(on_source.template s<Degree>(b, a),
                                      on_source.template m<Degree>(b, a))
                               : 0.0);
                }
                end_row(a);
            }
            break;
        case Fit::source_inside: {
            on_target.template compute<Degree>(place.target_alpha, place.target_beta);
            const double beta = place.target_beta;
            for (std::uint64_t a = 0; a <= pt; ++a) {
                const double scaled = (2 * static_cast<double>(a) + 1) * beta;
                for (std::uint64_t b = 0; b <= ps; ++b) {
                    if (b <= a) {
                        const double factor = scaled / (2 * static_cast<double>(b) + 1);
                        put(a, b,
                            kept(factor * on_target.template s<Degree>(a, b),
                                 factor * on_target.template m<Degree>(a, b)));
                    } else {
                        put(a, b, 0.0);
                    }
                }
                end_row(a);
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
                        sum += weight * on_target.template s<Degree>(a, c) *
                               on_source.template s<Degree>(b, c);
                        magnitude += weight * on_target.template m<Degree>(a, c) *
                                     on_source.template m<Degree>(b, c);
                    }
                    const double factor = (2 * static_cast<double>(a) + 1) * beta;
                    put(a, b, kept(factor * sum, factor * magnitude));
                }
                end_row(a);
            }
            break;
        }
        }
    }

    std::uint64_t ps_;
    std::uint64_t pt_;
    std::uint64_t block_size_;
    Place places_[2];
    bool filled_[2] = {false, false};
    std::uint64_t newest_ = 0;
    std::unique_ptr<double[]> values_;
    // At most source p + 1 each (a degree fits in 32 bits).
    std::unique_ptr<std::uint32_t[]> row_entries_;
    std::unique_ptr<std::uint32_t[]> row_first_;
    double noise_;
    LegendreReexpansion on_source_;
    LegendreReexpansion on_target_;
};

// Target intervals per run: each run is walked twice on its own (on the pool where there are
// several), from the first source interval that reaches into it: once to count its entries, once
// to write them where the counts of all runs put them. Nothing of a run is kept in between, so
// that neither pass touches more memory than the matrix itself.
constexpr std::uint64_t run_length = 2048;

// Target intervals that lie inside one source interval and are not the same interval (as in every
// refinement), with a finite place: their blocks come in batches of nested_lanes intervals,
// computed side by side. The block of such an interval is entry S(b, a) of the source interval's
// re-expansion for b >= a, as PieceBlocks makes it for its place. Degree: both degrees, known
// when compiling, or 0 (given at construction).
constexpr std::uint64_t nested_lanes = 8;
constexpr std::uint64_t nested_degrees = 16;

template <int Degree>
class NestedBatch {
public:
    NestedBatch(std::uint64_t source_degree, std::uint64_t target_degree)
        : ps_(Degree != 0 ? static_cast<std::uint64_t>(Degree) : source_degree),
          pt_(Degree != 0 ? static_cast<std::uint64_t>(Degree) : target_degree),
          noise_(noise_share(ps_, pt_)), tables_(ps_) {
        if constexpr (Degree == 0) {
            kept_.resize((ps_ + 1) * (ps_ + 1) * nested_lanes);
        }
    }

    // Whether these degrees go in batches: equal ones (a space and its refinement), up to
    // nested_degrees, beyond which a block's own entries outweigh its re-expansion. Other pairs
    // go piece by piece.
    static bool takes(std::uint64_t source_degree, std::uint64_t target_degree) {
        return source_degree == target_degree && source_degree <= nested_degrees;
    }

    // Adds target interval I, inside source interval i at (alpha, beta); true once the batch is
    // full.
    bool add(std::uint64_t big_i, std::uint64_t i, double alpha, double beta) {
        target_[size_] = big_i;
        source_[size_] = i;
        alpha_[size_] = alpha;
        beta_[size_] = beta;
        return ++size_ == nested_lanes;
    }

    // Computes the blocks of the batch and calls emit(I, i, kept) for each interval in order,
    // kept(a, b) the entry of row a, column b for a <= b <= source p (0 where it is left out;
    // the rows beyond source p have none); empties the batch.
    template <class Emit>
    void flush(Emit&& emit) {
        if (size_ == 0) {
            return;
        }
        for (std::uint64_t l = size_; l < nested_lanes; ++l) {
            // Unused lanes compute a whole interval, which nothing reads.
            alpha_[l] = 0.0;
            beta_[l] = 1.0;
        }
        tables_.compute(alpha_, beta_);
        const std::uint64_t ps = source_degree();
        const std::uint64_t rows = std::min(ps, target_degree());
        for (std::uint64_t a = 0; a <= rows; ++a) {
            for (std::uint64_t b = a; b <= ps; ++b) {
                for (std::uint64_t l = 0; l < nested_lanes; ++l) {
                    const double value = tables_.s(b, a, l);
                    kept_[at(a, b, l)] =
                        std::fabs(value) > noise_ * tables_.m(b, a, l) ? value : 0.0;
                }
            }
        }
        for (std::uint64_t l = 0; l < size_; ++l) {
            emit(target_[l], source_[l],
                 [&](std::uint64_t a, std::uint64_t b) { return kept_[at(a, b, l)]; });
        }
        size_ = 0;
    }

    std::uint64_t source_degree() const {
        return Degree != 0 ? static_cast<std::uint64_t>(Degree) : ps_;
    }
    std::uint64_t target_degree() const {
        return Degree != 0 ? static_cast<std::uint64_t>(Degree) : pt_;
    }

private:
    std::uint64_t at(std::uint64_t a, std::uint64_t b, std::uint64_t l) const {
        return (a * (source_degree() + 1) + b) * nested_lanes + l;
    }

    std::uint64_t ps_;
    std::uint64_t pt_;
    double noise_;
    std::uint64_t size_ = 0;
    std::uint64_t target_[nested_lanes];
    std::uint64_t source_[nested_lanes];
    double alpha_[nested_lanes];
    double beta_[nested_lanes];
    LegendreReexpansionLanes<Degree, nested_lanes> tables_;
    std::conditional_t<Degree != 0, std::array<double, (Degree + 1) * (Degree + 1) * nested_lanes>,
                       std::vector<double>>
        kept_{};
};

// Target intervals made of 2 to nested_lanes whole source intervals (as in the restriction from a
// refinement), with finite places: the blocks of their pieces come in batches of up to
// nested_lanes pieces, computed side by side. The block of such a piece is (2a + 1) beta/(2b + 1)
// S(a, b) of the target interval's re-expansion at the piece's place, for b <= a, as PieceBlocks
// makes it. Both degrees are the same: Degree, or 0 (given at construction).
template <int Degree>
class UnionBatch {
public:
    explicit UnionBatch(std::uint64_t degree)
        : p_(Degree != 0 ? static_cast<std::uint64_t>(Degree) : degree),
          noise_(noise_share(p_, p_)), tables_(p_) {
        if constexpr (Degree == 0) {
            kept_.resize((p_ + 1) * (p_ + 1) * nested_lanes);
        }
    }

    bool fits(std::uint64_t pieces) const { return size_ + pieces <= nested_lanes; }

    // Adds target interval I, made of the `pieces` source intervals from i on, at their places
    // (alpha[k], beta[k]) within it; the batch must have room (fits).
    void add(std::uint64_t big_i, std::uint64_t i, std::uint64_t pieces, const double* alpha,
             const double* beta) {
        intervals_[count_++] = {big_i, i, size_, pieces};
        std::copy_n(alpha, pieces, alpha_ + size_);
        std::copy_n(beta, pieces, beta_ + size_);
        size_ += pieces;
    }

    // Computes the blocks of the batch and calls emit(I, i, pieces, kept) for each interval in
    // order, kept(a, b, k) the entry of row a, column b <= a of its piece k (0 where it is left
    // out); empties the batch.
    template <class Emit>
    void flush(Emit&& emit) {
        if (count_ == 0) {
            return;
        }
        for (std::uint64_t l = size_; l < nested_lanes; ++l) {
            // Unused lanes compute a whole interval, which nothing reads.
            alpha_[l] = 0.0;
            beta_[l] = 1.0;
        }
        tables_.compute(alpha_, beta_);
        const std::uint64_t p = degree();
        for (std::uint64_t a = 0; a <= p; ++a) {
            double scaled[nested_lanes];
            for (std::uint64_t l = 0; l < nested_lanes; ++l) {
                scaled[l] = (2 * static_cast<double>(a) + 1) * beta_[l];
            }
            for (std::uint64_t b = 0; b <= a; ++b) {
                const double odd = 2 * static_cast<double>(b) + 1;
                double kept[nested_lanes];
                for (std::uint64_t l = 0; l < nested_lanes; ++l) {
                    const double factor = scaled[l] / odd;
                    const double value = factor * tables_.s(a, b, l);
                    kept[l] =
                        std::fabs(value) > noise_ * (factor * tables_.m(a, b, l)) ? value : 0.0;
                }
                std::copy_n(kept, nested_lanes, kept_.data() + at(a, b, 0));
            }
        }
        for (std::uint64_t n = 0; n < count_; ++n) {
            const Interval& interval = intervals_[n];
            emit(interval.target, interval.source, interval.pieces,
                 [&](std::uint64_t a, std::uint64_t b, std::uint64_t k) {
                     return kept_[at(a, b, interval.lane + k)];
                 });
        }
        count_ = 0;
        size_ = 0;
    }

    std::uint64_t degree() const { return Degree != 0 ? static_cast<std::uint64_t>(Degree) : p_; }

private:
    struct Interval {
        std::uint64_t target;
        std::uint64_t source;
        std::uint64_t lane;
        std::uint64_t pieces;
    };

    std::uint64_t at(std::uint64_t a, std::uint64_t b, std::uint64_t l) const {
        return (a * (degree() + 1) + b) * nested_lanes + l;
    }

    std::uint64_t p_;
    double noise_;
    std::uint64_t size_ = 0;
    std::uint64_t count_ = 0;
    Interval intervals_[nested_lanes / 2];
    double alpha_[nested_lanes];
    double beta_[nested_lanes];
    LegendreReexpansionLanes<Degree, nested_lanes> tables_;
    std::conditional_t<Degree != 0, std::array<double, (Degree + 1) * (Degree + 1) * nested_lanes>,
                       std::vector<double>>
        kept_{};
};

// The pieces of target intervals [first, first + count) in order: visit.interval(I, i) for
// target interval I, whose first piece lies in source interval i, then visit.piece(place) for
// each of its pieces, in the order of the source intervals; or, where `batched`,
// visit.nested(I, i, alpha, beta) for an interval of a NestedBatch and
// visit.whole_sources(I, i, pieces, alpha, beta) for one of a UnionBatch. Then visit.done().
template <class Visit>
void walk_run(const TransferSide& source, const TransferSide& target, std::uint64_t first,
              std::uint64_t count, bool batched, Visit& visit) {
    const std::span<const double> s = source.ends;
    const std::span<const double> t = target.ends;
    const std::uint64_t ns = s.size() - 1;
    // The source interval that holds the right side of t[first]: the last end at or below it.
    std::uint64_t i =
        static_cast<std::uint64_t>(std::upper_bound(s.begin(), s.end(), t[first]) - s.begin());
    i = i == 0 ? 0 : std::min(i - 1, ns - 1);
    for (std::uint64_t big_i = first; big_i < first + count; ++big_i) {
        const double t0 = t[big_i];
        const double t1 = t[big_i + 1];
        if (batched) {
            // Source interval i starts at or before t0, so the piece is [t0, min(s1, t1)].
            if (i < ns && s[i + 1] >= t1 && t0 < t1 && !(t0 == s[i] && t1 == s[i + 1])) {
                double alpha = 0.0;
                double beta = 0.0;
                place_within(t0, t1, s[i], s[i + 1], alpha, beta);
                if (std::isfinite(alpha) && std::isfinite(beta)) {
                    visit.nested(big_i, i, alpha, beta);
                    if (s[i + 1] == t1) {
                        ++i;
                    }
                    continue;
                }
            }
        }
        if (batched && i < ns && s[i] == t0 && s[i + 1] < t1) {
            // Source intervals i to j, whole, that end at t1: at most nested_lanes of them.
            std::uint64_t j = i;
            while (s[j + 1] < t1 && j + 1 < ns && j + 2 - i <= nested_lanes) {
                ++j;
            }
            const std::uint64_t pieces = j + 1 - i;
            double alpha[nested_lanes];
            double beta[nested_lanes];
            bool whole = s[j + 1] == t1;
            for (std::uint64_t k = 0; whole && k < pieces; ++k) {
                place_within(s[i + k], s[i + k + 1], t0, t1, alpha[k], beta[k]);
                whole =
                    s[i + k] < s[i + k + 1] && std::isfinite(alpha[k]) && std::isfinite(beta[k]);
            }
            if (whole) {
                visit.whole_sources(big_i, i, pieces, alpha, beta);
                i = j + 1;
                continue;
            }
        }
        visit.interval(big_i, i);
        for (;;) {
            if (i >= ns) [[unlikely]] {
                fail("transfer_on_ends: the source partition ends before the target's");
            }
            const double s0 = s[i];
            const double s1 = s[i + 1];
            visit.piece(place_of(std::max(s0, t0), std::min(s1, t1), s0, s1, t0, t1));
            if (s1 > t1) {
                break; // source interval i goes on into the next target interval
            }
            ++i;
            if (s1 == t1) {
                break;
            }
        }
    }
    visit.done();
}

// The entries of the rows of each degree a of a run, added to totals[a].
template <int Degree>
struct EntryCount {
    PieceBlocks& blocks;
    NestedBatch<Degree>& batch;
    UnionBatch<Degree>& unions;
    std::uint64_t pt;
    std::uint64_t* totals;

    void interval(std::uint64_t, std::uint64_t) {}
    void piece(const Place& place) {
        const PieceBlocks::Block block = blocks.template block_of<Degree>(place);
        for (std::uint64_t a = 0; a <= pt; ++a) {
            totals[a] += block.row_entries[a];
        }
    }
    void nested(std::uint64_t big_i, std::uint64_t i, double alpha, double beta) {
        if (batch.add(big_i, i, alpha, beta)) {
            count_batch();
        }
    }
    void whole_sources(std::uint64_t big_i, std::uint64_t i, std::uint64_t pieces,
                       const double* alpha, const double* beta) {
        if (!unions.fits(pieces)) {
            count_unions();
        }
        unions.add(big_i, i, pieces, alpha, beta);
    }
    void done() {
        count_batch();
        count_unions();
    }

    void count_unions() {
        unions.flush([&](std::uint64_t, std::uint64_t, std::uint64_t pieces, const auto& kept) {
            const std::uint64_t p = unions.degree();
            for (std::uint64_t a = 0; a <= p; ++a) {
                std::uint64_t entries = 0;
                for (std::uint64_t b = 0; b <= a; ++b) {
                    for (std::uint64_t k = 0; k < pieces; ++k) {
                        entries += kept(a, b, k) != 0.0 ? 1 : 0;
                    }
                }
                totals[a] += entries;
            }
        });
    }

    void count_batch() {
        batch.flush([&](std::uint64_t, std::uint64_t, const auto& kept) {
            const std::uint64_t ps = batch.source_degree();
            const std::uint64_t rows = std::min(ps, batch.target_degree());
            for (std::uint64_t a = 0; a <= rows; ++a) {
                std::uint64_t entries = 0;
                for (std::uint64_t b = a; b <= ps; ++b) {
                    entries += kept(a, b) != 0.0 ? 1 : 0;
                }
                totals[a] += entries;
            }
        });
    }
};

// Writes the rows of a run: row I + N_t a starts at starts[a] (where the rows of degree a before
// it end), its start goes to indptr, and starts[a] moves on past it. Columns i + N_s b ascend
// with b first, then with i.
template <int Degree, class Index>
struct RowWriter {
    PieceBlocks& blocks;
    NestedBatch<Degree>& batch;
    UnionBatch<Degree>& unions;
    std::uint64_t ns;
    std::uint64_t nt;
    std::uint64_t ps;
    std::uint64_t pt;
    std::uint64_t* starts;
    Index* indptr;
    Index* columns_out;
    double* data;
    // The target interval being walked, its first source interval and its pieces so far; the
    // block of its first piece, and the values of all its blocks once it has more than one.
    std::uint64_t big_i = 0;
    std::uint64_t first_source = 0;
    std::uint64_t pieces = 0;
    PieceBlocks::Block first_block{};
    std::vector<double> gathered{};

    // Intervals are written in order: the batch before a later interval of pieces, an interval
    // of pieces before a later batch.
    void interval(std::uint64_t interval_index, std::uint64_t source_index) {
        write_batch();
        write_unions();
        finish();
        big_i = interval_index;
        first_source = source_index;
        pieces = 0;
    }

    void nested(std::uint64_t interval_index, std::uint64_t source_index, double alpha,
                double beta) {
        finish();
        write_unions();
        if (batch.add(interval_index, source_index, alpha, beta)) {
            write_batch();
        }
    }

    void whole_sources(std::uint64_t interval_index, std::uint64_t source_index,
                       std::uint64_t pieces, const double* alpha, const double* beta) {
        finish();
        write_batch();
        if (!unions.fits(pieces)) {
            write_unions();
        }
        unions.add(interval_index, source_index, pieces, alpha, beta);
    }

    void done() {
        finish();
        write_batch();
        write_unions();
    }

    void write_unions() {
        unions.flush([&](std::uint64_t interval_index, std::uint64_t source_index,
                         std::uint64_t pieces, const auto& kept) {
            const std::uint64_t p = unions.degree();
            for (std::uint64_t a = 0; a <= p; ++a) {
                std::uint64_t next = starts[a];
                indptr[interval_index + nt * a] = static_cast<Index>(next);
                for (std::uint64_t b = 0; b <= a; ++b) {
                    for (std::uint64_t k = 0; k < pieces; ++k) {
                        const double value = kept(a, b, k);
                        if (value != 0.0) {
                            columns_out[next] = static_cast<Index>(source_index + k + ns * b);
                            data[next] = value;
                            ++next;
                        }
                    }
                }
                starts[a] = next;
            }
        });
    }

    void write_batch() {
        batch.flush(
            [&](std::uint64_t interval_index, std::uint64_t source_index, const auto& kept) {
                const std::uint64_t source_p = batch.source_degree();
                const std::uint64_t target_p = batch.target_degree();
                for (std::uint64_t a = 0; a <= target_p; ++a) {
                    std::uint64_t next = starts[a];
                    indptr[interval_index + nt * a] = static_cast<Index>(next);
                    for (std::uint64_t b = a; b <= source_p; ++b) {
                        const double value = kept(a, b);
                        if (value != 0.0) {
                            columns_out[next] = static_cast<Index>(source_index + ns * b);
                            data[next] = value;
                            ++next;
                        }
                    }
                    starts[a] = next;
                }
            });
    }

    void piece(const Place& place) {
        const std::uint64_t sp = source_degree();
        const std::uint64_t tp = target_degree();
        const std::uint64_t block_size = (tp + 1) * (sp + 1);
        if (pieces >= 1 && gathered.size() < (pieces + 1) * block_size) {
            // Room that stays for the intervals after this one.
            gathered.resize((pieces + 1) * block_size);
        }
        if (pieces == 1) {
            // The first block's slot may be taken by the next: its values move here first.
            std::copy_n(first_block.values, block_size, gathered.data());
        }
        const PieceBlocks::Block block = blocks.template block_of<Degree>(place);
        if (pieces == 0) {
            first_block = block;
        } else {
            std::copy_n(block.values, block_size, gathered.data() + pieces * block_size);
        }
        ++pieces;
    }

    // Writes the rows of the interval walked last, if any.
    void finish() {
        if (pieces == 0) {
            return;
        }
        const std::uint64_t sp = source_degree();
        const std::uint64_t tp = target_degree();
        for (std::uint64_t a = 0; a <= tp; ++a) {
            std::uint64_t next = starts[a];
            indptr[big_i + nt * a] = static_cast<Index>(next);
            if (pieces == 1) {
                // One source interval reaches into this one (as in every nested transfer).
                // Its entries lie from the row's first on, as many as the row counts.
                const double* values = first_block.values + a * (sp + 1);
                const std::uint64_t end = next + first_block.row_entries[a];
                for (std::uint64_t b = first_block.row_first[a]; next < end; ++b) {
                    if (values[b] != 0.0) {
                        columns_out[next] = static_cast<Index>(first_source + ns * b);
                        data[next] = values[b];
                        ++next;
                    }
                }
            } else {
                const std::uint64_t block_size = (tp + 1) * (sp + 1);
                for (std::uint64_t b = 0; b <= sp; ++b) {
                    for (std::uint64_t k = 0; k < pieces; ++k) {
                        const double value = gathered[k * block_size + a * (sp + 1) + b];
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
        pieces = 0;
    }

    // The degrees, known when compiling where Degree is.
    std::uint64_t source_degree() const {
        return Degree != 0 ? static_cast<std::uint64_t>(Degree) : ps;
    }
    std::uint64_t target_degree() const {
        return Degree != 0 ? static_cast<std::uint64_t>(Degree) : pt;
    }
};

// Calls run(std::integral_constant<int, Degree>) with both degrees where they are equal and
// known when compiling (1 to 5), with 0 (read at run time) otherwise.
template <class Run>
void with_degree(std::uint64_t source_degree, std::uint64_t target_degree, Run&& run) {
    switch (source_degree == target_degree ? source_degree : 0) {
    case 1:
        return run(std::integral_constant<int, 1>{});
    case 2:
        return run(std::integral_constant<int, 2>{});
    case 3:
        return run(std::integral_constant<int, 3>{});
    case 4:
        return run(std::integral_constant<int, 4>{});
    case 5:
        return run(std::integral_constant<int, 5>{});
    default:
        return run(std::integral_constant<int, 0>{});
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
    // Each piece ends at an end of either partition: at most N_s + N_t - 1 of them. The blocks of
    // a target interval's pieces are held together while its rows are written: all of them where
    // one interval holds every piece.
    const std::uint64_t max_pieces = checked_sum(ns, nt, "the pieces") - 1;
    require_memory(
        max_pieces,
        checked_sum(checked_product(block_size, 8, "the transfer block"), 32, "the transfer block"),
        "the blocks of the transfer matrix");

    const std::uint64_t run_count = (nt + run_length - 1) / run_length;
    const bool to_pool = run_count > 1;
    const bool batched = NestedBatch<0>::takes(ps, pt);
    // The batches' tables, of no size where nothing goes in batches.
    const std::uint64_t batch_degree = batched ? ps : 0;
    // totals[r*(pt + 1) + a]: the entries of the rows of degree a of run r.
    std::vector<std::uint64_t> totals(run_count * (pt + 1), 0);
    with_degree(ps, pt, [&](auto degree) {
        constexpr int Degree = decltype(degree)::value;
        run_pieces(run_count, 1, to_pool, should_stop,
                   [&](std::uint64_t first, std::uint64_t count) {
                       PieceBlocks blocks(ps, pt);
                       NestedBatch<Degree> batch(batch_degree, batch_degree);
                       UnionBatch<Degree> unions(batch_degree);
                       for (std::uint64_t r = first; r < first + count; ++r) {
                           const std::uint64_t begin = r * run_length;
                           EntryCount<Degree> counter{blocks, batch, unions, pt,
                                                      totals.data() + r * (pt + 1)};
                           walk_run(source, target, begin, std::min(run_length, nt - begin),
                                    batched, counter);
                       }
                   });
    });

    // The rows of degree a of run r start after those of the runs before it, which start after
    // every row of lower degree: offsets in that order.
    std::vector<std::uint64_t> offsets(run_count * (pt + 1));
    std::uint64_t entries = 0;
    for (std::uint64_t a = 0; a <= pt; ++a) {
        for (std::uint64_t r = 0; r < run_count; ++r) {
            offsets[r * (pt + 1) + a] = entries;
            entries =
                checked_sum(entries, totals[r * (pt + 1) + a], "the transfer matrix's entries");
        }
    }
    CsrArrays arrays = make_csr_arrays(rows, columns, entries, "the transfer matrix");
    with_csr_indices(arrays, [&](auto& indptr, auto& indices) {
        using Index = typename std::decay_t<decltype(indptr)>::value_type;
        Index* const row_starts = indptr.data();
        Index* const columns_out = indices.data();
        double* const data = arrays.data.data();
        with_degree(ps, pt, [&](auto degree) {
            constexpr int Degree = decltype(degree)::value;
            run_pieces(
                run_count, 1, to_pool, should_stop, [&](std::uint64_t first, std::uint64_t count) {
                    PieceBlocks blocks(ps, pt);
                    NestedBatch<Degree> batch(batch_degree, batch_degree);
                    UnionBatch<Degree> unions(batch_degree);
                    std::vector<std::uint64_t> starts(pt + 1);
                    for (std::uint64_t r = first; r < first + count; ++r) {
                        std::copy_n(offsets.data() + r * (pt + 1), pt + 1, starts.data());
                        RowWriter<Degree, Index> writer{
                            blocks, batch,         unions,     ns,          nt,  ps,
                            pt,     starts.data(), row_starts, columns_out, data};
                        const std::uint64_t begin = r * run_length;
                        walk_run(source, target, begin, std::min(run_length, nt - begin), batched,
                                 writer);
                        for (std::uint64_t a = 0; a <= pt; ++a) {
                            if (starts[a] != offsets[r * (pt + 1) + a] + totals[r * (pt + 1) + a])
                                [[unlikely]] {
                                fail("transfer matrix: a run wrote other entries than it counted");
                            }
                        }
                    }
                });
        });
        row_starts[rows] = static_cast<Index>(entries);
    });
    return arrays;
}

} // namespace velk
