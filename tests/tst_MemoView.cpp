// The text pane of every window: text and line semantics of an edit control,
// selection by keyboard and mouse, a view that follows the end of a growing
// text, typing, clipboard and undo in an editable pane through real key and
// mouse events, layout by the advances of a proportional font, and received
// hex as it is copied and read out.
#include "controls/Fonts.h"
#include "controls/MemoView.h"
#include "controls/TextAccessibility.h"
#include "support/FocusMark.h"
#include "support/SettingsHome.h"
#include "text/ByteText.h"
#include "text/MemoBuffer.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QFontMetricsF>
#include <QImage>
#include <QInputMethodEvent>
#include <QScrollBar>
#include <QtTest>

#include <cmath>

namespace {

// "+bytes" appends, ">bytes" adds a line.
void Apply(MemoView &view, const QByteArrayList &steps)
{
    // Only the first character of a step picks the call; the rest, possibly empty, is the payload.
    // So ">" alone adds an empty line, and any step not starting with '+' is taken as a line.
    for (const QByteArray &step : steps) {
        const QByteArray bytes = step.mid(1);
        if (step.startsWith('+'))
            view.Append(bytes.constData(), bytes.size());
        else
            view.AddLine(bytes);
    }
}

// Upper-case hex of a counter, as the receive path appends it.
QByteArray HexRun(qsizetype length, int seed)
{
    static const char digits[] = "0123456789ABCDEF";
    QByteArray text(length, Qt::Uninitialized);
    // Output depends only on length and seed, so a later call with the same arguments rebuilds the
    // same bytes, which the tests use to build expected text. A negative seed wraps to a large
    // unsigned start.
    quint32 x = quint32(seed) * 2654435761u + 1;
    for (qsizetype i = 0; i < length; ++i) {
        x = x * 1103515245u + 12345u;
        // Each step advances the state by a multiply and an add in 32-bit unsigned arithmetic,
        // which wraps by definition. Bits 16 to 19 then pick one of 16 digits, so the output holds
        // only 0-9 and A-F and never a CR or an LF.
        text[i] = digits[(x >> 16) & 15];
    }
    return text;
}

// Maps viewport cells to pixels on a grid whose columns are the advance of '0' and whose rows are
// the font height rounded up. Points built from it hit the intended byte only when every byte in
// the view takes one such cell.
struct Cells {
    qreal width;
    int height;
    explicit Cells(const QFont &font)
    {
        const QFontMetricsF metrics(font);
        width = metrics.horizontalAdvance(QLatin1Char('0'));
        height = int(std::ceil(metrics.height()));
    }
    // Inside cell (row, col) of the viewport, at a fraction of its width.
    QPoint At(int row, int col, qreal fraction) const
    {
        // y is the middle of the row; x is the given fraction into the column. For example, width
        // 8, col 2 and fraction 0.25 give x 18, inside the left quarter of the third cell; int()
        // truncates both.
        return QPoint(int((col + fraction) * width), int((row + 0.5) * height));
    }
};

}  // namespace

// Each slot drives a MemoView through its public calls and through real key, mouse and input
// method events sent by QtTest. A slot ending in _data feeds the slot of the same name one row at
// a time.
class TestMemoView : public QObject {
    Q_OBJECT
private slots:
    void appendAndLines_data();
    void appendAndLines();
    void selection_data();
    void selection();
    void setTextResetsCaret();
    void replaceInLargeText_data();
    void replaceInLargeText();
    void keyboardSelectionAndCopy_data();
    void keyboardSelectionAndCopy();
    void endStaysOnWrappedRow();
    void mouseDragSelects_data();
    void mouseDragSelects();
    void followsTheEnd();
    void scrollRangesFollowWidth_data();
    void scrollRangesFollowWidth();
    void paintsSelectionUnderItsBytes();
    void controlBytesPaintTheirNames_data();
    void controlBytesPaintTheirNames();
    void typingAndUndo_data();
    void typingAndUndo();
    void editNeverSplitsALineBreak_data();
    void editNeverSplitsALineBreak();
    void clipboardCutAndPaste_data();
    void clipboardCutAndPaste();
    void copiedBytesPasteBackExact_data();
    void copiedBytesPasteBackExact();
    void readOnlyTakesNoTyping();
    void focusMarkOnTheFrame_data();
    void focusMarkOnTheFrame();
    void composedTextIsTyped();
    void proportionalFontLaysOutByAdvances();
    void scrollsPastWhatAnIntCounts();
    void receivedHexCopiesAndReadsAsShown();
};

void TestMemoView::appendAndLines_data()
{
    QTest::addColumn<QByteArrayList>("steps");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("lines");

    // Expected line counts are the number of CR LF pairs, plus one for a last line that does not
    // end in CR LF. A lone CR or a lone LF never counts.
    QTest::newRow("empty") << QByteArrayList{} << QByteArray() << qint64(0);
    QTest::newRow("appends run together") << QByteArrayList{"+00AB", "+CD"} << QByteArray("00ABCD") << qint64(1);
    // AddLine puts CR LF after its bytes. When the text is neither empty nor already ending in CR
    // LF, it first adds one before them, even after a lone CR or LF, as the next rows show.
    QTest::newRow("line into empty") << QByteArrayList{">x"} << QByteArray("x\r\n") << qint64(1);
    QTest::newRow("line after open text") << QByteArrayList{"+AB", ">x"} << QByteArray("AB\r\nx\r\n") << qint64(2);
    QTest::newRow("line after CR LF") << QByteArrayList{"+AB\r\n", ">x"} << QByteArray("AB\r\nx\r\n") << qint64(2);
    QTest::newRow("line after lone CR") << QByteArrayList{"+AB\r", ">x"} << QByteArray("AB\r\r\nx\r\n") << qint64(2);
    QTest::newRow("line after lone LF") << QByteArrayList{"+AB\n", ">x"} << QByteArray("AB\n\r\nx\r\n") << qint64(2);
    QTest::newRow("empty lines") << QByteArrayList{">", ">"} << QByteArray("\r\n\r\n") << qint64(2);
    QTest::newRow("no final CR LF") << QByteArrayList{"+a\r\nb"} << QByteArray("a\r\nb") << qint64(2);
    QTest::newRow("lone LF and CR") << QByteArrayList{"+a\nb\rc"} << QByteArray("a\nb\rc") << qint64(1);
    QTest::newRow("LF CR is no break") << QByteArrayList{"+a\n\rb"} << QByteArray("a\n\rb") << qint64(1);
    QTest::newRow("CR CR LF") << QByteArrayList{"+a\r\r\nb"} << QByteArray("a\r\r\nb") << qint64(2);
    // A CR ending one Append and an LF starting the next still make one break, so the line index
    // has to look back across the boundary between appends.
    QTest::newRow("CR LF split over appends") << QByteArrayList{"+a\r", "+\nb"} << QByteArray("a\r\nb") << qint64(2);
    // The first LF has no CR before it, so only the later, complete pair counts, giving one line.
    QTest::newRow("LF first in text") << QByteArrayList{"+\n", "+\r\n"} << QByteArray("\n\r\n") << qint64(1);
    QTest::newRow("log lines") << QByteArrayList{">Connected successfully!", ">Recv: 3 Bytes OK!", ">Lost connection to host!"}
                               << QByteArray("Connected successfully!\r\nRecv: 3 Bytes OK!\r\nLost connection to host!\r\n")
                               << qint64(3);
}

void TestMemoView::appendAndLines()
{
    QFETCH(QByteArrayList, steps);
    QFETCH(QByteArray, text);
    QFETCH(qint64, lines);

    MemoView view;
    Apply(view, steps);
    QCOMPARE(view.Text(), text);
    QCOMPARE(view.Length(), text.size());
    QCOMPARE(view.LineCount(), lines);

    // Built piecewise or at once, the line index must agree.
    MemoView whole;
    whole.SetText(text);
    QCOMPARE(whole.LineCount(), lines);
}

