#pragma once
// Files as the tests write and read them back, and how two byte strings differ.
#include <QByteArray>
#include <QString>

// The file's bytes, or "<missing>" when it cannot be read.
QByteArray FileBytes(const QString &path);
// Writes `bytes` as the whole file; a failure fails the running test.
void WriteFile(const QString &path, const QByteArray &bytes);
// Empty when equal, else where and how the bytes first differ.
QByteArray Difference(const QByteArray &actual, const QByteArray &expected);
