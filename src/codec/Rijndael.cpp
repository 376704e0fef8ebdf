#include "Rijndael_alg_fst.h"

#include "BufferSizes.h"
#include "RijndaelNi.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace {

using u8 = std::uint8_t;
using u32 = std::uint32_t;

// The AES tables are all computed here by the compiler, from GF(2^8).

constexpr u8 xtime(u8 x) { return u8((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00)); }

constexpr u8 gmul(u8 a, u8 b)
{
    u8 product = 0;
    for (; b; b >>= 1, a = xtime(a))
        if (b & 1)
            product ^= a;
    return product;
}

// x^254 is the multiplicative inverse of x; 0 maps to 0 as FIPS-197 defines.
constexpr u8 ginverse(u8 x)
{
    u8 result = 1;
    for (unsigned e = 254; e; e >>= 1, x = gmul(x, x))
        if (e & 1)
            result = gmul(result, x);
    return result;
}

constexpr u8 rotl8(u8 x, int s) { return u8((x << s) | (x >> (8 - s))); }

constexpr std::array<u8, 256> kSbox = [] {
    std::array<u8, 256> box{};
    for (int i = 0; i < 256; ++i) {
        const u8 b = ginverse(u8(i));
        box[i] = u8(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63);
    }
    return box;
}();

constexpr std::array<u8, 256> kInvSbox = [] {
    std::array<u8, 256> box{};
    for (int i = 0; i < 256; ++i)
        box[kSbox[i]] = u8(i);
    return box;
}();

constexpr u32 word(u8 b0, u8 b1, u8 b2, u8 b3) { return u32(b0) << 24 | u32(b1) << 16 | u32(b2) << 8 | b3; }
constexpr u32 rotr32(u32 w, int s) { return (w >> s) | (w << (32 - s)); }

// One table per byte position: each is the one before rotated right by a byte.
using Table = std::array<u32, 256>;
constexpr Table rotated(const Table &table, int bytes)
{
    Table out{};
    for (int i = 0; i < 256; ++i)
        out[i] = bytes ? rotr32(table[i], 8 * bytes) : table[i];
    return out;
}

// SubBytes then MixColumns of a byte in row 0: the column (2s, s, s, 3s).
constexpr Table kTe0 = [] {
    Table t{};
    for (int i = 0; i < 256; ++i) {
        const u8 s = kSbox[i];
        t[i] = word(gmul(s, 2), s, s, gmul(s, 3));
    }
    return t;
}();
constexpr Table kTe1 = rotated(kTe0, 1);
constexpr Table kTe2 = rotated(kTe0, 2);
constexpr Table kTe3 = rotated(kTe0, 3);

// InvSubBytes then InvMixColumns of a byte in row 0: the column (e, 9, d, b)·s.
constexpr Table kTd0 = [] {
    Table t{};
    for (int i = 0; i < 256; ++i) {
        const u8 s = kInvSbox[i];
        t[i] = word(gmul(s, 0x0E), gmul(s, 0x09), gmul(s, 0x0D), gmul(s, 0x0B));
    }
    return t;
}();
constexpr Table kTd1 = rotated(kTd0, 1);
constexpr Table kTd2 = rotated(kTd0, 2);
constexpr Table kTd3 = rotated(kTd0, 3);

// The four round tables of each direction side by side, so that a round
// addresses all of them from one base register.
struct alignas(64) RoundTables {
    Table t0, t1, t2, t3;
};
constexpr RoundTables kTe{kTe0, kTe1, kTe2, kTe3};
constexpr RoundTables kTd{kTd0, kTd1, kTd2, kTd3};

// The S-boxes repeated in all four bytes, for the final round and the schedule.
constexpr Table kTe4 = [] {
    Table t{};
    for (int i = 0; i < 256; ++i)
        t[i] = word(kSbox[i], kSbox[i], kSbox[i], kSbox[i]);
    return t;
}();
constexpr Table kTd4 = [] {
    Table t{};
    for (int i = 0; i < 256; ++i)
        t[i] = word(kInvSbox[i], kInvSbox[i], kInvSbox[i], kInvSbox[i]);
    return t;
}();

