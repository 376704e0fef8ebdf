#include "platform/Variant.h"

#include "base/Exception.h"

#include <cmath>

Variant Variant::Null()
{
    Variant v;
    v.kind_ = varNull;
    return v;
}

Variant Variant::Currency(int64_t units)
{
    Variant v;
    v.kind_ = varCurrency;
    v.value_ = units;
    return v;
}

Variant Variant::Date(double days)
{
    Variant v;
    v.kind_ = varDate;
    v.value_ = days;
    return v;
}

Variant Variant::OleStr(const QString &value)
{
    Variant v;
    v.kind_ = varOleStr;
    v.value_ = value;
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
    if (const auto *i = std::get_if<int64_t>(&value_))
        return kind_ == varCurrency ? int32_t(std::llround(double(*i) / 10000.0)) : int32_t(*i);
    if (const auto *d = std::get_if<double>(&value_)) {
        if (std::isfinite(*d) && *d >= INT32_MIN && *d <= INT32_MAX)
            return int32_t(std::llround(*d));
    } else if (const auto *s = std::get_if<QString>(&value_)) {
        bool ok = false;
        const int value = s->trimmed().toInt(&ok);
        if (ok)
            return value;
    }
    Unconvertible(kind_, "Integer");
}

double Variant::ToDouble() const
{
    if (const auto *i = std::get_if<int64_t>(&value_))
        return kind_ == varCurrency ? double(*i) / 10000.0 : double(*i);
    if (const auto *d = std::get_if<double>(&value_))
        return *d;
    if (const auto *s = std::get_if<QString>(&value_)) {
        bool ok = false;
        const double value = s->trimmed().toDouble(&ok);
        if (ok)
            return value;
    }
    Unconvertible(kind_, "Double");
}

int64_t Variant::ToCurrency() const
{
    if (kind_ == varCurrency)
        return std::get<int64_t>(value_);
    const double value = ToDouble() * 10000.0;
    if (!std::isfinite(value) || std::fabs(value) > 9.2e18)
        Unconvertible(kind_, "Currency");
    return std::llround(value);
}

bool Variant::ToBool() const
{
    if (const auto *i = std::get_if<int64_t>(&value_))
        return *i != 0;
    if (const auto *d = std::get_if<double>(&value_))
        return *d != 0.0;
    if (const auto *s = std::get_if<QString>(&value_)) {
        if (s->compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
            return true;
        if (s->compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
            return false;
    }
    Unconvertible(kind_, "Boolean");
}

QString Variant::ToString() const
{
    if (const auto *s = std::get_if<QString>(&value_))
        return *s;
    if (kind_ == varBoolean)
        return std::get<int64_t>(value_) ? QStringLiteral("True") : QStringLiteral("False");
    if (kind_ == varCurrency)
        return QString::number(double(std::get<int64_t>(value_)) / 10000.0, 'g', 19);
    if (const auto *i = std::get_if<int64_t>(&value_))
        return QString::number(*i);
    if (const auto *d = std::get_if<double>(&value_))
        return QString::number(*d, 'g', 15);
    if (kind_ == varEmpty)
        return QString();
    Unconvertible(kind_, "String");
}
