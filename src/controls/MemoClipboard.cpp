/*
 * A copy offers the bytes twice: as Latin-1 text, one character per byte, and raw under a private
 * type. A paste prefers the raw bytes and otherwise converts clipboard text through TypedToBytes.
 * CanPaste looks only at the text, which a copy of ours also carries.
 */
#include "controls/MemoClipboard.h"

#include "text/ByteText.h"

#include <QGuiApplication>
#include <QMimeData>

namespace {
constexpr char kPaneBytesMimeType[] = "application/x-wirevane-bytes";
}

void OfferBytes(const QByteArray &bytes, QClipboard::Mode mode)
{
    // The clipboard takes ownership of the mime data, which is why it is allocated on the heap.
    auto *data = new QMimeData;
    data->setText(QString::fromLatin1(bytes));
    data->setData(QLatin1String(kPaneBytesMimeType), bytes);
    QGuiApplication::clipboard()->setMimeData(data, mode);
}

QByteArray PastedBytes()
{
    const QClipboard *clipboard = QGuiApplication::clipboard();
    const QMimeData *data = clipboard->mimeData();
    if (data && data->hasFormat(QLatin1String(kPaneBytesMimeType))) {
        QByteArray bytes = data->data(QLatin1String(kPaneBytesMimeType));
        // Anything after the first zero byte is dropped.
        const qsizetype zero = bytes.indexOf('\0');
        if (zero >= 0)
            bytes.truncate(zero);
        return bytes;
    }
    return TypedToBytes(clipboard->text());
}

bool CanPaste()
{
    return !QGuiApplication::clipboard()->text().isEmpty();
}
