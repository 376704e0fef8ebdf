/*
 * Checks the hex codec and the AES cipher of the codec library against fixed expectations and
 * against OpenSSL. `EncryptedBufferToHexText`, `HexTextToEncryptedBuffer` and `Hex2Bytes` are
 * checked for round trips, for how each character is classified and for the exact text of each
 * thrown message. The `codec_sizes` sums are checked on 64-bit and 32-bit types, and the key setup
 * and block functions are checked against FIPS-197 and OpenSSL ECB. Every cipher row runs once per
 * path, with `PathOfRow` holding the path for that row. The C-style functions take the length by
 * reference, replace it with the result's length, and return a `new[]` array that callers free
 * with `delete[]`.
 */
#include "base/Exception.h"
#include "codec/BufferSizes.h"
#include "codec/HexText.h"
#include "codec/RijndaelNi.h"
#include "codec/Rijndael_alg_fst.h"

#include <QProcess>
#include <QSet>
#include <QtTest>

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <random>

namespace {

QByteArray fromHex(const char *hex) { return QByteArray::fromHex(hex); }

// AES-ECB of whole blocks by OpenSSL, the independent implementation.
QByteArray opensslEcb(const QByteArray &key, const QByteArray &data, bool encrypt)
{
    // A key of 16 or 24 bytes picks AES-128 or AES-192; any other size picks AES-256. Callers here
    // pass 16, 24 or 32 bytes.
    const EVP_CIPHER *cipher = key.size() == 16   ? EVP_aes_128_ecb()
                               : key.size() == 24 ? EVP_aes_192_ecb()
                                                  : EVP_aes_256_ecb();
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const auto *k = reinterpret_cast<const unsigned char *>(key.constData());
    if (!EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, nullptr, encrypt ? 1 : 0))
        return {};
    // Without padding, the output is exactly the input's length, so `data` must be whole blocks.
    // Empty data skips the update: 0 written equals size 0, which gives an empty array.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    QByteArray out(data.size(), '\0');
    int written = 0;
    if (!data.isEmpty()
        && !EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &written,
                             reinterpret_cast<const unsigned char *>(data.constData()), int(data.size())))
        return {};
    // Any failure, or fewer bytes written than given, returns an empty array, which fails the
    // comparison with a non-empty expected result.
    return written == data.size() ? out : QByteArray();
}

QByteArray randomBytes(std::mt19937 &rng, int n)
{
    // Each byte is the low 8 bits of one `mt19937` draw, so a given seed always gives the same
    // bytes.
    QByteArray bytes(n, '\0');
    for (auto &b : bytes)
        b = char(rng());
    return bytes;
}

// The message of the exception that the call throws, or "" when it returns.
template <typename Call> QString thrownMessage(Call call)
{
    // Only `Exception` is caught; other exception types pass on to the test framework.
    try {
        call();
    } catch (const Exception &error) {
        return QString::fromLatin1(error.what());
    }
    return {};
}

// Read as a C string, like what(): a zero character ends the message.
QString invalidDigitMessage(const std::string &text, int second)
{
    // Builds the expected digit-error message. `second` is the index of the pair's second
    // character. For "G1" and 1 it gives "[G : 1] ... iIdx: [1] uiLen [2] buffer [G1]".
    char message[512];
    std::snprintf(message, sizeof message,
                  "Invalid hex value [%c : %c] in [Hex2Bytes] iIdx: [%d] uiLen [%d] buffer [%s]", text[second - 1],
                  text[second], second, int(text.size()), text.c_str());
    return QString::fromLatin1(message);
}

// The cipher's two paths; every cipher test runs on each, with the same vectors.
struct CipherPath {
    const char *name;
    // True runs the cipher on its tables; false runs it on the AES instructions.
    bool tables;
};
constexpr CipherPath kCipherPaths[] = {{"tables", true}, {"AES-NI", false}};

// The path of a test row, for the rest of the test function.
class PathOfRow {
public:
    // The destructor calls `ForceAesTables(false)`, so the next row starts without tables forced.
    // Copying is deleted so the reset happens once.
    explicit PathOfRow(bool tables) { ForceAesTables(tables); }
    ~PathOfRow() { ForceAesTables(false); }
    PathOfRow(const PathOfRow &) = delete;
    PathOfRow &operator=(const PathOfRow &) = delete;
};

