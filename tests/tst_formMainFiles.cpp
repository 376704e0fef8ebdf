// The buffer file commands of the main window: "Hex To Binary", "Save Hex to
// Binary File" and "Load Binary File", with real files in a temporary folder,
// real widgets and the dialogs answered through their seams.
#include "app/Application.h"
#include "app/CloseSignals.h"
#include "controls/LongWork.h"
#include "main_window/formMain.h"
#include "platform/Dialogs.h"
#include "platform/SysUtils.h"
#include "support/Files.h"
#include "support/LoopbackPeer.h"
#include "support/RecordedBoxes.h"
#include "support/SettingsHome.h"
#include "support/WindowSession.h"
#include "text/ByteText.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <climits>
#include <csignal>
#include <functional>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Text as the operator types it into a pane: line breaks as CR LF.
QByteArray Typed(const QString &text)
{
    // Fixtures that pre-fill memoSend go through this; "keep me" and "keep" hold no line break, so
    // later comparisons against the same plain byte strings still match.
    return TypedToBytes(text);
}
}

// Each test runs between init and cleanup, which give it a fresh settings home, an empty temporary
// folder, a window, a recording of message boxes and a file dialog handler that answers with
// chosenFile instead of asking anyone.
class tst_formMainFiles : public QObject {
    Q_OBJECT

private:
    // Optional so that init can emplace a new home for every test; emplace destroys the previous
    // one first.
    std::optional<SettingsHome> home;
    // Replaced in each init, so the previous folder goes with its QTemporaryDir and every test
    // starts with an empty one.
    std::unique_ptr<QTemporaryDir> files;
    std::unique_ptr<TfrmMain> form;
    RecordedBoxes boxes;
    // Every dialog title the handler saw, in order; a test checks it to prove a dialog opened
    // exactly once, or not at all, as in saveEmptyBufferWarns.
    QList<QString> dialogTitles;
    // Owner passed to the last dialog; save checks that it is the window itself.
    QObject *dialogOwner = nullptr;
    // The handler's answer; an empty string stands for a cancelled dialog, as in
    // saveCancelledWritesNothing and the "cancelled" load row.
    QString chosenFile;
    // Run inside the handler before it returns, so a test can change the window while its dialog
    // is open; init clears it so one test's hook never reaches the next.
    std::function<void()> whileDialogOpen;

    // A name such as "fixed/out.bin" gives a path in a subfolder, and "." gives the temporary
    // folder itself.
    QString Path(const QString &name) const { return files->filePath(name); }
    // A negative length sets no selection, so the command works on the whole pane; data rows use
    // -1 for that. Start and length count characters of the hex text: (2, 4) on "41424344" selects
    // "4243".
    void SelectRecv(qint64 start, qint64 length)
    {
        if (length >= 0)
            form->memoRecv->SetSel(start, length);
    }

private slots:
    // Shared state is reset before the handler and the window are set up; boxes.answer goes back
    // to IDYES, which only the load rows override.
    void init()
    {
        home.emplace();
        files = std::make_unique<QTemporaryDir>();
        dialogTitles.clear();
        dialogOwner = nullptr;
        chosenFile.clear();
        whileDialogOpen = nullptr;
        boxes.answer = IDYES;
        boxes.Install();
        // Captures this, records the owner and title, runs the hook if one is set, then returns
        // chosenFile as the chosen path.
        SetFileDialogHandler([this](QObject *owner, const TFileDialog &dialog) {
            dialogOwner = owner;
            dialogTitles.append(dialog.Title);
            if (whileDialogOpen)
                whileDialogOpen();
            return chosenFile;
        });
        // A new window per test, shown; terminationSignalClosesTheWindow relies on it being
        // visible so it can see it close.
        form = std::make_unique<TfrmMain>(nullptr);
        form->show();
    }
    // The window goes first, while the dialog handler and box recorder are still installed; home
    // and files are left for the next init to replace.
    void cleanup()
    {
        form.reset();
        SetFileDialogHandler(nullptr);
        boxes.Remove();
    }

    void dialogsAsDescribed();

    void hexToBinary_data();
    void hexToBinary();
    void hexToBinaryMalformed_data();
    void hexToBinaryMalformed();

    void save_data();
    void save();
    void saveEmptyBufferWarns();
    void saveCancelledWritesNothing();
    void saveTakesTextReceivedDuringDialog();
    void saveMalformedKeepsTheOldFile();
    void saveFailures_data();
    void saveFailures();
    void saveReplacesTheFile_data();
    void saveReplacesTheFile();
    void saveReceivedCapture_data();
    void saveReceivedCapture();
    void saveConvertedCaptureThroughCodec();
    void saveUnreadableCaptureFails_data();
    void saveUnreadableCaptureFails();
    void unreadableCaptureShownNotConverted();
    void terminationSignalClosesTheWindow_data();
    void terminationSignalClosesTheWindow();

    void load_data();
    void load();
    void loadNothingChosenOrUnopenable_data();
    void loadNothingChosenOrUnopenable();
    void loadRefused_data();
    void loadRefused();
    void rawLoadSentByteExact();
    void copiedAndPastedSentByteExact();
    void textPastTwoGiBSentWhole();
    void loadRefusedWhenMemoryIsShort_data();
    void loadRefusedWhenMemoryIsShort();
    void textRulesOnTheWire_data();
    void textRulesOnTheWire();
};

