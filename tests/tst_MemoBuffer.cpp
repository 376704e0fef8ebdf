// The text model alone: storage across blocks, the line and row index as
// text arrives and is replaced, edits anywhere checked against a plain copy
// of the text, runs that move without copies, wrapping by pixel width, and
// the arithmetic between positions and (row, column) cells that the views
// build on.
#include "text/MemoBuffer.h"

#include <QtTest>

#include <algorithm>

namespace {

// Data-driven QtTest cases run a MemoBuffer through appends, replaces, clears, runs and wrap
// settings, and compare what it reports with answers worked out here. Filler and Put build texts
// of a fixed length with line breaks at chosen offsets, often next to multiples of kBlock, the
// buffer's block size. StartsOf gives reference line starts from a plain CR LF scan.
// CompareWithFresh checks an edited buffer against one built from the same final bytes by a single
// append, so an edit test only has to know the resulting text. kRowsText is shared by the row,
// cell and position tests, whose tables give offsets into it.
constexpr qint64 kBlock = MemoBuffer::kBlockSize;

// Letters that depend on the position, so that a byte read from the wrong
// place shows; no CR or LF.
QByteArray Filler(qint64 length, int seed = 0)
{
    QByteArray text(length, Qt::Uninitialized);
    // With seed 0, i = 0 gives 'a', i = 1 gives 'h', and i = 26 gives 'b', because 26 / 26 adds
    // one to 182.
    for (qint64 i = 0; i < length; ++i)
        text[i] = char('a' + (i * 7 + i / 26 + seed) % 26);
    return text;
}

QByteArray Put(QByteArray text, qint64 pos, const QByteArray &bytes)
{
    // Overwrites in place, so the length stays the same: Put(Filler(100), 50, CR LF) is still 100
    // bytes, with CR at 50 and LF at 51, and no later offset moves.
    text.replace(pos, bytes.size(), bytes);
    return text;
}

// Line starts found by a plain scan: after every CR LF.
QList<qint64> StartsOf(const QByteArray &text)
{
    QList<qint64> starts{0};
    // The search resumes one byte past the CR. The LF there cannot begin another CR LF.
    for (qsizetype at = text.indexOf("\r\n"); at >= 0; at = text.indexOf("\r\n", at + 1))
        starts.append(at + 2);
    return starts;
}

QList<qint64> LineStarts(const MemoBuffer &text)
{
    // Covers every line that Lines reports, including an empty last line after a final break.
    QList<qint64> starts;
    for (qint64 line = 0; line < text.Lines(); ++line)
        starts.append(text.LineStart(line));
    return starts;
}

QList<qint64> RowStarts(const MemoBuffer &text)
{
    // RowStart gives the index of a line's first row, not a byte offset. At 4 columns "0123456789"
    // takes rows 0 to 2, so the next line starts at row 3.
    QList<qint64> starts;
    for (qint64 line = 0; line < text.Lines(); ++line)
        starts.append(text.RowStart(line));
    return starts;
}

// The same text built by one append: its index is the one a replace must
// leave behind.
void CompareWithFresh(const MemoBuffer &text, const QByteArray &expected)
{
    MemoBuffer fresh;
    fresh.Append(expected.constData(), expected.size());
    // Only the column count is copied, so both buffers wrap at the same width.
    fresh.SetColumns(text.Columns());
    QCOMPARE(LineStarts(text), StartsOf(expected));
    // Row starts, the row count and the longest line are taken from the fresh buffer, not from a
    // plain scan.
    QCOMPARE(RowStarts(text), RowStarts(fresh));
    QCOMPARE(text.Rows(), fresh.Rows());
    QCOMPARE(text.LongestLine(), fresh.LongestLine());
}

}  // namespace

// Each slot X reads its rows from X_data. The _data function declares named columns and adds rows,
// and QtTest runs the slot once per row, with QFETCH reading that row's values.
class TestMemoBuffer : public QObject {
    Q_OBJECT
private slots:
    void appendsAcrossBlocks_data();
    void appendsAcrossBlocks();
    void replaceReindexes_data();
    void replaceReindexes();
    void replaceAcrossBlocks_data();
    void replaceAcrossBlocks();
    void clear_data();
    void clear();
    void rows_data();
    void rows();
    void rowColOf_data();
    void rowColOf();
    void posAt_data();
    void posAt();
    void stepping_data();
    void stepping();
    void wordAt_data();
    void wordAt();
    void editsMatchAPlainCopy_data();
    void editsMatchAPlainCopy();
    void runsMoveWithoutCopies();
    void heldBytesOutliveTheText();
    void pixelRows_data();
    void pixelRows();
};

