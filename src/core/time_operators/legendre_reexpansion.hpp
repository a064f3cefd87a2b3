// A Legendre polynomial on a part of its interval, written again in the Legendre basis of that
// part: P_b(alpha + beta x) = sum over c <= b of S(b, c) P_c(x), for the affine map x -> alpha +
// beta x of [-1, 1] onto the part. The transfer between two partitions is made of these tables.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace velk {

// The recurrence's constant factors (see LegendreReexpansion::compute).
// c/(2c - 1): x P_(c-1) at P_c.
inline double reexpansion_up(std::uint64_t c) {
    const auto cc = static_cast<double>(c);
    return c == 0 ? 0.0 : cc / (2 * cc - 1);
}
// (c + 1)/(2c + 3): x P_(c+1) at P_c.
inline double reexpansion_down(std::uint64_t c) {
    const auto cc = static_cast<double>(c);
    return (cc + 1) / (2 * cc + 3);
}
// (2b + 1)/(b + 1) and b/(b + 1): the three-term recurrence of P_b.
inline double reexpansion_grow(std::uint64_t b) {
    const auto bb = static_cast<double>(b);
    return (2 * bb + 1) / (bb + 1);
}
inline double reexpansion_keep(std::uint64_t b) {
    const auto bb = static_cast<double>(b);
    return bb / (bb + 1);
}

// The tables of one degree p, with the recurrence's constant factors computed once for many
// tables. Row b of a table holds S(b, c) at c + 1 of a row of p + 3 values, between zeros, so
// that the recurrence reads its neighbours without a test.
class LegendreReexpansion {
public:
    explicit LegendreReexpansion(std::uint64_t degree)
        : degree_(degree), stride_(degree + 3), up_(degree + 2), down_(degree + 2),
          grow_(degree + 1), keep_(degree + 1), s_((degree + 1) * stride_, 0.0),
          m_((degree + 1) * stride_, 0.0) {
        for (std::uint64_t c = 0; c < degree + 2; ++c) {
            up_[c] = reexpansion_up(c);
            down_[c] = reexpansion_down(c);
        }
        for (std::uint64_t b = 0; b <= degree; ++b) {
            grow_[b] = reexpansion_grow(b);
            keep_[b] = reexpansion_keep(b);
        }
    }

    // Computes S for the part (alpha, beta), and m alike with the same recurrence run on absolute
    // values: a bound on the size of the terms that each S(b, c) sums, so that |computed - exact|
    // <= (a few units of rounding)*(b + 1)*m(b, c). The recurrence is the three-term one of P_b
    // with y = alpha + beta x, and x P_c = ((c + 1) P_(c+1) + c P_(c-1))/(2c + 1) (A-S 22.7.10):
    //   S(b + 1, c) = (2b + 1)/(b + 1) (alpha S(b, c) + beta (c/(2c - 1) S(b, c - 1) +
    //                 (c + 1)/(2c + 3) S(b, c + 1))) - b/(b + 1) S(b - 1, c).
    // With alpha exactly 0 (a part centred in the interval) the entries of odd b + c are 0.
    // Degree is the table's degree where it is known when compiling (0: read at run time).
    template <int Degree = 0>
    void compute(double alpha, double beta) {
        const std::uint64_t p = Degree != 0 ? static_cast<std::uint64_t>(Degree) : degree_;
        const std::uint64_t w = Degree != 0 ? static_cast<std::uint64_t>(Degree) + 3 : stride_;
        double* s = s_.data();
        double* m = m_.data();
        s[1] = 1.0;
        m[1] = 1.0;
        if (p == 0) {
            return;
        }
        s[w + 1] = alpha;
        s[w + 2] = beta;
        m[w + 1] = std::fabs(alpha);
        m[w + 2] = std::fabs(beta);
        if (!std::isfinite(alpha) || !std::isfinite(beta)) [[unlikely]] {
            every_term(p, w, alpha, beta);
            return;
        }
        const double abs_alpha = std::fabs(alpha);
        const double abs_beta = std::fabs(beta);
        // The terms with a zero of the table's border or beyond a row's degree are left out: a
        // finite factor times 0 adds nothing, so the values are those of every_term.
        for (std::uint64_t b = 1; b < p; ++b) {
            const double* now = s + b * w + 1;
            const double* before = s + (b - 1) * w + 1;
            const double* now_m = m + b * w + 1;
            const double* before_m = m + (b - 1) * w + 1;
            double* next = s + (b + 1) * w + 1;
            double* next_m = m + (b + 1) * w + 1;
            const double grow = grow_[b];
            const double keep = keep_[b];
            {
                const double shifted = down_[0] * now[1];
                const double shifted_m = down_[0] * now_m[1];
                next[0] = grow * (alpha * now[0] + beta * shifted) - keep * before[0];
                next_m[0] =
                    grow * (abs_alpha * now_m[0] + abs_beta * shifted_m) + keep * before_m[0];
            }
            for (std::uint64_t c = 1; c < b; ++c) {
                const double shifted = up_[c] * now[c - 1] + down_[c] * now[c + 1];
                const double shifted_m = up_[c] * now_m[c - 1] + down_[c] * now_m[c + 1];
                next[c] = grow * (alpha * now[c] + beta * shifted) - keep * before[c];
                next_m[c] =
                    grow * (abs_alpha * now_m[c] + abs_beta * shifted_m) + keep * before_m[c];
            }
            {
                // Row b - 1 ends before c = b, row b at it.
                const double shifted = up_[b] * now[b - 1];
                const double shifted_m = up_[b] * now_m[b - 1];
                next[b] = grow * (alpha * now[b] + beta * shifted);
                next_m[b] = grow * (abs_alpha * now_m[b] + abs_beta * shifted_m);
            }
            next[b + 1] = grow * (beta * (up_[b + 1] * now[b]));
            next_m[b + 1] = grow * (abs_beta * (up_[b + 1] * now_m[b]));
        }
    }

