// The main window's capture over a long session: received bytes go to the
// store in the cache folder, a store that cannot take more pauses receiving
// without losing a byte, and the store's space goes back when the capture
// does. Real loopback peers, real widgets offscreen, the store capped through
// its seam where a full disk is wanted.
#include "main_window/formMain.h"
#include "platform/Dialogs.h"
#include "support/LoopbackPeer.h"
#include "support/OpenFiles.h"
#include "support/RecordedBoxes.h"
#include "support/SettingsHome.h"
#include "support/WindowSession.h"
#include "text/ReceivedStore.h"

#include <QComboBox>
#include <QDir>
#include <QTcpSocket>
#include <QTest>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace {

QByteArray LastLogLine(const TfrmMain &form)
{
    QList<QByteArray> lines = form.memoLog->Text().trimmed().split('\n');
    return lines.last().trimmed();
}

}  // namespace

class tst_formMainCapture : public QObject {
    Q_OBJECT

private:
    std::optional<SettingsHome> home;
    RecordedBoxes boxes;
    std::unique_ptr<TfrmMain> form;

    void Send(QTcpSocket *remote, const QByteArray &bytes)
    {
        remote->write(bytes);
        remote->flush();
    }

private slots:
    void init()
    {
        home.emplace();
        boxes.Install();
        received_store_seam::SetCapacity(-1);
        form = std::make_unique<TfrmMain>(nullptr);
        form->show();
    }
    void cleanup()
    {
        form.reset();
        received_store_seam::SetCapacity(-1);
        boxes.Remove();
        home.reset();
    }

    void fullStorePausesAndResumeKeepsEveryByte();
    void spaceGoesBack_data();
    void spaceGoesBack();
    void heldChunkOutlivesSession_data();
    void heldChunkOutlivesSession();
};

void tst_formMainCapture::fullStorePausesAndResumeKeepsEveryByte()
{
    LoopbackPeer peer;
    QTcpSocket *remote = OpenSession(peer, *form);
    QVERIFY(remote);
    received_store_seam::SetCapacity(4);
    Send(remote, "abcd");
    QTRY_COMPARE(form->memoRecv->Text(), QByteArray("61626364"));

    // The store is full: the chunk in hand is kept, and receiving pauses.
    Send(remote, "efg");
    QTRY_COMPARE(form->sbtnPauseRecv->text(), QStringLiteral("Resume Recv"));
    QCOMPARE(form->sbtnPauseRecv->property("Tag").toInt(), 1);
    QVERIFY(form->RecvThread()->bPaused);
    const QString reason = QString::fromLocal8Bit(std::strerror(ENOSPC));
    const QByteArray line = LastLogLine(*form);
    QVERIFY2(line.startsWith("Receiving paused: ") && line.contains(home->cacheFolder().toLocal8Bit()) &&
                 line.contains(reason.toLocal8Bit()),
             line.constData());
    QTRY_COMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].caption, QStringLiteral("Warning"));
    QVERIFY(boxes[0].text.contains(home->cacheFolder()) && boxes[0].text.contains(reason));
    QCOMPARE(form->lblRecvCount->text(), QStringLiteral("1"));
    QCOMPARE(form->lblRecvBytes->text(), QStringLiteral("4"));

    // TCP holds the peer back meanwhile; nothing more is read or lost.
    Send(remote, "hij");
    QTest::qWait(1200);
    QCOMPARE(form->memoRecv->Text(), QByteArray("61626364"));

    // Resume while the store is still full: it tries again and stays paused.
    form->sbtnPauseRecv->click();
    QCOMPARE(form->sbtnPauseRecv->text(), QStringLiteral("Resume Recv"));
    QTRY_COMPARE(boxes.size(), 2);
    QCOMPARE(form->memoRecv->Text(), QByteArray("61626364"));

    // Room again: every byte the peer sent, in order.
    received_store_seam::SetCapacity(-1);
    form->sbtnPauseRecv->click();
    QCOMPARE(form->sbtnPauseRecv->text(), QStringLiteral("Pause Recv"));
    QVERIFY(!form->RecvThread()->bPaused);
    QTRY_COMPARE(form->memoRecv->Text(), QByteArray("616263646566676869 6A").replace(" ", ""));
    QCOMPARE(form->lblRecvBytes->text(), QStringLiteral("10"));
    QCOMPARE(boxes.size(), 2);
}