void TestMemoView::selection_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("start");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<QByteArray>("selected");
    QTest::addColumn<QByteArray>("replacement");
    QTest::addColumn<QByteArray>("result");
    QTest::addColumn<qint64>("lines");

    // Offsets are byte positions. SelText returns the bytes from start to start plus length;
    // SetSelText replaces them and leaves an empty selection right after the inserted bytes.
    QTest::newRow("middle") << QByteArray("41424344") << qint64(2) << qint64(4) << QByteArray("4243")
                            << QByteArray("BC") << QByteArray("41BC44") << qint64(1);
    QTest::newRow("insert at caret") << QByteArray("abc") << qint64(1) << qint64(0) << QByteArray()
                                     << QByteArray("XY") << QByteArray("aXYbc") << qint64(1);
    QTest::newRow("delete") << QByteArray("abcdef") << qint64(0) << qint64(3) << QByteArray("abc") << QByteArray()
                            << QByteArray("def") << qint64(1);
    QTest::newRow("CR LF counts two") << QByteArray("ab\r\ncd") << qint64(1) << qint64(4) << QByteArray("b\r\nc")
                                      << QByteArray("-") << QByteArray("a-d") << qint64(1);
    // A start past the end clamps to the length 4, so the empty selection there turns the
    // replacement into an append.
    QTest::newRow("past the end clamps") << QByteArray("abcd") << qint64(10) << qint64(5) << QByteArray()
                                         << QByteArray("!") << QByteArray("abcd!") << qint64(1);
    QTest::newRow("length past end clamps") << QByteArray("abcd") << qint64(2) << qint64(50) << QByteArray("cd")
                                            << QByteArray() << QByteArray("ab") << qint64(1);
    // Removing the X lets the CR and the LF meet. The line index must see the new break, giving
    // two lines.
    QTest::newRow("deleting joins CR and LF") << QByteArray("a\rX\nb") << qint64(2) << qint64(1) << QByteArray("X")
                                              << QByteArray() << QByteArray("a\r\nb") << qint64(2);
    // Inserting between CR and LF leaves a lone CR and a lone LF, so that break is lost and only
    // the later CR LF counts.
    QTest::newRow("inserting splits CR LF") << QByteArray("a\r\nb\r\nc") << qint64(2) << qint64(0) << QByteArray()
                                            << QByteArray("x") << QByteArray("a\rx\nb\r\nc") << qint64(2);
    QTest::newRow("new lines in replacement") << QByteArray("abc") << qint64(1) << qint64(1) << QByteArray("b")
                                              << QByteArray("1\r\n2\r\n") << QByteArray("a1\r\n2\r\nc") << qint64(3);
    QTest::newRow("replace all") << QByteArray("x\r\ny\r\n") << qint64(0) << qint64(6) << QByteArray("x\r\ny\r\n")
                                 << QByteArray("ABC") << QByteArray("ABC") << qint64(1);
}

void TestMemoView::selection()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, start);
    QFETCH(qint64, length);
    QFETCH(QByteArray, selected);
    QFETCH(QByteArray, replacement);
    QFETCH(QByteArray, result);
    QFETCH(qint64, lines);

    MemoView view;
    view.Append(text.constData(), text.size());
    view.SetSel(start, length);
    QCOMPARE(view.SelText(), selected);
    QCOMPARE(view.SelLength(), selected.size());
    // The start is read back after SetSel, so the later check uses the clamped value, for example
    // 4 rather than 10 in the row that starts past the end.
    const qint64 selStart = view.SelStart();
    view.SetSelText(replacement);
    QCOMPARE(view.Text(), result);
    QCOMPARE(view.LineCount(), lines);
    QCOMPARE(view.SelStart(), selStart + replacement.size());
    QCOMPARE(view.SelLength(), 0);

    // Text appended afterwards follows the replaced text.
    view.AddLine("end");
    // The expected text adds a CR LF separator only when the result neither is empty nor ends in
    // one. For example, "def" becomes "def\r\nend\r\n".
    QCOMPARE(view.Text(), result + (result.endsWith("\r\n") || result.isEmpty() ? "" : "\r\n") + "end\r\n");
}

void TestMemoView::setTextResetsCaret()
{
    MemoView view;
    view.SetText("first\r\nsecond");
    view.SetSel(3, 5);
    // The selection set just before lets the reset show. SetText puts the caret at 0 with nothing
    // selected, and Clear does the same with empty text.
    view.SetText("ab\r\ncd\r\n");
    QCOMPARE(view.SelStart(), 0);
    QCOMPARE(view.SelLength(), 0);
    QCOMPARE(view.LineCount(), 2);
    view.Clear();
    QCOMPARE(view.Text(), QByteArray());
    QCOMPARE(view.LineCount(), 0);
    QCOMPARE(view.SelStart(), 0);
}

void TestMemoView::replaceInLargeText_data()
{
    QTest::addColumn<qint64>("start");
    QTest::addColumn<qint64>("length");
    QTest::addColumn<qsizetype>("replacement");

    // Ranges straddle the storage blocks so that the tail is moved across
    // block boundaries in both directions.
    const qint64 half = MemoBuffer::kBlockSize / 2;
    // Positions are given in half blocks. Here a range of half a block plus 100 bytes becomes 5
    // bytes, so everything after it moves toward the start by half a block plus 95 bytes.
    QTest::newRow("shrink") << 3 * half - 7 << half + 100 << qsizetype(5);
    // Here 13 bytes become half a block plus 4099, so the tail moves the other way, toward the
    // end.
    QTest::newRow("grow") << 2 * half + 11 << qint64(13) << qsizetype(half + 4099);
    QTest::newRow("same size") << 4 * half - 3 << qint64(6) << qsizetype(6);
    // The length reaches exactly the 8,000,000-byte end, so nothing follows the deleted range and
    // the replacement is empty.
    QTest::newRow("delete to end") << 5 * half << qint64(8'000'000) - 5 * half << qsizetype(0);
}

