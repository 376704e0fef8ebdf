/*
 * Blocks of memory are allocated, written once and shared by the pieces that point into them, and
 * received-store pieces are read as raw bytes or as hex. A TextRun is a vector of such pieces
 * whose start offsets are computed lazily and cached up to a valid prefix. Split, Splice and Cut
 * pass the first index whose start may have moved to Invalidate. PieceTable owns one run plus an
 * add block: Store fills the add block and starts a fresh one when it is full. Append grows the
 * last piece in place when that piece ends at the add block's written end.
 */
#include "text/PieceTable.h"

#include "codec/HexText.h"
#include "text/ReceivedStore.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>

std::shared_ptr<TextBlock> TextBlock::New(qint64 capacity)
{
    // Capacity 0 still allocates one byte, so malloc never gets 0 and a null result always means
    // failure.
    if (capacity < kSize) {
        // A small text of its own (a paste, a decoded selection): no huge page for it.
        void *data = std::malloc(size_t(std::max<qint64>(capacity, 1)));
        if (!data)
            throw std::bad_alloc();
        return std::shared_ptr<TextBlock>(new TextBlock(static_cast<char *>(data), capacity));
    }
    // Whole huge pages; a fresh block's pages are untouched, so it costs no
    // memory until bytes are written into it.
    const qint64 size = (capacity + kSize - 1) / kSize * kSize;
    void *data = std::aligned_alloc(size_t(kSize), size_t(size));
    if (!data)
        throw std::bad_alloc();
    ::madvise(data, size_t(size), MADV_HUGEPAGE);
    return std::shared_ptr<TextBlock>(new TextBlock(static_cast<char *>(data), size));
}

TextBlock::~TextBlock()
{
    // Both allocation paths are released with free.
    std::free(m_data);
}

namespace {

void ReadStored(const ReceivedStore &store, qint64 pos, qint64 n, char *out)
{
    // A non-zero error code becomes a StoreReadError exception.
    if (const int error = store.Read(pos, n, out))
        throw StoreReadError(store.Folder(), error);
}

// Characters [pos, pos + n) of the store's bytes shown as hex.
void ReadHex(const ReceivedStore &store, qint64 pos, qint64 n, char *out)
{
    constexpr qint64 kBytes = qint64(16) << 10;
    unsigned char bytes[kBytes];
    char hex[2 * kBytes];
    while (n > 0) {
        // Hex character pos shows byte pos / 2, with odd positions on its second digit. For pos 3
        // and n 4: skip 1, count 3, bytes 1 to 3 give six digits, and take 4 copies digits 1 to 4,
        // which are characters 3 to 6.
        const qint64 skip = pos & 1;  // starts on a byte's second digit
        // Capped at 16 KiB of bytes per pass, the buffers total 48 KiB of stack. After a capped
        // pass that started odd, pos is even again.
        const qint64 count = std::min((skip + n + 1) / 2, kBytes);
        ReadStored(store, pos / 2, count, reinterpret_cast<char *>(bytes));
        EncodeHexPairs(bytes, std::size_t(count), hex);
        const qint64 take = std::min(n, 2 * count - skip);
        std::memcpy(out, hex + skip, size_t(take));
        out += take;
        pos += take;
        n -= take;
    }
}

}  // namespace

void TextPiece::Read(qint64 from, qint64 n, char *out) const
{
    // Block pieces copy memory directly. Hex pieces count offset in characters. Other stored
    // pieces read raw bytes from the store.
    if (block)
        std::memcpy(out, Data() + from, size_t(n));
    else if (hex)
        ReadHex(*store, offset + from, n, out);
    else
        ReadStored(*store, offset + from, n, out);
}

TextRun TextRun::Of(std::shared_ptr<TextBlock> block, qint64 offset, qint64 length)
{
    TextRun run;
    // A run of length 0 or less has no pieces.
    if (length > 0) {
        run.m_pieces.push_back({std::move(block), offset, length});
        run.m_length = length;
    }
    return run;
}

TextRun TextRun::OfStored(std::shared_ptr<ReceivedStore> store, qint64 at, qint64 length)
{
    TextRun run;
    if (length > 0) {
        run.m_pieces.push_back({nullptr, at, length, std::move(store), false});
        run.m_length = length;
    }
    return run;
}

TextRun TextRun::Copy(const char *data, qint64 length)
{
    if (length <= 0)
        return TextRun();
    std::shared_ptr<TextBlock> block = TextBlock::New(length);
    std::memcpy(block->Data(), data, size_t(length));
    block->SetUsed(length);
    return Of(std::move(block), length);
}

