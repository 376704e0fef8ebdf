#include "RijndaelNi.h"

// A call before this is set, from another file's static initialisation, takes
// the tables: the same result.
std::atomic<bool> aesni::gUseInstructions{AesInstructionsAvailable()};

void ForceAesTables(bool force) noexcept
{
    aesni::gUseInstructions.store(!force && AesInstructionsAvailable(), std::memory_order_relaxed);
}

#if WIREVANE_AESNI

#include <immintrin.h>

#define AESNI_TARGET WIREVANE_AESNI_TARGET

bool AesInstructionsAvailable() noexcept
{
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
}

namespace aesni {
namespace {

using u32 = std::uint32_t;

// A round key of the table code's schedule as the instructions take it: the
// four big-endian words turned into the sixteen key bytes in order.
AESNI_TARGET inline __m128i roundKey(const u32 *rk, int round)
{
    const __m128i bigEndianWords = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(rk + 4 * round)), bigEndianWords);
}

AESNI_TARGET inline __m128i load(const unsigned char *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

AESNI_TARGET inline void store(unsigned char *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }

template <bool kDecrypt> AESNI_TARGET inline __m128i middleRound(__m128i s, __m128i k)
{
    return kDecrypt ? _mm_aesdec_si128(s, k) : _mm_aesenc_si128(s, k);
}

template <bool kDecrypt> AESNI_TARGET inline __m128i lastRound(__m128i s, __m128i k)
{
    return kDecrypt ? _mm_aesdeclast_si128(s, k) : _mm_aesenclast_si128(s, k);
}

// One block per call: the round keys are turned on the way, off the state's
// chain of dependencies, and the rounds unrolled so that the next calls' work
// fits beside it in the processor's window.
template <bool kDecrypt, int Nr>
AESNI_TARGET inline void blockOf(const u32 *rk, const unsigned char *in, unsigned char *out)
{
    __m128i s = _mm_xor_si128(load(in), roundKey(rk, 0));
#pragma GCC unroll 16
    for (int r = 1; r < Nr; ++r)
        s = middleRound<kDecrypt>(s, roundKey(rk, r));
    store(out, lastRound<kDecrypt>(s, roundKey(rk, Nr)));
}

template <bool kDecrypt>
AESNI_TARGET inline void block(const u32 *rk, int Nr, const unsigned char *in, unsigned char *out)
{
    if (Nr == 10)
        blockOf<kDecrypt, 10>(rk, in, out);
    else if (Nr == 12)
        blockOf<kDecrypt, 12>(rk, in, out);
    else
        blockOf<kDecrypt, 14>(rk, in, out);
}

// Eight blocks in flight hide the latency of each round instruction.
template <bool kDecrypt>
AESNI_TARGET void blocks(const u32 *rk, int Nr, const unsigned char *in, unsigned char *out, std::size_t n)
{
    constexpr int kLanes = 8;
    __m128i keys[15];
    for (int r = 0; r <= Nr; ++r)
        keys[r] = roundKey(rk, r);
    std::size_t b = 0;
    for (; b + kLanes <= n; b += kLanes) {
        const unsigned char *src = in + 16 * b;
        __m128i s[kLanes];
        for (int j = 0; j < kLanes; ++j)
            s[j] = _mm_xor_si128(load(src + 16 * j), keys[0]);
        for (int r = 1; r < Nr; ++r)
            for (int j = 0; j < kLanes; ++j)
                s[j] = middleRound<kDecrypt>(s[j], keys[r]);
        unsigned char *dst = out + 16 * b;
        for (int j = 0; j < kLanes; ++j)
            store(dst + 16 * j, lastRound<kDecrypt>(s[j], keys[Nr]));
    }
    for (; b < n; ++b) {
        __m128i s = _mm_xor_si128(load(in + 16 * b), keys[0]);
        for (int r = 1; r < Nr; ++r)
            s = middleRound<kDecrypt>(s, keys[r]);
        store(out + 16 * b, lastRound<kDecrypt>(s, keys[Nr]));
    }
}

} // namespace

AESNI_TARGET void Encrypt(const u32 *rk, int Nr, const unsigned char *in, unsigned char *out) noexcept
{
    block<false>(rk, Nr, in, out);
}

AESNI_TARGET void Decrypt(const u32 *rk, int Nr, const unsigned char *in, unsigned char *out) noexcept
{
    block<true>(rk, Nr, in, out);
}

AESNI_TARGET void EncryptBlocks(const u32 *rk, int Nr, const unsigned char *in, unsigned char *out,
                                 std::size_t n) noexcept
{
    blocks<false>(rk, Nr, in, out, n);
}

AESNI_TARGET void DecryptBlocks(const u32 *rk, int Nr, const unsigned char *in, unsigned char *out,
                                 std::size_t n) noexcept
{
    blocks<true>(rk, Nr, in, out, n);
}

} // namespace aesni

#else

bool AesInstructionsAvailable() noexcept { return false; }

namespace aesni {
void Encrypt(const std::uint32_t *, int, const unsigned char *, unsigned char *) noexcept {}
void Decrypt(const std::uint32_t *, int, const unsigned char *, unsigned char *) noexcept {}
void EncryptBlocks(const std::uint32_t *, int, const unsigned char *, unsigned char *, std::size_t) noexcept {}
void DecryptBlocks(const std::uint32_t *, int, const unsigned char *, unsigned char *, std::size_t) noexcept {}
} // namespace aesni

#endif