// Must come before other fetches: it skips AES-NI rows on processors without the instructions,
// checks that the chosen path is the one in use, and keeps the guard until the function ends.
#define USE_PATH_OF_ROW()                                                                                              \
    QFETCH(bool, tables);                                                                                              \
    if (!tables && !AesInstructionsAvailable())                                                                        \
        QSKIP("this processor has no AES instructions");                                                               \
    PathOfRow pathOfRow(tables);                                                                                       \
    QCOMPARE(AesInstructionsInUse(), !tables)

// These 13 names must be defined in both binaries, and must be exactly the shared library's
// defined dynamic symbols.
const char *const kExportedNames[] = {"EncryptedBufferToHexText", "HexTextToEncryptedBuffer",
                                      "rijndaelKeySetupEnc",      "rijndaelKeySetupDec",
                                      "rijndaelEncrypt",          "rijndaelDecrypt",
                                      "EncryptBuffer",            "DecryptBuffer",
                                      "WvHexToBytes",             "WvBytesToHex",
                                      "WvEncryptBuffer",          "WvDecryptBuffer",
                                      "WvFree"};

} // namespace

class TestRijndaelAlgFst : public QObject {
    Q_OBJECT

private slots:
    void encodeDecode_data();
    void encodeDecode();
    void allBytesRoundTrip();
    void everyCharacterClassified();
    void malformedText_data();
    void malformedText();
    void firstBadPairDecidesAtEveryPosition();
    void shortLengthArgumentStillFits();
    void unrepresentableLengthsRefused();
    void bufferSizeSums_data();
    void bufferSizeSums();

    void fips197_data();
    void fips197();
    void refusedKeyLength_data();
    void refusedKeyLength();
    void blocksAgreeWithOpenssl_data();
    void blocksAgreeWithOpenssl();
    void buffersAgreeWithOpenssl_data();
    void buffersAgreeWithOpenssl();
    void bufferEdges_data();
    void bufferEdges();

    void exportedNames_data();
    void exportedNames();
};

void TestRijndaelAlgFst::encodeDecode_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("hex"); // as produced
    QTest::addColumn<QByteArray>("parsed"); // another spelling that parses to bytes

    QTest::newRow("empty") << QByteArray() << QByteArray("") << QByteArray("");
    QTest::newRow("no sign extension") << fromHex("00ab7f") << QByteArray("00AB7F") << QByteArray("00ab7F");
    QTest::newRow("ff") << fromHex("ff") << QByteArray("FF") << QByteArray("fF");
    QTest::newRow("mixed case") << fromHex("0a0b") << QByteArray("0A0B") << QByteArray("0a0B");
    QTest::newRow("zeros inside") << fromHex("00ff00") << QByteArray("00FF00") << QByteArray("00ff00");
    // Longer than one run of eight pairs, and not a multiple of it.
    QTest::newRow("19 bytes") << QByteArray("Hello, wire vane!\r\n")
                              << QByteArray("48656C6C6F2C20776972652076616E65210D0A")
                              << QByteArray("48656c6c6f2c20776972652076616e65210d0a");
}

void TestRijndaelAlgFst::encodeDecode()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, hex);
    QFETCH(QByteArray, parsed);

    // `len` goes in as the byte count and comes back as the text length. The result carries a zero
    // at `len`, hence the `+1`.
    unsigned int len = unsigned(bytes.size());
    std::unique_ptr<char[]> text(EncryptedBufferToHexText(bytes.constData(), len));
    QCOMPARE(len, unsigned(hex.size()));
    QCOMPARE(QByteArray(text.get(), int(len) + 1), hex + '\0');

    for (const QByteArray &input : {hex, parsed}) {
        // The result holds entry length + 1 bytes: the bytes, then zeros.
        len = unsigned(input.size());
        std::unique_ptr<char[]> decoded(HexTextToEncryptedBuffer(input.constData(), len));
        // `len` becomes the decoded byte count; the rest of the `input.size() + 1` bytes must be
        // zero.
        QCOMPARE(len, unsigned(bytes.size()));
        QCOMPARE(QByteArray(decoded.get(), input.size() + 1), bytes + QByteArray(input.size() + 1 - bytes.size(), '\0'));

        std::string copy(input.constData());
        // Prefilled with 0x55, so a byte `Hex2Bytes` left unwritten would show in the comparison.
        QByteArray out(bytes.size(), '\x55');
        QCOMPARE(Hex2Bytes(copy, out.data()), std::size_t(bytes.size()));
        QCOMPARE(out, bytes);
    }
}

