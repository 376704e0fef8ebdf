/*
 * Breaks one line into rows and finds which row holds an offset. SetColumns sets the pixel width
 * to 0, which turns pixel wrapping off, so the most recent setter decides the mode. Pixel wrapping
 * walks the line's bytes through TextRun::ForEachSpan and adds each byte's advance from the table.
 * A new row starts when the next byte would pass the width, but the first byte of a row always
 * stays on it. RowsOfLine, RowSpan and RowOfOffset all use this same break rule, so their row
 * numbers agree.
 */
#include "text/RowWrap.h"

bool RowWrap::SetColumns(qint64 columns)
{
    // This reports no change only when the column count is the same and pixel wrapping is already
    // off.
    if (columns == m_columns && m_pixelWidth == 0)
        return false;
    m_columns = columns;
    m_pixelWidth = 0;
    return true;
}

bool RowWrap::SetPixels(const Advances &advances, qint64 width)
{
    if (width == m_pixelWidth && advances == m_advances)
        return false;
    m_advances = advances;
    // A negative width is stored as 0, which turns pixel wrapping off.
    m_pixelWidth = std::max<qint64>(width, 0);
    return true;
}

qint64 RowWrap::RowsOf(qint64 lineLength) const
{
    if (m_columns <= 0 || lineLength == 0)
        return 1;
    // This rounds up: 10 bytes at 4 columns give (10 + 3) / 4 = 3 rows.
    return (lineLength + m_columns - 1) / m_columns;
}

qint64 RowWrap::RowsOfLine(const TextRun &text, qint64 start, qint64 content) const
{
    if (m_pixelWidth <= 0)
        return RowsOf(content);
    qint64 rows = 1, x = 0, inRow = 0;
    text.ForEachSpan(start, content, [&](const char *data, qint64 n) {
        for (qint64 i = 0; i < n; ++i) {
            const qint64 advance = m_advances[uchar(data[i])];
            // Because inRow must be above 0, a byte wider than the whole width gets a row of its
            // own and never leaves an empty row.
            if (inRow > 0 && x + advance > m_pixelWidth) {
                ++rows;
                x = 0;
                inRow = 0;
            }
            x += advance;
            ++inRow;
        }
    });
    return rows;
}

qint64 RowWrap::WidthOf(const TextRun &text, qint64 start, qint64 content) const
{
    qint64 width = 0;
    text.ForEachSpan(start, content, [&](const char *data, qint64 n) {
        for (qint64 i = 0; i < n; ++i)
            width += m_advances[uchar(data[i])];
    });
    return width;
}

std::pair<qint64, qint64> RowWrap::RowSpan(const TextRun &text, qint64 start, qint64 content, qint64 row) const
{
    if (m_pixelWidth <= 0) {
        if (m_columns <= 0)
            return {0, content};
        const qint64 offset = row * m_columns;
        // With content 10, columns 4 and row 2, this gives offset 8 and length 2. A row past the
        // end gives length 0.
        return {offset, std::clamp<qint64>(content - offset, 0, m_columns)};
    }
    qint64 current = 0, rowStart = 0, x = 0;
    qint64 offset = 0;
    qint64 end = -1;
    text.ForEachSpan(start, content, [&](const char *data, qint64 n) {
        // Once end is set, the loop condition skips every later span.
        for (qint64 i = 0; i < n && end < 0; ++i, ++offset) {
            const qint64 advance = m_advances[uchar(data[i])];
            if (offset > rowStart && x + advance > m_pixelWidth) {
                if (current == row) {
                    end = offset;
                    break;
                }
                ++current;
                rowStart = offset;
                x = 0;
            }
            x += advance;
        }
    });
    // A row past the line's last row gives an empty span at the line's end.
    if (current < row)
        return {content, 0};
    return {rowStart, (end < 0 ? content : end) - rowStart};
}

std::pair<qint64, qint64> RowWrap::RowOfOffset(const TextRun &text, qint64 start, qint64 content, qint64 offset,
                                               bool rowEnd) const
{
    qint64 row = 0, rowStart = 0, previousStart = 0, x = 0, at = 0;
    bool found = false;
    text.ForEachSpan(start, content, [&](const char *data, qint64 n) {
        for (qint64 i = 0; i < n && !found; ++i, ++at) {
            const qint64 advance = m_advances[uchar(data[i])];
            if (at > rowStart && x + advance > m_pixelWidth) {
                if (offset < at) {
                    found = true;
                    break;
                }
                ++row;
                previousStart = rowStart;
                rowStart = at;
                x = 0;
            }
            x += advance;
        }
    });
    // The end of a full row is also the start of the next one.
    if (rowEnd && row > 0 && offset == rowStart)
        return {row - 1, previousStart};
    return {row, rowStart};
}