void TestMemoView::replaceInLargeText()
{
    QFETCH(qint64, start);
    QFETCH(qint64, length);
    QFETCH(qsizetype, replacement);

    MemoView view;
    QByteArray expected;
    // The text is 800 appended pieces of 10,000 hex bytes, kept side by side in a plain QByteArray
    // that receives the same edit.
    for (int i = 0; i < 800; ++i) {
        const QByteArray piece = HexRun(10'000, i);
        view.Append(piece.constData(), piece.size());
        expected += piece;
    }
    QCOMPARE(view.Length(), 8'000'000);
    // Hex digits hold no break, so all 8,000,000 bytes form one line.
    QCOMPARE(view.LineCount(), 1);

    view.SetSel(start, length);
    QCOMPARE(view.SelText(), expected.mid(start, length));
    // The replacement is CR LF followed by hex, cut to the requested size, so it holds a break
    // only at size 2 or more. Size 5 gives CR LF plus 3 digits; size 0 gives nothing.
    QByteArray text = "\r\n" + HexRun(replacement, -1);
    text.truncate(replacement);
    view.SetSelText(text);
    expected.replace(start, length, text);
    QCOMPARE(view.Length(), expected.size());
    // The whole edited text must equal the same replace done on the QByteArray, not just its
    // length.
    QVERIFY(view.Text() == expected);
    // The replacement can hold at most one break, so the count is 2 with it and 1 without.
    QCOMPARE(view.LineCount(), replacement >= 2 ? 2 : 1);
    // The caret ends right after the inserted bytes: start plus replacement size.
    QCOMPARE(view.SelStart(), start + replacement);
}

void TestMemoView::keyboardSelectionAndCopy_data()
{
    QTest::addColumn<QList<QKeyCombination>>("keys");
    QTest::addColumn<QByteArray>("selected");

    const auto shift = Qt::ShiftModifier;
    const auto ctrl = Qt::ControlModifier;
    // The text below has the first line at 0-4 and its break at 5-6. "world" is at 7-11, its break
    // at 12-13, and the last line at 14-18: 19 bytes in all.
    QTest::newRow("shift right") << QList<QKeyCombination>{shift | Qt::Key_Right, shift | Qt::Key_Right}
                                 << QByteArray("h\xe9");
    QTest::newRow("shift end") << QList<QKeyCombination>{Qt::Key_Right, shift | Qt::Key_End} << QByteArray("\xe9llo");
    // End puts the caret at 5, before the break. One Right passes both break bytes to reach 7, so
    // Shift+Right then selects only "w".
    QTest::newRow("right steps over CR LF")
        << QList<QKeyCombination>{Qt::Key_End, Qt::Key_Right, shift | Qt::Key_Right} << QByteArray("w");
    // From column 1, Shift+Down lands on column 1 of "world", byte 8, so bytes 1 through 7 are
    // selected.
    QTest::newRow("shift down keeps the column")
        << QList<QKeyCombination>{Qt::Key_Right, shift | Qt::Key_Down} << QByteArray("\xe9llo\r\nw");
    QTest::newRow("shift left over CR LF")
        << QList<QKeyCombination>{Qt::Key_Down, Qt::Key_Home, shift | Qt::Key_Left, shift | Qt::Key_Left}
        << QByteArray("o\r\n");
    QTest::newRow("ctrl end extends to the end")
        << QList<QKeyCombination>{Qt::Key_Down, shift | ctrl | Qt::Key_End} << QByteArray("world\r\n\x01tab\t");
    QTest::newRow("left collapses, shift home")
        << QList<QKeyCombination>{shift | Qt::Key_Right, Qt::Key_Left, Qt::Key_Down, Qt::Key_End, shift | Qt::Key_Home}
        << QByteArray("world");
    // Ctrl+End puts the caret at 19, column 5 of the last line. Shift+Up keeps column 5 on
    // "world", byte 12, selecting its break and the whole last line.
    QTest::newRow("up from the last line")
        << QList<QKeyCombination>{ctrl | Qt::Key_End, shift | Qt::Key_Up} << QByteArray("\r\n\x01tab\t");
    QTest::newRow("select all") << QList<QKeyCombination>{ctrl | Qt::Key_A}
                                << QByteArray("h\xe9llo\r\nworld\r\n\x01tab\t");
}

void TestMemoView::keyboardSelectionAndCopy()
{
    QFETCH(QList<QKeyCombination>, keys);
    QFETCH(QByteArray, selected);

    MemoView view;
    view.resize(400, 200);
    view.SetText("h\xe9llo\r\nworld\r\n\x01tab\t");
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // Clearing the clipboard first means the later compare can pass only if Ctrl+C wrote to it.
    QApplication::clipboard()->clear();
    view.setFocus();
    for (const QKeyCombination key : keys)
        QTest::keyClick(&view, key.key(), key.keyboardModifiers());
    QCOMPARE(view.SelText(), selected);

    QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
    // The clipboard gets each byte as the character with the same Latin-1 code, so \xe9 comes back
    // as é.
    QCOMPARE(QApplication::clipboard()->text(), QString::fromLatin1(selected));
}

void TestMemoView::endStaysOnWrappedRow()
{
    MemoView view;
    view.resize(300, 200);
    const QByteArray text = HexRun(1000, 5);
    view.SetText(text);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.setFocus();
    // The column count follows the viewport width, as scrollRangesFollowWidth checks, so it is
    // read only after the window is exposed.
    const qint64 columns = view.WrapColumns();
    QVERIFY(columns > 1);

    // The end of a full row is the start of the next; End must not walk on.
    QTest::keyClick(&view, Qt::Key_End);
    QTest::keyClick(&view, Qt::Key_End);
    // Offset columns is both the end of row 0 and the start of row 1. The second End must find the
    // caret already at the end of its row and leave it there.
    QCOMPARE(view.CaretPos(), columns);
    QTest::keyClick(&view, Qt::Key_Home, Qt::ShiftModifier);
    // Shift+Home selecting the whole first row shows the caret was placed on row 0, not at the
    // start of row 1.
    QCOMPARE(view.SelText(), text.left(columns));
    QTest::keyClick(&view, Qt::Key_End);
    // End puts the caret back at the end of row 0. Shift+Down goes to the end of row 1, 2 times
    // columns, selecting exactly row 1.
    QTest::keyClick(&view, Qt::Key_Down, Qt::ShiftModifier);
    QCOMPARE(view.SelText(), text.mid(columns, columns));
    QTest::keyClick(&view, Qt::Key_Home, Qt::ShiftModifier);
    // Shift+Home from the end of row 1 goes to its start, which is the anchor, so the selection is
    // empty again.
    QCOMPARE(view.SelLength(), 0);
    QCOMPARE(view.CaretPos(), columns);
}

void TestMemoView::mouseDragSelects_data()
{
    QTest::addColumn<bool>("wrap");
    QTest::newRow("wrapped") << true;
    QTest::newRow("not wrapped") << false;
}

void TestMemoView::mouseDragSelects()
{
    QFETCH(bool, wrap);

    MemoView view;
    view.SetWordWrap(wrap);
    view.resize(300, 200);
    // Wrapped: one long hex run. Not wrapped: lines of 100 bytes.
    QByteArray text;
    if (wrap) {
        text = HexRun(5000, 7);
    } else {
        for (int i = 0; i < 40; ++i)
            text += HexRun(100, i) + "\r\n";
    }
    view.SetText(text);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // Three rows are scrolled off, so viewport row r shows text row r plus 3. Without wrapping,
    // five columns are scrolled off as well.
    view.verticalScrollBar()->setValue(3);
    if (!wrap)
        view.horizontalScrollBar()->setValue(5);

    const Cells cells(view.font());
    const qint64 columns = qint64(view.viewport()->width() / cells.width);
    auto posOf = [&](qint64 row, qint64 col) {
        // Without wrapping, each line is 100 hex bytes plus CR LF, so a row starts every 102
        // bytes. With wrapping, a row starts every columns bytes.
        return wrap ? row * columns + col : row * 102 + col;
    };
    const qint64 left = wrap ? 0 : 5;
    // Left quarter of the first cell, right three quarters of the last: both bytes are in.
    QTest::mousePress(view.viewport(), Qt::LeftButton, {}, cells.At(1, 2, 0.25));
    QTest::mouseMove(view.viewport(), cells.At(3, 4, 0.5));
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, cells.At(2, 9, 0.75));
    // The press at viewport cell (1, 2) is text row 4, column left plus 2. The release three
    // quarters into (2, 9) still takes that byte, so the end is one past it. Unwrapped, that is
    // 4*102+7 = 415 to 5*102+14+1 = 525.
    const qint64 start = posOf(3 + 1, left + 2);
    const qint64 end = posOf(3 + 2, left + 9) + 1;
    QCOMPARE(view.SelStart(), start);
    QCOMPARE(view.SelText(), text.mid(start, end - start));

    // Shift+click moves the far end and keeps the anchor.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::ShiftModifier, cells.At(0, 0, 0.1));
    // Viewport cell (0, 0) is text row 3 at column left. Shift+click puts the far end there,
    // before the anchor, so the selection runs from it up to the earlier start.
    const qint64 top = posOf(3, left);
    QCOMPARE(view.SelStart(), top);
    QCOMPARE(view.SelLength(), start - top);
}

