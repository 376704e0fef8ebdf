// The text panes and the console display as a screen reader or a magnifier
// reads and drives them: through QAccessible::queryAccessibleInterface, on
// real widgets.
#include "controls/ConsoleDisplay.h"
#include "controls/Fonts.h"
#include "controls/MemoView.h"
#include "controls/TextAccessibility.h"
#include "support/ToldEvents.h"

#include <QAccessible>
#include <QFontMetricsF>
#include <QScrollBar>
#include <QtTest>

#include <memory>

namespace {

// Returns whatever interface Qt's accessibility layer builds for the object, the same one a screen
// reader gets, or null when it has none.
QAccessibleInterface *Face(QObject *object)
{
    return QAccessible::queryAccessibleInterface(object);
}

// Yields null if either the accessible interface or its text interface is absent, so callers get
// one pointer to check.
QAccessibleTextInterface *TextOf(QObject *object)
{
    QAccessibleInterface *face = Face(object);
    return face ? face->textInterface() : nullptr;
}

// A view that wraps at `columns` cells (0: no wrapping), shown.
std::unique_ptr<MemoView> ViewOf(const QByteArray &text, int columns, bool editable = false)
{
    // The view is sized and shown at 400 pixels first, so the viewport's width already reflects
    // the frame and scroll bars before the wrap width is measured from it.
    auto view = std::make_unique<MemoView>();
    view->SetReadOnly(!editable);
    view->SetWordWrap(columns > 0);
    view->SetText(text);
    view->resize(400, 200);
    view->show();
    // For `columns` 4 with a 7-pixel '0' the viewport gets 4*7 + 3.5 = 31.5, truncated to 31
    // pixels plus the frame. That gives room for exactly four cells, with half a cell of slack so
    // that rounding cannot drop the fourth.
    if (columns > 0) {
        const qreal cell = QFontMetricsF(view->font()).horizontalAdvance(QLatin1Char('0'));
        const int frame = view->width() - view->viewport()->width();
        view->resize(frame + int(columns * cell + cell / 2), 200);
    }
    return view;
}

// Maps each byte to the code point of equal value. That is the expected reading for text made only
// of printable bytes and CR LF.
QString Latin1(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes);
}

}  // namespace

// Each slot with a `_data` companion runs once per data row, with the row's columns fetched by
// QFETCH.
class tst_TextAccessibility : public QObject {
    Q_OBJECT
private slots:
    void roleStateAndInterfaces_data();
    void roleStateAndInterfaces();
    void everyByteReadsAsShown();
    void rangesAreClamped();
    void textAroundOffset_data();
    void textAroundOffset();
    void selectThroughInterface_data();
    void selectThroughInterface();
    void selectionSeenThroughInterface();
    void editThroughInterface_data();
    void editThroughInterface();
    void charactersOnScreen_data();
    void charactersOnScreen();
    void charactersOnScreenByAdvances();
    void changesTold_data();
    void changesTold();
    void toldTextIsLimited();
    void consoleReadsItsRows();
    void consoleWritesTold();
};

void tst_TextAccessibility::roleStateAndInterfaces_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<bool>("selectable");
    // A read-only pane still offers selectable text; the console display offers neither editing
    // nor selection.
    QTest::newRow("read-only pane") << "read-only" << true << true;
    QTest::newRow("editable pane") << "editable" << false << true;
    QTest::newRow("console display") << "console" << true << false;
}

void tst_TextAccessibility::roleStateAndInterfaces()
{
    QFETCH(QString, kind);
    QFETCH(bool, readOnly);
    QFETCH(bool, selectable);
    // Held as a plain QWidget so that both widget kinds pass through the same accessibility
    // checks.
    std::unique_ptr<QWidget> pane;
    if (kind == "console")
        pane = std::make_unique<TConsoleDisplay>();
    else
        pane = ViewOf("ab", 0, kind == "editable");
    pane->setAccessibleName("Pane");

    QAccessibleInterface *face = Face(pane.get());
    QVERIFY(face);
    // All three report the EditableText role even when read-only; only the state flags and the
    // editable interface tell them apart.
    QCOMPARE(face->role(), QAccessible::EditableText);
    QCOMPARE(face->text(QAccessible::Name), QStringLiteral("Pane"));
    const QAccessible::State state = face->state();
    QCOMPARE(bool(state.readOnly), readOnly);
    QCOMPARE(bool(state.editable), !readOnly);
    QCOMPARE(bool(state.multiLine), true);
    QCOMPARE(bool(state.selectableText), selectable);
    QVERIFY(face->textInterface());
    // The editable-text interface is expected exactly when the pane accepts edits.
    QCOMPARE(face->editableTextInterface() != nullptr, !readOnly);
    // Its scroll bars stay Qt's own.
    for (int i = 0; i < face->childCount(); ++i)
        QVERIFY(!face->child(i)->textInterface());
}