constexpr std::array<u32, 10> kRcon = [] {
    std::array<u32, 10> rcon{};
    u8 x = 1;
    for (auto &r : rcon) {
        r = u32(x) << 24;
        x = xtime(x);
    }
    return rcon;
}();

// Known values from FIPS-197 (S-box, Figure 7; inverse S-box, Figure 14; Rcon)
// and from the MixColumns coefficients.
static_assert(kSbox[0x00] == 0x63 && kSbox[0x53] == 0xED && kSbox[0xFF] == 0x16 && kSbox[0x01] == 0x7C);
static_assert(kInvSbox[0x00] == 0x52 && kInvSbox[0x63] == 0x00 && kInvSbox[0xED] == 0x53);
static_assert(kTe0[0x00] == 0xC66363A5 && kTe0[0x01] == 0xF87C7C84 && kTe0[0xFF] == 0x2C16163A);
static_assert(kTe1[0x00] == 0xA5C66363 && kTe3[0x00] == 0x6363A5C6);
static_assert(kTd0[0x00] == 0x51F4A750 && kTd0[0xFF] == 0xD0B85742 && kTd1[0x00] == 0x5051F4A7);
static_assert(kTe4[0x53] == 0xEDEDEDED && kTd4[0x00] == 0x52525252);
static_assert(kRcon[0] == 0x01000000 && kRcon[8] == 0x1B000000 && kRcon[9] == 0x36000000);

inline u32 load32(const unsigned char *p) { return word(p[0], p[1], p[2], p[3]); }

inline void store32(unsigned char *p, u32 w)
{
    p[0] = u8(w >> 24);
    p[1] = u8(w >> 16);
    p[2] = u8(w >> 8);
    p[3] = u8(w);
}

inline u8 b0(u32 w) { return u8(w >> 24); }
inline u8 b1(u32 w) { return u8(w >> 16); }
inline u8 b2(u32 w) { return u8(w >> 8); }
inline u8 b3(u32 w) { return u8(w); }

// SubWord(RotWord(w)).
inline u32 subRotWord(u32 w)
{
    return (kTe4[b1(w)] & 0xFF000000) ^ (kTe4[b2(w)] & 0x00FF0000) ^ (kTe4[b3(w)] & 0x0000FF00) ^
           (kTe4[b0(w)] & 0x000000FF);
}

inline u32 subWord(u32 w)
{
    return (kTe4[b0(w)] & 0xFF000000) ^ (kTe4[b1(w)] & 0x00FF0000) ^ (kTe4[b2(w)] & 0x0000FF00) ^
           (kTe4[b3(w)] & 0x000000FF);
}

int keySetupEnc(u32 *rk, const unsigned char *key, int keyBits)
{
    // The length decides how many key bytes exist; nothing is read before it
    // is known to be one of the three.
    if (keyBits != 128 && keyBits != 192 && keyBits != 256)
        return 0;
    const int nk = keyBits / 32;
    for (int i = 0; i < nk; ++i)
        rk[i] = load32(key + 4 * i);
    if (nk == 4) {
        for (int i = 0; i < 10; ++i, rk += 4) {
            rk[4] = rk[0] ^ subRotWord(rk[3]) ^ kRcon[i];
            rk[5] = rk[1] ^ rk[4];
            rk[6] = rk[2] ^ rk[5];
            rk[7] = rk[3] ^ rk[6];
        }
        return 10;
    }
    if (nk == 6) {
        for (int i = 0;; ++i, rk += 6) {
            rk[6] = rk[0] ^ subRotWord(rk[5]) ^ kRcon[i];
            rk[7] = rk[1] ^ rk[6];
            rk[8] = rk[2] ^ rk[7];
            rk[9] = rk[3] ^ rk[8];
            if (i == 7) // 52 words
                return 12;
            rk[10] = rk[4] ^ rk[9];
            rk[11] = rk[5] ^ rk[10];
        }
    }
    for (int i = 0;; ++i, rk += 8) {
        rk[8] = rk[0] ^ subRotWord(rk[7]) ^ kRcon[i];
        rk[9] = rk[1] ^ rk[8];
        rk[10] = rk[2] ^ rk[9];
        rk[11] = rk[3] ^ rk[10];
        if (i == 6) // 60 words
            return 14;
        rk[12] = rk[4] ^ subWord(rk[11]);
        rk[13] = rk[5] ^ rk[12];
        rk[14] = rk[6] ^ rk[13];
        rk[15] = rk[7] ^ rk[14];
    }
}

