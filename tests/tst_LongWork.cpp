// Long file work and conversions never stop the window: each command's long
// part runs on a worker with a progress dialog and Cancel. Real windows
// offscreen, real files, FIFOs and loopback peers; the cancel is placed at
// the start, the middle or the end of the work through LongWork's seam, and
// by the dialog's own Escape where the dialog is what is tried.
#include "controls/ConsoleDisplay.h"
#include "controls/LongWork.h"
#include "controls/MemoView.h"
#include "hex_tool/frmHexTool.h"
#include "main_window/formMain.h"
#include "platform/Dialogs.h"
#include "support/Files.h"
#include "support/LoopbackPeer.h"
#include "support/OpenFiles.h"
#include "support/RecordedBoxes.h"
#include "support/SettingsHome.h"
#include "support/WindowSession.h"
#include "text/ByteText.h"
#include "text/TextFiles.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QProgressDialog>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace {

// Bytes of every value, `size` of them, in an order that shows a misplaced one.
QByteArray Varied(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = 2463534242u;
    for (qsizetype i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = char(x >> 24);
    }
    return bytes;
}

// More than one slice of every step of the work, so that a cancel after the
// first slice falls in the middle.
constexpr qsizetype kBig = qsizetype(6) << 20;

QProgressDialog *Dialog(QWidget *window)
{
    return window->findChild<QProgressDialog *>(QStringLiteral("dlgLongWork"));
}

// Writes `bytes` to the FIFO once `afterMs` have passed, from a thread of its own.
class LateWriter {
public:
    LateWriter(const QString &fifo, QByteArray bytes, int afterMs)
        : m_thread([path = QFile::encodeName(fifo), bytes = std::move(bytes), afterMs] {
              std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
              const int fd = ::open(path.constData(), O_WRONLY);
              if (fd < 0)
                  return;
              for (qsizetype done = 0; done < bytes.size();) {
                  const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
                  if (n <= 0)
                      break;
                  done += n;
              }
              ::close(fd);
          })
    {
    }
    ~LateWriter() { m_thread.join(); }

private:
    std::thread m_thread;
};

