/*
 * Parses signed decimal or hex text into a 32-bit integer for StrToInt, which throws on failure,
 * and StrToIntDef, which falls back; and reads MemAvailable from /proc/meminfo, capped by a limit
 * a test can set.
 */
#include "platform/SysUtils.h"

#include "base/Exception.h"

#include <QFile>

#include <atomic>
#include <optional>

namespace {
// Leading blanks are allowed, trailing ones are not, as in the framework
// these helpers stand in for; "$" or "0x" introduces hex digits.
std::optional<int32_t> Parse(const QString &text)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    // Only the space character counts as a leading blank; a tab before the digits fails the parse.
    while (i < n && text[i] == QLatin1Char(' '))
        ++i;
    bool negative = false;
    if (i < n && (text[i] == QLatin1Char('-') || text[i] == QLatin1Char('+'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    int base = 10;
    if (i < n && text[i] == QLatin1Char('$')) {
        base = 16;
        ++i;
    } else if (i + 1 < n && text[i] == QLatin1Char('0') && (text[i + 1] == QLatin1Char('x') || text[i + 1] == QLatin1Char('X'))) {
        base = 16;
        i += 2;
    }
    // An empty text, or a sign or prefix with no digit after it, fails here.
    if (i >= n)
        return std::nullopt;
    int64_t value = 0;
    for (; i < n; ++i) {
        // Only ASCII digits count; hex letters in either case, and only after "$" or "0x".
        const int digit = QChar(text[i]).isDigit() && text[i].unicode() < 128 ? text[i].unicode() - '0'
                          : base == 16 && text[i].toLower() >= QLatin1Char('a') && text[i].toLower() <= QLatin1Char('f')
                              ? text[i].toLower().unicode() - 'a' + 10
                              : -1;
        if (digit < 0)
            return std::nullopt;
        value = value * base + digit;
        // Checked after each digit, so value never leaves int64; the bound is INT32_MAX + 1 so
        // that "-2147483648" parses, while "2147483648" fails at the range check below.
        if (value > int64_t(INT32_MAX) + 1)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return static_cast<int32_t>(value);
}
}

int32_t StrToInt(const QString &text)
{
    if (const auto value = Parse(text))
        return *value;
    throw Exception("'%s' is not a valid integer value", text.toLatin1().constData());
}

int32_t StrToIntDef(const QString &text, int32_t fallback)
{
    return Parse(text).value_or(fallback);
}

QString IntToStr(int64_t value)
{
    return QString::number(value);
}

namespace {
std::atomic<int64_t> g_memoryLimit{-1};
}

int64_t AvailableMemory()
{
    int64_t available = -1;
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    if (meminfo.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : meminfo.readAll().split('\n')) {
            if (!line.startsWith("MemAvailable:"))
                continue;
            bool ok = false;
            // "MemAvailable:   8000000 kB" gives 8000000 * 1024 bytes; a number that does not
            // parse leaves -1.
            const int64_t kib = line.mid(13).trimmed().split(' ').value(0).toLongLong(&ok);
            if (ok)
                available = kib * 1024;
            break;
        }
    }
    const int64_t limit = g_memoryLimit.load();
    // A limit of 0 or more wins when it is lower or the file gave nothing; -1 means no limit.
    if (limit >= 0 && (available < 0 || limit < available))
        available = limit;
    return available;
}

void sysutils_seam::SetAvailableMemoryLimit(int64_t bytes)
{
    g_memoryLimit.store(bytes < 0 ? -1 : bytes);
}