    // S(b, c) and its bound, for b, c <= degree (0 where c > b), after compute.
    // Degree as for compute.
    template <int Degree = 0>
    double s(std::uint64_t b, std::uint64_t c) const {
        return s_[b * stride<Degree>() + c + 1];
    }
    template <int Degree = 0>
    double m(std::uint64_t b, std::uint64_t c) const {
        return m_[b * stride<Degree>() + c + 1];
    }

private:
    template <int Degree>
    std::uint64_t stride() const {
        return Degree != 0 ? static_cast<std::uint64_t>(Degree) + 3 : stride_;
    }

    // The recurrence with every term, also those that multiply a zero: for a place whose alpha or
    // beta is not finite, where such a term is not 0.
    void every_term(std::uint64_t p, std::uint64_t w, double alpha, double beta) {
        double* s = s_.data();
        double* m = m_.data();
        const double abs_alpha = std::fabs(alpha);
        const double abs_beta = std::fabs(beta);
        for (std::uint64_t b = 1; b < p; ++b) {
            // Row b + 1 reaches c = b + 1; rows b and b - 1 are zero beyond their degrees.
            const double* now = s + b * w + 1;
            const double* before = s + (b - 1) * w + 1;
            const double* now_m = m + b * w + 1;
            const double* before_m = m + (b - 1) * w + 1;
            double* next = s + (b + 1) * w + 1;
            double* next_m = m + (b + 1) * w + 1;
            const double grow = grow_[b];
            const double keep = keep_[b];
            for (std::uint64_t c = 0; c <= b + 1; ++c) {
                const double shifted = up_[c] * now[c - 1] + down_[c] * now[c + 1];
                const double shifted_m = up_[c] * now_m[c - 1] + down_[c] * now_m[c + 1];
                next[c] = grow * (alpha * now[c] + beta * shifted) - keep * before[c];
                next_m[c] =
                    grow * (abs_alpha * now_m[c] + abs_beta * shifted_m) + keep * before_m[c];
            }
        }
    }

    std::uint64_t degree_;
    std::uint64_t stride_;
    std::vector<double> up_;
    std::vector<double> down_;
    std::vector<double> grow_;
    std::vector<double> keep_;
    std::vector<double> s_;
    std::vector<double> m_;
};

// The tables of `Lanes` places at once (an even count), for places whose alpha and beta are
// finite: lane by lane the operations of LegendreReexpansion::compute in its order, so the same
// values, two lanes to an operation. Degree: known when compiling, or 0 (given at construction).
template <int Degree, int Lanes>
class LegendreReexpansionLanes {
public:
    static_assert(Degree >= 0 && Lanes >= 2 && Lanes % 2 == 0);

    explicit LegendreReexpansionLanes(std::uint64_t degree = static_cast<std::uint64_t>(Degree))
        : p_(Degree != 0 ? static_cast<std::uint64_t>(Degree) : degree) {
        if constexpr (Degree == 0) {
            s_.resize((p_ + 1) * (p_ + 1) * Lanes);
            m_.resize((p_ + 1) * (p_ + 1) * Lanes);
        }
    }

