#include "controls/MemoBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>

namespace {

// Lines per node of the index: an edit re-sums one node, a lookup walks one.
constexpr size_t kNodeMax = 512;
constexpr size_t kNodeFill = 256;

}  // namespace

std::shared_ptr<MemoBuffer::Block> MemoBuffer::Block::New(qint64 capacity)
{
    if (capacity < kBlockSize) {
        // A small text of its own (a paste, a decoded selection): no huge page for it.
        void *data = std::malloc(size_t(std::max<qint64>(capacity, 1)));
        if (!data)
            throw std::bad_alloc();
        return std::shared_ptr<Block>(new Block(static_cast<char *>(data), capacity));
    }
    // Whole huge pages; a fresh block's pages are untouched, so it costs no
    // memory until bytes are written into it.
    const qint64 size = (capacity + kBlockSize - 1) / kBlockSize * kBlockSize;
    void *data = std::aligned_alloc(size_t(kBlockSize), size_t(size));
    if (!data)
        throw std::bad_alloc();
    ::madvise(data, size_t(size), MADV_HUGEPAGE);
    return std::shared_ptr<Block>(new Block(static_cast<char *>(data), size));
}

MemoBuffer::Block::~Block()
{
    std::free(m_data);
}

MemoBuffer::Run MemoBuffer::Run::Of(std::shared_ptr<Block> block, qint64 length)
{
    Run run;
    if (length > 0) {
        run.m_pieces.push_back({std::move(block), 0, length});
        run.m_length = length;
    }
    return run;
}

MemoBuffer::Run MemoBuffer::Run::Copy(const char *data, qint64 length)
{
    if (length <= 0)
        return Run();
    std::shared_ptr<Block> block = Block::New(length);
    std::memcpy(block->Data(), data, size_t(length));
    block->SetUsed(length);
    return Of(std::move(block), length);
}

