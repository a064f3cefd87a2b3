#include "partition_transfer.hpp"

#include "../checked_count.hpp"
#include "../failure.hpp"
#include "../memory_limit.hpp"
#include "legendre_reexpansion.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace velk {

namespace {

using real = long double;

// How a piece of the common refinement sits in its two intervals.
enum class Fit : std::uint8_t { same, target_inside, source_inside, overlap };

// A piece's place: alpha, beta of the affine map of [-1, 1] onto the piece in each interval's own
// coordinate (0 and 1 where the piece is that interval).
struct Place {
    Fit fit = Fit::same;
    real source_alpha = 0;
    real source_beta = 1;
    real target_alpha = 0;
    real target_beta = 1;

    bool operator==(const Place&) const = default;
};

// alpha, beta of [l, r] within [x0, x1]. Differences of doubles are exact in long double unless
// their exponents lie far apart; each quotient is rounded once.
void place_within(double l, double r, double x0, double x1, real& alpha, real& beta) {
    const real length = static_cast<real>(x1) - static_cast<real>(x0);
    alpha = ((static_cast<real>(l) - static_cast<real>(x0)) +
             (static_cast<real>(r) - static_cast<real>(x1))) /
            length;
    beta = (static_cast<real>(r) - static_cast<real>(l)) / length;
}

Place place_of(double l, double r, double s0, double s1, double t0, double t1) {
    Place place;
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

// The distinct blocks of the matrix, each (target p + 1) x (source p + 1), row a, column b, with
// the count of its nonzero entries in each row. A piece whose place equals one of the last few
// reuses that block.
class BlockTable {
public:
    BlockTable(std::uint64_t source_degree, std::uint64_t target_degree)
        : ps_(source_degree), pt_(target_degree), block_size_((pt_ + 1) * (ps_ + 1)),
          source_s_((ps_ + 1) * (ps_ + 1)), source_m_((ps_ + 1) * (ps_ + 1)),
          target_s_((pt_ + 1) * (pt_ + 1)), target_m_((pt_ + 1) * (pt_ + 1)),
          noise_(8 * static_cast<real>(ps_ + pt_ + 8) * std::numeric_limits<real>::epsilon()) {}

    std::uint64_t block_of(const Place& place) {
        for (const auto& [known, block] : recent_) {
            if (block != none && known == place) {
                return block;
            }
        }
        const std::uint64_t block = add(place);
        recent_[next_recent_] = {place, block};
        next_recent_ = (next_recent_ + 1) % recent_.size();
        return block;
    }

    const double* block(std::uint64_t k) const { return values_.data() + k * block_size_; }
    std::uint64_t row_entries(std::uint64_t k, std::uint64_t a) const {
        return row_entries_[k * (pt_ + 1) + a];
    }

private:
    static constexpr std::uint64_t none = UINT64_MAX;

    // The entry, or 0 where it is below the rounding of its terms.
    double kept(real value, real magnitude) const {
        return std::fabs(value) > noise_ * magnitude ? static_cast<double>(value) : 0.0;
    }

    std::uint64_t add(const Place& place) {
        const std::uint64_t k = values_.size() / block_size_;
        values_.resize(values_.size() + block_size_, 0.0);
        double* out = values_.data() + k * block_size_;
        const std::uint64_t ps = ps_;
        const std::uint64_t pt = pt_;
        switch (place.fit) {
        case Fit::same:
            for (std::uint64_t a = 0; a <= std::min(ps, pt); ++a) {
                out[a * (ps + 1) + a] = 1.0;
            }
            break;
        case Fit::target_inside:
            // P_b of the source is a polynomial of degree b on the target interval.
            legendre_reexpansion(ps, place.source_alpha, place.source_beta, source_s_.data(),
                                 source_m_.data());
            for (std::uint64_t a = 0; a <= std::min(ps, pt); ++a) {
                for (std::uint64_t b = a; b <= ps; ++b) {
                    out[a * (ps + 1) + b] =
                        kept(source_s_[b * (ps + 1) + a], source_m_[b * (ps + 1) + a]);
                }
            }
            break;
        case Fit::source_inside: {
            legendre_reexpansion(pt, place.target_alpha, place.target_beta, target_s_.data(),
                                 target_m_.data());
            const real beta = place.target_beta;
            for (std::uint64_t a = 0; a <= pt; ++a) {
                for (std::uint64_t b = 0; b <= std::min(a, ps); ++b) {
                    const real factor = (2 * static_cast<real>(a) + 1) * beta /
                                        (2 * static_cast<real>(b) + 1);
                    out[a * (ps + 1) + b] = kept(factor * target_s_[a * (pt + 1) + b],
                                                 factor * target_m_[a * (pt + 1) + b]);
                }
            }
            break;
        }
        case Fit::overlap: {
            legendre_reexpansion(ps, place.source_alpha, place.source_beta, source_s_.data(),
                                 source_m_.data());
            legendre_reexpansion(pt, place.target_alpha, place.target_beta, target_s_.data(),
                                 target_m_.data());
            const real beta = place.target_beta;
            for (std::uint64_t a = 0; a <= pt; ++a) {
                for (std::uint64_t b = 0; b <= ps; ++b) {
                    real sum = 0;
                    real magnitude = 0;
                    for (std::uint64_t c = 0; c <= std::min(a, b); ++c) {
                        const real weight = 1 / (2 * static_cast<real>(c) + 1);
                        sum += weight * target_s_[a * (pt + 1) + c] * source_s_[b * (ps + 1) + c];
                        magnitude +=
                            weight * target_m_[a * (pt + 1) + c] * source_m_[b * (ps + 1) + c];
                    }
                    const real factor = (2 * static_cast<real>(a) + 1) * beta;
                    out[a * (ps + 1) + b] = kept(factor * sum, factor * magnitude);
                }
            }
            break;
        }
        }
        for (std::uint64_t a = 0; a <= pt; ++a) {
            std::uint64_t count = 0;
            for (std::uint64_t b = 0; b <= ps; ++b) {
                count += out[a * (ps + 1) + b] != 0.0 ? 1 : 0;
            }
            row_entries_.push_back(count);
        }
        return k;
    }

    std::uint64_t ps_;
    std::uint64_t pt_;
    std::uint64_t block_size_;
    std::vector<double> values_;
    std::vector<std::uint64_t> row_entries_;
    std::vector<real> source_s_, source_m_, target_s_, target_m_;
    real noise_;
    std::array<std::pair<Place, std::uint64_t>, 4> recent_{
        {{{}, none}, {{}, none}, {{}, none}, {{}, none}}};
    std::size_t next_recent_ = 0;
};

} // namespace

CsrArrays transfer_on_ends(const TransferSide& source, const TransferSide& target) {
    if (source.ends.size() < 2 || target.ends.size() < 2 ||
        source.ends.front() != target.ends.front() || source.ends.back() != target.ends.back()) {
        fail("transfer_on_ends: the partitions do not cover one span");
    }
    const std::uint64_t ns = source.ends.size() - 1;
    const std::uint64_t nt = target.ends.size() - 1;
    const std::uint64_t ps = source.degree;
    const std::uint64_t pt = target.degree;
    const std::uint64_t block_size =
        checked_product(checked_sum(pt, 1, "degree + 1"), checked_sum(ps, 1, "degree + 1"),
                        "the transfer block");
    const std::uint64_t rows = checked_product(nt, pt + 1, "n_t*(degree + 1)");
    const std::uint64_t columns = checked_product(ns, ps + 1, "n_t*(degree + 1)");
    // Each piece ends at an end of either partition: at most N_s + N_t - 1 of them, and as many
    // distinct blocks where no two pieces sit alike.
    const std::uint64_t max_pieces = checked_sum(ns, nt, "the pieces") - 1;
    require_memory(max_pieces,
                   checked_sum(checked_product(block_size, 8, "the transfer block"), 16,
                               "the transfer block"),
                   "the blocks of the transfer matrix");

    BlockTable table(ps, pt);
    std::vector<std::uint64_t> first_piece(nt + 1);
    std::vector<std::uint64_t> first_source(nt);
    std::vector<std::uint64_t> piece_block;
    piece_block.reserve(max_pieces);
    std::uint64_t i = 0;
    for (std::uint64_t big_i = 0; big_i < nt; ++big_i) {
        first_piece[big_i] = piece_block.size();
        first_source[big_i] = i;
        const double t0 = target.ends[big_i];
        const double t1 = target.ends[big_i + 1];
        for (;;) {
            if (i >= ns) [[unlikely]] {
                fail("transfer_on_ends: the source partition ends before the target's");
            }
            const double s0 = source.ends[i];
            const double s1 = source.ends[i + 1];
            piece_block.push_back(
                table.block_of(place_of(std::max(s0, t0), std::min(s1, t1), s0, s1, t0, t1)));
            if (s1 > t1) {
                break; // source interval i goes on into the next target interval
            }
            ++i;
            if (s1 == t1) {
                break;
            }
        }
    }
    first_piece[nt] = piece_block.size();

    std::uint64_t entries = 0;
    for (std::uint64_t big_i = 0; big_i < nt; ++big_i) {
        for (std::uint64_t k = first_piece[big_i]; k < first_piece[big_i + 1]; ++k) {
            for (std::uint64_t a = 0; a <= pt; ++a) {
                entries += table.row_entries(piece_block[k], a);
            }
        }
    }
    CsrArrays arrays = make_csr_arrays(rows, columns, entries, "the transfer matrix");
    with_csr_indices(arrays, [&](auto& indptr, auto& indices) {
        using Index = typename std::decay_t<decltype(indptr)>::value_type;
        double* data = arrays.data.data();
        Index next = 0;
        std::uint64_t row = 0;
        indptr[0] = 0;
        for (std::uint64_t a = 0; a <= pt; ++a) {
            for (std::uint64_t big_i = 0; big_i < nt; ++big_i) {
                const std::uint64_t* blocks = piece_block.data() + first_piece[big_i];
                const std::uint64_t count = first_piece[big_i + 1] - first_piece[big_i];
                // Columns i + N_s b ascend with b first, then with i.
                for (std::uint64_t b = 0; b <= ps; ++b) {
                    for (std::uint64_t k = 0; k < count; ++k) {
                        const double value = table.block(blocks[k])[a * (ps + 1) + b];
                        if (value != 0.0) {
                            indices[next] =
                                static_cast<Index>(first_source[big_i] + k + ns * b);
                            data[next] = value;
                            ++next;
                        }
                    }
                }
                indptr[++row] = next;
            }
        }
        check_equal(static_cast<std::uint64_t>(next), arrays.data.size(),
                    "transfer matrix entries written");
    });
    return arrays;
}

} // namespace velk
