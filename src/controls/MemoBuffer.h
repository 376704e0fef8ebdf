#pragma once
// The text behind MemoView: 8-bit text in fixed-size blocks, so that
// appending never moves what is already there, an index of line starts and of
// the first row of every line, and the arithmetic between a position in the
// text and a (row, column) cell. Only CR LF ends a line, as in an edit
// control. No widgets: a view turns cells into pixels.
#include <QByteArray>
#include <QtGlobal>

#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

class MemoBuffer {
public:
    // One transparent huge page: a flood then faults in a page per 2 MiB of
    // text instead of one per 4 KiB, which is most of what an append costs.
    static constexpr qint64 kBlockSize = qint64(2) << 20;

    struct RowCol {
        qint64 row;
        qint64 col;
    };
    // Bytes [start, end) of the text.
    struct Range {
        qint64 start;
        qint64 end;
    };
    // The bytes one row shows, without the CR LF.
    struct Row {
        qint64 line;
        qint64 start;
        qint64 length;
    };

    qint64 Length() const { return m_length; }
    char At(qint64 pos) const { return m_blocks[pos / kBlockSize][pos % kBlockSize]; }
    void Read(qint64 pos, qint64 length, char *out) const;
    QByteArray Bytes(qint64 pos, qint64 length) const;

    // Appending costs what is appended, whatever the text already holds.
    void Append(const char *data, qint64 length);
    // The line on a line of its own: a CR LF first unless the text is empty
    // or already ends in one, and a CR LF after it.
    void AppendLine(const char *data, qint64 length);
    void Replace(qint64 pos, qint64 length, const char *data, qint64 newLength);
    // Empties the text; the columns stay.
    void Clear();

    // Lines as the index keeps them: a text ending in CR LF has an empty
    // last line, so an empty text has one.
    qint64 Lines() const { return qint64(m_lineStart.size()); }
    qint64 LineStart(qint64 line) const { return m_lineStart[line]; }
    qint64 LineLength(qint64 line) const;  // without its CR LF
    qint64 LineEnd(qint64 line) const { return LineStart(line) + LineLength(line); }
    qint64 LineOf(qint64 pos) const;
    qint64 LongestLine() const { return std::max(m_longest, LineLength(Lines() - 1)); }
    // Lines as an edit control counts them: an empty last line is none.
    qint64 LineCount() const { return LineLength(Lines() - 1) == 0 ? Lines() - 1 : Lines(); }
    bool EndsWithLineBreak() const { return Lines() > 1 && LineStart(Lines() - 1) == m_length; }

    // Rows: with columns > 0 each line is cut into rows of that many bytes;
    // with 0 every line is one row. Changing it costs O(lines).
    void SetColumns(qint64 columns);
    qint64 Columns() const { return m_columns; }
    qint64 Rows() const;
    qint64 RowStart(qint64 line) const { return m_rowStart[line]; }
    qint64 RowsOf(qint64 lineLength) const;
    qint64 LineOfRow(qint64 row) const;
    Row RowAt(qint64 row) const;

    // A position where a wrapped row ends is also where the next row starts;
    // rowEnd puts it at the end of the earlier row, as after End.
    RowCol RowColOf(qint64 pos, bool rowEnd = false) const;
    // The position shown at (row, col), both clamped to the text; rowEnd
    // tells whether it is the end of a full wrapped row.
    qint64 PosAt(qint64 row, qint64 col, bool *rowEnd = nullptr) const;

    // Where a caret can stand: inside the text, never between the CR and LF
    // of a line break (such a position goes to the end of its line).
    qint64 Snap(qint64 pos) const;
    // One step back or forward; a CR LF is one step.
    qint64 StepBack(qint64 pos) const;
    qint64 StepForward(qint64 pos) const;
    // The word at pos, or the one that ends there; empty where there is none.
    Range WordAt(qint64 pos) const;

private:
    void Grow(qint64 length);
    void Shrink(qint64 length);
    void Move(qint64 to, qint64 from, qint64 length);
    void Write(qint64 pos, const char *data, qint64 length);
    void IndexFrom(qint64 pos);
    void ReindexFrom(qint64 pos);
    void PushLine(qint64 start);

    struct BlockFree {
        void operator()(char *block) const;
    };
    using Block = std::unique_ptr<char[], BlockFree>;
    static Block NewBlock();

    std::vector<Block> m_blocks;
    qint64 m_length = 0;
    // Deques grow without copying what they hold: no reallocation spikes.
    std::deque<qint64> m_lineStart{0};
    std::deque<qint64> m_rowStart{0};
    qint64 m_columns = 0;
    // Of the lines a CR LF has closed: the open last line may still lose a
    // CR to an LF that has yet to arrive.
    qint64 m_longest = 0;
};