void TestRijndaelAlgFst::allBytesRoundTrip()
{
    // Every byte value, in an order that puts each at every position of a run.
    QByteArray bytes;
    // 37 is odd, so `i*37` mod 256 gives each value once per 256 positions. Adding `i/256` moves
    // each value by one place in each of the 7 blocks. For example, i=1 gives 37 and i=257 gives
    // 38.
    for (int i = 0; i < 256 * 7; ++i)
        bytes.append(char((i * 37 + i / 256) & 0xFF));

    unsigned int len = unsigned(bytes.size());
    std::unique_ptr<char[]> text(EncryptedBufferToHexText(bytes.constData(), len));
    QCOMPARE(len, unsigned(2 * bytes.size()));
    QCOMPARE(QByteArray(text.get()), bytes.toHex().toUpper());

    // Every length around the encoder's runs, from every offset.
    for (int offset = 0; offset < 16; ++offset) {
        for (int length = 0; length <= 48; ++length) {
            // At most 15*97 + 48 = 1503, inside the 1792 bytes. Length 0 checks that the result is
            // a lone zero.
            const char *start = bytes.constData() + offset * 97;
            unsigned int partLen = unsigned(length);
            std::unique_ptr<char[]> partText(EncryptedBufferToHexText(start, partLen));
            QCOMPARE(QByteArray(partText.get(), int(partLen) + 1),
                     QByteArray(start, length).toHex().toUpper() + '\0');
        }
    }

    std::unique_ptr<char[]> back(HexTextToEncryptedBuffer(text.get(), len));
    QCOMPARE(len, unsigned(bytes.size()));
    QCOMPARE(QByteArray(back.get(), bytes.size()), bytes);

    const QByteArray lower = bytes.toHex();
    len = unsigned(lower.size());
    back.reset(HexTextToEncryptedBuffer(lower.constData(), len));
    // Lower-case digits decode to the same bytes.
    QCOMPARE(QByteArray(back.get(), int(len)), bytes);
}

void TestRijndaelAlgFst::everyCharacterClassified()
{
    for (int c = 0; c < 256; ++c) {
        const char ch = char(c);
        // The reference classification: 0-9, A-F and a-f give their value, and every other
        // character gives -1.
        int value = -1;
        if (c >= '0' && c <= '9')
            value = c - '0';
        else if (c >= 'A' && c <= 'F')
            value = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            value = c - 'a' + 10;

        // As the first and as the second character of a pair.
        for (const std::string &pair : {std::string{ch, '1'}, std::string{'1', ch}}) {
            char out = 0;
            const QString message = thrownMessage([&] { Hex2Bytes(pair, &out); });
            if (value < 0) {
                // A pair is two characters, so the bad pair is always the one ending at index 1.
                QVERIFY2(message == invalidDigitMessage(pair, 1), qPrintable(QString::number(c)));
            } else {
                QVERIFY2(message.isEmpty(), qPrintable(message));
                // With "1" first, the tested digit is low: 'a' gives 0x1A. With "1" second, the
                // tested digit is high: 'a' gives 0xA1. The pair "11" gives 0x11 either way.
                const int expected = pair[0] == '1' ? 0x10 + value : value * 16 + 1;
                QCOMPARE(int(static_cast<unsigned char>(out)), expected);
            }
        }
    }
}

