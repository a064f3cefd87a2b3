// Arrays of doubles laid out with byte strides, as a buffer exporter describes them: elements are
// numbered in row-major order of their multi-index, whatever the strides.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace velk {

struct StridedDoubles {
    static constexpr int max_dimensions = 64;

    std::byte* base = nullptr; // element 0 (all indices zero)
    std::size_t count = 0;     // product of the extents
    int ndim = 0;              // 0: one element at `base`
    std::array<std::ptrdiff_t, max_dimensions> shape{};
    std::array<std::ptrdiff_t, max_dimensions> strides{}; // in bytes, any sign, zero allowed
};

// A contiguous one-dimensional array of `count` doubles at `data`.
StridedDoubles contiguous_doubles(double* data, std::size_t count);

// The same elements in the same order with the fewest dimensions: extents of 1 dropped and
// neighbouring dimensions that step as one merged.
StridedDoubles simplified(const StridedDoubles& a);

// Whether element k lies at base + 8k for every k (after simplification).
bool is_contiguous(const StridedDoubles& a);

// The bytes [first, last) relative to `base` that the elements of `a` occupy; empty for no
// elements.
struct ByteExtent {
    std::ptrdiff_t first = 0;
    std::ptrdiff_t last = 0;
};
ByteExtent byte_extent(const StridedDoubles& a);

// Whether some byte belongs to an element of `a` and to an element of `b`, judged by their extents
// (conservative: interleaved arrays count as overlapping).
bool may_overlap(const StridedDoubles& a, const StridedDoubles& b);

// Whether two elements of `a` may share a byte (conservative, from the extent).
bool may_overlap_itself(const StridedDoubles& a);

// Whether `a` and `b` are the same elements in the same order.
bool same_elements(const StridedDoubles& a, const StridedDoubles& b);

// Copies elements [first, first + n) of `a` in order to `to`, or `from` into them. Elements need
// not be aligned.
void gather(const StridedDoubles& a, std::size_t first, std::size_t n, double* to);
void scatter(const double* from, std::size_t first, std::size_t n, const StridedDoubles& a);

} // namespace velk