// Reads the dialog objects' fields directly; neither dialog is opened here, so dialogTitles stays
// untouched.
void tst_formMainFiles::dialogsAsDescribed()
{
    QCOMPARE(form->dlgSaveFile.Kind, TFileDialogKind::Save);
    QCOMPARE(form->dlgSaveFile.Title, QStringLiteral("Save binary file as..."));
    QCOMPARE(form->dlgSaveFile.Filter, QStringLiteral("All Files (*.*)|*.*"));
    QCOMPARE(form->dlgSaveFile.Options, unsigned(ofOverwritePrompt | ofShowHelp | ofExtensionDifferent | ofEnableSizing));
    QCOMPARE(form->dlgOpenFile.Kind, TFileDialogKind::Open);
    QCOMPARE(form->dlgOpenFile.Title, QStringLiteral("Load file contents into Send Buffer..."));
    QCOMPARE(form->dlgOpenFile.Filter, QStringLiteral("All Files (*.*)|*.*"));
    QCOMPARE(form->dlgOpenFile.Options, unsigned(ofShowHelp | ofFileMustExist | ofShareAware | ofEnableSizing));
    // "*.*" means every file, also those without a dot in the name.
    QCOMPARE(QtFileFilter(form->dlgOpenFile.Filter), QStringLiteral("All Files (*)"));
    // Pairs of description and patterns, split at "|", become "description (patterns)" joined by
    // ";;", semicolons between patterns become spaces, and "*.*" becomes "*".
    QCOMPARE(QtFileFilter(QStringLiteral("Text (*.txt;*.log)|*.txt;*.log|All Files (*.*)|*.*")),
             QStringLiteral("Text (*.txt *.log);;All Files (*)"));
}

// selLength -1 converts the whole pane; any other value converts only the selected characters.
void tst_formMainFiles::hexToBinary_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("selStart");
    QTest::addColumn<qint64>("selLength");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("pairs") << QByteArray("414243") << qint64(0) << qint64(-1) << QByteArray("ABC");
    QTest::newRow("spaces between pairs") << QByteArray("41 42 43") << qint64(0) << qint64(-1) << QByteArray("ABC");
    QTest::newRow("lower case") << QByteArray("6a6B") << qint64(0) << qint64(-1) << QByteArray("jk");
    // The pane's result ends at the first zero byte: "41 42 00 43 44" gives "AB", and the bytes
    // after the zero are dropped.
    QTest::newRow("stops at zero byte") << QByteArray("4142004344") << qint64(0) << qint64(-1) << QByteArray("AB");
    // "4243", selected at (2, 4), becomes "BC" in place, while "41" and "44" around it stay as hex
    // text: "41BC44".
    QTest::newRow("selection in place") << QByteArray("41424344") << qint64(2) << qint64(4) << QByteArray("41BC44");
    QTest::newRow("empty") << QByteArray() << qint64(0) << qint64(-1) << QByteArray();
    // 0D 0A stays two bytes and is not made one line break; E9 and FF stay single bytes rather
    // than becoming characters of another encoding.
    QTest::newRow("line ends and high bytes stay bytes")
        << QByteArray("0D0A0AE9FF0D") << qint64(0) << qint64(-1) << QByteArray("\r\n\n\xE9\xFF\r");
}

// Besides the converted text, the counters must still read 0: converting the pane is not counted
// as received data.
void tst_formMainFiles::hexToBinary()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, selStart);
    QFETCH(qint64, selLength);
    QFETCH(QByteArray, expected);
    form->memoRecv->SetText(text);
    SelectRecv(selStart, selLength);
    QTest::mouseClick(form->sbtnRecvHexToBin, Qt::LeftButton);
    QCOMPARE(form->memoRecv->Text(), expected);
    QVERIFY(boxes.isEmpty());
    QCOMPARE(form->lblRecvCount->text(), QStringLiteral("0"));
    QCOMPARE(form->lblRecvBytes->text(), QStringLiteral("0"));
}

void tst_formMainFiles::hexToBinaryMalformed_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("selStart");
    QTest::addColumn<qint64>("selLength");
    QTest::addColumn<QString>("message");
    // With its space gone, "41 4" leaves the three digits "414"; the message quotes them and their
    // length 3.
    QTest::newRow("odd length") << QByteArray("41 4") << qint64(0) << qint64(-1)
                                << QStringLiteral("Invalid buffer size in [Hex2Bytes] iIdx: [3] uiLen [3] buffer [414]");
    // The selection (2, 2) of "41G242" is "G2", so the message quotes only those two characters,
    // not the whole pane.
    QTest::newRow("invalid digit in selection")
        << QByteArray("41G242") << qint64(2) << qint64(2)
        << QStringLiteral("Invalid hex value [G : 2] in [Hex2Bytes] iIdx: [1] uiLen [2] buffer [G2]");
}

// On a malformed text, exactly one box appears with the codec's message and the pane keeps its
// text unchanged.
void tst_formMainFiles::hexToBinaryMalformed()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, selStart);
    QFETCH(qint64, selLength);
    QFETCH(QString, message);
    form->memoRecv->SetText(text);
    SelectRecv(selStart, selLength);
    QTest::mouseClick(form->sbtnRecvHexToBin, Qt::LeftButton);
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, message);
    QCOMPARE(form->memoRecv->Text(), text);
}

void tst_formMainFiles::save_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("selStart");
    QTest::addColumn<qint64>("selLength");
    QTest::addColumn<QByteArray>("expected");
    // Unlike Hex To Binary in the pane, the file gets every byte, the zero and the line ends
    // included, four bytes in all.
    QTest::newRow("zero and line-end bytes exactly")
        << QByteArray("000A0D0A") << qint64(0) << qint64(-1) << QByteArray("\x00\x0A\x0D\x0A", 4);
    // Text of only spaces is not an empty pane: the dialog opens and an empty file is written,
    // with no warning.
    QTest::newRow("only spaces: empty file") << QByteArray("   ") << qint64(0) << qint64(-1) << QByteArray();
    QTest::newRow("spaces removed") << QByteArray("41 42 43") << qint64(0) << qint64(-1) << QByteArray("ABC");
    // Only "4243", selected at (2, 4), is written: two bytes, "BC".
    QTest::newRow("selection only") << QByteArray("41424344") << qint64(2) << qint64(4) << QByteArray("BC");
    QTest::newRow("bytes after a zero too")
        << QByteArray("4100FF80") << qint64(0) << qint64(-1) << QByteArray("A\x00\xFF\x80", 4);
    // The codec reads a zero-terminated text: what follows a zero character is not its.
    QTest::newRow("a zero character ends the text")
        << QByteArray("41 42\x00zz", 8) << qint64(0) << qint64(-1) << QByteArray("AB");
}

