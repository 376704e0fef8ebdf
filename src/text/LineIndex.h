#pragma once
// The lines and rows of a text. Only CR LF ends a line, as in an edit
// control. Lines are kept as their lengths in nodes of a few hundred, each
// node with its sums of bytes, rows, longest and widest line, so that a
// line, a position or a row is found by a binary search over the nodes and
// a walk through one. An edit re-sums the nodes it touches; an append costs
// what it appends. Rows come from the RowWrap in force.
#include "text/PieceTable.h"
#include "text/RowWrap.h"

#include <utility>
#include <vector>

class WorkProgress;

// Where a run breaks into lines: the offset of every LF in it that follows
// a CR in it. Found where the run is made (off the window thread, for a big
// one), so that putting the run into a text costs what its lines cost, not
// what its bytes do. Hex digits hold none, so received hex is not read.
using LineBreaks = std::vector<qint64>;
// Those of [pos, pos + length) of `text`, relative to pos; progress counts
// characters, and the search stops early once the work is cancelled.
LineBreaks FindLineBreaks(const TextRun &text, qint64 pos, qint64 length, WorkProgress *progress = nullptr);

class LineIndex {
public:
    struct RowCol {
        qint64 row;
        qint64 col;
    };
    // The bytes one row shows, without the CR LF.
    struct Row {
        qint64 line;
        qint64 start;
        qint64 length;
    };
    // The lines an edit of [pos, pos + length) touches, found before the
    // text changes and handed to Replaced once it has.
    struct Region {
        size_t node;
        size_t index;
        qint64 start;
        qint64 count;
        qint64 end;
        bool hasNext;
    };

    // Indexes `text`, which must outlive the index.
    explicit LineIndex(const TextRun &text);
    LineIndex(const LineIndex &) = delete;
    LineIndex &operator=(const LineIndex &) = delete;

    // For an empty text; the wrapping stays.
    void Clear();
    // `length` bytes at `data` were appended behind `old` bytes, the last of
    // which was `previous`; a null `data` stands for bytes that hold no LF.
    void Appended(qint64 old, char previous, const char *data, qint64 length);
    Region Touched(qint64 pos, qint64 length) const;
    // Bytes [pos, pos + oldLength) of the region became newLength others,
    // whose line breaks are `breaks` when known (else they are looked for).
    void Replaced(const Region &region, qint64 pos, qint64 oldLength, qint64 newLength,
                  const LineBreaks *breaks = nullptr);

    qint64 Lines() const { return m_lineTotal; }
    qint64 LineStart(qint64 line) const;
    qint64 LineLength(qint64 line) const;
    qint64 LineOf(qint64 pos) const;
    qint64 LongestLine() const;
    qint64 LastLineLength() const { return m_nodes.back().lengths.back(); }

    void SetColumns(qint64 columns);
    void SetPixelWrap(const RowWrap::Advances &advances, qint64 width);
    const RowWrap &Wrap() const { return m_wrap; }
    qint64 Rows() const { return m_rowTotal; }
    qint64 RowStart(qint64 line) const;
    qint64 LineOfRow(qint64 row) const;
    Row RowAt(qint64 row) const;
    RowCol RowColOf(qint64 pos, bool rowEnd) const;
    qint64 PosAt(qint64 row, qint64 col, bool *rowEnd) const;

private:
    struct Node {
        std::vector<qint64> lengths;  // each line with its CR LF
        qint64 bytes = 0;
        qint64 rows = 0;
        // Of the lines a CR LF has closed: the last line of the text may
        // still lose a CR to an LF that has yet to arrive.
        qint64 longest = 0;
        // Widest line in 1/64 pixel, while wrapping by pixels.
        qint64 widest = 0;
    };
    struct Where {
        size_t node;
        size_t index;
        qint64 start;  // of the line
    };

    qint64 Length() const { return m_text.Length(); }
    void EnsurePrefix() const;
    Where FindLine(qint64 line) const;
    Where FindPos(qint64 pos) const;
    Where FindRow(qint64 row, qint64 *rowStart) const;
    qint64 NodeStartLine(size_t node) const;
    qint64 ContentOf(size_t node, size_t index) const;
    bool IsLastLine(size_t node, size_t index) const;
    qint64 RowsOfLine(qint64 start, qint64 content) const { return m_wrap.RowsOfLine(m_text, start, content); }
    qint64 WidthOf(qint64 start, qint64 content) const { return m_wrap.WidthOf(m_text, start, content); }
    void Measure(size_t node, qint64 start);
    void Remeasure();
    void ReplaceLines(const Where &first, qint64 count, std::vector<qint64> lengths);

    const TextRun &m_text;
    RowWrap m_wrap;
    std::vector<Node> m_nodes;
    mutable std::vector<qint64> m_nodeByte;
    mutable std::vector<qint64> m_nodeLine;
    mutable std::vector<qint64> m_nodeRow;
    mutable size_t m_prefixValid = 0;
    qint64 m_lineTotal = 1;
    qint64 m_rowTotal = 1;
    mutable qint64 m_longest = 0;
    mutable bool m_longestValid = true;
    // Whether the nodes' widest lines were measured with these advances.
    bool m_widestKnown = false;
};
