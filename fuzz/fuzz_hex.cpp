// Arbitrary text into HexTextToEncryptedBuffer. Either it throws Exception
// with exactly the message a plain pair-by-pair scan predicts, leaving the
// length alone, or it returns bytes that encode back to the upper-cased text,
// followed by zeros up to the buffer's promised size. The sanitizers catch any
// read or write out of bounds.
#include "base/Exception.h"
#include "codec/Rijndael_alg_fst.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_hex: %s\n", what);
        std::abort();
    }
}

template <typename... Args> std::string format(const char *fmt, Args... args)
{
    const int n = std::snprintf(nullptr, 0, fmt, args...);
    std::string out(std::size_t(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), fmt, args...);
    out.resize(std::size_t(n));
    return out;
}

// What the parser must say about the text: "" when it is well formed.
std::string expectedError(const std::string &text)
{
    const auto isDigit = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    for (std::size_t i = 0; i < text.size(); i += 2) {
        if (i + 1 == text.size())
            return format("Invalid buffer size in [%s] iIdx: [%d] uiLen [%d] buffer [%s]", "Hex2Bytes",
                          int(text.size()), int(text.size()), text.c_str());
        if (!isDigit(text[i]) || !isDigit(text[i + 1]))
            return format("Invalid hex value [%c : %c] in [%s] iIdx: [%d] uiLen [%d] buffer [%s]", text[i],
                          text[i + 1], "Hex2Bytes", int(i + 1), int(text.size()), text.c_str());
    }
    return {};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The function reads up to the terminating zero: the text is what comes
    // before the first zero byte, in a heap block of exactly its size. Bytes
    // after the zero make the length argument larger than the text, which
    // callers may do.
    const char *raw = reinterpret_cast<const char *>(data);
    const std::size_t textLen = strnlen(raw, size);
    const std::size_t extra = size > textLen ? std::min<std::size_t>(size - textLen - 1, 64) : 0;
    std::unique_ptr<char[]> text(new char[textLen + 1]);
    std::memcpy(text.get(), raw, textLen);
    text[textLen] = 0;
    const std::string textString(text.get(), textLen);
    const std::string expected = expectedError(textString);

    const unsigned int entry = unsigned(textLen + extra);
    unsigned int len = entry;
    std::unique_ptr<char[]> bytes;
    try {
        bytes.reset(HexTextToEncryptedBuffer(text.get(), len));
    } catch (const Exception &error) {
        check(!expected.empty(), "threw on well-formed text");
        check(error.what() == expected, "wrong error message");
        check(len == entry, "length changed by a failed call");
        return 0;
    }
    check(expected.empty(), "accepted malformed text");
    check(len == textLen / 2, "wrong decoded length");
    // Zeros after the bytes, through the whole promised size.
    for (std::size_t i = len; i <= entry; ++i)
        check(bytes[i] == 0, "no zero after the bytes");

    unsigned int hexLen = len;
    std::unique_ptr<char[]> hex(EncryptedBufferToHexText(bytes.get(), hexLen));
    check(hexLen == textLen && hex[hexLen] == 0, "wrong encoded length");
    for (std::size_t i = 0; i < textLen; ++i)
        check(hex[i] == std::toupper(static_cast<unsigned char>(text[i])), "round trip differs");
    return 0;
}