// Each row saves over an existing file chosen through the handler, then checks the file's bytes
// and that the pane is unchanged.
void tst_formMainFiles::save()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, selStart);
    QFETCH(qint64, selLength);
    QFETCH(QByteArray, expected);
    // An existing, longer file is replaced, not overwritten in part.
    chosenFile = Path("out.bin");
    // A 100-byte file that is longer than any expected result, so leftover 'x' bytes would show
    // that the file was not truncated.
    WriteFile(chosenFile, QByteArray(100, 'x'));
    form->memoRecv->SetText(text);
    SelectRecv(selStart, selLength);
    QTest::mouseClick(form->sbtnSaveHexToBinFile, Qt::LeftButton);
    QCOMPARE(dialogTitles, QList<QString>{QStringLiteral("Save binary file as...")});
    // The dialog is owned by the window, not opened without a parent.
    QCOMPARE(dialogOwner, static_cast<QObject *>(form.get()));
    QCOMPARE(FileBytes(chosenFile), expected);
    QVERIFY(boxes.isEmpty());
    QCOMPARE(form->memoRecv->Text(), text);
}

// An empty pane is refused before the dialog opens: a single warning, no title recorded, and no
// file created.
void tst_formMainFiles::saveEmptyBufferWarns()
{
    chosenFile = Path("out.bin");
    QTest::mouseClick(form->sbtnSaveHexToBinFile, Qt::LeftButton);
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, QStringLiteral("No data to save, size is 0"));
    QCOMPARE(boxes[0].caption, QStringLiteral("Warning"));
    QCOMPARE(boxes[0].flags, 0x2000u);
    QVERIFY(dialogTitles.isEmpty());
    QVERIFY(!QFile::exists(chosenFile));
}

// An empty answer from the handler counts as cancel: no box, and the temporary folder stays empty.
void tst_formMainFiles::saveCancelledWritesNothing()
{
    form->memoRecv->SetText("4142");
    chosenFile.clear();
    QTest::mouseClick(form->sbtnSaveHexToBinFile, Qt::LeftButton);
    QCOMPARE(dialogTitles.size(), 1);
    QVERIFY(boxes.isEmpty());
    QVERIFY(QDir(files->path()).isEmpty());
}

void tst_formMainFiles::saveTakesTextReceivedDuringDialog()
{
    form->memoRecv->SetText("4142");
    chosenFile = Path("late.bin");
    // The receive callback runs while the dialog's own loop turns.
    whileDialogOpen = [this] { form->RecvCallback("DE", 2); };
    QTest::mouseClick(form->sbtnSaveHexToBinFile, Qt::LeftButton);
    QCOMPARE(FileBytes(chosenFile), QByteArray("ABDE"));
}

// Received chunks: every byte value, three times over, in chunks of 256.
QByteArray ReceiveEveryByte(TfrmMain &form)
{
    QByteArray sent;
    for (int chunk = 0; chunk < 3; ++chunk) {
        QByteArray bytes(256, Qt::Uninitialized);
        for (int i = 0; i < 256; ++i)
            bytes[i] = char((i * 7 + chunk) & 0xFF);
        // Each chunk goes straight to the receive callback as if read from a socket; 3 chunks of
        // 256 bytes become 1536 hex characters in the pane.
        form.RecvCallback(bytes.constData(), int32_t(bytes.size()));
        sent += bytes;
    }
    return sent;
}

void tst_formMainFiles::saveReceivedCapture_data()
{
    QTest::addColumn<qint64>("selStart");
    QTest::addColumn<qint64>("selLength");
    QTest::newRow("the whole capture") << qint64(0) << qint64(-1);
    // Characters 200 to 799 are bytes 100 to 399, which cross the border between the first and
    // second chunks of 256.
    QTest::newRow("a selection of whole bytes across chunks") << qint64(2 * 100) << qint64(2 * 300);
    // The pairs of the text then straddle the stored bytes.
    QTest::newRow("a selection between a byte's digits") << qint64(1) << qint64(600);
}

// The expected bytes are derived from the same hex text the pane shows, so a selection between
// digits expects whatever fromHex makes of the shifted pairs.
void tst_formMainFiles::saveReceivedCapture()
{
    QFETCH(qint64, selStart);
    QFETCH(qint64, selLength);
    const QByteArray sent = ReceiveEveryByte(*form);
    const QByteArray hex = sent.toHex().toUpper();
    // Upper-case hex, two characters a byte: 768 bytes give 1536 characters.
    QCOMPARE(form->memoRecv->Text(), hex);
    SelectRecv(selStart, selLength);
    chosenFile = Path("capture.bin");
    QTest::mouseClick(form->sbtnSaveHexToBinFile, Qt::LeftButton);
    QVERIFY(boxes.isEmpty());
    const QByteArray expected = QByteArray::fromHex(selLength < 0 ? hex : hex.mid(selStart, selLength));
    // Difference is expected to be empty when the file and the expected bytes are equal.
    QCOMPARE(Difference(FileBytes(chosenFile), expected), QByteArray());
}

void tst_formMainFiles::saveConvertedCaptureThroughCodec()
{
    // Characters now stand in the capture: the codec decides, with its message.
    ReceiveEveryByte(*form);
    // Characters 0x82 to 0x85 are the hex of bytes 0x41 and 0x42 of chunk 0, which are 0xC7 and
    // 0xCE (0x41 * 7 = 0x1C7, 0x42 * 7 = 0x1CE); converting them puts two characters that are no
    // hex digits into the pane.
    form->memoRecv->SetSel(2 * 0x41, 2 * 2);
    // Calls the click handler directly; the save that follows then hits those two characters and
    // must fail with the codec's message.
    form->sbtnRecvHexToBinClick();
    chosenFile = Path("converted.bin");
    WriteFile(chosenFile, "old contents");
    QTest::mouseClick(form->sbtnSaveHexToBinFile, Qt::LeftButton);
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes[0].text.startsWith(QStringLiteral("Invalid hex value [")), qPrintable(boxes[0].text.left(80)));
    // The failed save leaves the old file as it was.
    QCOMPARE(FileBytes(chosenFile), QByteArray("old contents"));
}

