#pragma once
// The panes' bytes on the clipboard, one character a byte. Text from other
// programs takes the typed rules, since their line breaks are LF.
#include <QByteArray>
#include <QClipboard>

void OfferBytes(const QByteArray &bytes, QClipboard::Mode mode = QClipboard::Clipboard);
// What a paste puts into a pane.
QByteArray PastedBytes(QClipboard::Mode mode = QClipboard::Clipboard);
// Whether a paste has something to put in.
bool CanPaste();
