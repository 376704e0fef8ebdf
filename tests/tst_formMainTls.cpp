// The main window over TLS against real servers on loopback (openssl s_server,
// socat OPENSSL-LISTEN) with certificates made at run time: the CA is the
// trust store through SSL_CERT_FILE, as a user points the program at a
// company's bundle; self-signed ones are trusted on purpose or not at all.
#include "app/Application.h"
#include "main_window/formMain.h"
#include "platform/Dialogs.h"
#include "settings/Sharedcode.h"
#include "support/LoopbackPeer.h"
#include "support/RecordedBoxes.h"
#include "support/SettingsHome.h"
#include "support/TlsPeers.h"
#include "support/WaitWatch.h"

#include <QFile>
#include <QTest>

#include <optional>

namespace {
// Splits the log memo's text on '\n' and chops a trailing '\r' from each piece, so CRLF and LF
// logs compare alike. It then drops the one empty element a final newline leaves. For example,
// "A\r\nB\r\n" becomes ["A", "B"], and an empty log becomes an empty list.
QList<QByteArray> LogLines(const TfrmMain &form)
{
    QList<QByteArray> lines = form.memoLog->Text().split('\n');
    for (QByteArray &line : lines)
        if (line.endsWith('\r'))
            line.chop(1);
    // Only the last element is removed, so blank lines inside the log stay in the list and still
    // count for the index checks the tests make.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Fills the server and port fields and clicks Connect. The tests read the log, the boxes and the
// socket right after this returns, so they expect the click to return only once the connect has
// finished. For TLS that includes the handshake and any certificate box.
void ConnectTo(TfrmMain &form, const QString &server, quint16 port)
{
    form.cboServer->setEditText(server);
    form.cboServerPort->setEditText(QString::number(port));
    form.sbtnConnect->click();
}

// Reads the fingerprint stored under the key "localhost:<port>", for example "localhost:4433" for
// port 4433. It returns an empty string when no value is stored, which the Cancel path expects.
QString TrustedFingerprint(quint16 port)
{
    const Variant value = ReadFromRegistry(HKEY_CURRENT_USER, kKeyTrustedCertificates,
                                           QStringLiteral("localhost:%1").arg(port), varString, false, QString());
    return value.IsNull() ? QString() : value.ToString();
}

const QString kLocal = QStringLiteral("DNS:localhost, IP:127.0.0.1");
}

class tst_formMainTls : public QObject {
    Q_OBJECT

private:
    // Optional so that init() can emplace a new SettingsHome before each test, which ends the
    // previous one's lifetime first.
    std::optional<SettingsHome> home;
    // Records the message boxes the window shows. Tests read caption, flags and text, and set the
    // answer. It is installed in init() and removed in cleanup().
    RecordedBoxes boxes;
    // Made once in initTestCase() and shared by every test. Fingerprint() and Path() refer to
    // files by the names given when they were made.
    TestCertificates certs;
    // Builds the expected end of the TLS log line from the subject text and the SHA-256
    // fingerprint of the named certificate file.
    QString LogLineOf(const QString &certificate, const QString &subject)
    {
        return "; subject: " + subject + "; SHA-256: " + certs.Fingerprint(certificate);
    }

private slots:
    void initTestCase()
    {
        // "server" is signed by the test CA. "selfsigned" and "renewed" share a subject but are
        // made separately, and untrustedCertificate relies on their fingerprints differing.
        QVERIFY(certs.Init());
        QVERIFY(certs.MakeSigned("server", "/CN=localhost/O=Wirevane Tests", "subjectAltName = " + kLocal));
        QVERIFY(certs.MakeSelfSigned("selfsigned", "/CN=localhost", kLocal));
        QVERIFY(certs.MakeSelfSigned("renewed", "/CN=localhost", kLocal));
        // The system's trust store, as OpenSSL finds it, is the test's CA alone.
        qputenv("SSL_CERT_FILE", certs.Path("ca.pem").toLocal8Bit());
        // Both variables are set here, before any test connects, so every TLS check in this run
        // sees only the test CA.
        qputenv("SSL_CERT_DIR", certs.Folder().toLocal8Bit());
    }
    void init()
    {
        // A fresh settings home comes first, then the box recorder, so no trusted fingerprint or
        // server list carries over between tests.
        home.emplace();
        boxes.Install();
    }
    void cleanup() { boxes.Remove(); }