void TestMemoView::followsTheEnd()
{
    MemoView view;
    view.resize(300, 200);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QScrollBar *bar = view.verticalScrollBar();
    const QByteArray chunk = HexRun(10'000, 1);
    auto append = [&](int times) {
        for (int i = 0; i < times; ++i)
            view.Append(chunk.constData(), chunk.size());
    };

    // Nothing to scroll yet: the view follows from the start.
    append(1);
    // QTRY_VERIFY retries while events are processed, so the check waits for the view to update
    // its scroll range.
    QTRY_VERIFY(bar->maximum() > 0);
    // One 10,000-byte chunk already exceeds a page, and the bar sits at its maximum without the
    // test scrolling.
    QCOMPARE(bar->value(), bar->maximum());
    append(3);
    const int before = bar->maximum();
    QTRY_VERIFY(bar->maximum() > before);
    QCOMPARE(bar->value(), bar->maximum());
    // Top row plus the whole rows in a page equals the wrapped row count, the length divided by
    // the columns and rounded up. For example, 40,000 bytes at 32 columns make 1,250 rows, so the
    // last row is the bottom one shown.
    QCOMPARE(view.TopRow() + view.viewport()->height() / Cells(view.font()).height,
             (view.Length() + view.WrapColumns() - 1) / view.WrapColumns());

    // Scrolled away by the operator: the view stays where it was.
    bar->triggerAction(QAbstractSlider::SliderPageStepSub);
    const int kept = bar->value();
    QVERIFY(kept < bar->maximum());
    append(2);
    const int grown = bar->maximum();
    QTRY_VERIFY(bar->maximum() > grown);
    // The range grew while the value stayed where the page step left it.
    QCOMPARE(bar->value(), kept);

    // Back at the end, it follows again.
    bar->triggerAction(QAbstractSlider::SliderToMaximum);
    append(2);
    const int again = bar->maximum();
    QTRY_VERIFY(bar->maximum() > again);
    QCOMPARE(bar->value(), bar->maximum());

    // Clearing empties the view and following starts afresh.
    bar->triggerAction(QAbstractSlider::SliderToMinimum);
    view.Clear();
    // After Clear the maximum is 0 at once, without waiting for events.
    QCOMPARE(bar->maximum(), 0);
    append(3);
    QTRY_VERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
}

void TestMemoView::scrollRangesFollowWidth_data()
{
    QTest::addColumn<QList<int>>("widths");
    QTest::newRow("narrower") << QList<int>{400, 250};
    QTest::newRow("wider") << QList<int>{250, 600};
    QTest::newRow("very narrow") << QList<int>{400, 40, 300};
}

void TestMemoView::scrollRangesFollowWidth()
{
    QFETCH(QList<int>, widths);

    // One hex run, then short log lines and an empty one.
    const QByteArray run = HexRun(3001, 3);
    // There are four lines: the 3,001-byte run, "ab", an empty line and "xyz" with no final break.
    // The breaks sit at 3001-3002 and 3005-3006.
    const QByteArray text = run + "\r\nab\r\n\r\nxyz";
    MemoView view;
    view.SetText(text);
    view.show();
    const Cells cells(view.font());
    for (const int width : widths) {
        view.resize(width, 200);
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // At least one column, since at 40 pixels the viewport may be narrower than one cell.
        const qint64 columns = std::max<qint64>(1, qint64(view.viewport()->width() / cells.width));
        // The rows are the wrapped rows of the run plus one for each short line. For example, 37
        // columns give 82 + 3 = 85 rows.
        const qint64 rows = (3001 + columns - 1) / columns + 3;
        const qint64 page = std::max(1, view.viewport()->height() / cells.height);
        QCOMPARE(view.WrapColumns(), columns);
        QCOMPARE(view.verticalScrollBar()->maximum(), std::max<qint64>(0, rows - page));
        QCOMPARE(view.verticalScrollBar()->pageStep(), page);
        // While wrapping, no row is wider than the viewport, so the horizontal bar is disabled.
        QVERIFY(!view.horizontalScrollBar()->isEnabled());

        // The caret at the far end of the last row, and Ctrl+Home back to the top.
        view.setFocus();
        // Ctrl+End puts the caret after "xyz", column 3 on the last row, and the bar must follow
        // it to its maximum.
        QTest::keyClick(&view, Qt::Key_End, Qt::ControlModifier);
        QCOMPARE(view.verticalScrollBar()->value(), view.verticalScrollBar()->maximum());
        QTest::keyClick(&view, Qt::Key_PageUp);
        // PageUp moves the top row up by one page, clamped at 0.
        QCOMPARE(view.TopRow(), std::max<qint64>(0, rows - 2 * page));
        const qint64 runRows = (3001 + columns - 1) / columns;
        // The caret keeps column 3 one page higher, on the last row (runRows + 2) less the page.
        // In the run it is capped by the row width and by 3001. On "ab", which starts at 3003, the
        // column clamps to 2, giving 3005. Past that is the empty line at 3007.
        const qint64 target = std::max<qint64>(0, runRows + 2 - page);
        const qint64 caret = target < runRows ? std::min<qint64>(target * columns + std::min<qint64>(3, columns), 3001)
                             : target == runRows ? 3001 + 2 + 2
                                                 : 3001 + 2 + 2 + 2;
        QCOMPARE(view.CaretPos(), caret);
    }

    // Without wrapping one row per line, scrolled across by cells.
    view.SetWordWrap(false);
    const qint64 shown = qint64(view.viewport()->width() / cells.width);
    const qint64 page = view.viewport()->height() / cells.height;
    QVERIFY(view.horizontalScrollBar()->isEnabled());
    // Without wrapping, the range covers the 3,001-byte line plus one more column, less the
    // columns shown.
    QCOMPARE(view.horizontalScrollBar()->maximum(), 3001 + 1 - shown);
    // Four lines make four rows.
    QCOMPARE(view.verticalScrollBar()->maximum(), std::max<qint64>(0, 4 - page));
}

void TestMemoView::paintsSelectionUnderItsBytes()
{
    MemoView view;
    view.resize(300, 120);
    // Row 0 holds "0123456789" and row 1 holds "abc" and three more bytes.
    view.SetText("0123456789\r\nabc\x01\x7f\xff");
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // This selects bytes 3 to 6, all of them on row 0.
    view.SetSel(3, 4);
    const QImage image = view.viewport()->grab().toImage();
    const Cells cells(view.font());
    const QColor highlight = view.palette().color(QPalette::Highlight);
    const QColor base = view.palette().color(QPalette::Base);
    // The top pixel row of a cell is clear of the glyph.
    auto top = [&](int row, int col) {
        // Samples the middle of a cell at its top pixel row.
        return image.pixelColor(QPoint(int((col + 0.5) * cells.width), row * cells.height));
    };
    QCOMPARE(top(0, 2), base);
    QCOMPARE(top(0, 3), highlight);
    QCOMPARE(top(0, 6), highlight);
    QCOMPARE(top(0, 7), base);
    // Row 1, column 3 lies past the end of the selection, so it keeps the base color.
    QCOMPARE(top(1, 3), base);
}

void TestMemoView::controlBytesPaintTheirNames_data()
{
    QTest::addColumn<QFont>("font");
    // The panes' two faces: the buffers' fixed pitch and the log's proportional one.
    QTest::newRow("fixed pitch") << FaceOrClosest(QStringLiteral("Courier New"), 11, QFont::TypeWriter);
    QTest::newRow("bold fixed pitch") << FaceOrClosest(QStringLiteral("Courier New"), 11, QFont::TypeWriter, true);
    QTest::newRow("proportional") << FaceOrClosest(QStringLiteral("MS Sans Serif"), 11, QFont::SansSerif);
}

void TestMemoView::controlBytesPaintTheirNames()
{
    QFETCH(QFont, font);
    // Collects every byte value from 0 to 255 that IsControlCode accepts; the test expects exactly
    // 65 of them.
    QByteArray controls;
    for (int byte = 0; byte < 256; ++byte)
        if (IsControlCode(char16_t(byte)))
            controls.append(char(byte));
    QCOMPARE(controls.size(), 65);

    MemoView view;
    view.setFont(font);
    view.resize(200, 60);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const QColor base = view.palette().color(QPalette::Base);
    // Each byte alone at the start of the pane, between two letters' worth of
    // room: what its cell shows, and that nothing is drawn beyond the cell.
    QList<QImage> seen;
    for (const char byte : controls) {
        // The two spaces give bytes 1 and 2, so ByteRect(1) exists and blank room lies to the
        // right of the cell.
        view.SetText(QByteArray(1, byte) + "  ");
        // toAlignedRect rounds the cell outward to whole pixels for copying, while width keeps the
        // fractional value for the scan to its right.
        const QRect cell = view.ByteRect(0).toAlignedRect();
        const qreal width = view.ByteRect(0).width();
        // One column: the next byte starts where the cell ends.
        QCOMPARE(view.ByteRect(1).left(), view.ByteRect(0).right());
        // Converting every grab to RGB32 gives all pictures one format, so comparing them with ==
        // compares their pixels.
        const QImage image = view.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QImage picture = image.copy(cell);
        bool inked = false;
        // inked means at least one pixel in the cell differs from the base color.
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                inked = inked || picture.pixelColor(x, y) != base;
        QVERIFY2(inked, qPrintable(QString::number(uchar(byte), 16)));
        QPoint beyond(-1, -1);
        // Scans from one pixel past the rounded-up cell width to the right edge. Spaces leave this
        // area in the base color, so any other pixel here is ink outside the byte's cell; the
        // first one found is reported.
        for (int y = 0; y < image.height(); ++y)
            for (int x = int(std::ceil(width)) + 1; x < image.width(); ++x)
                if (beyond.x() < 0 && image.pixelColor(x, y) != base)
                    beyond = QPoint(x, y);
        QVERIFY2(beyond.x() < 0, qPrintable(QStringLiteral("%1 drawn at %2, %3")
                                                .arg(uchar(byte), 0, 16)
                                                .arg(beyond.x())
                                                .arg(beyond.y())));
        // Each cell picture must differ from those of all earlier control bytes. On a match the
        // message names the earlier byte.
        const qsizetype same = seen.indexOf(picture);
        QVERIFY2(same < 0, qPrintable(QStringLiteral("%1 paints as %2")
                                          .arg(uchar(byte), 0, 16)
                                          .arg(same < 0 ? 0 : uchar(controls[same]), 0, 16)));
        seen.append(picture);
    }
}

namespace {

// An editable pane as the windows set up memoSend, shown and focused.
struct Editor {
    MemoView view;
    explicit Editor(const QByteArray &text, bool wrap = false)
    {
        // Without SetReadOnly(false) the view refuses edits, as readOnlyTakesNoTyping checks.
        view.SetReadOnly(false);
        view.SetWordWrap(wrap);
        view.resize(400, 200);
        view.SetText(text);
        view.show();
        // There is no wait for exposure: keys are sent straight to the view.
        view.setFocus();
    }
};

// Key steps: "k:<name>" a key by name with +Shift/+Ctrl, "t:<text>" typed
// characters, "u" undo (Ctrl+Z), "r" redo (Ctrl+Shift+Z).
void Press(MemoView &view, const QStringList &steps)
{
    // Names missing here, such as Paste, are not handled by Press; editNeverSplitsALineBreak sends
    // Ctrl+V itself for "k:Paste".
    static const QHash<QString, Qt::Key> keys{
        {"Left", Qt::Key_Left},     {"Right", Qt::Key_Right},   {"Up", Qt::Key_Up},
        {"Down", Qt::Key_Down},     {"Home", Qt::Key_Home},     {"End", Qt::Key_End},
        {"Return", Qt::Key_Return}, {"Enter", Qt::Key_Enter},   {"Backspace", Qt::Key_Backspace},
        {"Delete", Qt::Key_Delete}, {"PageDown", Qt::Key_PageDown}};
    for (const QString &step : steps) {
        if (step == "u") {
            QTest::keyClick(&view, Qt::Key_Z, Qt::ControlModifier);
        } else if (step == "r") {
            // Redo is Ctrl+Shift+Z.
            QTest::keyClick(&view, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
        } else if (step.startsWith("t:")) {
            // As a keyboard delivers them: one key event per character.
            for (const QChar c : step.mid(2))
                QTest::sendKeyEvent(QTest::Click, &view, Qt::Key_unknown, QString(c), Qt::NoModifier);
        } else {
            // "Shift+Down" splits into Shift and Down. removeAll returns how many it removed, and
            // nonzero sets the modifier, so the order of names does not matter; the first
            // remaining part is the key name.
            QStringList parts = step.mid(2).split('+');
            Qt::KeyboardModifiers modifiers;
            if (parts.removeAll("Shift"))
                modifiers |= Qt::ShiftModifier;
            if (parts.removeAll("Ctrl"))
                modifiers |= Qt::ControlModifier;
            QTest::keyClick(&view, keys.value(parts.value(0)), modifiers);
        }
    }
}

}  // namespace

void TestMemoView::typingAndUndo_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QByteArray>("result");

    QTest::newRow("typed at the end") << QByteArray("ab") << QStringList{"k:End", "t:cd"} << QByteArray("abcd");
    // Return and Enter both insert CR LF.
    QTest::newRow("Return is CR LF") << QByteArray() << QStringList{"t:x", "k:Return", "t:y", "k:Enter"}
                                     << QByteArray("x\r\ny\r\n");
    // Down and Home put the caret at 4, the start of "cd". Backspace removes both break bytes, not
    // just the LF.
    QTest::newRow("Backspace takes a CR LF whole") << QByteArray("ab\r\ncd") << QStringList{"k:Down", "k:Home", "k:Backspace"}
                                                   << QByteArray("abcd");
    QTest::newRow("Delete takes a CR LF whole") << QByteArray("ab\r\ncd") << QStringList{"k:End", "k:Delete"}
                                                << QByteArray("abcd");
    // Right goes to 1, and Delete takes the lone CR. Right goes to 2, and Delete takes the lone
    // LF. Each is one byte.
    QTest::newRow("a lone CR from a file is one byte") << QByteArray("a\rb\nc") << QStringList{"k:Right", "k:Delete", "k:Right", "k:Delete"}
                                                       << QByteArray("abc");
    // Right, then Shift+Down, selects bytes 1 through 7, "ello\r\nw", and the typed X replaces
    // them.
    QTest::newRow("typing replaces the selection") << QByteArray("hello\r\nworld") << QStringList{"k:Right", "k:Shift+Down", "t:X"}
                                                   << QByteArray("hXorld");
    // The caret at 2 lies between the two CRs. The inserted CR LF sits between them, and neither
    // CR joins it.
    QTest::newRow("Return after a lone CR")
        << QByteArray("a\r\rb") << QStringList{"k:Right", "k:Right", "k:Return"} << QByteArray("a\r\r\n\rb");
    // é and ÿ have Latin-1 codes and become those bytes. The euro sign has none and becomes '?'.
    QTest::newRow("outside ISO-8859-1 is ?") << QByteArray() << QStringList{QStringLiteral("t:\u20AC\u00E9\u00FF")}
                                             << QByteArray("?\xE9\xFF");
    // Control pictures typed as characters do not turn into the bytes they picture.
    QTest::newRow("typed control pictures are ?") << QByteArray()
                                                  << QStringList{QStringLiteral("t:\u2400\u240D\u240A\u2421")}
                                                  << QByteArray("????");
    // Three typed characters undo in one step.
    QTest::newRow("undo takes typing back at once") << QByteArray("ab") << QStringList{"k:End", "t:cde", "u"}
                                                    << QByteArray("ab");
    QTest::newRow("undo then redo") << QByteArray("ab") << QStringList{"k:End", "t:cde", "u", "r"} << QByteArray("abcde");
    // Typing c, typing x and the Backspace are separate steps. One undo brings back only the x
    // that Backspace took.
    QTest::newRow("undo steps back one change at a time")
        << QByteArray("ab") << QStringList{"k:End", "t:c", "k:Home", "t:x", "k:Backspace", "u"} << QByteArray("xabc");
    // Two undos are needed to get back to "hello".
    QTest::newRow("undo restores a replaced selection")
        << QByteArray("hello") << QStringList{"k:Shift+End", "t:bye", "u", "u"} << QByteArray("hello");
    // Typing c after undoing b drops the redo, so r leaves "ac".
    QTest::newRow("a new change drops what could be redone")
        << QByteArray("a") << QStringList{"k:End", "t:b", "u", "t:c", "r"} << QByteArray("ac");
}

void TestMemoView::typingAndUndo()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, steps);
    QFETCH(QByteArray, result);

    Editor editor(text);
    Press(editor.view, steps);
    QCOMPARE(editor.view.Text(), result);
    // The line count is the number of CR LF pairs plus one, unless the text is empty or ends in CR
    // LF. For example, "x\r\ny\r\n" has 2.
    QCOMPARE(editor.view.LineCount(),
             qint64(result.count("\r\n")) + (result.isEmpty() || result.endsWith("\r\n") ? 0 : 1));
    // Undone all the way, the text is where it started.
    while (editor.view.CanUndo())
        editor.view.undo();
    // Every edit the steps made is on the undo stack and the starting text is not, so undoing all
    // the way ends exactly at it.
    QCOMPARE(editor.view.Text(), text);
}

