#include "HexText.h"
#include "BufferSizes.h"
#include "Rijndael_alg_fst.h"

#include "base/Exception.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Two upper-case digits for every byte value, side by side.
constexpr std::array<char, 512> kHexPairs = [] {
    constexpr char digits[] = "0123456789ABCDEF";
    std::array<char, 512> table{};
    for (int b = 0; b < 256; ++b) {
        table[2 * b] = digits[b >> 4];
        table[2 * b + 1] = digits[b & 15];
    }
    return table;
}();

// Digit value of every character; kNotDigit for the rest.
constexpr std::uint16_t kNotDigit = 0x100;
constexpr std::array<std::uint16_t, 256> kDigitValue = [] {
    std::array<std::uint16_t, 256> table{};
    for (auto &value : table)
        value = kNotDigit;
    for (int c = '0'; c <= '9'; ++c)
        table[c] = std::uint16_t(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) {
        table[c] = std::uint16_t(c - 'A' + 10);
        table[c - 'A' + 'a'] = std::uint16_t(c - 'A' + 10);
    }
    return table;
}();

static_assert(kHexPairs[2 * 0xAB] == 'A' && kHexPairs[2 * 0xAB + 1] == 'B');
static_assert(kDigitValue['f'] == 15 && kDigitValue['F'] == 15 && kDigitValue['9'] == 9);
static_assert(kDigitValue['G'] == kNotDigit && kDigitValue[0] == kNotDigit && kDigitValue['/'] == kNotDigit);

constexpr const char *kParserName = "Hex2Bytes";

// The parser's message for pText (its first `pairs` pairs are digits and the
// next is not; all of them: the length is odd) up to the text it ends with.
std::string MessageHead(const char *pText, std::size_t size, std::size_t pairs)
{
    char head[256];
    int n;
    if (pairs < size / 2) {
        const std::size_t second = 2 * pairs + 1;
        n = std::snprintf(head, sizeof head, "Invalid hex value [%c : %c] in [%s] iIdx: [%d] uiLen [%d] buffer [",
                          pText[second - 1], pText[second], kParserName, int(second), int(size));
    } else {
        n = std::snprintf(head, sizeof head, "Invalid buffer size in [%s] iIdx: [%d] uiLen [%d] buffer [", kParserName,
                          int(size), int(size));
    }
    // A zero character that %c wrote is part of the message.
    return std::string(head, std::size_t(std::max(n, 0)));
}

// The text printed as %s would print it: up to its first zero character. No
// printf over a text of hundreds of megabytes: one copy is enough.
[[noreturn]] void ThrowParseError(const char *pText, std::size_t size, std::size_t pairs)
{
    std::string message = MessageHead(pText, size, pairs);
    message.append(pText, strnlen(pText, size)).push_back(']');
    throw Exception(std::move(message));
}

// The value of every two-character pair, indexed by the pair as it lies in
// memory (first character in the low byte), with kDigitPair set when both
// characters are digits: one lookup a byte. Hex text only ever touches the
// few hundred digit pairs, so the hot part stays in the cache. Every other
// entry is zero, so only the digit pairs need filling in at compile time.
constexpr unsigned kDigitPair = 0x100;
constexpr std::array<std::uint16_t, 65536> kPairValue = [] {
    std::array<std::uint16_t, 65536> table{};
    constexpr char kDigits[] = "0123456789ABCDEFabcdef";
    for (int i = 0; i < 22; ++i)
        for (int j = 0; j < 22; ++j) {
            const auto first = static_cast<unsigned char>(kDigits[i]);
            const auto second = static_cast<unsigned char>(kDigits[j]);
            table[first | second << 8] = std::uint16_t(kDigitPair | kDigitValue[first] << 4 | kDigitValue[second]);
        }
    return table;
}();
static_assert(kPairValue['A' | 'b' << 8] == (kDigitPair | 0xAB) && kPairValue['0' | '0' << 8] == kDigitPair);
static_assert(kPairValue['G' | '1' << 8] == 0 && kPairValue['1' | ' ' << 8] == 0);

inline unsigned pairAt(const unsigned char *pair)
{
    std::uint16_t index;
    std::memcpy(&index, pair, 2);
    if constexpr (std::endian::native == std::endian::big)
        index = std::uint16_t(index >> 8 | index << 8);
    return kPairValue[index];
}