// The store's descriptor taken over by one opened write-only, on a file that
// the kernel copies nothing from: every read of the capture fails, as a
// disk's I/O error fails it.
void MakeUnreadable(const ReceivedStore &store)
{
    // dup3 puts this descriptor in place of the store's number, so the store still holds its
    // number, but it now names a file open only for writing and each read fails with EBADF, the
    // error checked in saveUnreadableCaptureFails.
    const int writeOnly = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    QVERIFY(writeOnly >= 0 && ::dup3(writeOnly, store.Descriptor(), O_CLOEXEC) >= 0);
    ::close(writeOnly);
}

// Every entry, hidden and system ones included, but not "." and ".."; used to prove that no
// temporary file is left beside the target.
QStringList Entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

void tst_formMainFiles::saveUnreadableCaptureFails_data()
{
    QTest::addColumn<bool>("fifo");
    QTest::addColumn<qint64>("selStart");
    QTest::addColumn<qint64>("selLength");
    QTest::newRow("to a FIFO") << true << qint64(0) << qint64(-1);
    QTest::newRow("over a file") << false << qint64(0) << qint64(-1);
    QTest::newRow("a selection between a byte's digits") << true << qint64(1) << qint64(600);
}

// A capture that cannot be read back is never saved as zeros: the save
// fails with the read's error and the old file stays.
void tst_formMainFiles::saveUnreadableCaptureFails()
{
    QFETCH(bool, fifo);
    QFETCH(qint64, selStart);
    QFETCH(qint64, selLength);
    // Fills the pane through the store first, then takes away its reads, so the pane still knows
    // its length but cannot read its bytes back.
    ReceiveEveryByte(*form);
    MakeUnreadable(*form->memoRecv->Model().Store());
    SelectRecv(selStart, selLength);
    chosenFile = Path("out.bin");
    int reader = -1;
    if (fifo) {
        QVERIFY(::mkfifo(QFile::encodeName(chosenFile).constData(), 0600) == 0);
        // Opening the FIFO's read end first, without blocking, lets the save open it for writing;
        // a FIFO with no reader would block that open.
        reader = ::open(QFile::encodeName(chosenFile).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(reader >= 0);
    } else {
        WriteFile(chosenFile, "old contents");
    }
    QTest::mouseClick(form->sbtnSaveHexToBinFile, Qt::LeftButton);
    QCOMPARE(boxes.size(), 1);
    // The message quotes the target path and the read's error, EBADF, and not an error of the
    // write.
    QCOMPARE(boxes[0].text, QStringLiteral("The file \"%1\" could not be written completely: %2")
                                .arg(chosenFile, QString::fromLocal8Bit(std::strerror(EBADF))));
    if (fifo) {
        char got[4096];
        // The non-blocking read gets nothing, or fails, when no byte was written; max with 0 makes
        // both an empty array, and toHex keeps any stray bytes printable in a failure report.
        const ssize_t n = ::read(reader, got, sizeof got);
        ::close(reader);
        QCOMPARE(QByteArray(got, std::max<ssize_t>(n, 0)).toHex(), QByteArray());
    } else {
        QCOMPARE(FileBytes(chosenFile), QByteArray("old contents"));
    }
    // Only the target remains, the FIFO or the old file, so a save that fails leaves no temporary
    // file behind.
    QCOMPARE(Entries(files->path()), QStringList{"out.bin"});
}

// The pane shows what it can and says why the rest is missing; Hex To
// Binary stops with the read's error and changes nothing.
void tst_formMainFiles::unreadableCaptureShownNotConverted()
{
    ReceiveEveryByte(*form);
    // Taken while the store can still be read, so only the length is compared afterwards.
    const QByteArray before = form->memoRecv->Text();
    MakeUnreadable(*form->memoRecv->Model().Store());
    // Painting makes the pane read the store; doing so raises no box, and the pane's message about
    // the missing part is not checked here.
    form->memoRecv->grab();
    QVERIFY(boxes.isEmpty());
    QTest::mouseClick(form->sbtnRecvHexToBin, Qt::LeftButton);
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes[0].text.startsWith(QStringLiteral("Part of the received data cannot be read back from \"")),
             qPrintable(boxes[0].text));
    // The failed conversion changes nothing, so the pane keeps its length.
    QCOMPARE(form->memoRecv->Length(), before.size());
}

void tst_formMainFiles::terminationSignalClosesTheWindow_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

// As the close button closes it: the save under way is let go, its new file
// removed and the old file kept.
void tst_formMainFiles::terminationSignalClosesTheWindow()
{
    QFETCH(int, signal);
    // Installs the signal handling on this window, so the signal is expected to close it as the
    // close button would.
    CloseOnTerminationSignals(form.get());
    chosenFile = Path("out.bin");
    WriteFile(chosenFile, "old contents");
    // 8000 '4' characters, which are 4000 bytes of 0x44 to convert and write.
    form->memoRecv->SetText(QByteArray(2 * 4000, '4'));
    // Set through the long-work seam so that the save is still under way when the signal comes 300
    // ms later.
    long_work_seam::SlowNextTo(1000);
    // The process signals itself from a timer, which fires while the click's save is still
    // running.
    QTimer::singleShot(300, [signal] { ::kill(::getpid(), signal); });
    QTest::mouseClick(form->sbtnSaveHexToBinFile, Qt::LeftButton);
    // QTRY_VERIFY, because the window closes only once the event loop handles the signal.
    QTRY_VERIFY(!form->isVisible());
    QVERIFY(boxes.isEmpty());
    QCOMPARE(FileBytes(chosenFile), QByteArray("old contents"));
    // Polled as well: the new file is removed while the save is let go, and in the end only the
    // old one remains.
    QTRY_COMPARE(Entries(files->path()), QStringList{"out.bin"});
}

