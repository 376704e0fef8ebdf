// The main window against real loopback peers, the real settings store in a
// temporary folder, and real widgets on the offscreen platform.
#include "app/Application.h"
#include "controls/LongWork.h"
#include "hex_tool/frmHexTool.h"
#include "main_window/formMain.h"
#include "platform/Dialogs.h"
#include "platform/Messages.h"
#include "sockets/Winsock.h"
#include "settings/Sharedcode.h"
#include "support/FocusMark.h"
#include "support/HostsFile.h"
#include "support/LoopbackPeer.h"
#include "support/LoopbackSocket.h"
#include "support/RecordedBoxes.h"
#include "support/SettingsHome.h"
#include "support/ToldEvents.h"
#include "support/WaitWatch.h"
#include "support/WindowSession.h"
#include "text/ByteText.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QToolButton>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <climits>
#include <optional>
#include <vector>

namespace {
// Text as the operator types it into a pane: line breaks as CR LF.
QByteArray Typed(const QString &text)
{
    return TypedToBytes(text);
}
// Splits the log pane's text at LF and strips one trailing CR from each piece, so "a\r\nb\r\n"
// gives {"a", "b"} and an empty log gives an empty list rather than one empty line.
QList<QByteArray> LogLines(const TfrmMain &form)
{
    QList<QByteArray> lines = form.memoLog->Text().split('\n');
    for (QByteArray &line : lines)
        if (line.endsWith('\r'))
            line.chop(1);
    // A final line break leaves an empty last piece after the split; dropping it keeps the count
    // equal to the number of logged lines, which several tests compare exactly.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// A peer of plain sockets that takes the window's connection and never reads
// unless told to; its small receive buffer makes a send wait soon.
struct StalledPeer {
    // Listening socket on the loopback; the tests accept the window's connection from it into conn
    // with AcceptWithin.
    Fd listener;
    // The accepted end of the window's connection; nothing reads it until a test starts a reader
    // on it or resets it.
    Fd conn;
    // Filled in by BindLoopback with the port the system chose, then typed into the port box by
    // the tests.
    uint16_t port = 0;

    StalledPeer()
    {
        // Port 0 lets the system pick a free port, which is written back into port.
        listener = BindLoopback(0, true, &port);
        // Set on the listener before any connection arrives so the accepted socket starts with
        // this 64 KiB buffer; multi-megabyte sends then fill it and the window's own send buffer,
        // and the window's send blocks.
        const int small = 64 * 1024;
        ::setsockopt(listener.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
};

// A send that held the window (as one did) fails after 3 s instead of
// hanging the test.
void BoundBlockingSends(int fd)
{
    // SO_SNDTIMEO bounds each blocking send on the window's socket: with no progress for 3 s the
    // send returns with an error instead of waiting on.
    const timeval bound{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
}

// Numbered lines of 1022 letters, CR LF between them, `size` bytes in all:
// what a send buffer of typed lines sends.
QByteArray TypedLines(qsizetype size)
{
    // Each line is an 8-digit zero-padded index plus 1014 copies of one letter, 1022 bytes; with
    // the CR LF before every line but the first, each further line adds 1024 bytes.
    QByteArray bytes;
    bytes.reserve(size);
    // The loop stops only once size is reached or passed, so it may overshoot by part of a line;
    // for size 3000 it builds 1022, 2046 and then 3070 bytes.
    for (int i = 0; bytes.size() < size; ++i) {
        if (i > 0)
            bytes += "\r\n";
        bytes += QByteArray::number(i).rightJustified(8, '0');
        bytes += QByteArray(1014, char('a' + i % 26));
    }
    // Trims the overshoot back to exactly size, so the 3070-byte example ends at 3000 bytes and
    // the log's "Sent: N Bytes" matches the requested size.
    bytes.resize(size, 'z');
    return bytes;
}

// The control of `names` that holds the keyboard focus (a combo box for its
// line edit, a pane for its viewport), or the focus widget's own name.
QString Focused(const QStringList &names)
{
    // Starting at the focus widget, each parent is tried in turn, so a combo box's inner line edit
    // or a pane's viewport reports the named control that holds it.
    QWidget *focus = QApplication::focusWidget();
    for (QWidget *w = focus; w; w = w->parentWidget())
        if (names.contains(w->objectName()))
            return w->objectName();
    // With no name in the chain the focus widget's own object name is returned, which may be
    // empty; with no focus at all an empty string.
    return focus ? focus->objectName() : QString();
}

// A port on which nothing listens: bound once, then closed.
quint16 DeadPort()
{
    // Listening on port 0 gets a port the system has just handed out; closing it at once leaves
    // that port with no listener, so a connect to it is refused unless something else takes the
    // port in between.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}
}

// Qt Test class: each private slot is one test, run with init before and cleanup after it, and the
// _data slots supply the rows their tests run once per row.
class tst_formMain : public QObject {
    Q_OBJECT

private:
    // Held in an optional so init can emplace a fresh instance for each test; emplace destroys the
    // previous test's instance first.
    std::optional<SettingsHome> home;
    // Records the message boxes the window shows; tests read their count, caption, text and flags,
    // and most expect none.
    RecordedBoxes boxes;
    // The window has no parent and is owned by the returned pointer, so it is destroyed when the
    // test's pointer goes out of scope or is reset.
    std::unique_ptr<TfrmMain> NewForm()
    {
        auto form = std::make_unique<TfrmMain>(nullptr);
        form->show();
        return form;
    }
    // Shown and active, as a window the operator types into.
    std::unique_ptr<TfrmMain> ActiveForm()
    {
        auto form = NewForm();
        form->activateWindow();
        if (!QTest::qWaitForWindowActive(form.get()))
            return nullptr;
        return form;
    }
    // Sets the edit text rather than picking a list entry, then clicks Connect; the tests read the
    // log and the socket as soon as this returns, so the attempt runs within the click.
    static void ConnectTo(TfrmMain &form, const QString &server, const QString &port)
    {
        form.cboServer->setEditText(server);
        form.cboServerPort->setEditText(port);
        form.sbtnConnect->click();
    }

private slots:
    void init()
    {
        // Emplacing first gives the window about to be created in the test a fresh settings home.
        home.emplace();
        // Installed before each test and removed in cleanup, so boxes from one test never count in
        // the next.
        boxes.Install();
        // Clears any forced start-up outcome so a window created in this test starts normally;
        // startupFailureLines also resets it right after its own window is built.
        winsock_seam::ResetStartupOutcome();
    }
    void cleanup() { boxes.Remove(); }

    void controlsAtStart_data();
    void controlsAtStart();
    void captionsFitTheirControls();
    void clientAreaAndBottomStack();
    void panesFonts();
    void tabOrder_data();
    void tabOrder();
    void focusedButtonShowsFocus();
    void keysPressButtons_data();
    void keysPressButtons();
    void enterInServerOrPortConnects_data();
    void enterInServerOrPortConnects();
    void focusAfterConnect_data();
    void focusAfterConnect();
    void focusAfterHeldConnect_data();
    void focusAfterHeldConnect();
    void panesShowFocus_data();
    void panesShowFocus();
    void quitKeyCloses_data();
    void quitKeyCloses();
    void sendKeysSend_data();
    void sendKeysSend();
    void startupFailureLines_data();
    void startupFailureLines();
    void listsAndPresetsFromStore();
    void presetBesideRememberedLists_data();
    void presetBesideRememberedLists();
    void emptyStoreShowsNothing();
    void junkStoreSetAsideOnce();
    void hexToolClosedMessage();
    void exceptionInHandlerShowsBoxAndGoesOn();
    void destructionCleansUpOnce();

    void connectSuccessStoresPairAndEnablesButtons();
    void connectRefused();
    void connectOverIpv6_data();
    void connectOverIpv6();
    void emptyTextsDoNothing_data();
    void emptyTextsDoNothing();
    void overlongServerRefused_data();
    void overlongServerRefused();
    void secondConnectReplacesSession();
    void reconnectAfterPeerClosed();
    void reconnectWhilePausedStartsReceiving();

    void chunksAppendHexAndCount();
    void countersSurviveConnectAndClear();
    void panesThroughAccessibility_data();
    void panesThroughAccessibility();
    void countersWrapAt32Bits();
    void pauseHoldsAndResumes();
    void endOfConnectionLines_data();
    void endOfConnectionLines();
    void reentrancyWhileStopping();
    void heldCloseLeavesNoClosedNumber();

    void sendWorkingText_data();
    void sendWorkingText();
    void sendSelectionOnly();
    void malformedHexSendsNothing_data();
    void malformedHexSendsNothing();
    void emptySendIsAFailure();
    void timerRepeatsAndSwitches();
    void timerStopsOnPeriod_data();
    void timerStopsOnPeriod();
    void failedSendEndsRepetition();
    void sendAfterPeerReset();

    void connectWaitAnswers_data();
    void connectWaitAnswers();
    void sendWaitAnswers_data();
    void sendWaitAnswers();
    void timerWithStalledPeer();
    void endDuringSendCommand_data();
    void endDuringSendCommand();
    void emptyConnectLeavesWaitingSend_data();
    void emptyConnectLeavesWaitingSend();
    void commandErrorStaysInCommand_data();
    void commandErrorStaysInCommand();
};

// Rows give each control's object name, class, caption, geometry in its parent's coordinates and
// enabled state; enabled defaults to true, and only the three buttons that need a session start
// disabled.
void tst_formMain::controlsAtStart_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QRect>("place");
    QTest::addColumn<bool>("enabled");
    const auto row = [](const char *name, const char *kind, const char *caption, QRect place, bool enabled = true) {
        QTest::newRow(name) << name << kind << caption << place << enabled;
    };
    row("Label1", "QLabel", "Server Name/IP:", {0, 8, 80, 13});
    row("cboServer", "QComboBox", "", {0, 24, 177, 21});
    row("Label4", "QLabel", "Port:", {184, 8, 22, 13});
    row("cboServerPort", "QComboBox", "", {184, 24, 73, 21});
    row("sbtnConnect", "QToolButton", "Connect", {264, 24, 57, 22});
    row("sbtnHexTool", "QToolButton", "Hex Conversion Tool", {400, 24, 111, 22});
    row("Label2", "QLabel", "Send Buffer:", {0, 47, 535, 13});
    row("memoSend", "MemoView", "", {0, 60, 535, 142});
    row("panSend", "QFrame", "", {0, 202, 535, 28});
    row("panRecvTop", "QFrame", "", {0, 230, 535, 17});
    row("memoRecv", "MemoView", "", {0, 247, 535, 134});
    row("panRecv", "QFrame", "", {0, 381, 535, 28});
    row("memoLog", "MemoView", "", {0, 409, 535, 100});
    row("sbtnSend", "QToolButton", "Send Binary", {0, 0, 65, 22}, false);
    row("sbtnSendHexToBin", "QToolButton", "Hex To Binary and Send", {72, 0, 129, 22}, false);
    row("Label7", "QLabel", "Send Freq:", {208, 4, 52, 13});
    row("edtSendFreq", "QLineEdit", "", {264, 0, 49, 21});
    row("sbtnLoadBinToHex", "QToolButton", "Load Binary File", {320, 0, 89, 22});
    row("chkLoadAndConvertHex", "QCheckBox", "Convert to Hex", {416, 0, 97, 17});
    row("Label3", "QLabel", "Recv Buffer:", {1, 1, 60, 15});
    row("Label5", "QLabel", "Total incoming packets:", {104, 1, 113, 13});
    row("lblRecvCount", "QLabel", "0", {224, 1, 6, 13});
    row("Label6", "QLabel", "Total incoming bytes:", {272, 1, 100, 13});
    row("lblRecvBytes", "QLabel", "0", {376, 1, 6, 13});
    row("sbtnPauseRecv", "QToolButton", "Pause Recv", {0, 0, 81, 22}, false);
    row("sbtnRecvHexToBin", "QToolButton", "Hex To Binary", {96, 0, 81, 22});
    row("sbtnSaveHexToBinFile", "QToolButton", "Save Hex to Binary File", {192, 0, 129, 22});
    row("sbrtnClearRecv", "QToolButton", "Clear Recv Buffer", {400, 0, 97, 22});
}

void tst_formMain::controlsAtStart()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, caption);
    QFETCH(QRect, place);
    QFETCH(bool, enabled);
    const auto form = NewForm();
    // Looked up by object name among all descendants, so controls inside the panels are found as
    // well as those placed directly on the window.
    auto *control = form->findChild<QWidget *>(name);
    QVERIFY2(control, qPrintable(name));
    // inherits() matches subclasses too, and on failure the actual class name is printed.
    QVERIFY2(control->inherits(kind.toLatin1()), control->metaObject()->className());
    // Label2 is the one label stretched across the full 535-pixel width, so its whole geometry is
    // fixed and compared; other labels are compared by position only.
    if (qobject_cast<QLabel *>(control) && name != "Label2") {
        // Sized to its caption at its designed place; see captionsFitTheirControls.
        QCOMPARE(control->pos(), place.topLeft());
    } else {
        QCOMPARE(control->geometry(), place);
    }
    QCOMPARE(control->isEnabled(), enabled);
    // The shown text is read by control type; for a frame none of these casts match, so shown
    // stays empty and the row's caption must be empty too.
    QString shown;
    if (auto *label = qobject_cast<QLabel *>(control))
        shown = label->text();
    else if (auto *button = qobject_cast<QAbstractButton *>(control))
        shown = button->text();
    else if (auto *combo = qobject_cast<QComboBox *>(control))
        shown = combo->currentText();
    else if (auto *edit = qobject_cast<QLineEdit *>(control))
        shown = edit->text();
    else if (auto *view = qobject_cast<MemoView *>(control))
        shown = QString::fromLatin1(view->Text());
    // A pane's bytes are read as Latin-1, so an empty pane compares equal to an empty caption.
    QCOMPARE(shown, caption);
    // Speed buttons take the focus by Tab, not by a click.
    if (qobject_cast<QToolButton *>(control))
        QCOMPARE(control->focusPolicy(), Qt::TabFocus);
}

void tst_formMain::captionsFitTheirControls()
{
    // The Hex Conversion Tool is opened so its captions are checked by the same loop as the main
    // window's.
    const auto form = NewForm();
    form->sbtnHexTool->click();
    QWidget *tool = form->HexTool();
    QVERIFY(tool);
    QStringList checked;
    // Each control is measured against the room its own top-level window gives it.
    for (QWidget *window : {static_cast<QWidget *>(form.get()), tool}) {
        for (QWidget *control : window->findChildren<QWidget *>()) {
            // A control whose window differs is skipped here, so controls of a separate window
            // nested in this one's tree are checked only once, under their own window.
            if (control->window() != window)
                continue;
            QString caption;
            // Where the style draws the caption, clipped to it.
            QRect room = control->contentsRect();
            // Labels use their contents rect; for buttons the room is narrowed to where the style
            // draws the text.
            if (auto *label = qobject_cast<QLabel *>(control)) {
                caption = label->text();
            } else if (auto *button = qobject_cast<QAbstractButton *>(control)) {
                caption = button->text();
                QStyleOptionButton option;
                option.initFrom(button);
                option.text = caption;
                QStyle *style = button->style();
                if (qobject_cast<QCheckBox *>(button)) {
                    room = style->subElementRect(QStyle::SE_CheckBoxContents, &option, button);
                } else if (qobject_cast<QPushButton *>(button)) {
                    room = style->subElementRect(QStyle::SE_PushButtonContents, &option, button);
                } else {
                    // For tool buttons the room is the button's rect minus the style's frame width
                    // on each side; with a frame of 2, sbtnConnect's 57 x 22 would leave 53 x 18.
                    const int frame = style->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, button);
                    room = button->rect().adjusted(frame, frame, -frame, -frame);
                }
            }
            // Panes, combo boxes, edits and frames have no caption here and are not measured.
            if (caption.isEmpty())
                continue;
            checked << control->objectName();
            // Measured in the control's own font as a single line, the way a caption is drawn.
            const QSize needed = control->fontMetrics().size(Qt::TextSingleLine, caption);
            // The caption must fit both ways; the failure text names the control, the caption and
            // both sizes.
            QVERIFY2(needed.width() <= room.width() && needed.height() <= room.height(),
                     qPrintable(QStringLiteral("%1: \"%2\" needs %3 x %4, has %5 x %6")
                                    .arg(control->objectName(), caption)
                                    .arg(needed.width())
                                    .arg(needed.height())
                                    .arg(room.width())
                                    .arg(room.height())));
            // A control grown to its caption must not cover its neighbours.
            for (QWidget *sibling : control->parentWidget()->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
                QVERIFY2(sibling == control || sibling->isWindow() || !sibling->geometry().intersects(control->geometry()),
                         qPrintable(control->objectName() + " covers " + sibling->objectName()));
        }
    }
    // Proves these controls were actually measured, so the loop cannot pass by skipping them, for
    // instance if the tool failed to open or a caption became empty; bbtnFromHex belongs to the
    // tool.
    for (const char *name : {"Label6", "Label7", "chkLoadAndConvertHex", "sbtnHexTool", "bbtnFromHex"})
        QVERIFY2(checked.contains(QLatin1String(name)), name);
}

void tst_formMain::panesFonts()
{
    const auto form = NewForm();
    // The buffers in the fixed-pitch face, the log in the window's own.
    for (MemoView *memo : {form->memoSend, form->memoRecv}) {
        // QFontInfo reports the face actually resolved, not the one requested, so this checks that
        // a fixed-pitch face was found.
        QVERIFY(QFontInfo(memo->font()).fixedPitch());
        QVERIFY(!memo->Proportional());
    }
    // The log's family is compared with the window's resolved family, and its size pinned at 11
    // pixels.
    QCOMPARE(QFontInfo(form->memoLog->font()).family(), QFontInfo(form->font()).family());
    QCOMPARE(QFontInfo(form->memoLog->font()).pixelSize(), 11);
    QVERIFY(form->memoLog->Proportional());
    // Wrapped by pixels: a long line breaks where the pane ends, not at a cell count.
    form->memoLog->AddLine(QByteArray("Internal error: ConnectToHost(): ").repeated(8));
    form->memoLog->FlushPending();
    // A zero column count together with more than two rows shows the wrap came from the pane's
    // pixel width.
    QCOMPARE(form->memoLog->WrapColumns(), 0);
    QVERIFY(form->memoLog->Model().Rows() > 2);
}

void tst_formMain::clientAreaAndBottomStack()
{
    const auto form = NewForm();
    QCOMPARE(form->windowTitle(), QStringLiteral("Wirevane"));
    // 535 x 509 is the client area that the geometries in controlsAtStart_data add up to: memoLog
    // ends at 409 + 100 = 509.
    QCOMPARE(form->size(), QSize(535, 509));
    QVERIFY(!form->chkLoadAndConvertHex->isChecked());
    QVERIFY(!form->tmrSend->isActive());
    QCOMPARE(form->tmrSend->interval(), 1000);
    // -1 is the socket value with no connection, the same value later tests expect after a refused
    // or abandoned Connect.
    QCOMPARE(form->Socket(), -1);
    // Send mode 0 is plain text; sendKeysSend and sendWorkingText see 1 after a hex send.
    QCOMPARE(form->SendMode(), 0);
    QVERIFY(form->memoRecv->WordWrap());
    QVERIFY(!form->memoSend->WordWrap());
    QVERIFY(!form->memoSend->ReadOnly());

    // Extra height goes above "Send Buffer:"; the bottom controls keep theirs.
    form->resize(535, 609);
    // Retried because the layout may be applied after the resize is delivered rather than during
    // the call.
    QTRY_COMPARE(form->Label2->geometry(), QRect(0, 147, 535, 13));
    QCOMPARE(form->memoLog->geometry(), QRect(0, 509, 535, 100));
    QCOMPARE(form->memoSend->height(), 142);
    QCOMPARE(form->sbtnConnect->geometry(), QRect(264, 24, 57, 22));
}

void tst_formMain::tabOrder_data()
{
    // session enables the three session buttons, which must then join the tab order in their
    // reading position.
    QTest::addColumn<bool>("session");
    QTest::addColumn<QStringList>("order");
    // Reading order, top to bottom and left to right; a disabled button is skipped.
    QTest::newRow("no session") << false
                                << QStringList{"cboServer", "cboServerPort", "sbtnConnect", "sbtnHexTool", "memoSend",
                                               "edtSendFreq", "sbtnLoadBinToHex", "chkLoadAndConvertHex", "memoRecv",
                                               "sbtnRecvHexToBin", "sbtnSaveHexToBinFile", "sbrtnClearRecv", "memoLog"};
    QTest::newRow("session") << true
                             << QStringList{"cboServer", "cboServerPort", "sbtnConnect", "sbtnHexTool", "memoSend",
                                            "sbtnSend", "sbtnSendHexToBin", "edtSendFreq", "sbtnLoadBinToHex",
                                            "chkLoadAndConvertHex", "memoRecv", "sbtnPauseRecv", "sbtnRecvHexToBin",
                                            "sbtnSaveHexToBinFile", "sbrtnClearRecv", "memoLog"};
}

void tst_formMain::tabOrder()
{
    QFETCH(bool, session);
    QFETCH(QStringList, order);
    const auto form = ActiveForm();
    QVERIFY(form);
    // Enabling the buttons by hand stands in for a session, so no peer is needed.
    for (QToolButton *button : {form->sbtnSend, form->sbtnSendHexToBin, form->sbtnPauseRecv})
        button->setEnabled(session);
    form->cboServer->setFocus(Qt::TabFocusReason);
    // Round the window by Tab, back to the start, then the other way by Shift+Tab.
    QStringList forward{Focused(order)};
    for (qsizetype i = 0; i < order.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        forward << Focused(order);
    }
    QCOMPARE(forward, order + QStringList{order.first()});
    QStringList backward{Focused(order)};
    for (qsizetype i = 0; i < order.size(); ++i) {
        // Shift+Tab walks the same cycle in reverse; prepending each stop rebuilds it in forward
        // order, A then C, B, A prepended gives A, B, C, A, so it must equal forward.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        backward.prepend(Focused(order));
    }
    QCOMPARE(backward, forward);
    // A click still leaves the focus where the operator was typing.
    form->memoSend->setFocus(Qt::TabFocusReason);
    // Position (-1, -1) clicks the button's centre; a tool button with Tab-only focus takes no
    // focus from the click.
    QTest::mouseClick(form->sbtnLoadBinToHex, Qt::LeftButton, {}, QPoint(-1, -1), -1);
    QCOMPARE(Focused(order), QStringLiteral("memoSend"));
}

void tst_formMain::focusedButtonShowsFocus()
{
    const auto form = ActiveForm();
    QVERIFY(form);
    // The port box precedes Connect in the tab order, so the Tab below lands on Connect.
    form->cboServerPort->setFocus(Qt::TabFocusReason);
    // The image of Connect is taken while it lacks focus; the later image must differ, showing
    // that focus is painted on the button.
    const QImage before = form->sbtnConnect->grab().toImage();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QVERIFY(form->sbtnConnect->hasFocus());
    QVERIFY(form->sbtnConnect->grab().toImage() != before);
}

void tst_formMain::keysPressButtons_data()
{
    // pressed lists the buttons whose clicked signal fires for the key; sendBuffer is memoSend's
    // text afterwards, "41" meaning unchanged.
    QTest::addColumn<QString>("focus");
    QTest::addColumn<QKeyCombination>("key");
    QTest::addColumn<QStringList>("pressed");
    QTest::addColumn<QByteArray>("sendBuffer");
    const Qt::KeyboardModifiers ctrl = Qt::ControlModifier, shift = Qt::ShiftModifier, pad = Qt::KeypadModifier;
    const auto row = [](const char *name, const char *focus, QKeyCombination key, QStringList pressed,
                        const QByteArray &sendBuffer = "41") {
        QTest::newRow(name) << focus << key << pressed << sendBuffer;
    };
    row("Space on Connect", "sbtnConnect", Qt::Key_Space, {"sbtnConnect"});
    row("Enter on Connect", "sbtnConnect", Qt::Key_Return, {"sbtnConnect"});
    row("Enter on Hex Conversion Tool", "sbtnHexTool", Qt::Key_Return, {"sbtnHexTool"});
    row("Space on Send Binary", "sbtnSend", Qt::Key_Space, {"sbtnSend"});
    row("Enter on Hex To Binary and Send", "sbtnSendHexToBin", Qt::Key_Return, {"sbtnSendHexToBin"});
    row("Space on Load Binary File", "sbtnLoadBinToHex", Qt::Key_Space, {"sbtnLoadBinToHex"});
    row("Enter on Pause Recv", "sbtnPauseRecv", Qt::Key_Return, {"sbtnPauseRecv"});
    row("keypad Enter on Hex To Binary", "sbtnRecvHexToBin", pad | Qt::Key_Enter, {"sbtnRecvHexToBin"});
    row("Space on Save Hex to Binary File", "sbtnSaveHexToBinFile", Qt::Key_Space, {"sbtnSaveHexToBinFile"});
    row("Enter on Clear Recv Buffer", "sbrtnClearRecv", Qt::Key_Return, {"sbrtnClearRecv"});
    // A Ctrl-modified Enter on a focused button presses nothing.
    row("Ctrl+Enter on a button is not Enter", "sbrtnClearRecv", ctrl | Qt::Key_Return, {});
    row("Enter in the server box", "cboServer", Qt::Key_Return, {"sbtnConnect"});
    row("keypad Enter in the port box", "cboServerPort", pad | Qt::Key_Enter, {"sbtnConnect"});
    row("Ctrl+Enter in the send buffer", "memoSend", ctrl | Qt::Key_Return, {"sbtnSend"});
    row("Ctrl+keypad Enter in the send buffer", "memoSend", ctrl | pad | Qt::Key_Enter, {"sbtnSend"});
    row("Ctrl+Shift+Enter in the send buffer", "memoSend", ctrl | shift | Qt::Key_Return, {"sbtnSendHexToBin"});
    row("Ctrl+Shift+keypad Enter in the send buffer", "memoSend", ctrl | shift | pad | Qt::Key_Enter, {"sbtnSendHexToBin"});
    // The caret sits after "41" with nothing selected, so a plain Enter inserts CR LF there,
    // giving "41\r\n" and pressing no button.
    row("Enter in the send buffer types a line break", "memoSend", Qt::Key_Return, {}, "41\r\n");
    row("Shift+Enter in the send buffer types a line break", "memoSend", shift | Qt::Key_Return, {}, "41\r\n");
    // Ctrl+Enter sends only from the send buffer; in the receive buffer or the period field it
    // presses nothing.
    row("Ctrl+Enter in the receive buffer", "memoRecv", ctrl | Qt::Key_Return, {});
    row("Ctrl+Enter in Send Freq", "edtSendFreq", ctrl | Qt::Key_Return, {});
}

void tst_formMain::keysPressButtons()
{
    QFETCH(QString, focus);
    QFETCH(QKeyCombination, key);
    QFETCH(QStringList, pressed);
    QFETCH(QByteArray, sendBuffer);
    const auto form = ActiveForm();
    QVERIFY(form);
    // As in a session, without a peer: every button is on.
    for (QToolButton *button : {form->sbtnSend, form->sbtnSendHexToBin, form->sbtnPauseRecv})
        button->setEnabled(true);
    form->memoSend->SetText("41");
    // Start 2 and length 0 put the caret after the two typed characters with no selection, as
    // SetSel(1, 6) in sendSelectionOnly selects six bytes from offset 1.
    form->memoSend->SetSel(2, 0);
    QStringList clicked;
    for (QAbstractButton *button : form->findChildren<QAbstractButton *>())
        connect(button, &QAbstractButton::clicked, form.get(), [&clicked, button] { clicked << button->objectName(); });
    QWidget *target = form->findChild<QWidget *>(focus);
    QVERIFY(target);
    target->setFocus(Qt::TabFocusReason);
    // Confirms the focus reached the target or a widget inside it before the key is sent.
    QCOMPARE(Focused({focus}), focus);
    QTest::keyClick(QApplication::focusWidget(), key.key(), key.keyboardModifiers());
    QCOMPARE(clicked, pressed);
    QCOMPARE(form->memoSend->Text(), sendBuffer);
}

void tst_formMain::enterInServerOrPortConnects_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QKeyCombination>("key");
    QTest::newRow("Enter in the server box") << "cboServer" << QKeyCombination(Qt::Key_Return);
    QTest::newRow("keypad Enter in the server box") << "cboServer" << (Qt::KeypadModifier | Qt::Key_Enter);
    QTest::newRow("Enter in the port box") << "cboServerPort" << QKeyCombination(Qt::Key_Return);
}

void tst_formMain::enterInServerOrPortConnects()
{
    QFETCH(QString, box);
    QFETCH(QKeyCombination, key);
    LoopbackPeer peer;
    const auto form = ActiveForm();
    QVERIFY(form);
    form->cboServer->setEditText(QStringLiteral("127.0.0.1"));
    form->cboServerPort->setEditText(QString::number(peer.Port()));
    form->findChild<QComboBox *>(box)->setFocus(Qt::TabFocusReason);
    QTest::keyClick(QApplication::focusWidget(), key.key(), key.keyboardModifiers());
    // The peer must see the connection, and the log then holds only the success line.
    QVERIFY(peer.Accept());
    QCOMPARE(LogLines(*form), QList<QByteArray>{"Connected successfully!"});
    QVERIFY(form->sbtnSend->isEnabled());
    // The box keeps what was typed; nothing was added to its list.
    QCOMPARE(form->cboServer->currentText(), QStringLiteral("127.0.0.1"));
    // The Connect stores the server, but the lists are filled only at start, so the combo still
    // has no entries.
    QCOMPARE(form->cboServer->count(), 0);
}

void tst_formMain::focusAfterConnect_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<bool>("byEnter");
    QTest::addColumn<bool>("listening");
    QTest::addColumn<QString>("after");
    // after is where focus ends: Enter with a successful connect moves it to the send buffer, a
    // refused attempt or a click leaves it in the box.
    QTest::newRow("Enter in the server box, connected") << "cboServer" << true << true << "memoSend";
    QTest::newRow("Enter in the port box, connected") << "cboServerPort" << true << true << "memoSend";
    QTest::newRow("Enter in the port box, refused") << "cboServerPort" << true << false << "cboServerPort";
    QTest::newRow("a click, connected") << "cboServerPort" << false << true << "cboServerPort";
}