// Waits on this thread, a while at most, until `done` holds.
bool WaitUntil(const std::function<bool()> &done)
{
    for (int i = 0; i < 2000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

// Slices that saves write, held as a slow disk holds the call that writes
// one (it does not look at Cancel): the first is held until let go; the one
// numbered letFirstGoAt lets it go, and goes on once the first's worker has
// ended.
struct SliceGate {
    std::mutex mutex;
    std::condition_variable changed;
    int slices = 0;
    int letFirstGoAt = 0;
    bool firstLetGo = false;

    int Slices()
    {
        const std::lock_guard lock(mutex);
        return slices;
    }
    void LetFirstGo()
    {
        const std::lock_guard lock(mutex);
        firstLetGo = true;
        changed.notify_all();
    }
};
SliceGate g_gate;

void HoldSlices()
{
    std::unique_lock lock(g_gate.mutex);
    const int slice = ++g_gate.slices;
    if (slice == 1) {
        g_gate.changed.wait_for(lock, std::chrono::seconds(20), [] { return g_gate.firstLetGo; });
    } else if (slice == g_gate.letFirstGoAt) {
        g_gate.firstLetGo = true;
        g_gate.changed.notify_all();
        lock.unlock();
        WaitUntil([] { return long_work_seam::Running() == 1; });
    }
}

// Reads the FIFO from a thread of its own once `afterMs` have passed, to its
// end or, given `most`, until it has read that many bytes.
class LateReader {
public:
    LateReader(const QString &fifo, int afterMs, qsizetype most = -1)
        : m_thread([this, path = QFile::encodeName(fifo), afterMs, most] {
              std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
              const int fd = ::open(path.constData(), O_RDONLY);
              if (fd < 0)
                  return;
              char buffer[65536];
              for (ssize_t n; (most < 0 || m_read.size() < most) && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
                  m_read.append(buffer, n);
              ::close(fd);
          })
    {
    }
    ~LateReader() { Join(); }
    const QByteArray &Read()
    {
        Join();
        return m_read;
    }

private:
    void Join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    QByteArray m_read;
    std::thread m_thread;
};


// The program as it ends when its window is closed during a save that a
// slow disk holds: the worker is let go, the window closes and main returns
// while the worker is still inside its slice. Writes 'held' then 'closed'.
int CloseDuringHeldSave(const char *target)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "tst_LongWork";
    char *argv[] = {name, nullptr};
    QApplication app(argc, argv);
    const QString path = QFile::decodeName(target);
    SetFileDialogHandler([path](QObject *, const TFileDialog &) { return path; });
    auto form = std::make_unique<TfrmMain>(nullptr);
    form->show();
    const QByteArray bytes = Varied(1 << 20);
    for (qsizetype at = 0; at < bytes.size(); at += 5000)
        form->RecvCallback(bytes.constData() + at, int32_t(std::min<qsizetype>(5000, bytes.size() - at)));
    text_files_seam::SetSliceSize(64 << 10);
    static std::atomic<bool> inSlice{false};
    text_files_seam::AfterEachSlice([] {
        inSlice = true;
        std::this_thread::sleep_for(std::chrono::seconds(30));
    });
    QTimer close;
    QObject::connect(&close, &QTimer::timeout, form.get(), [&] {
        if (inSlice) {
            std::puts("held");
            std::fflush(stdout);
            form->close();
            close.stop();
        }
    });
    close.start(100);
    form->sbtnSaveHexToBinFile->click();
    while (form->isVisible())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::puts(long_work_seam::Running() == 1 ? "closed" : "not held");
    std::fflush(stdout);
    form.reset();
    return 0;
}
}  // namespace

class tst_LongWork : public QObject {
    Q_OBJECT

private:
    std::optional<SettingsHome> home;
    std::unique_ptr<QTemporaryDir> files;
    std::unique_ptr<TfrmMain> form;
    RecordedBoxes boxes;
    QString chosenFile;

    QString Path(const QString &name) const { return files->filePath(name); }
    QString Fifo(const QString &name)
    {
        const QString path = Path(name);
        if (::mkfifo(QFile::encodeName(path).constData(), 0600) != 0)
            qFatal("mkfifo failed");
        return path;
    }
    // The receive pane as a capture of `bytes`, received in chunks of 5000.
    void Capture(const QByteArray &bytes)
    {
        for (qsizetype at = 0; at < bytes.size(); at += 5000)
            form->RecvCallback(bytes.constData() + at, int32_t(std::min<qsizetype>(5000, bytes.size() - at)));
    }

private slots:
    void init()
    {
        home.emplace();
        files = std::make_unique<QTemporaryDir>();
        chosenFile.clear();
        boxes.answer = IDYES;
        boxes.Install();
        SetFileDialogHandler([this](QObject *, const TFileDialog &) { return chosenFile; });
        form = std::make_unique<TfrmMain>(nullptr);
        form->show();
    }
    void cleanup()
    {
        long_work_seam::CancelNextAt(-1);
        long_work_seam::SlowNextTo(0);
        long_work_seam::SetDialogDelay(500);
        text_files_seam::AfterEachSlice(nullptr);
        text_files_seam::SetSliceSize(0);
        form.reset();
        SetFileDialogHandler(nullptr);
        boxes.Remove();
    }

    void fifoWithoutWriterThenWriter();
    void escapeCancelsAFifoWait();
    void cancelLeavesAllAsItWas_data();
    void cancelLeavesAllAsItWas();
    void dataReceivedDuringALongSave();
    void closingDuringLongWork_data();
    void closingDuringLongWork();
    void quittingWithASaveLeftBehind();
    void cancelledSaveNeverTouchesTheFile_data();
    void cancelledSaveNeverTouchesTheFile();
    void saveToAPipe_data();
    void saveToAPipe();
    void keysTypedDuringWorkAreNotLost_data();
    void keysTypedDuringWorkAreNotLost();
};

void tst_LongWork::fifoWithoutWriterThenWriter()
{
    // The window goes on meanwhile: its events are handled while it waits.
    chosenFile = Fifo("pipe");
    form->chkLoadAndConvertHex->setChecked(true);
    bool answered = false;
    QTimer::singleShot(100, form.get(), [&] { answered = LongWork::Busy(); });
    LateWriter writer(chosenFile, QByteArray("AB\x00\r\nCD", 7), 400);
    form->sbtnLoadBinToHex->click();
    QVERIFY(answered);
    QCOMPARE(form->memoSend->Text(), QByteArray("4142000D0A4344"));
    QVERIFY(!LongWork::Busy());
    QVERIFY(boxes.isEmpty());
}

void tst_LongWork::escapeCancelsAFifoWait()
{
    // No writer ever comes: the dialog shows, and Escape ends the wait.
    long_work_seam::SetDialogDelay(100);
    chosenFile = Fifo("silent");
    form->memoSend->SetText(QByteArray("keep me"));
    form->chkLoadAndConvertHex->setChecked(true);
    QPointer<QProgressDialog> shown;
    bool cancelled = false;
    QTimer::singleShot(400, form.get(), [&] {
        shown = Dialog(form.get());
        QVERIFY(shown && shown->isVisible());
        QCOMPARE(shown->windowModality(), Qt::WindowModal);
        QVERIFY2(shown->labelText().contains(QStringLiteral("Loading \"%1\"").arg(chosenFile)),
                 qPrintable(shown->labelText()));
        cancelled = true;
        QTest::keyClick(shown, Qt::Key_Escape);
    });
    form->sbtnLoadBinToHex->click();
    QVERIFY(cancelled);
    QVERIFY(!shown);  // gone with the work
    QCOMPARE(form->memoSend->Text(), QByteArray("keep me"));
    QVERIFY(boxes.isEmpty());
}

void tst_LongWork::cancelLeavesAllAsItWas_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<qint64>("at");
    const QStringList commands{"load hex", "load raw", "save", "hex to binary", "hex to binary selection",
                               "hex to binary and send", "tool to hex", "tool from hex"};
    for (const QString &command : commands) {
        QTest::newRow(qPrintable(command + ", at the start")) << command << long_work_seam::kAtStart;
        QTest::newRow(qPrintable(command + ", in the middle")) << command << qint64(1);
        QTest::newRow(qPrintable(command + ", at the end")) << command << long_work_seam::kAtEnd;
    }
}

