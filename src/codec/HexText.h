#pragma once
// The hex text parser for Wirevane's own C++ code. Not installed and not
// exported from the shared library: a C++ signature with std::string ties a
// caller to this compiler's library, and it throws.
#include <cstddef>
#include <string>

// The parser behind HexTextToEncryptedBuffer: decodes the whole of sText to
// pOut (which must hold sText.size() / 2 bytes) and returns the number of bytes
// written. Throws Exception on an odd length or a non-digit.
std::size_t Hex2Bytes(std::string sText, char *pOut);

// The table-driven halves of the codec, for callers that hold text in pieces
// of their own: two upper-case digits for each of the n bytes to pOut (2n
// characters, no terminator), and the bytes of `pairs` digit pairs of pText,
// returning how many pairs were decoded before the first that is not two
// hex digits (all of them when every pair is). Neither throws.
void EncodeHexPairs(const unsigned char *pIn, std::size_t n, char *pOut);
std::size_t DecodeHexPairs(const char *pText, std::size_t pairs, char *pOut);

// The message of what Hex2Bytes throws for the text pText of `size`
// characters (no zero among them) whose first `pairs` pairs are hex digits
// and whose next pair is not (pairs == size / 2: every pair is, and the
// length is odd), up to the text itself: the message is this head, the
// text, and "]". For callers that parse a long text a slice at a time with
// DecodeHexPairs, and make the message of hundreds of megabytes so too.
std::string Hex2BytesErrorHead(const char *pText, std::size_t size, std::size_t pairs);