void tst_formMain::focusAfterConnect()
{
    QFETCH(QString, box);
    QFETCH(bool, byEnter);
    QFETCH(bool, listening);
    QFETCH(QString, after);
    LoopbackPeer peer;
    const auto form = ActiveForm();
    QVERIFY(form);
    form->cboServer->setEditText(QStringLiteral("127.0.0.1"));
    // Refused rows aim at DeadPort, on which nothing listens.
    form->cboServerPort->setEditText(QString::number(listening ? peer.Port() : DeadPort()));
    form->findChild<QComboBox *>(box)->setFocus(Qt::TabFocusReason);
    if (byEnter)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    else
        QTest::mouseClick(form->sbtnConnect, Qt::LeftButton);
    QCOMPARE(form->sbtnSend->isEnabled(), listening);
    QCOMPARE(Focused({"cboServer", "cboServerPort", "memoSend"}), after);
}

void tst_formMain::focusAfterHeldConnect_data()
{
    QTest::addColumn<bool>("byEnter");
    QTest::addColumn<QString>("after");
    // Enter while a Connect waits replaces it; the one that runs then is still
    // the keyboard's, and a click still a click.
    QTest::newRow("Enter again") << true << "memoSend";
    QTest::newRow("a click") << false << "cboServerPort";
}

