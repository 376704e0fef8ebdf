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
