/*
 * Keeps the length of every line of a text, where only an LF right after a CR breaks a line, in
 * nodes of up to 512 lines, each with its byte, row, longest-line and widest-pixel sums. Line,
 * byte and wrapped-row lookups search per-node prefix sums and then walk one node. EnsurePrefix
 * rebuilds those prefixes lazily from m_prefixValid, which every edit lowers to the first node it
 * changed. Appended grows the open last line. Replaced re-reads only the lines that Touched found
 * on the old text, and ReplaceLines splices them in and re-sums their nodes. A change of wrapping
 * goes through Remeasure.
 */
#include "text/LineIndex.h"

#include "text/WorkProgress.h"

#include <algorithm>
#include <cstring>

namespace {

// Lines per node of the index: an edit re-sums one node, a lookup walks one.
constexpr size_t kNodeMax = 512;
// Nodes rebuilt by ReplaceLines are cut at this fill, leaving room for in-place growth; e.g. 1100
// lines become nodes of 256, 256, 256 and 332.
constexpr size_t kNodeFill = 256;

}  // namespace

// Returns the offsets, relative to pos, of each LF in [pos, pos + length) that follows a CR, in
// order; a cancel leaves the list short.
LineBreaks FindLineBreaks(const TextRun &text, qint64 pos, qint64 length, WorkProgress *progress)
{
    // Slices, so that a cancel is seen soon whatever the pieces are.
    constexpr qint64 kSlice = qint64(4) << 20;
    LineBreaks breaks;
    char previous = '\0';  // what lies before the run does not count
    for (qint64 at = 0; at < length && !(progress && progress->Cancelled());) {
        const qint64 slice = std::min(length - at, kSlice);
        text.ForEachPiece(pos + at, slice, [&](const TextPiece &piece, qint64, qint64 n) {
            // A stored hex piece is skipped unread and taken to end in a byte other than CR, so an
            // LF right after it does not count.
            if (piece.store && piece.hex) {
                previous = '0';
                at += n;
                return;
            }
            text.ForEachSpan(pos + at, n, [&](const char *data, qint64 m) {
                const char *from = data;
                const char *stop = data + m;
                while (const char *lf = static_cast<const char *>(std::memchr(from, '\n', size_t(stop - from)))) {
                    if ((lf == data ? previous : lf[-1]) == '\r')
                        breaks.push_back(at + (lf - data));
                    from = lf + 1;
                }
                previous = data[m - 1];
                at += m;
            });
        });
        if (progress)
            progress->Add(slice);
    }
    return breaks;
}

LineIndex::LineIndex(const TextRun &text) : m_text(text)
{
    Clear();
}

void LineIndex::Clear()
{
    m_nodes.clear();
    m_nodes.shrink_to_fit();
    m_nodes.push_back(Node{{0}, 0, 1, 0, 0});
    m_prefixValid = 0;
    m_lineTotal = 1;
    m_rowTotal = 1;
    m_longest = 0;
    m_longestValid = true;
}

LineIndex::Region LineIndex::Touched(qint64 pos, qint64 length) const
{
    // The region runs from the line holding pos to the line holding pos + length, and ends after
    // that last line's CR LF when a line follows, else at the end of the text.
    const Where first = FindPos(pos);
    const qint64 firstLine = m_nodeLine[first.node] + qint64(first.index);
    const Where last = FindPos(pos + length);
    const qint64 lastLine = m_nodeLine[last.node] + qint64(last.index);
    const bool hasNext = lastLine + 1 < Lines();
    const qint64 end = hasNext ? last.start + m_nodes[last.node].lengths[last.index] : Length();
    return {first.node, first.index, first.start, lastLine - firstLine + 1, end, hasNext};
}