void tst_formMain::focusAfterHeldConnect()
{
    QFETCH(bool, byEnter);
    QFETCH(QString, after);
    // The first attempt aims at a listener that gives it no answer, with the give-up bound raised
    // to 10 s, so that Connect is still waiting when the action below runs.
    SilentListener silent;
    QVERIFY(silent.IsValid());
    LoopbackPeer next;
    winsock_seam::SetGiveUpAfterMs(10000);
    // The guard restores the give-up bound even when a QVERIFY returns early.
    const auto restore = qScopeGuard([] { winsock_seam::ResetGiveUpAfter(); });
    const auto form = ActiveForm();
    QVERIFY(form);
    form->cboServer->setEditText(QStringLiteral("127.0.0.1"));
    form->cboServerPort->setEditText(QString::number(silent.port));
    form->cboServerPort->setFocus(Qt::TabFocusReason);
    // The action is expected to run while the first Connect waits; Acted confirms it ran. It
    // retargets the port box to a listening peer and presses Enter or clicks Connect.
    WaitWatch watch([&] {
        form->cboServerPort->setEditText(QString::number(next.Port()));
        if (byEnter)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        else
            QTest::mouseClick(form->sbtnConnect, Qt::LeftButton);
    });
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QVERIFY(watch.Acted());
    // Retried because the replacing attempt runs only after the waiting one has ended.
    QTRY_VERIFY(form->sbtnSend->isEnabled());
    QVERIFY(next.Accept());
    // A replacing Enter moves focus to the send buffer as a direct one would; a replacing click
    // leaves it in the port box.
    QCOMPARE(Focused({"cboServerPort", "memoSend"}), after);
}

void tst_formMain::panesShowFocus_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("pane");
    // before names the control just ahead of each pane in the tab order of tabOrder_data, so one
    // Tab lands on the pane.
    QTest::newRow("send buffer") << "sbtnHexTool" << "memoSend";
    QTest::newRow("receive buffer") << "chkLoadAndConvertHex" << "memoRecv";
    QTest::newRow("log") << "sbrtnClearRecv" << "memoLog";
}

void tst_formMain::panesShowFocus()
{
    QFETCH(QString, before);
    QFETCH(QString, pane);
    const auto form = ActiveForm();
    QVERIFY(form);
    const QList<MemoView *> panes{form->memoSend, form->memoRecv, form->memoLog};
    form->findChild<QWidget *>(before)->setFocus(Qt::TabFocusReason);
    // With focus elsewhere, no pane shows any highlighted edge pixels.
    for (MemoView *each : panes)
        QCOMPARE(EdgeInHighlight(each).highlighted, 0);
    // Tab onto the pane: its whole edge is marked, no other pane's.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    auto *const focused = form->findChild<MemoView *>(pane);
    QVERIFY(focused->hasFocus());
    for (MemoView *each : panes) {
        const EdgePixels edge = EdgeInHighlight(each);
        // The focused pane must have every edge pixel highlighted, the other two none.
        QCOMPARE(edge.highlighted, each == focused ? edge.total : 0);
    }
    // Tabbing away must remove the mark again.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(EdgeInHighlight(focused).highlighted, 0);
}

void tst_formMain::quitKeyCloses_data()
{
    QTest::addColumn<QString>("where");
    QTest::newRow("in the main window") << "main";
    QTest::newRow("in the Hex Conversion Tool") << "tool";
    QTest::newRow("while a connect waits") << "connect";
    QTest::newRow("while the tool converts") << "work";
}

void tst_formMain::quitKeyCloses()
{
    QFETCH(QString, where);
    const auto form = ActiveForm();
    QVERIFY(form);
    // Ctrl+Q goes to whichever widget holds the focus, so each row checks the shortcut works from
    // a different place.
    const auto quit = [] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Q, Qt::ControlModifier); };
    if (where == "main") {
        form->memoRecv->setFocus(Qt::TabFocusReason);
        quit();
    } else if (where == "connect") {
        // The close is held as the close button's is: the attempt is
        // cancelled, ends with its line, and then the window closes.
        SilentListener silent;
        // A listener that gives the attempt no answer, with the bound raised to 10 s, keeps the
        // Connect waiting while Ctrl+Q arrives.
        QVERIFY(silent.IsValid());
        winsock_seam::SetGiveUpAfterMs(10000);
        const auto restore = qScopeGuard([] { winsock_seam::ResetGiveUpAfter(); });
        form->cboServerPort->setFocus(Qt::TabFocusReason);
        WaitWatch watch(quit, 5);
        ConnectTo(*form, "127.0.0.1", QString::number(silent.port));
        QVERIFY(watch.Acted());
        // The cancelled attempt logs the same line a refused one does, before the window closes.
        QCOMPARE(LogLines(*form), QList<QByteArray>{"Internal error: ConnectToHost(): unknown error (-1)"});
    } else {
        // The tool opened and typed into, as the operator would.
        const auto openTool = [&form] {
            form->sbtnHexTool->click();
            TfrmHexConversionTool *const tool = form->HexTool();
            tool->activateWindow();
            if (!QTest::qWaitFor([tool] { return QApplication::activeWindow() == tool; }))
                return false;
            tool->memoHex->setFocus(Qt::TabFocusReason);
            return true;
        };
        QVERIFY(openTool());
        TfrmHexConversionTool *const tool = form->HexTool();
        if (where == "tool") {
            // Escape closes the tool alone; Ctrl+Q is the program's Quit.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
            // Retried because the tool goes away after the key is handled; the main window must
            // stay visible.
            QTRY_VERIFY(!form->HexTool());
            QVERIFY(form->isVisible());
            // A fresh tool is opened so the quit key is pressed from inside it.
            QVERIFY(openTool());
            quit();
        } else {
            // Before its progress shows, long work is cancelled as by the
            // close button, and the window closes once it has ended.
            const QByteArray text(1 << 20, 'A');
            tool->memoHex->SetText(text);
            // The next conversion is slowed and its progress dialog delayed for a minute, so the
            // quit arrives while the conversion runs and before any dialog shows; the guard
            // restores the delay afterwards.
            long_work_seam::SlowNextTo(1);
            long_work_seam::SetDialogDelay(60000);
            const auto restore = qScopeGuard([] { long_work_seam::SetDialogDelay(500); });
            bool pressed = false;
            // Fired 200 ms into the conversion; it records whether long work was busy at that
            // moment and presses Ctrl+Q.
            QTimer::singleShot(200, form.get(), [&] {
                pressed = LongWork::Busy();
                quit();
            });
            // The click runs the conversion and returns only after it has ended.
            tool->bbtnToHex->click();
            QVERIFY(pressed);
            // The cancelled conversion leaves the hex pane's text exactly as it was.
            QCOMPARE(tool->memoHex->Text(), text);
        }
    }
    // Every row ends the same way: the main window goes away.
    QTRY_VERIFY(!form->isVisible());
}

void tst_formMain::sendKeysSend_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QKeyCombination>("key");
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<int>("mode");
    const Qt::KeyboardModifiers ctrl = Qt::ControlModifier;
    // "4 3" keeps its space: a text send sends the buffer as typed, mode 0; hex "414243" becomes
    // "ABC", mode 1.
    QTest::newRow("Ctrl+Enter sends the text") << QStringList{"4142", "4 3"} << (ctrl | Qt::Key_Return)
                                               << QByteArray("4142\r\n4 3") << 0;
    QTest::newRow("Ctrl+Shift+Enter sends it as hex") << QStringList{"414243"} << (ctrl | Qt::ShiftModifier | Qt::Key_Return)
                                                      << QByteArray("ABC") << 1;
}

