#pragma once
// Where the bytes of a text live: blocks of memory written once, pieces that
// point into them, and runs of pieces. An edit anywhere only rearranges
// pieces (what it inserts is written once), a removed run can be kept for
// undo without a copy, and a run that lies in one piece can be handed out as
// it is. Lines are not known here; LineIndex keeps them.
#include <QByteArray>
#include <QtGlobal>

#include <algorithm>
#include <memory>
#include <vector>

class ReceivedStore;

// Memory for bytes of text; once written they stay as they are.
class TextBlock {
public:
    // One transparent huge page: a flood then faults in a page per 2 MiB of
    // text instead of one per 4 KiB, which is most of what an append costs.
    static constexpr qint64 kSize = qint64(2) << 20;

    // Where every block comes from, so that their allocation can be tuned
    // in one place: at least `capacity` bytes, in whole huge pages.
    static std::shared_ptr<TextBlock> New(qint64 capacity);
    ~TextBlock();
    TextBlock(const TextBlock &) = delete;
    TextBlock &operator=(const TextBlock &) = delete;

    char *Data() { return m_data; }
    const char *Data() const { return m_data; }
    qint64 Capacity() const { return m_capacity; }
    // Bytes written so far; only the room after them may be written.
    qint64 Used() const { return m_used; }
    void SetUsed(qint64 used) { m_used = used; }

private:
    TextBlock(char *data, qint64 capacity) : m_data(data), m_capacity(capacity) {}
    char *m_data;
    qint64 m_capacity;
    qint64 m_used = 0;
};

// Part of a block, or of the received store. Bytes in the store show either
// as themselves or as hex, two characters a byte; offset and length count
// the characters shown, so a hex piece may start or end between the two
// digits of a byte.
struct TextPiece {
    std::shared_ptr<TextBlock> block;
    qint64 offset;
    qint64 length;
    std::shared_ptr<ReceivedStore> store = {};
    bool hex = false;

    // Bytes of a piece in a block, where they lie.
    const char *Data() const { return block->Data() + offset; }
    // Characters [from, from + n) of the piece, of any kind; a part of the
    // store that cannot be read throws StoreReadError.
    void Read(qint64 from, qint64 n, char *out) const;
    // Whether `next` goes on where this one ends, in the same memory.
    bool JoinsWith(const TextPiece &next) const
    {
        return block == next.block && store == next.store && hex == next.hex && offset + length == next.offset;
    }
};

// Bytes that stay valid and unchanged for as long as this is held, whatever
// happens to the text they came from.
class HeldBytes {
public:
    HeldBytes() = default;
    HeldBytes(std::shared_ptr<const TextBlock> keep, const char *data, qint64 size)
        : m_keep(std::move(keep)), m_data(data), m_size(size) {}
    const char *Data() const { return m_data; }
    qint64 Size() const { return m_size; }
    QByteArray ToByteArray() const { return QByteArray(m_data, m_size); }

private:
    std::shared_ptr<const TextBlock> m_keep;
    const char *m_data = "";
    qint64 m_size = 0;
};

// A run of text apart from any buffer: a whole text, what a replace removed,
// or what is to be inserted. Copying one shares its bytes.
class TextRun {
public:
    TextRun() = default;
    // The first `length` bytes written into `block`, or those from `offset` on.
    static TextRun Of(std::shared_ptr<TextBlock> block, qint64 length) { return Of(std::move(block), 0, length); }
    static TextRun Of(std::shared_ptr<TextBlock> block, qint64 offset, qint64 length);
    // `length` bytes of the store from `at` on, shown as themselves.
    static TextRun OfStored(std::shared_ptr<ReceivedStore> store, qint64 at, qint64 length);
    // A copy of the bytes, in fresh blocks.
    static TextRun Copy(const char *data, qint64 length);

