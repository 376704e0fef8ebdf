// The hex conversion tool window and its binary display, opened from a real
// main window, with the settings store in a temporary folder.
#include "app/Application.h"
#include "controls/ConsoleDisplay.h"
#include "hex_tool/frmHexTool.h"
#include "main_window/formMain.h"
#include "platform/Dialogs.h"
#include "settings/Sharedcode.h"
#include "support/RecordedBoxes.h"
#include "support/SettingsHome.h"
#include "support/ToldEvents.h"
#include "text/ByteText.h"

#include <QAccessible>
#include <QApplication>
#include <QCloseEvent>
#include <QFontInfo>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <optional>

namespace {
// Text as the operator types it into a pane: line breaks as CR LF.
QByteArray Typed(const QString &text)
{
    // Every test puts text into a pane through this helper, so expected values such as "410D0A42"
    // already carry the CR LF that a typed line break becomes.
    return TypedToBytes(text);
}
// The Left and Top values under this path hold the tool's stored position. Tests read and write
// them directly to see what opening and closing the tool keeps.
const QString kToolKey = QStringLiteral("Software\\BRINDO\\WIREVANE\\Windows\\TfrmHexConversionTool");

// Reads both coordinates as integers and returns (-1, -1) when either read gives a null Variant.
// This lets a test tell "nothing stored" apart from a real position, because neither coordinate in
// these tests is ever -1.
QPoint StoredPosition()
{
    const Variant left = ReadFromRegistry(HKEY_CURRENT_USER, kToolKey, QStringLiteral("Left"), varInteger, false, QString());
    const Variant top = ReadFromRegistry(HKEY_CURRENT_USER, kToolKey, QStringLiteral("Top"), varInteger, false, QString());
    if (left.IsNull() || top.IsNull())
        return QPoint(-1, -1);
    return QPoint(left.ToInt(), top.ToInt());
}

// Collects the text of every row, from 0 up to RowCount() - 1, so comparisons cover the whole
// screen buffer. A fresh display has one empty row, so an untouched display compares equal to
// {""}.
QStringList Rows(const TConsoleDisplay &console)
{
    QStringList rows;
    for (int row = 0; row < console.RowCount(); ++row)
        rows.append(console.RowText(row));
    return rows;
}
}

// Each test slot runs between init and cleanup, so every test gets a new settings store, a fresh
// box recorder and its own shown main window, from which the tool is opened.
class tst_frmHexTool : public QObject {
    Q_OBJECT

private:
    // Held as an optional so init can emplace a new store for each test; emplace destroys the
    // previous store before building the new one.
    std::optional<SettingsHome> home;
    // Owned through unique_ptr so cleanup and programEndWithToolOpen can destroy the main window,
    // and with it the tool, at a chosen moment with reset().
    std::unique_ptr<TfrmMain> form;
    // Records each message box the code shows, with its text and flags, so tests can count
    // problems and check their wording.
    RecordedBoxes boxes;

    // Clicks the main window's tool button and returns the tool the main window now holds. A
    // second click while a tool exists returns the same instance, as restoredFromMinimized checks.
    TfrmHexConversionTool *Open()
    {
        form->sbtnHexTool->click();
        return form->HexTool();
    }
    // Closes the tool with its button and lets the main window destroy it.
    void CloseWithButton(TfrmHexConversionTool *tool)
    {
        // QPointer becomes null when the tool is destroyed, so the wait below never touches a
        // dangling pointer.
        QPointer<TfrmHexConversionTool> guard(tool);
        QTest::mouseClick(tool->bbtnClose, Qt::LeftButton);
        // Destruction may come after the click returns, so the check is retried while events are
        // processed.
        QTRY_VERIFY(guard.isNull());
        QVERIFY(!form->HexTool());
    }

private slots:
    void init()
    {
        // The store is replaced before the main window is built, so the window and its tool read
        // and write only this test's settings.
        home.emplace();
        // Installed before the main window exists, so boxes shown while it is being built are
        // recorded as well.
        boxes.Install();
        form = std::make_unique<TfrmMain>(nullptr);
        form->show();
    }
    void cleanup()
    {
        // The main window, and any tool it still holds, is destroyed before the recorder is
        // removed, so boxes raised while they tear down are still recorded.
        form.reset();
        boxes.Remove();
    }

    void windowAndControls_data();
    void windowAndControls();
    void layoutKeepsEditorHeight();
    void tabOrder();