int keySetupDec(u32 *rk, const unsigned char *key, int keyBits)
{
    const int Nr = keySetupEnc(rk, key, keyBits);
    if (Nr == 0)
        return 0;
    for (int i = 0, j = 4 * Nr; i < j; i += 4, j -= 4)
        for (int k = 0; k < 4; ++k)
            std::swap(rk[i + k], rk[j + k]);
    // InvMixColumns on the inner round keys; Td(S(x)) is InvMixColumns of x.
    for (int i = 4; i < 4 * Nr; ++i) {
        const u32 w = rk[i];
        rk[i] = kTd0[kSbox[b0(w)]] ^ kTd1[kSbox[b1(w)]] ^ kTd2[kSbox[b2(w)]] ^ kTd3[kSbox[b3(w)]];
    }
    return Nr;
}

// A full round written source word by source word: each byte of an input word
// goes, through its table, to the output column that (Inv)ShiftRows moves it
// to. Input byte k of word i feeds column i - k (encryption) or i + k
// (decryption). The order keeps few values live; the empty asm statements
// stop GCC from regrouping the XORs into an order that spills registers
// (clang schedules this well on its own).
#if defined(__GNUC__) && !defined(__clang__)
#define KEEP_COLUMNS(a, b, c, d) asm("" : "+r"(a), "+r"(b), "+r"(c), "+r"(d))
#else
#define KEEP_COLUMNS(a, b, c, d) ((void)0)
#endif

#define ENC_ROUND(o0, o1, o2, o3, i0, i1, i2, i3, k)                                                                  \
    do {                                                                                                               \
        o0 = (k)[0] ^ kTe.t0[b0(i0)];                                                                                  \
        o3 = (k)[3] ^ kTe.t1[b1(i0)];                                                                                  \
        o2 = (k)[2] ^ kTe.t2[b2(i0)];                                                                                  \
        o1 = (k)[1] ^ kTe.t3[b3(i0)];                                                                                  \
        KEEP_COLUMNS(o0, o1, o2, o3);                                                                                  \
        o1 ^= kTe.t0[b0(i1)];                                                                                          \
        o0 ^= kTe.t1[b1(i1)];                                                                                          \
        o3 ^= kTe.t2[b2(i1)];                                                                                          \
        o2 ^= kTe.t3[b3(i1)];                                                                                          \
        KEEP_COLUMNS(o0, o1, o2, o3);                                                                                  \
        o2 ^= kTe.t0[b0(i2)];                                                                                          \
        o1 ^= kTe.t1[b1(i2)];                                                                                          \
        o0 ^= kTe.t2[b2(i2)];                                                                                          \
        o3 ^= kTe.t3[b3(i2)];                                                                                          \
        KEEP_COLUMNS(o0, o1, o2, o3);                                                                                  \
        o3 ^= kTe.t0[b0(i3)];                                                                                          \
        o2 ^= kTe.t1[b1(i3)];                                                                                          \
        o1 ^= kTe.t2[b2(i3)];                                                                                          \
        o0 ^= kTe.t3[b3(i3)];                                                                                          \
    } while (0)

