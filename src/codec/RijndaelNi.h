#pragma once
// The cipher on the processor's AES instructions, beside the table code that
// stays the fallback. Wirevane's own header: not installed, not exported.
#include <atomic>
#include <cstddef>
#include <cstdint>

// True when the processor has the AES instructions (and SSE4.1).
bool AesInstructionsAvailable() noexcept;

// Makes every thread's calls use the table code (true) or the instructions
// wherever the processor has them (false, the default), so that tests and
// benchmarks can run both on the same vectors.
void ForceAesTables(bool force) noexcept;

// Only the functions below use the instructions; the rest of the codec is
// built for the baseline processor and reaches them after the run-time check.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define WIREVANE_AESNI 1
#define WIREVANE_AESNI_TARGET __attribute__((target("aes,sse4.1")))
#else
#define WIREVANE_AESNI 0
#define WIREVANE_AESNI_TARGET
#endif

namespace aesni {

// Schedules are in the table code's layout (big-endian words, the decryption
// schedule the equivalent inverse cipher's), for Nr 10, 12 or 14 only; the
// caller checks AesInstructionsInUse() first.
WIREVANE_AESNI_TARGET void Encrypt(const std::uint32_t *rk, int Nr, const unsigned char *in,
                                   unsigned char *out) noexcept;
WIREVANE_AESNI_TARGET void Decrypt(const std::uint32_t *rk, int Nr, const unsigned char *in,
                                   unsigned char *out) noexcept;
WIREVANE_AESNI_TARGET void EncryptBlocks(const std::uint32_t *rk, int Nr, const unsigned char *in,
                                         unsigned char *out, std::size_t blocks) noexcept;
WIREVANE_AESNI_TARGET void DecryptBlocks(const std::uint32_t *rk, int Nr, const unsigned char *in,
                                         unsigned char *out, std::size_t blocks) noexcept;

// Set from the processor before main, then only by ForceAesTables: the one
// load each call makes to choose its path.
extern std::atomic<bool> gUseInstructions;

} // namespace aesni

// True when the calls take the instructions now.
inline bool AesInstructionsInUse() noexcept { return aesni::gUseInstructions.load(std::memory_order_relaxed); }