void tst_formMain::sendKeysSend()
{
    QFETCH(QStringList, lines);
    QFETCH(QKeyCombination, key);
    QFETCH(QByteArray, wire);
    QFETCH(int, mode);
    LoopbackPeer peer;
    const auto form = ActiveForm();
    QVERIFY(form);
    // OpenSession yields the peer's side of a connected session, or null.
    QTcpSocket *remote = OpenSession(peer, *form);
    QVERIFY(remote);
    // Typed with the keys, as without a mouse.
    form->memoSend->setFocus(Qt::TabFocusReason);
    // Enter between lines puts CR LF in the buffer, so the first row's wire is "4142\r\n4 3", ten
    // bytes, logged as "Sent: 10 Bytes OK!".
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTest::keyClicks(QApplication::focusWidget(), lines[i]);
    }
    QTest::keyClick(QApplication::focusWidget(), key.key(), key.keyboardModifiers());
    QCOMPARE(LoopbackPeer::ReadAtLeast(remote, wire.size()), wire);
    QCOMPARE(LogLines(*form).last(), "Sent: " + QByteArray::number(wire.size()) + " Bytes OK!");
    QCOMPARE(form->SendMode(), mode);
}

void tst_formMain::startupFailureLines_data()
{
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("version");
    QTest::addColumn<QByteArray>("line");
    // A nonzero start-up result gives the initialising line; a zero result with another version
    // gives the version line, read as low byte then high byte: 0x0102 is "2.1", 0x0002 is "2.0".
    QTest::newRow("start-up fails") << 10091 << 0x0101 << QByteArray("Problem Initializing Winsock!");
    QTest::newRow("version 2.0") << 0 << 0x0002 << QByteArray("Problem with Winsock Version: 2.0");
    QTest::newRow("version 2.1") << 0 << 0x0102 << QByteArray("Problem with Winsock Version: 2.1");
}

void tst_formMain::startupFailureLines()
{
    QFETCH(int, result);
    QFETCH(int, version);
    QFETCH(QByteArray, line);
    // One remembered server is stored first, so the count check below shows the lists still load
    // when start-up fails.
    WriteToRegistry(HKEY_CURRENT_USER, kKeyServerList + "\\alpha", "0", Variant(int32_t(0)), QString());
    winsock_seam::SetStartupOutcome(result, uint16_t(version));
    const auto form = NewForm();
    // Reset at once, so only this window sees the forced outcome.
    winsock_seam::ResetStartupOutcome();
    QCOMPARE(LogLines(*form), QList<QByteArray>{line});
    // Without a working start-up Connect is disabled, while the hex tool, which needs no socket,
    // stays usable.
    QVERIFY(!form->sbtnConnect->isEnabled());
    QCOMPARE(form->cboServer->count(), 1);
    QVERIFY(form->sbtnHexTool->isEnabled());
}

void tst_formMain::listsAndPresetsFromStore()
{
    // Each server is a subkey of the server list holding value "0" = 0, the same shape a
    // successful Connect stores.
    for (const char *server : {"zeta.example", "127.0.0.1", "Alpha"})
        WriteToRegistry(HKEY_CURRENT_USER, kKeyServerList + "\\" + server, "0", Variant(int32_t(0)), QString());
    WriteToRegistry(HKEY_CURRENT_USER, kKeyWirevane, "LastServer", Variant(QStringLiteral("Alpha")), QString());
    WriteToRegistry(HKEY_CURRENT_USER, kKeyWirevane, "LastServerPort", Variant(QStringLiteral("8080")), QString());
    const auto form = NewForm();
    QStringList servers;
    for (int i = 0; i < form->cboServer->count(); ++i)
        servers << form->cboServer->itemText(i);
    QCOMPARE(servers, (QStringList{"127.0.0.1", "Alpha", "zeta.example"}));
    QCOMPARE(form->cboServer->currentText(), QStringLiteral("Alpha"));
    // No port subkeys were stored, so the port list is empty while its text still comes from
    // LastServerPort.
    QCOMPARE(form->cboServerPort->count(), 0);
    QCOMPARE(form->cboServerPort->currentText(), QStringLiteral("8080"));
    // A well-formed store raises no box and adds no log line.
    QVERIFY(boxes.isEmpty());
    QVERIFY(LogLines(*form).isEmpty());
}

void tst_formMain::presetBesideRememberedLists_data()
{
    // How "LastServer" and "LastServerPort" are stored; a null Variant: not at all.
    QTest::addColumn<Variant>("stored");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("problems");
    QTest::newRow("stored") << Variant(QStringLiteral("Alpha")) << "Alpha" << 0;
    QTest::newRow("absent") << Variant::Null() << "" << 0;
    QTest::newRow("stored empty") << Variant(QString()) << "" << 0;
    QTest::newRow("unreadable") << Variant(int32_t(7)) << "" << 2;
}

void tst_formMain::presetBesideRememberedLists()
{
    QFETCH(Variant, stored);
    QFETCH(QString, text);
    QFETCH(int, problems);
    for (const char *server : {"zeta.example", "Alpha"})
        WriteToRegistry(HKEY_CURRENT_USER, kKeyServerList + "\\" + server, "0", Variant(int32_t(0)), QString());
    // One remembered port, so both combo boxes have entries and the checks below apply to both.
    WriteToRegistry(HKEY_CURRENT_USER, kKeyServerPorts + "\\8080", "0", Variant(int32_t(0)), QString());
    if (!stored.IsNull()) {
        WriteToRegistry(HKEY_CURRENT_USER, kKeyWirevane, "LastServer", stored, QString());
        WriteToRegistry(HKEY_CURRENT_USER, kKeyWirevane, "LastServerPort", stored, QString());
    }
    const auto form = NewForm();
    // Counted right after the window is built, when all reading of the store at start is done.
    QCOMPARE(boxes.size(), problems);
    for (QComboBox *box : {form->cboServer, form->cboServerPort}) {
        QVERIFY2(box->count() > 0, qPrintable(box->objectName()));
        // Only the text is preset; no remembered entry is chosen for the operator.
        QCOMPARE(box->currentIndex(), -1);
        QCOMPARE(box->currentText(), text);
    }
}

void tst_formMain::emptyStoreShowsNothing()
{
    // Only LastServer is stored, and empty: no lists are filled, no text is shown and no box is
    // raised.
    WriteToRegistry(HKEY_CURRENT_USER, kKeyWirevane, "LastServer", Variant(QString()), QString());
    const auto form = NewForm();
    QCOMPARE(form->cboServer->count(), 0);
    QCOMPARE(form->cboServer->currentText(), QString());
    QCOMPARE(form->cboServerPort->currentText(), QString());
    QVERIFY(boxes.isEmpty());
    // Connect stays enabled; the empty boxes just make a later click do nothing.
    QVERIFY(form->sbtnConnect->isEnabled());
}

void tst_formMain::junkStoreSetAsideOnce()
{
    const QString store = RegistryStorePath();
    // The store's folder is created first so the junk file can be written where the window will
    // look.
    QVERIFY(QDir().mkpath(QFileInfo(store).absolutePath()));
    {
        QFile junk(store);
        QVERIFY(junk.open(QIODevice::WriteOnly));
        // 2048 bytes that do not form a valid store, written before any window exists.
        junk.write(QByteArray(2048, '\x5A'));
    }
    // The first read at start finds it; the rest of the start and the
    // Connect use the fresh store.
    LoopbackPeer peer;
    const auto form = NewForm();
    // Exactly one box, naming the file and saying it is not a database.
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].caption, QStringLiteral("Problem Detected"));
    QVERIFY2(boxes[0].text.contains(store + "\" is not a database"), qPrintable(boxes[0].text));
    QCOMPARE(form->cboServer->count(), 0);
    // The Connect writes to the store again, and no second box appears.
    QVERIFY(OpenSession(peer, *form));
    QCOMPARE(boxes.size(), 1);
    // LastServer reads back from the fresh store as written by the Connect.
    QCOMPARE(ReadFromRegistry(HKEY_CURRENT_USER, kKeyWirevane, "LastServer", varString, false, QString()).ToString(),
             QStringLiteral("127.0.0.1"));
    // The read above raises no box either.
    QCOMPARE(boxes.size(), 1);
}

void tst_formMain::hexToolClosedMessage()
{
    const auto form = NewForm();
    // The message is answered 1 even when no tool is open.
    QCOMPARE(SendMessage(form.get(), WM_HEXTOOL_CLOSED, 0, 0), intptr_t(1));
    form->sbtnHexTool->click();
    QPointer<QWidget> tool = static_cast<QWidget *>(form->HexTool());
    QVERIFY(tool);
    // A second click while the tool is open brings back the same tool rather than a new one.
    form->sbtnHexTool->click();
    QCOMPARE(static_cast<QWidget *>(form->HexTool()), tool.data());
    // Once the message is handled, the window no longer points at a tool and the tool object has
    // been destroyed.
    QCOMPARE(SendMessage(form.get(), WM_HEXTOOL_CLOSED, 0, 0), intptr_t(1));
    QVERIFY(!form->HexTool());
    QVERIFY(tool.isNull());
    // Other messages are not the window's to answer.
    QCOMPARE(SendMessage(form.get(), WM_HEXTOOL_CLOSED + 1, 0, 0), intptr_t(0));
}

void tst_formMain::exceptionInHandlerShowsBoxAndGoesOn()
{
    LoopbackPeer peer;
    const auto form = NewForm();
    QTcpSocket *remote = OpenSession(peer, *form);
    QVERIFY(remote);
    // "41G" has three characters, an odd length, so the hex send fails on size with iIdx and uiLen
    // both 3.
    form->memoSend->SetText(Typed("41G"));
    QTest::mouseClick(form->sbtnSendHexToBin, Qt::LeftButton);
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, QStringLiteral("Invalid buffer size in [Hex2Bytes] iIdx: [3] uiLen [3] buffer [41G]"));
    // The box shows a stop icon, and the window stays in use.
    QVERIFY(boxes[0].flags & MB_ICONSTOP);
    // The program goes on: the next command works.
    form->memoSend->SetText(Typed("41"));
    QTest::mouseClick(form->sbtnSendHexToBin, Qt::LeftButton);
    QCOMPARE(LoopbackPeer::ReadAtLeast(remote, 1), QByteArray("A"));
    // A message that quotes a whole big text is cut to what a box can show.
    const QByteArray big = QByteArray(100000, '4') + "G";
    form->memoSend->SetText(big);
    QTest::mouseClick(form->sbtnSendHexToBin, Qt::LeftButton);
    QCOMPARE(boxes.size(), 2);
    const QString start = QStringLiteral("Invalid buffer size in [Hex2Bytes] iIdx: [100001] uiLen [100001] buffer [4444");
    QVERIFY2(boxes[1].text.startsWith(start), qPrintable(boxes[1].text.left(120)));
    // The quoted text is cut so the box stays under 20000 characters and ends by saying how much
    // more there was.
    QVERIFY2(boxes[1].text.size() < 20000 && boxes[1].text.endsWith(QStringLiteral(" more characters)")),
             qPrintable(boxes[1].text.right(60)));
}

void tst_formMain::destructionCleansUpOnce()
{
    LoopbackPeer peer;
    // The count before the window exists, so the check after destruction sees exactly one more
    // cleanup.
    const int cleanups = winsock_seam::CleanupCalls();
    auto form = NewForm();
    QTcpSocket *remote = OpenSession(peer, *form);
    QVERIFY(remote);
    form->sbtnHexTool->click();
    QPointer<QWidget> tool = static_cast<QWidget *>(form->HexTool());
    // Destroying the window with a session and the tool open runs cleanup once, destroys the tool
    // and closes the socket.
    form.reset();
    QCOMPARE(winsock_seam::CleanupCalls(), cleanups + 1);
    QVERIFY(tool.isNull());
    // The socket was closed: the peer sees the end of the stream.
    QTRY_COMPARE(remote->state(), QAbstractSocket::UnconnectedState);
}

void tst_formMain::connectSuccessStoresPairAndEnablesButtons()
{
    LoopbackPeer peer;
    const auto form = NewForm();
    // Old receive text and an old log line, which a successful Connect must clear.
    form->memoRecv->SetText("old");
    form->memoLog->AddLine("old line");
    const QString port = QString::number(peer.Port());
    ConnectTo(*form, "127.0.0.1", port);
    QVERIFY(peer.Accept());
    // A positive descriptor marks the live session.
    QVERIFY(form->Socket() > 0);
    QVERIFY(form->sbtnSend->isEnabled());
    QVERIFY(form->sbtnSendHexToBin->isEnabled());
    QVERIFY(form->sbtnPauseRecv->isEnabled());
    QCOMPARE(form->memoRecv->Text(), QByteArray());
    // The log holds only the success line: the old line was cleared.
    QCOMPARE(LogLines(*form), QList<QByteArray>{"Connected successfully!"});
    // The server list and the port list each hold one subkey, named as typed, with value "0" = 0
    // under the server.
    QCOMPARE(*ReadKeysFromRegistry(HKEY_CURRENT_USER, kKeyServerList, false, QString()), QStringList{"127.0.0.1"});
    QCOMPARE(*ReadKeysFromRegistry(HKEY_CURRENT_USER, kKeyServerPorts, false, QString()), QStringList{port});
    QCOMPARE(ReadFromRegistry(HKEY_CURRENT_USER, kKeyServerList + "\\127.0.0.1", "0", varInteger, false, QString()),
             Variant(int32_t(0)));
    QCOMPARE(ReadFromRegistry(HKEY_CURRENT_USER, kKeyWirevane, "LastServer", varString, false, QString()).ToString(),
             QStringLiteral("127.0.0.1"));
    QCOMPARE(ReadFromRegistry(HKEY_CURRENT_USER, kKeyWirevane, "LastServerPort", varString, false, QString()).ToString(),
             port);
    // Lists are filled at start only.
    QCOMPARE(form->cboServer->count(), 0);
}

