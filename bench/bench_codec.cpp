// Throughput of the codec and the cipher, each beside a reference measured in
// the same run: OpenSSL's AES-128-ECB with and without AES-NI (the cipher's
// two paths), the raw block loop, a plain snprintf/sscanf loop and xxd.
//
// Times are CPU time of the measuring thread (of the child for xxd): the
// machine is shared, and wall time would count other people's work.
#include "harness.h"

#include "codec/RijndaelNi.h"
#include "codec/Rijndael_alg_fst.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The process environment, handed on unchanged to each program that runProcess starts through
// posix_spawnp.
extern char **environ;

// Array new of the whole program, with an optional recycling of the last
// large block freed: the codec's results are fresh buffers, and a fresh
// buffer of 128 MiB costs tens of milliseconds of page faults on first touch.
// Recycling shows the conversion itself, as a warm heap would see it.
namespace {
// Set only around the warm loop of benchHex. While it is false, new[] always calls malloc and
// delete[] always frees, so no block is held back.
bool gRecycle = false;
// Sits just before each block that new[] returns and records the size that was asked for. Two
// words keep the caller's block 16 bytes past malloc's pointer on a 64-bit target.
struct BlockHeader {
    std::size_t size;
    std::size_t pad;
};
// The caller's pointer (past its header) of the one large block held back for reuse. gSpareSize is
// that block's recorded size. At most one block is held at a time.
void *gSpare = nullptr;
std::size_t gSpareSize = 0;
// Blocks under 1 MiB are always freed at once, so small allocations never displace the held block.
constexpr std::size_t kLarge = 1 << 20;
} // namespace

// A reused block keeps its old header, so it can be larger than `size`. When it is freed again it
// still counts as large. In the warm hex loop, freeing the 128 MiB text makes it the spare; the
// next encode takes it. Freeing the 64 MiB decoded buffer then makes that the spare for the next
// decode.
void *operator new[](std::size_t size)
{
    if (gRecycle && gSpare && gSpareSize >= size) {
        void *p = gSpare;
        gSpare = nullptr;
        return p;
    }
    // The header goes in front, and the caller gets the address just past it, which is what
    // delete[] steps back from.
    auto *h = static_cast<BlockHeader *>(std::malloc(sizeof(BlockHeader) + size));
    if (!h)
        throw std::bad_alloc();
    h->size = size;
    return h + 1;
}

// Every pointer reaching here must have come from the new[] above, because the header is read at p
// - 1.
void operator delete[](void *p) noexcept
{
    if (!p)
        return;
    auto *h = static_cast<BlockHeader *>(p) - 1;
    // A newer large block replaces the held one. The older one is freed through its own header.
    if (gRecycle && h->size >= kLarge) {
        if (gSpare)
            std::free(static_cast<BlockHeader *>(gSpare) - 1);
        gSpare = p;
        gSpareSize = h->size;
        return;
    }
    std::free(h);
}

// The sized form ignores the size, so the header alone decides.
void operator delete[](void *p, std::size_t) noexcept { operator delete[](p); }

