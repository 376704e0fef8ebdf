// Long file work and conversions never stop the window: each command's long
// part runs on a worker with a progress dialog and Cancel. Real windows
// offscreen, real files, FIFOs and loopback peers; the cancel is placed at
// the start, the middle or the end of the work through LongWork's seam, and
// by the dialog's own Escape where the dialog is what is tried.
#include "controls/ConsoleDisplay.h"
#include "controls/LongWork.h"
#include "controls/MemoText.h"
#include "hex_tool/frmHexTool.h"
#include "main_window/formMain.h"
#include "platform/Dialogs.h"
#include "support/Files.h"
#include "support/LoopbackPeer.h"
#include "support/RecordedBoxes.h"
#include "support/SettingsHome.h"
#include "support/WindowSession.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QProgressDialog>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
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

QTEST_MAIN(tst_LongWork)
#include "tst_LongWork.moc"