    void connectsOverTls();
    void plainHostAsBefore();
    void failedHandshakeHasItsOwnLine();
    void handshakeWaitAnswers_data();
    void handshakeWaitAnswers();
    void untrustedCertificate_data();
    void untrustedCertificate();
    void noSendWhileAsking();
    void sendWaitAnswers_data();
    void sendWaitAnswers();
    void sendAndFloodOverTls();
};

void tst_formMainTls::connectsOverTls()
{
    Server server;
    QVERIFY(server.Start(certs.SServer("server"), "ACCEPT"));
    TfrmMain form(nullptr);
    form.show();
    ConnectTo(form, "tls://localhost", server.port);
    const QList<QByteArray> lines = LogLines(form);
    // Exactly two lines: the connect line and the TLS summary with protocol, cipher, subject and
    // fingerprint.
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0], QByteArray("Connected successfully!"));
    QVERIFY2(lines[1].startsWith("TLS: TLSv1.3; TLS_") &&
                 lines[1].endsWith(LogLineOf("server.pem", "CN = localhost, O = Wirevane Tests").toLatin1()),
             lines[1].constData());
    QVERIFY(boxes.isEmpty());
    // Remembered as typed.
    QCOMPARE(ReadFromRegistry(HKEY_CURRENT_USER, kKeyWirevane, "LastServer", varString, false, QString()).ToString(),
             QString("tls://localhost"));
    QCOMPARE(*ReadKeysFromRegistry(HKEY_CURRENT_USER, kKeyServerList, false, QString()),
             QStringList{"tls://localhost"});

    // Both ways through the session.
    form.memoSend->SetText("hello over tls\r\n");
    form.sbtnSend->click();
    // "hello over tls" is 14 bytes plus "\r\n", which makes 16.
    QCOMPARE(LogLines(form).last(), QByteArray("Sent: 16 Bytes OK!"));
    QVERIFY(server.WaitFor("hello over tls"));
    QVERIFY(server.process.Write("reply\n"));
    // Received data is shown in hex: "reply\n" is 72 65 70 6C 79 0A, which is 6 bytes.
    QTRY_COMPARE(form.memoRecv->Text(), QByteArray("7265706C790A"));
    QCOMPARE(LogLines(form).last(), QByteArray("Recv: 6 Bytes OK!"));
}

void tst_formMainTls::plainHostAsBefore()
{
    LoopbackPeer peer;
    TfrmMain form(nullptr);
    form.show();
    ConnectTo(form, "127.0.0.1", peer.Port());
    QTcpSocket *conn = peer.Accept();
    QVERIFY(conn);
    QCOMPARE(LogLines(form), QList<QByteArray>{"Connected successfully!"});
    // What looks like TLS to a plain peer is bytes like any others.
    conn->write("\x16\x03\x01");
    // The three bytes 16 03 01 come out as the hex text "160301" and are not taken as a handshake.
    QTRY_COMPARE(form.memoRecv->Text(), QByteArray("160301"));
}

void tst_formMainTls::failedHandshakeHasItsOwnLine()
{
    // A plain server that answers in its own protocol.
    LoopbackPeer peer;
    // On each new connection the peer writes a text banner, so the TLS client gets a reply that is
    // not TLS.
    QObject::connect(&peer.server, &QTcpServer::newConnection, &peer.server, [&peer] {
        QTcpSocket *conn = peer.server.nextPendingConnection();
        conn->write("220 plain text here, no TLS\r\n");
    });
    TfrmMain form(nullptr);
    form.show();
    ConnectTo(form, "tls://127.0.0.1", peer.Port());
    const QList<QByteArray> lines = LogLines(form);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].startsWith("Internal error: TLS handshake failed: the server does not speak TLS"),
             lines[0].constData());
    // After a failed handshake there is no socket, no receive thread and no Send, just as when the
    // connect fails.
    QCOMPARE(form.Socket(), -1);
    QVERIFY(!form.RecvThread());
    QVERIFY(!form.sbtnSend->isEnabled());
}