void tst_formMainFiles::saveMalformedKeepsTheOldFile()
{
    chosenFile = Path("old.bin");
    WriteFile(chosenFile, "old contents");
    // Three digits are an odd length, so the codec refuses before anything is written.
    form->memoRecv->SetText("414");
    QTest::mouseClick(form->sbtnSaveHexToBinFile, Qt::LeftButton);
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, QStringLiteral("Invalid buffer size in [Hex2Bytes] iIdx: [3] uiLen [3] buffer [414]"));
    QCOMPARE(FileBytes(chosenFile), QByteArray("old contents"));
    // Only old.bin remains; no half-written file is left beside it.
    QCOMPARE(QDir(files->path()).entryList(QDir::Files | QDir::Hidden), QStringList{"old.bin"});
}

void tst_formMainFiles::saveFailures_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("reason");
    // A device that is always full: the write cannot complete.
    QTest::newRow("disk full") << QStringLiteral("/dev/full") << QStringLiteral("No space left on device");
    // A file that does not open ends the command without a message.
    QTest::newRow("folder missing") << QStringLiteral("missing/out.bin") << QString();
    // Path(".") is the temporary folder itself, which cannot be opened as a file, so, as with a
    // missing folder, no message is shown.
    QTest::newRow("a folder") << QStringLiteral(".") << QString();
}

void tst_formMainFiles::saveFailures()
{
    QFETCH(QString, file);
    QFETCH(QString, reason);
    // Device paths such as /dev/full are taken as they stand; other names go into the temporary
    // folder.
    chosenFile = file.startsWith('/') ? file : Path(file);
    form->memoRecv->SetText("41424344");
    QTest::mouseClick(form->sbtnSaveHexToBinFile, Qt::LeftButton);
    if (reason.isEmpty()) {
        QVERIFY(boxes.isEmpty());
        return;
    }
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].caption, QStringLiteral("Warning"));
    QCOMPARE(boxes[0].flags, 0x2000u);
    // The message names the file between double quotes.
    QVERIFY2(boxes[0].text.contains(QLatin1Char('"') + chosenFile + QLatin1Char('"')), qPrintable(boxes[0].text));
    QVERIFY2(boxes[0].text.contains(reason), qPrintable(boxes[0].text));
}

void tst_formMainFiles::saveReplacesTheFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("its permissions kept") << "permissions";
    QTest::newRow("a new file as the umask makes it") << "new";
    QTest::newRow("a symbolic link followed, the link kept") << "link";
    QTest::newRow("a link to a file not made yet") << "dangling";
    QTest::newRow("a folder that allows no new file: in place") << "read-only folder";
}

void tst_formMainFiles::saveReplacesTheFile()
{
    QFETCH(QString, kind);
    QString file = Path("out.bin");
    chosenFile = file;
    if (kind == "permissions") {
        // Longer than the four new bytes, so anything left of the old contents would show.
        WriteFile(file, "old contents, longer than the new");
        QVERIFY(::chmod(QFile::encodeName(file).constData(), 0604) == 0);
    } else if (kind == "link" || kind == "dangling") {
        file = Path("real.bin");
        if (kind == "link")
            WriteFile(file, "old contents, longer than the new");
        chosenFile = Path("link.bin");
        // The link holds the relative target "real.bin"; in the "dangling" case that file does not
        // exist yet and the save must create it through the link.
        QVERIFY(QFile::link("real.bin", chosenFile));
    } else if (kind == "read-only folder") {
        // root can create files even in a 0555 folder, so the case cannot be set up.
        if (::geteuid() == 0)
            QSKIP("root makes files in any folder");
        QVERIFY(QDir(files->path()).mkdir("fixed"));
        file = chosenFile = Path("fixed/out.bin");
        WriteFile(file, "old contents, longer than the new");
        // Once the folder is 0555, no new file can be made in it, so the save has to write the
        // existing file in place; this is checked below by its unchanged inode.
        QVERIFY(::chmod(QFile::encodeName(Path("fixed")).constData(), 0555) == 0);
    }
    // The result of stat is ignored: for "new" and "dangling" the file does not exist yet and
    // before stays zeroed.
    struct stat before {};
    ::stat(QFile::encodeName(file).constData(), &before);
    form->memoRecv->SetText("41424344");
    QTest::mouseClick(form->sbtnSaveHexToBinFile, Qt::LeftButton);
    QVERIFY(boxes.isEmpty());
    QCOMPARE(FileBytes(file), QByteArray("ABCD"));
    struct stat after {};
    QCOMPARE(::stat(QFile::encodeName(file).constData(), &after), 0);
    // umask can only be read by setting it, so the old mask is put straight back on the next line.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (kind == "permissions")
        QCOMPARE(after.st_mode & 07777, mode_t(0604));
    else if (kind == "new")
        QCOMPARE(after.st_mode & 07777, mode_t(0666 & ~mask));
    else if (kind == "read-only folder")
        QCOMPARE(after.st_ino, before.st_ino);
    if (kind == "link" || kind == "dangling") {
        QVERIFY(QFileInfo(chosenFile).isSymLink());
        // The name is still a link and still points to real.bin, so the save wrote through the
        // link instead of replacing it.
        QCOMPARE(QFileInfo(chosenFile).symLinkTarget(), file);
    }
    ::chmod(QFile::encodeName(Path("fixed")).constData(), 0755);
    // Nothing else is left beside it.
    const QStringList left =
        QDir(QFileInfo(file).path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // The link cases leave two entries, the link and its target; the others leave only the file.
    QCOMPARE(left.size(), kind == "link" || kind == "dangling" ? 2 : 1);
}

void tst_formMainFiles::load_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<bool>("convert");
    QTest::addColumn<int>("reply");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QString>("shown");
    // A zero first, then 0xFF and CR LF, four bytes in all.
    const QByteArray mixed("\x00\xFF\x0D\x0A", 4);
    // The hex load asks no question, so the reply column is unused here and holds 0.
    QTest::newRow("hex") << mixed << true << 0 << QByteArray("00FF0D0A") << QStringLiteral("00FF0D0A");
    // A raw load stops at the first zero byte; here that is the first byte, so the pane ends up
    // empty and "keep me" is gone.
    QTest::newRow("raw, first byte zero") << mixed << false << int(IDYES) << QByteArray() << QString();
    // The pane holds the CR LF bytes as they were; BytesToText shows the pair as a single line
    // break.
    QTest::newRow("raw, two lines") << QByteArray("AB\r\nCD") << false << int(IDYES) << QByteArray("AB\r\nCD")
                                    << QStringLiteral("AB\nCD");
    QTest::newRow("raw, stops at zero") << QByteArray("AB\x00" "CD", 5) << false << int(IDYES) << QByteArray("AB")
                                        << QStringLiteral("AB");
    QTest::newRow("hex, empty file") << QByteArray() << true << 0 << QByteArray() << QString();
    QTest::newRow("raw, empty file") << QByteArray() << false << int(IDYES) << QByteArray() << QString();
    // Answering No to the raw question leaves the pane's text as it was.
    QTest::newRow("answer No keeps the text") << QByteArray("AB") << false << int(IDNO) << QByteArray("keep me")
                                              << QStringLiteral("keep me");
}