    void firstOpenAtDesignedPlace();
    void positionRestoredAfterMoveAndReopen();
    void openedAtStoredPosition_data();
    void openedAtStoredPosition();
    void closedByWindowCommand();
    void keysOnTheTool_data();
    void keysOnTheTool();
    void restoredFromMinimized();
    void programEndWithToolOpen_data();
    void programEndWithToolOpen();

    void convertToHex_data();
    void convertToHex();
    void convertToHexTwiceFollowsInDisplay();
    void editorAndDisplayThroughAccessibility();
    void convertFromHex_data();
    void convertFromHex();
    void convertFromHexMalformed_data();
    void convertFromHexMalformed();

    void consoleControlBytes_data();
    void consoleControlBytes();
    void consoleKeepsScreenBufferAndFollowsCursor();
    void consoleScrollBarsDrawnAsTheWindows();
};

void tst_frmHexTool::windowAndControls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QRect>("place");
    // Each row gives a button's object name, its caption and its place inside panButtons.
    QTest::newRow("bbtnToHex") << "bbtnToHex" << "Convert To Hex" << QRect(8, 8, 89, 25);
    QTest::newRow("bbtnFromHex") << "bbtnFromHex" << "Convert From Hex" << QRect(224, 8, 97, 25);
    QTest::newRow("bbtnClose") << "bbtnClose" << "Close" << QRect(464, 8, 75, 25);
}

