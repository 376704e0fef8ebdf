#pragma once
// The panes' bytes on the clipboard. A copy offers them twice: as text/plain,
// one character a byte, for other programs, and as bytes under a type of our
// own, so that a paste into a pane puts back exactly what was copied. Text
// from other programs takes the typed rules, since their line breaks are LF.
#include <QByteArray>
#include <QClipboard>

void OfferBytes(const QByteArray &bytes, QClipboard::Mode mode = QClipboard::Clipboard);
// What a paste puts into a pane. Bytes of our own are taken as they were,
// up to a zero byte, which ends pasted text as it ends typed and loaded text.
QByteArray PastedBytes();
// Whether a paste has something to put in; a copy of ours carries its text too.
bool CanPaste();
