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
// A C++ exception must not unwind into C or another language, so only the four
// rijndael functions are safe to call through their C symbols from there.
#if defined(__GNUC__)
#define WIREVANE_CODEC_API __attribute__((visibility("default")))
#else
#define WIREVANE_CODEC_API
#endif

// C linkage so that the symbols carry the plain names; see above for which of
// them may be called from outside C++.
extern "C" {

// Bytes to hex text: two upper-case digits per byte, no separators. uiLen: the
// number of bytes at pData on entry, the number of hex characters on return.
WIREVANE_CODEC_API char *EncryptedBufferToHexText(const char *pData, unsigned int &uiLen);

// Hex text (upper or lower case, nothing else) to bytes. pText is read up to
// its terminating zero; uiLen is its number of characters on entry and sizes
// the result (uiLen + 1 bytes, larger only if the text is longer than uiLen
// says), the number of decoded bytes on return. Throws Exception on malformed
// text, leaving uiLen as it was.
WIREVANE_CODEC_API char *HexTextToEncryptedBuffer(const char *pText, unsigned int &uiLen);

// AES key schedules: rk receives 4 * (Nr + 1) words (at most 60). Returns Nr:
// 10, 12 or 14 for keyBits 128, 192 or 256; 0 for any other length, in which
// case neither the key nor rk is touched.
WIREVANE_CODEC_API int rijndaelKeySetupEnc(unsigned int *rk, const unsigned char *cipherKey, int keyBits) noexcept;
WIREVANE_CODEC_API int rijndaelKeySetupDec(unsigned int *rk, const unsigned char *cipherKey, int keyBits) noexcept;

// One 16-byte block with the schedule and Nr from the matching key setup.
WIREVANE_CODEC_API void rijndaelEncrypt(const unsigned int *rk, int Nr, const unsigned char *pt,
                                        unsigned char *ct) noexcept;
WIREVANE_CODEC_API void rijndaelDecrypt(const unsigned int *rk, int Nr, const unsigned char *ct,
                                        unsigned char *pt) noexcept;

// AES-128 in ECB over a whole buffer, the last block filled up with zero bytes.
// The key is zero-filled to 16 bytes; bytes after the 16th have no effect (at
// most 32 are read). On return uiLen is the length rounded up to whole blocks.
WIREVANE_CODEC_API char *EncryptBuffer(char *pKey, const unsigned int uiKeyLen, const char *pData,
                                       unsigned int &uiLen);
WIREVANE_CODEC_API char *DecryptBuffer(char *pKey, const unsigned int uiKeyLen, const char *pData,
                                       unsigned int &uiLen);

} // extern "C"