void TestMemoBuffer::appendsAcrossBlocks_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QList<qint64>>("appends");
    QTest::addColumn<QList<qint64>>("starts");

    // CR LF at 10 and at 50 put line starts at 12 and 52. The slices 60 and 40 must add up to the
    // text length of 100.
    QTest::newRow("within one block") << Put(Put(Filler(100), 10, "\r\n"), 50, "\r\n") << QList<qint64>{60, 40}
                                      << QList<qint64>{0, 12, 52};
    // The first append of 51 bytes ends on the CR at 50, and the second begins with the LF. The
    // break only exists once both have arrived.
    QTest::newRow("CR LF split across appends") << Put(Filler(100), 50, "\r\n") << QList<qint64>{51, 49}
                                                << QList<qint64>{0, 52};
    // A CR at the end of one append must not become a break when the next byte is a letter.
    QTest::newRow("lone CR ends an append") << Put(Filler(100), 50, "\r") << QList<qint64>{51, 49}
                                            << QList<qint64>{0};
    QTest::newRow("lone LF starts an append") << Put(Filler(100), 51, "\n") << QList<qint64>{51, 49}
                                              << QList<qint64>{0};
    // Breaks at kBlock - 50 and kBlock + 10 start lines two bytes later. The first append stops 10
    // bytes short of the block end, so the second one crosses it.
    QTest::newRow("append straddles a block end")
        << Put(Put(Filler(kBlock + 100), kBlock - 50, "\r\n"), kBlock + 10, "\r\n") << QList<qint64>{kBlock - 10, 110}
        << QList<qint64>{0, kBlock - 48, kBlock + 12};
    // CR at kBlock - 1 and LF at kBlock. The first append fills exactly one block and ends on the
    // CR.
    QTest::newRow("CR LF split where appends and blocks meet")
        << Put(Filler(kBlock + 100), kBlock - 1, "\r\n") << QList<qint64>{kBlock, 100}
        << QList<qint64>{0, kBlock + 1};
    QTest::newRow("CR LF split across blocks in one append")
        << Put(Filler(kBlock + 100), kBlock - 1, "\r\n") << QList<qint64>{kBlock + 100}
        << QList<qint64>{0, kBlock + 1};
    QTest::newRow("line starts at a block start") << Put(Filler(kBlock + 100), kBlock - 2, "\r\n")
                                                  << QList<qint64>{kBlock - 1, 101} << QList<qint64>{0, kBlock};
    // Breaks at 5, kBlock + 7 and 2 * kBlock - 1 give starts at 7, kBlock + 9 and 2 * kBlock + 1.
    // The last CR LF straddles the second block end.
    QTest::newRow("one append over three blocks")
        << Put(Put(Put(Filler(2 * kBlock + 100), 5, "\r\n"), kBlock + 7, "\r\n"), 2 * kBlock - 1, "\r\n")
        << QList<qint64>{2 * kBlock + 100} << QList<qint64>{0, 7, kBlock + 9, 2 * kBlock + 1};
    // First come kBlock - 8 bytes, then eighteen appends of 4. The first small append ends on the
    // CR at kBlock - 5. The second starts with its LF and ends exactly at the block end. The rest
    // bring the total to kBlock + 64.
    QList<qint64> small{kBlock - 8};
    for (int i = 0; i < 18; ++i)
        small.append(4);
    QTest::newRow("small appends across a block end") << Put(Filler(kBlock + 64), kBlock - 5, "\r\n") << small
                                                      << QList<qint64>{0, kBlock - 3};
    // The CR LF closes the block and the text, so the last line is empty and starts at the text
    // length.
    QTest::newRow("text ends in CR LF at a block end") << Put(Filler(kBlock), kBlock - 2, "\r\n")
                                                       << QList<qint64>{kBlock} << QList<qint64>{0, kBlock};
}

void TestMemoBuffer::appendsAcrossBlocks()
{
    QFETCH(QByteArray, text);
    QFETCH(QList<qint64>, appends);
    QFETCH(QList<qint64>, starts);

    MemoBuffer buffer;
    qint64 at = 0;
    for (const qint64 n : appends) {
        buffer.Append(text.constData() + at, n);
        at += n;
    }
    // The slices must cover the text exactly. Otherwise the row's own numbers are wrong, not the
    // buffer.
    QCOMPARE(at, text.size());
    const qint64 length = text.size();
    QCOMPARE(buffer.Length(), length);
    QVERIFY(buffer.Bytes(0, length) == text);
    // Reads that span a block end, and the bytes on both sides of it.
    for (qint64 end = kBlock; end < length; end += kBlock) {
        QCOMPARE(buffer.Bytes(end - 3, 6), text.mid(end - 3, 6));
        QCOMPARE(buffer.At(end - 1), text[end - 1]);
        QCOMPARE(buffer.At(end), text[end]);
    }

    QCOMPARE(LineStarts(buffer), starts);
    qint64 longest = 0;
    for (qint64 line = 0; line < starts.size(); ++line) {
        // LineLength leaves out the CR LF. A line ends two bytes before the next start, and the
        // last line ends at the text length.
        const qint64 end = line + 1 < starts.size() ? starts[line + 1] - 2 : length;
        QCOMPARE(buffer.LineLength(line), end - starts[line]);
        longest = std::max(longest, end - starts[line]);
        QCOMPARE(buffer.LineOf(starts[line]), line);
        if (line > 0) {
            // The CR and the LF belong to the line they end.
            QCOMPARE(buffer.LineOf(starts[line] - 1), line - 1);
            QCOMPARE(buffer.LineOf(starts[line] - 2), line - 1);
        }
    }
    // The text length is the end of the last line, so LineOf maps it to that line.
    QCOMPARE(buffer.LineOf(length), starts.size() - 1);
    QCOMPARE(buffer.LongestLine(), longest);
    const bool endsInBreak = starts.size() > 1 && starts.last() == length;
    QCOMPARE(buffer.EndsWithLineBreak(), endsInBreak);
    QCOMPARE(buffer.LineCount(), endsInBreak ? starts.size() - 1 : starts.size());
}