void tst_formMainCapture::spaceGoesBack_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Clear Recv Buffer") << "clear";
    QTest::newRow("the next Connect") << "connect";
    QTest::newRow("the window's end") << "close";
}

void tst_formMainCapture::spaceGoesBack()
{
    QFETCH(QString, how);
    const QString folder = home->cacheFolder();
    LoopbackPeer peer;
    QTcpSocket *remote = OpenSession(peer, *form);
    QVERIFY(remote);
    Send(remote, QByteArray(20000, 'x'));
    QTRY_COMPARE(form->memoRecv->Length(), 40000);
    QCOMPARE(FilesOpenIn(folder), 1);
    // A file with no name: nothing is left in the folder, whatever happens.
    QVERIFY(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System).isEmpty());

    if (how == "clear") {
        form->sbrtnClearRecv->click();
    } else if (how == "connect") {
        QVERIFY(OpenSession(peer, *form));
    } else {
        form->close();
        form.reset();
    }
    QCOMPARE(FilesOpenIn(folder), 0);
    if (form) {
        // The next capture starts a store of its own.
        QTcpSocket *next = peer.accepted.last();
        Send(next, "z");
        QTRY_COMPARE(form->memoRecv->Text(), QByteArray("7A"));
        QCOMPARE(FilesOpenIn(folder), 1);
    }
}

void tst_formMainCapture::heldChunkOutlivesSession_data()
{
    QTest::addColumn<bool>("bReset");
    QTest::newRow("an empty send fails") << false;
    QTest::newRow("the peer resets, the next send fails") << true;
}

void tst_formMainCapture::heldChunkOutlivesSession()
{
    QFETCH(bool, bReset);
    LoopbackPeer peer;
    QTcpSocket *remote = OpenSession(peer, *form);
    QVERIFY(remote);
    received_store_seam::SetCapacity(4);
    Send(remote, "abcd");
    QTRY_COMPARE(form->memoRecv->Text(), QByteArray("61626364"));
    Send(remote, "efg");
    QTRY_COMPARE(form->sbtnPauseRecv->text(), QStringLiteral("Resume Recv"));
    QTRY_COMPARE(boxes.size(), 1);

    // The session ends with a failed send; its buttons go off, but not the
    // way to the chunk held for the full store.
    if (bReset) {
        const linger hard{1, 0};
        ::setsockopt(int(remote->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        remote->close();
        form->memoSend->SetText("x");
        QTRY_VERIFY((form->sbtnSend->click(), LastLogLine(*form).startsWith("Internal error: send(): ")));
    } else {
        form->sbtnSend->click();
    }
    const QByteArray failed = LastLogLine(*form);
    QVERIFY2(failed.startsWith("Internal error: send(): "), failed.constData());
    QVERIFY(!form->sbtnSend->isEnabled());
    QVERIFY(form->sbtnPauseRecv->isEnabled());
    QCOMPARE(form->sbtnPauseRecv->text(), QStringLiteral("Resume Recv"));

    // Room again: Resume puts the chunk in the pane, counted and logged.
    received_store_seam::SetCapacity(-1);
    QTest::mouseClick(form->sbtnPauseRecv, Qt::LeftButton);
    QCOMPARE(form->memoRecv->Text(), QByteArray("61626364656667"));
    QCOMPARE(form->lblRecvCount->text(), QStringLiteral("2"));
    QCOMPARE(form->lblRecvBytes->text(), QStringLiteral("7"));
    QList<QByteArray> lines = form->memoLog->Text().trimmed().split('\n');
    for (QByteArray &line : lines)
        line = line.trimmed();
    const qsizetype at = lines.indexOf(failed);
    QVERIFY(at >= 0 && at + 1 < lines.size());
    QCOMPARE(lines[at + 1], QByteArray("Recv: 3 Bytes OK!"));
    // Nothing is held now, and the session is over.
    QCOMPARE(form->sbtnPauseRecv->text(), QStringLiteral("Pause Recv"));
    QVERIFY(!form->sbtnPauseRecv->isEnabled());
}

QTEST_MAIN(tst_formMainCapture)
#include "tst_formMainCapture.moc"
