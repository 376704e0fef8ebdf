#pragma once
// Draws the rows of a pane that its viewport shows, and no others: each byte
// as its glyph (ByteText's ByteGlyph), a control byte as its name in small
// letters within its own room, the selection under its bytes, a selected line
// break as one cell after its line, and the caret.
#include "text/MemoBuffer.h"

#include <optional>

class MemoGeometry;
class MemoView;
class QColor;
class QPainter;
class QRect;

// `caret` is where the caret stands, none while it blinks off.
void PaintMemoRows(QPainter &painter, const MemoView &view, const MemoGeometry &geometry,
                   std::optional<MemoBuffer::RowCol> caret);

// The mark of a pane that has the keyboard focus: `rect`'s outermost `width`
// pixels in `color`, as a focused line edit shows its frame.
void PaintFocusMark(QPainter &painter, const QRect &rect, int width, const QColor &color);
