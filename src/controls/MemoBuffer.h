#pragma once
// The 8-bit text engine behind every text pane: one character is one byte.
//
// Storage is a piece table over blocks of memory. Bytes written into a block
// are never changed again, so an edit anywhere only rearranges pieces (what
// it inserts is written once), a removed run can be kept for undo without a
// copy, and a run that lies in one piece can be handed out as it is.
//
// Beside it, an index of lines (only CR LF ends a line, as in an edit
// control) kept as line lengths in nodes of a few hundred, each node with its
// sums, and how lines break into rows: none, fixed columns, or by pixel width
// with a 256-entry advance table for proportional fonts. An edit updates the
// lines it touches and the sums of their nodes; appending costs what is
// appended. No widgets: a view turns rows into pixels.
#include <QByteArray>
#include <QtGlobal>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

class MemoBuffer {
public:
    // One transparent huge page: a flood then faults in a page per 2 MiB of
    // text instead of one per 4 KiB, which is most of what an append costs.
    static constexpr qint64 kBlockSize = qint64(2) << 20;

    // Memory for bytes of text; once written they stay as they are.
    class Block {
    public:
        // Where every block comes from, so that their allocation can be tuned
        // in one place: at least `capacity` bytes, in whole huge pages.
        static std::shared_ptr<Block> New(qint64 capacity);
        ~Block();
        Block(const Block &) = delete;
        Block &operator=(const Block &) = delete;

        char *Data() { return m_data; }
        const char *Data() const { return m_data; }
        qint64 Capacity() const { return m_capacity; }
        // Bytes written so far; only the room after them may be written.
        qint64 Used() const { return m_used; }
        void SetUsed(qint64 used) { m_used = used; }

    private:
        Block(char *data, qint64 capacity) : m_data(data), m_capacity(capacity) {}
        char *m_data;
        qint64 m_capacity;
        qint64 m_used = 0;
    };

    struct Piece {
        std::shared_ptr<Block> block;
        qint64 offset;
        qint64 length;
        const char *Data() const { return block->Data() + offset; }
    };

    // Bytes that stay valid and unchanged for as long as this is held,
    // whatever happens to the text they came from.
    class HeldBytes {
    public:
        HeldBytes() = default;
        const char *Data() const { return m_data; }
        qint64 Size() const { return m_size; }
        QByteArray ToByteArray() const { return QByteArray(m_data, m_size); }

    private:
        friend class MemoBuffer;
        std::shared_ptr<const Block> m_keep;
        const char *m_data = "";
        qint64 m_size = 0;
    };

    // A run of text apart from any buffer: what a replace removed, or what
    // is to be inserted. Copying one shares its bytes.
    class Run {
    public:
        Run() = default;
        // The first `length` bytes written into `block`.
        static Run Of(std::shared_ptr<Block> block, qint64 length);
        // A copy of the bytes, in fresh blocks.
        static Run Copy(const char *data, qint64 length);

        qint64 Length() const { return m_length; }
        bool IsEmpty() const { return m_length == 0; }
        char At(qint64 pos) const;
        void Read(qint64 pos, qint64 length, char *out) const;
        QByteArray ToByteArray() const;
        // The bytes of [pos, pos + length) in order, one contiguous span at a time.
        template <class Fn>
        void ForEachSpan(qint64 pos, qint64 length, Fn &&fn) const;
        // [pos, pos + length) without a copy when it lies in one piece.
        HeldBytes Contiguous(qint64 pos, qint64 length) const;
        // [pos, pos + length) as a run of its own, sharing the bytes.
        Run Part(qint64 pos, qint64 length) const;

    private:
        friend class MemoBuffer;
        size_t PieceAt(qint64 pos) const;
        qint64 PieceStart(size_t index) const;
        void Invalidate(size_t from) { m_valid = std::min(m_valid, from); }
        size_t Split(qint64 pos);
        void Splice(size_t at, std::vector<Piece> &&pieces);

        std::vector<Piece> m_pieces;
        // Start of every piece, valid below m_valid: an edit invalidates
        // from its piece on, an append to the last piece nothing.
        mutable std::vector<qint64> m_starts;
        mutable size_t m_valid = 0;
        qint64 m_length = 0;
    };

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
    // Width of every byte in 1/64 pixel, for wrapping by pixel width.
    using Advances = std::array<qint32, 256>;

    MemoBuffer();
    ~MemoBuffer();

    qint64 Length() const { return m_text.Length(); }
    char At(qint64 pos) const { return m_text.At(pos); }
    void Read(qint64 pos, qint64 length, char *out) const { m_text.Read(pos, length, out); }
    QByteArray Bytes(qint64 pos, qint64 length) const;
    const Run &Text() const { return m_text; }
    // The whole text or a part of it without copying its bytes.
    Run Part(qint64 pos, qint64 length) const { return m_text.Part(pos, length); }
    HeldBytes Contiguous(qint64 pos, qint64 length) const { return m_text.Contiguous(pos, length); }

