/*
 * Turns the measured font into viewport pixel positions for a pane's bytes, shifted by the view's
 * TopRow and LeftColumn. Measure sets the cell width, row height, ascent and a per-byte advance in
 * 1/64 pixel; until it runs, the defaults of 8 by 16 pixels stand. With a fixed-pitch font a
 * column maps to x by the cell width alone. Otherwise XOf, OffsetAtX and ByteAt walk the row's
 * bytes, summing advances.
 */
#include "controls/MemoGeometry.h"

#include "controls/MemoView.h"
#include "text/ByteText.h"

#include <QFontMetricsF>
#include <QScrollBar>

#include <algorithm>
#include <climits>
#include <cmath>

void MemoGeometry::Measure(const QFont &font)
{
    m_font = font;
    // Advances add up only without kerning.
    m_font.setKerning(false);
    const QFontMetricsF metrics(m_font);
    m_cellWidth = metrics.horizontalAdvance(QLatin1Char('0'));
    // A font with no width for '0' still gets a one-pixel cell, so the divisions by m_cellWidth
    // below stay finite.
    if (m_cellWidth <= 0)
        m_cellWidth = 1;
    // A font counts as proportional when 'i' and 'W' differ in advance; otherwise every byte is
    // placed by the cell width.
    m_proportional = metrics.horizontalAdvance(QLatin1Char('i')) != metrics.horizontalAdvance(QLatin1Char('W'));
    // Every glyph measured once here also finds the fallback fonts of the
    // control pictures now, not in the middle of the first frame that shows one.
    for (int byte = 0; byte < 256; ++byte)
        m_advances[byte] = std::max(1, int(std::lround(metrics.horizontalAdvance(ByteGlyph(uchar(byte))) * kUnit)));
    m_rowHeight = std::max(1, int(std::ceil(metrics.height())));
    m_ascent = int(std::ceil(metrics.ascent()));
}

int MemoGeometry::VisibleRows() const
{
    // At least one row even when the viewport is shorter than a row, so a step of one page is
    // never zero.
    return std::max(1, m_view.viewport()->height() / m_rowHeight);
}

int MemoGeometry::VisibleColumns() const
{
    return std::max(1, int(m_view.viewport()->width() / m_cellWidth));
}

qreal MemoGeometry::LeftPixels() const
{
    return m_view.LeftColumn() * m_cellWidth;
}

qreal MemoGeometry::XOf(qint64 row, qint64 offset) const
{
    // Fixed pitch: offset 12 with LeftColumn 4 and 8-pixel cells lies at x 64.
    if (!m_proportional)
        return qreal(offset - m_view.LeftColumn()) * m_cellWidth;
    const MemoBuffer &text = m_view.Model();
    const MemoBuffer::Row shown = text.RowAt(row);
    qint64 x = 0;
    // Offsets past the row's length are cut to it, so the x of a row end is the sum of all its
    // advances.
    text.Text().ForEachSpan(shown.start, std::min(offset, shown.length), [&](const char *data, qint64 n) {
        for (qint64 i = 0; i < n; ++i)
            x += m_advances[uchar(data[i])];
    });
    return qreal(x) / kUnit - LeftPixels();
}

qint64 MemoGeometry::OffsetAtX(const MemoBuffer::Row &row, qreal x) const
{
    if (!m_proportional) {
        // A click on the right half of a cell puts the caret after that byte.
        const qreal cell = x / m_cellWidth + 0.5 + qreal(m_view.LeftColumn());
        return qint64(std::floor(std::max<qreal>(cell, 0)));
    }
    // Compared in 1/64 pixel, a byte is passed only when the target lies beyond its middle. With x
    // 10 over bytes 8 pixels wide, the target is 640: the first byte (256 < 640) is passed, the
    // second (768 >= 640) is not, giving offset 1.
    const qint64 target = qint64(std::lround((x + LeftPixels()) * kUnit));
    qint64 at = 0, offset = 0;
    bool done = false;
    m_view.Model().Text().ForEachSpan(row.start, row.length, [&](const char *data, qint64 n) {
        for (qint64 i = 0; i < n && !done; ++i) {
            const qint64 advance = m_advances[uchar(data[i])];
            if (at + advance / 2 >= target) {
                done = true;
                break;
            }
            at += advance;
            ++offset;
        }
    });
    // Beyond the row's last byte: past its end, as far as the row goes.
    return done ? offset : (target > at ? LLONG_MAX / 2 : offset);
}

qint64 MemoGeometry::PosAtPoint(const QPoint &point, bool *rowEnd) const
{
    const MemoBuffer &text = m_view.Model();
    // The row is clamped into 0..Rows()-1, so a point below the last row lands on the last row.
    const qint64 row = std::clamp<qint64>(m_view.TopRow() + qint64(std::floor(qreal(point.y()) / m_rowHeight)), 0,
                                          text.Rows() - 1);
    return text.PosAt(row, OffsetAtX(text.RowAt(row), point.x()), rowEnd);
}

QRectF MemoGeometry::ByteRect(qint64 pos) const
{
    const MemoBuffer &text = m_view.Model();
    pos = std::clamp<qint64>(pos, 0, text.Length());
    const MemoBuffer::RowCol at = text.RowColOf(pos);
    const MemoBuffer::Row row = text.RowAt(at.row);
    // A pos at the end of its row has no byte there, so its rect is one cell wide rather than an
    // advance.
    const bool onRow = pos < row.start + row.length;
    const qreal width = m_proportional && onRow ? m_advances[uchar(text.At(pos))] / kUnit : m_cellWidth;
    return QRectF(XOf(at.row, at.col), qreal(at.row - m_view.TopRow()) * m_rowHeight, width, m_rowHeight);
}

qint64 MemoGeometry::ByteAt(const QPoint &point) const
{
    if (!m_view.viewport()->rect().contains(point))
        return -1;
    const MemoBuffer &text = m_view.Model();
    // Unlike PosAtPoint, a point below the last row gives -1, not the last row.
    const qint64 index = m_view.TopRow() + point.y() / m_rowHeight;
    if (index >= text.Rows())
        return -1;
    const MemoBuffer::Row row = text.RowAt(index);
    // A pixel stands for its middle.
    const qreal x = point.x() + 0.5;
    qint64 offset = 0;
    if (!m_proportional) {
        offset = qint64(std::floor(x / m_cellWidth)) + m_view.LeftColumn();
    } else {
        // Here a byte is hit when the pixel's middle falls anywhere inside its advance. The loop
        // stops at the first byte whose right edge passes the target.
        const qint64 target = qint64(std::floor((x + LeftPixels()) * kUnit));
        qint64 x = 0;
        bool found = false;
        text.Text().ForEachSpan(row.start, row.length, [&](const char *data, qint64 n) {
            for (qint64 i = 0; i < n && !found; ++i) {
                x += m_advances[uchar(data[i])];
                if (x > target)
                    found = true;
                else
                    ++offset;
            }
        });
    }
    // A point past the row's last byte hits no byte.
    return offset < row.length ? row.start + offset : -1;
}