void TestMemoBuffer::replaceReindexes_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("columns");
    QTest::addColumn<qint64>("pos");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<QByteArray>("replacement");
    QTest::addColumn<QByteArray>("result");
    QTest::addColumn<QList<qint64>>("starts");
    QTest::addColumn<QList<qint64>>("rowStarts");
    QTest::addColumn<qint64>("rows");
    QTest::addColumn<qint64>("longest");

    // "cdef" fills 4 columns exactly and stays a single row. Each line takes one row: row starts
    // {0, 1, 2}, and 3 rows in all.
    QTest::newRow("break into a line") << QByteArray("abcdef\r\nxyz") << qint64(4) << qint64(2) << qint64(0)
                                       << QByteArray("\r\n") << QByteArray("ab\r\ncdef\r\nxyz")
                                       << QList<qint64>{0, 4, 10} << QList<qint64>{0, 1, 2} << qint64(3) << qint64(4);
    // Joining gives "abcd", which takes two rows at 3 columns. "ef" then starts at row 2, for 3
    // rows in all.
    QTest::newRow("deleted break joins lines") << QByteArray("ab\r\ncd\r\nef") << qint64(3) << qint64(2) << qint64(2)
                                               << QByteArray() << QByteArray("abcd\r\nef") << QList<qint64>{0, 6}
                                               << QList<qint64>{0, 2} << qint64(3) << qint64(4);
    QTest::newRow("deleting joins CR and LF") << QByteArray("a\rX\nb") << qint64(0) << qint64(2) << qint64(1)
                                              << QByteArray() << QByteArray("a\r\nb") << QList<qint64>{0, 3}
                                              << QList<qint64>{0, 1} << qint64(2) << qint64(1);
    // An x between CR and LF leaves both as plain bytes. The first line is "a", CR, "x", LF, "b",
    // 5 bytes long, and only the later CR LF is a break.
    QTest::newRow("inserting splits CR LF") << QByteArray("a\r\nb\r\nc") << qint64(0) << qint64(2) << qint64(0)
                                            << QByteArray("x") << QByteArray("a\rx\nb\r\nc") << QList<qint64>{0, 7}
                                            << QList<qint64>{0, 1} << qint64(2) << qint64(5);
    QTest::newRow("lines before stay, lines after move")
        << QByteArray("l1\r\nl2\r\nl3\r\nl4") << qint64(4) << qint64(8) << qint64(2) << QByteArray("long line")
        << QByteArray("l1\r\nl2\r\nlong line\r\nl4") << QList<qint64>{0, 4, 8, 19} << QList<qint64>{0, 1, 2, 5}
        << qint64(6) << qint64(9);
    QTest::newRow("longest line shrinks") << QByteArray("0123456789\r\nab") << qint64(3) << qint64(2) << qint64(6)
                                          << QByteArray() << QByteArray("0189\r\nab") << QList<qint64>{0, 6}
                                          << QList<qint64>{0, 2} << qint64(3) << qint64(4);
    // At 4 columns, "01234" and "56789" take two rows each and "xx" takes one. That gives row
    // starts {0, 2, 3} and 5 rows.
    QTest::newRow("wrapped line becomes three") << QByteArray("0123456789") << qint64(4) << qint64(5) << qint64(0)
                                                << QByteArray("\r\nxx\r\n") << QByteArray("01234\r\nxx\r\n56789")
                                                << QList<qint64>{0, 7, 11} << QList<qint64>{0, 2, 3} << qint64(5)
                                                << qint64(5);
    // "ab" and "cd" fill 2 columns exactly, and the empty line after the final CR LF still takes a
    // row.
    QTest::newRow("replace at the end") << QByteArray("ab\r\n") << qint64(2) << qint64(4) << qint64(0)
                                        << QByteArray("cd\r\n") << QByteArray("ab\r\ncd\r\n") << QList<qint64>{0, 4, 8}
                                        << QList<qint64>{0, 1, 2} << qint64(3) << qint64(2);
    // An empty text still has one empty line and one row.
    QTest::newRow("replace all with nothing") << QByteArray("x\r\ny") << qint64(4) << qint64(0) << qint64(4)
                                              << QByteArray() << QByteArray() << QList<qint64>{0} << QList<qint64>{0}
                                              << qint64(1) << qint64(0);
}

void TestMemoBuffer::replaceReindexes()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, columns);
    QFETCH(qint64, pos);
    QFETCH(qint64, length);
    QFETCH(QByteArray, replacement);
    QFETCH(QByteArray, result);
    QFETCH(QList<qint64>, starts);
    QFETCH(QList<qint64>, rowStarts);
    QFETCH(qint64, rows);
    QFETCH(qint64, longest);

    MemoBuffer buffer;
    buffer.Append(text.constData(), text.size());
    // Columns are set after the text, so the wrap is built once and then has to be updated by the
    // replace.
    buffer.SetColumns(columns);
    buffer.Replace(pos, length, replacement.constData(), replacement.size());
    QCOMPARE(buffer.Bytes(0, buffer.Length()), result);
    QCOMPARE(LineStarts(buffer), starts);
    QCOMPARE(RowStarts(buffer), rowStarts);
    QCOMPARE(buffer.Rows(), rows);
    QCOMPARE(buffer.LongestLine(), longest);

    // Text that arrives afterwards is indexed on top of the replaced text.
    buffer.AppendLine("end", 3);
    // A CR LF goes before "end" only when the text is non-empty and does not already end in CR LF.
    // "end" is followed by its own CR LF.
    const QByteArray more = result + (result.isEmpty() || result.endsWith("\r\n") ? "" : "\r\n") + "end\r\n";
    QCOMPARE(buffer.Bytes(0, buffer.Length()), more);
    CompareWithFresh(buffer, more);
}

void TestMemoBuffer::replaceAcrossBlocks_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("pos");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<QByteArray>("replacement");

    // Breaks inside blocks, split over a block end and at the very end.
    QByteArray text = Filler(3 * kBlock);
    for (const qint64 at : {kBlock / 2, kBlock - 1, 2 * kBlock + 5, 3 * kBlock - 2})
        text = Put(text, at, "\r\n");
    // Removing kBlock / 2 + 100 bytes from kBlock - 7 takes out the CR LF split at kBlock - 1 and
    // puts a new break in its place.
    QTest::newRow("shrink across a block end") << text << kBlock - 7 << kBlock / 2 + 100 << QByteArray("x\r\ny");
    // kBlock / 2 + 1 lies between the CR and the LF of the first break. Inserting more than a
    // block there leaves both as plain bytes.
    QTest::newRow("grow by more than a block between CR and LF")
        << text << kBlock / 2 + 1 << qint64(0) << Filler(kBlock + 4099, 3);
    // Six bytes from 2 * kBlock - 3 are replaced by six others. The length stays the same, and a
    // new CR LF lands at 2 * kBlock - 1 and 2 * kBlock, across the second block end.
    QTest::newRow("same size over a block end") << text << 2 * kBlock - 3 << qint64(6) << QByteArray("ab\r\ncd");
    QTest::newRow("delete to the end") << text << kBlock + kBlock / 2 << text.size() - kBlock - kBlock / 2
                                       << QByteArray();
    // Only the CR goes. The LF at kBlock is left without a CR, and that break disappears.
    QTest::newRow("remove the CR before a block end") << text << kBlock - 1 << qint64(1) << QByteArray();
    // CR at kBlock - 2, q at kBlock - 1 and LF at kBlock. Removing the q pairs the CR and LF into
    // a break.
    QTest::newRow("join CR and LF across a block end")
        << Put(Filler(2 * kBlock), kBlock - 2, "\rq\n") << kBlock - 1 << qint64(1) << QByteArray();
}