void tst_formMainTls::handshakeWaitAnswers_data()
{
    // What happens while the handshake waits: a new plain connect, or the window closing.
    QTest::addColumn<QByteArray>("during");
    QTest::newRow("Connect again") << QByteArray("connect");
    QTest::newRow("window closed") << QByteArray("close");
}

void tst_formMainTls::handshakeWaitAnswers()
{
    // A server that takes the connection and never answers the handshake.
    QFETCH(QByteArray, during);
    LoopbackPeer silent;
    LoopbackPeer next;
    auto form = std::make_unique<TfrmMain>(nullptr);
    form->show();
    WaitWatch watch(
        [&] {
            if (during == "close")
                form->close();
            else
                ConnectTo(*form, "127.0.0.1", next.Port());
        },
        5);
    ConnectTo(*form, "tls://127.0.0.1", silent.Port());
    QVERIFY2(watch.Turns() >= 5, qPrintable(QString::number(watch.Turns())));
    // The silent peer did take the TCP connection, so the wait was in the handshake and not in the
    // connect.
    QVERIFY(silent.Accept());
    if (during == "close") {
        // When the window closes, the cancel line is the only one logged.
        QCOMPARE(LogLines(*form), QList<QByteArray>{"Internal error: TLS handshake cancelled"});
        QTRY_VERIFY_WITH_TIMEOUT(!form->isVisible(), 1000);
        QCOMPARE(form->Socket(), -1);
        return;
    }
    // The cancelled handshake's line goes with the log that the new session empties.
    QTRY_COMPARE(LogLines(*form), QList<QByteArray>{"Connected successfully!"});
    QVERIFY(next.Accept());
}

void tst_formMainTls::untrustedCertificate_data()
{
    QTest::addColumn<int>("answer");
    // IDOK is the answer recorded for "Connect Anyway", and IDCANCEL for "Cancel".
    QTest::newRow("Connect Anyway") << int(IDOK);
    QTest::newRow("Cancel") << int(IDCANCEL);
}

void tst_formMainTls::untrustedCertificate()
{
    QFETCH(int, answer);
    Server server;
    QVERIFY(server.Start(certs.SServer("selfsigned"), "ACCEPT"));
    TfrmMain form(nullptr);
    form.show();
    boxes.answer = answer;
    ConnectTo(form, "tls://localhost", server.port);
    // Exactly one box, with its caption, flags, check reason, subject, issuer, validity and
    // fingerprint.
    QCOMPARE(boxes.size(), 1);
    const QString fingerprint = certs.Fingerprint("selfsigned.pem");
    QCOMPARE(boxes[0].caption, QString("Certificate Not Trusted"));
    QCOMPARE(boxes[0].flags, unsigned(MB_CONNECTANYWAY | MB_TASKMODAL));
    QVERIFY2(boxes[0].text.startsWith(QString("The certificate of localhost:%1 does not check.\n"
                                              "Certificate check failed: the certificate is self-signed.\n\n"
                                              "Subject: CN = localhost\nIssuer: CN = localhost\nValid from: ")
                                          .arg(server.port)),
             qPrintable(boxes[0].text));
    QVERIFY(boxes[0].text.contains("\nSHA-256: " + fingerprint + "\n"));
    QVERIFY(boxes[0].text.contains("\nValid until: "));

    // On Cancel the check's reason becomes the only log line and no fingerprint is stored.
    if (answer == IDCANCEL) {
        // No session, nothing trusted, and the reason in the log.
        QCOMPARE(LogLines(form),
                 QList<QByteArray>{"Internal error: Certificate check failed: the certificate is self-signed"});
        QCOMPARE(form.Socket(), -1);
        QVERIFY(!form.RecvThread());
        QVERIFY(!form.sbtnSend->isEnabled());
        QVERIFY(TrustedFingerprint(server.port).isEmpty());
        return;
    }
    // Accepting logs the usual two lines and stores the fingerprint under "localhost:<port>".
    QCOMPARE(LogLines(form).size(), 2);
    QVERIFY(LogLines(form)[1].endsWith(LogLineOf("selfsigned.pem", "CN = localhost").toLatin1()));
    QCOMPARE(TrustedFingerprint(server.port), fingerprint);
    QVERIFY(form.sbtnSend->isEnabled());

    // Remembered: the next connect asks nothing.
    ConnectTo(form, "tls://localhost", server.port);
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(LogLines(form)[0], QByteArray("Connected successfully!"));

    // Another certificate on the same server and port is asked about again.
    const quint16 port = server.port;
    server.Stop();
    Server renewed;
    QStringList command = certs.SServer("renewed");
    // The command from SServer carries a PORT placeholder. Reusing the old port keeps the trust
    // key "localhost:<port>" the same, so the stored fingerprint is compared against the new one.
    command.replaceInStrings("PORT", QString::number(port));
    QVERIFY(renewed.process.Start(command) && renewed.WaitFor("ACCEPT"));
    ConnectTo(form, "tls://localhost", port);
    // A second box reports the change and names the old fingerprint. The answer is still IDOK, so
    // the new fingerprint replaces the old one.
    QCOMPARE(boxes.size(), 2);
    QVERIFY2(boxes[1].text.startsWith(QString("The certificate of localhost:%1 has changed since you trusted it.\n"
                                              "Trusted before: SHA-256 %2.\n\n")
                                          .arg(port)
                                          .arg(fingerprint)),
             qPrintable(boxes[1].text));
    const QString newFingerprint = certs.Fingerprint("renewed.pem");
    QVERIFY(boxes[1].text.contains("\nSHA-256: " + newFingerprint + "\n"));
    QCOMPARE(LogLines(form)[0], QByteArray("Connected successfully!"));
    QCOMPARE(TrustedFingerprint(port), newFingerprint);
}

