#pragma once
// A small tagged value with the kind codes of the settings store.
#include <QString>
#include <cstdint>
#include <variant>

enum VarKind : int {
    varEmpty = 0,
    varNull = 1,
    varSmallint = 2,
    varInteger = 3,
    varSingle = 4,
    varDouble = 5,
    varCurrency = 6,
    varDate = 7,
    varOleStr = 8,
    varBoolean = 11,
    varByte = 17,
    varString = 256,
};

class Variant {
public:
    Variant() = default; // Empty
    Variant(int16_t value) : kind_(varSmallint), value_(int64_t(value)) {}
    Variant(int32_t value) : kind_(varInteger), value_(int64_t(value)) {}
    Variant(float value) : kind_(varSingle), value_(double(value)) {}
    Variant(double value) : kind_(varDouble), value_(value) {}
    Variant(bool value) : kind_(varBoolean), value_(int64_t(value)) {}
    Variant(uint8_t value) : kind_(varByte), value_(int64_t(value)) {}
    Variant(const QString &value) : kind_(varString), value_(value) {}
    Variant(const char *value) : Variant(QString::fromLatin1(value)) {}

    static Variant Null();
    // Currency counts units of 1/10000.
    static Variant Currency(int64_t units);
    static Variant Date(double days);
    static Variant OleStr(const QString &value);

    int Kind() const { return kind_; }
    bool IsNull() const { return kind_ == varNull; }
    bool IsEmpty() const { return kind_ == varEmpty; }

    // Conversions throw Exception when the value does not convert.
    int32_t ToInt() const;
    double ToDouble() const;
    int64_t ToCurrency() const;
    bool ToBool() const;
    QString ToString() const;

    bool operator==(const Variant &other) const = default;

private:
    int kind_ = varEmpty;
    std::variant<std::monostate, int64_t, double, QString> value_;
};
