#pragma once
// Number conversions with the contracts the windows expect of them.
#include <QString>
#include <cstdint>

// Throws Exception when the text is not a whole 32-bit number.
int32_t StrToInt(const QString &text);
// The number, or fallback when the text is not a whole 32-bit number.
int32_t StrToIntDef(const QString &text, int32_t fallback);
QString IntToStr(int64_t value);