void tst_formMainTls::noSendWhileAsking()
{
    // The send timer of the previous session runs on while the box asks,
    // with the window's events; the new socket carries no session yet.
    LoopbackPeer plain;
    Server server;
    QVERIFY(server.Start(certs.SServer("selfsigned"), "ACCEPT"));
    TfrmMain form(nullptr);
    form.show();
    ConnectTo(form, "127.0.0.1", plain.Port());
    QVERIFY(plain.Accept());
    // A send frequency of 10 with text "x" starts the repeating send timer over the plain session.
    form.edtSendFreq->setText("10");
    form.memoSend->SetText("x");
    form.sbtnSend->click();
    QVERIFY(form.tmrSend->isActive());
    // Counts the log lines before the TLS connect, so the first line it adds can be picked out.
    const qsizetype before = LogLines(form).size();
    // Replaces the recorder's handler. Waiting 300 ms inside the box gives the still-running send
    // timer time to fire while the question is open.
    SetMessageBoxHandler([](QObject *, const QString &, const QString &, unsigned) {
        QTest::qWait(300);
        return int(IDCANCEL);
    });
    ConnectTo(form, "tls://localhost", server.port);
    const QList<QByteArray> lines = LogLines(form);
    // The first new line must be the check failure; no send line may come before it.
    QVERIFY(lines.size() > before);
    QCOMPARE(lines[before], QByteArray("Internal error: Certificate check failed: the certificate is self-signed"));
}

void tst_formMainTls::sendWaitAnswers_data()
{
    QTest::addColumn<QByteArray>("during");
    QTest::newRow("Connect again") << QByteArray("connect");
    QTest::newRow("window closed") << QByteArray("close");
}