void tst_frmHexTool::windowAndControls()
{
    QFETCH(QString, name);
    QFETCH(QString, caption);
    QFETCH(QRect, place);
    // A new tool is opened for each row, so the window-wide checks below run once per button.
    TfrmHexConversionTool *tool = Open();
    QVERIFY(tool);
    QVERIFY(QTest::qWaitForWindowExposed(tool));
    QCOMPARE(tool->windowTitle(), QStringLiteral("Hex Conversion Tool"));
    QVERIFY(tool->isWindow());
    // The tool is a top-level window but still a child of the main window, which is why destroying
    // the main window also destroys the tool.
    QCOMPARE(tool->parentWidget(), static_cast<QWidget *>(form.get()));

    auto *button = tool->findChild<QPushButton *>(name);
    QVERIFY(button);
    QCOMPARE(button->parentWidget(), static_cast<QWidget *>(tool->panButtons));
    QCOMPARE(button->text(), caption);
    QCOMPARE(button->geometry(), place);

    // Client 548 x 385: editor 208 high, a 3-pixel bar, buttons 41 at the bottom.
    QCOMPARE(tool->size(), QSize(548, 385));
    QCOMPARE(tool->memoHex->geometry(), QRect(0, 0, 548, 208));
    QCOMPARE(tool->Splitter1->orientation(), Qt::Vertical);
    QCOMPARE(tool->Splitter1->handleWidth(), 3);
    // QSplitter never shows handle 0, so handle 1 is the bar between the editor and the display.
    QCOMPARE(tool->Splitter1->handle(1)->cursor().shape(), Qt::SplitVCursor);
    // The display starts at 211, just below the editor's 208 plus the 3-pixel bar. Its 133 pixels
    // end at 344, where the 41-pixel button panel runs down to 385.
    QCOMPARE(tool->panBinaryDisplay->geometry(), QRect(0, 211, 548, 133));
    QCOMPARE(tool->panButtons->geometry(), QRect(0, 344, 548, 41));

    // QFontInfo reports the font that was actually matched, so these checks hold for what the
    // system chose, not only for what was asked for.
    const QFontInfo editorFont(tool->memoHex->font());
    QVERIFY(editorFont.fixedPitch());
    QVERIFY(editorFont.bold());
    QCOMPARE(editorFont.pixelSize(), 11);
    QCOMPARE(tool->memoHex->palette().color(QPalette::Base), QColor(Qt::black));
    QCOMPARE(tool->memoHex->palette().color(QPalette::Text), QColor(Qt::white));
    QCOMPARE(tool->memoHex->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(tool->memoHex->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);

    TConsoleDisplay *console = tool->ConsoleWindow();
    QVERIFY(console);
    QCOMPARE(console->parentWidget(), static_cast<QWidget *>(tool->panBinaryDisplay));
    // The console fills its panel exactly: panBinaryDisplay's rect is (0, 0, 548, 133).
    QCOMPARE(console->geometry(), tool->panBinaryDisplay->rect());
    QCOMPARE(console->windowTitle(), TfrmHexConversionTool::ConsoleTitle());
    QVERIFY(console->windowTitle().endsWith(QString::number(QCoreApplication::applicationPid())));
    // The first '}' in the title sits at index 37, which fixes the length of the title's leading
    // part; the process id follows at the end.
    QCOMPARE(console->windowTitle().indexOf(QLatin1Char('}')), 37);
    // A console that has not been written to holds one empty row.
    QCOMPARE(console->RowCount(), 1);
    QCOMPARE(console->RowText(0), QString());
}

void tst_frmHexTool::layoutKeepsEditorHeight()
{
    TfrmHexConversionTool *tool = Open();
    tool->resize(700, 500);
    // 500 high minus the 41-pixel panel puts the buttons at 459. QTRY is needed because the layout
    // is applied from the event loop after resize().
    QTRY_COMPARE(tool->panButtons->geometry(), QRect(0, 459, 700, 41));
    QCOMPARE(tool->memoHex->height(), 208);
    // The display takes what the window gained and stays fitted to its panel.
    QCOMPARE(tool->panBinaryDisplay->geometry(), QRect(0, 211, 700, 248));
    QCOMPARE(tool->ConsoleWindow()->geometry(), tool->panBinaryDisplay->rect());
    // Moving the bar gives the editor more room and the display less.
    tool->Splitter1->setSizes({300, 156});
    QCOMPARE(tool->memoHex->height(), 300);
    QCOMPARE(tool->ConsoleWindow()->geometry(), tool->panBinaryDisplay->rect());
}

void tst_frmHexTool::tabOrder()
{
    TfrmHexConversionTool *tool = Open();
    QStringList order;
    // Walks the focus chain from the editor and keeps the widgets that are visible and accept Tab
    // focus. The walk stops on returning to the editor, or after 10 names if the chain never comes
    // back round.
    QWidget *widget = tool->memoHex;
    do {
        if (widget->isVisibleTo(tool) && (widget->focusPolicy() & Qt::TabFocus))
            order.append(widget->objectName());
        widget = widget->nextInFocusChain();
    } while (widget != tool->memoHex && order.size() < 10);
    QCOMPARE(order, (QStringList{"memoHex", "bbtnToHex", "bbtnFromHex", "bbtnClose"}));
}

void tst_frmHexTool::firstOpenAtDesignedPlace()
{
    TfrmHexConversionTool *tool = Open();
    // With nothing stored, the tool opens at its designed place and no problem box is shown.
    QCOMPARE(tool->pos(), QPoint(154, 156));
    QCOMPARE(tool->size(), QSize(548, 385));
    QVERIFY(boxes.isEmpty());
    // Opening stores nothing; closing does.
    QCOMPARE(StoredPosition(), QPoint(-1, -1));
    CloseWithButton(tool);
    QCOMPARE(StoredPosition(), QPoint(154, 156));
}

void tst_frmHexTool::positionRestoredAfterMoveAndReopen()
{
    TfrmHexConversionTool *tool = Open();
    tool->move(300, 222);
    // The size is changed too, to show that only the position is kept: the reopened tool is back
    // at 548 x 385.
    tool->resize(640, 480);
    CloseWithButton(tool);
    QCOMPARE(StoredPosition(), QPoint(300, 222));

    tool = Open();
    QVERIFY(tool);
    QCOMPARE(tool->pos(), QPoint(300, 222));
    QCOMPARE(tool->size(), QSize(548, 385));
}

void tst_frmHexTool::openedAtStoredPosition_data()
{
    // What is stored under "Left" and "Top"; a null Variant: nothing.
    QTest::addColumn<Variant>("left");
    QTest::addColumn<Variant>("top");
    QTest::addColumn<QPoint>("opensAt");
    QTest::addColumn<int>("problems");
    const Variant none = Variant::Null();
    QTest::newRow("both") << Variant(int32_t(333)) << Variant(int32_t(222)) << QPoint(333, 222) << 0;
    QTest::newRow("only left") << Variant(int32_t(333)) << none << QPoint(333, 156) << 0;
    QTest::newRow("only top") << none << Variant(int32_t(222)) << QPoint(154, 222) << 0;
    QTest::newRow("left unreadable") << Variant("333") << Variant(int32_t(222)) << QPoint(154, 222) << 1;
    QTest::newRow("top unreadable") << Variant(int32_t(333)) << Variant("222") << QPoint(333, 156) << 1;
    // Stored values are used as they are, even far off the screen; no clamping takes place.
    QTest::newRow("off the screen") << Variant(int32_t(5000)) << Variant(int32_t(9000)) << QPoint(5000, 9000) << 0;
}

void tst_frmHexTool::openedAtStoredPosition()
{
    QFETCH(Variant, left);
    QFETCH(Variant, top);
    QFETCH(QPoint, opensAt);
    QFETCH(int, problems);
    // Only non-null values are written, so the "only" rows leave the other coordinate missing from
    // the store.
    if (!left.IsNull())
        WriteToRegistry(HKEY_CURRENT_USER, kToolKey, QStringLiteral("Left"), left, QString());
    if (!top.IsNull())
        WriteToRegistry(HKEY_CURRENT_USER, kToolKey, QStringLiteral("Top"), top, QString());
    TfrmHexConversionTool *tool = Open();
    QVERIFY(tool);
    QCOMPARE(boxes.size(), problems);
    // The position is checked both before and after the window is exposed, so mapping it on screen
    // must not move it.
    QCOMPARE(tool->pos(), opensAt);
    QVERIFY(QTest::qWaitForWindowExposed(tool));
    QCOMPARE(tool->pos(), opensAt);
    QCOMPARE(tool->size(), QSize(548, 385));
}

void tst_frmHexTool::closedByWindowCommand()
{
    TfrmHexConversionTool *tool = Open();
    QVERIFY(QTest::qWaitForWindowExposed(tool));
    tool->move(210, 190);
    QPointer<TfrmHexConversionTool> guard(tool);
    // What the window system delivers for the window's own close command.
    QCloseEvent command;
    // The event goes to the QWindow, as the platform delivers it, not to the widget. The outcome
    // must match the Close button: the tool is destroyed, the main window forgets it and the
    // position is stored.
    QCoreApplication::sendEvent(tool->windowHandle(), &command);
    QTRY_VERIFY(guard.isNull());
    QVERIFY(!form->HexTool());
    QCOMPARE(StoredPosition(), QPoint(210, 190));
}

void tst_frmHexTool::keysOnTheTool_data()
{
    QTest::addColumn<QString>("focus");
    // Keypad Enter carries KeypadModifier, so the key column holds a whole combination and not
    // just a key code.
    QTest::addColumn<QKeyCombination>("key");
    QTest::addColumn<QString>("text");
    // What the editor then holds; a null text: the tool has closed.
    QTest::addColumn<QString>("after");
    QTest::newRow("Escape in the editor closes") << "memoHex" << QKeyCombination(Qt::Key_Escape) << "ABC" << QString();
    QTest::newRow("Escape on a button closes") << "bbtnFromHex" << QKeyCombination(Qt::Key_Escape) << "ABC" << QString();
    // Enter and Space press the button that has focus, so the editor's "ABC" is replaced by its
    // hex.
    QTest::newRow("Enter on Convert To Hex") << "bbtnToHex" << QKeyCombination(Qt::Key_Return) << "ABC" << "414243";
    QTest::newRow("Space on Convert To Hex") << "bbtnToHex" << QKeyCombination(Qt::Key_Space) << "ABC" << "414243";
    QTest::newRow("keypad Enter on Convert From Hex")
        << "bbtnFromHex" << (Qt::KeypadModifier | Qt::Key_Enter) << "41 42" << "AB";
    QTest::newRow("Enter on Close") << "bbtnClose" << QKeyCombination(Qt::Key_Return) << "ABC" << QString();
    QTest::newRow("Space on Close") << "bbtnClose" << QKeyCombination(Qt::Key_Space) << "ABC" << QString();
    // Enter in the editor types a line break and presses nothing.
    QTest::newRow("Enter in the editor") << "memoHex" << QKeyCombination(Qt::Key_Return) << "ABC" << "ABC\n";
}

void tst_frmHexTool::keysOnTheTool()
{
    QFETCH(QString, focus);
    QFETCH(QKeyCombination, key);
    QFETCH(QString, text);
    QFETCH(QString, after);
    TfrmHexConversionTool *tool = Open();
    tool->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(tool));
    // The tool is moved to a known place so the closing rows can check that exactly this position
    // was stored.
    tool->move(230, 175);
    tool->memoHex->SetText(Typed(text));
    tool->memoHex->SetSel(tool->memoHex->Length(), 0);
    QWidget *target = tool->findChild<QWidget *>(focus);
    QVERIFY(target);
    target->setFocus(Qt::TabFocusReason);
    QPointer<TfrmHexConversionTool> guard(tool);
    // The key goes to the widget Qt reports as focused, so a row only passes if focus really
    // landed on its target.
    QTest::keyClick(QApplication::focusWidget(), key.key(), key.keyboardModifiers());
    if (after.isNull()) {
        // As the Close button closes it: the position kept, then destroyed;
        // the main window stays.
        QTRY_VERIFY(guard.isNull());
        QVERIFY(!form->HexTool());
        QVERIFY(form->isVisible());
        QCOMPARE(StoredPosition(), QPoint(230, 175));
    } else {
        // A short wait gives a close the chance to happen. The tool still alive, and nothing
        // stored, then show that the key did not close it.
        QTest::qWait(50);
        QVERIFY(guard);
        QCOMPARE(tool->memoHex->Text(), Typed(after));
        QCOMPARE(StoredPosition(), QPoint(-1, -1));
    }
}