void tst_formMain::connectRefused()
{
    const auto form = NewForm();
    const QString port = QString::number(DeadPort());
    ConnectTo(*form, "127.0.0.1", port);
    QCOMPARE(form->Socket(), -1);
    // A refused connect leaves no socket, keeps the session buttons disabled, and logs this line.
    QCOMPARE(LogLines(*form), QList<QByteArray>{"Internal error: ConnectToHost(): unknown error (-1)"});
    QVERIFY(!form->sbtnSend->isEnabled());
    QVERIFY(!form->sbtnPauseRecv->isEnabled());
    // The port is stored even though the attempt failed.
    QCOMPARE(*ReadKeysFromRegistry(HKEY_CURRENT_USER, kKeyServerPorts, false, QString()), QStringList{port});
    // A port of letters is port 0, which fails the same way.
    ConnectTo(*form, "127.0.0.1", "http");
    // The failed attempt's line is added to the earlier one: the log is cleared only when a
    // connection succeeds, as in connectSuccessStoresPairAndEnablesButtons.
    QCOMPARE(LogLines(*form).size(), 2);
    QCOMPARE(LogLines(*form).last(), QByteArray("Internal error: ConnectToHost(): unknown error (-1)"));
}

void tst_formMain::connectOverIpv6_data()
{
    QTest::addColumn<QString>("server");
    // hosts is the hosts-file text for the name rows; the address rows need none.
    QTest::addColumn<QByteArray>("hosts");
    QTest::addColumn<bool>("bConnects");
    QTest::newRow("::1") << "::1" << QByteArray() << true;
    QTest::newRow("[::1]") << "[::1]" << QByteArray() << true;
    QTest::newRow("[::1%lo]") << "[::1%lo]" << QByteArray() << true;
    QTest::newRow("name with IPv6 addresses only") << "v6only.test" << QByteArray("::1 v6only.test\n") << true;
    QTest::newRow("IPv4 refused, ::1 listening")
        << "dual.test" << QByteArray("127.0.0.1 dual.test\n::1 dual.test\n") << true;
    // An unclosed bracket is not an address, so the attempt fails.
    QTest::newRow("junk [::1") << "[::1" << QByteArray() << false;
}

void tst_formMain::connectOverIpv6()
{
    QFETCH(QString, server);
    QFETCH(QByteArray, hosts);
    QFETCH(bool, bConnects);
    HostsFile file(hosts);
    // Only ::1 listens; 127.0.0.1 refuses on the same port.
    TwoFamilies ports;
    QVERIFY(ports.Open(false, true));
    auto form = NewForm();
    form->memoLog->AddLine("old line");
    ConnectTo(*form, server, QString::number(ports.port));
    // Remembered as typed, and offered so at the next start.
    QCOMPARE(*ReadKeysFromRegistry(HKEY_CURRENT_USER, kKeyServerList, false, QString()), QStringList{server});
    // A second window built from the store shows the server text exactly as typed, brackets and
    // scope included; that window is destroyed at the end of the statement.
    QCOMPARE(NewForm()->cboServer->currentText(), server);
    if (!bConnects) {
        QCOMPARE(form->Socket(), -1);
        // The failed attempt keeps the old line and adds its own.
        QCOMPARE(LogLines(*form), (QList<QByteArray>{"old line", "Internal error: ConnectToHost(): unknown error (-1)"}));
        return;
    }
    // The connection must reach the IPv6 listener within 5 s.
    Fd peer = AcceptWithin(ports.v6.Get(), 5000);
    QVERIFY(peer.Get() >= 0);
    // One line, however many attempts it took.
    QCOMPARE(LogLines(*form), QList<QByteArray>{"Connected successfully!"});
    QVERIFY(form->sbtnSend->isEnabled());

    // Receiving and sending as over IPv4.
    QVERIFY(SendAll(peer.Get(), QByteArray("\xAB\x01", 2)));
    QTRY_COMPARE(form->memoRecv->Text(), QByteArray("AB01"));
    form->memoSend->SetText("ping");
    form->sbtnSend->click();
    QCOMPARE(LogLines(*form).last(), QByteArray("Sent: 4 Bytes OK!"));
    // A 5-second receive timeout keeps the blocking recv below from hanging if fewer than four
    // bytes come.
    const timeval bound{5, 0};
    ::setsockopt(peer.Get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char sent[4] = {};
    // MSG_WAITALL asks for all four bytes in one call.
    QCOMPARE(::recv(peer.Get(), sent, sizeof sent, MSG_WAITALL), ssize_t(4));
    QCOMPARE(QByteArray(sent, 4), QByteArray("ping"));
}

void tst_formMain::emptyTextsDoNothing_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("port");
    QTest::newRow("no server") << "" << "80";
    QTest::newRow("no port") << "127.0.0.1" << "";
}

void tst_formMain::emptyTextsDoNothing()
{
    QFETCH(QString, server);
    QFETCH(QString, port);
    const auto form = NewForm();
    ConnectTo(*form, server, port);
    // An empty server or port makes Connect do nothing: no log line, no remembered server and no
    // LastServer value.
    QVERIFY(LogLines(*form).isEmpty());
    QVERIFY(ReadKeysFromRegistry(HKEY_CURRENT_USER, kKeyServerList, false, QString())->isEmpty());
    QVERIFY(ReadFromRegistry(HKEY_CURRENT_USER, kKeyWirevane, "LastServer", varString, false, QString()).IsNull());
}

void tst_formMain::overlongServerRefused_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("refused");
    // The host buffer holds 254 characters of 8-bit text and its terminating
    // zero; a character outside ISO-8859-1 is one "?". Names that fit do not
    // resolve (labels over 63 characters are refused before any query).
    const QString e = QString::fromUtf8("\xC3\xA9");
    const QString euro = QString::fromUtf8("\xE2\x82\xAC");
    QTest::newRow("300 letters") << QString(300, QLatin1Char('a')) << true;
    QTest::newRow("255 letters") << QString(255, QLatin1Char('a')) << true;
    QTest::newRow("254 letters") << QString(254, QLatin1Char('a')) << false;
    // Each e-acute is one Latin-1 byte, so 128 of them are 128 characters of 8-bit text and fit,
    // though they are 256 bytes of UTF-8.
    QTest::newRow("128 e-acute, 256 bytes of UTF-8") << e.repeated(128) << false;
    // 254 characters, e-acute or "?" for a euro sign, fill the buffer exactly; 255 do not fit.
    QTest::newRow("254 e-acute") << e.repeated(254) << false;
    QTest::newRow("255 e-acute") << e.repeated(255) << true;
    QTest::newRow("254 euro signs") << euro.repeated(254) << false;
    QTest::newRow("255 euro signs") << euro.repeated(255) << true;
}

void tst_formMain::overlongServerRefused()
{
    QFETCH(QString, server);
    QFETCH(bool, refused);
    const auto form = NewForm();
    // Refused rows fail before any lookup with the length line; the rest are looked up and fail
    // with the ConnectToHost line.
    ConnectTo(*form, server, "80");
    QCOMPARE(form->Socket(), -1);
    QCOMPARE(LogLines(*form),
             QList<QByteArray>{refused ? QByteArray("Internal error: server name longer than 254 characters")
                                       : QByteArray("Internal error: ConnectToHost(): unknown error (-1)")});
}

void tst_formMain::secondConnectReplacesSession()
{
    LoopbackPeer peer;
    const auto form = NewForm();
    const QString port = QString::number(peer.Port());
    ConnectTo(*form, "127.0.0.1", port);
    QTcpSocket *first = peer.Accept();
    QVERIFY(first);
    // Kept to check the second Connect starts a new receive thread rather than reusing this one.
    thrSocketRecv *firstThread = form->RecvThread();
    ConnectTo(*form, "127.0.0.1", port);
    QTcpSocket *second = peer.Accept();
    QVERIFY(second);
    QVERIFY(form->RecvThread() != firstThread);
    // The new thread runs while the first connection is closed by the replacement.
    QVERIFY(form->RecvThread()->bRunning);
    QTRY_COMPARE(first->state(), QAbstractSocket::UnconnectedState);
    // Only one success line: the second successful Connect cleared the first one's.
    QCOMPARE(LogLines(*form), QList<QByteArray>{"Connected successfully!"});
    second->write("\x01\x02", 2);
    // Data from the new connection reaches the pane as hex, "\x01\x02" shown as "0102".
    QTRY_COMPARE(form->memoRecv->Text(), QByteArray("0102"));
}

void tst_formMain::reconnectAfterPeerClosed()
{
    LoopbackPeer peer;
    const auto form = NewForm();
    const QString port = QString::number(peer.Port());
    ConnectTo(*form, "127.0.0.1", port);
    QTcpSocket *first = peer.Accept();
    QVERIFY(first);
    // The peer closes first, ending the session from its side.
    first->close();
    QTRY_COMPARE(LogLines(*form).last(), QByteArray("Lost connection to host!"));
    // The receive thread stops on the close.
    QTRY_VERIFY(!form->RecvThread()->bRunning);
    QVERIFY(form->Socket() > 0); // kept until the next Connect
    ConnectTo(*form, "127.0.0.1", port);
    QVERIFY(peer.Accept());
    // The reconnect replaces the old log with its one success line and enables Send again.
    QCOMPARE(LogLines(*form), QList<QByteArray>{"Connected successfully!"});
    QVERIFY(form->sbtnSend->isEnabled());
}

void tst_formMain::reconnectWhilePausedStartsReceiving()
{
    LoopbackPeer peer;
    const auto form = NewForm();
    const QString port = QString::number(peer.Port());
    ConnectTo(*form, "127.0.0.1", port);
    QVERIFY(peer.Accept());
    // Pausing turns the button into Resume Recv.
    form->sbtnPauseRecv->click();
    QCOMPARE(form->sbtnPauseRecv->text(), QStringLiteral("Resume Recv"));
    ConnectTo(*form, "127.0.0.1", port);
    QTcpSocket *remote = peer.Accept();
    QVERIFY(remote);
    // A new session starts receiving, and the button says so.
    QCOMPARE(form->sbtnPauseRecv->text(), QStringLiteral("Pause Recv"));
    remote->write("\xAB", 1);
    QTRY_COMPARE(form->memoRecv->Text(), QByteArray("AB"));
}

void tst_formMain::chunksAppendHexAndCount()
{
    LoopbackPeer peer;
    const auto form = NewForm();
    QTcpSocket *remote = OpenSession(peer, *form);
    QVERIFY(remote);
    const QList<QByteArray> chunks{QByteArray("\x00", 1), QByteArray("\xAB\x7F", 2), QByteArray("\xFF\x10\x01", 3)};
    for (const QByteArray &chunk : chunks) {
        // Each chunk is written only after the previous one has logged its line, so they arrive as
        // three separate receives rather than merged into one.
        const auto before = LogLines(*form).size();
        remote->write(chunk);
        remote->flush();
        QTRY_COMPARE(LogLines(*form).size(), before + 1);
    }
    // Each byte is two upper-case hex digits with no separator, chunks joined end to end: 00,
    // AB7F, FF1001.
    QCOMPARE(form->memoRecv->Text(), QByteArray("00AB7FFF1001"));
    // Three chunks and six bytes in all.
    QCOMPARE(form->lblRecvCount->text(), QStringLiteral("3"));
    QCOMPARE(form->lblRecvBytes->text(), QStringLiteral("6"));
    QCOMPARE(LogLines(*form), (QList<QByteArray>{"Connected successfully!", "Recv: 1 Bytes OK!", "Recv: 2 Bytes OK!",
                                                 "Recv: 3 Bytes OK!"}));
}

void tst_formMain::panesThroughAccessibility_data()
{
    QTest::addColumn<QString>("pane");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<QStringList>("told");
    // told is the list of text-insert events each pane reports: the receive pane gets "01AB0D0A"
    // at offset 0, the log its new line at offset 25, after "Connected successfully!\r\n" (23 + 2
    // characters), and the send pane nothing.
    QTest::newRow("receive") << "memoRecv" << "Recv Buffer" << true << QStringList{"insert 0 \"01AB0D0A\""};
    QTest::newRow("log") << "memoLog" << "Log" << true << QStringList{"insert 25 \"Recv: 4 Bytes OK!\r\n\""};
    QTest::newRow("send") << "memoSend" << "Send Buffer" << false << QStringList{};
}

