/*
 * Converts between a pane's bytes and the QString a QPlainTextEdit shows, so that every byte comes
 * back as it was. BytesToText shows CR LF as a line break, and other control bytes (tab aside) and
 * DEL as Control Pictures characters. TextToBytes reverses this, writing CR LF for every line
 * break and '?' for characters above 0xFF.
 */
#include "controls/MemoText.h"

#include "controls/MemoView.h"

#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextDocument>

namespace {
constexpr char16_t kControlPictures = 0x2400;
constexpr char16_t kDeletePicture = 0x2421;

bool IsPictured(unsigned char byte)
{
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
}
}

QByteArray TextToBytes(const QString &text)
{
    QByteArray bytes;
    bytes.reserve(text.size() + text.size() / 16);
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        // A lone LF byte is shown as U+240A and returns as LF; only a real line break becomes CR
        // LF.
        if (c == u'\n' || c == QChar::ParagraphSeparator || c == QChar::LineSeparator)
            bytes.append("\r\n", 2);
        else if (c >= kControlPictures && c < kControlPictures + 0x20)
            bytes.append(char(c - kControlPictures));
        else if (c == kDeletePicture)
            bytes.append('\x7F');
        else if (c < 0x100)
            bytes.append(char(c));
        else
            bytes.append('?');
    }
    return bytes;
}

QString BytesToText(const QByteArray &bytes)
{
    QString text;
    text.reserve(bytes.size());
    const qsizetype n = bytes.size();
    for (qsizetype i = 0; i < n; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        // A CR followed by LF becomes one newline; a lone CR becomes U+240D.
        if (byte == '\r' && i + 1 < n && bytes[i + 1] == '\n') {
            text.append(QChar(u'\n'));
            ++i;
        } else if (byte == 0x7F) {
            text.append(QChar(kDeletePicture));
        } else if (IsPictured(byte)) {
            text.append(QChar(char16_t(kControlPictures + byte)));
        } else {
            text.append(QChar(char16_t(byte)));
        }
    }
    return text;
}

QByteArray MemoBytes(const QPlainTextEdit *memo)
{
    // The raw text: toPlainText() would turn a no-break space (0xA0) into 0x20.
    return TextToBytes(memo->document()->toRawText());
}

void SetMemoBytes(QPlainTextEdit *memo, const QByteArray &bytes)
{
    memo->setPlainText(BytesToText(bytes));
}

QByteArray WorkingText(const QPlainTextEdit *memo)
{
    const QTextCursor cursor = memo->textCursor();
    if (cursor.hasSelection())
        return TextToBytes(cursor.selectedText());
    return MemoBytes(memo);
}

QByteArray WorkingText(const MemoView *memo)
{
    // With a selection of one byte or more, only the selected bytes; otherwise the whole text.
    return memo->SelLength() >= 1 ? memo->SelText() : memo->Text();
}