void tst_frmHexTool::restoredFromMinimized()
{
    TfrmHexConversionTool *tool = Open();
    QVERIFY(QTest::qWaitForWindowExposed(tool));
    tool->move(260, 170);
    tool->showMinimized();
    QTRY_VERIFY(tool->isMinimized());
    // New values are written while the tool is minimized. Bringing it back must ignore them, since
    // the tool is not opened again.
    WriteToRegistry(HKEY_CURRENT_USER, kToolKey, QStringLiteral("Left"), Variant(int32_t(10)), QString());
    WriteToRegistry(HKEY_CURRENT_USER, kToolKey, QStringLiteral("Top"), Variant(int32_t(10)), QString());
    // The button is clicked directly, not through Open, because this click must find the existing
    // minimized tool.
    form->sbtnHexTool->click();
    QCOMPARE(form->HexTool(), tool);
    QTRY_VERIFY(!tool->isMinimized());
    QVERIFY(tool->isVisible());
    // Coming back is not a new show: the position it had stays.
    QCOMPARE(tool->pos(), QPoint(260, 170));
    // The click built no second tool: the main window still has exactly one.
    QCOMPARE(form->findChildren<TfrmHexConversionTool *>().size(), 1);
}

void tst_frmHexTool::programEndWithToolOpen_data()
{
    QTest::addColumn<bool>("throughLoop");
    QTest::newRow("main window destroyed") << false;
    // Qt closes every window when the loop is asked to quit.
    QTest::newRow("main window closed in the loop") << true;
}