void tst_formMainTls::sendWaitAnswers()
{
    // A server that stops reading: what it decrypts goes to a program that
    // never reads, so the send waits, and the window answers meanwhile.
    QFETCH(QByteArray, during);
    Server server;
    // The PORT placeholder in the listen address is filled in by Server. "EXEC:sleep 30" hands the
    // decrypted stream to a program that never reads it.
    QVERIFY(server.Start({"socat", "-d", "-d",
                          "OPENSSL-LISTEN:PORT,bind=127.0.0.1,reuseaddr,verify=0,cert=" + certs.Path("server.pem") +
                              ",key=" + certs.Path("server.key"),
                          "EXEC:sleep 30"},
                         "listening on"));
    LoopbackPeer next;
    auto form = std::make_unique<TfrmMain>(nullptr);
    form->show();
    ConnectTo(*form, "tls://localhost", server.port);
    QCOMPARE(LogLines(*form)[0], QByteArray("Connected successfully!"));
    // 16 << 20 is 16777216 bytes, far more than can be taken in while nothing on the far side
    // reads.
    form->memoSend->SetText(QByteArray(16 << 20, 'w'));
    WaitWatch watch(
        [&] {
            if (during == "close")
                form->close();
            else
                ConnectTo(*form, "127.0.0.1", next.Port());
        },
        5);
    form->sbtnSend->click();
    QVERIFY2(watch.Turns() >= 5, qPrintable(QString::number(watch.Turns())));
    // Never "OK" for part of it: failed as a cancelled blocking send.
    QCOMPARE(LogLines(*form)[2], QByteArray("Internal error: send(): Interrupted system call (10004)"));
    if (during == "close") {
        QTRY_VERIFY_WITH_TIMEOUT(!form->isVisible(), 5000);
        // Destroys the window while the server still runs.
        form.reset();
        return;
    }
    QTRY_COMPARE(LogLines(*form), QList<QByteArray>{"Connected successfully!"});
    QVERIFY(next.Accept());
}

void tst_formMainTls::sendAndFloodOverTls()
{
    // The peer keeps what it is sent, then sends 64 MiB and ends.
    constexpr qsizetype kFlood = qsizetype(64) << 20;
    QByteArray flood(kFlood, Qt::Uninitialized);
    // Every byte is PatternByte of its index, so the received copy can be compared byte for byte.
    for (qsizetype i = 0; i < kFlood; ++i)
        flood[i] = PatternByte(uint64_t(i));
    QFile file(certs.Path("flood.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(flood) == kFlood);
    file.close();
    QFile script(certs.Path("flood.sh"));
    QVERIFY(script.open(QIODevice::WriteOnly));
    // head -c 7 stores the first 7 bytes the client sends in sent.bin. exec cat then sends
    // flood.bin, and at its end the stream closes.
    script.write("#!/bin/sh\nhead -c 7 > '" + certs.Path("sent.bin").toLocal8Bit() + "'\nexec cat '" +
                 certs.Path("flood.bin").toLocal8Bit() + "'\n");
    script.close();
    // The owner's execute bit lets socat's EXEC run the script.
    QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    Server server;
    QVERIFY(server.Start({"socat", "-d", "-d",
                          "OPENSSL-LISTEN:PORT,bind=127.0.0.1,reuseaddr,verify=0,cert=" + certs.Path("server.pem") +
                              ",key=" + certs.Path("server.key"),
                          "EXEC:" + certs.Path("flood.sh")},
                         "listening on"));

    TfrmMain form(nullptr);
    form.show();
    ConnectTo(form, "tls://localhost", server.port);
    QCOMPARE(LogLines(form)[0], QByteArray("Connected successfully!"));
    form.memoSend->SetText("Hello\r\n");
    form.sbtnSend->click();
    // "Hello\r\n" is 7 bytes, exactly what head -c 7 waits for before the flood starts.
    QCOMPARE(LogLines(form)[2], QByteArray("Sent: 7 Bytes OK!"));
    // Waits up to 240000 ms, which is 4 minutes, for the loss that follows the end of the flood.
    QTRY_VERIFY_WITH_TIMEOUT(LogLines(form).last() == "Lost connection to host!", 240000);
    // The counter must show all 67108864 bytes, and the memo's hex must decode to the same bytes.
    QCOMPARE(form.lblRecvBytes->text(), QString::number(kFlood));
    QVERIFY(QByteArray::fromHex(form.memoRecv->Text()) == flood);
    QFile sent(certs.Path("sent.bin"));
    QVERIFY(sent.open(QIODevice::ReadOnly));
    QCOMPARE(sent.readAll(), QByteArray("Hello\r\n"));
}

int main(int argc, char *argv[])
{
    // The application object is built before the test object and before qExec runs any slot.
    TApplication app(argc, argv);
    tst_formMainTls test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_formMainTls.moc"