// Decodes whole runs of eight pairs and returns how many pairs it decoded: it
// stops before the first run that holds a non-digit (its bytes may already
// be written).
std::size_t DecodeRuns(const unsigned char *in, std::size_t pairs, char *pOut)
{
    std::size_t k = 0;
    for (; k + 8 <= pairs; k += 8) {
        unsigned all = kDigitPair;
        for (int j = 0; j < 8; ++j) {
            const unsigned value = pairAt(in + 2 * (k + j));
            all &= value;
            pOut[k + j] = char(value);
        }
        if (!(all & kDigitPair))
            break;
    }
    return k;
}

// pText[size] is the terminating zero (the error messages print the text).
// After the fast runs, the rest is walked pair by pair so that the first bad
// pair decides, and the odd length is reported only after every full pair
// passed, as a scan from the start would find it.
std::size_t DecodeHex(const char *pText, std::size_t size, char *pOut)
{
    const auto *in = reinterpret_cast<const unsigned char *>(pText);
    const std::size_t pairs = size / 2;
    for (std::size_t k = DecodeRuns(in, pairs, pOut); k < pairs; ++k) {
        const unsigned value = pairAt(in + 2 * k);
        if (!(value & kDigitPair))
            ThrowParseError(pText, size, k);
        pOut[k] = char(value);
    }
    if (size & 1)
        ThrowParseError(pText, size, pairs);
    return pairs;
}

void EncodeHex(const unsigned char *in, std::size_t n, char *pOut)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time, the digits computed: '0' + nibble, and 7 more
    // past 9 to reach 'A'. Several times the table's pace on a flood's chunks.
    const __m128i nibbleMask = _mm_set1_epi8(0x0F);
    const auto digits = [](__m128i nibbles) {
        const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8('A' - '9' - 1));
        return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters);
    };
    for (; i + 16 <= n; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        const __m128i high = digits(_mm_and_si128(_mm_srli_epi16(bytes, 4), nibbleMask));
        const __m128i low = digits(_mm_and_si128(bytes, nibbleMask));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pOut + 2 * i), _mm_unpacklo_epi8(high, low));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pOut + 2 * i + 16), _mm_unpackhi_epi8(high, low));
    }
#endif
    // Four pairs gathered, then written with one 8-byte store.
    for (; i + 4 <= n; i += 4) {
        char quad[8];
        for (int j = 0; j < 4; ++j)
            std::memcpy(quad + 2 * j, &kHexPairs[2 * in[i + j]], 2);
        std::memcpy(pOut + 2 * i, quad, 8);
    }
    for (; i < n; ++i)
        std::memcpy(pOut + 2 * i, &kHexPairs[2 * in[i]], 2);
}

} // namespace

extern "C" {

char *EncryptedBufferToHexText(const char *pData, unsigned int &uiLen)
{
    const std::size_t n = uiLen;
    if (n > UINT_MAX / 2)
        throw std::bad_array_new_length();
    char *text = new char[2 * n + 1];
    EncodeHex(reinterpret_cast<const unsigned char *>(pData), n, text);
    text[2 * n] = 0;
    uiLen = unsigned(2 * n);
    return text;
}

char *HexTextToEncryptedBuffer(const char *pText, unsigned int &uiLen)
{
    const std::size_t textLen = std::strlen(pText);
    const std::size_t pairs = textLen / 2;
    if (pairs > UINT_MAX)
        throw std::bad_array_new_length();
    // Sized from uiLen as promised, but never smaller than the text needs: a
    // caller that passed too short a length gets its bytes, not an overrun.
    const std::size_t size = codec_sizes::DecodedBuffer(uiLen, pairs);
    std::unique_ptr<char[]> buffer(new char[size]);
    // Same parse as Hex2Bytes, without copying the text into a string first.
    const std::size_t count = DecodeHex(pText, textLen, buffer.get());
    std::memset(buffer.get() + count, 0, size - count);
    uiLen = unsigned(count);
    return buffer.release();
}

} // extern "C"

std::size_t Hex2Bytes(std::string sText, char *pOut)
{
    return DecodeHex(sText.c_str(), sText.size(), pOut);
}

void EncodeHexPairs(const unsigned char *pIn, std::size_t n, char *pOut)
{
    EncodeHex(pIn, n, pOut);
}

std::size_t DecodeHexPairs(const char *pText, std::size_t pairs, char *pOut)
{
    const auto *in = reinterpret_cast<const unsigned char *>(pText);
    std::size_t k = DecodeRuns(in, pairs, pOut);
    for (; k < pairs; ++k) {
        const unsigned value = pairAt(in + 2 * k);
        if (!(value & kDigitPair))
            break;
        pOut[k] = char(value);
    }
    return k;
}

std::string Hex2BytesErrorHead(const char *pText, std::size_t size, std::size_t pairs)
{
    return MessageHead(pText, size, pairs);
}