    void compute(const double* alpha_in, const double* beta_in) {
        for (std::uint64_t l = 0; l < Lanes; l += 2) {
            compute_pair(l, load(alpha_in + l), load(beta_in + l),
                         Pair{std::fabs(alpha_in[l]), std::fabs(alpha_in[l + 1])},
                         Pair{std::fabs(beta_in[l]), std::fabs(beta_in[l + 1])});
        }
    }

    // S(b, c) of lane l and its bound, for c <= b <= degree, after compute.
    double s(std::uint64_t b, std::uint64_t c, std::uint64_t l) const { return s_[at(b, c, l)]; }
    double m(std::uint64_t b, std::uint64_t c, std::uint64_t l) const { return m_[at(b, c, l)]; }

private:
    // Two doubles, each operation on both on its own (as two scalar ones, in IEEE arithmetic).
    using Pair = double __attribute__((vector_size(16)));
    using Storage =
        std::conditional_t<Degree != 0, std::array<double, (Degree + 1) * (Degree + 1) * Lanes>,
                           std::vector<double>>;

    std::uint64_t degree() const { return Degree != 0 ? static_cast<std::uint64_t>(Degree) : p_; }
    std::uint64_t at(std::uint64_t b, std::uint64_t c, std::uint64_t l) const {
        return (b * (degree() + 1) + c) * Lanes + l;
    }
    static Pair load(const double* values) {
        Pair pair;
        std::memcpy(&pair, values, sizeof pair);
        return pair;
    }
    Pair get(const Storage& table, std::uint64_t b, std::uint64_t c, std::uint64_t l) const {
        return load(table.data() + at(b, c, l));
    }
    void put(Storage& table, std::uint64_t b, std::uint64_t c, std::uint64_t l, Pair value) {
        std::memcpy(table.data() + at(b, c, l), &value, sizeof value);
    }

    void compute_pair(std::uint64_t l, Pair alpha, Pair beta, Pair abs_alpha, Pair abs_beta) {
        const std::uint64_t p = degree();
        const Pair one = {1.0, 1.0};
        put(s_, 0, 0, l, one);
        put(m_, 0, 0, l, one);
        if (p == 0) {
            return;
        }
        put(s_, 1, 0, l, alpha);
        put(s_, 1, 1, l, beta);
        put(m_, 1, 0, l, abs_alpha);
        put(m_, 1, 1, l, abs_beta);
        for (std::uint64_t b = 1; b < p; ++b) {
            const double grow = reexpansion_grow(b);
            const double keep = reexpansion_keep(b);
            {
                const double down = reexpansion_down(0);
                const Pair shifted = down * get(s_, b, 1, l);
                const Pair shifted_m = down * get(m_, b, 1, l);
                put(s_, b + 1, 0, l,
                    grow * (alpha * get(s_, b, 0, l) + beta * shifted) -
                        keep * get(s_, b - 1, 0, l));
                put(m_, b + 1, 0, l,
                    grow * (abs_alpha * get(m_, b, 0, l) + abs_beta * shifted_m) +
                        keep * get(m_, b - 1, 0, l));
            }
            for (std::uint64_t c = 1; c < b; ++c) {
                const double up = reexpansion_up(c);
                const double down = reexpansion_down(c);
                const Pair shifted = up * get(s_, b, c - 1, l) + down * get(s_, b, c + 1, l);
                const Pair shifted_m = up * get(m_, b, c - 1, l) + down * get(m_, b, c + 1, l);
                put(s_, b + 1, c, l,
                    grow * (alpha * get(s_, b, c, l) + beta * shifted) -
                        keep * get(s_, b - 1, c, l));
                put(m_, b + 1, c, l,
                    grow * (abs_alpha * get(m_, b, c, l) + abs_beta * shifted_m) +
                        keep * get(m_, b - 1, c, l));
            }
            const double up = reexpansion_up(b);
            const double up_next = reexpansion_up(b + 1);
            const Pair shifted = up * get(s_, b, b - 1, l);
            const Pair shifted_m = up * get(m_, b, b - 1, l);
            put(s_, b + 1, b, l, grow * (alpha * get(s_, b, b, l) + beta * shifted));
            put(m_, b + 1, b, l, grow * (abs_alpha * get(m_, b, b, l) + abs_beta * shifted_m));
            put(s_, b + 1, b + 1, l, grow * (beta * (up_next * get(s_, b, b, l))));
            put(m_, b + 1, b + 1, l, grow * (abs_beta * (up_next * get(m_, b, b, l))));
        }
    }

    std::uint64_t p_;
    Storage s_{};
    Storage m_{};
};

} // namespace velk
