#pragma once
// How one line breaks into rows: not at all, every so many columns, or by
// pixel width with a 256-entry advance table for proportional fonts. A line
// is named by where its bytes start in the text and how many it has,
// without its CR LF.
#include "text/PieceTable.h"

#include <array>
#include <utility>

class RowWrap {
public:
    // Width of every byte in 1/64 pixel, for wrapping by pixel width.
    using Advances = std::array<qint32, 256>;

    // Whether the setting changed.
    bool SetColumns(qint64 columns);
    bool SetPixels(const Advances &advances, qint64 width);
    qint64 Columns() const { return m_pixelWidth > 0 ? 0 : m_columns; }
    bool Pixels() const { return m_pixelWidth > 0; }
    qint64 PixelWidth() const { return m_pixelWidth; }
    const Advances &AdvanceTable() const { return m_advances; }

    // Rows of a line of that many bytes when cut into columns (1 if not).
    qint64 RowsOf(qint64 lineLength) const;
    // Rows of a line by the wrapping in force. By pixels a line's rows are
    // found by walking its bytes, which is meant for short lines.
    qint64 RowsOfLine(const TextRun &text, qint64 start, qint64 content) const;
    // Width of a line in 1/64 pixel.
    qint64 WidthOf(const TextRun &text, qint64 start, qint64 content) const;
    // Row `row` of a line: its offset in the line and its length.
    std::pair<qint64, qint64> RowSpan(const TextRun &text, qint64 start, qint64 content, qint64 row) const;
    // Row of a line that holds `offset` (by pixels), and that row's start
    // offset; rowEnd puts the end of a full row on that row.
    std::pair<qint64, qint64> RowOfOffset(const TextRun &text, qint64 start, qint64 content, qint64 offset,
                                          bool rowEnd) const;

private:
    qint64 m_columns = 0;
    Advances m_advances{};
    qint64 m_pixelWidth = 0;
};