#define DEC_ROUND(o0, o1, o2, o3, i0, i1, i2, i3, k)                                                                  \
    do {                                                                                                               \
        o0 = (k)[0] ^ kTd.t0[b0(i0)];                                                                                  \
        o1 = (k)[1] ^ kTd.t1[b1(i0)];                                                                                  \
        o2 = (k)[2] ^ kTd.t2[b2(i0)];                                                                                  \
        o3 = (k)[3] ^ kTd.t3[b3(i0)];                                                                                  \
        KEEP_COLUMNS(o0, o1, o2, o3);                                                                                  \
        o1 ^= kTd.t0[b0(i1)];                                                                                          \
        o2 ^= kTd.t1[b1(i1)];                                                                                          \
        o3 ^= kTd.t2[b2(i1)];                                                                                          \
        o0 ^= kTd.t3[b3(i1)];                                                                                          \
        KEEP_COLUMNS(o0, o1, o2, o3);                                                                                  \
        o2 ^= kTd.t0[b0(i2)];                                                                                          \
        o3 ^= kTd.t1[b1(i2)];                                                                                          \
        o0 ^= kTd.t2[b2(i2)];                                                                                          \
        o1 ^= kTd.t3[b3(i2)];                                                                                          \
        KEEP_COLUMNS(o0, o1, o2, o3);                                                                                  \
        o3 ^= kTd.t0[b0(i3)];                                                                                          \
        o0 ^= kTd.t1[b1(i3)];                                                                                          \
        o1 ^= kTd.t2[b2(i3)];                                                                                          \
        o2 ^= kTd.t3[b3(i3)];                                                                                          \
    } while (0)

// The final round keeps from each repeated S-box word only the byte of its row.
inline u32 lastColumn(const Table &box, u32 a, u32 b, u32 c, u32 d, u32 k)
{
    return (box[b0(a)] & 0xFF000000) ^ (box[b1(b)] & 0x00FF0000) ^ (box[b2(c)] & 0x0000FF00) ^
           (box[b3(d)] & 0x000000FF) ^ k;
}

inline void encryptBlock(const u32 *rk, int Nr, const unsigned char *in, unsigned char *out)
{
    u32 s0 = load32(in) ^ rk[0];
    u32 s1 = load32(in + 4) ^ rk[1];
    u32 s2 = load32(in + 8) ^ rk[2];
    u32 s3 = load32(in + 12) ^ rk[3];
    u32 t0, t1, t2, t3;
    // Two rounds per pass; the last pass stops after one and the final round
    // follows. "<= 0" keeps a refused schedule (Nr 0) from running on.
    for (int r = Nr >> 1;;) {
        ENC_ROUND(t0, t1, t2, t3, s0, s1, s2, s3, rk + 4);
        rk += 8;
        if (--r <= 0)
            break;
        ENC_ROUND(s0, s1, s2, s3, t0, t1, t2, t3, rk);
    }
    store32(out, lastColumn(kTe4, t0, t1, t2, t3, rk[0]));
    store32(out + 4, lastColumn(kTe4, t1, t2, t3, t0, rk[1]));
    store32(out + 8, lastColumn(kTe4, t2, t3, t0, t1, rk[2]));
    store32(out + 12, lastColumn(kTe4, t3, t0, t1, t2, rk[3]));
}

inline void decryptBlock(const u32 *rk, int Nr, const unsigned char *in, unsigned char *out)
{
    u32 s0 = load32(in) ^ rk[0];
    u32 s1 = load32(in + 4) ^ rk[1];
    u32 s2 = load32(in + 8) ^ rk[2];
    u32 s3 = load32(in + 12) ^ rk[3];
    u32 t0, t1, t2, t3;
    for (int r = Nr >> 1;;) {
        DEC_ROUND(t0, t1, t2, t3, s0, s1, s2, s3, rk + 4);
        rk += 8;
        if (--r <= 0)
            break;
        DEC_ROUND(s0, s1, s2, s3, t0, t1, t2, t3, rk);
    }
    store32(out, lastColumn(kTd4, t0, t3, t2, t1, rk[0]));
    store32(out + 4, lastColumn(kTd4, t1, t0, t3, t2, rk[1]));
    store32(out + 8, lastColumn(kTd4, t2, t1, t0, t3, rk[2]));
    store32(out + 12, lastColumn(kTd4, t3, t2, t1, t0, rk[3]));
}

// The instructions take the schedules the tables use, for the three standard
// round counts; any other Nr keeps the table code's result.
inline bool instructionsFor(int Nr) { return (Nr == 10 || Nr == 12 || Nr == 14) && AesInstructionsInUse(); }

