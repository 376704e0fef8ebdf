// The codec for C and other languages: every exception stops here and becomes
// a code and a message.
#include "codec/Rijndael_alg_fst.h"

#include "base/Exception.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

namespace {
// Copies at most errorTextSize - 1 bytes of the message and then a zero, so a size of 8 keeps the
// first 7 characters; with no buffer or a size of 0 nothing is written.
void PutText(char *errorText, unsigned int errorTextSize, const char *message) noexcept
{
    if (!errorText || errorTextSize == 0)
        return;
    const size_t length = std::min<size_t>(std::strlen(message), errorTextSize - 1);
    std::memcpy(errorText, message, length);
    errorText[length] = '\0';
}

// Runs convert, which hands its buffer and length back, and turns whatever it
// throws into a code.
template <typename Out, typename Convert>
int Guarded(Out **out, unsigned int *outLen, char *errorText, unsigned int errorTextSize, Convert convert) noexcept
{
    // Checked before convert runs, so on this path nothing is allocated and no buffer can be lost.
    if (!out || !outLen) {
        // As on every error: a caller that frees *out must not free garbage.
        if (out)
            *out = nullptr;
        if (outLen)
            *outLen = 0;
        PutText(errorText, errorTextSize, "out and outLen must not be null");
        return WV_ERROR_ARGUMENT;
    }
    *out = nullptr;
    *outLen = 0;
    // *out and *outLen were cleared above, so every catch below leaves null and 0 without touching
    // them again.
    try {
        unsigned int length = 0;
        // convert sets length through the reference; *out is written only after convert returns,
        // so a throw leaves it null.
        char *buffer = convert(length);
        *out = reinterpret_cast<Out *>(buffer);
        *outLen = length;
        PutText(errorText, errorTextSize, "");
        return WV_OK;
    } catch (const std::bad_alloc &) {
        // std::bad_array_new_length derives from std::bad_alloc, so a result too long for an
        // unsigned int also lands here as WV_ERROR_MEMORY.
        PutText(errorText, errorTextSize, "not enough memory for the result");
        return WV_ERROR_MEMORY;
    } catch (const std::invalid_argument &error) {
        // Only Require and the null-text check throw this, so it marks a null pointer the caller
        // passed.
        PutText(errorText, errorTextSize, error.what());
        return WV_ERROR_ARGUMENT;
    } catch (const Exception &error) {
        // Malformed hex text, with the codec's own message.
        PutText(errorText, errorTextSize, error.what());
        return WV_ERROR_HEX;
    } catch (const std::exception &error) {
        // Exception derives from std::runtime_error, so its catch must stay above this one, or
        // malformed hex would be reported as WV_ERROR_INTERNAL.
        PutText(errorText, errorTextSize, error.what());
    } catch (...) {
        PutText(errorText, errorTextSize, "unknown failure");
    }
    // Both fall-through catches end here, with errorText already holding the message.
    return WV_ERROR_INTERNAL;
}

// A null pointer is accepted only with a length of 0: data null with length 0 passes, while data
// null with length 5 throws and becomes WV_ERROR_ARGUMENT.
void Require(const void *pointer, unsigned int length, const char *what)
{
    if (!pointer && length > 0)
        throw std::invalid_argument(what);
}

// EncryptBuffer and DecryptBuffer read the key but take it as char*.
char *KeyBytes(const unsigned char *key)
{
    return const_cast<char *>(reinterpret_cast<const char *>(key));
}
}

int WvHexToBytes(const char *text, unsigned char **out, unsigned int *outLen, char *errorText,
                 unsigned int errorTextSize) noexcept
{
    return Guarded(out, outLen, errorText, errorTextSize, [text](unsigned int &length) {
        if (!text)
            throw std::invalid_argument("text must not be null");
        const size_t characters = std::strlen(text);
        // The codec sizes its result uiLen + 1 bytes, so a count of UINT_MAX could not be sized;
        // throwing bad_array_new_length reports it as WV_ERROR_MEMORY.
        if (characters >= UINT_MAX)
            throw std::bad_array_new_length();
        // On entry the codec takes the character count; on return it holds the number of decoded
        // bytes, which Guarded copies to *outLen.
        length = static_cast<unsigned int>(characters);
        return HexTextToEncryptedBuffer(text, length);
    });
}

int WvBytesToHex(const unsigned char *data, unsigned int length, char **out, unsigned int *outLen,
                 char *errorText, unsigned int errorTextSize) noexcept
{
    return Guarded(out, outLen, errorText, errorTextSize, [data, length](unsigned int &resultLength) {
        Require(data, length, "data must not be null when length is above 0");
        // Goes in as the byte count and comes back as twice it, the number of hex characters.
        resultLength = length;
        return EncryptedBufferToHexText(reinterpret_cast<const char *>(data), resultLength);
    });
}

namespace {
using BufferCipher = char *(*)(char *pKey, const unsigned int uiKeyLen, const char *pData, unsigned int &uiLen);

// Shared by encryption and decryption: both pointers are checked before the cipher runs, so a null
// key or null data never reaches EncryptBuffer or DecryptBuffer.
int Cipher(BufferCipher cipher, const unsigned char *key, unsigned int keyLength, const unsigned char *data,
           unsigned int length, unsigned char **out, unsigned int *outLen, char *errorText,
           unsigned int errorTextSize) noexcept
{
    return Guarded(out, outLen, errorText, errorTextSize, [=](unsigned int &resultLength) {
        Require(key, keyLength, "key must not be null when keyLength is above 0");
        Require(data, length, "data must not be null when length is above 0");
        // Comes back rounded up to whole 16-byte blocks, for example 20 becomes 32.
        resultLength = length;
        return cipher(KeyBytes(key), keyLength, reinterpret_cast<const char *>(data), resultLength);
    });
}
}

int WvEncryptBuffer(const unsigned char *key, unsigned int keyLength, const unsigned char *data, unsigned int length,
                    unsigned char **out, unsigned int *outLen, char *errorText, unsigned int errorTextSize) noexcept
{
    return Cipher(EncryptBuffer, key, keyLength, data, length, out, outLen, errorText, errorTextSize);
}

int WvDecryptBuffer(const unsigned char *key, unsigned int keyLength, const unsigned char *data, unsigned int length,
                    unsigned char **out, unsigned int *outLen, char *errorText, unsigned int errorTextSize) noexcept
{
    return Cipher(DecryptBuffer, key, keyLength, data, length, out, outLen, errorText, errorTextSize);
}

// delete[] on null does nothing, which is why a null buffer is ignored.
void WvFree(void *buffer) noexcept
{
    // Every buffer a Wv function hands out is a char array from array new.
    delete[] static_cast<char *>(buffer);
}