    qint64 Length() const { return m_length; }
    bool IsEmpty() const { return m_length == 0; }
    char At(qint64 pos) const;
    void Read(qint64 pos, qint64 length, char *out) const;
    QByteArray ToByteArray() const;
    // The bytes of [pos, pos + length) in order, one contiguous span at a
    // time: where they lie in memory, or read out of the store a piece at a
    // time, valid during the call.
    template <class Fn>
    void ForEachSpan(qint64 pos, qint64 length, Fn &&fn) const;
    // The pieces that [pos, pos + length) covers, each as
    // fn(piece, offset in it, characters of it).
    template <class Fn>
    void ForEachPiece(qint64 pos, qint64 length, Fn &&fn) const;
    // [pos, pos + length) without a copy when it lies in one piece.
    HeldBytes Contiguous(qint64 pos, qint64 length) const;
    // [pos, pos + length) as a run of its own, sharing the bytes.
    TextRun Part(qint64 pos, qint64 length) const;

    // Takes [pos, pos + length) out and returns it; nothing is copied.
    TextRun Cut(qint64 pos, qint64 length);
    // Puts `run` in at pos; nothing is copied.
    void Insert(qint64 pos, TextRun run);
    const std::vector<TextPiece> &Pieces() const { return m_pieces; }
    // The last piece takes `length` more bytes written behind it in its block.
    void GrowLast(qint64 length);

private:
    friend class PieceTable;
    size_t PieceAt(qint64 pos) const;
    qint64 PieceStart(size_t index) const;
    void Invalidate(size_t from) { m_valid = std::min(m_valid, from); }
    // A piece boundary at pos; the index of the piece that starts there.
    size_t Split(qint64 pos);
    void Splice(size_t at, std::vector<TextPiece> &&pieces);

    std::vector<TextPiece> m_pieces;
    // Start of every piece, valid below m_valid: an edit invalidates from
    // its piece on, an append to the last piece nothing.
    mutable std::vector<qint64> m_starts;
    mutable size_t m_valid = 0;
    qint64 m_length = 0;
};

// One text and the block that typed and appended bytes are written to.
class PieceTable {
public:
    const TextRun &Text() const { return m_text; }
    qint64 Length() const { return m_text.Length(); }

    // `length` bytes copied where typed and appended text goes: the add
    // block while it has room, a block of their own when they would not fit
    // in a fresh one.
    TextRun Store(const char *data, qint64 length);
    // `inserted` in place of [pos, pos + length); returns what it replaced.
    TextRun Replace(qint64 pos, qint64 length, TextRun inserted);
    void Append(const char *data, qint64 length);
    // Shows `length` bytes just stored at `at` in `store` as hex at the end.
    void AppendStored(const std::shared_ptr<ReceivedStore> &store, qint64 at, qint64 length);
    // Empties the text and lets its memory go.
    void Clear();

private:
    // Where `length` more bytes would go behind the end of the text, in the
    // add block that it ends in; null when they do not fit there.
    char *TailRoom(qint64 length);
    TextRun m_text;
    std::shared_ptr<TextBlock> m_addBlock;
};

template <class Fn>
void TextRun::ForEachPiece(qint64 pos, qint64 length, Fn &&fn) const
{
    if (length <= 0)
        return;
    size_t i = PieceAt(pos);
    qint64 offset = pos - PieceStart(i);
    while (length > 0) {
        const TextPiece &piece = m_pieces[i];
        const qint64 n = std::min(length, piece.length - offset);
        fn(piece, offset, n);
        length -= n;
        offset = 0;
        ++i;
    }
}

template <class Fn>
void TextRun::ForEachSpan(qint64 pos, qint64 length, Fn &&fn) const
{
    constexpr qint64 kReadChunk = qint64(64) << 10;
    std::unique_ptr<char[]> chunk;  // for what is read out of the store
    ForEachPiece(pos, length, [&](const TextPiece &piece, qint64 offset, qint64 n) {
        if (piece.block) {
            fn(piece.Data() + offset, n);
            return;
        }
        if (!chunk)
            chunk.reset(new char[size_t(std::min(length, kReadChunk))]);
        for (qint64 done = 0; done < n;) {
            const qint64 m = std::min(n - done, kReadChunk);
            piece.Read(offset + done, m, chunk.get());
            fn(static_cast<const char *>(chunk.get()), m);
            done += m;
        }
    });
}
