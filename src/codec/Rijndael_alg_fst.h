#pragma once
// Hex text codec and the AES block cipher (FIPS-197) with buffer encryption.
//
// Standard library only; this header is installed as <wirevane/Rijndael_alg_fst.h>
// and needs nothing else of Wirevane.
//
// Buffers: every function that returns char* hands over a new buffer allocated
// with array new, zero-terminated and one byte longer than its content; release
// it with delete[]. The unsigned int& length holds the input size on entry and
// the output size on return.
//
// Errors, and so which functions a caller outside C++ may use:
// - HexTextToEncryptedBuffer throws Wirevane's Exception on malformed text. It
//   derives from std::runtime_error (catch it as that); what() is the message.
// - The four functions that return a buffer (EncryptedBufferToHexText,
//   HexTextToEncryptedBuffer, EncryptBuffer, DecryptBuffer) throw
//   std::bad_alloc when memory runs out, and std::bad_array_new_length for a
//   size whose result length an unsigned int cannot hold.
// - The four rijndael functions never throw.
// A C++ exception must not unwind into C or another language, so from there
// call the four rijndael functions and the Wv functions at the end of this
// header, which never throw; the others are declared for C++ only.
#if defined(__GNUC__)
#define WIREVANE_CODEC_API __attribute__((visibility("default")))
#else
#define WIREVANE_CODEC_API
#endif

#ifdef __cplusplus
#define WIREVANE_NOEXCEPT noexcept
// C linkage so that the symbols carry the plain names.
extern "C" {
#else
#define WIREVANE_NOEXCEPT
#endif

#ifdef __cplusplus

// Bytes to hex text: two upper-case digits per byte, no separators. uiLen: the
// number of bytes at pData on entry, the number of hex characters on return.
WIREVANE_CODEC_API char *EncryptedBufferToHexText(const char *pData, unsigned int &uiLen);

// Hex text (upper or lower case, nothing else) to bytes. pText is read up to
// its terminating zero; uiLen is its number of characters on entry and sizes
// the result (uiLen + 1 bytes, larger only if the text is longer than uiLen
// says), the number of decoded bytes on return. Throws Exception on malformed
// text, leaving uiLen as it was.
WIREVANE_CODEC_API char *HexTextToEncryptedBuffer(const char *pText, unsigned int &uiLen);
#endif

// AES key schedules: rk receives 4 * (Nr + 1) words (at most 60). Returns Nr:
// 10, 12 or 14 for keyBits 128, 192 or 256; 0 for any other length, in which
// case neither the key nor rk is touched.
WIREVANE_CODEC_API int rijndaelKeySetupEnc(unsigned int *rk, const unsigned char *cipherKey, int keyBits) WIREVANE_NOEXCEPT;
WIREVANE_CODEC_API int rijndaelKeySetupDec(unsigned int *rk, const unsigned char *cipherKey, int keyBits) WIREVANE_NOEXCEPT;

// One 16-byte block with the schedule and Nr from the matching key setup.
WIREVANE_CODEC_API void rijndaelEncrypt(const unsigned int *rk, int Nr, const unsigned char *pt,
                                        unsigned char *ct) WIREVANE_NOEXCEPT;
WIREVANE_CODEC_API void rijndaelDecrypt(const unsigned int *rk, int Nr, const unsigned char *ct,
                                        unsigned char *pt) WIREVANE_NOEXCEPT;

#ifdef __cplusplus
// AES-128 in ECB over a whole buffer, the last block filled up with zero bytes.
// The key is zero-filled to 16 bytes; bytes after the 16th have no effect (at
// most 32 are read). On return uiLen is the length rounded up to whole blocks.
WIREVANE_CODEC_API char *EncryptBuffer(char *pKey, const unsigned int uiKeyLen, const char *pData,
                                       unsigned int &uiLen);
WIREVANE_CODEC_API char *DecryptBuffer(char *pKey, const unsigned int uiKeyLen, const char *pData,
                                       unsigned int &uiLen);
#endif

// The Wv functions: the hex codec and the buffer cipher for C and for other
// languages (Python's ctypes, for one). They never throw. Each returns WV_OK
// or one of the codes below; on an error it also writes the message, cut to
// fit and always zero-terminated, into errorText when errorText is not null
// and errorTextSize is above 0 (an empty text on success). A buffer handed out
// through *out is the caller's: release it with WvFree. On an error *out is
// null and *outLen 0.
enum {
    WV_OK = 0,
    WV_ERROR_HEX = 1,       // malformed hex text; errorText gets the codec's message
    WV_ERROR_MEMORY = 2,    // not enough memory, or a result too long for an unsigned int
    WV_ERROR_ARGUMENT = 3,  // a required pointer is null
    WV_ERROR_INTERNAL = 4,  // anything else; errorText says what
};

// Hex text (zero-terminated, upper or lower case, nothing else: no spaces or
// line breaks) to bytes. *out gets the decoded bytes followed by a zero byte,
// *outLen their number.
WIREVANE_CODEC_API int WvHexToBytes(const char *text, unsigned char **out, unsigned int *outLen, char *errorText,
                                    unsigned int errorTextSize) WIREVANE_NOEXCEPT;

// length bytes to hex text: two upper-case digits per byte; *out is
// zero-terminated, *outLen its number of characters. data may be null when
// length is 0.
WIREVANE_CODEC_API int WvBytesToHex(const unsigned char *data, unsigned int length, char **out,
                                    unsigned int *outLen, char *errorText, unsigned int errorTextSize)
    WIREVANE_NOEXCEPT;

// EncryptBuffer and DecryptBuffer: AES-128 in ECB, the key zero-filled to 16
// bytes (bytes after the 16th have no effect), the data's last block filled up
// with zero bytes; *outLen is the length rounded up to whole blocks, and *out
// holds that many bytes and a zero byte. key may be null when keyLength is 0,
// data when length is 0.
WIREVANE_CODEC_API int WvEncryptBuffer(const unsigned char *key, unsigned int keyLength, const unsigned char *data,
                                       unsigned int length, unsigned char **out, unsigned int *outLen,
                                       char *errorText, unsigned int errorTextSize) WIREVANE_NOEXCEPT;
WIREVANE_CODEC_API int WvDecryptBuffer(const unsigned char *key, unsigned int keyLength, const unsigned char *data,
                                       unsigned int length, unsigned char **out, unsigned int *outLen,
                                       char *errorText, unsigned int errorTextSize) WIREVANE_NOEXCEPT;

// Releases a buffer that a Wv function handed out; null is ignored.
WIREVANE_CODEC_API void WvFree(void *buffer) WIREVANE_NOEXCEPT;

#ifdef __cplusplus
} // extern "C"
#endif