// An edit that makes a CR and an LF meet at the caret: the caret goes before
// the break, as every other way of placing it does, and the next key cannot
// split it.
void TestMemoView::editNeverSplitsALineBreak_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("caret");
    QTest::addColumn<QByteArray>("copied"); // from a read-only pane, pasted by Ctrl+V
    QTest::addColumn<QStringList>("steps");

    // Every row must end with "a\r\nb" and the caret at 1. Backspace from 3, or Delete from 2,
    // removes the X. The paste puts a lone CR at 1 into "a\nb".
    QTest::newRow("Backspace") << QByteArray("a\rX\nb") << qint64(3) << QByteArray() << QStringList{"k:Backspace"};
    QTest::newRow("Delete") << QByteArray("a\rX\nb") << qint64(2) << QByteArray() << QStringList{"k:Delete"};
    QTest::newRow("paste a lone CR") << QByteArray("a\nb") << qint64(1) << QByteArray("\r") << QStringList{"k:Paste"};
    QTest::newRow("redo of Backspace") << QByteArray("a\rX\nb") << qint64(3) << QByteArray()
                                       << QStringList{"k:Backspace", "u", "r"};
    QTest::newRow("redo of a paste") << QByteArray("a\nb") << qint64(1) << QByteArray("\r")
                                     << QStringList{"k:Paste", "u", "r"};
    // Two Shift+Left from 4 select "XY", and Delete removes them.
    QTest::newRow("Shift+Left then Delete") << QByteArray("a\rXY\nb") << qint64(4) << QByteArray()
                                            << QStringList{"k:Shift+Left", "k:Shift+Left", "k:Delete"};
}

