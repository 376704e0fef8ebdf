#include "controls/MemoClipboard.h"

#include "controls/MemoText.h"

#include <QGuiApplication>

void OfferBytes(const QByteArray &bytes, QClipboard::Mode mode)
{
    QGuiApplication::clipboard()->setText(QString::fromLatin1(bytes), mode);
}

QByteArray PastedBytes(QClipboard::Mode mode)
{
    return TypedToBytes(QGuiApplication::clipboard()->text(mode));
}

bool CanPaste()
{
    return !QGuiApplication::clipboard()->text().isEmpty();
}