void tst_formMainFiles::load()
{
    QFETCH(QByteArray, contents);
    QFETCH(bool, convert);
    QFETCH(int, reply);
    QFETCH(QByteArray, expected);
    QFETCH(QString, shown);
    chosenFile = Path("in.bin");
    WriteFile(chosenFile, contents);
    // The raw load's question gets this row's answer.
    boxes.answer = reply;
    form->memoSend->SetText(Typed("keep me"));
    form->chkLoadAndConvertHex->setChecked(convert);
    QTest::mouseClick(form->sbtnLoadBinToHex, Qt::LeftButton);
    QCOMPARE(dialogTitles, QList<QString>{QStringLiteral("Load file contents into Send Buffer...")});
    QCOMPARE(form->memoSend->Text(), expected);
    // Checks the shown text as well as the bytes, since CR LF appears as "\n".
    QCOMPARE(BytesToText(form->memoSend->Text()), shown);
    if (convert) {
        QVERIFY(boxes.isEmpty());
    } else {
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].text, QStringLiteral("Load binary file without translating to HEX?"));
        QCOMPARE(boxes[0].caption, QStringLiteral("Question"));
        QCOMPARE(boxes[0].flags, 0x2004u);
    }
}

// Each row ends before anything is read: a cancelled dialog, a file that is not there, or a
// folder.
void tst_formMainFiles::loadNothingChosenOrUnopenable_data()
{
    QTest::addColumn<QString>("file");
    QTest::newRow("cancelled") << QString();
    QTest::newRow("no such file") << QStringLiteral("absent.bin");
    QTest::newRow("a folder") << QStringLiteral(".");
}

void tst_formMainFiles::loadNothingChosenOrUnopenable()
{
    QFETCH(QString, file);
    // An empty row stays an empty answer, which means cancel; other names become paths in the
    // temporary folder.
    chosenFile = file.isEmpty() ? QString() : Path(file);
    form->memoSend->SetText(Typed("keep me"));
    form->chkLoadAndConvertHex->setChecked(false);
    QTest::mouseClick(form->sbtnLoadBinToHex, Qt::LeftButton);
    QCOMPARE(dialogTitles.size(), 1);
    QVERIFY(boxes.isEmpty());
    // In each case no box appears and the typed text stays.
    QCOMPARE(BytesToText(form->memoSend->Text()), QStringLiteral("keep me"));
}

void tst_formMainFiles::loadRefused_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("reason");
    // Sparse: its size costs no disk. Its hex text would be longer than the
    // codec's lengths can carry.
    QTest::newRow("too large") << QStringLiteral("huge.bin") << QStringLiteral("too large");
    // Files whose size says 0 but that hold more: they cannot be read whole.
    QTest::newRow("system file") << QStringLiteral("/proc/self/status") << QStringLiteral("more than the 0 bytes");
    // Also size 0, and reading it never ends.
    QTest::newRow("endless device") << QStringLiteral("/dev/zero") << QStringLiteral("more than the 0 bytes");
}

void tst_formMainFiles::loadRefused()
{
    QFETCH(QString, file);
    QFETCH(QString, reason);
    if (file.startsWith('/')) {
        chosenFile = file;
    } else {
        chosenFile = Path(file);
        QFile huge(chosenFile);
        QVERIFY(huge.open(QIODevice::WriteOnly));
        // UINT_MAX / 2 + 1 is 2147483648 bytes; as hex that is 4294967296 characters, one more
        // than UINT_MAX.
        QVERIFY(huge.resize(qint64(UINT_MAX) / 2 + 1));
    }
    form->memoSend->SetText(Typed("keep me"));
    // Both load modes must refuse with the same reason and leave the pane as it was; the box list
    // is cleared for each mode.
    for (const bool convert : {true, false}) {
        boxes.clear();
        form->chkLoadAndConvertHex->setChecked(convert);
        QTest::mouseClick(form->sbtnLoadBinToHex, Qt::LeftButton);
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].caption, QStringLiteral("Warning"));
        QCOMPARE(boxes[0].flags, 0x2000u);
        QVERIFY2(boxes[0].text.contains(QLatin1Char('"') + chosenFile + QLatin1Char('"')), qPrintable(boxes[0].text));
        QVERIFY2(boxes[0].text.contains(reason), qPrintable(boxes[0].text));
        QCOMPARE(BytesToText(form->memoSend->Text()), QStringLiteral("keep me"));
    }
}