void TestRijndaelAlgFst::malformedText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("message");

    // For an odd length, `iIdx` is the length itself.
    QTest::newRow("odd length") << QByteArray("ABC")
                                << "Invalid buffer size in [Hex2Bytes] iIdx: [3] uiLen [3] buffer [ABC]";
    // "41G" reports the odd length, not the bad 'G', so the length is checked before any digit.
    QTest::newRow("odd length before digit check")
        << QByteArray("41G") << "Invalid buffer size in [Hex2Bytes] iIdx: [3] uiLen [3] buffer [41G]";
    QTest::newRow("single char") << QByteArray("4")
                                 << "Invalid buffer size in [Hex2Bytes] iIdx: [1] uiLen [1] buffer [4]";
    QTest::newRow("bad first char") << QByteArray("G1")
                                    << "Invalid hex value [G : 1] in [Hex2Bytes] iIdx: [1] uiLen [2] buffer [G1]";
    QTest::newRow("bad pair before odd end")
        << QByteArray("G1A") << "Invalid hex value [G : 1] in [Hex2Bytes] iIdx: [1] uiLen [3] buffer [G1A]";
    QTest::newRow("lower-case g") << QByteArray("0g")
                                  << "Invalid hex value [0 : g] in [Hex2Bytes] iIdx: [1] uiLen [2] buffer [0g]";
    // "4142 43" pairs as 41, 42, " 4", so the bad pair ends at index 5.
    QTest::newRow("space") << QByteArray("4142 43")
                           << "Invalid hex value [  : 4] in [Hex2Bytes] iIdx: [5] uiLen [7] buffer [4142 43]";
    QTest::newRow("line break on pair boundary")
        << QByteArray("4142\r\n4344")
        << "Invalid hex value [\r : \n] in [Hex2Bytes] iIdx: [5] uiLen [10] buffer [4142\r\n4344]";
    // Pairs are taken from the start: "41", then "4\r", so the LF is never reached.
    QTest::newRow("line break inside a pair")
        << QByteArray("414\r\n24344")
        << "Invalid hex value [4 : \r] in [Hex2Bytes] iIdx: [3] uiLen [10] buffer [414\r\n24344]";
    QTest::newRow("first of two bad pairs")
        << QByteArray("00112233445566778899AABBCCDDEEFFxx0011zz")
        << "Invalid hex value [x : x] in [Hex2Bytes] iIdx: [33] uiLen [40] buffer "
           "[00112233445566778899AABBCCDDEEFFxx0011zz]";
}

void TestRijndaelAlgFst::malformedText()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, message);

    // The entry length differs from the text length by 3, so the checks below show that a throwing
    // call leaves `len` untouched and assigns no result.
    const unsigned int entry = unsigned(text.size()) + 3;
    unsigned int len = entry;
    char *result = nullptr;
    QCOMPARE(thrownMessage([&] { result = HexTextToEncryptedBuffer(text.constData(), len); }), message);
    QCOMPARE(len, entry);
    QVERIFY(result == nullptr);

    // `Hex2Bytes` on the same text must throw the same message, with a buffer of half the text's
    // length.
    QByteArray out(text.size() / 2, '\0');
    QCOMPARE(thrownMessage([&] { Hex2Bytes(text.toStdString(), out.data()); }), message);
}

void TestRijndaelAlgFst::firstBadPairDecidesAtEveryPosition()
{
    // One bad character at each place of a text that spans several runs of
    // pairs, with a second one further on that must not be reported.
    const std::string good = QByteArray(29, '\x5A').toHex().toUpper().toStdString();
    for (std::size_t pos = 0; pos < good.size(); ++pos) {
        std::string text = good;
        text[pos] = 'x';
        // The '#' lies two pairs further on, so it is never in the pair reported.
        if (pos + 4 < text.size())
            text[pos + 4] = '#';
        unsigned int len = unsigned(text.size());
        const QString message = thrownMessage([&] { delete[] HexTextToEncryptedBuffer(text.c_str(), len); });
        // `pos | 1` is the second index of the pair holding `pos`. For pos 6 or 7 it is 7, and
        // with pos 6 the pair reads "x : A".
        QCOMPARE(message, invalidDigitMessage(text, int(pos | 1)));
    }
}

void TestRijndaelAlgFst::shortLengthArgumentStillFits()
{
    // A length shorter than the text must not let the decoded bytes run past
    // the buffer (the sanitizer build checks the bounds).
    const QByteArray text("00112233445566778899AABBCCDDEEFF0011223344");
    // A `len` of 1 against 42 digits: all 21 bytes are still decoded with a trailing zero, and
    // `len` becomes 21.
    unsigned int len = 1;
    std::unique_ptr<char[]> bytes(HexTextToEncryptedBuffer(text.constData(), len));
    QCOMPARE(len, unsigned(text.size() / 2));
    QCOMPARE(QByteArray(bytes.get(), int(len) + 1), QByteArray::fromHex(text) + '\0');
}

