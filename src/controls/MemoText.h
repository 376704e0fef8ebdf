#pragma once
// The editable text controls hold 8-bit text: one character is one byte.
#include <QByteArray>
#include <QString>

class QPlainTextEdit;
class MemoView;

// A typed line break is CR LF; a lone CR or LF or another control byte that
// came from a file is shown as its control picture and goes back as that byte;
// a character outside ISO-8859-1 becomes "?", as an ANSI edit control sends it.
QByteArray TextToBytes(const QString &text);
QString BytesToText(const QByteArray &bytes);

QByteArray MemoBytes(const QPlainTextEdit *memo);
void SetMemoBytes(QPlainTextEdit *memo, const QByteArray &bytes);

// The selection when it holds at least one character, else the whole text.
QByteArray WorkingText(const QPlainTextEdit *memo);
QByteArray WorkingText(const MemoView *memo);