void tst_TextAccessibility::everyByteReadsAsShown()
{
    // All 256 byte values, in order, so offset and byte value coincide.
    QByteArray all(256, Qt::Uninitialized);
    for (int byte = 0; byte < 256; ++byte)
        all[byte] = char(byte);
    const auto view = ViewOf(all, 0);
    QAccessibleTextInterface *text = TextOf(view.get());
    QCOMPARE(text->characterCount(), 256);
    const QString read = text->text(0, 256);
    QCOMPARE(read.size(), 256);
    for (int byte = 0; byte < 256; ++byte) {
        // Control pictures as the view paints them; CR and LF as themselves.
        char16_t expected = char16_t(byte);
        // For example, byte 0x01 is expected as U+2401 and 0x7F as U+2421. Every byte from 0x80 up
        // must read as the code point of the same value.
        if (byte < 0x20 && byte != '\r' && byte != '\n')
            expected = char16_t(0x2400 + byte);
        else if (byte == 0x7F)
            expected = 0x2421;
        QVERIFY2(read[byte].unicode() == expected, qPrintable(QString::number(byte, 16)));
        // Reading one character at a time must agree with the slice of the whole read, so
        // single-range reads use the same mapping.
        QCOMPARE(text->text(byte, byte + 1), read.mid(byte, 1));
    }
}

void tst_TextAccessibility::rangesAreClamped()
{
    const auto view = ViewOf("abcdef", 0);
    QAccessibleTextInterface *text = TextOf(view.get());
    // The expected reads show the clamping rules: a negative start becomes 0, an end past the
    // count becomes the count, and a start after the end gives an empty string.
    QCOMPARE(text->text(2, 4), QStringLiteral("cd"));
    QCOMPARE(text->text(-5, 2), QStringLiteral("ab"));
    QCOMPARE(text->text(4, 100), QStringLiteral("ef"));
    QCOMPARE(text->text(3, -1), QStringLiteral("def"));  // -1: to the end
    QCOMPARE(text->text(4, 2), QString());
    // Over the pieces an edit leaves behind.
    view->SetSel(3, 0);
    view->SetSelText("XY");
    QCOMPARE(text->text(1, 7), QStringLiteral("bcXYde"));
    QCOMPARE(text->characterCount(), 8);
}