void tst_frmHexTool::programEndWithToolOpen()
{
    QFETCH(bool, throughLoop);
    TfrmHexConversionTool *tool = Open();
    // The first open-and-close stores (200, 180). The second open moves the tool to (420, 330) and
    // leaves it open, so the check at the end shows whether ending the program stored the newer
    // place.
    tool->move(200, 180);
    CloseWithButton(tool);
    tool = Open();
    tool->move(420, 330);
    QPointer<TfrmHexConversionTool> guard(tool);
    if (throughLoop) {
        // The form becomes the application's main window only for this loop, and is cleared
        // afterwards so the application holds no pointer to the form that reset() destroys.
        TApplication::Instance()->SetMainForm(form.get());
        QTimer::singleShot(0, form.get(), &QWidget::close);
        QTimer::singleShot(5000, qApp, &QCoreApplication::quit); // never hang the suite
        TApplication::Instance()->exec();
        TApplication::Instance()->SetMainForm(nullptr);
    }
    form.reset();
    // The tool was the main window's child, so it is gone once the main window is. The store still
    // holds (200, 180): ending the program with the tool open did not save its last position.
    QVERIFY(guard.isNull());
    QCOMPARE(StoredPosition(), QPoint(200, 180));
}

void tst_frmHexTool::convertToHex_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("hex");
    QTest::addColumn<QStringList>("display");
    // The editor ends with the hex of the bytes, and the display shows the bytes themselves.
    QTest::newRow("ABC") << "ABC" << "414243" << QStringList{"ABC"};
    QTest::newRow("empty") << "" << "" << QStringList{""};
    QTest::newRow("typed line break is CR LF") << "A\nB" << "410D0A42" << QStringList{"A", "B"};
    // é typed into the editor becomes the single byte E9. The display renders that byte through
    // the same glyph table that consoleControlBytes checks, not as é.
    QTest::newRow("8-bit character") << QStringLiteral("\u00E9!") << "E921" << QStringList{QStringLiteral("\u0398!")};
}