void tst_LongWork::cancelLeavesAllAsItWas()
{
    QFETCH(QString, command);
    QFETCH(qint64, at);
    const QByteArray bytes = Varied(kBig);
    const QByteArray sendBefore = "keep me\r\n";
    form->memoSend->SetText(sendBefore);
    Capture(bytes.left(kBig / 2));
    const QByteArray recvBefore = form->memoRecv->Text();
    form->memoRecv->SetSel(10, 2 * 100000);

    if (command.startsWith("load")) {
        chosenFile = Path("big.bin");
        WriteFile(chosenFile, bytes);
        form->chkLoadAndConvertHex->setChecked(command == "load hex");
        long_work_seam::CancelNextAt(at);
        form->sbtnLoadBinToHex->click();
    } else if (command == "save") {
        chosenFile = Path("saved.bin");
        WriteFile(chosenFile, "old contents");
        form->memoRecv->SetSel(0, 0);
        long_work_seam::CancelNextAt(at);
        form->sbtnSaveHexToBinFile->click();
        // Once the file is replaced, a cancel comes too late to be taken.
        QVERIFY(FileBytes(chosenFile) == (at == long_work_seam::kAtEnd ? bytes.left(kBig / 2) : "old contents"));
        QCOMPARE(QDir(files->path()).entryList(QDir::Files | QDir::Hidden), QStringList{"saved.bin"});
    } else if (command.startsWith("hex to binary and send")) {
        LoopbackPeer peer;
        QTcpSocket *remote = OpenSession(peer, *form);
        QVERIFY(remote);
        form->memoSend->SetText(bytes.toHex());
        long_work_seam::CancelNextAt(at);
        form->sbtnSendHexToBin->click();
        QVERIFY(!remote->waitForReadyRead(300));
        QCOMPARE(form->memoSend->Text(), bytes.toHex());
        QCOMPARE(form->SendMode(), TfrmMain::kSendBinary);
        return;
    } else if (command.startsWith("hex to binary")) {
        if (command == "hex to binary")
            form->memoRecv->SetSel(0, 0);
        long_work_seam::CancelNextAt(at);
        form->sbtnRecvHexToBin->click();
    } else {
        form->sbtnHexTool->click();
        TfrmHexConversionTool *tool = form->HexTool();
        QVERIFY(tool);
        const QByteArray toolBefore = command == "tool to hex" ? bytes : bytes.toHex();
        tool->memoHex->SetText(toolBefore);
        tool->ConsoleWindow()->Write("before", 6);
        const QString screenBefore = tool->ConsoleWindow()->ScreenText();
        long_work_seam::CancelNextAt(at);
        (command == "tool to hex" ? tool->bbtnToHex : tool->bbtnFromHex)->click();
        QCOMPARE(tool->memoHex->Text(), toolBefore);
        QCOMPARE(tool->ConsoleWindow()->ScreenText(), screenBefore);
    }
    QVERIFY(!LongWork::Busy());
    QVERIFY2(boxes.isEmpty(), boxes.isEmpty() ? "" : qPrintable(boxes[0].text));
    QCOMPARE(form->memoSend->Text(), sendBefore);
    QVERIFY(form->memoRecv->Text() == recvBefore);
}