void TestMemoView::editNeverSplitsALineBreak()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, caret);
    QFETCH(QByteArray, copied);
    QFETCH(QStringList, steps);

    // The source pane is never shown; Ctrl+A and Ctrl+C reach it by sent events alone. A copy from
    // a pane keeps the lone CR as one byte, as copiedBytesPasteBackExact checks.
    if (!copied.isEmpty()) {
        MemoView source;
        source.SetText(copied);
        QTest::keyClick(&source, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(&source, Qt::Key_C, Qt::ControlModifier);
    }
    Editor editor(text);
    MemoView &view = editor.view;
    view.SetSel(caret, 0);
    for (const QString &step : steps) {
        if (step == "k:Paste")
            QTest::keyClick(&view, Qt::Key_V, Qt::ControlModifier);
        else
            Press(view, {step});
    }
    QCOMPARE(view.Text(), QByteArray("a\r\nb"));
    // Caret 1 lies before the break, not between its CR and LF.
    QCOMPARE(view.CaretPos(), qint64(1));
    QCOMPARE(view.SelLength(), qint64(0));

    // Typing at the caret keeps the break whole, so there are still 2 lines.
    Press(view, {"t:y"});
    QCOMPARE(view.Text(), QByteArray("ay\r\nb"));
    QCOMPARE(view.LineCount(), qint64(2));
    // The caret at 2 sits before the break, so Delete removes the whole CR LF.
    Press(view, {"k:Delete"});
    QCOMPARE(view.Text(), QByteArray("ayb"));
}

void TestMemoView::clipboardCutAndPaste_data()
{
    QTest::addColumn<QString>("clipboard");
    QTest::addColumn<QByteArray>("pasted");

    // These rows give the rules for text from another program. LF becomes CR LF, a CR LF stays one
    // break, characters outside Latin-1 become '?', and a zero character ends the paste.
    QTest::newRow("plain") << QStringLiteral("xyz") << QByteArray("xyz");
    QTest::newRow("LF is a line break") << QStringLiteral("1\n2") << QByteArray("1\r\n2");
    QTest::newRow("CR LF stays one break") << QStringLiteral("1\r\n2") << QByteArray("1\r\n2");
    QTest::newRow("outside ISO-8859-1") << QStringLiteral("\u00E9\u20AC\u2401") << QByteArray("\xE9??");
    QTest::newRow("ends at a zero character") << QStringLiteral("ab") + QChar(0) + QStringLiteral("cd") << QByteArray("ab");
}