void TestMemoBuffer::replaceAcrossBlocks()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, pos);
    QFETCH(qint64, length);
    QFETCH(QByteArray, replacement);

    MemoBuffer buffer;
    buffer.Append(text.constData(), text.size());
    // CompareWithFresh copies this column count, so both buffers wrap alike.
    buffer.SetColumns(1000);
    // Reads the span before it is replaced, so a wrong read can be told apart from a wrong edit.
    QCOMPARE(buffer.Bytes(pos, length), text.mid(pos, length));
    buffer.Replace(pos, length, replacement.constData(), replacement.size());
    text.replace(pos, length, replacement);
    QCOMPARE(buffer.Length(), text.size());
    QVERIFY(buffer.Bytes(0, buffer.Length()) == text);
    CompareWithFresh(buffer, text);
}

void TestMemoBuffer::clear_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");

    // Clears a buffer that never held any text.
    QTest::newRow("empty") << QByteArray() << QByteArray("ab\r\ncd");
    // A CR kept by Clear would pair with the LF appended next and make a break that the plain scan
    // of "after" does not have.
    QTest::newRow("CR left at the end") << QByteArray("a\r") << QByteArray("\nb");
    QTest::newRow("several blocks") << Put(Filler(2 * kBlock + 10), kBlock - 1, "\r\n")
                                    << Put(Filler(kBlock + 3, 1), kBlock - 1, "\r\n");
}

void TestMemoBuffer::clear()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);

    MemoBuffer buffer;
    // Set before any text arrives. The column count must survive Clear, which is checked below as
    // 7.
    buffer.SetColumns(7);
    buffer.Append(before.constData(), before.size());
    buffer.Clear();
    QCOMPARE(buffer.Length(), 0);
    // An empty buffer still reports one empty line and one row, yet a LineCount of 0.
    QCOMPARE(buffer.Lines(), 1);
    QCOMPARE(buffer.LineStart(0), 0);
    QCOMPARE(buffer.LineLength(0), 0);
    QCOMPARE(buffer.LineCount(), 0);
    QCOMPARE(buffer.LongestLine(), 0);
    QCOMPARE(buffer.Columns(), 7);
    QCOMPARE(buffer.Rows(), 1);
    // Any cell in an empty buffer maps to position 0.
    QCOMPARE(buffer.PosAt(5, 5), 0);
    QCOMPARE(buffer.RowColOf(0).row, 0);
    QCOMPARE(buffer.RowColOf(0).col, 0);

    // What was there before leaves nothing behind: no CR to pair with.
    buffer.Append(after.constData(), after.size());
    QVERIFY(buffer.Bytes(0, buffer.Length()) == after);
    CompareWithFresh(buffer, after);
}

namespace {
// "0123456789" CR LF, an empty line, "abcd" CR LF, and the empty last line.
const QByteArray kRowsText = "0123456789\r\n\r\nabcd\r\n";
}  // namespace

void TestMemoBuffer::rows_data()
{
    QTest::addColumn<qint64>("columns");
    QTest::addColumn<QList<qint64>>("rowStarts");
    QTest::addColumn<QList<qint64>>("spans");  // line, start, length of each row

    QTest::newRow("unwrapped") << qint64(0) << QList<qint64>{0, 1, 2, 3}
                               << QList<qint64>{0, 0, 10, 1, 12, 0, 2, 14, 4, 3, 20, 0};
    QTest::newRow("4 columns") << qint64(4) << QList<qint64>{0, 3, 4, 5}
                               << QList<qint64>{0, 0, 4, 0, 4, 4, 0, 8, 2, 1, 12, 0, 2, 14, 4, 3, 20, 0};
    QTest::newRow("5 columns") << qint64(5) << QList<qint64>{0, 2, 3, 4}
                               << QList<qint64>{0, 0, 5, 0, 5, 5, 1, 12, 0, 2, 14, 4, 3, 20, 0};
    QTest::newRow("1 column") << qint64(1) << QList<qint64>{0, 10, 11, 15}
                              << QList<qint64>{0, 0, 1, 0, 1, 1, 0, 2, 1, 0, 3, 1, 0, 4, 1, 0, 5, 1, 0, 6, 1,
                                               0, 7, 1, 0, 8, 1, 0, 9, 1, 1, 12, 0, 2, 14, 1, 2, 15, 1, 2, 16, 1,
                                               2, 17, 1, 3, 20, 0};
}

void TestMemoBuffer::rows()
{
    QFETCH(qint64, columns);
    QFETCH(QList<qint64>, rowStarts);
    QFETCH(QList<qint64>, spans);

    MemoBuffer buffer;
    buffer.Append(kRowsText.constData(), kRowsText.size());
    buffer.SetColumns(columns);
    QCOMPARE(RowStarts(buffer), rowStarts);
    // spans holds three numbers for each row.
    QCOMPARE(buffer.Rows(), spans.size() / 3);
    for (qint64 row = 0; row < buffer.Rows(); ++row) {
        const MemoBuffer::Row shown = buffer.RowAt(row);
        QCOMPARE(shown.line, spans[3 * row]);
        QCOMPARE(shown.start, spans[3 * row + 1]);
        QCOMPARE(shown.length, spans[3 * row + 2]);
        QCOMPARE(buffer.LineOfRow(row), shown.line);
    }
    // Wrapping is undone as it was done.
    buffer.SetColumns(0);
    QCOMPARE(RowStarts(buffer), (QList<qint64>{0, 1, 2, 3}));
}