qint64 TextRun::PieceStart(size_t index) const
{
    // An index past the last piece gives the run's length.
    if (index >= m_pieces.size())
        return m_length;
    // Starts are extended from the first invalid one only. For lengths 5, 3 and 7 with none valid,
    // PieceStart(2) fills 0, 5 and 8.
    if (index >= m_valid) {
        m_starts.resize(m_pieces.size());
        qint64 start = m_valid == 0 ? 0 : m_starts[m_valid - 1] + m_pieces[m_valid - 1].length;
        for (size_t k = m_valid; k <= index; ++k) {
            m_starts[k] = start;
            start += m_pieces[k].length;
        }
        m_valid = index + 1;
    }
    return m_starts[index];
}

size_t TextRun::PieceAt(qint64 pos) const
{
    // An empty run gives 0, which has no piece behind it.
    if (m_pieces.empty())
        return 0;
    const size_t last = m_pieces.size() - 1;
    PieceStart(last);
    const auto begin = m_starts.begin();
    // upper_bound finds the first start above pos; the piece before it holds pos. With starts {0,
    // 5, 8}, pos 6 gives index 2 and then piece 1.
    const size_t i = size_t(std::upper_bound(begin, begin + qsizetype(last + 1), pos) - begin);
    return i == 0 ? 0 : i - 1;
}

char TextRun::At(qint64 pos) const
{
    const size_t i = PieceAt(pos);
    const TextPiece &piece = m_pieces[i];
    // Block bytes are indexed directly; other pieces go through Read one character at a time.
    if (piece.block)
        return piece.Data()[pos - PieceStart(i)];
    char c = 0;
    piece.Read(pos - PieceStart(i), 1, &c);
    return c;
}

void TextRun::Read(qint64 pos, qint64 length, char *out) const
{
    ForEachSpan(pos, length, [&out](const char *data, qint64 n) {
        std::memcpy(out, data, size_t(n));
        out += n;
    });
}

QByteArray TextRun::ToByteArray() const
{
    QByteArray bytes(m_length, Qt::Uninitialized);
    Read(0, m_length, bytes.data());
    return bytes;
}

HeldBytes TextRun::Contiguous(qint64 pos, qint64 length) const
{
    if (length <= 0)
        return HeldBytes();
    const size_t i = PieceAt(pos);
    const qint64 offset = pos - PieceStart(i);
    // A range inside one block piece shares that block. Any other range is copied into a new block
    // of its own.
    if (m_pieces[i].block && offset + length <= m_pieces[i].length)
        return HeldBytes(m_pieces[i].block, m_pieces[i].Data() + offset, length);
    std::shared_ptr<TextBlock> block = TextBlock::New(length);
    Read(pos, length, block->Data());
    block->SetUsed(length);
    const char *data = block->Data();
    return HeldBytes(std::move(block), data, length);
}

TextRun TextRun::Part(qint64 pos, qint64 length) const
{
    TextRun part;
    pos = std::clamp<qint64>(pos, 0, m_length);
    length = std::clamp<qint64>(length, 0, m_length - pos);
    if (length == 0)
        return part;
    size_t i = PieceAt(pos);
    qint64 offset = pos - PieceStart(i);
    qint64 left = length;
    while (left > 0) {
        const TextPiece &piece = m_pieces[i];
        const qint64 n = std::min(left, piece.length - offset);
        // Descriptors are copied, not bytes: the part shares blocks and stores, and only its first
        // piece is trimmed by offset.
        part.m_pieces.push_back({piece.block, piece.offset + offset, n, piece.store, piece.hex});
        left -= n;
        offset = 0;
        ++i;
    }
    part.m_length = length;
    return part;
}

size_t TextRun::Split(qint64 pos)
{
    // At or past the end there is nothing to split; the index is one past the last piece.
    if (pos >= m_length)
        return m_pieces.size();
    const size_t i = PieceAt(pos);
    const qint64 start = PieceStart(i);
    if (start == pos)
        return i;
    // A piece of length 10 split at 4 keeps its first 4 bytes, and the tail gets offset + 4 and
    // length 6. Start i is unchanged, so the cache is dropped from i + 1.
    TextPiece tail = m_pieces[i];
    const qint64 head = pos - start;
    tail.offset += head;
    tail.length -= head;
    m_pieces[i].length = head;
    m_pieces.insert(m_pieces.begin() + qsizetype(i) + 1, std::move(tail));
    Invalidate(i + 1);
    return i + 1;
}

// Inserts pieces before index `at` and joins neighbours that continue each
// other in the same block, as typed characters do.
void TextRun::Splice(size_t at, std::vector<TextPiece> &&pieces)
{
    if (pieces.empty())
        return;
    for (const TextPiece &piece : pieces)
        m_length += piece.length;
    const size_t count = pieces.size();
    m_pieces.insert(m_pieces.begin() + qsizetype(at), std::make_move_iterator(pieces.begin()),
                    std::make_move_iterator(pieces.end()));
    Invalidate(at);
    const size_t end = at + count;  // first piece after the inserted ones
    // The join with the following piece is done first so that `at` still points at the first
    // inserted piece for the join below. Only the two outer seams are checked.
    if (end < m_pieces.size() && m_pieces[end - 1].JoinsWith(m_pieces[end])) {
        m_pieces[end - 1].length += m_pieces[end].length;
        m_pieces.erase(m_pieces.begin() + qsizetype(end));
    }
    if (at > 0 && m_pieces[at - 1].JoinsWith(m_pieces[at])) {
        m_pieces[at - 1].length += m_pieces[at].length;
        m_pieces.erase(m_pieces.begin() + qsizetype(at));
        // After the erase, later starts shift down one index, so the cache is dropped from the
        // merged piece on.
        Invalidate(at - 1);
    }
}