qint64 MemoBuffer::Run::PieceStart(size_t index) const
{
    if (index >= m_pieces.size())
        return m_length;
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

size_t MemoBuffer::Run::PieceAt(qint64 pos) const
{
    if (m_pieces.empty())
        return 0;
    const size_t last = m_pieces.size() - 1;
    PieceStart(last);
    const auto begin = m_starts.begin();
    const size_t i = size_t(std::upper_bound(begin, begin + qsizetype(last + 1), pos) - begin);
    return i == 0 ? 0 : i - 1;
}

char MemoBuffer::Run::At(qint64 pos) const
{
    const size_t i = PieceAt(pos);
    return m_pieces[i].Data()[pos - PieceStart(i)];
}

void MemoBuffer::Run::Read(qint64 pos, qint64 length, char *out) const
{
    ForEachSpan(pos, length, [&out](const char *data, qint64 n) {
        std::memcpy(out, data, size_t(n));
        out += n;
    });
}

QByteArray MemoBuffer::Run::ToByteArray() const
{
    QByteArray bytes(m_length, Qt::Uninitialized);
    Read(0, m_length, bytes.data());
    return bytes;
}

MemoBuffer::HeldBytes MemoBuffer::Run::Contiguous(qint64 pos, qint64 length) const
{
    HeldBytes bytes;
    if (length <= 0)
        return bytes;
    const size_t i = PieceAt(pos);
    const qint64 offset = pos - PieceStart(i);
    if (offset + length <= m_pieces[i].length) {
        bytes.m_keep = m_pieces[i].block;
        bytes.m_data = m_pieces[i].Data() + offset;
    } else {
        std::shared_ptr<Block> block = Block::New(length);
        Read(pos, length, block->Data());
        block->SetUsed(length);
        bytes.m_data = block->Data();
        bytes.m_keep = std::move(block);
    }
    bytes.m_size = length;
    return bytes;
}

MemoBuffer::Run MemoBuffer::Run::Part(qint64 pos, qint64 length) const
{
    Run part;
    pos = std::clamp<qint64>(pos, 0, m_length);
    length = std::clamp<qint64>(length, 0, m_length - pos);
    if (length == 0)
        return part;
    size_t i = PieceAt(pos);
    qint64 offset = pos - PieceStart(i);
    qint64 left = length;
    while (left > 0) {
        const Piece &piece = m_pieces[i];
        const qint64 n = std::min(left, piece.length - offset);
        part.m_pieces.push_back({piece.block, piece.offset + offset, n});
        left -= n;
        offset = 0;
        ++i;
    }
    part.m_length = length;
    return part;
}

// A piece boundary at pos; returns the index of the piece that starts there.
size_t MemoBuffer::Run::Split(qint64 pos)
{
    if (pos >= m_length)
        return m_pieces.size();
    const size_t i = PieceAt(pos);
    const qint64 start = PieceStart(i);
    if (start == pos)
        return i;
    Piece tail = m_pieces[i];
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
void MemoBuffer::Run::Splice(size_t at, std::vector<Piece> &&pieces)
{
    if (pieces.empty())
        return;
    for (const Piece &piece : pieces)
        m_length += piece.length;
    const size_t count = pieces.size();
    m_pieces.insert(m_pieces.begin() + qsizetype(at), std::make_move_iterator(pieces.begin()),
                    std::make_move_iterator(pieces.end()));
    Invalidate(at);
    auto joins = [this](size_t i) {
        const Piece &a = m_pieces[i];
        const Piece &b = m_pieces[i + 1];
        return a.block == b.block && a.offset + a.length == b.offset;
    };
    size_t end = at + count;  // first piece after the inserted ones
    if (end < m_pieces.size() && joins(end - 1)) {
        m_pieces[end - 1].length += m_pieces[end].length;
        m_pieces.erase(m_pieces.begin() + qsizetype(end));
    }
    if (at > 0 && joins(at - 1)) {
        m_pieces[at - 1].length += m_pieces[at].length;
        m_pieces.erase(m_pieces.begin() + qsizetype(at));
        Invalidate(at - 1);
    }
}

MemoBuffer::MemoBuffer()
{
    Clear();
}

MemoBuffer::~MemoBuffer() = default;

QByteArray MemoBuffer::Bytes(qint64 pos, qint64 length) const
{
    QByteArray bytes(length, Qt::Uninitialized);
    Read(pos, length, bytes.data());
    return bytes;
}

void MemoBuffer::Clear()
{
    m_text = Run();
    m_addBlock.reset();
    m_nodes.clear();
    m_nodes.shrink_to_fit();
    m_nodes.push_back(Node{{0}, 0, 1, 0, 0});
    m_prefixValid = 0;
    m_lineTotal = 1;
    m_rowTotal = 1;
    m_longest = 0;
    m_longestValid = true;
}

// The bytes written where typed and appended text goes: the add block while
// it has room, or a block of their own when they would not fit in a fresh one.
std::vector<MemoBuffer::Piece> MemoBuffer::Store(const char *data, qint64 length)
{
    std::vector<Piece> pieces;
    while (length > 0) {
        const qint64 room = m_addBlock ? m_addBlock->Capacity() - m_addBlock->Used() : 0;
        if (room < length && length >= kBlockSize) {
            std::shared_ptr<Block> block = Block::New(length);
            std::memcpy(block->Data(), data, size_t(length));
            block->SetUsed(length);
            pieces.push_back({std::move(block), 0, length});
            break;
        }
        if (room == 0) {
            m_addBlock = Block::New(kBlockSize);
            continue;
        }
        const qint64 n = std::min(length, room);
        const qint64 used = m_addBlock->Used();
        std::memcpy(m_addBlock->Data() + used, data, size_t(n));
        m_addBlock->SetUsed(used + n);
        pieces.push_back({m_addBlock, used, n});
        data += n;
        length -= n;
    }
    return pieces;
}

void MemoBuffer::EnsurePrefix() const
{
    const size_t n = m_nodes.size();
    if (m_prefixValid >= n)
        return;
    m_nodeByte.resize(n);
    m_nodeLine.resize(n);
    m_nodeRow.resize(n);
    size_t k = m_prefixValid;
    qint64 byte = 0, line = 0, row = 0;
    if (k > 0) {
        byte = m_nodeByte[k - 1] + m_nodes[k - 1].bytes;
        line = m_nodeLine[k - 1] + qint64(m_nodes[k - 1].lengths.size());
        row = m_nodeRow[k - 1] + m_nodes[k - 1].rows;
    }
    for (; k < n; ++k) {
        m_nodeByte[k] = byte;
        m_nodeLine[k] = line;
        m_nodeRow[k] = row;
        byte += m_nodes[k].bytes;
        line += qint64(m_nodes[k].lengths.size());
        row += m_nodes[k].rows;
    }
    m_prefixValid = n;
}

bool MemoBuffer::IsLastLine(size_t node, size_t index) const
{
    return node + 1 == m_nodes.size() && index + 1 == m_nodes[node].lengths.size();
}

qint64 MemoBuffer::ContentOf(size_t node, size_t index) const
{
    return m_nodes[node].lengths[index] - (IsLastLine(node, index) ? 0 : 2);
}

qint64 MemoBuffer::NodeStartLine(size_t node) const
{
    EnsurePrefix();
    return m_nodeLine[node];
}

MemoBuffer::Where MemoBuffer::FindLine(qint64 line) const
{
    EnsurePrefix();
    line = std::clamp<qint64>(line, 0, m_lineTotal - 1);
    const size_t node = size_t(std::upper_bound(m_nodeLine.begin(), m_nodeLine.end(), line) - m_nodeLine.begin()) - 1;
    const std::vector<qint64> &lengths = m_nodes[node].lengths;
    const size_t index = size_t(line - m_nodeLine[node]);
    qint64 start = m_nodeByte[node];
    for (size_t i = 0; i < index; ++i)
        start += lengths[i];
    return {node, index, start};
}

MemoBuffer::Where MemoBuffer::FindPos(qint64 pos) const
{
    EnsurePrefix();
    pos = std::clamp<qint64>(pos, 0, Length());
    size_t node = size_t(std::upper_bound(m_nodeByte.begin(), m_nodeByte.end(), pos) - m_nodeByte.begin()) - 1;
    // An empty last line starts where the text ends, after a node that ends there.
    const std::vector<qint64> *lengths = &m_nodes[node].lengths;
    qint64 start = m_nodeByte[node];
    size_t index = 0;
    while (index + 1 < lengths->size() && pos >= start + (*lengths)[index]) {
        start += (*lengths)[index];
        ++index;
    }
    return {node, index, start};
}

MemoBuffer::Where MemoBuffer::FindRow(qint64 row, qint64 *rowStart) const
{
    EnsurePrefix();
    row = std::clamp<qint64>(row, 0, m_rowTotal - 1);
    const size_t node = size_t(std::upper_bound(m_nodeRow.begin(), m_nodeRow.end(), row) - m_nodeRow.begin()) - 1;
    const std::vector<qint64> &lengths = m_nodes[node].lengths;
    qint64 start = m_nodeByte[node];
    qint64 first = m_nodeRow[node];
    size_t index = 0;
    while (index + 1 < lengths.size()) {
        const qint64 rows = RowsOfLine(start, ContentOf(node, index));
        if (row < first + rows)
            break;
        first += rows;
        start += lengths[index];
        ++index;
    }
    *rowStart = first;
    return {node, index, start};
}

qint64 MemoBuffer::LineStart(qint64 line) const
{
    return FindLine(line).start;
}

qint64 MemoBuffer::LineLength(qint64 line) const
{
    if (line >= m_lineTotal - 1)
        return LastLineLength();
    const Where at = FindLine(line);
    return ContentOf(at.node, at.index);
}

qint64 MemoBuffer::LineOf(qint64 pos) const
{
    const Where at = FindPos(pos);
    return m_nodeLine[at.node] + qint64(at.index);
}

qint64 MemoBuffer::LongestLine() const
{
    if (!m_longestValid) {
        m_longest = 0;
        for (const Node &node : m_nodes)
            m_longest = std::max(m_longest, node.longest);
        m_longestValid = true;
    }
    return std::max(m_longest, LastLineLength());
}

qint64 MemoBuffer::RowsOf(qint64 lineLength) const
{
    if (m_columns <= 0 || lineLength == 0)
        return 1;
    return (lineLength + m_columns - 1) / m_columns;
}

qint64 MemoBuffer::RowsOfLine(qint64 start, qint64 content) const
{
    if (m_pixelWidth <= 0)
        return RowsOf(content);
    qint64 rows = 1, x = 0, inRow = 0;
    m_text.ForEachSpan(start, content, [&](const char *data, qint64 n) {
        for (qint64 i = 0; i < n; ++i) {
            const qint64 advance = m_advances[uchar(data[i])];
            if (inRow > 0 && x + advance > m_pixelWidth) {
                ++rows;
                x = 0;
                inRow = 0;
            }
            x += advance;
            ++inRow;
        }
    });
    return rows;
}

qint64 MemoBuffer::WidthOf(qint64 start, qint64 content) const
{
    qint64 width = 0;
    m_text.ForEachSpan(start, content, [&](const char *data, qint64 n) {
        for (qint64 i = 0; i < n; ++i)
            width += m_advances[uchar(data[i])];
    });
    return width;
}

std::pair<qint64, qint64> MemoBuffer::RowSpan(qint64 start, qint64 content, qint64 row) const
{
    if (m_pixelWidth <= 0) {
        if (m_columns <= 0)
            return {0, content};
        const qint64 offset = row * m_columns;
        return {offset, std::clamp<qint64>(content - offset, 0, m_columns)};
    }
    qint64 current = 0, rowStart = 0, x = 0;
    qint64 offset = 0;
    qint64 end = -1;
    m_text.ForEachSpan(start, content, [&](const char *data, qint64 n) {
        for (qint64 i = 0; i < n && end < 0; ++i, ++offset) {
            const qint64 advance = m_advances[uchar(data[i])];
            if (offset > rowStart && x + advance > m_pixelWidth) {
                if (current == row) {
                    end = offset;
                    break;
                }
                ++current;
                rowStart = offset;
                x = 0;
            }
            x += advance;
        }
    });
    if (current < row)
        return {content, 0};
    return {rowStart, (end < 0 ? content : end) - rowStart};
}

std::pair<qint64, qint64> MemoBuffer::RowOfOffset(qint64 start, qint64 content, qint64 offset, bool rowEnd) const
{
    qint64 row = 0, rowStart = 0, previousStart = 0, x = 0, at = 0;
    bool found = false;
    m_text.ForEachSpan(start, content, [&](const char *data, qint64 n) {
        for (qint64 i = 0; i < n && !found; ++i, ++at) {
            const qint64 advance = m_advances[uchar(data[i])];
            if (at > rowStart && x + advance > m_pixelWidth) {
                if (offset < at) {
                    found = true;
                    break;
                }
                ++row;
                previousStart = rowStart;
                rowStart = at;
                x = 0;
            }
            x += advance;
        }
    });
    // The end of a full row is also the start of the next one.
    if (rowEnd && row > 0 && offset == rowStart)
        return {row - 1, previousStart};
    return {row, rowStart};
}

// The sums of one node, its lines starting at byte `start`.
void MemoBuffer::Measure(size_t node, qint64 start)
{
    Node &n = m_nodes[node];
    n.bytes = 0;
    n.rows = 0;
    n.longest = 0;
    n.widest = 0;
    const bool pixels = m_pixelWidth > 0;
    for (size_t i = 0; i < n.lengths.size(); ++i) {
        const qint64 content = ContentOf(node, i);
        if (!IsLastLine(node, i))
            n.longest = std::max(n.longest, content);
        n.rows += RowsOfLine(start, content);
        if (pixels)
            n.widest = std::max(n.widest, WidthOf(start, content));
        n.bytes += n.lengths[i];
        start += n.lengths[i];
    }
}

// Rows again after the wrapping changed: a node whose lines all fit keeps
// one row a line without walking its lines.
void MemoBuffer::Remeasure()
{
    EnsurePrefix();
    m_rowTotal = 0;
    for (size_t k = 0; k < m_nodes.size(); ++k) {
        Node &n = m_nodes[k];
        const qint64 count = qint64(n.lengths.size());
        qint64 start = m_nodeByte[k];
        if (m_pixelWidth > 0) {
            if (m_widestKnown && n.widest <= m_pixelWidth) {
                n.rows = count;
            } else {
                n.widest = 0;
                n.rows = 0;
                for (size_t i = 0; i < n.lengths.size(); ++i) {
                    const qint64 content = ContentOf(k, i);
                    const qint64 width = WidthOf(start, content);
                    n.widest = std::max(n.widest, width);
                    n.rows += width <= m_pixelWidth ? 1 : RowsOfLine(start, content);
                    start += n.lengths[i];
                }
            }
        } else if (m_columns <= 0) {
            n.rows = count;
        } else {
            qint64 widest = n.longest;
            if (k + 1 == m_nodes.size())
                widest = std::max(widest, ContentOf(k, n.lengths.size() - 1));
            if (widest <= m_columns) {
                n.rows = count;
            } else {
                n.rows = 0;
                for (size_t i = 0; i < n.lengths.size(); ++i)
                    n.rows += RowsOf(ContentOf(k, i));
            }
        }
        m_rowTotal += n.rows;
    }
    m_widestKnown = m_pixelWidth > 0;
    m_prefixValid = 0;
}

void MemoBuffer::SetColumns(qint64 columns)
{
    if (columns == m_columns && m_pixelWidth == 0)
        return;
    m_columns = columns;
    m_pixelWidth = 0;
    m_widestKnown = false;
    Remeasure();
}

void MemoBuffer::SetPixelWrap(const Advances &advances, qint64 width)
{
    if (width == m_pixelWidth && advances == m_advances)
        return;
    if (advances != m_advances || m_pixelWidth <= 0)
        m_widestKnown = false;
    m_advances = advances;
    m_pixelWidth = std::max<qint64>(width, 0);
    Remeasure();
}

// Replaces `count` lines from `first` on with lines of the given lengths
// (CR LF included), re-summing only the nodes they lie in.
void MemoBuffer::ReplaceLines(const Where &first, qint64 count, std::vector<qint64> lengths)
{
    const qint64 firstLine = NodeStartLine(first.node) + qint64(first.index);
    const Where last = FindLine(firstLine + count - 1);
    const size_t n0 = first.node;
    const size_t n1 = last.node;
    const qint64 nodeStart = m_nodeByte[n0];
    for (size_t k = n0; k <= n1; ++k) {
        m_lineTotal -= qint64(m_nodes[k].lengths.size());
        m_rowTotal -= m_nodes[k].rows;
    }
    std::vector<qint64> &head = m_nodes[n0].lengths;
    const size_t total = first.index + lengths.size() + (m_nodes[n1].lengths.size() - last.index - 1);
    size_t made = 1;
    if (n0 == n1 && total <= kNodeMax) {
        head.erase(head.begin() + qsizetype(first.index), head.begin() + qsizetype(last.index) + 1);
        head.insert(head.begin() + qsizetype(first.index), lengths.begin(), lengths.end());
    } else {
        std::vector<qint64> all;
        const std::vector<qint64> &tail = m_nodes[n1].lengths;
        if (first.index == 0 && last.index + 1 == tail.size()) {
            all = std::move(lengths);  // nothing kept around them: no copy of a whole text's lines
        } else {
            all.reserve(total);
            all.insert(all.end(), head.begin(), head.begin() + qsizetype(first.index));
            all.insert(all.end(), lengths.begin(), lengths.end());
            all.insert(all.end(), tail.begin() + qsizetype(last.index) + 1, tail.end());
        }
        std::vector<Node> nodes;
        for (size_t at = 0; at < all.size();) {
            const size_t left = all.size() - at;
            const size_t take = left <= kNodeMax ? left : kNodeFill;
            Node node;
            node.lengths.assign(all.begin() + qsizetype(at), all.begin() + qsizetype(at + take));
            nodes.push_back(std::move(node));
            at += take;
        }
        made = nodes.size();
        m_nodes.erase(m_nodes.begin() + qsizetype(n0), m_nodes.begin() + qsizetype(n1) + 1);
        m_nodes.insert(m_nodes.begin() + qsizetype(n0), std::make_move_iterator(nodes.begin()),
                       std::make_move_iterator(nodes.end()));
    }
    qint64 start = nodeStart;
    for (size_t k = n0; k < n0 + made; ++k) {
        Measure(k, start);
        start += m_nodes[k].bytes;
        m_lineTotal += qint64(m_nodes[k].lengths.size());
        m_rowTotal += m_nodes[k].rows;
    }
    m_prefixValid = std::min(m_prefixValid, n0);
    m_longestValid = false;
}

// Finds the lines of the region [regionStart, regionEnd) of the old text once
// bytes [pos, pos + oldLength) became newLength others. Only the bytes
// inserted, and the two places where old text meets new, can hold a line
// break that was not there: the rest of the region keeps what it had.
void MemoBuffer::Reindex(qint64 pos, qint64 oldLength, qint64 newLength, const Where &first, qint64 count,
                         qint64 regionStart, qint64 regionEnd, bool hasNext)
{
    const qint64 end = regionEnd - oldLength + newLength;
    // Lengths of the lines the region now holds, each found at its CR LF.
    std::vector<qint64> lengths;
    qint64 lineStart = regionStart;
    auto lineBreak = [&](qint64 lf) {
        lengths.push_back(lf + 1 - lineStart);
        lineStart = lf + 1;
    };
    char previous = pos > 0 ? At(pos - 1) : '\0';
    qint64 at = pos;
    m_text.ForEachSpan(pos, newLength, [&](const char *data, qint64 n) {
        const char *from = data;
        const char *stop = data + n;
        while (const char *lf = static_cast<const char *>(std::memchr(from, '\n', size_t(stop - from)))) {
            const char before = lf == data ? previous : lf[-1];
            if (before == '\r')
                lineBreak(at + (lf - data));
            from = lf + 1;
        }
        previous = data[n - 1];
        at += n;
    });
    auto check = [&](qint64 c) {
        if (c > 0 && c < end && c >= lineStart && At(c) == '\n' && At(c - 1) == '\r')
            lineBreak(c);
    };
    check(pos + newLength);
    if (hasNext)
        check(end - 1);

    const qint64 rest = end - lineStart;
    if (hasNext) {
        if (rest > 0) {
            // The break that ended the region is gone: its line runs on into the next.
            const qint64 nextLine = NodeStartLine(first.node) + qint64(first.index) + count;
            const Where next = FindLine(nextLine);
            lengths.push_back(rest + m_nodes[next.node].lengths[next.index]);
            ++count;
        }
    } else {
        lengths.push_back(rest);
    }
    ReplaceLines(first, count, std::move(lengths));
}

MemoBuffer::Run MemoBuffer::Replace(qint64 pos, qint64 length, Run inserted)
{
    pos = std::clamp<qint64>(pos, 0, Length());
    length = std::clamp<qint64>(length, 0, Length() - pos);
    const Where first = FindPos(pos);
    const qint64 firstLine = m_nodeLine[first.node] + qint64(first.index);
    const Where last = FindPos(pos + length);
    const qint64 lastLine = m_nodeLine[last.node] + qint64(last.index);
    const bool hasNext = lastLine + 1 < Lines();
    const qint64 regionEnd = hasNext ? last.start + m_nodes[last.node].lengths[last.index] : Length();

    Run removed;
    const size_t i = m_text.Split(pos);
    const size_t j = m_text.Split(pos + length);
    removed.m_pieces.assign(std::make_move_iterator(m_text.m_pieces.begin() + qsizetype(i)),
                            std::make_move_iterator(m_text.m_pieces.begin() + qsizetype(j)));
    removed.m_length = length;
    m_text.m_pieces.erase(m_text.m_pieces.begin() + qsizetype(i), m_text.m_pieces.begin() + qsizetype(j));
    m_text.m_length -= length;
    m_text.Invalidate(i);
    const qint64 newLength = inserted.Length();
    m_text.Splice(i, std::move(inserted.m_pieces));

    Reindex(pos, length, newLength, first, lastLine - firstLine + 1, first.start, regionEnd, hasNext);
    return removed;
}

void MemoBuffer::Replace(qint64 pos, qint64 length, const char *data, qint64 newLength)
{
    Run inserted;
    inserted.m_pieces = Store(data, newLength);
    inserted.m_length = std::max<qint64>(newLength, 0);
    Replace(pos, length, std::move(inserted));
}

char *MemoBuffer::TailRoom(qint64 length)
{
    const std::vector<Piece> &pieces = m_text.m_pieces;
    if (pieces.empty() || !m_addBlock || pieces.back().block != m_addBlock ||
        pieces.back().offset + pieces.back().length != m_addBlock->Used() ||
        m_addBlock->Capacity() - m_addBlock->Used() < length)
        return nullptr;
    return m_addBlock->Data() + m_addBlock->Used();
}

void MemoBuffer::CommitTail(qint64 length)
{
    const qint64 old = Length();
    const char previous = old > 0 ? At(old - 1) : '\0';
    const char *written = m_addBlock->Data() + m_addBlock->Used();
    m_addBlock->SetUsed(m_addBlock->Used() + length);
    m_text.m_pieces.back().length += length;
    m_text.m_length += length;
    IndexAppended(old, previous, written, length);
}

void MemoBuffer::Append(const char *data, qint64 length)
{
    if (length <= 0)
        return;
    // Storage: the last piece grows while the add block has room.
    if (char *to = TailRoom(length)) {
        std::memcpy(to, data, size_t(length));
        CommitTail(length);
        return;
    }
    const qint64 old = Length();
    const char previous = old > 0 ? At(old - 1) : '\0';
    m_text.Splice(m_text.m_pieces.size(), Store(data, length));
    IndexAppended(old, previous, data, length);
}

void MemoBuffer::IndexAppended(qint64 old, char previous, const char *data, qint64 length)
{
    // Index: the open last line grows, and every CR LF closes it.
    Node *node = &m_nodes.back();
    qint64 lineStart = old - node->lengths.back();
    const qint64 rowsBefore = RowsOfLine(lineStart, node->lengths.back());
    node->rows -= rowsBefore;
    m_rowTotal -= rowsBefore;
    const char *end = data + length;
    const char *from = data;
    while (const char *lf = static_cast<const char *>(std::memchr(from, '\n', size_t(end - from)))) {
        from = lf + 1;
        if ((lf == data ? previous : lf[-1]) != '\r')
            continue;
        const qint64 next = old + (lf - data) + 1;
        const qint64 closed = next - lineStart;
        node->lengths.back() = closed;
        node->longest = std::max(node->longest, closed - 2);
        if (m_longestValid)
            m_longest = std::max(m_longest, closed - 2);
        const qint64 rows = RowsOfLine(lineStart, closed - 2);
        node->rows += rows;
        m_rowTotal += rows;
        if (m_pixelWidth > 0)
            node->widest = std::max(node->widest, WidthOf(lineStart, closed - 2));
        if (node->lengths.size() >= kNodeMax) {
            node->bytes = 0;
            for (const qint64 n : node->lengths)
                node->bytes += n;
            m_nodes.push_back(Node{{0}, 0, 0, 0, 0});
            node = &m_nodes.back();
            m_prefixValid = std::min(m_prefixValid, m_nodes.size() - 1);
        } else {
            node->lengths.push_back(0);
        }
        ++m_lineTotal;
        lineStart = next;
    }
    const qint64 open = Length() - lineStart;
    node->lengths.back() = open;
    node->bytes = Length() - (m_nodes.size() == 1 ? 0 : (EnsurePrefix(), m_nodeByte.back()));
    const qint64 rows = RowsOfLine(lineStart, open);
    node->rows += rows;
    m_rowTotal += rows;
    if (m_pixelWidth > 0)
        node->widest = std::max(node->widest, WidthOf(lineStart, open));
}

void MemoBuffer::AppendLine(const char *data, qint64 length)
{
    if (Length() > 0 && !EndsWithLineBreak())
        Append("\r\n", 2);
    Append(data, length);
    Append("\r\n", 2);
}

qint64 MemoBuffer::RowStart(qint64 line) const
{
    const Where at = FindLine(line);
    qint64 row = m_nodeRow[at.node];
    qint64 start = m_nodeByte[at.node];
    for (size_t i = 0; i < at.index; ++i) {
        row += RowsOfLine(start, ContentOf(at.node, i));
        start += m_nodes[at.node].lengths[i];
    }
    return row;
}

qint64 MemoBuffer::LineOfRow(qint64 row) const
{
    qint64 first = 0;
    const Where at = FindRow(row, &first);
    return m_nodeLine[at.node] + qint64(at.index);
}

MemoBuffer::Row MemoBuffer::RowAt(qint64 row) const
{
    qint64 first = 0;
    const Where at = FindRow(row, &first);
    const qint64 line = m_nodeLine[at.node] + qint64(at.index);
    const qint64 content = ContentOf(at.node, at.index);
    const qint64 inLine = std::clamp<qint64>(row - first, 0, RowsOfLine(at.start, content) - 1);
    const auto [offset, length] = RowSpan(at.start, content, inLine);
    return {line, at.start + offset, length};
}

MemoBuffer::RowCol MemoBuffer::RowColOf(qint64 pos, bool rowEnd) const
{
    const Where at = FindPos(pos);
    const qint64 line = m_nodeLine[at.node] + qint64(at.index);
    const qint64 length = ContentOf(at.node, at.index);
    const qint64 offset = std::min(std::clamp<qint64>(pos, 0, Length()) - at.start, length);
    if (m_pixelWidth > 0) {
        const auto [row, rowStart] = RowOfOffset(at.start, length, offset, rowEnd);
        return {RowStart(line) + row, offset - rowStart};
    }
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
    qint64 first = 0;
    const Where at = FindRow(row, &first);
    const qint64 length = ContentOf(at.node, at.index);
    qint64 offset = col;
    bool end = false;
    if (m_pixelWidth > 0) {
        const auto [rowStart, rowLength] = RowSpan(at.start, length, row - first);
        offset = rowStart + std::min(col, rowLength);
        end = col >= rowLength && rowStart + rowLength < length;
    } else if (m_columns > 0) {
        offset = (row - first) * m_columns + std::min(col, m_columns);
        end = col >= m_columns && offset < length;
    }
    if (rowEnd)
        *rowEnd = end;
    return at.start + std::min(offset, length);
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
