/*
 * Ties the piece storage (m_pieces) to the line index (m_lines). Every append or replace first
 * changes the pieces and then tells the index what changed, so the index never reads bytes that
 * are not there yet. Appends also hand the index the byte that used to end the text, so a CR at
 * the old end can pair with an LF at the start of the new bytes. The caret helpers work only
 * through line starts and ends, so a position never lands between a CR and its LF. Received bytes
 * go to a store that is opened on first use.
 */
#include "controls/MemoBuffer.h"

#include <algorithm>

QByteArray MemoBuffer::Bytes(qint64 pos, qint64 length) const
{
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

void MemoBuffer::CommitTail(const char *written, qint64 length)
{
    // Both values are read before m_pieces grows, because Length() and the last byte change with
    // the commit; with "ab\r" followed by "\n", previous is '\r' and the index joins the two into
    // one line break.
    const qint64 old = Length();
    const char previous = old > 0 ? At(old - 1) : '\0';
    m_pieces.CommitTail(length);
    m_lines.Appended(old, previous, written, length);
}

void MemoBuffer::Append(const char *data, qint64 length)
{
    if (length <= 0)
        return;
    const qint64 old = Length();
    const char previous = old > 0 ? At(old - 1) : '\0';
    m_pieces.Append(data, length);
    m_lines.Appended(old, previous, data, length);
}

bool MemoBuffer::AppendReceived(const char *data, qint64 length, ReceivedStore::Failure *failure)
{
    if (length <= 0)
        return true;
    // The store is opened lazily on the first received bytes; if it cannot be opened, false is
    // returned and the text is left unchanged.
    if (!m_store && !(m_store = ReceivedStore::Open(ReceivedStore::DefaultFolder(), failure)))
        return false;
    // The store's size before the append is where these bytes begin in it, which the piece needs
    // as its offset.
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
    // "ab" becomes "ab\r\n" + data + "\r\n"; an empty text or one ending in CR LF gets only data +
    // "\r\n".
    if (Length() > 0 && !EndsWithLineBreak())
        Append("\r\n", 2);
    Append(data, length);
    Append("\r\n", 2);
}

MemoBuffer::Run MemoBuffer::Replace(qint64 pos, qint64 length, Run inserted, const LineBreaks *breaks)
{
    // Out-of-range input is clamped: on a 5-byte text, pos 9 with length 3 becomes pos 5 with
    // length 0, which is a pure insert at the end.
    pos = std::clamp<qint64>(pos, 0, Length());
    length = std::clamp<qint64>(length, 0, Length() - pos);
    // The touched region is taken while the old layout is still in place, and newLength is taken
    // before `inserted` is moved away.
    const LineIndex::Region region = m_lines.Touched(pos, length);
    const qint64 newLength = inserted.Length();
    Run removed = m_pieces.Replace(pos, length, std::move(inserted));
    m_lines.Replaced(region, pos, length, newLength, breaks);
    return removed;
}

void MemoBuffer::Replace(qint64 pos, qint64 length, const char *data, qint64 newLength)
{
    // The copy is stored first, and the removed run is dropped.
    Replace(pos, length, m_pieces.Store(data, newLength));
}

qint64 MemoBuffer::Snap(qint64 pos) const
{
    pos = std::clamp<qint64>(pos, 0, Length());
    return std::min(pos, LineEnd(LineOf(pos)));
}

qint64 MemoBuffer::StepBack(qint64 pos) const
{
    if (pos <= 0)
        return 0;
    const qint64 line = LineOf(pos);
    if (pos == LineStart(line))  // over the CR LF as one step
        return LineEnd(line - 1);
    return std::min(pos - 1, LineEnd(line));
}

qint64 MemoBuffer::StepForward(qint64 pos) const
{
    if (pos >= Length())
        return Length();
    const qint64 line = LineOf(pos);
    // At a line's end the step jumps past the CR LF to the next line's start (2 to 4 above); the
    // end of the last line never gets here, because the check above returns Length() first.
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
    // When pos is not on a word byte, the byte before it is tried, so a caret just after "foo" in
    // "foo bar" (pos 3) finds the word {0, 3}.
    if (!(start < lineEnd && WordByte(At(start))))
        --start;
    // When neither byte is a word byte, or pos is at the line start, the result is the empty range
    // {pos, pos}.
    if (start < lineStart || !WordByte(At(start)))
        return {pos, pos};
    qint64 end = start;
    while (start > lineStart && WordByte(At(start - 1)))
        --start;
    while (end < lineEnd && WordByte(At(end)))
        ++end;
    return {start, end};
}