void tst_frmHexTool::convertToHex()
{
    QFETCH(QString, text);
    QFETCH(QString, hex);
    QFETCH(QStringList, display);
    TfrmHexConversionTool *tool = Open();
    tool->memoHex->SetText(Typed(text));
    QTest::mouseClick(tool->bbtnToHex, Qt::LeftButton);
    QCOMPARE(BytesToText(tool->memoHex->Text()), hex);
    QCOMPARE(Rows(*tool->ConsoleWindow()), display);
    QVERIFY(boxes.isEmpty());
}

void tst_frmHexTool::convertToHexTwiceFollowsInDisplay()
{
    TfrmHexConversionTool *tool = Open();
    // The first click turns "ABC" into "414243". The second click hexes that text again: '4' is
    // 0x34 and '1' is 0x31, giving "343134323433".
    tool->memoHex->SetText(Typed("ABC"));
    QTest::mouseClick(tool->bbtnToHex, Qt::LeftButton);
    QTest::mouseClick(tool->bbtnToHex, Qt::LeftButton);
    QCOMPARE(BytesToText(tool->memoHex->Text()), QStringLiteral("343134323433"));
    // The display is never cleared between conversions. It receives the raw-byte side of each
    // conversion, so the bytes land after the cursor: "ABC" and then "414243".
    QCOMPARE(Rows(*tool->ConsoleWindow()), QStringList{"ABC414243"});
    // Converting back turns "343134323433" into the text "414243", and those decoded bytes are
    // appended to the same display row.
    QTest::mouseClick(tool->bbtnFromHex, Qt::LeftButton);
    QCOMPARE(BytesToText(tool->memoHex->Text()), QStringLiteral("414243"));
    QCOMPARE(Rows(*tool->ConsoleWindow()), QStringList{"ABC414243414243"});
}

void tst_frmHexTool::editorAndDisplayThroughAccessibility()
{
    TfrmHexConversionTool *tool = Open();
    QAccessibleInterface *editor = QAccessible::queryAccessibleInterface(tool->memoHex);
    QAccessibleInterface *display = QAccessible::queryAccessibleInterface(tool->ConsoleWindow());
    QVERIFY(editor && display);
    QCOMPARE(editor->role(), QAccessible::EditableText);
    QCOMPARE(display->role(), QAccessible::EditableText);
    QCOMPARE(editor->text(QAccessible::Name), QStringLiteral("Text to Convert"));
    QCOMPARE(display->text(QAccessible::Name), QStringLiteral("Binary Display"));
    QVERIFY(!editor->state().readOnly);
    QVERIFY(display->state().readOnly);

    // Written through the interface, converted by the button, read back from both.
    editor->editableTextInterface()->insertText(0, QStringLiteral("Hi"));
    ToldEvents events;
    QTest::mouseClick(tool->bbtnToHex, Qt::LeftButton);
    QCOMPARE(editor->textInterface()->text(0, -1), QStringLiteral("4869"));
    QCOMPARE(display->textInterface()->text(0, -1), QStringLiteral("Hi"));
    // The editor reports one update that replaces "Hi" with "4869" at offset 0, with the caret at
    // 0. The display reports an insert of "Hi" with the caret after it, at 2.
    QCOMPARE(events.Of(tool->memoHex), (QStringList{"update 0 \"Hi\" \"4869\"", "caret 0"}));
    QCOMPARE(events.Of(tool->ConsoleWindow()), (QStringList{"insert 0 \"Hi\"", "caret 2"}));
}

void tst_frmHexTool::convertFromHex_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("editor");
    QTest::addColumn<QStringList>("display");
    QTest::addColumn<int>("cursorColumn");
    QTest::newRow("spaces removed") << "41 42 43" << QByteArray("ABC") << QStringList{"ABC"} << 3;
    // The editor stops at the zero byte; the display gets all three bytes.
    QTest::newRow("zero byte") << "410042" << QByteArray("A") << QStringList{"A B"} << 3;
    // Lower-case hex digits are accepted. The CR LF bytes split the display into two rows, leaving
    // the cursor after "K" at column 1.
    QTest::newRow("line break bytes") << "4a0D0A4B" << QByteArray("J\r\nK") << QStringList{"J", "K"} << 1;
    // The lone CR returns to column 0, so B overwrites A. E9 then fills column 1, which leaves the
    // cursor at 2 on a single row.
    QTest::newRow("lone CR, high byte") << "410D42E9" << QByteArray("A\rB\xE9") << QStringList{QStringLiteral("B\u0398")} << 2;
    // Input made only of spaces converts to nothing: the editor is emptied and the display stays
    // on one empty row.
    QTest::newRow("empty") << "   " << QByteArray() << QStringList{""} << 0;
}