void TestRijndaelAlgFst::unrepresentableLengthsRefused()
{
    // Results whose length an unsigned int cannot carry are refused before
    // any data is read, as the allocation of such a size would be.
    const char data[1] = {};
    // 0x80000000 bytes would need 2^32 hex characters, more than an `unsigned int` counts. The
    // call throws and leaves `len` as given.
    unsigned int len = 0x80000000u;
    QVERIFY_THROWS_EXCEPTION(std::bad_array_new_length, EncryptedBufferToHexText(data, len));
    QCOMPARE(len, 0x80000000u);

    char key[16] = {};
    for (auto *fn : {&EncryptBuffer, &DecryptBuffer}) {
        // 0xFFFFFFF1 rounds up to 2^32 when padded to 16, so both directions refuse it.
        len = 0xFFFFFFF1u;
        QVERIFY_THROWS_EXCEPTION(std::bad_array_new_length, fn(key, 16, data, len));
        QCOMPARE(len, 0xFFFFFFF1u);
    }
}

// The sums behind the result buffers, on this size_t and on a 32-bit one,
// where a length near UINT_MAX must be refused rather than wrap to a buffer
// smaller than the bytes written to it. -1: refused as out of memory.
void TestRijndaelAlgFst::bufferSizeSums_data()
{
    // The expected sizes follow max(`length`, `pairs`) + 1 for decoded buffers, and `length`
    // rounded up to 16 for padded ones.
    QTest::addColumn<bool>("padded");
    QTest::addColumn<quint64>("length");
    QTest::addColumn<quint64>("pairs");
    QTest::addColumn<qint64>("size64");
    QTest::addColumn<qint64>("size32");

    const quint64 max = UINT_MAX;
    QTest::newRow("decoded: length promised") << false << quint64(40) << quint64(3) << qint64(41) << qint64(41);
    QTest::newRow("decoded: text longer than length") << false << quint64(1) << quint64(21) << qint64(22) << qint64(22);
    // `max - 1` + 1 is `UINT_MAX`, the largest a 32-bit size holds. `max` would wrap to 0, so it
    // is refused.
    QTest::newRow("decoded: largest that fits") << false << max - 1 << quint64(1) << qint64(max) << qint64(max);
    QTest::newRow("decoded: UINT_MAX on a short text") << false << max << quint64(1) << qint64(max + 1) << qint64(-1);
    QTest::newRow("padded: empty") << true << quint64(0) << quint64(0) << qint64(0) << qint64(0);
    QTest::newRow("padded: one byte") << true << quint64(1) << quint64(0) << qint64(16) << qint64(16);
    QTest::newRow("padded: whole block") << true << quint64(32) << quint64(0) << qint64(32) << qint64(32);
    // 2^32 - 16 is already a multiple of 16. One more byte rounds up to 2^32.
    QTest::newRow("padded: largest that fits") << true << max - 15 << quint64(0) << qint64(max - 15) << qint64(max - 15);
    QTest::newRow("padded: past the last block") << true << max - 14 << quint64(0) << qint64(max + 1) << qint64(-1);
    QTest::newRow("padded: UINT_MAX") << true << max << quint64(0) << qint64(max + 1) << qint64(-1);
}

void TestRijndaelAlgFst::bufferSizeSums()
{
    QFETCH(bool, padded);
    QFETCH(quint64, length);
    QFETCH(quint64, pairs);
    QFETCH(qint64, size64);
    QFETCH(qint64, size32);

    QCOMPARE(qint64(padded ? codec_sizes::Padded<quint64>(length) : codec_sizes::DecodedBuffer<quint64>(length, pairs)),
             size64);
    if (size32 < 0) {
        QVERIFY_THROWS_EXCEPTION(std::bad_array_new_length, padded ? codec_sizes::Padded<quint32>(length)
                                                                   : codec_sizes::DecodedBuffer<quint32>(length, pairs));
    } else {
        QCOMPARE(qint64(padded ? codec_sizes::Padded<quint32>(length) : codec_sizes::DecodedBuffer<quint32>(length, pairs)),
                 size32);
    }
}

