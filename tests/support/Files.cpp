/*
 * Test file helpers: whole reads, whole writes that fail the running test, and the first
 * difference of two byte strings.
 */
#include "support/Files.h"

#include <QFile>
#include <QTest>

QByteArray FileBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return file.readAll();
}

void WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // QVERIFY returns from this function on failure, so nothing is written then.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

QByteArray Difference(const QByteArray &actual, const QByteArray &expected)
{
    if (actual == expected)
        return QByteArray();
    qsizetype at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    // Shows up to 8 bytes from the first difference: "abc" against "abd" gives byte 2, actual 63,
    // expected 64, both size 3.
    return "differ at byte " + QByteArray::number(at) + ": actual " + actual.mid(at, 8).toHex(' ') + " (size " +
           QByteArray::number(actual.size()) + "), expected " + expected.mid(at, 8).toHex(' ') + " (size " +
           QByteArray::number(expected.size()) + ")";
}