void tst_TextAccessibility::textAroundOffset_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("boundary");
    QTest::addColumn<QString>("which");
    QTest::addColumn<int>("offset");
    // Both `start` and `end` are -1 when the interface is expected to report no range.
    QTest::addColumn<int>("start");  // -1: nothing there
    QTest::addColumn<int>("end");
    const auto row = [](const char *name, const QByteArray &text, int columns, QAccessible::TextBoundaryType boundary,
                        const char *which, int offset, int start, int end) {
        QTest::newRow(name) << text << columns << int(boundary) << QString(which) << offset << start << end;
    };
    using A = QAccessible;
    // Offsets: a0 b1 space2 c3 d4 CR5 LF6 e7 f8, length 9. A line includes its CR LF (0..7), and
    // the CR LF pair forms one word-sized unit (5..7).
    const QByteArray two("ab cd\r\nef");
    row("char at", two, 0, A::CharBoundary, "at", 3, 3, 4);
    // Offset 9 is the end: nothing is at it, but the character before it is f (8..9).
    row("char at end", two, 0, A::CharBoundary, "at", 9, -1, -1);
    row("char before end", two, 0, A::CharBoundary, "before", 9, 8, 9);
    row("char after", two, 0, A::CharBoundary, "after", 0, 1, 2);
    row("char after last", two, 0, A::CharBoundary, "after", 8, -1, -1);
    // An offset of -1 is treated as the end of the text, like offset 9 here.
    row("char -1 is the end", two, 0, A::CharBoundary, "before", -1, 8, 9);
    row("char past the end", two, 0, A::CharBoundary, "at", 10, -1, -1);
    row("word at", two, 0, A::WordBoundary, "at", 1, 0, 2);
    row("space between words", two, 0, A::WordBoundary, "at", 2, 2, 3);
    row("word after", two, 0, A::WordBoundary, "after", 0, 2, 3);
    row("word before", two, 0, A::WordBoundary, "before", 3, 2, 3);
    row("line break between words", two, 0, A::WordBoundary, "at", 6, 5, 7);
    row("word before end", two, 0, A::WordBoundary, "before", 9, 7, 9);
    row("line with its break", two, 0, A::LineBoundary, "at", 2, 0, 7);
    row("line at its LF", two, 0, A::LineBoundary, "at", 6, 0, 7);
    row("last line", two, 0, A::LineBoundary, "at", 7, 7, 9);
    row("last line at end", two, 0, A::LineBoundary, "at", 9, 7, 9);
    row("line after", two, 0, A::LineBoundary, "after", 3, 7, 9);
    row("nothing after last line", two, 0, A::LineBoundary, "after", 8, -1, -1);
    row("line before", two, 0, A::LineBoundary, "before", 8, 0, 7);
    row("nothing before first line", two, 0, A::LineBoundary, "before", 4, -1, -1);
    row("sentence is the line", two, 0, A::SentenceBoundary, "at", 4, 0, 7);
    row("paragraph", two, 0, A::ParagraphBoundary, "after", 0, 7, 9);
    row("no boundary", two, 0, A::NoBoundary, "at", 4, 0, 9);
    row("nothing beside the whole", two, 0, A::NoBoundary, "after", 4, -1, -1);

    // "ab\r\n" ends in a line break, so an empty line exists at offset 4 and is reported as 4..4
    // rather than as nothing.
    const QByteArray broken("ab\r\n");
    row("empty last line", broken, 0, A::LineBoundary, "at", 4, 4, 4);
    row("empty last line after", broken, 0, A::LineBoundary, "after", 1, 4, 4);
    row("line before empty last", broken, 0, A::LineBoundary, "before", 4, 0, 4);
    row("empty text line", QByteArray(), 0, A::LineBoundary, "at", 0, 0, 0);
    // Empty text still has one empty line, but no character at 0.
    row("empty text char", QByteArray(), 0, A::CharBoundary, "at", 0, -1, -1);

    // Rows of four: a line is the row shown, a paragraph the whole line.
    const QByteArray wrapped("abcdefghij\r\nxy");
    row("row", wrapped, 4, A::LineBoundary, "at", 5, 4, 8);
    row("row at its start", wrapped, 4, A::LineBoundary, "at", 4, 4, 8);
    row("last row of a line takes the break", wrapped, 4, A::LineBoundary, "at", 9, 8, 12);
    row("row after", wrapped, 4, A::LineBoundary, "after", 4, 8, 12);
    row("row before", wrapped, 4, A::LineBoundary, "before", 4, 0, 4);
    row("paragraph of rows", wrapped, 4, A::ParagraphBoundary, "at", 5, 0, 12);

    // One unbroken run: no answer holds more than 64 KiB.
    const QByteArray run(200'000, 'A');
    row("long line in pieces", run, 0, A::LineBoundary, "at", 100'000, 65'536, 131'072);
    row("long line's last piece", run, 0, A::LineBoundary, "at", 200'000, 196'608, 200'000);
    row("long line's next piece", run, 0, A::ParagraphBoundary, "after", 10, 65'536, 131'072);
    row("long word in pieces", run, 0, A::WordBoundary, "at", 70'000, 65'536, 131'072);
    row("long word's piece before", run, 0, A::WordBoundary, "before", 70'000, 0, 65'536);
}

// Runs one boundary query and checks both the reported range and the returned text.
void tst_TextAccessibility::textAroundOffset()
{
    QFETCH(QByteArray, text);
    QFETCH(int, columns);
    QFETCH(int, boundary);
    QFETCH(QString, which);
    QFETCH(int, offset);
    QFETCH(int, start);
    QFETCH(int, end);
    const auto view = ViewOf(text, columns);
    // Confirms that ViewOf's sizing produced exactly the intended wrap; without it, the row
    // expectations above would not apply.
    QCOMPARE(view->WrapColumns(), qint64(columns));
    QAccessibleTextInterface *face = TextOf(view.get());
    const auto type = QAccessible::TextBoundaryType(boundary);
    // The outputs start at -2 so that a range left unwritten cannot pass as the -1 "nothing there"
    // answer.
    int from = -2, to = -2;
    QString read;
    if (which == "at")
        read = face->textAtOffset(offset, type, &from, &to);
    else if (which == "before")
        read = face->textBeforeOffset(offset, type, &from, &to);
    else
        read = face->textAfterOffset(offset, type, &from, &to);
    QCOMPARE(from, start);
    QCOMPARE(to, end);
    // When a range exists, the text must be exactly the source bytes within it.
    QCOMPARE(read, start < 0 ? QString() : Latin1(text.mid(start, end - start)));
}

void tst_TextAccessibility::selectThroughInterface_data()
{
    // The text is a0 b1 CR2 LF3 c4 d5 (length 6), starting with "c" selected (4, length 1) and the
    // caret at 5.
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("second");
    QTest::addColumn<qint64>("selStart");
    QTest::addColumn<qint64>("selLength");
    QTest::addColumn<qint64>("caret");
    // On "ab\r\ncd": the LF at 3 is no place for a caret.
    QTest::newRow("caret") << "cursor" << 1 << 0 << qint64(1) << qint64(0) << qint64(1);
    // A caret asked for inside CR LF lands before the CR, at 2. A caret past the end lands at 6.
    QTest::newRow("caret inside a line break") << "cursor" << 3 << 0 << qint64(2) << qint64(0) << qint64(2);
    QTest::newRow("caret past the end") << "cursor" << 99 << 0 << qint64(6) << qint64(0) << qint64(6);
    QTest::newRow("forward") << "select" << 1 << 5 << qint64(1) << qint64(4) << qint64(5);
    // Selecting backward leaves the caret at the second offset, 1, while the selection still
    // starts at the lower offset.
    QTest::newRow("backward") << "select" << 5 << 1 << qint64(1) << qint64(4) << qint64(1);
    // Adding a selection replaces the existing one, because the view holds a single selection.
    QTest::newRow("added replaces") << "add" << 0 << 2 << qint64(0) << qint64(2) << qint64(2);
    // Removing the selection collapses it to the caret, which stays at 5.
    QTest::newRow("removed keeps the caret") << "remove" << 0 << 0 << qint64(5) << qint64(0) << qint64(5);
    // Selection index 1 does not exist, so the starting selection of 4, length 1, is left as it
    // was.
    QTest::newRow("no second selection") << "select1" << 0 << 2 << qint64(4) << qint64(1) << qint64(5);
}

void tst_TextAccessibility::selectThroughInterface()
{
    QFETCH(QString, action);
    QFETCH(int, first);
    QFETCH(int, second);
    QFETCH(qint64, selStart);
    QFETCH(qint64, selLength);
    QFETCH(qint64, caret);
    const auto view = ViewOf("ab\r\ncd", 0);
    view->SetSel(4, 1);
    QAccessibleTextInterface *text = TextOf(view.get());
    if (action == "cursor")
        text->setCursorPosition(first);
    else if (action == "select")
        text->setSelection(0, first, second);
    else if (action == "select1")
        text->setSelection(1, first, second);
    else if (action == "add")
        text->addSelection(first, second);
    else
        text->removeSelection(0);
    QCOMPARE(view->SelStart(), selStart);
    QCOMPARE(view->SelLength(), selLength);
    QCOMPARE(view->CaretPos(), caret);
    QCOMPARE(text->cursorPosition(), int(caret));
}

void tst_TextAccessibility::selectionSeenThroughInterface()
{
    const auto view = ViewOf("abc def\r\nxyz", 0, true);
    // Key clicks reach the view only once it is exposed and has focus.
    QVERIFY(QTest::qWaitForWindowExposed(view.get()));
    view->setFocus();
    QAccessibleTextInterface *text = TextOf(view.get());
    int start = -1, end = -1;
    QCOMPARE(text->selectionCount(), 0);
    QCOMPARE(text->cursorPosition(), 0);

    // Offsets: "abc def" is 0..7, CR LF is 7..9, and "xyz" is 9..12. End puts the caret at 7,
    // before the CR, and two Shift+Left presses select 5..7 with the caret at 5.
    QTest::keyClick(view.get(), Qt::Key_End);
    QTest::keyClick(view.get(), Qt::Key_Left, Qt::ShiftModifier);
    QTest::keyClick(view.get(), Qt::Key_Left, Qt::ShiftModifier);
    QCOMPARE(text->selectionCount(), 1);
    text->selection(0, &start, &end);
    QCOMPARE(std::pair(start, end), std::pair(5, 7));
    QCOMPARE(text->cursorPosition(), 5);

    // Shift+Down moves the caret from column 5 to the end of the shorter line, 12. The selection
    // becomes 7..12, measured from the anchor at 7.
    QTest::keyClick(view.get(), Qt::Key_Down, Qt::ShiftModifier);
    text->selection(0, &start, &end);
    QCOMPARE(std::pair(start, end), std::pair(7, 12));
    QCOMPARE(text->cursorPosition(), 12);

    view->selectAll();
    text->selection(0, &start, &end);
    QCOMPARE(std::pair(start, end), std::pair(0, 12));
    QTest::keyClick(view.get(), Qt::Key_Home, Qt::ControlModifier);
    QCOMPARE(text->selectionCount(), 0);
    // With no selection, querying selection 0 reports 0..0.
    text->selection(0, &start, &end);
    QCOMPARE(std::pair(start, end), std::pair(0, 0));
}

void tst_TextAccessibility::editThroughInterface_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("end");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("after");
    // A lone LF is stored as CR LF, so "x\ny" inserted at 2 gives "abx\r\nycd".
    QTest::newRow("insert, a line break as CR LF") << "insert" << 2 << 2 << "x\ny" << QByteArray("abx\r\nycd");
    QTest::newRow("delete") << "delete" << 1 << 3 << "" << QByteArray("ad");
    // é exists in ISO-8859-1 as byte 0xE9; € does not and is stored as '?'.
    QTest::newRow("replace, beyond ISO-8859-1 as ?") << "replace" << 0 << 2 << QString::fromUtf8("é€") << QByteArray("\xE9?cd");
}

void tst_TextAccessibility::editThroughInterface()
{
    QFETCH(QString, action);
    QFETCH(int, start);
    QFETCH(int, end);
    QFETCH(QString, text);
    QFETCH(QByteArray, after);
    const auto view = ViewOf("abcd", 0, true);
    QAccessibleEditableTextInterface *edit = Face(view.get())->editableTextInterface();
    QVERIFY(edit);
    if (action == "insert")
        edit->insertText(start, text);
    else if (action == "delete")
        edit->deleteText(start, end);
    else
        edit->replaceText(start, end, text);
    // The pane's bytes are compared directly, not the accessible reading.
    QCOMPARE(view->Text(), after);
    // An edit as the operator's own: undone as one step.
    QVERIFY(view->CanUndo());
    view->undo();
    QCOMPARE(view->Text(), QByteArray("abcd"));
}

void tst_TextAccessibility::charactersOnScreen_data()
{
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("scrolled");
    QTest::newRow("rows of forty") << 40 << 0;
    QTest::newRow("one line") << 0 << 0;
    QTest::newRow("one line scrolled right") << 0 << 5;
}

void tst_TextAccessibility::charactersOnScreen()
{
    QFETCH(int, columns);
    QFETCH(int, scrolled);
    // A line of 100 and one of 2.
    QByteArray text;
    // Offsets 0..99 are digits, 100..101 are CR LF, and "xy" is at 102..103.
    for (int i = 0; i < 100; ++i)
        text += char('0' + i % 10);
    text += "\r\nxy";
    const auto view = ViewOf(text, columns);
    QVERIFY(QTest::qWaitForWindowExposed(view.get()));
    // The scroll value is expected to shift characters by whole cells, as the column arithmetic
    // below assumes.
    view->horizontalScrollBar()->setValue(scrolled);
    QAccessibleTextInterface *face = TextOf(view.get());
    const QFontMetricsF metrics(view->font());
    const qreal cell = metrics.horizontalAdvance(QLatin1Char('0'));
    const QPoint origin = view->viewport()->mapToGlobal(QPoint(0, 0));
    const int rowHeight = view->RowHeight();

    // With rows of forty the first line takes (100+39)/40 = 3 rows. Offset 99 is then row 2,
    // column 19, and offset 103 is row 3, column 1.
    const int rowsOfFirst = columns > 0 ? (100 + columns - 1) / columns : 1;
    for (const int offset : {0, 7, 40, 99, 102, 103}) {
        const int line = offset >= 102 ? 1 : 0;
        const int inLine = offset - line * 102;
        const int row = line * rowsOfFirst + (columns > 0 ? inLine / columns : 0);
        // When scrolled by 5, offset 0 has column -5 and lies left of the viewport, so its centre
        // must map to no character.
        const int column = (columns > 0 ? inLine % columns : inLine) - scrolled;
        const QRect rect = face->characterRect(offset);
        QVERIFY2(qAbs(rect.left() - (origin.x() + column * cell)) <= 1, qPrintable(QString::number(offset)));
        QCOMPARE(rect.top(), origin.y() + row * rowHeight);
        QCOMPARE(rect.height(), rowHeight);
        // The middle of a character shown is that character.
        if (view->viewport()->rect().contains(view->viewport()->mapFromGlobal(rect.center())))
            QCOMPARE(face->offsetAtPoint(rect.center()), offset);
        else
            QCOMPARE(face->offsetAtPoint(rect.center()), -1);
    }
    // Past the end of a row, and outside the pane: no character.
    QCOMPARE(face->offsetAtPoint(origin + QPoint(int(cell * 30), rowHeight * rowsOfFirst + 2)), -1);
    // A point above and to the left of the viewport belongs to no character.
    QCOMPARE(face->offsetAtPoint(origin - QPoint(5, 5)), -1);

    // A magnifier follows the caret: its rectangle moves with it.
    face->setCursorPosition(103);
    // The caret's reported rectangle matches the character rectangle at its offset, so it tracks
    // the caret.
    QCOMPARE(face->characterRect(face->cursorPosition()), face->characterRect(103));
}

void tst_TextAccessibility::charactersOnScreenByAdvances()
{
    MemoView view;
    // The view needs a proportional font here, so that rows are wrapped by pixel widths rather
    // than by character counts.
    view.setFont(FaceOrClosest(QStringLiteral("MS Sans Serif"), 11, QFont::SansSerif));
    QVERIFY(view.Proportional());
    view.resize(200, 200);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const QByteArray line = "iiiiiiiiii WWWWWWWWWW";
    // The line is added and then flushed, so the rows exist before they are measured.
    view.AddLine(line + line + line);
    view.FlushPending();
    QAccessibleTextInterface *face = TextOf(&view);
    QFont shown = view.font();
    // Kerning is disabled in the reference metrics, so each expected width is the glyph's own
    // advance.
    shown.setKerning(false);
    const QFontMetricsF metrics(shown);
    // The first two rows, wrapped by pixels: each character as wide as its
    // glyph, right after the one before, and found again at its middle.
    const qint64 end = view.Model().RowAt(1).start + view.Model().RowAt(1).length;
    QRect previous;
    for (int offset = 0; offset < end; ++offset) {
        const QRect rect = face->characterRect(offset);
        // The text repeats `line`, so the offset modulo its length picks the expected glyph.
        QVERIFY2(qAbs(rect.width() - metrics.horizontalAdvance(QLatin1Char(line[offset % line.size()]))) <= 1,
                 qPrintable(QString::number(offset)));
        // Adjacency is checked only within a row; the first character of a new row starts at the
        // left again.
        if (rect.top() == previous.top() && offset > 0)
            QVERIFY2(qAbs(rect.left() - (previous.left() + previous.width())) <= 1, qPrintable(QString::number(offset)));
        QCOMPARE(face->offsetAtPoint(rect.center()), offset);
        previous = rect;
    }
    // The first character after the second row sits one row height lower, on the third row.
    QCOMPARE(face->characterRect(int(end)).top(), previous.top() + view.RowHeight());
}

void tst_TextAccessibility::changesTold_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QStringList>("told");
    // On "ab\r\n", editable, the caret at 1.
    QTest::newRow("append") << "append" << QStringList{"insert 4 \"01\r\n\""};
    QTest::newRow("add a line") << "line" << QStringList{"insert 4 \"OK\r\n\""};
    QTest::newRow("type") << "type" << QStringList{"insert 1 \"x\"", "caret 2"};
    // Backspace at caret 1 removes "a" at 0 and moves the caret to 0.
    QTest::newRow("backspace") << "backspace" << QStringList{"remove 0 \"a\"", "caret 0"};
    QTest::newRow("undo typing") << "undo" << QStringList{"insert 1 \"x\"", "caret 2", "remove 1 \"x\"", "caret 1"};
    // The zero byte reads as its control picture.
    QTest::newRow("replace the selection") << "replace" << QStringList{"update 0 \"ab\" \"\u2400Z\"", "selection 2 2"};
    QTest::newRow("set text") << "set" << QStringList{"update 0 \"ab\r\n\" \"new\"", "caret 0"};
    QTest::newRow("clear") << "clear" << QStringList{"remove 0 \"ab\r\n\"", "caret 0"};
    QTest::newRow("select by keyboard") << "shift-right" << QStringList{"selection 1 2", "caret 2"};
    QTest::newRow("select all") << "all" << QStringList{"selection 0 4", "caret 4"};
}

void tst_TextAccessibility::changesTold()
{
    QFETCH(QString, action);
    QFETCH(QStringList, told);
    // Once with nobody listening, once with a listener.
    for (const bool listening : {false, true}) {
        // A fresh view for each pass, so the two runs do not share any history.
        const auto view = ViewOf("ab\r\n", 0, true);
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        view->setFocus();
        // The caret is placed before events are collected, so this move is not part of the
        // expected list.
        view->SetSel(1, 0);
        ToldEvents events(listening);
        if (action == "append") {
            view->Append("01\r\n", 4);
        } else if (action == "line") {
            view->AddLine("OK");
        } else if (action == "type") {
            QTest::keyClick(view.get(), Qt::Key_X);
        } else if (action == "backspace") {
            QTest::keyClick(view.get(), Qt::Key_Backspace);
        } else if (action == "undo") {
            QTest::keyClick(view.get(), Qt::Key_X);
            QTest::keyClick(view.get(), Qt::Key_Z, Qt::ControlModifier);
        } else if (action == "replace") {
            view->SetSel(0, 2);
            // Discards the event from selecting 0..2, leaving only the events of the replacement
            // itself.
            events.clear();
            view->SetSelText(QByteArray("\0Z", 2));
        } else if (action == "set") {
            view->SetText("new");
        } else if (action == "clear") {
            view->Clear();
        } else if (action == "shift-right") {
            QTest::keyClick(view.get(), Qt::Key_Right, Qt::ShiftModifier);
        } else if (action == "all") {
            view->selectAll();
        }
        // When nobody listens, the expected list is empty.
        QCOMPARE(events.Of(view.get()), listening ? told : QStringList());
        if (!listening)
            continue;
        // What the last change inserted reads there now.
        const ToldEvent &last = events.All().constLast();
        if (!last.inserted.isEmpty())
            QCOMPARE(TextOf(view.get())->text(last.pos, last.pos + int(last.inserted.size())), last.inserted);
    }
}

void tst_TextAccessibility::toldTextIsLimited()
{
    // The text is 1 000 bytes over the limit, so each event's text must be cut.
    const QByteArray big(kToldTextLimit + 1000, 'A');
    const auto view = ViewOf(QByteArray(), 0);
    ToldEvents events;
    view->SetText(big);
    // The append is reported at the end of the text already set, offset big.size(), and its text
    // is cut to the limit.
    view->Append(big.constData(), big.size());
    // Clearing removes twice `big`, yet the removed text reported is still cut to the limit.
    view->Clear();
    QCOMPARE(events.All().size(), 3);
    QCOMPARE(events.All()[0].inserted.size(), kToldTextLimit);
    QCOMPARE(events.All()[1].pos, int(big.size()));
    QCOMPARE(events.All()[1].inserted.size(), kToldTextLimit);
    QCOMPARE(events.All()[2].removed.size(), kToldTextLimit);
}

void tst_TextAccessibility::consoleReadsItsRows()
{
    TConsoleDisplay console;
    console.resize(400, 200);
    console.show();
    QVERIFY(QTest::qWaitForWindowExposed(&console));
    // CR LF and TAB act as on a terminal; other control bytes are code page 437 glyphs.
    console.Write(QByteArray("AB\r\ncd\tX\x01 yz"));
    QAccessibleTextInterface *text = TextOf(&console);
    const QString screen = QStringLiteral("AB\ncd      X\u263A yz");
    QCOMPARE(text->characterCount(), int(screen.size()));
    QCOMPARE(text->text(0, text->characterCount()), screen);
    // Offsets 3..5 hold c, d and the first tab space, so 4..6 reads "d ".
    QCOMPARE(text->text(4, 6), QStringLiteral("d "));
    // The caret reported is the console's own, at the end of what was written.
    QCOMPARE(text->cursorPosition(), int(screen.size()));
    int start = -1, end = -1;
    QCOMPARE(text->textAtOffset(1, QAccessible::LineBoundary, &start, &end), QStringLiteral("AB\n"));
    QCOMPARE(text->textAfterOffset(1, QAccessible::LineBoundary, &start, &end), screen.mid(3));
    QCOMPARE(std::pair(start, end), std::pair(3, int(screen.size())));
    // Offset 15 is in "yz" at 14..16.
    QCOMPARE(text->textAtOffset(15, QAccessible::WordBoundary, &start, &end), QStringLiteral("yz"));

    // Cells on the screen, one row under the other.
    const QPoint origin = console.viewport()->mapToGlobal(QPoint(0, 0));
    const QRect rect = text->characterRect(5);
    // Offset 5 is row 1, column 2, so its cell lies two cell widths right and one row down from
    // the viewport's origin.
    QCOMPARE(rect.topLeft(), origin + QPoint(2 * console.CellWidth(), console.RowHeight()));
    QCOMPARE(text->offsetAtPoint(rect.center()), 5);
    // Column 50 of row 0 is past "AB", so no character is there.
    QCOMPARE(text->offsetAtPoint(origin + QPoint(console.CellWidth() * 50, 2)), -1);
    // Nothing to select, and the cursor is the program's.
    text->setSelection(0, 0, 2);
    text->setCursorPosition(0);
    QCOMPARE(text->selectionCount(), 0);
    // Both requests are ignored: no selection appears, and the caret stays at 16.
    QCOMPARE(text->cursorPosition(), int(screen.size()));
}

void tst_TextAccessibility::consoleWritesTold()
{
    TConsoleDisplay console;
    // Written before events are collected, leaving "abc\nde" with the caret at 6.
    console.Write(QByteArray("abc\r\nde"));
    ToldEvents events;
    console.Write(QByteArray("f"));
    // CR returns to the start of row 1, offset 4, and D overwrites d. This is reported as an
    // update of one character, followed by the caret at 5.
    console.Write(QByteArray("\rD"));
    console.Write(QByteArray("\r\n"));
    // The final CR LF is reported only as a newline inserted at the end (7), with the caret at 8.
    QCOMPARE(events.Of(&console), (QStringList{R"(insert 6 "f")", "caret 7", R"(update 4 "d" "D")", "caret 5",
                                               "insert 7 \"\n\"", "caret 8"}));
    QAccessibleTextInterface *text = TextOf(&console);
    QCOMPARE(text->text(0, text->characterCount()), QStringLiteral("abc\nDef\n"));
}

QTEST_MAIN(tst_TextAccessibility)
#include "tst_TextAccessibility.moc"