void tst_frmHexTool::convertFromHex()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, editor);
    QFETCH(QStringList, display);
    QFETCH(int, cursorColumn);
    TfrmHexConversionTool *tool = Open();
    tool->memoHex->SetText(Typed(text));
    QTest::mouseClick(tool->bbtnFromHex, Qt::LeftButton);
    QCOMPARE(tool->memoHex->Text(), editor);
    QCOMPARE(Rows(*tool->ConsoleWindow()), display);
    // The cursor column shows where the next write to the display will land.
    QCOMPARE(tool->ConsoleWindow()->CursorColumn(), cursorColumn);
    QVERIFY(boxes.isEmpty());
}

void tst_frmHexTool::convertFromHexMalformed_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");
    QTest::newRow("odd length") << "414"
                                << "Invalid buffer size in [Hex2Bytes] iIdx: [3] uiLen [3] buffer [414]";
    QTest::newRow("broken over two lines")
        << "41\n42" << "Invalid hex value [\r : \n] in [Hex2Bytes] iIdx: [3] uiLen [6] buffer [41\r\n42]";
    QTest::newRow("tab stays") << "41\t42" << "Invalid hex value [\t : 4] in [Hex2Bytes] iIdx: [3] uiLen [5] buffer [41\t42]";
    // A character outside the hex digits is reported together with the character that follows it,
    // quoted in Latin-1.
    QTest::newRow("8-bit character") << QString::fromLatin1("\xe9" "1")
                                     << QString::fromLatin1("Invalid hex value [\xe9 : 1] in [Hex2Bytes] iIdx: [1] uiLen [2] buffer [\xe9" "1]");
}

void tst_frmHexTool::convertFromHexMalformed()
{
    QFETCH(QString, text);
    QFETCH(QString, message);
    TfrmHexConversionTool *tool = Open();
    tool->memoHex->SetText(Typed(text));
    QTest::mouseClick(tool->bbtnFromHex, Qt::LeftButton);
    // Exactly one box is shown per failed conversion, and it carries the stop icon.
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, message);
    QVERIFY(boxes[0].flags & MB_ICONSTOP);
    // A failed conversion leaves the editor's input unchanged and writes nothing to the display;
    // its cursor stays at column 0.
    QCOMPARE(BytesToText(tool->memoHex->Text()), text);
    QCOMPARE(Rows(*tool->ConsoleWindow()), QStringList{""});
    QCOMPARE(tool->ConsoleWindow()->CursorColumn(), 0);
    // The window goes on working.
    tool->memoHex->SetText(Typed("41"));
    QTest::mouseClick(tool->bbtnFromHex, Qt::LeftButton);
    QCOMPARE(BytesToText(tool->memoHex->Text()), QStringLiteral("A"));
}

void tst_frmHexTool::consoleControlBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("rows");
    // Cursor positions are written as (column, row), matching CursorColumn and CursorRow below.
    QTest::addColumn<QPoint>("cursor"); // column, row
    // A row of exactly kColumns characters fills the display's width, which sets up the wrap cases
    // below.
    const QByteArray full(TConsoleDisplay::kColumns, 'x');
    QTest::newRow("CR returns to the start") << QByteArray("AB\rC") << QStringList{"CB"} << QPoint(1, 0);
    QTest::newRow("LF starts a new row") << QByteArray("AB\nC") << QStringList{"AB", "C"} << QPoint(1, 1);
    QTest::newRow("CR LF") << QByteArray("AB\r\nC") << QStringList{"AB", "C"} << QPoint(1, 1);
    // A at column 0, then the tab moves to the stop at 8, where B is placed, leaving the cursor at
    // 9.
    QTest::newRow("TAB to the next stop") << QByteArray("A\tB") << QStringList{"A       B"} << QPoint(9, 0);
    QTest::newRow("BS steps back") << QByteArray("AB\bC") << QStringList{"AC"} << QPoint(2, 0);
    QTest::newRow("BS stops at the start") << QByteArray("\b\bA") << QStringList{"A"} << QPoint(1, 0);
    QTest::newRow("bell leaves nothing") << QByteArray("A\aB") << QStringList{"AB"} << QPoint(2, 0);
    QTest::newRow("long row wraps") << full + "y" << QStringList{QString(full), "y"} << QPoint(1, 1);
    // Wrapping after a full row and then CR LF must make only one new row, so "z" lands on row 1
    // and not on row 2.
    QTest::newRow("full row then CR LF: no empty row")
        << full + "\r\nz" << QStringList{QString(full), "z"} << QPoint(1, 1);
    QTest::newRow("zero byte is blank") << QByteArray("A\0B", 3) << QStringList{"A B"} << QPoint(3, 0);
    QTest::newRow("code page 437 glyphs")
        << QByteArray("\x01\x1B\x7F\x82\xB0\xDB\xE1\xFF")
        << QStringList{QStringLiteral("\u263A\u2190\u2302\u00E9\u2591\u2588\u00DF\u00A0")} << QPoint(8, 0);
}

