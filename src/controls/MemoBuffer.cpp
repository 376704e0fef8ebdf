#include "controls/MemoBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>

namespace {

inline bool WordByte(char c)
{
    const uchar b = uchar(c);
    return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_' ||
           (b >= 0xC0 && b != 0xD7 && b != 0xF7);
}

}  // namespace

void MemoBuffer::Read(qint64 pos, qint64 length, char *out) const
{
    while (length > 0) {
        const qint64 offset = pos % kBlockSize;
        const qint64 n = std::min(length, kBlockSize - offset);
        std::memcpy(out, m_blocks[pos / kBlockSize].get() + offset, size_t(n));
        out += n;
        pos += n;
        length -= n;
    }
}

QByteArray MemoBuffer::Bytes(qint64 pos, qint64 length) const
{
    QByteArray bytes(length, Qt::Uninitialized);
    Read(pos, length, bytes.data());
    return bytes;
}

void MemoBuffer::Write(qint64 pos, const char *data, qint64 length)
{
    while (length > 0) {
        const qint64 offset = pos % kBlockSize;
        const qint64 n = std::min(length, kBlockSize - offset);
        std::memcpy(m_blocks[pos / kBlockSize].get() + offset, data, size_t(n));
        data += n;
        pos += n;
        length -= n;
    }
}

void MemoBuffer::Grow(qint64 length)
{
    m_length += length;
    // A fresh block's pages are untouched, so it costs no memory until bytes
    // are written into it.
    while (qint64(m_blocks.size()) * kBlockSize < m_length)
        m_blocks.push_back(NewBlock());
}

MemoBuffer::Block MemoBuffer::NewBlock()
{
    void *block = std::aligned_alloc(size_t(kBlockSize), size_t(kBlockSize));
    if (!block)
        throw std::bad_alloc();
    ::madvise(block, size_t(kBlockSize), MADV_HUGEPAGE);
    return Block(static_cast<char *>(block));
}

void MemoBuffer::BlockFree::operator()(char *block) const
{
    std::free(block);
}

void MemoBuffer::Shrink(qint64 length)
{
    m_length -= length;
    const size_t needed = size_t((m_length + kBlockSize - 1) / kBlockSize);
    while (m_blocks.size() > needed)
        m_blocks.pop_back();
}

// memmove across block boundaries, in the direction that never overwrites
// bytes still to be moved.
void MemoBuffer::Move(qint64 to, qint64 from, qint64 length)
{
    auto at = [this](qint64 pos) { return m_blocks[pos / kBlockSize].get() + pos % kBlockSize; };
    if (to < from) {
        while (length > 0) {
            const qint64 n = std::min({length, kBlockSize - from % kBlockSize, kBlockSize - to % kBlockSize});
            std::memmove(at(to), at(from), size_t(n));
            to += n;
            from += n;
            length -= n;
        }
    } else if (to > from) {
        qint64 fromEnd = from + length;
        qint64 toEnd = to + length;
        while (length > 0) {
            const qint64 inFrom = fromEnd % kBlockSize ? fromEnd % kBlockSize : kBlockSize;
            const qint64 inTo = toEnd % kBlockSize ? toEnd % kBlockSize : kBlockSize;
            const qint64 n = std::min({length, inFrom, inTo});
            std::memmove(at(toEnd - n), at(fromEnd - n), size_t(n));
            fromEnd -= n;
            toEnd -= n;
            length -= n;
        }
    }
}

void MemoBuffer::Append(const char *data, qint64 length)
{
    if (length <= 0)
        return;
    const qint64 old = m_length;
    Grow(length);
    Write(old, data, length);
    IndexFrom(old);
}

void MemoBuffer::AppendLine(const char *data, qint64 length)
{
    if (m_length > 0 && !EndsWithLineBreak())
        Append("\r\n", 2);
    Append(data, length);
    Append("\r\n", 2);
}

void MemoBuffer::Replace(qint64 pos, qint64 length, const char *data, qint64 newLength)
{
    const qint64 tail = m_length - pos - length;
    if (newLength > length) {
        Grow(newLength - length);
        Move(pos + newLength, pos + length, tail);
    } else if (newLength < length) {
        Move(pos + newLength, pos + length, tail);
        Shrink(length - newLength);
    }
    Write(pos, data, newLength);
    ReindexFrom(pos);
}

void MemoBuffer::Clear()
{
    m_blocks.clear();
    m_blocks.shrink_to_fit();
    m_length = 0;
    std::deque<qint64>{0}.swap(m_lineStart);
    std::deque<qint64>{0}.swap(m_rowStart);
    m_longest = 0;
}

qint64 MemoBuffer::LineLength(qint64 line) const
{
    const qint64 end = line + 1 < Lines() ? m_lineStart[line + 1] - 2 : m_length;
    return end - m_lineStart[line];
}