void TestRijndaelAlgFst::fips197_data()
{
    QTest::addColumn<bool>("tables");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<int>("rounds");
    QTest::addColumn<QByteArray>("cipherText");
    // The key of FIPS-197 Appendix A. Its schedule's last word is `lastWord`.
    QTest::addColumn<QByteArray>("keyExpansion"); // FIPS-197 Appendix A
    QTest::addColumn<unsigned>("lastWord");

    // FIPS-197 Appendix C: plaintext 00112233445566778899aabbccddeeff.
    for (const CipherPath &path : kCipherPaths) {
        QTest::addRow("C.1 AES-128, %s", path.name)
            << path.tables << fromHex("000102030405060708090a0b0c0d0e0f") << 10
            << fromHex("69c4e0d86a7b0430d8cdb78070b4c55a") << fromHex("2b7e151628aed2a6abf7158809cf4f3c")
            << 0xb6630ca6u;
        QTest::addRow("C.2 AES-192, %s", path.name)
            << path.tables << fromHex("000102030405060708090a0b0c0d0e0f1011121314151617") << 12
            << fromHex("dda97ca4864cdfe06eaf70a0ec0d7191")
            << fromHex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b") << 0x01002202u;
        QTest::addRow("C.3 AES-256, %s", path.name)
            << path.tables << fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f") << 14
            << fromHex("8ea2b7ca516745bfeafc49904b496089")
            << fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4") << 0x706c631eu;
    }
}

void TestRijndaelAlgFst::fips197()
{
    USE_PATH_OF_ROW();
    QFETCH(QByteArray, key);
    QFETCH(int, rounds);
    QFETCH(QByteArray, cipherText);
    QFETCH(QByteArray, keyExpansion);
    QFETCH(unsigned, lastWord);

    const QByteArray plainText = fromHex("00112233445566778899aabbccddeeff");
    const auto *k = reinterpret_cast<const unsigned char *>(key.constData());
    const int bits = int(key.size()) * 8;
    unsigned int rk[60];
    unsigned char out[16];

    // Key setup returns the round count: 10, 12 or 14 for 128, 192 or 256 bits.
    QCOMPARE(rijndaelKeySetupEnc(rk, k, bits), rounds);
    rijndaelEncrypt(rk, rounds, reinterpret_cast<const unsigned char *>(plainText.constData()), out);
    QCOMPARE(QByteArray(reinterpret_cast<char *>(out), 16), cipherText);

    // Decryption needs its own schedule, so `rk` is set up again before decrypting.
    QCOMPARE(rijndaelKeySetupDec(rk, k, bits), rounds);
    rijndaelDecrypt(rk, rounds, reinterpret_cast<const unsigned char *>(cipherText.constData()), out);
    QCOMPARE(QByteArray(reinterpret_cast<char *>(out), 16), plainText);

    // `rk` holds 4*(rounds+1) words, so index 4*rounds+3 is the last: 43 for AES-128, 59 for
    // AES-256. This is checked on both paths.
    QCOMPARE(rijndaelKeySetupEnc(rk, reinterpret_cast<const unsigned char *>(keyExpansion.constData()), bits),
             rounds);
    QCOMPARE(rk[4 * rounds + 3], lastWord);
}

void TestRijndaelAlgFst::refusedKeyLength_data()
{
    QTest::addColumn<int>("bits");
    // Each of these lengths, zero and negative included, must make both setups return 0.
    for (int bits : {100, 0, 64, 127, 129, 160, 224, 257, 512, -128})
        QTest::addRow("%d", bits) << bits;
}

void TestRijndaelAlgFst::refusedKeyLength()
{
    QFETCH(int, bits);
    // A refused length must not read the key, whose size it was meant to give:
    // a null key shows that nothing is read.
    unsigned int rk[60];
    QCOMPARE(rijndaelKeySetupEnc(rk, nullptr, bits), 0);
    QCOMPARE(rijndaelKeySetupDec(rk, nullptr, bits), 0);
}