namespace {

// Clears the AES-NI bit (and PCLMULQDQ) of OpenSSL's capability vector.
constexpr const char *kNoAesNi = "~0x200000200000000";
// The same and SSSE3, which also turns off OpenSSL's vector-permute AES and
// leaves its table-driven assembly.
constexpr const char *kTablesOnly = "~0x200020200000000";
// The first argument that makes this program run opensslOnly in place of the benchmarks.
constexpr const char *kOpensslOnly = "--openssl-only";
// Nothing cleared: OpenSSL on AES-NI, the reference for the cipher's own.
constexpr const char *kAllOfIt = "~0x0";
// The first argument that makes this program run benchInstructions.
constexpr const char *kInstructions = "--instructions";

// Storing a byte of each result here keeps the compiler from dropping a buffer call whose output
// is otherwise unused.
volatile unsigned char gSink;

using bench::Best;
using bench::MBPerSecond;
using bench::PrintRatio;
using bench::ThreadCpuSecondsOf;

// Each draw fills 8 bytes; the last draw copies only what is left. With n = 20 there are three
// draws, and the third copies 4 bytes. A fixed seed gives the same bytes in parent and child, so
// their plaintext and key agree.
std::vector<unsigned char> randomBytes(std::size_t n, unsigned seed)
{
    std::vector<unsigned char> bytes(n);
    std::mt19937_64 rng(seed);
    for (std::size_t i = 0; i < n; i += 8) {
        const auto v = rng();
        std::memcpy(bytes.data() + i, &v, std::min<std::size_t>(8, n - i));
    }
    return bytes;
}

// A multiple of 16, so ECB with padding off consumes the whole buffer in one update with no
// partial block.
constexpr std::size_t kCipherBytes = 1 << 20;
// Odd, so the median that printMedianRatio takes at index size/2 (here 20) is the middle run.
constexpr int kCipherRuns = 41;

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Padding is off, so each update writes exactly its input length and no final call is needed. ECB
// carries no chaining state, so the same context can be reused for every run.
Ctx opensslContext(const unsigned char *key, bool encrypt)
{
    Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    return ctx;
}

// The CPU time of one update over the whole 1 MiB. The byte count written is not checked.
double opensslSeconds(EVP_CIPHER_CTX *ctx, const unsigned char *in, unsigned char *out)
{
    return ThreadCpuSecondsOf([&] {
        int written = 0;
        EVP_CipherUpdate(ctx, out, &written, in, int(kCipherBytes));
    });
}

// The command that starts this program again in `mode` under OpenSSL's
// capability mask `cap`, which OpenSSL reads when it is loaded; "" when the
// program cannot find itself.
std::string selfCommand(const char *cap, const char *mode)
{
    // readlink writes no terminating NUL. The zeroed buffer and the size - 1 limit leave one in
    // place. The mask and the path are single-quoted because popen and system hand the line to a
    // shell.
    char self[4096] = {};
    const ssize_t selfLen = readlink("/proc/self/exe", self, sizeof self - 1);
    if (selfLen <= 0)
        return {};
    return std::string("OPENSSL_ia32cap='") + cap + "' '" + self + "' " + mode;
}

// Child mode: OpenSSL's figures alone, under whatever mask the parent set.
int opensslOnly()
{
    // The same seeds as benchCipher, so the child encrypts the same bytes under the same key.
    const auto plain = randomBytes(kCipherBytes, 1);
    const auto key = randomBytes(16, 2);
    std::vector<unsigned char> out(kCipherBytes);
    Ctx enc = opensslContext(key.data(), true), dec = opensslContext(key.data(), false);
    Best tEnc, tDec;
    for (int i = 0; i < kCipherRuns; ++i) {
        tEnc.Add(opensslSeconds(enc.get(), plain.data(), out.data()));
        tDec.Add(opensslSeconds(dec.get(), plain.data(), out.data()));
    }
    // Encryption then decryption in MB/s on one line, the form benchCipher reads back with fscanf.
    std::printf("%f %f\n", MBPerSecond(kCipherBytes, tEnc.Value()), MBPerSecond(kCipherBytes, tDec.Value()));
    return 0;
}

// Runs under the mask main set and forces the cipher's tables throughout. The steps are: warm-up,
// encrypt runs, check, decrypt runs, check, the tables-only child, then the buffer calls. Tables
// are released before the instructions child starts. Returns 1 on any mismatch or when that child
// fails.
int benchCipher()
{
    const auto plain = randomBytes(kCipherBytes, 1);
    const auto key = randomBytes(16, 2);
    std::vector<unsigned char> ours(kCipherBytes), theirs(kCipherBytes);

    std::printf("AES-128 on a %zu KiB buffer, the table code, best of %d; %s, OPENSSL_ia32cap=%s\n",
                kCipherBytes >> 10, kCipherRuns, OpenSSL_version(OPENSSL_VERSION), std::getenv("OPENSSL_ia32cap"));
    ForceAesTables(true);

    // 60 words is room for the largest key schedule; a 128-bit key uses less. The round count
    // returned by the encryption setup serves decryption too.
    unsigned int rkEnc[60], rkDec[60];
    const int Nr = rijndaelKeySetupEnc(rkEnc, key.data(), 128);
    rijndaelKeySetupDec(rkDec, key.data(), 128);
    Ctx enc = opensslContext(key.data(), true), dec = opensslContext(key.data(), false);

    auto blockLoop = [&](bool encrypt, const unsigned char *in, unsigned char *out) {
        return ThreadCpuSecondsOf([&] {
            for (std::size_t k = 0; k < kCipherBytes; k += 16) {
                if (encrypt)
                    rijndaelEncrypt(rkEnc, Nr, in + k, out + k);
                else
                    rijndaelDecrypt(rkDec, Nr, in + k, out + k);
            }
        });
    };
    // The result is owned by unique_ptr<char[]>, so it is freed inside the timed call through the
    // delete[] above; gRecycle is false here. Only the last byte is kept.
    auto bufferCall = [&](bool encrypt, const unsigned char *in) {
        return ThreadCpuSecondsOf([&] {
            unsigned int len = kCipherBytes;
            char *k = reinterpret_cast<char *>(const_cast<unsigned char *>(key.data()));
            const char *data = reinterpret_cast<const char *>(in);
            std::unique_ptr<char[]> out(encrypt ? EncryptBuffer(k, 16, data, len) : DecryptBuffer(k, 16, data, len));
            gSink = static_cast<unsigned char>(out[len - 1]);
        });
    };

    // Each pair is interleaved so that both see the same state of the machine,
    // after a warm-up that brings the tables into the caches and the clock up.
    for (int i = 0; i < 5; ++i) {
        blockLoop(true, plain.data(), ours.data());
        opensslSeconds(enc.get(), plain.data(), theirs.data());
    }
    Best tEnc, tSslEnc, tDec, tSslDec;
    for (int i = 0; i < kCipherRuns; ++i) {
        tEnc.Add(blockLoop(true, plain.data(), ours.data()));
        tSslEnc.Add(opensslSeconds(enc.get(), plain.data(), theirs.data()));
    }
    // Compares the outputs of the last encryption run of each side.
    if (ours != theirs) {
        std::printf("  MISMATCH: encryption differs from OpenSSL\n");
        return 1;
    }
    // Kept apart because the decryption loop overwrites ours.
    const auto cipherText = ours;
    for (int i = 0; i < kCipherRuns; ++i) {
        tDec.Add(blockLoop(false, cipherText.data(), ours.data()));
        tSslDec.Add(opensslSeconds(dec.get(), cipherText.data(), theirs.data()));
    }
    // Decryption must agree with OpenSSL and also give back the original plaintext.
    if (ours != theirs || ours != plain) {
        std::printf("  MISMATCH: decryption differs from OpenSSL\n");
        return 1;
    }
    // Table-driven code cannot reach AES-NI speed; this would mean the mask failed.
    if (MBPerSecond(kCipherBytes, tSslEnc.Value()) > 1500)
        std::printf("  OpenSSL still uses AES-NI: the comparison below does not hold\n");
    const double blockEncMBs = MBPerSecond(kCipherBytes, tEnc.Value());
    const double blockDecMBs = MBPerSecond(kCipherBytes, tDec.Value());
    PrintRatio("rijndaelEncrypt block loop", blockEncMBs, "OpenSSL ECB enc (SSSE3 vpaes)",
               MBPerSecond(kCipherBytes, tSslEnc.Value()), "goal ratio >= 1.0");
    PrintRatio("rijndaelDecrypt block loop", blockDecMBs, "OpenSSL ECB dec (SSSE3 vpaes)",
               MBPerSecond(kCipherBytes, tSslDec.Value()), "goal ratio >= 1.0");

    // OpenSSL's own table-driven code, in a child started with SSSE3 masked too.
    const std::string command = selfCommand(kTablesOnly, kOpensslOnly);
    // The tables-only figures print only when the child was started, both numbers parsed and the
    // child exited with 0. Otherwise this part is skipped without a message.
    if (FILE *child = command.empty() ? nullptr : popen(command.c_str(), "r")) {
        double tableEnc = 0, tableDec = 0;
        const bool read = std::fscanf(child, "%lf %lf", &tableEnc, &tableDec) == 2;
        if (pclose(child) == 0 && read) {
            PrintRatio("rijndaelEncrypt block loop", blockEncMBs, "OpenSSL ECB enc (tables)", tableEnc);
            PrintRatio("rijndaelDecrypt block loop", blockDecMBs, "OpenSSL ECB dec (tables)", tableDec);
        }
    }

    // New accumulators, so the block loop is compared with the buffer calls made in the same
    // rounds, not with the earlier runs.
    Best tBuf, tBufDec, tEnc2, tDec2;
    for (int i = 0; i < kCipherRuns; ++i) {
        tBuf.Add(bufferCall(true, plain.data()));
        tEnc2.Add(blockLoop(true, plain.data(), ours.data()));
        tBufDec.Add(bufferCall(false, cipherText.data()));
        tDec2.Add(blockLoop(false, cipherText.data(), ours.data()));
    }
    PrintRatio("EncryptBuffer 1 MiB", MBPerSecond(kCipherBytes, tBuf.Value()), "raw block loop",
               MBPerSecond(kCipherBytes, tEnc2.Value()), "goal ratio >= 0.90");
    PrintRatio("DecryptBuffer 1 MiB", MBPerSecond(kCipherBytes, tBufDec.Value()), "raw block loop",
               MBPerSecond(kCipherBytes, tDec2.Value()), "goal ratio >= 0.90");
    ForceAesTables(false);

    // The instructions, against OpenSSL on them, in a child that masks nothing.
    std::fflush(stdout);
    const std::string instructions = selfCommand(kAllOfIt, kInstructions);
    // stdout was flushed first so the parent's lines come before the child's. The result is 0 only
    // when the child started and exited with 0, and 1 when the path was not found.
    return instructions.empty() ? 1 : std::system(instructions.c_str()) == 0 ? 0 : 1;
}

// The median of the runs with their range, and the ratio of the medians.
void printMedianRatio(const char *what, const std::vector<double> &ourSeconds, const char *refName,
                      const std::vector<double> &refSeconds, const char *goal = "")
{
    // Converts times to MB/s, then sorts ascending, so front() is the slowest run and back() the
    // fastest.
    auto mbs = [](const std::vector<double> &seconds) {
        std::vector<double> figures;
        for (double t : seconds)
            figures.push_back(MBPerSecond(kCipherBytes, t));
        std::sort(figures.begin(), figures.end());
        return figures;
    };
    const auto ours = mbs(ourSeconds), ref = mbs(refSeconds);
    // With 41 runs this is element 20. With the 5 table runs it is element 2.
    const double oursMedian = ours[ours.size() / 2], refMedian = ref[ref.size() / 2];
    std::printf("  %-34s %7.0f MB/s (%5.0f-%5.0f)   %-30s %7.0f MB/s (%5.0f-%5.0f)   ratio %5.2f  %s\n", what,
                oursMedian, ours.front(), ours.back(), refName, refMedian, ref.front(), ref.back(),
                oursMedian / refMedian, goal);
}

// Child mode: the AES instructions beside OpenSSL's AES-NI code, interleaved
// run by run; medians of the runs with their range.
int benchInstructions()
{
    std::printf("AES-128 on a %zu KiB buffer with AES-NI, median (range) of %d runs; OPENSSL_ia32cap=%s\n",
                kCipherBytes >> 10, kCipherRuns, std::getenv("OPENSSL_ia32cap"));
    // Returns 0, not a failure, so the parent's exit status is unaffected on such a processor.
    if (!AesInstructionsInUse()) {
        std::printf("  this processor has no AES instructions: nothing to measure\n");
        return 0;
    }
    const auto plain = randomBytes(kCipherBytes, 1);
    const auto key = randomBytes(16, 2);
    std::vector<unsigned char> ours(kCipherBytes), theirs(kCipherBytes);
    unsigned int rkEnc[60], rkDec[60];
    const int Nr = rijndaelKeySetupEnc(rkEnc, key.data(), 128);
    rijndaelKeySetupDec(rkDec, key.data(), 128);
    Ctx enc = opensslContext(key.data(), true), dec = opensslContext(key.data(), false);
    // The buffer functions take a non-const char key, so the key's bytes are cast for them.
    char *k = reinterpret_cast<char *>(const_cast<unsigned char *>(key.data()));

    auto blockLoop = [&](bool encrypt, const unsigned char *in, unsigned char *out) {
        return ThreadCpuSecondsOf([&] {
            for (std::size_t b = 0; b < kCipherBytes; b += 16) {
                if (encrypt)
                    rijndaelEncrypt(rkEnc, Nr, in + b, out + b);
                else
                    rijndaelDecrypt(rkDec, Nr, in + b, out + b);
            }
        });
    };
    // Holds the last buffer result for the checks after the loops. It is reset before the clock
    // starts, so freeing the previous output is never timed.
    std::unique_ptr<char[]> result;
    auto bufferCall = [&](bool encrypt, const unsigned char *in) {
        result.reset();
        return ThreadCpuSecondsOf([&] {
            unsigned int len = kCipherBytes;
            const char *data = reinterpret_cast<const char *>(in);
            result.reset(encrypt ? EncryptBuffer(k, 16, data, len) : DecryptBuffer(k, 16, data, len));
        });
    };
    // Tables are forced only for the call being timed and released right after, so the other runs
    // keep the instructions.
    auto tablesBuffer = [&](const unsigned char *in) {
        ForceAesTables(true);
        const double t = bufferCall(true, in);
        ForceAesTables(false);
        return t;
    };

    for (int i = 0; i < 5; ++i) {
        bufferCall(true, plain.data());
        opensslSeconds(enc.get(), plain.data(), theirs.data());
    }
    std::vector<double> tBlockEnc, tBlockDec, tBufEnc, tBufDec, tSslEnc, tSslDec, tTables;
    for (int i = 0; i < kCipherRuns; ++i) {
        tBufEnc.push_back(bufferCall(true, plain.data()));
        tSslEnc.push_back(opensslSeconds(enc.get(), plain.data(), theirs.data()));
        tBlockEnc.push_back(blockLoop(true, plain.data(), ours.data()));
    }
    // `result` is the last EncryptBuffer output; it must equal OpenSSL's cipher text too.
    if (ours != theirs || std::memcmp(result.get(), theirs.data(), kCipherBytes) != 0) {
        std::printf("  MISMATCH: encryption differs from OpenSSL\n");
        return 1;
    }
    // Copied because theirs is overwritten by the decryption runs that follow.
    const auto cipherText = theirs;
    for (int i = 0; i < kCipherRuns; ++i) {
        tBufDec.push_back(bufferCall(false, cipherText.data()));
        tSslDec.push_back(opensslSeconds(dec.get(), cipherText.data(), theirs.data()));
        tBlockDec.push_back(blockLoop(false, cipherText.data(), ours.data()));
    }
    // All three paths must restore the original plaintext.
    if (ours != plain || theirs != plain || std::memcmp(result.get(), plain.data(), kCipherBytes) != 0) {
        std::printf("  MISMATCH: decryption differs from OpenSSL\n");
        return 1;
    }
    // Only 5 runs, interleaved with nothing.
    for (int i = 0; i < 5; ++i)
        tTables.push_back(tablesBuffer(plain.data()));
    printMedianRatio("EncryptBuffer 1 MiB", tBufEnc, "OpenSSL ECB enc (AES-NI)", tSslEnc, "goal >= 5000 MB/s");
    printMedianRatio("DecryptBuffer 1 MiB", tBufDec, "OpenSSL ECB dec (AES-NI)", tSslDec);
    printMedianRatio("rijndaelEncrypt block loop", tBlockEnc, "OpenSSL ECB enc (AES-NI)", tSslEnc);
    printMedianRatio("rijndaelDecrypt block loop", tBlockDec, "OpenSSL ECB dec (AES-NI)", tSslDec);
    printMedianRatio("EncryptBuffer 1 MiB", tBufEnc, "the same on the tables", tTables);
    return 0;
}

// Runs a program with stdin and stdout redirected to files; returns the
// child's CPU time, or -1 when it failed.
double runProcess(const std::vector<std::string> &args, const std::string &in, const std::string &out)
{
    // In the child, fd 0 is opened on `in` and fd 1 on `out`, the latter created or truncated with
    // mode 0600.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // If the spawn fails, wait4 is never called. The initial -1 is not a normal exit to WIFEXITED,
    // so the function returns -1.
    int status = -1;
    rusage usage{};
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
        wait4(pid, &status, 0, &usage);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    // The child's own CPU time, taken from the usage wait4 filled in.
    return bench::CpuSeconds(usage);
}

// True only when the file opened and all n bytes were written.
bool writeFile(const std::string &path, const void *data, std::size_t n)
{
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "wb"), std::fclose);
    return f && std::fwrite(data, 1, n, f.get()) == n;
}

