#pragma once
// The text panes hold 8-bit text: one character is one byte (ISO-8859-1).
#include <QByteArray>
#include <QString>
#include <QStringView>

// The C0 and C1 control codes and DEL, which are not typed text and which
// the text font may have no glyph for.
inline bool IsControlCode(char16_t c)
{
    return c < 0x20 || (c >= 0x7F && c < 0xA0);
}

// How a pane shows a byte: control bytes as their control pictures, the rest
// as ISO-8859-1.
inline QChar ByteGlyph(uchar byte)
{
    if (byte < 0x20)
        return QChar(0x2400 + byte);
    if (byte == 0x7F)
        return QChar(0x2421);
    return QChar(byte);
}

// Characters the operator typed, pasted or composed, as 8-bit text: a line
// break ("\n", "\r\n", a line or paragraph separator) is CR LF; a character
// outside ISO-8859-1, a control picture among them, is "?", as an ANSI edit
// control stores it; a zero character ends the text, as it ends loaded text.
QByteArray TypedToBytes(QStringView text);
// The 8-bit text as characters, each CR LF as one "\n".
QString BytesToText(const QByteArray &bytes);
