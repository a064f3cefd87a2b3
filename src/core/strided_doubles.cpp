/*
 * Copies ranges of strided arrays of doubles to and from contiguous buffers, and answers questions
 * about their memory layout. Arrays are reduced to a form with as few dimensions as merging
 * neighbours allows, on which contiguity and equality are judged. Both copy directions share one
 * walker, which cuts a range of elements into runs along the last dimension. Strides are in bytes
 * and may be negative.
 */
#include "strided_doubles.hpp"

#include <cstring>

namespace velk {

namespace {

// Signed, so that it compares directly with strides.
constexpr std::ptrdiff_t item = sizeof(double);

// Walks the elements [first, first + n) of a simplified array, calling copy(address, k) with k
// counting from 0; the innermost dimension runs as one span when it is contiguous.
template <class Copy>
void for_each_run(const StridedDoubles& a, std::size_t first, std::size_t n, Copy&& copy) {
    // Must come before the index computation: an empty array may have an extent of 0, which would
    // be a division by zero there.
    if (n == 0) {
        return;
    }
    if (a.ndim == 0) {
        copy(a.base, std::size_t{0}, n, std::ptrdiff_t{0});
        return;
    }
    // The multi-index of element `first`, last dimension fastest.
    std::array<std::ptrdiff_t, StridedDoubles::max_dimensions> index{};
    std::size_t rest = first;
    // For shape (3, 4) and first = 6, this gives 6 % 4 = 2, then 1 % 3 = 1: index (1, 2).
    for (int d = a.ndim - 1; d >= 0; --d) {
        const auto extent = static_cast<std::size_t>(a.shape[d]);
        index[d] = static_cast<std::ptrdiff_t>(rest % extent);
        rest /= extent;
    }
    std::ptrdiff_t offset = 0;
    for (int d = 0; d < a.ndim; ++d) {
        offset += index[d] * a.strides[d];
    }
    const int inner = a.ndim - 1;
    std::size_t done = 0;
    while (done < n) {
        const auto left_in_row = static_cast<std::size_t>(a.shape[inner] - index[inner]);
        // The first run may start and the last may end inside a row. From index (1, 2) in shape
        // (3, 4), n = 5 gives a run of 2 and then one of 3.
        const std::size_t run = left_in_row < n - done ? left_in_row : n - done;
        copy(a.base + offset, done, run, a.strides[inner]);
        done += run;
        if (done == n) {
            break;
        }
        // Next row: carry the odometer.
        offset -= index[inner] * a.strides[inner];
        index[inner] = 0;
        for (int d = inner - 1; d >= 0; --d) {
            ++index[d];
            offset += a.strides[d];
            if (index[d] < a.shape[d]) {
                break;
            }
            // Here index[d] equals the extent, so this takes the offset back to the start of
            // dimension d before the carry moves outward.
            offset -= index[d] * a.strides[d];
            index[d] = 0;
        }
    }
}

} // namespace

StridedDoubles contiguous_doubles(double* data, std::size_t count) {
    StridedDoubles a;
    a.base = reinterpret_cast<std::byte*>(data);
    a.count = count;
    a.ndim = 1;
    a.shape[0] = static_cast<std::ptrdiff_t>(count);
    a.strides[0] = item;
    return a;
}

StridedDoubles simplified(const StridedDoubles& a) {
    StridedDoubles s;
    s.base = a.base;
    s.count = a.count;
    // Every empty array gets the same form, one dimension of extent 0, whatever its shape and
    // strides were.
    if (a.count == 0) {
        return contiguous_doubles(reinterpret_cast<double*>(a.base), 0);
    }
    for (int d = 0; d < a.ndim; ++d) {
        // The stride of an extent of 1 is never stepped, and keeping it could stop its neighbours
        // from merging.
        if (a.shape[d] == 1) {
            continue;
        }
        // The outer dimension continues into this one when its stride equals this one's whole
        // length. Shape (3, 4) with strides (32, 8) becomes 12 elements at stride 8; with strides
        // (40, 8) both dimensions stay.
        if (s.ndim > 0 && s.strides[s.ndim - 1] == a.shape[d] * a.strides[d]) {
            s.shape[s.ndim - 1] *= a.shape[d];
            s.strides[s.ndim - 1] = a.strides[d];
            continue;
        }
        s.shape[s.ndim] = a.shape[d];
        s.strides[s.ndim] = a.strides[d];
        ++s.ndim;
    }
    if (s.ndim == 0) {
        // One element.
        s.ndim = 1;
        // The stride of a single element is arbitrary; `item` makes it count as contiguous.
        s.shape[0] = 1;
        s.strides[0] = item;
    }
    return s;
}

bool is_contiguous(const StridedDoubles& a) {
    const StridedDoubles s = simplified(a);
    return s.ndim == 1 && s.strides[0] == item;
}

ByteExtent byte_extent(const StridedDoubles& a) {
    if (a.count == 0) {
        return {};
    }
    // Starts with the 8 bytes of the element at `base`. Four elements at stride -8 reach -24,
    // giving the range from -24 up to 8.
    ByteExtent extent{0, item};
    for (int d = 0; d < a.ndim; ++d) {
        const std::ptrdiff_t reach = (a.shape[d] - 1) * a.strides[d];
        (reach < 0 ? extent.first : extent.last) += reach;
    }
    return extent;
}

bool may_overlap(const StridedDoubles& a, const StridedDoubles& b) {
    if (a.count == 0 || b.count == 0) {
        return false;
    }
    const ByteExtent ea = byte_extent(a);
    const ByteExtent eb = byte_extent(b);
    const std::byte* a_first = a.base + ea.first;
    const std::byte* a_last = a.base + ea.last;
    const std::byte* b_first = b.base + eb.first;
    const std::byte* b_last = b.base + eb.last;
    // The ranges are half-open, so arrays that merely touch do not overlap. Only the outer ranges
    // are compared: two interleaved columns of one matrix give true without sharing an element.
    return a_first < b_last && b_first < a_last;
}

bool may_overlap_itself(const StridedDoubles& a) {
    const ByteExtent extent = byte_extent(a);
    // True when the elements need more bytes than their range has, so some must share memory: four
    // elements at stride 0 need 32 bytes but span 8.
    return static_cast<std::size_t>(extent.last - extent.first) < a.count * sizeof(double);
}

bool same_elements(const StridedDoubles& a, const StridedDoubles& b) {
    const StridedDoubles sa = simplified(a);
    const StridedDoubles sb = simplified(b);
    // Comparing simplified forms lets a contiguous 3 x 4 array equal a vector of 12 over the same
    // memory. A reversed view differs, since its base is the other end.
    if (sa.base != sb.base || sa.count != sb.count || sa.ndim != sb.ndim) {
        return false;
    }
    for (int d = 0; d < sa.ndim; ++d) {
        if (sa.shape[d] != sb.shape[d] || sa.strides[d] != sb.strides[d]) {
            return false;
        }
    }
    return true;
}

void gather(const StridedDoubles& a, std::size_t first, std::size_t n, double* to) {
    for_each_run(a, first, n,
                 [&](const std::byte* at, std::size_t k, std::size_t run, std::ptrdiff_t stride) {
                     if (stride == item) {
                         std::memcpy(to + k, at, run * sizeof(double));
                         return;
                     }
                     // Copying bytes rather than assigning doubles works at any alignment the
                     // strides lead to.
                     for (std::size_t i = 0; i < run; ++i) {
                         std::memcpy(to + k + i, at + static_cast<std::ptrdiff_t>(i) * stride,
                                     sizeof(double));
                     }
                 });
}

void scatter(const double* from, std::size_t first, std::size_t n, const StridedDoubles& a) {
    for_each_run(a, first, n,
                 [&](std::byte* at, std::size_t k, std::size_t run, std::ptrdiff_t stride) {
                     // A contiguous run is copied in one piece; other strides go element by
                     // element.
                     if (stride == item) {
                         std::memcpy(at, from + k, run * sizeof(double));
                         return;
                     }
                     for (std::size_t i = 0; i < run; ++i) {
                         std::memcpy(at + static_cast<std::ptrdiff_t>(i) * stride, from + k + i,
                                     sizeof(double));
                     }
                 });
}

} // namespace velk