void tst_formMain::panesThroughAccessibility()
{
    QFETCH(QString, pane);
    QFETCH(QString, name);
    QFETCH(bool, readOnly);
    QFETCH(QStringList, told);
    LoopbackPeer peer;
    const auto form = NewForm();
    QTcpSocket *remote = OpenSession(peer, *form);
    QVERIFY(remote);
    auto *view = form->findChild<MemoView *>(pane);
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(view);
    QVERIFY(face);
    QCOMPARE(face->role(), QAccessible::EditableText);
    QCOMPARE(face->text(QAccessible::Name), name);
    QCOMPARE(bool(face->state().readOnly), readOnly);

    // A chunk from the peer, told as it arrives and read back through the interface.
    ToldEvents events;
    remote->write(QByteArray("\x01\xAB\r\n", 4));
    remote->flush();
    // Two log lines mean the chunk has arrived and been shown.
    QTRY_COMPARE(LogLines(*form).size(), 2);
    QCOMPARE(events.Of(view), told);
    QAccessibleTextInterface *text = face->textInterface();
    // The whole text read through the interface equals the pane's bytes read as Latin-1.
    QCOMPARE(text->text(0, text->characterCount()), QString::fromLatin1(view->Text()));
    int start = -1, end = -1;
    if (pane == "memoRecv") {
        // Offsets 2 to 4 of "01AB0D0A" are the hex of the chunk's second byte.
        QCOMPARE(text->text(2, 4), QStringLiteral("AB"));
    } else if (pane == "memoLog") {
        // Reading the line after offset 0 gives the log's second line, ending with its CR LF.
        QCOMPARE(text->textAfterOffset(0, QAccessible::LineBoundary, &start, &end), QStringLiteral("Recv: 4 Bytes OK!\r\n"));
    } else {
        // Written and selected through the interface, sent by the button.
        face->editableTextInterface()->insertText(0, QStringLiteral("AB\nCD"));
        text->setSelection(0, 1, 5);
        QCOMPARE(view->SelText(), QByteArray("B\r\nC"));
        form->sbtnSend->click();
        // Send sends only the selection, four bytes.
        QCOMPARE(LoopbackPeer::ReadAtLeast(remote, 4), QByteArray("B\r\nC"));
    }
}

void tst_formMain::countersSurviveConnectAndClear()
{
    LoopbackPeer peer;
    const auto form = NewForm();
    // Counters continue from whatever the labels show: 5 packets and 120 bytes here.
    form->lblRecvCount->setText("5");
    form->lblRecvBytes->setText("120");
    const QString port = QString::number(peer.Port());
    ConnectTo(*form, "127.0.0.1", port);
    QTcpSocket *remote = peer.Accept();
    QVERIFY(remote);
    // A new connection does not reset the counters.
    QCOMPARE(form->lblRecvCount->text(), QStringLiteral("5"));
    remote->write("AB");
    QTRY_COMPARE(form->lblRecvBytes->text(), QStringLiteral("122"));
    // Clearing empties the pane but leaves the counters running: one more byte later gives 123.
    form->sbrtnClearRecv->click();
    QCOMPARE(form->memoRecv->Text(), QByteArray());
    remote->write("C");
    QTRY_COMPARE(form->memoRecv->Text(), QByteArray("43"));
    QCOMPARE(form->lblRecvCount->text(), QStringLiteral("7"));
    QCOMPARE(form->lblRecvBytes->text(), QStringLiteral("123"));
}

void tst_formMain::countersWrapAt32Bits()
{
    const auto form = NewForm();
    form->lblRecvCount->setText("2147483647");
    form->lblRecvBytes->setText("2147483000");
    const QByteArray chunk(1000, 'x');
    // Called directly with no socket: one packet of 1000 bytes added to the label values.
    form->RecvCallback(chunk.constData(), 1000);
    // The counters are 32-bit and wrap: 2147483647 + 1 is -2147483648, and 2147483000 + 1000 =
    // 2147484000 less 4294967296 is -2147483296.
    QCOMPARE(form->lblRecvCount->text(), QStringLiteral("-2147483648"));
    QCOMPARE(form->lblRecvBytes->text(), QStringLiteral("-2147483296"));
}

void tst_formMain::pauseHoldsAndResumes()
{
    LoopbackPeer peer;
    const auto form = NewForm();
    QTcpSocket *remote = OpenSession(peer, *form);
    QVERIFY(remote);
    form->sbtnPauseRecv->click();
    // The paused state is also kept as the button's Tag property, 1 while paused.
    QCOMPARE(form->sbtnPauseRecv->property("Tag").toInt(), 1);
    QCOMPARE(form->sbtnPauseRecv->text(), QStringLiteral("Resume Recv"));
    QVERIFY(form->RecvThread()->bPaused);
    QTest::qWait(1200); // a wait already under way may still deliver one chunk
    remote->write("held");
    remote->flush();
    QTest::qWait(1200);
    // Nothing from the peer is shown while paused.
    QCOMPARE(form->memoRecv->Text(), QByteArray());
    form->sbtnPauseRecv->click();
    QCOMPARE(form->sbtnPauseRecv->text(), QStringLiteral("Pause Recv"));
    QVERIFY(!form->RecvThread()->bPaused);
    // On resume the held bytes arrive: "held" as 68656C64.
    QTRY_COMPARE(form->memoRecv->Text(), QByteArray("68656C64"));
}

void tst_formMain::endOfConnectionLines_data()
{
    QTest::addColumn<bool>("reset");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("peer closes") << false << QByteArray("Lost connection to host!");
    QTest::newRow("peer resets") << true << QByteArray("Internal error: recv(): Connection reset by peer (10054)");
}