void TestRijndaelAlgFst::blocksAgreeWithOpenssl_data()
{
    QTest::addColumn<bool>("tables");
    QTest::addColumn<int>("bits");
    for (const CipherPath &path : kCipherPaths)
        for (int bits : {128, 192, 256})
            QTest::addRow("%d, %s", bits, path.name) << path.tables << bits;
}

void TestRijndaelAlgFst::blocksAgreeWithOpenssl()
{
    USE_PATH_OF_ROW();
    QFETCH(int, bits);
    // Seeded by the key length, so each row always draws the same 3000 keys and 48-byte inputs.
    // Random blocks are decrypted as well, since ECB decryption takes any block.
    std::mt19937 rng{unsigned(bits)};
    unsigned int rkEnc[60], rkDec[60];
    for (int i = 0; i < 3000; ++i) {
        const QByteArray key = randomBytes(rng, bits / 8);
        const QByteArray blocks = randomBytes(rng, 48);
        const auto *k = reinterpret_cast<const unsigned char *>(key.constData());
        const int rounds = rijndaelKeySetupEnc(rkEnc, k, bits);
        QCOMPARE(rijndaelKeySetupDec(rkDec, k, bits), rounds);

        QByteArray encrypted(48, '\0'), decrypted(48, '\0');
        for (int b = 0; b < 48; b += 16) {
            rijndaelEncrypt(rkEnc, rounds, reinterpret_cast<const unsigned char *>(blocks.constData() + b),
                            reinterpret_cast<unsigned char *>(encrypted.data() + b));
            rijndaelDecrypt(rkDec, rounds, reinterpret_cast<const unsigned char *>(blocks.constData() + b),
                            reinterpret_cast<unsigned char *>(decrypted.data() + b));
        }
        QCOMPARE(encrypted, opensslEcb(key, blocks, true));
        QCOMPARE(decrypted, opensslEcb(key, blocks, false));
    }
}

void TestRijndaelAlgFst::buffersAgreeWithOpenssl_data()
{
    QTest::addColumn<bool>("tables");
    for (const CipherPath &path : kCipherPaths)
        QTest::newRow(path.name) << path.tables;
}

void TestRijndaelAlgFst::buffersAgreeWithOpenssl()
{
    USE_PATH_OF_ROW();
    std::mt19937 rng(2024);
    // Around one and two runs of eight blocks, the instructions' unit of work.
    std::vector<int> lengths = {0,   1,   15,  16,  17,  20,  31,  32,  33,   127,
                                128, 129, 143, 144, 145, 255, 256, 257, 4095, 4096};
    for (int i = 0; i < 300; ++i)
        lengths.push_back(int(rng() % 4097));

    for (int n : lengths) {
        // Key lengths 0 to 40: shorter than 16 are zero-filled, bytes past the
        // 16th do not count, and more than the 32-byte key buffer is cut.
        const int keyLen = int(rng() % 41);
        QByteArray key = randomBytes(rng, keyLen);
        // The 16 bytes OpenSSL is given: the key cut to 16 bytes, or zero-filled up to 16.
        const QByteArray key128 = (key + QByteArray(16, '\0')).left(16);
        const QByteArray data = randomBytes(rng, n);
        // Rounded up to whole blocks. For example, 17 bytes give 32, and 0 gives 0.
        const int padded = (n + 15) / 16 * 16;
        const QByteArray zeroPadded = data + QByteArray(padded - n, '\0');

        unsigned int len = unsigned(n);
        // An empty key is passed as null when encrypting, and as the empty array's pointer when
        // decrypting.
        std::unique_ptr<char[]> encrypted(EncryptBuffer(keyLen ? key.data() : nullptr, unsigned(keyLen),
                                                        data.constData(), len));
        QCOMPARE(len, unsigned(padded));
        // The result holds the padded blocks and then one zero byte.
        QCOMPARE(QByteArray(encrypted.get(), padded + 1), opensslEcb(key128, zeroPadded, true) + '\0');

        // Input at any alignment gives the same blocks.
        const int shift = 1 + n % 15;
        const QByteArray shifted = QByteArray(shift, 'x') + data;
        len = unsigned(n);
        std::unique_ptr<char[]> fromShifted(EncryptBuffer(keyLen ? key.data() : nullptr, unsigned(keyLen),
                                                          shifted.constData() + shift, len));
        QCOMPARE(QByteArray(fromShifted.get(), padded), QByteArray(encrypted.get(), padded));

        std::unique_ptr<char[]> decrypted(DecryptBuffer(key.data(), unsigned(keyLen), encrypted.get(), len));
        QCOMPARE(len, unsigned(padded));
        QCOMPARE(QByteArray(decrypted.get(), padded + 1), zeroPadded + '\0');

        // Decrypting data that is not whole blocks fills the last one with zeros.
        len = unsigned(n);
        decrypted.reset(DecryptBuffer(key.data(), unsigned(keyLen), data.constData(), len));
        QCOMPARE(len, unsigned(padded));
        // Decrypting `n` raw bytes must match OpenSSL decrypting them zero-padded to whole blocks.
        QCOMPARE(QByteArray(decrypted.get(), padded + 1), opensslEcb(key128, zeroPadded, false) + '\0');
    }
}

