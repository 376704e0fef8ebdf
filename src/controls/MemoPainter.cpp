#include "controls/MemoPainter.h"

#include "controls/MemoGeometry.h"
#include "controls/MemoView.h"
#include "text/ByteText.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <vector>

void PaintMemoRows(QPainter &painter, const MemoView &view, const MemoGeometry &geometry,
                   std::optional<MemoBuffer::RowCol> caret)
{
    const MemoBuffer &text = view.Model();
    painter.setFont(geometry.Font());
    const QPalette &colors = view.palette();
    const QColor textColor = colors.color(QPalette::Text);
    const QColor selectedColor = colors.color(QPalette::HighlightedText);
    const QColor highlight = colors.color(QPalette::Highlight);

    const bool cells = !geometry.Proportional();
    const bool wrap = view.WordWrap();
    const qreal cellWidth = geometry.CellWidth();
    const int rowHeight = geometry.RowHeight();
    const MemoBuffer::Advances &advances = geometry.Advances();
    const QWidget *viewport = view.viewport();
    const qint64 left = view.LeftColumn();
    const qreal leftPixels = cells ? 0 : geometry.LeftPixels();
    const qint64 shownColumns = qint64(std::ceil(viewport->width() / cellWidth)) + 1;
    const qint64 top = view.TopRow();
    const qint64 rows = text.Rows();
    const qint64 bottom = std::min(rows, top + viewport->height() / rowHeight + 1);
    const qint64 selStart = view.SelStart();
    const qint64 selEnd = selStart + view.SelLength();

    QByteArray bytes;
    QString glyphs;
    std::vector<qreal> xs;
    for (qint64 row = top; row < bottom; ++row) {
        const MemoBuffer::Row shownRow = text.RowAt(row);
        const qint64 line = shownRow.line;
        const qint64 lineStart = text.LineStart(line);
        const qint64 length = text.LineLength(line);
        qint64 begin = shownRow.start;
        qint64 count = shownRow.length;
        if (cells && !wrap) {
            begin += left;
            count = std::clamp<qint64>(length - left, 0, shownColumns);
        }
        const int y = int(row - top) * rowHeight;

        bytes.resize(count);
        text.Read(begin, count, bytes.data());
        glyphs.resize(count);
        xs.resize(size_t(count) + 1);
        qint64 x = 0;
        for (qint64 i = 0; i < count; ++i) {
            glyphs[i] = ByteGlyph(uchar(bytes[i]));
            xs[size_t(i)] = cells ? qreal(i) * cellWidth : qreal(x) / MemoGeometry::kUnit - leftPixels;
            x += advances[uchar(bytes[i])];
        }
        xs[size_t(count)] = cells ? qreal(count) * cellWidth : qreal(x) / MemoGeometry::kUnit - leftPixels;
        const qreal endX = xs[size_t(count)];

        const qint64 from = std::max(selStart, begin);
        const qint64 to = std::min(selEnd, begin + count);
        if (from < to)
            painter.fillRect(QRectF(xs[size_t(from - begin)], y, xs[size_t(to - begin)] - xs[size_t(from - begin)], rowHeight),
                             highlight);
        // A selected line break shows as one highlighted cell after the line.
        const bool lastRowOfLine = begin + count == lineStart + length;
        const bool fullRow = cells ? count >= text.Columns() && text.Columns() > 0 : false;
        if (lastRowOfLine && line + 1 < text.Lines() && selStart <= lineStart + length &&
            selEnd >= lineStart + length + 2 && (!fullRow || length == 0))
            painter.fillRect(QRectF(endX, y, cellWidth, rowHeight), highlight);

        // Runs of one colour (and in cells, of grid-safe glyphs) are drawn in
        // one call. The text font may lack a control code's glyph, and a
        // fallback font need not keep the cell width: in cells those are drawn
        // one by one at their own cell.
        const int baseline = y + geometry.Ascent();
        qint64 i = 0;
        while (i < count) {
            const bool selected = begin + i >= selStart && begin + i < selEnd;
            const bool single = cells && IsControlCode(uchar(bytes[i]));
            qint64 j = i + 1;
            if (!single)
                while (j < count && !(cells && IsControlCode(uchar(bytes[j]))) &&
                       (begin + j >= selStart && begin + j < selEnd) == selected)
                    ++j;
            painter.setPen(selected ? selectedColor : textColor);
            painter.drawText(QPointF(xs[size_t(i)], baseline), glyphs.mid(i, j - i));
            i = j;
        }
    }

    if (caret && caret->row >= top && caret->row < bottom)
        painter.fillRect(QRectF(geometry.XOf(caret->row, caret->col), (caret->row - top) * rowHeight, 1, rowHeight),
                         textColor);
}