void tst_formMainFiles::rawLoadSentByteExact()
{
    // Every byte but zero: lone CR, lone LF, CR LF, tab, control and high bytes.
    QByteArray contents;
    // Byte 0 is left out because a raw load stops at a zero byte.
    for (int byte = 1; byte < 256; ++byte)
        contents.append(char(byte));
    contents.append("\r\nend");
    chosenFile = Path("all.bin");
    WriteFile(chosenFile, contents);
    form->chkLoadAndConvertHex->setChecked(false);
    QTest::mouseClick(form->sbtnLoadBinToHex, Qt::LeftButton);
    // The pane must hold every byte exactly, lone CR and LF and high bytes included, before
    // anything is sent.
    const QByteArray loaded = Difference(form->memoSend->Text(), contents);
    QVERIFY2(loaded.isEmpty(), loaded.constData());

    LoopbackPeer peer;
    QTcpSocket *remote = OpenSession(peer, *form);
    QVERIFY(remote);
    QTest::mouseClick(form->sbtnSend, Qt::LeftButton);
    // Reads until at least that many bytes have arrived, so the comparison sees the whole send.
    const QByteArray received = LoopbackPeer::ReadAtLeast(remote, contents.size());
    const QByteArray sent = Difference(received, contents);
    QVERIFY2(sent.isEmpty(), sent.constData());
}

void tst_formMainFiles::copiedAndPastedSentByteExact()
{
    // A lone LF, a lone CR, CR LF, control and high bytes, loaded raw, copied
    // and pasted over themselves.
    const QByteArray contents("A\x01" "B\x1B" "C\x7F" "D\r\nE\rF\nG\xE9H");
    chosenFile = Path("mixed.bin");
    WriteFile(chosenFile, contents);
    form->chkLoadAndConvertHex->setChecked(false);
    QTest::mouseClick(form->sbtnLoadBinToHex, Qt::LeftButton);
    QCOMPARE(form->memoSend->Text(), contents);
    form->memoSend->setFocus();
    // Select all, copy, then paste over the selection: the round trip through the clipboard must
    // give back the same bytes.
    QTest::keyClick(form->memoSend, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(form->memoSend, Qt::Key_C, Qt::ControlModifier);
    QTest::keyClick(form->memoSend, Qt::Key_V, Qt::ControlModifier);

    LoopbackPeer peer;
    QTcpSocket *remote = OpenSession(peer, *form);
    QVERIFY(remote);
    QTest::mouseClick(form->sbtnSend, Qt::LeftButton);
    const QByteArray received = LoopbackPeer::ReadAtLeast(remote, contents.size());
    const QByteArray sent = Difference(received, contents);
    QVERIFY2(sent.isEmpty(), sent.constData());
}

void tst_formMainFiles::textPastTwoGiBSentWhole()
{
    // A 1 GiB file read as hex is a text longer than one send call can count.
    const qint64 fileSize = (qint64(1) << 30) + 3;
    const qint64 textSize = 2 * fileSize;
    // The text, its working copy and some room.
    if (AvailableMemory() < 2 * textSize + (qint64(1) << 30))
        QSKIP("not enough memory for a text over 2 GiB");
    chosenFile = Path("zeros.bin");
    {
        QFile file(chosenFile);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(fileSize));  // sparse: nothing to write
    }
    // Each zero byte becomes the text "00", so every character on the wire should be '0'.
    form->chkLoadAndConvertHex->setChecked(true);
    QTest::mouseClick(form->sbtnLoadBinToHex, Qt::LeftButton);
    QCOMPARE(boxes.size(), 0);
    QCOMPARE(form->memoSend->Length(), textSize);

    LoopbackPeer peer;
    QTcpSocket *remote = OpenSession(peer, *form);
    QVERIFY(remote);
    // Counted as it comes: the peer keeps none of it.
    qint64 received = 0;
    qint64 notZeroDigit = 0;
    // Each piece is read as it arrives and only counted, so the peer never keeps 2 GiB in memory.
    QObject::connect(remote, &QTcpSocket::readyRead, remote, [&] {
        const QByteArray bytes = remote->readAll();
        received += bytes.size();
        // Counts every character that is not '0'; it must stay 0.
        notZeroDigit += bytes.size() - bytes.count('0');
    });
    QTest::mouseClick(form->sbtnSend, Qt::LeftButton);
    // Sending over 2 GiB through loopback may take a while, so the wait is up to 60 s.
    QTRY_COMPARE_WITH_TIMEOUT(received, textSize, 60000);
    QCOMPARE(notZeroDigit, 0);
    const QByteArray log = form->memoLog->Text();
    // The log gives the full count, so the total was not cut to fit a smaller integer.
    QVERIFY2(log.contains("Sent: " + QByteArray::number(textSize) + " Bytes OK!"), log.right(200).constData());
}

void tst_formMainFiles::loadRefusedWhenMemoryIsShort_data()
{
    QTest::addColumn<bool>("convert");
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<qint64>("needed");  // bytes of memory the text takes
    // 1000 lines of six bytes: 6000 bytes of text, but 8000 bytes for its line index, so a limit
    // of 7999 refuses it even though the text alone would fit.
    const QByteArray lines = QByteArray("line\r\n").repeated(1000);
    // 4096 bytes at two characters a byte give 8192.
    QTest::newRow("hex: two characters a byte") << true << QByteArray(4096, 'x') << qint64(8192);
    QTest::newRow("raw: the bytes") << false << QByteArray(4096, 'x') << qint64(4096);
    // The index of a raw file's lines needs memory too, eight bytes a line.
    QTest::newRow("raw: and its lines") << false << lines << qint64(8000);
}

