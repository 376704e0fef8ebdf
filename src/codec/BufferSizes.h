#pragma once
// Sizes of the codec's result buffers, summed in 64 bits: a length near
// UINT_MAX must not wrap a 32-bit size_t into a buffer smaller than what is
// written to it. A size the platform cannot hold is refused as out of memory,
// as its allocation would be. Size is size_t but for tests of the 32-bit sums.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

namespace codec_sizes {

template <typename Size = std::size_t>
Size Fit(std::uint64_t bytes)
{
    if (bytes > std::numeric_limits<Size>::max())
        throw std::bad_array_new_length();
    return Size(bytes);
}

// Decoded bytes: the caller's length as promised, never less than the text's
// digit pairs, and a terminator.
template <typename Size = std::size_t>
Size DecodedBuffer(std::uint64_t uiLen, std::uint64_t pairs)
{
    return Fit<Size>(std::max(uiLen, pairs) + 1);
}

// n bytes filled up to whole 16-byte blocks.
template <typename Size = std::size_t>
Size Padded(std::uint64_t n)
{
    return Fit<Size>((n + 15) / 16 * 16);
}

} // namespace codec_sizes