template <bool kDecrypt>
void cipherBlocks(const u32 *rk, int Nr, const unsigned char *in, unsigned char *out, std::size_t n)
{
    if (instructionsFor(Nr)) {
        if constexpr (kDecrypt)
            aesni::DecryptBlocks(rk, Nr, in, out, n);
        else
            aesni::EncryptBlocks(rk, Nr, in, out, n);
        return;
    }
    for (std::size_t b = 0; b < n; ++b) {
        if constexpr (kDecrypt)
            decryptBlock(rk, Nr, in + 16 * b, out + 16 * b);
        else
            encryptBlock(rk, Nr, in + 16 * b, out + 16 * b);
    }
}

// The buffer functions: AES-128 ECB over whole blocks, the last one filled up
// with zero bytes, from a 32-byte key buffer of which the first 16 bytes count.
template <bool kDecrypt>
char *cipherBuffer(const char *pKey, unsigned int uiKeyLen, const char *pData, unsigned int &uiLen)
{
    const std::size_t n = uiLen;
    const std::size_t padded = codec_sizes::Padded(n);
    if (padded > UINT_MAX)
        throw std::bad_array_new_length();

    unsigned char key[32] = {};
    // The key buffer holds 32 bytes; a longer key is cut there, never copied past it.
    if (uiKeyLen)
        std::memcpy(key, pKey, std::min<std::size_t>(uiKeyLen, sizeof key));
    u32 rk[60];
    const int Nr = kDecrypt ? keySetupDec(rk, key, 128) : keySetupEnc(rk, key, 128);

    // Every byte below padded is written by a block, so only the terminator
    // needs setting.
    char *result = new char[padded + 1];
    auto *in = reinterpret_cast<const unsigned char *>(pData);
    auto *out = reinterpret_cast<unsigned char *>(result);
    const std::size_t whole = n / 16;
    cipherBlocks<kDecrypt>(rk, Nr, in, out, whole);
    if (const std::size_t k = 16 * whole; k < n) {
        unsigned char last[16] = {};
        std::memcpy(last, in + k, n - k);
        cipherBlocks<kDecrypt>(rk, Nr, last, out + k, 1);
    }
    result[padded] = 0;
    uiLen = unsigned(padded);
    return result;
}

} // namespace

extern "C" {

int rijndaelKeySetupEnc(unsigned int *rk, const unsigned char *cipherKey, int keyBits) noexcept
{
    static_assert(sizeof(unsigned int) == sizeof(u32));
    return keySetupEnc(reinterpret_cast<u32 *>(rk), cipherKey, keyBits);
}

int rijndaelKeySetupDec(unsigned int *rk, const unsigned char *cipherKey, int keyBits) noexcept
{
    return keySetupDec(reinterpret_cast<u32 *>(rk), cipherKey, keyBits);
}

void rijndaelEncrypt(const unsigned int *rk, int Nr, const unsigned char *pt, unsigned char *ct) noexcept
{
    const auto *schedule = reinterpret_cast<const u32 *>(rk);
    if (instructionsFor(Nr))
        aesni::Encrypt(schedule, Nr, pt, ct);
    else
        encryptBlock(schedule, Nr, pt, ct);
}

void rijndaelDecrypt(const unsigned int *rk, int Nr, const unsigned char *ct, unsigned char *pt) noexcept
{
    const auto *schedule = reinterpret_cast<const u32 *>(rk);
    if (instructionsFor(Nr))
        aesni::Decrypt(schedule, Nr, ct, pt);
    else
        decryptBlock(schedule, Nr, ct, pt);
}

char *EncryptBuffer(char *pKey, const unsigned int uiKeyLen, const char *pData, unsigned int &uiLen)
{
    return cipherBuffer<false>(pKey, uiKeyLen, pData, uiLen);
}

char *DecryptBuffer(char *pKey, const unsigned int uiKeyLen, const char *pData, unsigned int &uiLen)
{
    return cipherBuffer<true>(pKey, uiKeyLen, pData, uiLen);
}

} // extern "C"