void tst_formMainFiles::loadRefusedWhenMemoryIsShort()
{
    QFETCH(bool, convert);
    QFETCH(QByteArray, contents);
    QFETCH(qint64, needed);
    chosenFile = Path("in.bin");
    WriteFile(chosenFile, contents);
    form->chkLoadAndConvertHex->setChecked(convert);
    // The operator's text and its undo stay as they were.
    form->memoSend->setFocus();
    // SetText puts "keep" in place, then " me" is typed at the end, so the undo history has a step
    // of its own to undo.
    form->memoSend->SetText(Typed("keep"));
    QTest::keyClick(form->memoSend, Qt::Key_End);
    QTest::keyClicks(form->memoSend, " me");

    // One byte less than the text needs makes the load refuse; the limit is lifted right after the
    // click so that the rest of the test runs without it.
    sysutils_seam::SetAvailableMemoryLimit(needed - 1);
    QTest::mouseClick(form->sbtnLoadBinToHex, Qt::LeftButton);
    sysutils_seam::SetAvailableMemoryLimit(-1);
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].caption, QStringLiteral("Warning"));
    QCOMPARE(boxes[0].flags, 0x2000u);
    QVERIFY2(boxes[0].text.contains(QLatin1Char('"') + chosenFile + QLatin1Char('"')), qPrintable(boxes[0].text));
    QVERIFY2(boxes[0].text.contains(QStringLiteral("memory")), qPrintable(boxes[0].text));
    QCOMPARE(form->memoSend->Text(), QByteArray("keep me"));
    // The refused load left the undo history intact: one undo removes just the typed " me".
    QTest::keyClick(form->memoSend, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(form->memoSend->Text(), QByteArray("keep"));

    // With just enough memory it loads.
    boxes.clear();
    // 64 bytes above the need, so the same load now goes through.
    sysutils_seam::SetAvailableMemoryLimit(needed + 64);
    QTest::mouseClick(form->sbtnLoadBinToHex, Qt::LeftButton);
    sysutils_seam::SetAvailableMemoryLimit(-1);
    QCOMPARE(form->memoSend->Length(), convert ? 2 * contents.size() : contents.size());
}

void tst_formMainFiles::textRulesOnTheWire_data()
{
    QTest::addColumn<QString>("typed");     // keys, \n for Return; empty: load the file
    QTest::addColumn<QByteArray>("file");   // loaded before the keys, raw or (convert) as hex
    QTest::addColumn<bool>("convert");
    QTest::addColumn<bool>("hexSend");
    QTest::addColumn<QByteArray>("wire");

    QTest::newRow("typed line break is CR LF") << "AB\nCD" << QByteArray() << false << false << QByteArray("AB\r\nCD");
    QTest::newRow("lone CR and LF from a file") << "" << QByteArray("a\rb\nc\r\rd\n\n") << false << false
                                                << QByteArray("a\rb\nc\r\rd\n\n");
    // A lone CR loaded from a file stays as it is, and the Return typed after it adds a CR LF of
    // its own: "a\r\r\nx".
    QTest::newRow("typed after a lone CR from a file") << "\nx" << QByteArray("a\r") << false << false
                                                       << QByteArray("a\r\r\nx");
    // The euro sign and the Cyrillic letter lie outside ISO-8859-1 and become '?', while é goes
    // out as the single byte 0xE9.
    QTest::newRow("outside ISO-8859-1 is ?") << QStringLiteral("\u20AC\u00E9\u0416") << QByteArray() << false << false
                                             << QByteArray("?\xE9?");
    // The control pictures U+2400 and U+240D are sent as '?', not as the NUL and CR bytes they
    // depict.
    QTest::newRow("typed control picture is ?") << QStringLiteral("A\u2400\u240DB") << QByteArray() << false << false
                                                << QByteArray("A??B");
    QByteArray all;
    for (int byte = 0; byte < 256; ++byte)
        all.append(char(byte));
    // Every byte 0 to 255 through hex, and every byte but zero raw.
    QTest::newRow("every byte as hex") << "" << all << true << true << all;
    // Raw rows leave out zero, since a raw load stops there.
    QTest::newRow("every byte raw") << "" << all.mid(1) << false << false << all.mid(1);
    // A multi-megabyte text cut into pieces by an edit goes out whole.
    QByteArray big(3 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char(1 + (i * 7 + i / 251) % 255);
    // Typing "z" at the end of the loaded text edits the pane, and the whole text plus "z" must
    // still arrive.
    QTest::newRow("edited large text") << QStringLiteral("z") << big << false << false << big + "z";
    // Typing "00" at the end of the hex text adds a single zero byte after the 3 MiB.
    QTest::newRow("edited large hex") << QStringLiteral("00") << big << true << true << big + QByteArray(1, 0);
}

void tst_formMainFiles::textRulesOnTheWire()
{
    QFETCH(QString, typed);
    QFETCH(QByteArray, file);
    QFETCH(bool, convert);
    QFETCH(bool, hexSend);
    QFETCH(QByteArray, wire);
    // Rows without file contents skip the load and test only typed text.
    if (!file.isEmpty()) {
        chosenFile = Path("in.bin");
        WriteFile(chosenFile, file);
        form->chkLoadAndConvertHex->setChecked(convert);
        QTest::mouseClick(form->sbtnLoadBinToHex, Qt::LeftButton);
    }
    form->memoSend->setFocus();
    // Ctrl+End moves to the end of the whole text, so typed keys are added after any loaded
    // contents.
    QTest::keyClick(form->memoSend, Qt::Key_End, Qt::ControlModifier);
    for (const QChar c : typed) {
        if (c == QLatin1Char('\n'))
            QTest::keyClick(form->memoSend, Qt::Key_Return);
        else
            QTest::sendKeyEvent(QTest::Click, form->memoSend, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }

    LoopbackPeer peer;
    QTcpSocket *remote = OpenSession(peer, *form);
    QVERIFY(remote);
    // Hex rows send through Hex To Binary, the others send the text as it is.
    QTest::mouseClick(hexSend ? form->sbtnSendHexToBin : form->sbtnSend, Qt::LeftButton);
    // A raw load asks its question once; no other box may appear.
    QVERIFY(boxes.size() <= 1);  // the raw load's question
    const QByteArray received = LoopbackPeer::ReadAtLeast(remote, wire.size());
    const QByteArray sent = Difference(received, wire);
    QVERIFY2(sent.isEmpty(), sent.constData());
}

// Builds a TApplication before running the tests, so the test object runs inside that application
// rather than inside the one QTEST_MAIN would create.
int main(int argc, char *argv[])
{
    TApplication app(argc, argv);
    tst_formMainFiles test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_formMainFiles.moc"