void tst_formMain::endOfConnectionLines()
{
    QFETCH(bool, reset);
    QFETCH(QByteArray, line);
    LoopbackPeer peer;
    const auto form = NewForm();
    QTcpSocket *remote = OpenSession(peer, *form);
    QVERIFY(remote);
    // A 5-second period makes the send start the timer without a second tick during the test, so
    // the checks below show the end of the connection stopped it.
    form->edtSendFreq->setText("5000");
    form->memoSend->SetText(Typed("x"));
    form->sbtnSend->click();
    QVERIFY(form->tmrSend->isActive());
    // Unread data makes a close a reset: read it first.
    QCOMPARE(LoopbackPeer::ReadAtLeast(remote, 1), QByteArray("x"));
    if (reset) {
        // SO_LINGER on with a zero timeout makes the close send a reset instead of a normal close.
        const linger hard{1, 0};
        ::setsockopt(int(remote->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    remote->close();
    QTRY_COMPARE(LogLines(*form).last(), line);
    QVERIFY(!form->tmrSend->isActive());
    QVERIFY(!form->sbtnSend->isEnabled());
    QVERIFY(!form->sbtnSendHexToBin->isEnabled());
    QVERIFY(!form->sbtnPauseRecv->isEnabled());
    QVERIFY(form->sbtnConnect->isEnabled());
    // The end of the session also resets the pause button's text.
    QCOMPARE(form->sbtnPauseRecv->text(), QStringLiteral("Pause Recv"));
}

void tst_formMain::reentrancyWhileStopping()
{
    LoopbackPeer peer;
    const auto form = NewForm();
    const QString port = QString::number(peer.Port());
    ConnectTo(*form, "127.0.0.1", port);
    QTcpSocket *first = peer.Accept();
    QVERIFY(first);
    form->memoSend->SetText(Typed("tick"));
    // A 20 ms period keeps sends coming while the second Connect stops the session.
    form->edtSendFreq->setText("20");
    form->sbtnSend->click();
    // At least one send has reached the peer before the second Connect.
    QVERIFY(LoopbackPeer::ReadAtLeast(first, 4).startsWith("tick"));

    // While the second Connect waits for the first session to stop, another
    // Connect click, timer ticks and a close request all arrive. Posted now,
    // so that the stop's first turn of messages runs it: a thread that has
    // only just started may end before a later turn, and the Connect's own
    // wait would then run it instead.
    int nestedClicks = 0;
    // Runs inside the second Connect's stop; Stopping confirms that, and it then clicks Connect,
    // clicks Send and closes the window.
    QTimer::singleShot(0, form.get(), [&] {
        QVERIFY(form->Stopping());
        ++nestedClicks;
        form->sbtnConnect->click();
        form->sbtnSend->click();
        form->close();
    });
    form->sbtnConnect->click();
    // The nested calls ran once, and when Connect returns the stop is over.
    QCOMPARE(nestedClicks, 1);
    QVERIFY(!form->Stopping());
    // No second session was started, nothing reached the new descriptor, and
    // the close, once the stop was done, ended the window.
    QTest::qWait(200);
    QVERIFY(!peer.server.hasPendingConnections());
    QVERIFY(!form->isVisible());
    QTRY_COMPARE(first->state(), QAbstractSocket::UnconnectedState);
}

void tst_formMain::heldCloseLeavesNoClosedNumber()
{
    LoopbackPeer peer;
    auto form = NewForm();
    QVERIFY(OpenSession(peer, *form));
    // The number of the session's socket, looked for again after the window has let it go.
    const int freed = form->Socket();
    // A close held while the next Connect stops the session: that Connect
    // then gives up its new attempt.
    QTimer::singleShot(0, form.get(), [&] {
        QVERIFY(form->Stopping());
        form->close();
    });
    // The close arrives during the stop, so this Connect makes no new attempt and leaves no
    // socket.
    form->sbtnConnect->click();
    QCOMPARE(form->Socket(), -1);
    QTRY_VERIFY(!form->isVisible());

    // The freed number goes to a file of the test's own, which the window's
    // destruction must leave alone.
    std::vector<Fd> lower;
    Fd file;
    // open returns the lowest free number, so new descriptors fill lower gaps first; those are
    // kept aside until the freed number comes back, up to 64 tries.
    for (int i = 0; i < 64 && file.Get() < 0; ++i) {
        Fd next(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        // A number above the freed one means it was already taken by something else, so the search
        // stops.
        if (next.Get() < 0 || next.Get() > freed)
            break;
        if (next.Get() == freed)
            file = std::move(next);
        else
            lower.push_back(std::move(next));
    }
    // The descriptors opened on the way are closed; only the one on the freed number is kept.
    lower.clear();
    QVERIFY2(file.Get() == freed, "the freed number went elsewhere");
    // Destroying the window must not close this number, which now belongs to the test.
    form.reset();
    struct stat after {};
    QCOMPARE(::fstat(freed, &after), 0);
    // The number is still open and still a character device with the numbers of /dev/null, the
    // file opened on it.
    QVERIFY(S_ISCHR(after.st_mode) && after.st_rdev == makedev(1, 3));
}

void tst_formMain::sendWorkingText_data()
{
    QTest::addColumn<bool>("hex");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("wire");
    QTest::newRow("two lines") << false << "AB\nCD" << QByteArray("AB\r\nCD");
    // Latin-1 characters go as their single bytes; a character outside Latin-1 goes as "?".
    QTest::newRow("high bytes") << false << QString::fromLatin1("\xE9\xFF") << QByteArray("\xE9\xFF");
    QTest::newRow("outside Latin-1") << false << QString::fromUtf8("\xE2\x82\xAC") << QByteArray("?");
    QTest::newRow("hex") << true << "414243" << QByteArray("ABC");
    // Hex digits may be lower case, and a zero byte is sent like any other, three bytes in all.
    QTest::newRow("hex lower case with zero") << true << "00ff0d" << QByteArray("\x00\xFF\x0D", 3);
}

void tst_formMain::sendWorkingText()
{
    QFETCH(bool, hex);
    QFETCH(QString, text);
    QFETCH(QByteArray, wire);
    LoopbackPeer peer;
    const auto form = NewForm();
    QTcpSocket *remote = OpenSession(peer, *form);
    QVERIFY(remote);
    form->memoSend->SetText(Typed(text));
    (hex ? form->sbtnSendHexToBin : form->sbtnSend)->click();
    QCOMPARE(LoopbackPeer::ReadAtLeast(remote, wire.size()), wire);
    QCOMPARE(LogLines(*form).last(), "Sent: " + QByteArray::number(wire.size()) + " Bytes OK!");
    QCOMPARE(form->SendMode(), hex ? 1 : 0);
    QVERIFY(!form->tmrSend->isActive()); // no period typed
}

void tst_formMain::sendSelectionOnly()
{
    LoopbackPeer peer;
    const auto form = NewForm();
    QTcpSocket *remote = OpenSession(peer, *form);
    QVERIFY(remote);
    // The buffer holds "ABCD\r\nEF"; start 1 and length 6 select "BCD\r\nE".
    form->memoSend->SetText(Typed("ABCD\nEF"));
    form->memoSend->SetSel(1, 6);
    form->sbtnSend->click();
    QCOMPARE(LoopbackPeer::ReadAtLeast(remote, 6), QByteArray("BCD\r\nE"));
}

void tst_formMain::malformedHexSendsNothing_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");
    // iIdx is the offset of the failing pair's second character, or the length for a size error:
    // "G1" fails at 1, "41 4" at 3 with the pair " 4".
    QTest::newRow("odd") << "414" << "Invalid buffer size in [Hex2Bytes] iIdx: [3] uiLen [3] buffer [414]";
    QTest::newRow("not a digit") << "G1" << "Invalid hex value [G : 1] in [Hex2Bytes] iIdx: [1] uiLen [2] buffer [G1]";
    QTest::newRow("space") << "41 4" << "Invalid hex value [  : 4] in [Hex2Bytes] iIdx: [3] uiLen [4] buffer [41 4]";
    // A typed control picture is "?", not a zero that would end the text.
    QTest::newRow("typed control picture") << QStringLiteral("41\u2400")
                                           << "Invalid buffer size in [Hex2Bytes] iIdx: [3] uiLen [3] buffer [41?]";
    // The typed line break is stored as CR LF, making six characters, and the pair "\r\n" at
    // offsets 2 and 3 fails.
    QTest::newRow("line break") << "41\n42"
                                << "Invalid hex value [\r : \n] in [Hex2Bytes] iIdx: [3] uiLen [6] buffer [41\r\n42]";
    QTest::newRow("8-bit character") << QString::fromLatin1("4\xe9" "1")
                                     << QString::fromLatin1("Invalid hex value [4 : \xe9] in [Hex2Bytes] iIdx: [1] uiLen [3] "
                                                            "buffer [4\xe9" "1]");
}

void tst_formMain::malformedHexSendsNothing()
{
    QFETCH(QString, text);
    QFETCH(QString, message);
    LoopbackPeer peer;
    const auto form = NewForm();
    QTcpSocket *remote = OpenSession(peer, *form);
    QVERIFY(remote);
    // A period is set so the check below shows a failed send never starts the timer.
    form->edtSendFreq->setText("30");
    form->memoSend->SetText(Typed(text));
    QTest::mouseClick(form->sbtnSendHexToBin, Qt::LeftButton);
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, message);
    QCOMPARE(LogLines(*form), QList<QByteArray>{"Connected successfully!"});
    QVERIFY(!form->tmrSend->isActive());
    // After a short wait the peer still has nothing: the failed send put no bytes on the wire.
    QTest::qWait(100);
    QCOMPARE(remote->bytesAvailable(), qint64(0));
}

void tst_formMain::emptySendIsAFailure()
{
    LoopbackPeer peer;
    const auto form = NewForm();
    QVERIFY(OpenSession(peer, *form));
    // An empty buffer is a failed send: the send() line is logged and the send and pause buttons
    // disabled.
    form->sbtnSend->click();
    QVERIFY(LogLines(*form).last().startsWith("Internal error: send(): "));
    QVERIFY(!form->sbtnSend->isEnabled());
    QVERIFY(!form->sbtnSendHexToBin->isEnabled());
    QVERIFY(!form->sbtnPauseRecv->isEnabled());
    // The receive thread keeps running; only the buttons changed.
    QVERIFY(form->RecvThread()->bRunning); // the connection stays open
}

void tst_formMain::timerRepeatsAndSwitches()
{
    LoopbackPeer peer;
    const auto form = NewForm();
    QTcpSocket *remote = OpenSession(peer, *form);
    QVERIFY(remote);
    form->edtSendFreq->setText("50");
    form->memoSend->SetText(Typed("41"));
    // Each tick sends "41" decoded as hex, one byte "A", every 50 ms.
    form->sbtnSendHexToBin->click();
    QVERIFY(form->tmrSend->isActive());
    QCOMPARE(form->tmrSend->interval(), 50);
    QByteArray got = LoopbackPeer::ReadAtLeast(remote, 3);
    QVERIFY2(got.startsWith("AAA"), got.constData());
    // A click on the other command switches the repetition to it.
    form->sbtnSend->click();
    QTest::qWait(200);
    // Whatever arrived so far is drained; the next six bytes must end with the text form.
    got = remote->readAll();
    got += LoopbackPeer::ReadAtLeast(remote, 6);
    QVERIFY2(got.endsWith("4141"), got.constData());
    const QList<QByteArray> lines = LogLines(*form);
    QVERIFY(lines.size() >= 6);
    // After the connect line every line reports a 1-byte hex or 2-byte text send.
    for (qsizetype i = 1; i < lines.size(); ++i)
        QVERIFY(lines[i] == "Sent: 1 Bytes OK!" || lines[i] == "Sent: 2 Bytes OK!");
}

void tst_formMain::timerStopsOnPeriod_data()
{
    QTest::addColumn<QString>("period");
    QTest::addColumn<bool>("restartsOnSend");
    QTest::newRow("zero") << "0" << true;
    QTest::newRow("negative") << "-5" << true;
    // Only an empty field leaves the timer stopped after the next Send; the other values restart
    // it.
    QTest::newRow("not a number") << "fast" << true;
    QTest::newRow("empty") << "" << false;
}

void tst_formMain::timerStopsOnPeriod()
{
    QFETCH(QString, period);
    QFETCH(bool, restartsOnSend);
    LoopbackPeer peer;
    const auto form = NewForm();
    QVERIFY(OpenSession(peer, *form));
    form->edtSendFreq->setText("250");
    form->memoSend->SetText(Typed("x"));
    form->sbtnSend->click();
    QVERIFY(form->tmrSend->isActive());
    form->edtSendFreq->setText(period);
    // Any edit of the period stops the running timer at once, keeping its last interval of 250.
    QVERIFY(!form->tmrSend->isActive());
    QCOMPARE(form->tmrSend->interval(), 250);
    form->sbtnSend->click();
    QCOMPARE(form->tmrSend->isActive(), restartsOnSend);
}

void tst_formMain::failedSendEndsRepetition()
{
    const auto form = NewForm();
    form->edtSendFreq->setText("20");
    form->memoSend->SetText(Typed("x"));
    // Enabled by hand with no connection, so the send runs on socket -1 and fails.
    form->sbtnSend->setEnabled(true);
    form->sbtnSend->click(); // no connection: iSocket is -1
    QVERIFY(LogLines(*form).last().startsWith("Internal error: send(): "));
    QVERIFY(!form->tmrSend->isActive());
    // A period typed after the failure does not start the timer either.
    form->edtSendFreq->setText("30");
    QVERIFY(!form->tmrSend->isActive());
}

void tst_formMain::sendAfterPeerReset()
{
    LoopbackPeer peer;
    const auto form = NewForm();
    QTcpSocket *remote = OpenSession(peer, *form);
    QVERIFY(remote);
    // Pausing keeps the receive thread from seeing the reset before the send does; the wait lets a
    // receive already in progress finish.
    form->sbtnPauseRecv->click(); // keep the receive thread from noticing first
    QTest::qWait(1100);
    const linger hard{1, 0};
    ::setsockopt(int(remote->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    remote->close();
    QTest::qWait(100);
    form->memoSend->SetText(Typed(QString(100, QLatin1Char('z'))));
    // The first send after a reset may still be accepted locally; if it logged Sent, a second send
    // meets the reset.
    form->sbtnSend->click(); // the process survives: no SIGPIPE
    if (LogLines(*form).last().startsWith("Sent:"))
        form->sbtnSend->click();
    const QByteArray last = LogLines(*form).last();
    QVERIFY2(last.startsWith("Internal error: send(): "), last.constData());
    // Any of the three error codes is accepted at the end of the line.
    QVERIFY(last.endsWith("(10054)") || last.endsWith("(10058)") || last.endsWith("(10053)"));
}

void tst_formMain::connectWaitAnswers_data()
{
    QTest::addColumn<QByteArray>("wait");
    QTest::addColumn<QByteArray>("during");
    // Three kinds of wait, each ended three ways: the give-up bound, a window close, or another
    // Connect.
    for (const char *wait : {"silent host", "silent name server", "silent IPv6 host"}) {
        QTest::addRow("%s, gives up", wait) << QByteArray(wait) << QByteArray();
        QTest::addRow("%s, window closed", wait) << QByteArray(wait) << QByteArray("close");
        QTest::addRow("%s, Connect again", wait) << QByteArray(wait) << QByteArray("connect");
    }
}

void tst_formMain::connectWaitAnswers()
{
    QFETCH(QByteArray, wait);
    QFETCH(QByteArray, during);
    // With the name server stalled, "localhost" is never answered; the other rows connect straight
    // to a silent address.
    const bool bLookup = wait == "silent name server";
    const bool bIpv6 = wait == "silent IPv6 host";
    SilentListener silent(bIpv6 ? AF_INET6 : AF_INET);
    QVERIFY(silent.IsValid());
    LoopbackPeer first;
    LoopbackPeer next;
    // Long enough, where the wait is ended by hand, that only the cancel can
    // end it within a second.
    const int iBoundMs = during.isEmpty() ? 800 : 10000;
    winsock_seam::SetGiveUpAfterMs(iBoundMs);
    // The guard undoes both settings even when a check returns early.
    winsock_seam::SetLookupsStalled(bLookup);
    const auto restore = qScopeGuard([] {
        winsock_seam::SetLookupsStalled(false);
        winsock_seam::ResetGiveUpAfter();
    });
    auto form = NewForm();
    // A session whose send timer runs: its ticks must not reach the attempt.
    QVERIFY(OpenSession(first, *form));
    form->memoSend->SetText("x");
    form->edtSendFreq->setText("20");
    form->sbtnSend->click();
    // The log after the session and its first send; the failed attempt must add exactly one line
    // to it.
    const QList<QByteArray> before = LogLines(*form);

    QElapsedTimer sinceRequest;
    WaitWatch watch(
        [&] {
            sinceRequest.start();
            if (during == "close")
                form->close();
            else
                ConnectTo(*form, "127.0.0.1", QString::number(next.Port()));
        },
        during.isEmpty() ? INT_MAX : 5);
    QElapsedTimer waited;
    waited.start();
    // The attempt waits on the silent listener's port until one of the three endings.
    ConnectTo(*form, bLookup ? "localhost" : bIpv6 ? "::1" : "127.0.0.1", QString::number(silent.port));

    // Whatever ended the wait, the attempt ends with its usual line, and
    // nothing else happened meanwhile; the window answered all along.
    QCOMPARE(LogLines(*form), before + QList<QByteArray>{"Internal error: ConnectToHost(): unknown error (-1)"});
    QCOMPARE(form->Socket(), -1);
    // The window kept turning its event loop while the attempt waited, at least five times.
    QVERIFY2(watch.Turns() >= 5, qPrintable(QString::number(watch.Turns())));
    if (during.isEmpty()) {
        // Given up by the bound: between 800 and 1800 ms after the click.
        QVERIFY2(waited.elapsed() >= iBoundMs && waited.elapsed() < iBoundMs + 1000,
                 qPrintable(QString::number(waited.elapsed())));
        return;
    }
    // A close or a second Connect ends the 10-second wait within a second of being requested.
    QVERIFY2(sinceRequest.elapsed() < 1000, qPrintable(QString::number(sinceRequest.elapsed())));
    if (during == "close") {
        QTRY_VERIFY_WITH_TIMEOUT(!form->isVisible(), 1000);
        QElapsedTimer destruction;
        destruction.start();
        // Destroying the window after the cancelled attempt takes under a second too.
        form.reset();
        QVERIFY(destruction.elapsed() < 1000);
        return;
    }
    // The new attempt runs, queued, with the texts now in the boxes.
    QTRY_COMPARE(LogLines(*form), QList<QByteArray>{"Connected successfully!"});
    QVERIFY(next.Accept());
    QVERIFY(form->sbtnSend->isEnabled());
    QCOMPARE(ReadFromRegistry(HKEY_CURRENT_USER, kKeyWirevane, "LastServerPort", varString, false, QString()).ToString(),
             QString::number(next.Port()));
}

void tst_formMain::sendWaitAnswers_data()
{
    QTest::addColumn<QByteArray>("during");
    QTest::newRow("peer reads it all") << QByteArray("read");
    QTest::newRow("peer resets half-way") << QByteArray("reset");
    QTest::newRow("window closed") << QByteArray("close");
    QTest::newRow("Connect again") << QByteArray("connect");
}

void tst_formMain::sendWaitAnswers()
{
    QFETCH(QByteArray, during);
    StalledPeer peer;
    LoopbackPeer next;
    auto form = NewForm();
    ConnectTo(*form, "127.0.0.1", QString::number(peer.port));
    peer.conn = AcceptWithin(peer.listener.Get(), 5000);
    QVERIFY(peer.conn.Get() >= 0);
    BoundBlockingSends(form->Socket());
    // 64 << 20 is 67108864 bytes when the peer reads all, matching the Sent line below; 16 << 20
    // otherwise.
    const QByteArray bytes = TypedLines(during == "read" ? 64 << 20 : 16 << 20);
    form->memoSend->SetText(bytes);

    std::unique_ptr<ThreadedReader> reader;
    // A wait that nothing else ends is ended by a reset, failing the test
    // rather than hanging it.
    QTimer::singleShot(20000, form.get(), [&peer] {
        if (WSAIsBlocking())
            CloseWithReset(peer.conn);
    });
    QElapsedTimer sinceRequest;
    WaitWatch watch(
        [&] {
            sinceRequest.start();
            if (during == "read")
                reader = std::make_unique<ThreadedReader>(peer.conn.Get(), bytes, bytes.size());
            else if (during == "reset")
                CloseWithReset(peer.conn);
            else if (during == "close")
                form->close();
            else
                ConnectTo(*form, "127.0.0.1", QString::number(next.Port()));
        },
        5);
    // The click returns only once the send has ended, however it ends.
    form->sbtnSend->click();
    QVERIFY2(watch.Turns() >= 5, qPrintable(QString::number(watch.Turns())));

    if (during == "read") {
        // The peer read everything: a single Sent line for the whole 64 MiB.
        QCOMPARE(LogLines(*form), (QList<QByteArray>{"Connected successfully!", "Sent: 67108864 Bytes OK!"}));
        reader->Join();
        QCOMPARE(reader->Received(), qint64(bytes.size()));
        QVERIFY(reader->Matches());
        return;
    }
    if (during == "reset") {
        // Never "OK" for part of it; the end of the connection comes after
        // the send's line, whichever of the two saw the reset first.
        QTRY_COMPARE(LogLines(*form).size(), 3);
        const QList<QByteArray> lines = LogLines(*form);
        QCOMPARE(lines[1], QByteArray("Internal error: send(): Connection reset by peer (10054)"));
        QVERIFY2(lines[2] == "Internal error: recv(): Connection reset by peer (10054)" ||
                     lines[2] == "Lost connection to host!",
                 lines[2].constData());
        QVERIFY(!form->sbtnSend->isEnabled());
        return;
    }
    // A cancelled send fails as a cancelled blocking call did.
    QCOMPARE(LogLines(*form).last(), QByteArray("Internal error: send(): Interrupted system call (10004)"));
    QVERIFY(!form->sbtnSend->isEnabled());
    QVERIFY(!form->sbtnSendHexToBin->isEnabled());
    QVERIFY(!form->sbtnPauseRecv->isEnabled());
    QVERIFY2(sinceRequest.elapsed() < 1000, qPrintable(QString::number(sinceRequest.elapsed())));
    if (during == "close") {
        QTRY_VERIFY_WITH_TIMEOUT(!form->isVisible(), 1000);
        form.reset();
    } else {
        // The queued Connect then runs and its success line replaces the log.
        QTRY_COMPARE(LogLines(*form), QList<QByteArray>{"Connected successfully!"});
        QVERIFY(next.Accept());
    }
    // Either way the stalled connection is closed.
    ThreadedReader rest(peer.conn.Get(), bytes, bytes.size());
    rest.Join();
    QVERIFY(rest.Ended());
    QVERIFY(rest.Matches());
}

void tst_formMain::timerWithStalledPeer()
{
    StalledPeer peer;
    auto form = NewForm();
    ConnectTo(*form, "127.0.0.1", QString::number(peer.port));
    peer.conn = AcceptWithin(peer.listener.Get(), 5000);
    QVERIFY(peer.conn.Get() >= 0);
    BoundBlockingSends(form->Socket());
    // A 64 KiB block of letters A to Z repeating, so the reader can check each block arrives whole
    // and in order.
    QByteArray block(64 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < block.size(); ++i)
        block[i] = char('A' + i % 26);
    form->memoSend->SetText(block);
    // The number of Sent lines: every log line but the first, the connect line.
    const auto sentLines = [&form] { return LogLines(*form).size() - 1; };

    int ticksWhileWaiting = 0;
    // Counts timer ticks handled while a send is blocking; any such tick would start a send during
    // another.
    connect(form->tmrSend, &QTimer::timeout, form.get(), [&] {
        if (WSAIsBlocking())
            ++ticksWhileWaiting;
    });
    // Once a send waits for the peer, 30 periods pass; then the peer reads.
    qsizetype atStall = -1;
    qsizetype afterStall = -1;
    std::unique_ptr<ThreadedReader> reader;
    // When a send first blocks, the Sent count is taken; 300 ms later, 30 periods of 10 ms, it is
    // taken again and a reader starts draining the peer.
    WaitWatch watch([&] {
        atStall = sentLines();
        QTimer::singleShot(300, form.get(), [&] {
            afterStall = sentLines();
            reader = std::make_unique<ThreadedReader>(peer.conn.Get(), block, LLONG_MAX);
        });
    });
    form->edtSendFreq->setText("10");
    form->sbtnSend->click();
    // Waits until the reader is running and at least 20 more sends have completed.
    QTRY_VERIFY_WITH_TIMEOUT(reader && sentLines() >= atStall + 20, 20000);
    // An empty period stops the timer; the short wait lets a last send finish.
    form->edtSendFreq->setText(QString());
    QTest::qWait(50);

    // Nothing was sent or kept while the send waited, and the sends went on
    // one at a time: whole blocks, in order, one line each.
    QVERIFY(atStall > 0);
    // No send completed during the 300 ms the peer did not read.
    QCOMPARE(afterStall, atStall);
    QCOMPARE(ticksWhileWaiting, 0);
    // Every Sent line accounts for one whole block: sends times 65536 bytes.
    const qint64 expected = qint64(sentLines()) * block.size();
    QTRY_COMPARE_WITH_TIMEOUT(reader->Received(), expected, 10000);
    QVERIFY(reader->Matches());
    const QList<QByteArray> lines = LogLines(*form);
    for (qsizetype i = 1; i < lines.size(); ++i)
        QCOMPARE(lines[i], QByteArray("Sent: 65536 Bytes OK!"));
}

void tst_formMain::endDuringSendCommand_data()
{
    QTest::addColumn<bool>("bTick");
    QTest::newRow("Hex To Binary and Send") << false;
    QTest::newRow("the timer's tick") << true;
}

void tst_formMain::endDuringSendCommand()
{
    QFETCH(bool, bTick);
    LoopbackPeer peer;
    const auto form = NewForm();
    QTcpSocket *remote = OpenSession(peer, *form);
    QVERIFY(remote);
    QByteArray hex;
    // 200000 hex digits, which decode to 100000 bytes of "A".
    for (int i = 0; i < 100000; ++i)
        hex += "41";
    form->memoSend->SetText(hex);
    form->edtSendFreq->setText("20");
    if (bTick) {
        form->sbtnSendHexToBin->click();
        // Unread data makes a close a reset: read it first.
        QCOMPARE(LoopbackPeer::ReadAtLeast(remote, 100000).size(), 100000);
    }
    // The next decode lasts 3 s; the peer closes as soon as it runs, and the
    // end of the connection reaches the window while it still runs.
    long_work_seam::SlowNextTo(15);
    bool bEndDuringDecode = false;
    QTimer watch;
    watch.setInterval(5);
    // Every 5 ms: while a decode runs, the peer's side is closed, and once the receive thread has
    // stopped, the end is marked as arriving during the decode.
    connect(&watch, &QTimer::timeout, form.get(), [&] {
        if (!LongWork::Busy())
            return;
        if (remote->state() != QAbstractSocket::UnconnectedState)
            remote->close();
        if (!form->RecvThread()->bRunning) {
            bEndDuringDecode = true;
            watch.stop();
        }
    });
    watch.start();
    const QList<QByteArray> before = LogLines(*form);
    // On the tick path the timer starts the slowed decode, and the test waits until that decode
    // has ended after the end arrived.
    if (bTick)
        QTRY_VERIFY_WITH_TIMEOUT(bEndDuringDecode && !LongWork::Busy(), 20000);
    else
        form->sbtnSendHexToBin->click();
    QVERIFY(bEndDuringDecode);

    // The send's own line, then the end; the timer is stopped for good.
    const QList<QByteArray> lines = LogLines(*form);
    // Exactly two new lines: the send's own line, then the end of the connection.
    QCOMPARE(lines.size(), before.size() + 2);
    QCOMPARE(lines.mid(0, before.size()), before);
    const QByteArray sent = lines[before.size()];
    // The send may have finished or failed, depending on when the close was seen.
    QVERIFY2(sent == "Sent: 100000 Bytes OK!" || sent.startsWith("Internal error: send(): "), sent.constData());
    QCOMPARE(lines.last(), QByteArray("Lost connection to host!"));
    QVERIFY(!form->tmrSend->isActive());
    QVERIFY(!form->sbtnSend->isEnabled());
    QVERIFY(!form->sbtnSendHexToBin->isEnabled());
    // A further wait shows no late tick or line appears after the end.
    QTest::qWait(100);
    QCOMPARE(LogLines(*form), lines);
}

void tst_formMain::emptyConnectLeavesWaitingSend_data()
{
    QTest::addColumn<bool>("bServerEmpty");
    QTest::newRow("server box empty") << true;
    QTest::newRow("port box empty") << false;
}

void tst_formMain::emptyConnectLeavesWaitingSend()
{
    QFETCH(bool, bServerEmpty);
    StalledPeer peer;
    const auto form = NewForm();
    ConnectTo(*form, "127.0.0.1", QString::number(peer.port));
    peer.conn = AcceptWithin(peer.listener.Get(), 5000);
    QVERIFY(peer.conn.Get() >= 0);
    BoundBlockingSends(form->Socket());
    // Kept to check the session's socket is unchanged after the empty Connect.
    const int32_t socket = form->Socket();
    const QByteArray bytes = TypedLines(16 << 20);
    form->memoSend->SetText(bytes);

    // While the send waits, Connect with an empty box; then the peer reads.
    bool bStillWaiting = false;
    std::unique_ptr<ThreadedReader> reader;
    WaitWatch watch(
        [&] {
            (bServerEmpty ? form->cboServer : form->cboServerPort)->setEditText(QString());
            form->sbtnConnect->click();
            bStillWaiting = WSAIsBlocking();
            reader = std::make_unique<ThreadedReader>(peer.conn.Get(), bytes, bytes.size());
        },
        5);
    form->sbtnSend->click();
    QVERIFY(watch.Acted());
    QVERIFY(bStillWaiting);
    // The send completes whole: 16 << 20 is 16777216 bytes in one Sent line.
    QCOMPARE(LogLines(*form), (QList<QByteArray>{"Connected successfully!", "Sent: 16777216 Bytes OK!"}));
    reader->Join();
    QCOMPARE(reader->Received(), qint64(bytes.size()));
    QVERIFY(reader->Matches());
    // Nothing was held for later either: the session goes on as it was.
    QCoreApplication::processEvents();
    QCOMPARE(LogLines(*form).size(), 2);
    QCOMPARE(form->Socket(), socket);
    QVERIFY(form->sbtnSend->isEnabled());
    QVERIFY(form->RecvThread()->bRunning);
}

void tst_formMain::commandErrorStaysInCommand_data()
{
    QTest::addColumn<QByteArray>("how");
    QTest::newRow("Hex To Binary and Send") << QByteArray("click");
    QTest::newRow("the timer's tick") << QByteArray("tick");
    QTest::newRow("the tool's Convert From Hex") << QByteArray("tool");
}

// The codec's error is shown by the command that met it. Under
// AddressSanitizer this also runs without any leak suppression for Qt: an
// exception that unwound through Qt's frames would leave what they hold.
void tst_formMain::commandErrorStaysInCommand()
{
    QFETCH(QByteArray, how);
    LoopbackPeer peer;
    const auto form = NewForm();
    QTcpSocket *remote = OpenSession(peer, *form);
    QVERIFY(remote);
    // "414" has three characters, an odd length, so each path meets the same size error.
    const QString message = QStringLiteral("Invalid buffer size in [Hex2Bytes] iIdx: [3] uiLen [3] buffer [414]");
    if (how == "tool") {
        QTest::mouseClick(form->sbtnHexTool, Qt::LeftButton);
        QVERIFY(form->HexTool());
        form->HexTool()->memoHex->SetText("414");
        QTest::mouseClick(form->HexTool()->bbtnFromHex, Qt::LeftButton);
    } else if (how == "tick") {
        form->memoSend->SetText("41");
        // A 10 ms period with "41" sends "A" on each tick; after the first arrives the text
        // becomes "414", and a later tick meets the error.
        form->edtSendFreq->setText("10");
        QTest::mouseClick(form->sbtnSendHexToBin, Qt::LeftButton);
        QCOMPARE(LoopbackPeer::ReadAtLeast(remote, 1).left(1), QByteArray("A"));
        form->memoSend->SetText("414");
        QTRY_COMPARE(boxes.size(), 1);
    } else {
        form->memoSend->SetText("414");
        QTest::mouseClick(form->sbtnSendHexToBin, Qt::LeftButton);
    }
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, message);
    // The box has the application's name as its caption, and OK, stop icon and task-modal as its
    // flags.
    QCOMPARE(boxes[0].caption, QCoreApplication::applicationName());
    QCOMPARE(boxes[0].flags, unsigned(MB_OK | MB_ICONSTOP | MB_TASKMODAL));
    // The error stops the timer on every path.
    QVERIFY(!form->tmrSend->isActive());
    // The window goes on: the next command works.
    form->edtSendFreq->setText(QString());
    form->memoSend->SetText("42");
    QTest::mouseClick(form->sbtnSendHexToBin, Qt::LeftButton);
    QByteArray got;
    // Reads accumulate until the last byte is "B", the decoded "42"; earlier bytes may include
    // leftover "A"s from the tick path.
    QTRY_VERIFY((got += remote->readAll()).endsWith('B'));
}

int main(int argc, char *argv[])
{
    // The application object is built before the test object, and qExec then runs the slots with
    // the command-line arguments.
    TApplication app(argc, argv);
    tst_formMain test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_formMain.moc"
