/*
 * Holds one value with a kind code from VarKind: integer and boolean kinds widen into int64_t,
 * float into double, text into QString, and Empty holds nothing. The kind is kept apart from the
 * storage, so two values that store the same number can still differ.
 */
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
    Variant(int16_t value) : m_kind(varSmallint), m_value(int64_t(value)) {}
    Variant(int32_t value) : m_kind(varInteger), m_value(int64_t(value)) {}
    Variant(float value) : m_kind(varSingle), m_value(double(value)) {}
    Variant(double value) : m_kind(varDouble), m_value(value) {}
    Variant(bool value) : m_kind(varBoolean), m_value(int64_t(value)) {}
    Variant(uint8_t value) : m_kind(varByte), m_value(int64_t(value)) {}
    Variant(const QString &value) : m_kind(varString), m_value(value) {}
    // Each byte of the C string becomes one character by Latin-1, and the result has kind
    // varString, not varOleStr.
    Variant(const char *value) : Variant(QString::fromLatin1(value)) {}

    static Variant Null();
    // Currency counts units of 1/10000.
    static Variant Currency(int64_t units);
    static Variant Date(double days);
    static Variant OleStr(const QString &value);

    int Kind() const { return m_kind; }
    bool IsNull() const { return m_kind == varNull; }
    bool IsEmpty() const { return m_kind == varEmpty; }

    // Conversions throw Exception when the value does not convert.
    int32_t ToInt() const;
    double ToDouble() const;
    int64_t ToCurrency() const;
    bool ToBool() const;
    QString ToString() const;

    // Compares the kind code and then the stored alternative, so Variant(int16_t(5)) ==
    // Variant(int32_t(5)) is false: the kinds are 2 and 3, although both store int64_t 5.
    bool operator==(const Variant &other) const = default;

private:
    int m_kind = varEmpty;
    std::variant<std::monostate, int64_t, double, QString> m_value;
};
