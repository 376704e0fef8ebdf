/*
 * Each edit goes first to the piece table and then to the line index, and the index is given what
 * it needs to re-count lines without re-reading the whole text. Replace asks the index which lines
 * an edit touches before the bytes change and hands that region back after they have. The caret
 * and word helpers are built on line starts and ends, so a CR LF acts as one unit. Word search
 * reads the text in bounded chunks and passes over received-hex pieces without reading them.
 */
#include "text/MemoBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

QByteArray MemoBuffer::Bytes(qint64 pos, qint64 length) const
{
    // Read fills every byte, so the uninitialised array is never returned with unwritten bytes.
    QByteArray bytes(length, Qt::Uninitialized);
    Read(pos, length, bytes.data());
    return bytes;
}

void MemoBuffer::Clear()
{
    m_pieces.Clear();
    m_lines.Clear();
    m_store.reset();
}

void MemoBuffer::Append(const char *data, qint64 length)
{
    if (length <= 0)
        return;
    // The old last byte is taken before the append, because afterwards it is no longer last. The
    // index needs it to see a CR LF that spans the join: a text ending in CR followed by data
    // starting with LF closes a line.
    const qint64 old = Length();
    const char previous = old > 0 ? At(old - 1) : '\0';
    m_pieces.Append(data, length);
    m_lines.Appended(old, previous, data, length);
}

bool MemoBuffer::AppendReceived(const char *data, qint64 length, ReceivedStore::Failure *failure)
{
    if (length <= 0)
        return true;
    // The store is opened on the first received chunk only; if that fails, nothing has been
    // appended.
    if (!m_store && !(m_store = ReceivedStore::Open(ReceivedStore::DefaultFolder(), failure)))
        return false;
    // The store's size before the write is where this chunk's bytes start, so the new piece points
    // at them.
    const qint64 at = m_store->Size();
    if (!m_store->Append(data, length, failure))
        return false;
    const qint64 old = Length();
    m_pieces.AppendStored(m_store, at, length);
    // Hex digits hold no line break.
    m_lines.Appended(old, '\0', nullptr, 2 * length);
    return true;
}

void MemoBuffer::AppendLine(const char *data, qint64 length)
{
    // For "abc" this gives "abc\r\n", the data, then "\r\n"; an empty text gets no leading CR LF.
    if (Length() > 0 && !EndsWithLineBreak())
        Append("\r\n", 2);
    Append(data, length);
    Append("\r\n", 2);
}

MemoBuffer::Run MemoBuffer::Replace(qint64 pos, qint64 length, Run inserted, const LineBreaks *breaks)
{
    // The range is clamped to the text: pos 10 with length 50 in a 30-byte text becomes length 20.
    pos = std::clamp<qint64>(pos, 0, Length());
    length = std::clamp<qint64>(length, 0, Length() - pos);
    // Touched must run before the piece table changes, since it works on the old line layout.
    const LineIndex::Region region = m_lines.Touched(pos, length);
    // The length is read here because `inserted` is moved away on the next line.
    const qint64 newLength = inserted.Length();
    Run removed = m_pieces.Replace(pos, length, std::move(inserted));
    m_lines.Replaced(region, pos, length, newLength, breaks);
    return removed;
}

void MemoBuffer::Replace(qint64 pos, qint64 length, const char *data, qint64 newLength)
{
    // Store copies the bytes into the add block; the removed run is dropped.
    Replace(pos, length, m_pieces.Store(data, newLength));
}

qint64 MemoBuffer::Snap(qint64 pos) const
{
    pos = std::clamp<qint64>(pos, 0, Length());
    // In line "ab\r\n" at 0, LineEnd is 2, so pos 3 (between CR and LF) snaps to 2.
    return std::min(pos, LineEnd(LineOf(pos)));
}

qint64 MemoBuffer::StepBack(qint64 pos) const
{
    if (pos <= 0)
        return 0;
    const qint64 line = LineOf(pos);
    if (pos == LineStart(line))  // over the CR LF as one step
        return LineEnd(line - 1);
    // The min keeps a position inside a CR LF from landing between its CR and LF.
    return std::min(pos - 1, LineEnd(line));
}

qint64 MemoBuffer::StepForward(qint64 pos) const
{
    if (pos >= Length())
        return Length();
    const qint64 line = LineOf(pos);
    // At a line's end the step jumps over the CR LF: in "ab\r\n" pos 2 goes to 4.
    if (pos >= LineEnd(line) && line + 1 < Lines())
        return LineStart(line + 1);
    return pos + 1;
}

MemoBuffer::Range MemoBuffer::WordAt(qint64 pos) const
{
    pos = Snap(pos);
    const qint64 line = LineOf(pos);
    const qint64 lineStart = LineStart(line);
    const qint64 lineEnd = LineEnd(line);
    // The byte at pos or, at a word's end, the byte before.
    qint64 start = pos;
    // At the line's end, or on a non-word byte, the word that ends at pos is tried.
    if (!(start < lineEnd && WordByte(At(start))))
        --start;
    if (start < lineStart || !WordByte(At(start)))
        return {pos, pos};
    // For line "foo bar" and pos 5, start is 5. Searching back finds the space at 3, giving 4;
    // searching forward reaches lineEnd 7. The result is {4, 7}, "bar".
    return {WordEdge(start, lineStart, false), WordEdge(start + 1, lineEnd, true)};
}

qint64 MemoBuffer::WordEdge(qint64 from, qint64 limit, bool forward) const
{
    // The parts of the line between `from` and `limit`, piece by piece; a
    // line of received hex is one word of billions of digits, all of which
    // are word bytes without being read.
    struct Part {
        qint64 start;
        qint64 length;
        bool digits;
    };
    std::vector<Part> parts;
    // `first` is the lower end of the span in either direction, and `at` follows each piece's
    // absolute start.
    const qint64 first = forward ? from : limit;
    qint64 at = first;
    Text().ForEachPiece(first, std::abs(limit - from), [&](const TextPiece &piece, qint64, qint64 n) {
        // Hex-digit pieces are recorded as such, so they can be passed over as all-word bytes.
        parts.push_back({at, n, piece.store && piece.hex});
        at += n;
    });
    // Reversed so that parts are walked outward from `from`.
    if (!forward)
        std::reverse(parts.begin(), parts.end());
    // Bytes are read 64 KiB at a time, which bounds the buffer for any line length.
    constexpr qint64 kChunk = qint64(64) << 10;
    std::vector<char> chunk;
    for (const Part &part : parts) {
        if (part.digits)
            continue;
        for (qint64 done = 0; done < part.length;) {
            const qint64 n = std::min(kChunk, part.length - done);
            // Going back, each chunk is taken from the part's unread end.
            const qint64 begin = forward ? part.start + done : part.start + part.length - done - n;
            chunk.resize(size_t(n));
            Read(begin, n, chunk.data());
            for (qint64 i = 0; i < n; ++i) {
                const qint64 k = forward ? i : n - 1 - i;
                // Forward, the edge is the first non-word byte. Backward, it is just after that
                // byte.
                if (!WordByte(chunk[size_t(k)]))
                    return forward ? begin + k : begin + k + 1;
            }
            done += n;
        }
    }
    // Every byte up to the limit was a word byte.
    return limit;
}