qint64 MemoBuffer::LineOf(qint64 pos) const
{
    return std::upper_bound(m_lineStart.begin(), m_lineStart.end(), pos) - m_lineStart.begin() - 1;
}

qint64 MemoBuffer::RowsOf(qint64 lineLength) const
{
    if (m_columns <= 0 || lineLength == 0)
        return 1;
    return (lineLength + m_columns - 1) / m_columns;
}

qint64 MemoBuffer::Rows() const
{
    return m_rowStart.back() + RowsOf(LineLength(Lines() - 1));
}

qint64 MemoBuffer::LineOfRow(qint64 row) const
{
    const qint64 line = std::upper_bound(m_rowStart.begin(), m_rowStart.end(), row) - m_rowStart.begin() - 1;
    return std::max<qint64>(line, 0);
}

void MemoBuffer::SetColumns(qint64 columns)
{
    if (columns == m_columns)
        return;
    m_columns = columns;
    qint64 row = 0;
    for (qint64 line = 0; line < Lines(); ++line) {
        m_rowStart[line] = row;
        row += RowsOf(LineLength(line));
    }
}

void MemoBuffer::PushLine(qint64 start)
{
    const qint64 previous = Lines() - 1;
    const qint64 length = start - 2 - m_lineStart[previous];
    m_longest = std::max(m_longest, length);
    m_rowStart.push_back(m_rowStart[previous] + RowsOf(length));
    m_lineStart.push_back(start);
}

// Finds the line breaks whose LF lies at pos or later. The CR before it may
// be older text: a CR LF can arrive split over two appends.
void MemoBuffer::IndexFrom(qint64 pos)
{
    qint64 p = std::max<qint64>(pos, 1);
    while (p < m_length) {
        const qint64 offset = p % kBlockSize;
        const qint64 n = std::min(m_length - p, kBlockSize - offset);
        const char *block = m_blocks[p / kBlockSize].get();
        const char *from = block + offset;
        const char *end = from + n;
        while (const char *lf = static_cast<const char *>(std::memchr(from, '\n', size_t(end - from)))) {
            const qint64 at = p + (lf - (block + offset));
            if (At(at - 1) == '\r')
                PushLine(at + 1);
            from = lf + 1;
        }
        p += n;
    }
}

void MemoBuffer::ReindexFrom(qint64 pos)
{
    // Breaks whose LF lies before pos are untouched; every later one is found again.
    const qint64 keep = LineOf(pos) + 1;
    m_lineStart.resize(size_t(keep));
    m_rowStart.resize(size_t(keep));
    IndexFrom(pos);
    m_longest = 0;
    for (qint64 line = 0; line + 1 < Lines(); ++line)
        m_longest = std::max(m_longest, LineLength(line));
}

MemoBuffer::Row MemoBuffer::RowAt(qint64 row) const
{
    const qint64 line = LineOfRow(row);
    const qint64 length = LineLength(line);
    if (m_columns <= 0)
        return {line, LineStart(line), length};
    const qint64 offset = (row - RowStart(line)) * m_columns;
    return {line, LineStart(line) + offset, std::clamp<qint64>(length - offset, 0, m_columns)};
}

MemoBuffer::RowCol MemoBuffer::RowColOf(qint64 pos, bool rowEnd) const
{
    const qint64 line = LineOf(pos);
    const qint64 length = LineLength(line);
    const qint64 offset = std::min(pos - LineStart(line), length);
    if (m_columns <= 0)
        return {line, offset};
    // The end of a line that fills its last row stays on that row.
    if (offset > 0 && offset % m_columns == 0 && (offset == length || rowEnd))
        return {RowStart(line) + offset / m_columns - 1, m_columns};
    return {RowStart(line) + offset / m_columns, offset % m_columns};
}

qint64 MemoBuffer::PosAt(qint64 row, qint64 col, bool *rowEnd) const
{
    row = std::clamp<qint64>(row, 0, Rows() - 1);
    col = std::max<qint64>(col, 0);
    const qint64 line = LineOfRow(row);
    const qint64 length = LineLength(line);
    qint64 offset = col;
    if (m_columns > 0)
        offset = (row - RowStart(line)) * m_columns + std::min(col, m_columns);
    if (rowEnd)
        *rowEnd = m_columns > 0 && col >= m_columns && offset < length;
    return LineStart(line) + std::min(offset, length);
}

qint64 MemoBuffer::Snap(qint64 pos) const
{
    pos = std::clamp<qint64>(pos, 0, m_length);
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
    if (pos >= m_length)
        return m_length;
    const qint64 line = LineOf(pos);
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
    if (!(start < lineEnd && WordByte(At(start))))
        --start;
    if (start < lineStart || !WordByte(At(start)))
        return {pos, pos};
    qint64 end = start;
    while (start > lineStart && WordByte(At(start - 1)))
        --start;
    while (end < lineEnd && WordByte(At(end)))
        ++end;
    return {start, end};
}