TextRun TextRun::Cut(qint64 pos, qint64 length)
{
    TextRun removed;
    // After both splits, pieces [i, j) are exactly the cut range; a zero length gives i == j and
    // an empty run.
    const size_t i = Split(pos);
    const size_t j = Split(pos + length);
    removed.m_pieces.assign(std::make_move_iterator(m_pieces.begin() + qsizetype(i)),
                            std::make_move_iterator(m_pieces.begin() + qsizetype(j)));
    removed.m_length = length;
    m_pieces.erase(m_pieces.begin() + qsizetype(i), m_pieces.begin() + qsizetype(j));
    m_length -= length;
    Invalidate(i);
    return removed;
}

void TextRun::Insert(qint64 pos, TextRun run)
{
    Splice(Split(pos), std::move(run.m_pieces));
}

void TextRun::GrowLast(qint64 length)
{
    // Only the last length changes, so no cached start moves and nothing is invalidated.
    m_pieces.back().length += length;
    m_length += length;
}

TextRun PieceTable::Store(const char *data, qint64 length)
{
    TextRun stored;
    while (length > 0) {
        const qint64 room = m_addBlock ? m_addBlock->Capacity() - m_addBlock->Used() : 0;
        // A run that does not fit and is at least a block long gets a block of its own rather than
        // filling the add block.
        if (room < length && length >= TextBlock::kSize) {
            stored.Splice(stored.m_pieces.size(), std::move(TextRun::Copy(data, length).m_pieces));
            break;
        }
        // A full or absent add block is replaced, and the loop tries again. With 100 bytes of room
        // and 300 to store, 100 go to the current block and 200 go to a new one.
        if (room == 0) {
            m_addBlock = TextBlock::New(TextBlock::kSize);
            continue;
        }
        const qint64 n = std::min(length, room);
        const qint64 used = m_addBlock->Used();
        std::memcpy(m_addBlock->Data() + used, data, size_t(n));
        m_addBlock->SetUsed(used + n);
        // Consecutive pieces of one block are joined by Splice, so the run stays one piece per
        // block used.
        stored.Splice(stored.m_pieces.size(), {{m_addBlock, used, n}});
        data += n;
        length -= n;
    }
    return stored;
}

TextRun PieceTable::Replace(qint64 pos, qint64 length, TextRun inserted)
{
    // The cut comes first, so `pos` is where the gap is left and where the new run goes.
    TextRun removed = m_text.Cut(pos, length);
    m_text.Insert(pos, std::move(inserted));
    return removed;
}

void PieceTable::Append(const char *data, qint64 length)
{
    if (length <= 0)
        return;
    // The last piece grows while the add block has room.
    if (char *to = TailRoom(length)) {
        std::memcpy(to, data, size_t(length));
        m_addBlock->SetUsed(m_addBlock->Used() + length);
        m_text.GrowLast(length);
        return;
    }
    // Otherwise the bytes go through Store and are inserted at the end.
    m_text.Insert(m_text.Length(), Store(data, length));
}

void PieceTable::AppendStored(const std::shared_ptr<ReceivedStore> &store, qint64 at, qint64 length)
{
    if (length <= 0)
        return;
    // Hex pieces count in characters, twice the stored byte offset and length.
    const TextPiece piece{nullptr, 2 * at, 2 * length, store, true};
    if (!m_text.m_pieces.empty() && m_text.m_pieces.back().JoinsWith(piece))
        m_text.GrowLast(2 * length);
    else
        m_text.Splice(m_text.m_pieces.size(), {piece});
}

char *PieceTable::TailRoom(qint64 length)
{
    const std::vector<TextPiece> &pieces = m_text.Pieces();
    // The last piece must come from the add block and end where its written bytes end, and the
    // block must have room for `length`. Otherwise a copy would not continue that piece.
    if (pieces.empty() || !m_addBlock || pieces.back().block != m_addBlock ||
        pieces.back().offset + pieces.back().length != m_addBlock->Used() ||
        m_addBlock->Capacity() - m_addBlock->Used() < length)
        return nullptr;
    return m_addBlock->Data() + m_addBlock->Used();
}

void PieceTable::Clear()
{
    // Dropping the add block makes the next Store or Append start a fresh block.
    m_text = TextRun();
    m_addBlock.reset();
}