void tst_frmHexTool::consoleControlBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, rows);
    QFETCH(QPoint, cursor);
    TConsoleDisplay console;
    console.Write(bytes);
    QCOMPARE(Rows(console), rows);
    QCOMPARE(QPoint(console.CursorColumn(), console.CursorRow()), cursor);
    // Byte by byte gives the same screen.
    TConsoleDisplay piecewise;
    // Feeding one byte per Write call must produce the same rows. State such as a pending wrap or
    // the column after CR therefore has to carry over between calls.
    for (const char byte : bytes)
        piecewise.Write(&byte, 1);
    QCOMPARE(Rows(piecewise), rows);
}

void tst_frmHexTool::consoleKeepsScreenBufferAndFollowsCursor()
{
    TConsoleDisplay console;
    console.resize(400, 120);
    console.show();
    QByteArray lines;
    for (int i = 0; i < TConsoleDisplay::kMaxRows + 5; ++i)
        lines += "line " + QByteArray::number(i) + "\r\n";
    console.Write(lines);
    QCOMPARE(console.RowCount(), TConsoleDisplay::kMaxRows);
    QCOMPARE(console.RowText(0), QStringLiteral("line 6"));
    QCOMPARE(console.RowText(console.RowCount() - 2), QStringLiteral("line %1").arg(TConsoleDisplay::kMaxRows + 4));
    // The view is scrolled to the bottom, where the cursor is.
    QCOMPARE(console.TopRow(), console.verticalScrollBar()->maximum());
    QVERIFY(console.TopRow() > 0);
    // Scrolled back, the next write brings the cursor into view again.
    console.verticalScrollBar()->setValue(0);
    // The text goes onto the empty last row left by the final CR LF, and the view follows it down
    // again.
    console.Write("more");
    QCOMPARE(console.TopRow(), console.verticalScrollBar()->maximum());
    QCOMPARE(console.RowText(console.RowCount() - 1), QStringLiteral("more"));
}

void tst_frmHexTool::consoleScrollBarsDrawnAsTheWindows()
{
    TfrmHexConversionTool *tool = Open();
    QVERIFY(QTest::qWaitForWindowExposed(tool));
    TConsoleDisplay *console = tool->ConsoleWindow();
    QByteArray lines;
    for (int i = 0; i < 40; ++i)
        lines += QByteArray(TConsoleDisplay::kColumns, char('A' + i % 26)) + "\r\n";
    console->Write(lines);
    // 80 columns are wider than the display at the window's designed size:
    // the console scrolls sideways as well as up and down.
    QTRY_VERIFY(console->horizontalScrollBar()->isVisible());
    QTRY_VERIFY(console->verticalScrollBar()->isVisible());
    QVERIFY(console->horizontalScrollBar()->maximum() > 0);
    for (QScrollBar *bar : {console->horizontalScrollBar(), console->verticalScrollBar()}) {
        // A scroll bar of the window's own in the same state, beside the console.
        QScrollBar plain(bar->orientation(), tool->panButtons);
        plain.setRange(bar->minimum(), bar->maximum());
        plain.setPageStep(bar->pageStep());
        plain.setSingleStep(bar->singleStep());
        plain.setValue(bar->value());
        plain.resize(bar->size());
        QCOMPARE(bar->grab().toImage(), plain.grab().toImage());
    }
    // Wide enough for every column, the console no longer scrolls sideways.
    tool->resize(800, tool->height());
    QTRY_VERIFY(!console->horizontalScrollBar()->isVisible());
}

int main(int argc, char *argv[])
{
    // TApplication is used rather than a plain QApplication because the tests call
    // TApplication::Instance(). qExec runs every test slot, with init and cleanup around each one.
    TApplication app(argc, argv);
    tst_frmHexTool test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_frmHexTool.moc"
