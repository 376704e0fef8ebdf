/*
 * Converts between typed Qt text and the panes' one-byte-per-character text, writing each line
 * break as CR LF on the way in and reading CR LF back as LF.
 */
#include "text/ByteText.h"

QByteArray TypedToBytes(QStringView text)
{
    QByteArray bytes;
    // One extra byte per 16 characters is room for the CR that each line break adds.
    bytes.reserve(text.size() + text.size() / 16);
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = text[i].unicode();
        if (c == 0)
            break;
        if (c == u'\r' && i + 1 < n && text[i + 1] == u'\n')
            continue;  // the LF that follows makes the break
        if (c == u'\n' || c == QChar::ParagraphSeparator || c == QChar::LineSeparator)
            bytes.append("\r\n", 2);
        else if (c < 0x100)
            bytes.append(char(c));
        else if (QChar::isLowSurrogate(c) && i > 0 && QChar::isHighSurrogate(text[i - 1].unicode()))
            continue;  // one character, one "?"
        else
            bytes.append('?');
    }
    return bytes;
}

QString BytesToText(const QByteArray &bytes)
{
    QString text = QString::fromLatin1(bytes);
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return text;
}
