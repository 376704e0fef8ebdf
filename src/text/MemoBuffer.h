#pragma once
// The 8-bit text engine behind every text pane: one character is one byte.
//
// Four units make it, each in files of its own:
//   PieceTable     where the bytes live: blocks of memory written once,
//                  pieces pointing into them or into the received store,
//                  runs of pieces (TextRun), and the add block that typed
//                  and appended bytes go to.
//   ReceivedStore  received bytes, kept once in a file with no name in the
//                  cache folder; its pieces show them as hex, two digits a
//                  byte, or (once decoded in place) as themselves.
//   LineIndex      lines (only CR LF ends one) and the rows they break
//                  into, in nodes with sums, so that lookups are logarithmic.
//   RowWrap        how one line breaks into rows: by columns or by pixels.
// MemoBuffer joins them and is what the views use. No widgets: this layer
// (text/) links Qt Core alone, and a view in controls/ turns rows into pixels.
//
// A received chunk goes through AppendReceived: it is written once, to the
// store, the last piece (of received hex) grows over it by two characters a
// byte, and the index lengthens the open last line without reading it: hex
// holds no line break. A keystroke becomes Replace: its byte is stored in
// the add block, the piece table cuts the selection out (kept whole for
// undo) and puts the new piece in, and the index re-reads only the lines the
// edit touched. A big run made elsewhere (a loaded file, a decoded capture)
// comes with its line breaks found beforehand, on the worker that made it.
#include "text/LineIndex.h"
#include "text/PieceTable.h"
#include "text/ReceivedStore.h"
#include "text/RowWrap.h"

#include <QByteArray>
#include <QtGlobal>

#include <memory>

class MemoBuffer {
public:
    using Block = TextBlock;
    static constexpr qint64 kBlockSize = TextBlock::kSize;
    using HeldBytes = ::HeldBytes;
    using Run = TextRun;
    using RowCol = LineIndex::RowCol;
    using Row = LineIndex::Row;
    using Advances = RowWrap::Advances;
    // Bytes [start, end) of the text.
    struct Range {
        qint64 start;
        qint64 end;
    };

    MemoBuffer() = default;
    MemoBuffer(const MemoBuffer &) = delete;
    MemoBuffer &operator=(const MemoBuffer &) = delete;

    qint64 Length() const { return m_pieces.Length(); }
    char At(qint64 pos) const { return Text().At(pos); }
    void Read(qint64 pos, qint64 length, char *out) const { Text().Read(pos, length, out); }
    QByteArray Bytes(qint64 pos, qint64 length) const;
    const Run &Text() const { return m_pieces.Text(); }
    // The whole text or a part of it without copying its bytes.
    Run Part(qint64 pos, qint64 length) const { return Text().Part(pos, length); }
    HeldBytes Contiguous(qint64 pos, qint64 length) const { return Text().Contiguous(pos, length); }

    // Appending costs what is appended, whatever the text already holds.
    void Append(const char *data, qint64 length);
    // Keeps `length` received bytes in the received store and shows them as
    // their hex text at the end: two upper-case digits a byte. False, with
    // nothing appended, when the store cannot be made or written.
    bool AppendReceived(const char *data, qint64 length, ReceivedStore::Failure *failure);
    // The store that received bytes go to, once one was made.
    const std::shared_ptr<ReceivedStore> &Store() const { return m_store; }
    // The line on a line of its own: a CR LF first unless the text is empty
    // or already ends in one, and a CR LF after it.
    void AppendLine(const char *data, qint64 length);
    void Replace(qint64 pos, qint64 length, const char *data, qint64 newLength);
    // The same with a run: nothing is copied, and the run removed is
    // returned. `breaks`, when given, are the run's line breaks, found
    // beforehand (FindLineBreaks), so that its bytes need not be read.
    Run Replace(qint64 pos, qint64 length, Run inserted, const LineBreaks *breaks = nullptr);
    void SetText(Run text, const LineBreaks *breaks = nullptr) { Replace(0, Length(), std::move(text), breaks); }
    // Empties the text and lets its memory and its store go; the wrapping stays.
    void Clear();

    // Lines as the index keeps them: a text ending in CR LF has an empty
    // last line, so an empty text has one.
    qint64 Lines() const { return m_lines.Lines(); }
    qint64 LineStart(qint64 line) const { return m_lines.LineStart(line); }
    qint64 LineLength(qint64 line) const { return m_lines.LineLength(line); }  // without its CR LF
    qint64 LineEnd(qint64 line) const { return LineStart(line) + LineLength(line); }
    qint64 LineOf(qint64 pos) const { return m_lines.LineOf(pos); }
    qint64 LongestLine() const { return m_lines.LongestLine(); }
    // Lines as an edit control counts them: an empty last line is none.
    qint64 LineCount() const { return m_lines.LastLineLength() == 0 ? Lines() - 1 : Lines(); }
    bool EndsWithLineBreak() const { return Lines() > 1 && m_lines.LastLineLength() == 0; }

    // Rows: with columns > 0 each line is cut into rows of that many bytes;
    // with 0 every line is one row. Changing it costs O(lines) at most.
    void SetColumns(qint64 columns) { m_lines.SetColumns(columns); }
    qint64 Columns() const { return m_lines.Wrap().Columns(); }
    // Rows no wider than `width` (1/64 pixel) by the advances; 0 ends it.
    // Meant for short lines: a line's rows are found by walking its bytes.
    void SetPixelWrap(const Advances &advances, qint64 width) { m_lines.SetPixelWrap(advances, width); }
    bool PixelWrap() const { return m_lines.Wrap().Pixels(); }
    qint64 Rows() const { return m_lines.Rows(); }
    qint64 RowStart(qint64 line) const { return m_lines.RowStart(line); }
    qint64 RowsOf(qint64 lineLength) const { return m_lines.Wrap().RowsOf(lineLength); }
    qint64 LineOfRow(qint64 row) const { return m_lines.LineOfRow(row); }
    Row RowAt(qint64 row) const { return m_lines.RowAt(row); }

    // A position where a wrapped row ends is also where the next row starts;
    // rowEnd puts it at the end of the earlier row, as after End. The column
    // is the offset in the row.
    RowCol RowColOf(qint64 pos, bool rowEnd = false) const { return m_lines.RowColOf(pos, rowEnd); }
    // The position shown at (row, col), both clamped to the text; rowEnd
    // tells whether it is the end of a full wrapped row.
    qint64 PosAt(qint64 row, qint64 col, bool *rowEnd = nullptr) const { return m_lines.PosAt(row, col, rowEnd); }

    // Where a caret can stand: inside the text, never between the CR and LF
    // of a line break (such a position goes to the end of its line).
    qint64 Snap(qint64 pos) const;
    // One step back or forward; a CR LF is one step.
    qint64 StepBack(qint64 pos) const;
    qint64 StepForward(qint64 pos) const;
    // The word at pos, or the one that ends there; empty where there is none.
    Range WordAt(qint64 pos) const;
    // Letters, digits and the underscore of ISO-8859-1 make words.
    static bool WordByte(char c)
    {
        const uchar b = uchar(c);
        return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_' ||
               (b >= 0xC0 && b != 0xD7 && b != 0xF7);
    }

private:
    // Where the word that holds `from` ends toward `limit`: the first byte
    // that is not a word byte going forward, or the start of the word going back.
    qint64 WordEdge(qint64 from, qint64 limit, bool forward) const;

    PieceTable m_pieces;
    LineIndex m_lines{m_pieces.Text()};
    std::shared_ptr<ReceivedStore> m_store;
};