    // Appending costs what is appended, whatever the text already holds.
    void Append(const char *data, qint64 length);
    // Appends `length` bytes that write(char *to) puts in place: straight into
    // the text's own memory while they fit behind its end, which spares a
    // flood's chunks a copy; through a buffer of their own otherwise.
    template <typename Write>
    void AppendWritten(qint64 length, Write write)
    {
        if (length <= 0)
            return;
        if (char *to = TailRoom(length)) {
            write(to);
            CommitTail(length);
            return;
        }
        const std::unique_ptr<char[]> bytes(new char[size_t(length)]);
        write(bytes.get());
        Append(bytes.get(), length);
    }
    // The line on a line of its own: a CR LF first unless the text is empty
    // or already ends in one, and a CR LF after it.
    void AppendLine(const char *data, qint64 length);
    void Replace(qint64 pos, qint64 length, const char *data, qint64 newLength);
    // The same with a run: nothing is copied, and the run removed is returned.
    Run Replace(qint64 pos, qint64 length, Run inserted);
    void SetText(Run text) { Replace(0, Length(), std::move(text)); }
    // Empties the text and lets its memory go; the wrapping stays.
    void Clear();

    // Lines as the index keeps them: a text ending in CR LF has an empty
    // last line, so an empty text has one.
    qint64 Lines() const { return m_lineTotal; }
    qint64 LineStart(qint64 line) const;
    qint64 LineLength(qint64 line) const;  // without its CR LF
    qint64 LineEnd(qint64 line) const { return LineStart(line) + LineLength(line); }
    qint64 LineOf(qint64 pos) const;
    qint64 LongestLine() const;
    // Lines as an edit control counts them: an empty last line is none.
    qint64 LineCount() const { return LastLineLength() == 0 ? Lines() - 1 : Lines(); }
    bool EndsWithLineBreak() const { return Lines() > 1 && LastLineLength() == 0; }

    // Rows: with columns > 0 each line is cut into rows of that many bytes;
    // with 0 every line is one row. Changing it costs O(lines) at most.
    void SetColumns(qint64 columns);
    qint64 Columns() const { return m_pixelWidth > 0 ? 0 : m_columns; }
    // Rows no wider than `width` (1/64 pixel) by the advances; 0 ends it.
    // Meant for short lines: a line's rows are found by walking its bytes.
    void SetPixelWrap(const Advances &advances, qint64 width);
    bool PixelWrap() const { return m_pixelWidth > 0; }
    qint64 Rows() const { return m_rowTotal; }
    qint64 RowStart(qint64 line) const;
    qint64 RowsOf(qint64 lineLength) const;
    qint64 LineOfRow(qint64 row) const;
    Row RowAt(qint64 row) const;

    // A position where a wrapped row ends is also where the next row starts;
    // rowEnd puts it at the end of the earlier row, as after End. The column
    // is the offset in the row.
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
    // Letters, digits and the underscore of ISO-8859-1 make words.
    static bool WordByte(char c)
    {
        const uchar b = uchar(c);
        return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_' ||
               (b >= 0xC0 && b != 0xD7 && b != 0xF7);
    }

private:
    // Where `length` more bytes would go behind the last piece, in the add
    // block it ends in; null when they do not fit there.
    char *TailRoom(qint64 length);
    // Takes the `length` bytes written at TailRoom into the text and its index.
    void CommitTail(qint64 length);
    // Indexes `length` bytes at `data` just appended behind `old` bytes, the
    // last of which was `previous`.
    void IndexAppended(qint64 old, char previous, const char *data, qint64 length);
    qint64 LastLineLength() const { return m_nodes.back().lengths.back(); }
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

    void EnsurePrefix() const;
    Where FindLine(qint64 line) const;
    Where FindPos(qint64 pos) const;
    Where FindRow(qint64 row, qint64 *rowStart) const;
    qint64 NodeStartLine(size_t node) const;
    qint64 ContentOf(size_t node, size_t index) const;
    bool IsLastLine(size_t node, size_t index) const;
    qint64 RowsOfLine(qint64 start, qint64 content) const;
    qint64 WidthOf(qint64 start, qint64 content) const;
    // Row `row` of the line at start: its offset and length.
    std::pair<qint64, qint64> RowSpan(qint64 start, qint64 content, qint64 row) const;
    // Row of the line that holds offset, and that row's start offset.
    std::pair<qint64, qint64> RowOfOffset(qint64 start, qint64 content, qint64 offset, bool rowEnd) const;
    void Measure(size_t node, qint64 start);
    void Remeasure();
    void ReplaceLines(const Where &first, qint64 count, std::vector<qint64> lengths);
    void Reindex(qint64 pos, qint64 oldLength, qint64 newLength, const Where &first, qint64 count,
                 qint64 regionStart, qint64 regionEnd, bool hasNext);
    std::vector<Piece> Store(const char *data, qint64 length);

    Run m_text;
    std::shared_ptr<Block> m_addBlock;  // where typed and appended bytes go
    std::vector<Node> m_nodes;
    mutable std::vector<qint64> m_nodeByte;
    mutable std::vector<qint64> m_nodeLine;
    mutable std::vector<qint64> m_nodeRow;
    mutable size_t m_prefixValid = 0;
    qint64 m_lineTotal = 1;
    qint64 m_rowTotal = 1;
    mutable qint64 m_longest = 0;
    mutable bool m_longestValid = true;
    qint64 m_columns = 0;
    Advances m_advances{};
    qint64 m_pixelWidth = 0;
    // Whether the nodes' widest lines were measured with these advances.
    bool m_widestKnown = false;
};

template <class Fn>
void MemoBuffer::Run::ForEachSpan(qint64 pos, qint64 length, Fn &&fn) const
{
    if (length <= 0)
        return;
    size_t i = PieceAt(pos);
    qint64 offset = pos - PieceStart(i);
    while (length > 0) {
        const Piece &piece = m_pieces[i];
        const qint64 n = std::min(length, piece.length - offset);
        fn(piece.Data() + offset, n);
        length -= n;
        offset = 0;
        ++i;
    }
}