void tst_LongWork::dataReceivedDuringALongSave()
{
    const QByteArray first = Varied(200000);
    Capture(first);
    chosenFile = Path("capture.bin");
    // Each byte written takes a microsecond, so the save lasts a while.
    long_work_seam::SlowNextTo(1);
    bool arrived = false;
    QTimer::singleShot(50, form.get(), [&] {
        QVERIFY(LongWork::Busy());
        form->RecvCallback("late", 4);
        arrived = true;
    });
    form->sbtnSaveHexToBinFile->click();
    QVERIFY(arrived);
    QVERIFY(FileBytes(chosenFile) == first);
    QVERIFY(form->memoRecv->Text() == (first + "late").toHex().toUpper());
}

void tst_LongWork::closingDuringLongWork_data()
{
    QTest::addColumn<QString>("command");
    QTest::newRow("a save, no file made") << "save";
    QTest::newRow("a load from a FIFO with no writer") << "fifo";
    QTest::newRow("a conversion of the tool") << "tool";
}

void tst_LongWork::closingDuringLongWork()
{
    QFETCH(QString, command);
    QTimer::singleShot(300, form.get(), [&] {
        QVERIFY(LongWork::Busy());
        form->close();
    });
    if (command == "save") {
        Capture(Varied(1 << 20));
        chosenFile = Path("partial.bin");
        long_work_seam::SlowNextTo(1);
        form->sbtnSaveHexToBinFile->click();
        QTRY_COMPARE(long_work_seam::Running(), 0);
        QVERIFY(QDir(files->path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    } else if (command == "fifo") {
        chosenFile = Fifo("nobody");
        form->sbtnLoadBinToHex->click();
    } else {
        form->sbtnHexTool->click();
        form->HexTool()->memoHex->SetText(Varied(1 << 20));
        long_work_seam::SlowNextTo(1);
        form->HexTool()->bbtnToHex->click();
    }
    QTRY_VERIFY(!form->isVisible());
    QVERIFY(!LongWork::Busy());
}

void tst_LongWork::quittingWithASaveLeftBehind()
{
    // A save held in a slow write when the window closes: the program ends
    // with its worker still inside, and leaves the old file as it was and
    // no new file beside it.
#if defined(__SANITIZE_THREAD__)
    // Qt starts the child with a vfork-like clone, which ThreadSanitizer
    // takes for a fork of this many-threaded process: the next thread ends it.
    QSKIP("starts a child process, which ThreadSanitizer does not allow here");
#endif
    chosenFile = Path("saved.bin");
    WriteFile(chosenFile, "old contents");
    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QCoreApplication::applicationFilePath(), {"--close-during-held-save", chosenFile});
    QVERIFY(program.waitForFinished(20000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    QCOMPARE(program.readAllStandardOutput(), QByteArray("held\nclosed\n"));
    QCOMPARE(FileBytes(chosenFile), QByteArray("old contents"));
    QCOMPARE(QDir(files->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList{"saved.bin"});
}

void tst_LongWork::cancelledSaveNeverTouchesTheFile_data()
{
    QTest::addColumn<QString>("held");
    QTest::newRow("the codec's pass over a text that is not pure hex") << "codec pass";
    QTest::newRow("a slow slice, let go after the second save") << "slow slice";
    QTest::newRow("a slow slice, let go while the second save writes") << "slow slice, second writing";
}

void tst_LongWork::cancelledSaveNeverTouchesTheFile()
{
    // A save is cancelled where its worker is held; the window lets it go,
    // and a second save to the same path follows. Whenever the first worker
    // ends, the file is the second save's, byte for byte.
    QFETCH(QString, held);
    chosenFile = Path("saved.bin");
    WriteFile(chosenFile, "old contents");
    QByteArray first = Varied(256 << 10);
    first[0] = 'x';
    first[1] = 'y';
    Capture(first);
    text_files_seam::SetSliceSize(64 << 10);
    {
        const std::lock_guard lock(g_gate.mutex);
        g_gate.slices = 0;
        g_gate.firstLetGo = false;
        g_gate.letFirstGoAt = held == "slow slice, second writing" ? 3 : 0;
    }
    if (held == "codec pass") {
        // Its first two bytes as characters: the codec's parser goes over it all.
        form->memoRecv->SetSel(0, 4);
        form->sbtnRecvHexToBin->click();
        QVERIFY(form->memoRecv->Text().startsWith("xy"));
        form->memoRecv->SetSel(0, 0);
        long_work_seam::SlowNextTo(1);
        long_work_seam::CancelNextAt(3);
    } else {
        text_files_seam::AfterEachSlice(HoldSlices);
    }
    QTimer cancel;
    QObject::connect(&cancel, &QTimer::timeout, form.get(), [&] {
        if (g_gate.Slices() >= 1) {
            LongWork::CancelCurrent();
            cancel.stop();
        }
    });
    cancel.start(5);
    form->sbtnSaveHexToBinFile->click();
    QVERIFY(!LongWork::Busy());
    QVERIFY2(boxes.isEmpty(), boxes.isEmpty() ? "" : qPrintable(boxes[0].text.left(200)));
    QCOMPARE(FileBytes(chosenFile), QByteArray("old contents"));

    QByteArray second = Varied(200 << 10);
    std::reverse(second.begin(), second.end());
    form->memoRecv->SetText(second.toHex().toUpper());
    form->sbtnSaveHexToBinFile->click();
    QVERIFY(boxes.isEmpty());
    g_gate.LetFirstGo();
    QTRY_COMPARE(long_work_seam::Running(), 0);
    QCOMPARE(Difference(FileBytes(chosenFile), second), QByteArray());
    QCOMPARE(QDir(files->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList{"saved.bin"});
}

void tst_LongWork::saveToAPipe_data()
{
    QTest::addColumn<QString>("reader");
    QTest::newRow("no reader, cancelled") << "none";
    QTest::newRow("a reader that reads nothing, cancelled") << "idle";
    QTest::newRow("a reader that comes late and reads it all") << "late";
    QTest::newRow("a reader that leaves half-way") << "leaves";
}

void tst_LongWork::saveToAPipe()
{
    // A save waits for a FIFO's reader, and for room in the pipe, where
    // Cancel reaches it: once cancelled, no worker holds the received bytes,
    // and Clear gives their file back.
    QFETCH(QString, reader);
    chosenFile = Fifo("pipe");
    const QByteArray bytes = Varied(reader == "none" ? 20000 : 1 << 20);
    Capture(bytes);
    int idle = -1;
    // A worker that waits out of Cancel's reach is let go at the end, whatever the test found.
    struct Freed {
        const QString &fifo;
        int &idle;
        ~Freed()
        {
            if (idle < 0)
                idle = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
            char buffer[65536];
            WaitUntil([&] {
                while (::read(idle, buffer, sizeof buffer) > 0) {
                }
                return long_work_seam::Running() == 0;
            });
            ::close(idle);
        }
    } freed{chosenFile, idle};
    std::optional<LateReader> late;
    if (reader == "idle")
        idle = ::open(QFile::encodeName(chosenFile).constData(), O_RDONLY | O_NONBLOCK);
    if (reader == "late" || reader == "leaves")
        late.emplace(chosenFile, 300, reader == "leaves" ? 1 : -1);
    else
        QTimer::singleShot(300, form.get(), [] {
            QVERIFY(LongWork::Busy());
            LongWork::CancelCurrent();
        });
    form->sbtnSaveHexToBinFile->click();
    QVERIFY(!LongWork::Busy());
    if (reader == "leaves") {
        // The write fails, and says so; the program goes on.
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes[0].text.contains("Broken pipe"), qPrintable(boxes[0].text));
        return;
    }
    QVERIFY(boxes.isEmpty());
    if (late) {
        QCOMPARE(Difference(late->Read(), bytes), QByteArray());
        return;
    }
    QTRY_COMPARE(long_work_seam::Running(), 0);
    form->sbrtnClearRecv->click();
    QCOMPARE(FilesOpenIn(home->cacheFolder()), 0);
}

void tst_LongWork::keysTypedDuringWorkAreNotLost_data()
{
    QTest::addColumn<QString>("command");
    QTest::newRow("the tool's To Hex") << "tool to hex";
    QTest::newRow("the tool's From Hex") << "tool from hex";
    QTest::newRow("Load Binary File") << "load";
}

void tst_LongWork::keysTypedDuringWorkAreNotLost()
{
    // Keys typed before the dialog shows: the editor shows none of them, as
    // its result would replace them.
    QFETCH(QString, command);
    long_work_seam::SetDialogDelay(60000);
    const QByteArray bytes = Varied(1 << 20);
    QPointer<MemoView> editor;
    QByteArray expected;
    if (command == "load") {
        editor = form->memoSend;
        chosenFile = Fifo("pipe");
        form->chkLoadAndConvertHex->setChecked(true);
        expected = bytes.toHex().toUpper();
    } else {
        form->sbtnHexTool->click();
        editor = form->HexTool()->memoHex;
        editor->SetText(bytes.toHex());
        expected = command == "tool to hex" ? bytes.toHex().toHex().toUpper() : QByteArray(bytes.constData());
        long_work_seam::SlowNextTo(1);
    }
    editor->setFocus();
    std::optional<LateWriter> writer;
    QByteArray shown;
    bool typed = false;
    QTimer typing;
    QObject::connect(&typing, &QTimer::timeout, form.get(), [&] {
        if (!LongWork::Busy() || typed)
            return;
        const QByteArray was = editor->Text();
        QTest::keyClicks(editor, "qq");
        QTest::keyClick(editor, Qt::Key_Backspace);
        typed = true;
        shown = editor->Text() == was ? QByteArray() : editor->Text().left(64);
        if (command == "load")
            writer.emplace(chosenFile, bytes, 0);
    });
    typing.start(5);
    if (command == "load")
        form->sbtnLoadBinToHex->click();
    else
        (command == "tool to hex" ? form->HexTool()->bbtnToHex : form->HexTool()->bbtnFromHex)->click();
    QVERIFY(typed);
    QVERIFY2(shown.isEmpty(), shown.constData());
    QVERIFY(editor->Text() == expected);
}

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--close-during-held-save") == 0)
        return CloseDuringHeldSave(argv[2]);
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    tst_LongWork test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_LongWork.moc"