// Empty when the file cannot be opened. Otherwise reads in 64 KiB pieces until fread returns 0.
std::vector<unsigned char> readFile(const std::string &path)
{
    std::vector<unsigned char> bytes;
    std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f)
        return bytes;
    unsigned char chunk[65536];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f.get())) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    return bytes;
}

int benchHex()
{
    // 64 MiB of binary, so the hex text is 128 MiB.
    constexpr std::size_t kBytes = 64u << 20;
    constexpr int kRuns = 5;
    const auto bytes = randomBytes(kBytes, 3);
    const char *data = reinterpret_cast<const char *>(bytes.data());
    std::printf("Hex text of %zu MiB of binary, best of %d; MB/s of binary\n", kBytes >> 20, kRuns);

    // In the fresh loop reset runs inside the timed call, so each run also frees the previous
    // result after allocating the new one.
    std::unique_ptr<char[]> text, decoded;
    auto encode = [&] {
        return ThreadCpuSecondsOf([&] {
            unsigned int len = kBytes;
            text.reset(EncryptedBufferToHexText(data, len));
        });
    };
    auto decode = [&] {
        return ThreadCpuSecondsOf([&] {
            // Two hex characters per byte.
            unsigned int len = 2 * kBytes;
            decoded.reset(HexTextToEncryptedBuffer(text.get(), len));
        });
    };
    Best tEncodeFresh, tDecodeFresh, tEncodeWarm, tDecodeWarm;
    for (int i = 0; i < kRuns; ++i) {
        tEncodeFresh.Add(encode());
        tDecodeFresh.Add(decode());
    }
    // Warm: each call gets the block that its previous result lived in,
    // released before the clock starts.
    gRecycle = true;
    for (int i = 0; i < kRuns; ++i) {
        text.reset();
        tEncodeWarm.Add(encode());
        decoded.reset();
        tDecodeWarm.Add(decode());
    }
    gRecycle = false;
    // Checks the output of the last warm decode against the original bytes.
    if (std::memcmp(decoded.get(), data, kBytes) != 0) {
        std::printf("  MISMATCH: hex round trip\n");
        return 1;
    }

    // The plain loops, once each: they take seconds.
    std::unique_ptr<char[]> plainText(new char[2 * kBytes + 1]);
    const double tSnprintf = ThreadCpuSecondsOf([&] {
        for (std::size_t i = 0; i < kBytes; ++i)
            std::snprintf(plainText.get() + 2 * i, 3, "%02X", bytes[i]);
    });
    std::unique_ptr<unsigned char[]> plainBytes(new unsigned char[kBytes]);
    const double tSscanf = ThreadCpuSecondsOf([&] {
        // The third byte stays NUL, so sscanf sees exactly two characters.
        char pair[3] = {};
        for (std::size_t i = 0; i < kBytes; ++i) {
            std::memcpy(pair, text.get() + 2 * i, 2);
            std::sscanf(pair, "%2hhx", &plainBytes[i]);
        }
    });
    // This holds only if the codec's text is the same uppercase digits with no separators.
    if (std::memcmp(plainText.get(), text.get(), 2 * kBytes) != 0 ||
        std::memcmp(plainBytes.get(), data, kBytes) != 0) {
        std::printf("  MISMATCH: plain loops\n");
        return 1;
    }

    // mkdtemp replaces the X's in place, so the template must be a writable array.
    char dir[] = "/tmp/bench_codec.XXXXXX";
    if (!mkdtemp(dir)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string binPath = std::string(dir) + "/data.bin", hexPath = std::string(dir) + "/data.hex",
                      outPath = std::string(dir) + "/out";
    // The hex file is written only if the binary one was.
    const bool written = writeFile(binPath, data, kBytes) && writeFile(hexPath, text.get(), 2 * kBytes);
    const double tXxd = written ? runProcess({"xxd", "-p"}, binPath, outPath) : -1;
    const double tXxdR = written ? runProcess({"xxd", "-r", "-p"}, hexPath, outPath) : -1;
    // Both xxd runs write to outPath, and the second truncates it, so this reads back the decoded
    // bytes.
    const bool xxdAgrees = tXxdR > 0 && readFile(outPath) == bytes;
    // Every file is removed whether or not xxd ran.
    std::remove(binPath.c_str());
    std::remove(hexPath.c_str());
    std::remove(outPath.c_str());
    rmdir(dir);

    const double encodeWarm = MBPerSecond(kBytes, tEncodeWarm.Value());
    const double decodeWarm = MBPerSecond(kBytes, tDecodeWarm.Value());
    const double encodeFresh = MBPerSecond(kBytes, tEncodeFresh.Value());
    const double decodeFresh = MBPerSecond(kBytes, tDecodeFresh.Value());
    PrintRatio("EncryptedBufferToHexText, warm memory", encodeWarm, "snprintf(\"%02X\") loop",
               MBPerSecond(kBytes, tSnprintf), "goal >= 2000 MB/s");
    PrintRatio("HexTextToEncryptedBuffer, warm memory", decodeWarm, "sscanf(\"%2hhx\") loop",
               MBPerSecond(kBytes, tSscanf), "goal >= 1200 MB/s");
    if (tXxd > 0 && xxdAgrees) {
        PrintRatio("EncryptedBufferToHexText, warm memory", encodeWarm, "xxd -p", MBPerSecond(kBytes, tXxd));
        PrintRatio("HexTextToEncryptedBuffer, warm memory", decodeWarm, "xxd -r -p", MBPerSecond(kBytes, tXxdR));
    } else {
        std::printf("  xxd did not run or disagreed (Debian package xxd)\n");
    }
    // Below 1 means the first touch of fresh pages costs more than the conversion's own work.
    PrintRatio("EncryptedBufferToHexText, fresh memory", encodeFresh, "the same, warm memory", encodeWarm);
    PrintRatio("HexTextToEncryptedBuffer, fresh memory", decodeFresh, "the same, warm memory", decodeWarm);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Child modes are checked before the mask, so each child keeps the mask its command line set.
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == kOpensslOnly)
        return opensslOnly();
    if (mode == kInstructions)
        return benchInstructions();

    // OpenSSL reads its capability mask when the library is loaded, before
    // main: set it and start again.
    const char *cap = std::getenv("OPENSSL_ia32cap");
    // After execv the variable equals kNoAesNi, so the second start goes on past this test. Any
    // other mask the caller set is replaced. execv returns only on failure.
    if (!cap || std::strcmp(cap, kNoAesNi) != 0) {
        setenv("OPENSSL_ia32cap", kNoAesNi, 1);
        execv("/proc/self/exe", argv);
        std::perror("execv");
        return 1;
    }

    // An argument "aes" or "hex" runs only that half.
    int status = 0;
    // No argument runs both halves. Any other argument runs neither and returns 0.
    if (mode.empty() || mode == "aes")
        status |= benchCipher();
    if (mode.empty() || mode == "hex")
        status |= benchHex();
    return status;
}