void TestMemoView::clipboardCutAndPaste()
{
    QFETCH(QString, clipboard);
    QFETCH(QByteArray, pasted);

    Editor editor("one\r\ntwo");
    MemoView &view = editor.view;
    // Cut "ne" by Shift+Right twice, paste it at the end.
    QTest::keyClick(&view, Qt::Key_Right);
    QTest::keyClick(&view, Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(&view, Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(&view, Qt::Key_X, Qt::ControlModifier);
    // Ctrl+X puts "ne" on the clipboard and removes it from the text.
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("ne"));
    QCOMPARE(view.Text(), QByteArray("o\r\ntwo"));
    QTest::keyClick(&view, Qt::Key_End, Qt::ControlModifier);
    // Ctrl+End, then Ctrl+V, pastes after "two".
    QTest::keyClick(&view, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(view.Text(), QByteArray("o\r\ntwone"));

    // What other programs put there, typed rules applied.
    QApplication::clipboard()->setText(clipboard);
    // The paste goes at 0, so the caret ends right after it, at the pasted size.
    QTest::keyClick(&view, Qt::Key_Home, Qt::ControlModifier);
    QTest::keyClick(&view, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(view.Text(), pasted + "o\r\ntwone");
    QCOMPARE(view.CaretPos(), pasted.size());
    // One Ctrl+Z takes back the whole paste.
    QTest::keyClick(&view, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(view.Text(), QByteArray("o\r\ntwone"));
    // Copy of bytes from a file: the clipboard gets them as characters.
    view.SetText("a\rb\xE9");
    QTest::keyClick(&view, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
    // A lone CR and é reach the clipboard as the same characters.
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("a\rb\u00E9"));
}

void TestMemoView::copiedBytesPasteBackExact_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("pasted");  // copied from a pane and pasted into one
    QTest::addColumn<QByteArray>("typed");   // the same characters from another program

    // Pane to pane the bytes stay exact. The same characters from another program get each LF
    // turned into CR LF unless a CR already precedes it, so "\n\r" becomes "\r\n\r".
    QTest::newRow("lone LF") << QByteArray("a\nb") << QByteArray("a\nb") << QByteArray("a\r\nb");
    QTest::newRow("lone CR") << QByteArray("a\rb") << QByteArray("a\rb") << QByteArray("a\rb");
    QTest::newRow("CR LF") << QByteArray("a\r\nb") << QByteArray("a\r\nb") << QByteArray("a\r\nb");
    QTest::newRow("LF CR") << QByteArray("\n\r") << QByteArray("\n\r") << QByteArray("\r\n\r");
    QTest::newRow("control bytes") << QByteArray("\x01\x1b\t\x7f") << QByteArray("\x01\x1b\t\x7f")
                                   << QByteArray("\x01\x1b\t\x7f");
    QTest::newRow("high bytes") << QByteArray("\x80\x9f\xa0\xe9\xff") << QByteArray("\x80\x9f\xa0\xe9\xff")
                                << QByteArray("\x80\x9f\xa0\xe9\xff");
    const QByteArray file("A\x01" "B\x1b" "C\x7f" "D\r\nE\rF\nG\xe9H");
    QTest::newRow("a file loaded raw") << file << file << QByteArray("A\x01" "B\x1b" "C\x7f" "D\r\nE\rF\r\nG\xe9H");
    QByteArray all;
    for (int byte = 1; byte < 256; ++byte)
        all.append(char(byte));
    // Bytes 1 to 255 all round-trip through a pane. Typed, the single LF is preceded by a tab, not
    // a CR, so it becomes CR LF.
    QTest::newRow("every byte but zero") << all << all << QByteArray(all).replace("\n", "\r\n");
    // A zero byte ends pasted text as it ends typed and loaded text.
    QTest::newRow("zero byte ends the paste") << QByteArray("ab\0\ncd", 6) << QByteArray("ab") << QByteArray("ab");
}

void TestMemoView::copiedBytesPasteBackExact()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, pasted);
    QFETCH(QByteArray, typed);

    // Copied from a read-only pane, as from the receive buffer or the log.
    MemoView source;
    // This source pane is not shown either; sent keys alone select and copy it.
    source.SetText(bytes);
    QTest::keyClick(&source, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&source, Qt::Key_C, Qt::ControlModifier);
    // Other programs get the characters.
    QCOMPARE(QApplication::clipboard()->text(), QString::fromLatin1(bytes));

    Editor editor("<>");
    MemoView &view = editor.view;
    // The caret goes between < and >.
    QTest::keyClick(&view, Qt::Key_Right);
    QTest::keyClick(&view, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(view.Text(), "<" + pasted + ">");

    // Cut and pasted back in place, and pasted over itself.
    view.SetSel(1, pasted.size());
    // The selection covers exactly the pasted bytes, so the cut leaves "<>" and pasting puts them
    // back.
    QTest::keyClick(&view, Qt::Key_X, Qt::ControlModifier);
    QCOMPARE(view.Text(), QByteArray("<>"));
    QTest::keyClick(&view, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(view.Text(), "<" + pasted + ">");
    QTest::keyClick(&view, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
    // Pasting the whole text over itself leaves it unchanged.
    QTest::keyClick(&view, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(view.Text(), "<" + pasted + ">");

    // The same characters put there by another program: their line breaks are LF.
    QApplication::clipboard()->setText(QString::fromLatin1(bytes));
    // The clipboard now holds plain text from setText, so this paste follows the rules for other
    // programs.
    view.SetText("<>");
    QTest::keyClick(&view, Qt::Key_Right);
    QTest::keyClick(&view, Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(view.Text(), "<" + typed + ">");
}

void TestMemoView::readOnlyTakesNoTyping()
{
    MemoView view;
    view.resize(300, 100);
    view.SetText("keep");
    view.show();
    QApplication::clipboard()->setText("pasted");
    // This is a default MemoView, with no SetReadOnly call. Typing, Backspace, Return, paste and
    // cut must all change nothing.
    Press(view, {"k:End", "t:x", "k:Backspace", "k:Return"});
    QTest::keyClick(&view, Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(&view, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&view, Qt::Key_X, Qt::ControlModifier);
    QCOMPARE(view.Text(), QByteArray("keep"));
    // A read-only pane takes no input method either.
    QVERIFY(!view.testAttribute(Qt::WA_InputMethodEnabled));
}

void TestMemoView::composedTextIsTyped()
{
    Editor editor("ab");
    MemoView &view = editor.view;
    // An editable pane accepts input method events.
    QVERIFY(view.testAttribute(Qt::WA_InputMethodEnabled));
    QTest::keyClick(&view, Qt::Key_End);
    // A preedit string is still being composed and must not enter the text.
    QInputMethodEvent compose(QStringLiteral("e"), {});
    QApplication::sendEvent(&view, &compose);
    QCOMPARE(view.Text(), QByteArray("ab"));
    QInputMethodEvent commit;
    // The commit holds é and a character outside Latin-1. They become \xE9 and '?'.
    commit.setCommitString(QStringLiteral("\u00E9\u65E5"));
    QApplication::sendEvent(&view, &commit);
    QCOMPARE(view.Text(), QByteArray("ab\xE9?"));
    // The input method sees the caret after the four bytes, and the text as Latin-1.
    QCOMPARE(view.inputMethodQuery(Qt::ImCursorPosition).toInt(), 4);
    QCOMPARE(view.inputMethodQuery(Qt::ImSurroundingText).toString(), QStringLiteral("ab\u00E9?"));
}

void TestMemoView::proportionalFontLaysOutByAdvances()
{
    MemoView view;
    view.setFont(FaceOrClosest(QStringLiteral("MS Sans Serif"), 11, QFont::SansSerif));
    // The view must report the face FaceOrClosest picks as proportional.
    QVERIFY(view.Proportional());
    view.resize(200, 200);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // Narrow and wide glyphs form a 63-byte line, so its rows hold different byte counts.
    QByteArray line = "iiiiiiiiii WWWWWWWWWW";
    view.AddLine(line + line + line);
    view.AddLine("Recv: 5000 Bytes OK!");
    view.FlushPending();
    // Wrapped by pixels: every row but a line's last is full, its next byte
    // would not fit.
    QCOMPARE(view.WrapColumns(), 0);
    QFont shown = view.font();
    // Advances are summed with kerning off and compared with one pixel of slack either way.
    shown.setKerning(false);
    const QFontMetricsF metrics(shown);
    const qreal width = view.viewport()->width();
    const QByteArray text = view.Text();
    qint64 lastRowOfLine0 = -1;
    for (qint64 row = 0; row < view.Model().Rows(); ++row) {
        const MemoBuffer::Row shownRow = view.Model().RowAt(row);
        const QString glyphs = QString::fromLatin1(text.mid(shownRow.start, shownRow.length));
        QVERIFY2(metrics.horizontalAdvance(glyphs) <= width + 1, qPrintable(glyphs));
        // When more bytes of the same line follow this row, adding the next one must overflow the
        // width.
        const bool lineGoesOn = shownRow.start + shownRow.length < view.Model().LineEnd(shownRow.line);
        if (lineGoesOn)
            QVERIFY(metrics.horizontalAdvance(glyphs + QChar(text[shownRow.start + shownRow.length])) > width - 1);
        if (shownRow.line == 0)
            lastRowOfLine0 = row;
    }
    // The 63-byte line fills at least three rows at this width.
    QVERIFY(lastRowOfLine0 >= 2);

    // A click lands on the byte under the pointer, by advances, not cells:
    // the right half of a glyph puts the caret after it.
    const MemoBuffer::Row second = view.Model().RowAt(1);
    // The loop checks offsets 0 and 3 and the row's last byte. XOf gives a byte's left edge on a
    // row, so left and right bound its glyph.
    for (const qint64 offset : {qint64(0), qint64(3), second.length - 1}) {
        const qreal left = view.XOf(1, offset);
        const qreal right = view.XOf(1, offset + 1);
        // A quarter into the glyph puts the caret before it. y is the middle of row 1.
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(int(left + (right - left) * 0.25), int(1.5 * view.RowHeight())));
        QCOMPARE(view.CaretPos(), second.start + offset);
        // ceil keeps the point in the glyph's right part after int() truncates.
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(int(std::ceil(left + (right - left) * 0.8)), int(1.5 * view.RowHeight())));
        QCOMPARE(view.CaretPos(), second.start + offset + 1);
    }
    // Down keeps the pixel column, not the byte count.
    view.setFocus();
    // One pixel right of byte 12's left edge on row 0 puts the caret at 12, the second W of the
    // line.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(int(view.XOf(0, 12) + 1), int(0.5 * view.RowHeight())));
    QTest::keyClick(&view, Qt::Key_Down);
    const MemoBuffer::RowCol at = view.Model().RowColOf(view.CaretPos());
    QCOMPARE(at.row, 1);
    // Down lands within one W advance of the same x, though row 1 holds a different number of
    // bytes before it.
    QVERIFY(std::abs(view.XOf(1, at.col) - view.XOf(0, 12)) <= metrics.horizontalAdvance(QLatin1Char('W')));
}

void TestMemoView::scrollsPastWhatAnIntCounts()
{
    // One line of more bytes than an int counts, in memory never touched:
    // every row of it is as many rows or columns past INT_MAX.
    constexpr qint64 kLength = qint64(INT_MAX) + (qint64(300) << 20);
    const std::shared_ptr<MemoBuffer::Block> block = MemoBuffer::Block::New(kLength);
    // SetUsed marks all kLength bytes as used, without writing them.
    block->SetUsed(kLength);
    MemoView view;
    view.resize(400, 200);
    view.show();
    // An empty LineBreaks tells SetText the run has no breaks, so it is one line of kLength bytes.
    const LineBreaks none;
    view.SetText(MemoBuffer::Run::Of(block, kLength), &none);
    QCOMPARE(view.Length(), kLength);

    // Across: the caret at the end shows its column; the bar's end is the line's.
    view.SetWordWrap(false);
    QScrollBar *across = view.horizontalScrollBar();
    // An empty selection at the very end, which the view must scroll to show.
    view.Select(kLength, kLength);
    QVERIFY2(view.LeftColumn() > INT_MAX, qPrintable(QString::number(view.LeftColumn())));
    // The bar's int range cannot count every column, yet showing the end puts it at its maximum.
    QCOMPARE(across->value(), across->maximum());
    // The last byte's rect overlaps the viewport, so that byte is on screen.
    QVERIFY(view.ByteRect(kLength - 1).intersects(view.viewport()->rect()));
    // Half-way along the bar is half-way along the line.
    across->setValue(across->maximum() / 2);
    // Half the bar's maximum lands within a thousandth of the length of the middle column, so bar
    // values stand for columns in proportion.
    QVERIFY(qAbs(view.LeftColumn() - kLength / 2) < kLength / 1000);
    // SetLeftColumn(0) must bring the bar back to 0.
    view.SetLeftColumn(0);
    QCOMPARE(across->value(), 0);

    // Down: wrapped a byte a row, the rows pass INT_MAX too, and the view
    // follows the end as it does at any length.
    view.resize(view.width() - view.viewport()->width() + view.CellWidth(), 200);
    view.SetWordWrap(true);
    QVERIFY(view.Model().Rows() > INT_MAX);
    QScrollBar *down = view.verticalScrollBar();
    view.Select(kLength, kLength);
    QVERIFY(view.TopRow() > INT_MAX);
    QCOMPARE(down->value(), down->maximum());
    // A hit test at the center of the last byte, more than INT_MAX rows down, returns that byte.
    QVERIFY(view.ByteAt(view.ByteRect(kLength - 1).center().toPoint()) == kLength - 1);
    const qint64 bottom = view.TopRow();
    QTest::keyClick(&view, Qt::Key_PageUp);
    // PageUp moves the top row up by the whole rows that fit the viewport.
    QCOMPARE(view.TopRow(), bottom - view.viewport()->height() / view.RowHeight());
    down->setValue(0);
    QCOMPARE(view.TopRow(), 0);
    // Painting after the jump back to the top must produce an image.
    QVERIFY(!view.grab().isNull());
}

void TestMemoView::receivedHexCopiesAndReadsAsShown()
{
    // The received bytes live in a store of their own, under a home of the test's own.
    SettingsHome home;
    // The received bytes need a home of their own, and the test stops here if none could be made.
    QVERIFY(home.isValid());
    MemoView view;
    view.resize(300, 200);
    // Plain text and received bytes are mixed in one pane.
    view.Append("<", 1);
    ReceivedStore::Failure failure;
    // The four received bytes show as eight upper-case hex digits. The 0D0A shown is text, not a
    // break.
    QVERIFY(view.AppendReceived("\x00\xab\x0d\x0a", 4, &failure));
    view.Append("\r\n>", 3);
    QVERIFY(view.AppendReceived("\x10", 1, &failure));
    const QByteArray plain = "<00AB0D0A\r\n>10";
    QCOMPARE(view.Text(), plain);
    // Only the CR LF from Append breaks, so there are two lines.
    QCOMPARE(view.LineCount(), 2);

    // This selects shown bytes 2 to 10, "0AB0D0A\r\n", starting inside the received hex.
    view.SetSel(2, 9);
    QCOMPARE(view.SelText(), plain.mid(2, 9));
    view.copy();
    // The copy gives the hex as shown, not the raw received bytes.
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("0AB0D0A\r\n"));

    QAccessibleInterface *pane = QAccessible::queryAccessibleInterface(&view);
    QVERIFY(pane && pane->textInterface());
    // Accessibility counts one character per shown byte.
    QCOMPARE(pane->textInterface()->characterCount(), int(plain.size()));
    // text(3, 12) returns characters 3 up to 12, the same as plain.mid(3, 9).
    QCOMPARE(pane->textInterface()->text(3, 12), QString::fromLatin1(plain.mid(3, 9)));
    // AccessibleText over the model's whole text reads the pane as Latin-1.
    QCOMPARE(AccessibleText(view.Model().Text(), 0, plain.size()), QString::fromLatin1(plain));
}

QTEST_MAIN(TestMemoView)
#include "tst_MemoView.moc"

void TestMemoView::focusMarkOnTheFrame_data()
{
    QTest::addColumn<bool>("readOnly");
    QTest::newRow("read-only pane") << true;
    QTest::newRow("editable pane") << false;
}

void TestMemoView::focusMarkOnTheFrame()
{
    QFETCH(bool, readOnly);
    // The view sits in a window next to another focusable widget, so Tab has a place to go.
    QWidget window;
    auto *other = new QWidget(&window);
    other->setFocusPolicy(Qt::StrongFocus);
    auto *view = new MemoView(&window);
    view->SetReadOnly(readOnly);
    view->setGeometry(10, 10, 300, 150);
    view->SetText(QByteArray("ABCD\r\n").repeated(20));
    window.resize(320, 170);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    // The other widget takes focus first, so the view starts unfocused.
    other->setFocus();
    const QRect viewport = view->viewport()->geometry();
    // EdgeInHighlight counts the view's edge pixels and how many of them are in the highlight
    // color. There must be edge pixels, and none highlighted.
    const EdgePixels away = EdgeInHighlight(view);
    QVERIFY(away.total > 0);
    QCOMPARE(away.highlighted, 0);

    // Tab from the other widget moves focus to the view.
    QTest::keyClick(other, Qt::Key_Tab);
    QVERIFY(view->hasFocus());
    const EdgePixels focused = EdgeInHighlight(view);
    // With focus, every edge pixel is in the highlight color.
    QCOMPARE(focused.highlighted, focused.total);
    // Drawn on the frame: the viewport and its text stay where they were.
    QCOMPARE(view->viewport()->geometry(), viewport);

    // Gone with the focus, also when the window loses it.
    QTest::keyClick(view, Qt::Key_Tab);
    // Tab moves focus back to the other widget, and the mark goes.
    QVERIFY(other->hasFocus());
    QCOMPARE(EdgeInHighlight(view).highlighted, 0);
    view->setFocus();
    QCOMPARE(EdgeInHighlight(view).highlighted, focused.total);
    // Another window becoming active takes focus from this one. The mark must go even though the
    // view was the last widget focused there.
    QWidget elsewhere;
    elsewhere.show();
    elsewhere.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&elsewhere));
    QCOMPARE(EdgeInHighlight(view).highlighted, 0);
}
