#pragma once
// The text panes and the console display as assistive technology sees them,
// through Qt's accessibility interfaces: a text role with the pane's name, its
// text, caret and selection, text around an offset, and where a character is
// on the screen. Offsets are one character per byte, as far as an int counts;
// a range read takes only that range from the model, so a pane of hundreds of
// megabytes is never copied whole. A byte reads as the pane shows it, except
// that CR and LF stay themselves so that lines read as lines; each byte reads
// the same wherever it stands, so a change never alters its neighbours.
//
// Changes are told only while assistive technology listens: a pane asks
// AccessibilityListens() before it builds anything, so a flood costs nothing
// more without a screen reader.
#include "text/ByteText.h"
#include "text/MemoBuffer.h"

#include <QString>

#include <atomic>

class QAccessibleEvent;
class QObject;

// Installs the interfaces of MemoView and TConsoleDisplay; each of them calls
// it when made, so it holds for every application object in turn.
void InstallTextAccessibility();

namespace text_accessibility {
extern std::atomic<bool> g_listening;
}
// QAccessible::isActive() as the platform last announced it.
inline bool AccessibilityListens()
{
    return text_accessibility::g_listening.load(std::memory_order_relaxed);
}

// A change event carries at most this much of the text it inserts or removes:
// a screen reader speaks from it and reads more through the interface, and a
// whole file loaded or a pane cleared is not copied for it (nor would it pass
// the accessibility bus).
constexpr qint64 kToldTextLimit = qint64(64) << 10;

// The character a byte reads as.
inline QChar AccessibleChar(uchar byte)
{
    return byte == '\r' || byte == '\n' ? QChar(byte) : ByteGlyph(byte);
}
// [pos, pos + length) of a run as it reads.
QString AccessibleText(const MemoBuffer::Run &text, qint64 pos, qint64 length);

// What a pane tells assistive technology while it listens; offsets in characters.
void TellTextChanged(QObject *pane, int pos, const QString &removed, const QString &inserted, int caret);
void TellCaretMoved(QObject *pane, int caret);
void TellSelectionChanged(QObject *pane, int start, int end, int caret);

namespace accessibility_seam {
// Qt hands events on only where the platform has an accessibility bridge, and
// the offscreen platform of the tests has none: what the panes tell goes to
// this sink as well (null: none).
using Sink = void (*)(QAccessibleEvent *event);
void SetEventSink(Sink sink);
}
