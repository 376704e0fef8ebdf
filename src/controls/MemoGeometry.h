#pragma once
// Where a pane's bytes are on its viewport: the font measured once into a
// cell and an advance per byte, then the left edge of a byte, the byte under
// a point and the place a click or an Up or Down lands on, for the rows as
// they are scrolled now. A fixed-pitch font lays bytes out in cells; a
// proportional one by the advances of its glyphs, summed without kerning.
#include "text/MemoBuffer.h"

#include <QFont>
#include <QPoint>
#include <QRectF>

class MemoView;

class MemoGeometry {
public:
    // Advances are kept in 1/64 pixel.
    static constexpr qreal kUnit = 64;

    explicit MemoGeometry(const MemoView &view) : m_view(view) {}
    MemoGeometry(const MemoGeometry &) = delete;
    MemoGeometry &operator=(const MemoGeometry &) = delete;

    void Measure(const QFont &font);
    // The font as measured: the text is drawn in it.
    const QFont &Font() const { return m_font; }
    bool Proportional() const { return m_proportional; }
    const MemoBuffer::Advances &Advances() const { return m_advances; }
    qreal CellWidth() const { return m_cellWidth; }
    int RowHeight() const { return m_rowHeight; }
    int Ascent() const { return m_ascent; }

    int VisibleRows() const;
    int VisibleColumns() const;
    // How far the text is scrolled to the left, in content pixels.
    qreal LeftPixels() const;
    // Left edge of the byte at (row, offset in the row) in viewport pixels.
    qreal XOf(qint64 row, qint64 offset) const;
    // Offset in the row nearest to x, a viewport pixel.
    qint64 OffsetAtX(const MemoBuffer::Row &row, qreal x) const;
    // Where a click at a viewport point puts the caret.
    qint64 PosAtPoint(const QPoint &point, bool *rowEnd = nullptr) const;
    // The cell of the byte at pos (a line break's: one cell after its line)
    // and the byte whose cell holds a point, -1 where none.
    QRectF ByteRect(qint64 pos) const;
    qint64 ByteAt(const QPoint &point) const;

private:
    const MemoView &m_view;
    QFont m_font;  // kerning off
    bool m_proportional = false;
    MemoBuffer::Advances m_advances{};  // 1/64 pixel, when proportional
    qreal m_cellWidth = 8;
    int m_rowHeight = 16;
    int m_ascent = 12;
};