void TestRijndaelAlgFst::bufferEdges_data() { buffersAgreeWithOpenssl_data(); }

void TestRijndaelAlgFst::bufferEdges()
{
    USE_PATH_OF_ROW();
    // A 5-byte key, zero-filled to 16 as in `buffersAgreeWithOpenssl`.
    char key[5] = {1, 2, 3, 4, 5};
    // Equal blocks stay equal (ECB), and a 20-byte input takes two blocks.
    const QByteArray data = QByteArray("0123456789abcdef").repeated(2) + "tail";
    // 36 bytes take three blocks, so `len` comes back as 48, with a zero at index 48.
    unsigned int len = unsigned(data.size());
    std::unique_ptr<char[]> encrypted(EncryptBuffer(key, sizeof key, data.constData(), len));
    QCOMPARE(len, 48u);
    // The first two 16-byte blocks of input are equal, so in ECB their encryptions are equal too.
    QCOMPARE(QByteArray(encrypted.get(), 16), QByteArray(encrypted.get() + 16, 16));
    QCOMPARE(encrypted[48], '\0');

    len = 0;
    // A null input of length 0 gives a result holding only the zero byte.
    encrypted.reset(EncryptBuffer(key, sizeof key, nullptr, len));
    QCOMPARE(len, 0u);
    QCOMPARE(encrypted[0], '\0');
}

void TestRijndaelAlgFst::exportedNames_data()
{
    QTest::addColumn<QString>("binary");
    QTest::addColumn<bool>("onlyTheApi");
    QTest::newRow("executable") << QStringLiteral(WIREVANE_EXECUTABLE) << false;
    QTest::newRow("shared library") << QStringLiteral(WIREVANE_CODEC_LIBRARY) << true;
}

void TestRijndaelAlgFst::exportedNames()
{
    QFETCH(QString, binary);
    QFETCH(bool, onlyTheApi);

    QProcess nm;
    // `-D --defined-only` lists only the binary's defined dynamic symbols, one "address type name"
    // line each.
    nm.start(QStringLiteral(WIREVANE_NM), {"-D", "--defined-only", binary});
    QVERIFY(nm.waitForFinished(60000));
    QCOMPARE(nm.exitCode(), 0);

    QSet<QString> defined;
    for (const QByteArray &line : nm.readAllStandardOutput().split('\n')) {
        // Lines with other than three fields are skipped. `section` strips the "@version" suffix
        // from each name.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() == 3 && fields[1] != "A") // "A": the version node, not code
            defined.insert(QString::fromLatin1(fields[2]).section('@', 0, 0));
    }
    QSet<QString> api;
    for (const char *name : kExportedNames) {
        api.insert(QLatin1String(name));
        QVERIFY2(defined.contains(QLatin1String(name)), name);
    }
    // The executable must hold at least the API names; the shared library must hold exactly them.
    if (onlyTheApi) {
        // The C++ parser stays inside: a foreign caller would meet its exception.
        for (const QString &name : defined)
            QVERIFY2(!name.contains(QLatin1String("Hex2Bytes")), qPrintable(name));
        QCOMPARE(defined, api);
    }
}

QTEST_GUILESS_MAIN(TestRijndaelAlgFst)
#include "tst_Rijndael_alg_fst.moc"
