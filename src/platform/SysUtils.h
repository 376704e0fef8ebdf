#pragma once
// Number conversions with the contracts the windows expect of them.
#include <QString>
#include <cstdint>

// Throws Exception when the text is not a whole 32-bit number.
int32_t StrToInt(const QString &text);
// The number, or fallback when the text is not a whole 32-bit number.
int32_t StrToIntDef(const QString &text, int32_t fallback);
QString IntToStr(int64_t value);

// Memory the system can give this process without swapping (MemAvailable,
// as GlobalMemoryStatusEx reports it on Windows), in bytes; -1 when unknown.
int64_t AvailableMemory();

namespace sysutils_seam {
// Makes AvailableMemory report at most `bytes` (tests of a file that does
// not fit); a negative value goes back to what the system says.
void SetAvailableMemoryLimit(int64_t bytes);
}