void TestMemoBuffer::rowColOf_data()
{
    QTest::addColumn<qint64>("columns");
    QTest::addColumn<qint64>("pos");
    QTest::addColumn<bool>("rowEnd");
    QTest::addColumn<qint64>("row");
    QTest::addColumn<qint64>("col");

    // At 4 columns the rows are 0 (0..3), 1 (4..7), 2 (8..9), 3 (12), 4 (14..17) and 5 (20).
    QTest::newRow("start") << qint64(4) << qint64(0) << false << qint64(0) << qint64(0);
    QTest::newRow("inside a row") << qint64(4) << qint64(5) << false << qint64(1) << qint64(1);
    // Position 4 ends row 0 and starts row 1. Without rowEnd it is shown at the start of row 1.
    QTest::newRow("row end as the next row's start") << qint64(4) << qint64(4) << false << qint64(1) << qint64(0);
    // With rowEnd the same position is drawn after the last byte of row 0, at column 4.
    QTest::newRow("row end after End") << qint64(4) << qint64(4) << true << qint64(0) << qint64(4);
    QTest::newRow("line end inside a row") << qint64(4) << qint64(10) << true << qint64(2) << qint64(2);
    // Position 11 lies between CR and LF and is shown where the line ends, like 10.
    QTest::newRow("between CR and LF") << qint64(4) << qint64(11) << false << qint64(2) << qint64(2);
    QTest::newRow("empty line") << qint64(4) << qint64(12) << false << qint64(3) << qint64(0);
    // Position 18 ends "abcd", which fills row 4. The line has no later row, so the position stays
    // at column 4 even without rowEnd.
    QTest::newRow("end of a line that fills its row") << qint64(4) << qint64(18) << false << qint64(4) << qint64(4);
    QTest::newRow("end of text") << qint64(4) << qint64(20) << false << qint64(5) << qint64(0);
    QTest::newRow("line end on a row end") << qint64(5) << qint64(10) << false << qint64(1) << qint64(5);
    QTest::newRow("5 columns, row end after End") << qint64(5) << qint64(5) << true << qint64(0) << qint64(5);
    QTest::newRow("unwrapped, line end") << qint64(0) << qint64(10) << false << qint64(0) << qint64(10);
    QTest::newRow("unwrapped, between CR and LF") << qint64(0) << qint64(11) << false << qint64(0) << qint64(10);
    QTest::newRow("unwrapped, third line end") << qint64(0) << qint64(18) << true << qint64(2) << qint64(4);
    QTest::newRow("unwrapped, end of text") << qint64(0) << qint64(20) << false << qint64(3) << qint64(0);
}

void TestMemoBuffer::rowColOf()
{
    QFETCH(qint64, columns);
    QFETCH(qint64, pos);
    QFETCH(bool, rowEnd);
    QFETCH(qint64, row);
    QFETCH(qint64, col);

    MemoBuffer buffer;
    buffer.Append(kRowsText.constData(), kRowsText.size());
    buffer.SetColumns(columns);
    const MemoBuffer::RowCol at = buffer.RowColOf(pos, rowEnd);
    QCOMPARE(at.row, row);
    QCOMPARE(at.col, col);
}

void TestMemoBuffer::posAt_data()
{
    QTest::addColumn<qint64>("columns");
    QTest::addColumn<qint64>("row");
    QTest::addColumn<qint64>("col");
    QTest::addColumn<qint64>("pos");
    QTest::addColumn<bool>("rowEnd");

    QTest::newRow("start") << qint64(4) << qint64(0) << qint64(0) << qint64(0) << false;
    QTest::newRow("inside a row") << qint64(4) << qint64(0) << qint64(3) << qint64(3) << false;
    // Column 4 of a full row is its right edge. The position is 4, and rowEnd reports that it
    // belongs to the end of row 0, not the start of row 1.
    QTest::newRow("end of a full row") << qint64(4) << qint64(0) << qint64(4) << qint64(4) << true;
    // Columns past the row's end clamp to that end.
    QTest::newRow("far right of a full row") << qint64(4) << qint64(0) << qint64(99) << qint64(4) << true;
    QTest::newRow("start of the next row") << qint64(4) << qint64(1) << qint64(0) << qint64(4) << false;
    QTest::newRow("far right of a line's last row") << qint64(4) << qint64(2) << qint64(99) << qint64(10) << false;
    QTest::newRow("empty line") << qint64(4) << qint64(3) << qint64(7) << qint64(12) << false;
    // "abcd" fills row 4 but it is the line's last row, so 18 is not reported as a row end.
    QTest::newRow("line that fills its row") << qint64(4) << qint64(4) << qint64(99) << qint64(18) << false;
    QTest::newRow("last, empty line") << qint64(4) << qint64(5) << qint64(3) << qint64(20) << false;
    // Out-of-range values clamp: row -3 acts as row 0, row 99 as the last row, and column -5 as
    // column 0.
    QTest::newRow("row before the first") << qint64(4) << qint64(-3) << qint64(2) << qint64(2) << false;
    QTest::newRow("row after the last") << qint64(4) << qint64(99) << qint64(1) << qint64(20) << false;
    QTest::newRow("column before the first") << qint64(4) << qint64(1) << qint64(-5) << qint64(4) << false;
    QTest::newRow("unwrapped, far right") << qint64(0) << qint64(0) << qint64(99) << qint64(10) << false;
    // Unwrapped, row n is line n. Row 1 is the empty line at 12, and row 2 column 2 is 14 + 2.
    QTest::newRow("unwrapped, empty line") << qint64(0) << qint64(1) << qint64(3) << qint64(12) << false;
    QTest::newRow("unwrapped, inside") << qint64(0) << qint64(2) << qint64(2) << qint64(16) << false;
    QTest::newRow("unwrapped, last line") << qint64(0) << qint64(3) << qint64(0) << qint64(20) << false;
}

void TestMemoBuffer::posAt()
{
    QFETCH(qint64, columns);
    QFETCH(qint64, row);
    QFETCH(qint64, col);
    QFETCH(qint64, pos);
    QFETCH(bool, rowEnd);

    MemoBuffer buffer;
    buffer.Append(kRowsText.constData(), kRowsText.size());
    buffer.SetColumns(columns);
    // Starts opposite to the expected flag, so a PosAt that never writes it fails.
    bool atRowEnd = !rowEnd;
    QCOMPARE(buffer.PosAt(row, col, &atRowEnd), pos);
    QCOMPARE(atRowEnd, rowEnd);
    // And back: the cell of that position is where it was asked for, inside the text.
    const MemoBuffer::RowCol at = buffer.RowColOf(pos, atRowEnd);
    QCOMPARE(buffer.PosAt(at.row, at.col), pos);
}

