/*
 * Makes variants of the kinds with their own storage rules and converts the stored value, an
 * int64, a double or a QString, to another type. The kind tag decides where the same storage reads
 * differently: currency is ten-thousandths in an int64, and boolean has its own text. A failed
 * conversion throws Exception with the kind number and the target type's name.
 */
#include "platform/Variant.h"

#include "base/Exception.h"

#include <cmath>

Variant Variant::Null()
{
    Variant v;
    v.m_kind = varNull;
    return v;
}

Variant Variant::Currency(int64_t units)
{
    Variant v;
    v.m_kind = varCurrency;
    v.m_value = units;
    return v;
}

Variant Variant::Date(double days)
{
    Variant v;
    v.m_kind = varDate;
    v.m_value = days;
    return v;
}

Variant Variant::OleStr(const QString &value)
{
    Variant v;
    v.m_kind = varOleStr;
    v.m_value = value;
    return v;
}

namespace {
[[noreturn]] void Unconvertible(int kind, const char *to)
{
    throw Exception("Could not convert variant of type (%d) into type (%s)", kind, to);
}
}

int32_t Variant::ToInt() const
{
    if (const auto *i = std::get_if<int64_t>(&m_value))
        return m_kind == varCurrency ? int32_t(std::llround(double(*i) / 10000.0)) : int32_t(*i);
    if (const auto *d = std::get_if<double>(&m_value)) {
        // NaN, an infinity or a double outside the int32 range falls through to the throw.
        if (std::isfinite(*d) && *d >= INT32_MIN && *d <= INT32_MAX)
            return int32_t(std::llround(*d));
    } else if (const auto *s = std::get_if<QString>(&m_value)) {
        bool ok = false;
        // Blanks around the number are trimmed; "12.5" is not an integer and throws.
        const int value = s->trimmed().toInt(&ok);
        if (ok)
            return value;
    }
    Unconvertible(m_kind, "Integer");
}

double Variant::ToDouble() const
{
    if (const auto *i = std::get_if<int64_t>(&m_value))
        return m_kind == varCurrency ? double(*i) / 10000.0 : double(*i);
    if (const auto *d = std::get_if<double>(&m_value))
        return *d;
    if (const auto *s = std::get_if<QString>(&m_value)) {
        bool ok = false;
        const double value = s->trimmed().toDouble(&ok);
        if (ok)
            return value;
    }
    Unconvertible(m_kind, "Double");
}

int64_t Variant::ToCurrency() const
{
    if (m_kind == varCurrency)
        return std::get<int64_t>(m_value);
    const double value = ToDouble() * 10000.0;
    // 9.2e18 stays under INT64_MAX (about 9.22e18), so llround cannot overflow; 1.5 becomes 15000.
    if (!std::isfinite(value) || std::fabs(value) > 9.2e18)
        Unconvertible(m_kind, "Currency");
    return std::llround(value);
}

bool Variant::ToBool() const
{
    if (const auto *i = std::get_if<int64_t>(&m_value))
        return *i != 0;
    if (const auto *d = std::get_if<double>(&m_value))
        return *d != 0.0;
    if (const auto *s = std::get_if<QString>(&m_value)) {
        // Only "true" and "false", in any case, convert; "1" or "yes" as text throws.
        if (s->compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
            return true;
        if (s->compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
            return false;
    }
    Unconvertible(m_kind, "Boolean");
}

QString Variant::ToString() const
{
    if (const auto *s = std::get_if<QString>(&m_value))
        return *s;
    if (m_kind == varBoolean)
        return std::get<int64_t>(m_value) ? QStringLiteral("True") : QStringLiteral("False");
    if (m_kind == varCurrency)
        return QString::number(double(std::get<int64_t>(m_value)) / 10000.0, 'g', 19);
    if (const auto *i = std::get_if<int64_t>(&m_value))
        return QString::number(*i);
    if (const auto *d = std::get_if<double>(&m_value))
        return QString::number(*d, 'g', 15);
    // An empty variant gives an empty text; any other kind that reaches here throws.
    if (m_kind == varEmpty)
        return QString();
    Unconvertible(m_kind, "String");
}