void LineIndex::EnsurePrefix() const
{
    const size_t n = m_nodes.size();
    if (m_prefixValid >= n)
        return;
    m_nodeByte.resize(n);
    m_nodeLine.resize(n);
    m_nodeRow.resize(n);
    // Sums before node k continue from the last valid entry, so only nodes from the first changed
    // one are summed again.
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

bool LineIndex::IsLastLine(size_t node, size_t index) const
{
    return node + 1 == m_nodes.size() && index + 1 == m_nodes[node].lengths.size();
}

qint64 LineIndex::ContentOf(size_t node, size_t index) const
{
    // Every line but the last ends in CR LF, which its length includes and its content does not.
    return m_nodes[node].lengths[index] - (IsLastLine(node, index) ? 0 : 2);
}

qint64 LineIndex::NodeStartLine(size_t node) const
{
    EnsurePrefix();
    return m_nodeLine[node];
}

LineIndex::Where LineIndex::FindLine(qint64 line) const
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

LineIndex::Where LineIndex::FindPos(qint64 pos) const
{
    EnsurePrefix();
    pos = std::clamp<qint64>(pos, 0, Length());
    size_t node = size_t(std::upper_bound(m_nodeByte.begin(), m_nodeByte.end(), pos) - m_nodeByte.begin()) - 1;
    // An empty last line starts where the text ends, after a node that ends there.
    const std::vector<qint64> *lengths = &m_nodes[node].lengths;
    qint64 start = m_nodeByte[node];
    size_t index = 0;
    // A pos at a CR LF boundary belongs to the line after it; a pos on the LF stays on the line it
    // ends.
    while (index + 1 < lengths->size() && pos >= start + (*lengths)[index]) {
        start += (*lengths)[index];
        ++index;
    }
    return {node, index, start};
}

LineIndex::Where LineIndex::FindRow(qint64 row, qint64 *rowStart) const
{
    EnsurePrefix();
    row = std::clamp<qint64>(row, 0, m_rowTotal - 1);
    const size_t node = size_t(std::upper_bound(m_nodeRow.begin(), m_nodeRow.end(), row) - m_nodeRow.begin()) - 1;
    const std::vector<qint64> &lengths = m_nodes[node].lengths;
    qint64 start = m_nodeByte[node];
    qint64 first = m_nodeRow[node];
    // The first row of the found line goes to *rowStart, which must not be null; rows are counted
    // line by line, as they depend on the wrap.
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

qint64 LineIndex::LineStart(qint64 line) const
{
    return FindLine(line).start;
}

qint64 LineIndex::LineLength(qint64 line) const
{
    if (line >= m_lineTotal - 1)
        return LastLineLength();
    const Where at = FindLine(line);
    return ContentOf(at.node, at.index);
}

qint64 LineIndex::LineOf(qint64 pos) const
{
    const Where at = FindPos(pos);
    return m_nodeLine[at.node] + qint64(at.index);
}

qint64 LineIndex::LongestLine() const
{
    // Recomputed from the node sums only after an edit that may have removed the longest line.
    if (!m_longestValid) {
        m_longest = 0;
        for (const Node &node : m_nodes)
            m_longest = std::max(m_longest, node.longest);
        m_longestValid = true;
    }
    // Node sums leave out the text's last line, which Appended grows without updating them, so it
    // is added here.
    return std::max(m_longest, LastLineLength());
}

// The sums of one node, its lines starting at byte `start`.
void LineIndex::Measure(size_t node, qint64 start)
{
    Node &n = m_nodes[node];
    n.bytes = 0;
    n.rows = 0;
    n.longest = 0;
    n.widest = 0;
    const bool pixels = m_wrap.Pixels();
    for (size_t i = 0; i < n.lengths.size(); ++i) {
        const qint64 content = ContentOf(node, i);
        if (!IsLastLine(node, i))
            n.longest = std::max(n.longest, content);
        n.rows += RowsOfLine(start, content);
        // Widths are kept only under pixel wrap; Remeasure relies on them only while m_widestKnown
        // holds.
        if (pixels)
            n.widest = std::max(n.widest, WidthOf(start, content));
        n.bytes += n.lengths[i];
        start += n.lengths[i];
    }
}

// Rows again after the wrapping changed: a node whose lines all fit keeps
// one row a line without walking its lines.
void LineIndex::Remeasure()
{
    EnsurePrefix();
    m_rowTotal = 0;
    for (size_t k = 0; k < m_nodes.size(); ++k) {
        Node &n = m_nodes[k];
        const qint64 count = qint64(n.lengths.size());
        qint64 start = m_nodeByte[k];
        if (m_wrap.Pixels()) {
            if (m_widestKnown && n.widest <= m_wrap.PixelWidth()) {
                n.rows = count;
            } else {
                n.widest = 0;
                n.rows = 0;
                for (size_t i = 0; i < n.lengths.size(); ++i) {
                    const qint64 content = ContentOf(k, i);
                    const qint64 width = WidthOf(start, content);
                    n.widest = std::max(n.widest, width);
                    // A line that fits takes one row without RowsOfLine breaking it.
                    n.rows += width <= m_wrap.PixelWidth() ? 1 : RowsOfLine(start, content);
                    start += n.lengths[i];
                }
            }
        } else if (m_wrap.Columns() <= 0) {
            n.rows = count;
        } else {
            qint64 widest = n.longest;
            // The node's longest leaves out the text's last line, so the last node checks that
            // line's content too.
            if (k + 1 == m_nodes.size())
                widest = std::max(widest, ContentOf(k, n.lengths.size() - 1));
            if (widest <= m_wrap.Columns()) {
                n.rows = count;
            } else {
                n.rows = 0;
                for (size_t i = 0; i < n.lengths.size(); ++i)
                    n.rows += m_wrap.RowsOf(ContentOf(k, i));
            }
        }
        m_rowTotal += n.rows;
    }
    // Widths were just computed only under pixel wrap; in column mode they go stale.
    m_widestKnown = m_wrap.Pixels();
    m_prefixValid = 0;
}

void LineIndex::SetColumns(qint64 columns)
{
    if (!m_wrap.SetColumns(columns))
        return;
    // Column mode does not measure widths, so a later switch to pixel wrap must measure them
    // again.
    m_widestKnown = false;
    Remeasure();
}

void LineIndex::SetPixelWrap(const RowWrap::Advances &advances, qint64 width)
{
    // Cached widths hold only for the same advance table under pixel wrap.
    if (advances != m_wrap.AdvanceTable() || !m_wrap.Pixels())
        m_widestKnown = false;
    if (m_wrap.SetPixels(advances, width))
        Remeasure();
}

// Replaces `count` lines from `first` on with lines of the given lengths
// (CR LF included), re-summing only the nodes they lie in.
void LineIndex::ReplaceLines(const Where &first, qint64 count, std::vector<qint64> lengths)
{
    // count must be at least 1: the last replaced line is found as firstLine + count - 1.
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
    // A change inside one node that still fits is spliced in place, and only that node is measured
    // again.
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
    // Nodes from n0 on have new sums, and the longest line may have been removed, so it is found
    // again on request.
    m_prefixValid = std::min(m_prefixValid, n0);
    m_longestValid = false;
}

// Finds the lines of the region [region.start, region.end) of the old text once
// bytes [pos, pos + oldLength) became newLength others. Only the bytes
// inserted, and the two places where old text meets new, can hold a line
// break that was not there: the rest of the region keeps what it had.
void LineIndex::Replaced(const Region &region, qint64 pos, qint64 oldLength, qint64 newLength,
                         const LineBreaks *breaks)
{
    const Where first{region.node, region.index, region.start};
    qint64 count = region.count;
    const bool hasNext = region.hasNext;
    const qint64 end = region.end - oldLength + newLength;
    // Lengths of the lines the region now holds, each found at its CR LF.
    std::vector<qint64> lengths;
    qint64 lineStart = region.start;
    auto lineBreak = [&](qint64 lf) {
        lengths.push_back(lf + 1 - lineStart);
        lineStart = lf + 1;
    };
    // An LF that the new bytes start with ends a line after a CR before them.
    if (newLength > 0 && pos > 0 && m_text.At(pos) == '\n' && m_text.At(pos - 1) == '\r')
        lineBreak(pos);
    // Breaks may be passed in already found; otherwise the inserted bytes are scanned here, with
    // offsets relative to pos.
    const LineBreaks found = breaks ? LineBreaks() : FindLineBreaks(m_text, pos, newLength);
    for (const qint64 lf : breaks ? *breaks : found)
        lineBreak(pos + lf);
    // Takes an LF at c whose CR lies across an edge of the edit, only inside the region; c >=
    // lineStart stops a break already taken from being taken twice.
    auto check = [&](qint64 c) {
        if (c > 0 && c < end && c >= lineStart && m_text.At(c) == '\n' && m_text.At(c - 1) == '\r')
            lineBreak(c);
    };
    // An LF right after the new bytes, closed by a CR they end with or, on a deletion, by the CR
    // before pos.
    check(pos + newLength);
    // The CR LF that ended the region, if the edit left it whole.
    if (hasNext)
        check(end - 1);

    // Example: region "ab\r\n" at 0 with next line "cd"; deleting the LF (pos 3, old 1, new 0)
    // gives end 3 and no break, so rest is 3 and "ab\r" plus "cd" become one line of 5, with count
    // 2.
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
        // With no line after it, the rest is the open last line, of length zero when the region
        // now ends in CR LF.
        lengths.push_back(rest);
    }
    ReplaceLines(first, count, std::move(lengths));
}

void LineIndex::Appended(qint64 old, char previous, const char *data, qint64 length)
{
    // Index: the open last line grows, and every CR LF closes it.
    Node *node = &m_nodes.back();
    // old is the length before the append and previous the byte before it, so a CR LF split across
    // the join still closes a line.
    qint64 lineStart = old - node->lengths.back();
    // The open line's rows come out here and go back once its final length is known.
    const qint64 rowsBefore = RowsOfLine(lineStart, node->lengths.back());
    node->rows -= rowsBefore;
    m_rowTotal -= rowsBefore;
    const char *end = data ? data + length : nullptr;
    const char *from = data;
    while (const char *lf = data ? static_cast<const char *>(std::memchr(from, '\n', size_t(end - from))) : nullptr) {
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
        if (m_wrap.Pixels())
            node->widest = std::max(node->widest, WidthOf(lineStart, closed - 2));
        // A full node is closed with its byte sum and a new node starts the next line; that node's
        // prefix entry is not valid yet.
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
    // The last node's bytes run from its start to the end of the text.
    node->bytes = Length() - (m_nodes.size() == 1 ? 0 : (EnsurePrefix(), m_nodeByte.back()));
    const qint64 rows = RowsOfLine(lineStart, open);
    node->rows += rows;
    m_rowTotal += rows;
    if (m_wrap.Pixels())
        node->widest = std::max(node->widest, WidthOf(lineStart, open));
}

qint64 LineIndex::RowStart(qint64 line) const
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

qint64 LineIndex::LineOfRow(qint64 row) const
{
    qint64 first = 0;
    const Where at = FindRow(row, &first);
    return m_nodeLine[at.node] + qint64(at.index);
}

LineIndex::Row LineIndex::RowAt(qint64 row) const
{
    qint64 first = 0;
    const Where at = FindRow(row, &first);
    const qint64 line = m_nodeLine[at.node] + qint64(at.index);
    const qint64 content = ContentOf(at.node, at.index);
    const qint64 inLine = std::clamp<qint64>(row - first, 0, RowsOfLine(at.start, content) - 1);
    const auto [offset, length] = m_wrap.RowSpan(m_text, at.start, content, inLine);
    return {line, at.start + offset, length};
}

LineIndex::RowCol LineIndex::RowColOf(qint64 pos, bool rowEnd) const
{
    const Where at = FindPos(pos);
    const qint64 line = m_nodeLine[at.node] + qint64(at.index);
    const qint64 length = ContentOf(at.node, at.index);
    // A pos inside the CR LF falls back to the end of the line's content.
    const qint64 offset = std::min(std::clamp<qint64>(pos, 0, Length()) - at.start, length);
    if (m_wrap.Pixels()) {
        const auto [row, rowStart] = m_wrap.RowOfOffset(m_text, at.start, length, offset, rowEnd);
        return {RowStart(line) + row, offset - rowStart};
    }
    if (m_wrap.Columns() <= 0)
        return {line, offset};
    // The end of a line that fills its last row stays on that row.
    if (offset > 0 && offset % m_wrap.Columns() == 0 && (offset == length || rowEnd))
        return {RowStart(line) + offset / m_wrap.Columns() - 1, m_wrap.Columns()};
    // Example: 80 columns and a line of 160: offset 160 is row 1, column 80; offset 80 is row 1,
    // column 0, or row 0, column 80 when rowEnd.
    return {RowStart(line) + offset / m_wrap.Columns(), offset % m_wrap.Columns()};
}

qint64 LineIndex::PosAt(qint64 row, qint64 col, bool *rowEnd) const
{
    // rowEnd, when given, tells whether the position ends a wrapped row short of the line's end,
    // so the same offset also starts the next row.
    row = std::clamp<qint64>(row, 0, Rows() - 1);
    col = std::max<qint64>(col, 0);
    qint64 first = 0;
    const Where at = FindRow(row, &first);
    const qint64 length = ContentOf(at.node, at.index);
    qint64 offset = col;
    bool end = false;
    if (m_wrap.Pixels()) {
        const auto [rowStart, rowLength] = m_wrap.RowSpan(m_text, at.start, length, row - first);
        offset = rowStart + std::min(col, rowLength);
        end = col >= rowLength && rowStart + rowLength < length;
    } else if (m_wrap.Columns() > 0) {
        // Example: 80 columns, a line of 200, its second row and col 90: offset 80 + 80 = 160, and
        // end is true as 160 < 200.
        offset = (row - first) * m_wrap.Columns() + std::min(col, m_wrap.Columns());
        end = col >= m_wrap.Columns() && offset < length;
    }
    if (rowEnd)
        *rowEnd = end;
    return at.start + std::min(offset, length);
}