void TestMemoBuffer::stepping_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("pos");
    QTest::addColumn<qint64>("back");
    QTest::addColumn<qint64>("forward");
    QTest::addColumn<qint64>("snap");

    // "ab" CR LF, an empty line, "c".
    const QByteArray text = "ab\r\n\r\nc";
    // Offsets are a 0, b 1, CR 2, LF 3, CR 4, LF 5, c 6, end 7. A CR LF counts as one step, and a
    // position between its CR and LF snaps to before the CR. At 0, stepping back stays at 0.
    QTest::newRow("start") << text << qint64(0) << qint64(0) << qint64(1) << qint64(0);
    QTest::newRow("inside a line") << text << qint64(1) << qint64(0) << qint64(2) << qint64(1);
    // Stepping forward from the line end skips the whole CR LF and reaches 4, the empty line.
    QTest::newRow("line end") << text << qint64(2) << qint64(1) << qint64(4) << qint64(2);
    // From between CR and LF, back goes to the snapped position 2 and forward to the next line
    // start.
    QTest::newRow("between CR and LF") << text << qint64(3) << qint64(2) << qint64(4) << qint64(2);
    QTest::newRow("empty line") << text << qint64(4) << qint64(2) << qint64(6) << qint64(4);
    QTest::newRow("between CR and LF of an empty line") << text << qint64(5) << qint64(4) << qint64(6) << qint64(4);
    QTest::newRow("last line start") << text << qint64(6) << qint64(4) << qint64(7) << qint64(6);
    // Stepping forward at the end stays at 7.
    QTest::newRow("end") << text << qint64(7) << qint64(6) << qint64(7) << qint64(7);
    // CR at kBlock - 1 and LF at kBlock. The same rules must hold when the two bytes of a break
    // lie in different blocks.
    const QByteArray split = Put(Filler(kBlock + 10), kBlock - 1, "\r\n");
    QTest::newRow("CR LF over a block end, before") << split << kBlock - 1 << kBlock - 2 << kBlock + 1 << kBlock - 1;
    // kBlock lies between CR and LF. Back goes to kBlock - 1, before the CR, and forward goes past
    // the LF to kBlock + 1.
    QTest::newRow("CR LF over a block end, between") << split << kBlock << kBlock - 1 << kBlock + 1 << kBlock - 1;
    QTest::newRow("CR LF over a block end, after") << split << kBlock + 1 << kBlock - 1 << kBlock + 2 << kBlock + 1;
}

void TestMemoBuffer::stepping()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, pos);
    QFETCH(qint64, back);
    QFETCH(qint64, forward);
    QFETCH(qint64, snap);

    MemoBuffer buffer;
    buffer.Append(text.constData(), text.size());
    QCOMPARE(buffer.StepBack(pos), back);
    QCOMPARE(buffer.StepForward(pos), forward);
    QCOMPARE(buffer.Snap(pos), snap);
    // Positions before 0 or past the end clamp to the ends of the text.
    QCOMPARE(buffer.Snap(-pos - 1), 0);
    QCOMPARE(buffer.Snap(text.size() + pos + 1), text.size());
}

void TestMemoBuffer::wordAt_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("pos");
    QTest::addColumn<qint64>("start");
    QTest::addColumn<qint64>("end");

    // "foo_bar" is at 0..6, a space at 7, "baz" at 8..10, the Latin-1 letter at 11, "!" at 12, and
    // the end at 13. The underscore makes "foo_bar" a single word.
    const QByteArray words = "foo_bar baz\xe9!";
    QTest::newRow("word start") << words << qint64(0) << qint64(0) << qint64(7);
    QTest::newRow("inside a word") << words << qint64(3) << qint64(0) << qint64(7);
    // A position just after a word still selects that word.
    QTest::newRow("word end") << words << qint64(7) << qint64(0) << qint64(7);
    QTest::newRow("Latin-1 letter") << words << qint64(8) << qint64(8) << qint64(12);
    // On the "!" the word just before it, 8..12, is taken.
    QTest::newRow("punctuation after a word") << words << qint64(12) << qint64(8) << qint64(12);
    // After the "!" there is no word on either side, so the range is empty at 13.
    QTest::newRow("end after punctuation") << words << qint64(13) << qint64(13) << qint64(13);
    // Neither the multiplication sign nor the spaces beside it are word bytes, so position 2 gives
    // an empty range.
    QTest::newRow("multiplication sign") << QByteArray("a \xd7 b") << qint64(2) << qint64(2) << qint64(2);
    QTest::newRow("line end") << QByteArray("ab\r\ncd") << qint64(2) << qint64(0) << qint64(2);
    // A position between CR and LF acts like the line end at 2.
    QTest::newRow("between CR and LF") << QByteArray("ab\r\ncd") << qint64(3) << qint64(0) << qint64(2);
    QTest::newRow("next line") << QByteArray("ab\r\ncd") << qint64(4) << qint64(4) << qint64(6);
    // The text is x, CR LF, CR LF. Position 3 is the start of the empty second line, and the "x"
    // on the line above is not taken.
    QTest::newRow("empty line after a word") << QByteArray("x\r\n\r\n") << qint64(3) << qint64(3) << qint64(3);
    QTest::newRow("empty text") << QByteArray() << qint64(0) << qint64(0) << qint64(0);
    // Eight letters starting at kBlock - 4 cross the block end. From kBlock the word reaches 4
    // bytes back and 4 bytes on.
    QTest::newRow("word over a block end") << Put(QByteArray(kBlock + 10, ' '), kBlock - 4, "abcdefgh") << kBlock
                                           << kBlock - 4 << kBlock + 4;
}

void TestMemoBuffer::wordAt()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, pos);
    QFETCH(qint64, start);
    QFETCH(qint64, end);

    MemoBuffer buffer;
    buffer.Append(text.constData(), text.size());
    const MemoBuffer::Range word = buffer.WordAt(pos);
    QCOMPARE(word.start, start);
    QCOMPARE(word.end, end);
}

namespace {

// Random edits: bytes from a small alphabet rich in CR and LF, so that line
// breaks are made, split and joined at every kind of place.
struct Edits {
    // State of a 32-bit xorshift generator. The seed fixes the whole sequence, so a failing row
    // replays the same edits.
    quint32 x;
    explicit Edits(int seed) : x(quint32(seed) * 2654435761u + 7) {}
    quint32 Next()
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    }
    // Gives a value in 0 .. n - 1, or 0 when n is not positive, so an empty text still yields
    // position 0.
    qint64 Below(qint64 n) { return n <= 0 ? 0 : qint64(Next() % quint64(n)); }
    QByteArray Text(qint64 length)
    {
        // The array ends in a NUL, but Below(9) picks only indices 0..8. CR and LF each come up 2
        // times in 9.
        static const char alphabet[] = "ab\r\n\r\nxyz";
        QByteArray text(length, Qt::Uninitialized);
        for (qint64 i = 0; i < length; ++i)
            text[i] = alphabet[Below(9)];
        return text;
    }
};

}  // namespace

void TestMemoBuffer::editsMatchAPlainCopy_data()
{
    QTest::addColumn<int>("seed");
    QTest::addColumn<qint64>("columns");
    QTest::addColumn<qint64>("start");    // length of the text before the edits
    QTest::addColumn<qint64>("largest");  // of one insertion or removal

    // Below(largest) keeps each removed or inserted length under largest, here at most 5 bytes.
    QTest::newRow("small text, unwrapped") << 1 << qint64(0) << qint64(40) << qint64(6);
    QTest::newRow("small text, 3 columns") << 2 << qint64(3) << qint64(40) << qint64(6);
    // Thousands of lines: edits inside a node, across nodes, and removals of many.
    QTest::newRow("many nodes, unwrapped") << 3 << qint64(0) << qint64(60000) << qint64(3000);
    QTest::newRow("many nodes, 5 columns") << 4 << qint64(5) << qint64(60000) << qint64(3000);
    // Starting from an empty text, inserts of up to 8999 bytes build the text up.
    QTest::newRow("from empty, long inserts") << 5 << qint64(7) << qint64(0) << qint64(9000);
}

void TestMemoBuffer::editsMatchAPlainCopy()
{
    QFETCH(int, seed);
    QFETCH(qint64, columns);
    QFETCH(qint64, start);
    QFETCH(qint64, largest);

    Edits edits(seed);
    QByteArray expected = edits.Text(start);
    MemoBuffer buffer;
    // Columns are set before the first append, so wrapping is built as the text arrives.
    buffer.SetColumns(columns);
    buffer.Append(expected.constData(), expected.size());
    // There are 120 steps, and every third one appends instead of replacing.
    for (int step = 0; step < 120; ++step) {
        // The position is anywhere from 0 to the length, inclusive. The removal is cut short so
        // that it never runs past the end.
        const qint64 pos = edits.Below(expected.size() + 1);
        const qint64 removed = std::min(edits.Below(largest), expected.size() - pos);
        // All three values are drawn before the branch, so the sequence for a seed does not depend
        // on which branch runs.
        const QByteArray inserted = edits.Text(edits.Below(largest));
        if (step % 3 == 2) {
            // Appends of a few bytes between the edits, as the receive path makes them.
            const QByteArray tail = edits.Text(edits.Below(5));
            buffer.Append(tail.constData(), tail.size());
            expected += tail;
            continue;
        }
        // Reads the span before it is removed, which also tests reads at arbitrary places.
        QCOMPARE(buffer.Bytes(pos, removed), expected.mid(pos, removed));
        buffer.Replace(pos, removed, inserted.constData(), inserted.size());
        expected.replace(pos, removed, inserted);
        QCOMPARE(buffer.Length(), expected.size());
        // The full byte comparison and the fresh rebuild run every tenth step, and every step
        // while the text is under 200 bytes. The length is compared at every step.
        if (step % 10 == 0 || expected.size() < 200) {
            QVERIFY(buffer.Bytes(0, buffer.Length()) == expected);
            CompareWithFresh(buffer, expected);
            QCOMPARE(buffer.EndsWithLineBreak(), expected.endsWith("\r\n"));
        }
    }
    QVERIFY(buffer.Bytes(0, buffer.Length()) == expected);
    CompareWithFresh(buffer, expected);
}

void TestMemoBuffer::runsMoveWithoutCopies()
{
    const QByteArray text = "first\r\nsecond\r\nthird";
    MemoBuffer buffer;
    buffer.Append(text.constData(), text.size());

    // A removal hands back what it removed; putting it back restores text and lines.
    MemoBuffer::Run removed = buffer.Replace(3, 10, MemoBuffer::Run::Copy("XY", 2));
    QCOMPARE(removed.ToByteArray(), text.mid(3, 10));
    QCOMPARE(buffer.Bytes(0, buffer.Length()), QByteArray("firXY\r\nthird"));
    QCOMPARE(buffer.Lines(), 2);
    // Putting the removed run back over "XY" hands back those two bytes as a run of their own.
    MemoBuffer::Run typed = buffer.Replace(3, 2, removed);
    QCOMPARE(typed.ToByteArray(), QByteArray("XY"));
    QCOMPARE(buffer.Bytes(0, buffer.Length()), text);
    CompareWithFresh(buffer, text);

    // A run of the text shares its bytes: a part of one piece reads in place.
    const MemoBuffer::Run whole = buffer.Part(0, buffer.Length());
    QCOMPARE(whole.ToByteArray(), text);
    // Offset 6 is the LF of the first break, so the 7 bytes from there are the LF followed by
    // "second".
    QCOMPARE(whole.Part(6, 7).ToByteArray(), QByteArray("\nsecond"));
    // Replacing the whole text must not change a run taken from it earlier. whole still reads the
    // old bytes below.
    buffer.SetText(MemoBuffer::Run::Copy("new", 3));
    QCOMPARE(buffer.Bytes(0, buffer.Length()), QByteArray("new"));
    QCOMPARE(buffer.Lines(), 1);
    QCOMPARE(whole.ToByteArray(), text);
    // Setting the text from a run rebuilds the line index, which is checked against a fresh
    // append.
    buffer.SetText(whole);
    CompareWithFresh(buffer, text);
}

void TestMemoBuffer::heldBytesOutliveTheText()
{
    const QByteArray text = Filler(kBlock + 100);
    MemoBuffer buffer;
    // One Copy run of kBlock + 100 bytes holds the whole text.
    buffer.SetText(MemoBuffer::Run::Copy(text.constData(), text.size()));
    // Within one piece: no copy, the bytes where the text keeps them.
    const MemoBuffer::HeldBytes inPlace = buffer.Contiguous(10, kBlock);
    const MemoBuffer::HeldBytes whole = buffer.Contiguous(0, buffer.Length());
    // Both point into the same storage: the inner span begins 10 bytes into the whole one.
    QCOMPARE(inPlace.Data(), whole.Data() + 10);
    // Across pieces: a copy of its own.
    buffer.Replace(kBlock / 2, 1, "!", 1);
    const MemoBuffer::HeldBytes joined = buffer.Contiguous(kBlock / 2 - 3, 7);
    QCOMPARE(joined.ToByteArray(), text.mid(kBlock / 2 - 3, 3) + "!" + text.mid(kBlock / 2 + 1, 3));
    // Edited, emptied: what was handed out stays as it was.
    buffer.Clear();
    QVERIFY(whole.ToByteArray() == text);
    QCOMPARE(inPlace.ToByteArray(), text.mid(10, kBlock));
}

namespace {

// Rows by pixel width laid out the plain way: each line on its own, a row
// taking bytes while they fit, at least one.
QList<qint64> PlainRows(const QByteArray &text, const MemoBuffer::Advances &advances, qint64 width)
{
    QList<qint64> rows;  // start, length of every row
    const QList<qint64> starts = StartsOf(text);
    for (qsizetype line = 0; line < starts.size(); ++line) {
        const qint64 start = starts[line];
        // A line ends two bytes before the next start, which drops the CR LF. A lone CR or LF
        // stays a byte of the line, with its own advance.
        const qint64 end = line + 1 < starts.size() ? starts[line + 1] - 2 : text.size();
        qint64 rowStart = start, x = 0;
        for (qint64 i = start; i < end; ++i) {
            const qint64 advance = advances[uchar(text[i])];
            // A byte that does not fit starts a new row, unless the row is still empty. A glyph
            // wider than the width therefore gets a row to itself.
            if (i > rowStart && x + advance > width) {
                rows << rowStart << i - rowStart;
                rowStart = i;
                x = 0;
            }
            x += advance;
        }
        // The last row of every line is kept, so an empty line yields one row of length 0.
        rows << rowStart << end - rowStart;
    }
    return rows;
}

}  // namespace

void TestMemoBuffer::pixelRows_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("width");

    const QByteArray log = "Connected successfully!\r\nRecv: 5000 Bytes OK!\r\n\r\nWWWWiiii\r\nLost connection to host!\r\n";
    // Widths are in the same units of 64 as the advances set in pixelRows: 400 and 40 units, and
    // then 10, less than any single advance, so every byte gets its own row.
    QTest::newRow("log, wide") << log << qint64(64 * 400);
    QTest::newRow("log, narrow") << log << qint64(64 * 40);
    QTest::newRow("log, narrower than a glyph") << log << qint64(10);
    // "iiii" is 4 * 3 = 12 units and fits width 12 exactly. "WW" is 22 units and breaks after the
    // first W.
    QTest::newRow("exact fit") << QByteArray("iiii\r\nWW") << qint64(64 * 12);
    // Lone CR and LF are line bytes of 9 units. "a" (7) plus CR (9) makes 16 > 12, so "a", CR,
    // "b", LF, "c" wraps into five rows of one byte each.
    QTest::newRow("lone CR and LF") << QByteArray("a\rb\nc\r\nd") << qint64(64 * 12);
}

void TestMemoBuffer::pixelRows()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, width);

    MemoBuffer::Advances advances;
    // Advances in units of 64: W is 11, i is 3, bytes below 32 (CR and LF among them) are 9, and
    // all others are 7.
    for (int b = 0; b < 256; ++b)
        advances[b] = 64 * (b == 'W' ? 11 : b == 'i' ? 3 : b < 32 ? 9 : 7);
    MemoBuffer buffer;
    buffer.SetPixelWrap(advances, width);
    // Line by line, as the log arrives.
    for (const QByteArray &line : text.split('\n'))
        buffer.Append(line.constData(), line.size()), buffer.Append("\n", 1);
    // Splitting at LF and appending each piece followed by an LF rebuilds the text, with every CR
    // LF split over two appends. One LF too many is left at the end, and it is removed here.
    buffer.Replace(buffer.Length() - 1, 1, "", 0);
    QVERIFY(buffer.Bytes(0, buffer.Length()) == text);

    const QList<qint64> expected = PlainRows(text, advances, width);
    auto check = [&] {
        // expected holds a start and a length for each row.
        QCOMPARE(buffer.Rows(), expected.size() / 2);
        for (qint64 row = 0; row < buffer.Rows(); ++row) {
            const MemoBuffer::Row shown = buffer.RowAt(row);
            QCOMPARE(shown.start, expected[2 * row]);
            QCOMPARE(shown.length, expected[2 * row + 1]);
        }
        // Every position and back, at both ends of a full row.
        for (qint64 pos = 0; pos <= buffer.Length(); ++pos) {
            for (const bool rowEnd : {false, true}) {
                const MemoBuffer::RowCol at = buffer.RowColOf(pos, rowEnd);
                bool end = false;
                // A cell taken at either end of a row maps back to the position. Positions between
                // CR and LF come back snapped.
                QCOMPARE(buffer.PosAt(at.row, at.col, &end), buffer.Snap(pos));
            }
        }
    };
    check();
    // Narrow, wide and back: the same rows.
    buffer.SetPixelWrap(advances, 64);
    buffer.SetPixelWrap(advances, 64 * 10000);
    QCOMPARE(buffer.Rows(), buffer.Lines());
    buffer.SetPixelWrap(advances, width);
    check();
}

// Runs the tests without creating a QApplication object. The moc output is included because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_APPLESS_MAIN(TestMemoBuffer)
#include "tst_MemoBuffer.moc"
