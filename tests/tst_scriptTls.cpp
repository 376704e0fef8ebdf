// The script mode over TLS, as a script runs it: the real executable against
// real TLS servers on loopback (openssl s_server, socat OPENSSL-LISTEN,
// redis-server with tls-port, mosquitto with a TLS listener), with
// certificates that the test makes with the openssl command.
#include "support/Files.h"
#include "support/LoopbackSocket.h"
#include "support/ProgramOutcome.h"
#include "support/TlsPeers.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <poll.h>
#include <signal.h>

namespace {
// A server's program, also where PATH leaves out the system's folders
// (mosquitto lives in /usr/sbin); empty when it is not installed.
QString Program(const QString &name)
{
    // QStandardPaths searches PATH first; only its result decides whether the fallback below runs.
    const QString found = QStandardPaths::findExecutable(name);
    // The two system folders are searched only when PATH finds nothing, so a copy on PATH wins.
    // When neither search finds the program, the empty result makes the callers skip their test.
    return found.isEmpty() ? QStandardPaths::findExecutable(name, {"/usr/sbin", "/sbin"}) : found;
}

// Builds `size` bytes where byte i is PatternByte(i), so the content is set by position alone; the
// same call can rebuild the expected bytes for a byte-for-byte comparison.
QByteArray Pattern(qint64 size)
{
    // Uninitialized skips zero-filling, because the loop overwrites every byte.
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = PatternByte(uint64_t(i));
    return bytes;
}

// The log lines of standard error that the handshake added.
QStringList TlsLines(const QByteArray &err)
{
    // Standard error is split into lines as Latin-1. A trailing newline leaves one empty last
    // element, which is dropped unless collection reaches it.
    QStringList lines = QString::fromLatin1(err).split('\n');
    QStringList tls;
    // bIn turns true at the first "TLS: " line and then stays true, so the certificate facts after
    // it are kept even though they do not start with "TLS: ".
    bool bIn = false;
    for (const QString &line : lines) {
        // A "Sent " line before the handshake cannot stop collection, because the break below is
        // tested only after bIn is set.
        bIn = bIn || line.startsWith("TLS: ");
        // The first Sent/Received/Ended line after the TLS block ends it. For "Connected…", "TLS:
        // …", six certificate lines, then "Sent 16 bytes", the result is the seven lines in
        // between; the "Connected" line is never included.
        if (bIn && (line.startsWith("Sent ") || line.startsWith("Received ") || line.startsWith("Ended: ")))
            break;
        if (bIn)
            tls << line;
    }
    // Empty when no line starts with "TLS: ", for example under -q.
    return tls;
}
}

// Each private slot is a QTest test function, and a slot ending in _data feeds rows to the slot of
// the same name. Every run goes through Start, which isolates configuration and the trust store.
// The certificates that m_certs holds are made once in initTestCase, before any test uses them.
class tst_scriptTls : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void exchangeAndLogLines();
    void failures_data();
    void failures();
    void usageErrors_data();
    void usageErrors();
    void trustedOnPurpose_data();
    void trustedOnPurpose();
    void alpnAndSni_data();
    void alpnAndSni();
    void redisPing_data();
    void redisPing();
    void mqttConnect();
    void sendsEchoedByteExact();
    void halfCloseSendsCloseNotify();
    void floodSavedByteExact();
    void signalDuringHandshake_data();
    void signalDuringHandshake();
    void sendToAServerThatWent();

private:
    // A file name inside the folder where m_certs keeps the generated keys and certificates.
    QString Path(const QString &name) const { return m_certs.Path(name); }
    // Trusts only the test CA, because Start blocks the system trust store.
    QStringList Ca() const { return {"--ca", Path("ca.pem")}; }
    // socat serving TLS with the server certificate, its other side `address`.
    QStringList SocatTls(const QString &address) const
    {
        // "-d -d" makes socat log its "listening on" line, which callers pass to Server::Start as
        // the sign that it is ready. verify=0 means socat asks for no client certificate. "-b
        // 4096" sets the size of socat's transfer blocks.
        return {"socat", "-d", "-d", "-b", "4096",
                "OPENSSL-LISTEN:PORT,bind=127.0.0.1,reuseaddr,verify=0,cert=" + Path("server.pem") + ",key=" +
                    Path("server.key"),
                address};
    }
    // Returns a started process that the caller owns; Run and the tests hold it in a unique_ptr.
    QProcess *Start(const QStringList &arguments, const QByteArray &input = QByteArray());
    // The wait defaults to 30 s; signalDuringHandshake passes a shorter one.
    static Outcome Finish(QProcess &program, int waitMs = 30000) { return FinishProgram(program, waitMs); }
    // Start and Finish in one step. The process object is deleted when the unique_ptr leaves
    // scope, after the Outcome has been taken.
    Outcome Run(const QStringList &arguments, const QByteArray &input = QByteArray())
    {
        // Holding the process in a unique_ptr deletes it when Run returns, after Finish has read
        // the Outcome.
        std::unique_ptr<QProcess> program(Start(arguments, input));
        return Finish(*program);
    }

    // The test CA plus the certificates made in initTestCase. Path() and Fingerprint() both read
    // from this folder.
    TestCertificates m_certs;
    // Used as XDG_CONFIG_HOME, so the program reads its configuration from an empty temporary
    // folder and not from the user's.
    QTemporaryDir m_home;
    // Scratch folder for payloads, saved replies, the mosquitto configuration and redis's working
    // directory.
    QTemporaryDir m_files;
};

QProcess *tst_scriptTls::Start(const QStringList &arguments, const QByteArray &input)
{
    // Allocated with new because ownership passes to the caller.
    auto *program = new QProcess;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Each run sees the empty m_home as its configuration folder.
    environment.insert("XDG_CONFIG_HOME", m_home.path());
    // The system's trust store must not make a test certificate good.
    environment.insert("SSL_CERT_FILE", Path("none.pem"));
    // Together with SSL_CERT_FILE, this points OpenSSL's default store at paths with no CA in
    // them. The "system store lacks the CA" row depends on this.
    environment.insert("SSL_CERT_DIR", Path("none"));
    program->setProcessEnvironment(environment);
    // WIREVANE_EXECUTABLE is a macro that must expand to the program's path; the program runs with
    // the arguments exactly as given.
    program->start(QStringLiteral(WIREVANE_EXECUTABLE), arguments);
    program->waitForStarted(5000);
    // A null QByteArray, which is the default, writes nothing.
    if (!input.isNull())
        program->write(input);
    // Standard input is closed in every case, so a program that reads it sees end of input at once
    // instead of waiting.
    program->closeWriteChannel();
    return program;
}

void tst_scriptTls::initTestCase()
{
    // Both temporary folders must exist before anything writes into them.
    QVERIFY(m_home.isValid() && m_files.isValid());
    QVERIFY(m_certs.Init());
    // socat is required, not skipped, because several tests build their servers from it.
    QVERIFY(!QStandardPaths::findExecutable("socat").isEmpty());
    // P-256 keys with no passphrase (-nodes), shared by the second CA below.
    const QStringList ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    // A separate CA that signed none of the certificates. The "unknown CA" row trusts only this
    // one, so the server's chain cannot be built.
    QVERIFY(m_certs.Run(QStringList{"req", "-x509"} + ec +
                        QStringList{"-keyout", "otherca.key", "-out", "otherca.pem", "-subj", "/CN=Another CA", "-days", "30"}));
    const QString local = "basicConstraints = CA:FALSE\nsubjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1";
    QVERIFY(m_certs.MakeSigned("server", "/CN=localhost/O=Wirevane Tests", local));
    // Valid only in the past, so the check fails on expiry alone. The end date shows up in the
    // "expired" error text.
    QVERIFY(m_certs.MakeSigned("expired", "/CN=localhost", local,
                               {"-startdate", "20200101000000Z", "-enddate", "20210101000000Z"}));
    QVERIFY(m_certs.MakeSigned("other", "/CN=other.test", "subjectAltName = DNS:other.test"));
    // Served by s_server as its second certificate, only when the client asks for sni.localhost.
    QVERIFY(m_certs.MakeSigned("sni", "/CN=sni.localhost", local));
    // extendedKeyUsage clientAuth. redis-server asks for a client certificate because of
    // --tls-auth-clients.
    QVERIFY(m_certs.MakeSigned("client", "/CN=Wirevane Test Client", "extendedKeyUsage = clientAuth"));
    // Signed by its own key, with the right names. Only a pin or --insecure can make it
    // acceptable.
    QVERIFY(m_certs.MakeSelfSigned("selfsigned", "/CN=localhost", "DNS:localhost, IP:127.0.0.1"));
}

void tst_scriptTls::exchangeAndLogLines()
{
    Server server;
    // "ACCEPT" is the line openssl s_server prints once it listens.
    QVERIFY(server.Start(m_certs.SServer("server"), "ACCEPT"));
    // The run ends only when "from the server" arrives, so it has to wait for the server's reply.
    std::unique_ptr<QProcess> program(Start(Ca() + QStringList{"--tls", "--send", "from the client\n", "--expect-text",
                                                               "from the server", "--timeout", "20000", "localhost",
                                                               QString::number(server.port)}));
    // The server replies only after the client's bytes have arrived. The expected text therefore
    // comes through this exchange, not from anything printed earlier.
    QVERIFY(server.WaitFor("from the client\n"));
    QVERIFY(server.process.Write("from the server\n"));
    const Outcome outcome = Finish(*program);
    QCOMPARE(outcome.exitCode, 0);
    // By default received data goes to standard output as hex: 32 digits for the 16 bytes the
    // server wrote, on one line.
    QCOMPARE(outcome.out, QByteArray("66726F6D20746865207365727665720A\n"));

    // The facts, each as openssl says it of the certificate.
    Child dates;
    // The expected dates come from openssl itself, as notBefore=… and notAfter=… lines in ISO
    // 8601, so the test fixes no date.
    QVERIFY(dates.Start({m_certs.Openssl(), "x509", "-noout", "-dates", "-dateopt", "iso_8601", "-in", Path("server.pem")}));
    QCOMPARE(dates.Finish(), 0);
    const QStringList valid = QString::fromLatin1(dates.output).trimmed().split('\n');
    // One line for notBefore and one for notAfter; section('=', 1) below keeps the part after the
    // equals sign.
    QCOMPARE(valid.size(), 2);
    // s_server prints "CIPHER is <name>" after the handshake. Reading the name from there keeps
    // the test from fixing a cipher suite.
    QVERIFY(server.WaitFor("CIPHER is "));
    const QString cipher = QString::fromLatin1(server.process.output).section("CIPHER is ", 1).section('\n', 0, 0);
    // The seven lines that TlsLines cuts out, in order: protocol, cipher and ALPN; the heading;
    // subject; issuer; validity; names; fingerprint.
    QCOMPARE(TlsLines(outcome.err),
             QStringList({"TLS: TLSv1.3; " + cipher + "; ALPN: none", "Server certificate:",
                          "  subject: CN = localhost, O = Wirevane Tests", "  issuer: CN = Wirevane Test CA",
                          "  valid: " + valid[0].section('=', 1) + " to " + valid[1].section('=', 1),
                          "  names: DNS:localhost, IP Address:127.0.0.1, IP Address:::1",
                          "  SHA-256: " + m_certs.Fingerprint("server.pem")}));
    // "Connected to" comes first, before the handshake lines.
    QVERIFY2(outcome.err.startsWith("Connected to 127.0.0.1 port "), outcome.err.constData());
    // "from the client\n" is 16 bytes.
    QVERIFY2(outcome.err.contains("\nSent 16 bytes\n"), outcome.err.constData());

    // -q: no log lines at all.
    std::unique_ptr<QProcess> quiet(Start(Ca() + QStringList{"--tls", "-q", "--send", "again\n", "--expect-text", "back",
                                                             "--timeout", "20000", "localhost",
                                                             QString::number(server.port)}));
    // The second run connects to the same s_server.
    QVERIFY(server.WaitFor("again\n"));
    QVERIFY(server.process.Write("back\n"));
    const Outcome quietly = Finish(*quiet);
    QCOMPARE(quietly.exitCode, 0);
    // Exact emptiness: -q leaves not even the "Connected" or "Ended" lines.
    QCOMPARE(quietly.err, QByteArray());
}

// Which peer failures() starts: s_server, s_server demanding a client certificate, a plain socat
// that sends a banner, a plain socat echo, a socket that accepts but never answers, or no
// listener.
enum Peer { kSServer, kRequiresClient, kBanner, kEcho, kSilent, kRefusing };

// Placeholders in the rows: DIR is the certificate folder and PIN:name is that certificate's
// fingerprint, both in arguments; PORT in the error is the port used. Exit code 6 marks TLS
// failures, 3 a refused connection and 1 a plain run that ended.
void tst_scriptTls::failures_data()
{
    QTest::addColumn<int>("peer");
    QTest::addColumn<QString>("certificate");  // s_server's
    QTest::addColumn<QStringList>("arguments");  // HOST PORT appended
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("error");  // "wirevane: 127.0.0.1 port PORT: " before it, unless it starts with "wirevane:"
    const QStringList tls = {"--tls", "--ca", "DIR/ca.pem"};
    // The message names the end of validity of the certificate made with -enddate in initTestCase.
    QTest::newRow("expired") << int(kSServer) << "expired" << tls << 6
                             << "Certificate check failed: the certificate has expired (valid until 2021-01-01 00:00:00Z)";
    QTest::newRow("self-signed") << int(kSServer) << "selfsigned" << tls << 6
                                 << "Certificate check failed: the certificate is self-signed";
    QTest::newRow("wrong name") << int(kSServer) << "other" << tls << 6
                                << "Certificate check failed: the certificate is not for 127.0.0.1 (it is for DNS:other.test)";
    // The certificate is good, but only the unrelated CA is trusted.
    QTest::newRow("unknown CA") << int(kSServer) << "server" << QStringList{"--tls", "--ca", "DIR/otherca.pem"} << 6
                                << "Certificate check failed: its issuer is not a trusted CA (unable to get local issuer "
                                   "certificate)";
    // With no --ca, only the default store is used, and Start has pointed it at empty paths.
    QTest::newRow("system store lacks the CA") << int(kSServer) << "server" << QStringList{"--tls"} << 6
                                               << "Certificate check failed: its issuer is not a trusted CA (unable to "
                                                  "get local issuer certificate)";
    // The pin is the self-signed certificate's fingerprint, while the server shows server.pem. The
    // message lists the fingerprint it did get.
    QTest::newRow("pin of another certificate")
        << int(kSServer) << "server" << QStringList{"--tls", "--pin", "PIN:selfsigned.pem"} << 6
        << "Certificate check failed: its fingerprint is not one of the pinned ones (SHA-256 PIN:server.pem)";
    // s_server's -Verify 1 requires a client certificate, and none is given, so the server ends
    // the handshake with an alert.
    QTest::newRow("client certificate missing") << int(kRequiresClient) << "server" << tls << 6
                                                << "TLS connection failed: the server sent the alert \"certificate required\"";
    // The peer writes a plaintext banner and then holds the connection for 5 s, so the reply to
    // the ClientHello is not a TLS record.
    QTest::newRow("plain server with a banner") << int(kBanner) << "" << tls << 6
                                                << "TLS handshake failed: the server does not speak TLS (wrong version number)";
    // cat sends the ClientHello straight back, which is a message the client does not expect.
    QTest::newRow("plain echo server") << int(kEcho) << "" << tls << 6 << "TLS handshake failed: unexpected message";
    // The 1000 ms timeout bounds the handshake. kSilent never answers.
    QTest::newRow("handshake never answered, --timeout")
        << int(kSilent) << "" << tls + QStringList{"--timeout", "1000"} << 6 << "TLS handshake timed out";
    // Nothing listens on the port, so the TCP connect is refused before any TLS starts.
    QTest::newRow("refused port") << int(kRefusing) << "" << tls << 3
                                  << "wirevane: cannot connect to 127.0.0.1 port PORT: Connection refused";
    // Plain bytes to a TLS server: a plain run, which the server just ends.
    QTest::newRow("TLS server spoken to without --tls")
        << int(kSServer) << "server" << QStringList{"--send", "PING\r\n", "--expect-text", "+PONG"} << 1
        << "Ended: the server closed the connection; sent 6 bytes, received 0 bytes in 0 packets";
}

void tst_scriptTls::failures()
{
    QFETCH(int, peer);
    QFETCH(QString, certificate);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, error);
    Server server;
    // Stays 0 for peers that Server starts; those take server.port below.
    uint16_t port = 0;
    // Declared outside the switch, so the silent socket stays open for the whole run; the kernel
    // keeps accepting into its backlog.
    Fd listener;
    switch (Peer(peer)) {
    case kSServer:
        QVERIFY(server.Start(m_certs.SServer(certificate), "ACCEPT"));
        break;
    case kRequiresClient:
        QVERIFY(server.Start(m_certs.SServer(certificate, {"-Verify", "1", "-CAfile", Path("ca.pem")}), "ACCEPT"));
        break;
    case kBanner:
        QVERIFY(server.Start({"socat", "-d", "-d", "TCP-LISTEN:PORT,bind=127.0.0.1,reuseaddr",
                              "SYSTEM:echo 220 mail.example ESMTP; sleep 5"},
                             "listening on"));
        break;
    case kEcho:
        QVERIFY(server.Start({"socat", "-d", "-d", "TCP-LISTEN:PORT,bind=127.0.0.1,reuseaddr", "EXEC:cat"}, "listening on"));
        break;
    case kSilent:
        // The kernel accepts; nobody ever reads or answers.
        listener = BindLoopback(0, true, &port);
        break;
    case kRefusing:
        // A port with no listener on it, for the refused connection.
        port = FreePort();
        break;
    }
    // Only kSilent and kRefusing set the port themselves.
    if (!port)
        port = server.port;
    // Substitutions happen here, after the certificate folder and fingerprints are known, because
    // the _data rows cannot hold them.
    for (QString &argument : arguments) {
        argument.replace("DIR", m_certs.Folder());
        if (argument.startsWith("PIN:"))
            argument = m_certs.Fingerprint(argument.mid(4));
    }
    // Only the pin row names a fingerprint in its error.
    if (error.contains("PIN:"))
        error.replace("PIN:server.pem", m_certs.Fingerprint("server.pem"));
    error.replace("PORT", QString::number(port));
    if (!error.startsWith("wirevane:") && !error.startsWith("Ended:"))
        error = QString("wirevane: 127.0.0.1 port %1: ").arg(port) + error;

    const Outcome outcome = Run(arguments + QStringList{"127.0.0.1", QString::number(port)});
    // The added "\n" makes the expected text match up to the end of a line.
    QVERIFY2(outcome.err.contains(error.toLatin1() + "\n"), outcome.err.constData());
    QCOMPARE(outcome.exitCode, exitCode);
    // No failure writes anything to standard output.
    QCOMPARE(outcome.out, QByteArray());
    // A failed handshake is never taken for a refused port.
    if (exitCode == 6)
        QVERIFY2(!outcome.err.contains("refused") && !outcome.err.contains("cannot connect"), outcome.err.constData());
}

void tst_scriptTls::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");  // 127.0.0.1 PORT appended
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("error");
    const QString help = " Try 'wirevane --help'.";
    // Exit code 2 is for option mistakes, each followed by the help hint; 5 is for files that
    // cannot be used.
    QTest::newRow("--ca without --tls") << QStringList{"--ca", "ca.pem"} << 2
                                        << "wirevane: --ca is for TLS; give --tls too." + help;
    QTest::newRow("--insecure without --tls") << QStringList{"--insecure"} << 2
                                              << "wirevane: --insecure is for TLS; give --tls too." + help;
    QTest::newRow("--sni without --tls") << QStringList{"--send", "x", "--sni", "a"} << 2
                                         << "wirevane: --sni is for TLS; give --tls too." + help;
    QTest::newRow("bad pin") << QStringList{"--tls", "--pin", "AB:CD"} << 2
                             << "wirevane: --pin takes a SHA-256 fingerprint (64 hex digits, with or without colons), "
                                "not 'AB:CD'." + help;
    QTest::newRow("bad ALPN") << QStringList{"--tls", "--alpn", "h2,,http/1.1"} << 2
                              << "wirevane: --alpn takes protocol names separated by commas (h2,http/1.1), not "
                                 "'h2,,http/1.1'." + help;
    // 64 hex digits make a well-formed pin, so only the combination with --insecure is rejected.
    QTest::newRow("--insecure with --pin")
        << QStringList{"--tls", "--insecure", "--pin", QString(64, 'a')} << 2
        << "wirevane: --insecure and --pin do not go together." + help;
    QTest::newRow("--key without --cert") << QStringList{"--tls", "--key", "client.key"} << 2
                                          << "wirevane: --key is the key of --cert; give --cert too." + help;
    // DIR is replaced in both the arguments and the message, so the message shows the real path.
    QTest::newRow("CA file missing") << QStringList{"--tls", "--ca", "DIR/missing.pem"} << 5
                                     << "wirevane: The CA file \"DIR/missing.pem\" cannot be read: No such file or directory";
    QTest::newRow("client key of another certificate")
        << QStringList{"--tls", "--cert", "DIR/client.pem", "--key", "DIR/server.key"} << 5
        << "wirevane: The client key \"DIR/server.key\" cannot be loaded: key values mismatch";
}

void tst_scriptTls::usageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, error);
    // Nothing may connect: a listener shows whether anything did.
    uint16_t port = 0;
    // Opened before the run, so a connection attempt would wait in the backlog even if the program
    // never reads a byte.
    Fd listener = BindLoopback(0, true, &port);
    arguments.replaceInStrings("DIR", m_certs.Folder());
    error.replace("DIR", m_certs.Folder());
    const Outcome outcome = Run(arguments + QStringList{"127.0.0.1", QString::number(port)});
    // Exact equality: the error line is the only thing on standard error.
    QCOMPARE(outcome.err, error.toLatin1() + "\n");
    QCOMPARE(outcome.exitCode, exitCode);
    // A zero wait only looks at the backlog. A pending connection there means the program
    // connected before it rejected its options.
    QVERIFY2(AcceptWithin(listener.Get(), 0).Get() < 0, "it connected before it found the mistake");
}

void tst_scriptTls::trustedOnPurpose_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QStringList>("arguments");
    // Empty means no line may follow the SHA-256 line.
    QTest::addColumn<QString>("warning");  // the line after the facts; empty: none
    QTest::newRow("pinned self-signed") << "selfsigned" << QStringList{"--pin", "PIN:selfsigned.pem"} << "";
    // LOWER:name becomes the fingerprint without colons and in lower case. It has to pin the same
    // certificate as the usual form.
    QTest::newRow("pinned, lower case, no colons") << "selfsigned" << QStringList{"--pin", "LOWER:selfsigned.pem"} << "";
    // The expired certificate is accepted because its fingerprint is one of the two pins.
    QTest::newRow("one pin of two") << "expired"
                                    << QStringList{"--pin", "PIN:selfsigned.pem", "--pin", "PIN:expired.pem"} << "";
    QTest::newRow("insecure, self-signed")
        << "selfsigned" << QStringList{"--insecure"}
        << "Warning: --insecure: nothing was checked (Certificate check failed: the certificate is self-signed)";
    // The CA would have passed the check, so the warning says a check would have passed.
    QTest::newRow("insecure, nothing wrong") << "server" << QStringList{"--insecure", "--ca", "DIR/ca.pem"}
                                             << "Warning: --insecure: nothing was checked (a check would have passed)";
}

void tst_scriptTls::trustedOnPurpose()
{
    QFETCH(QString, certificate);
    QFETCH(QStringList, arguments);
    QFETCH(QString, warning);
    for (QString &argument : arguments) {
        argument.replace("DIR", m_certs.Folder());
        if (argument.startsWith("PIN:"))
            argument = m_certs.Fingerprint(argument.mid(4));
        else if (argument.startsWith("LOWER:"))
            argument = m_certs.Fingerprint(argument.mid(6)).remove(':').toLower();
    }
    Server server;
    QVERIFY(server.Start(m_certs.SServer(certificate), "ACCEPT"));
    // "--wait 200" ends the run 200 ms after nothing more arrives; nothing is sent.
    const Outcome outcome =
        Run(QStringList{"--tls", "--wait", "200"} + arguments + QStringList{"localhost", QString::number(server.port)});
    QCOMPARE(outcome.exitCode, 0);
    const QStringList lines = TlsLines(outcome.err);
    // Index 6 is the seventh line of the layout checked in exchangeAndLogLines. value() returns an
    // empty string for a missing index.
    QCOMPARE(lines.value(6), "  SHA-256: " + m_certs.Fingerprint(certificate + ".pem"));
    // With no warning expected, index 7 must not exist; value() then gives an empty string, which
    // equals the empty warning.
    QCOMPARE(lines.value(7), warning);
    QCOMPARE(lines.size(), warning.isEmpty() ? 7 : 8);
}

void tst_scriptTls::alpnAndSni_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("alpn");
    QTest::addColumn<QString>("subject");
    // The server knows h2 and http/1.1 and picks from the client's list; the client offers h2
    // first, and h2 is chosen.
    QTest::newRow("first offered") << QStringList{"--alpn", "h2,http/1.1"} << "ALPN: h2" << "CN = localhost, O = Wirevane Tests";
    // spdy/3 is not among the server's protocols, so http/1.1 is chosen.
    QTest::newRow("the one the server has") << QStringList{"--alpn", "spdy/3,http/1.1"} << "ALPN: http/1.1"
                                            << "CN = localhost, O = Wirevane Tests";
    QTest::newRow("none offered") << QStringList{} << "ALPN: none" << "CN = localhost, O = Wirevane Tests";
    // Asking for sni.localhost makes s_server answer with its second certificate.
    QTest::newRow("--sni picks the certificate") << QStringList{"--sni", "sni.localhost"} << "ALPN: none"
                                                 << "CN = sni.localhost";
}

void tst_scriptTls::alpnAndSni()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, alpn);
    QFETCH(QString, subject);
    Server server;
    // -servername and -cert2/-key2 give s_server a second certificate for the name sni.localhost;
    // other names get server.pem.
    QVERIFY(server.Start(m_certs.SServer("server", {"-alpn", "h2,http/1.1", "-servername", "sni.localhost", "-cert2",
                                                    Path("sni.pem"), "-key2", Path("sni.key")}),
                         "ACCEPT"));
    // Connecting to localhost without --sni gets server.pem, whose subject the other rows expect.
    const Outcome outcome = Run(Ca() + QStringList{"--tls", "--wait", "200"} + arguments +
                                QStringList{"localhost", QString::number(server.port)});
    QCOMPARE(outcome.exitCode, 0);
    const QStringList lines = TlsLines(outcome.err);
    // Only the end of the first TLS line is checked; the cipher and protocol before it can vary.
    QVERIFY2(lines.value(0).endsWith("; " + alpn), qPrintable(lines.value(0)));
    // Index 2 is the subject line, which tells which certificate the server sent.
    QCOMPARE(lines.value(2), "  subject: " + subject);
}

void tst_scriptTls::redisPing_data()
{
    QTest::addColumn<QStringList>("request");
    QTest::newRow("inline command") << QStringList{"--send", "PING\r\n"};
    QTest::newRow("RESP array as hex") << QStringList{"--send-hex", "2A310D0A 24340D0A 50494E47 0D0A"};
}

void tst_scriptTls::redisPing()
{
    QFETCH(QStringList, request);
    const QString redis = Program("redis-server");
    // Skipped, not failed, when redis-server is missing.
    if (redis.isEmpty())
        QSKIP("redis-server is not installed (scripts/common.sh lists it among the test packages)");
    Server server;
    // "--port 0" turns off redis's plaintext port, so only the TLS port is open. With
    // --tls-auth-clients yes the client certificate becomes required. The empty --save and
    // appendonly no keep redis from writing data files into its working folder, m_files.
    QVERIFY(server.Start({redis, "--port", "0", "--tls-port", "PORT", "--bind", "127.0.0.1", "--tls-cert-file",
                          Path("server.pem"), "--tls-key-file", Path("server.key"), "--tls-ca-cert-file",
                          Path("ca.pem"), "--tls-auth-clients", "yes", "--save", "", "--appendonly", "no"},
                         "Ready to accept connections", m_files.path()));
    // client.pem carries clientAuth and is signed by the CA that redis trusts.
    const QStringList client = {"--cert", Path("client.pem"), "--key", Path("client.key")};
    // Both rows share the same --expect, so the inline and the hex request must get the same
    // reply.
    const Outcome outcome = Run(Ca() + client + request +
                                QStringList{"--tls", "--expect", "2B504F4E47", "--timeout", "20000", "localhost",
                                            QString::number(server.port)});
    QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
    // The output is two bytes longer than the --expect pattern, so a match does not have to cover
    // the whole reply.
    QCOMPARE(outcome.out, QByteArray("2B504F4E470D0A\n"));
}

void tst_scriptTls::mqttConnect()
{
    const QString mosquitto = Program("mosquitto");
    if (mosquitto.isEmpty())
        QSKIP("mosquitto is not installed (scripts/common.sh lists it among the test packages)");
    // The broker listens on a port chosen before the configuration is written.
    const uint16_t port = FreePort();
    // The TLS listener uses the same CA and server files as the other tests. log_dest stderr makes
    // the broker's " running" line reach the Child's output.
    const QString config = m_files.filePath("mosquitto.conf");
    // Run as root it would turn into the user mosquitto, who cannot read the test's folder.
    WriteFile(config, QString("listener %1 127.0.0.1\ncafile %2\ncertfile %3\nkeyfile %4\n"
                              "allow_anonymous true\npersistence false\nlog_dest stderr\nuser root\n")
                          .arg(port)
                          .arg(Path("ca.pem"), Path("server.pem"), Path("server.key"))
                          .toUtf8());
    Child broker;
    // mosquitto reads only the file given with -c.
    QVERIFY(broker.Start({mosquitto, "-c", config}));
    // On failure, the broker's own log is shown.
    QVERIFY2(broker.WaitFor(" running"), broker.output.constData());

    // CONNECT, MQTT 3.1.1, clean session, keep-alive 60 s, client "wv".
    const Outcome outcome = Run(Ca() + QStringList{"--tls", "--send-hex", "100E 00044D515454 04 02 003C 00027776",
                                                   "--expect", "20020000", "--timeout", "20000", "localhost",
                                                   QString::number(port)});
    // On failure, the client's standard error is the message.
    QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
    // Exact output: the reply is the same length as the --expect pattern.
    QCOMPARE(outcome.out, QByteArray("20020000\n"));
}

void tst_scriptTls::sendsEchoedByteExact()
{
    Server echo;
    // socat's PIPE sends back every byte it reads, so the reply equals what was sent.
    QVERIFY(echo.Start(SocatTls("PIPE"), "listening on"));
    // 300000 bytes of pattern, written to disk as the --send-file payload.
    const QByteArray file = Pattern(300000);
    const QString path = m_files.filePath("request.bin");
    WriteFile(path, file);
    const QString saved = m_files.filePath("reply.bin");
    // Text, hex and a regular file (no sendfile over TLS) in rounds; --save
    // and --output together.
    const Outcome outcome =
        Run(Ca() + QStringList{"--tls", "--send", "a\r\n", "--send-hex", "42 43", "--send-file", path, "--every", "100",
                               "--count", "2", "--save", saved, "--output", "raw", "--wait", "2000", "localhost",
                               QString::number(echo.port)});
    QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
    // Each round is "a\r\n", then "BC" from the hex, then the file: 300005 bytes, and 600010 for
    // the two rounds.
    const QByteArray expected = QByteArray("a\r\nBC") + file + "a\r\nBC" + file;
    // Sizes are compared first, so a mismatch reports two numbers and does not dump 600 kB.
    QCOMPARE(outcome.out.size(), expected.size());
    QVERIFY(outcome.out == expected);
    // --save receives the same bytes that --output raw writes to standard output.
    QVERIFY(FileBytes(saved) == expected);
    // The run ends when nothing arrives for 2000 ms, and the sent count equals the length of the
    // echo.
    QVERIFY2(outcome.err.contains("Ended: nothing arrived for 2000 ms; sent " + QByteArray::number(expected.size())),
             outcome.err.constData());
}

void tst_scriptTls::halfCloseSendsCloseNotify()
{
    // The server answers at the end of its input, which TLS ends with close_notify.
    Server server;
    // wc -c prints its count only after end of input. It is the client's close_notify that gives
    // the server end of input.
    QVERIFY(server.Start(SocatTls("SYSTEM:wc -c; echo done"), "listening on"));
    const Outcome outcome =
        Run(Ca() + QStringList{"--tls", "--send", "twelve bytes", "--half-close", "--until-close", "--output", "raw",
                               "--timeout", "20000", "localhost", QString::number(server.port)});
    QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
    // "twelve bytes" is 12 characters; "done" follows once wc has finished.
    QCOMPARE(outcome.out, QByteArray("12\ndone\n"));
    // One line reports both ends: the TLS close_notify and the TCP FIN.
    QVERIFY2(outcome.err.contains("\nSent the end of the data (close_notify and FIN)\n"), outcome.err.constData());
    // The server closing, not a timeout, ends the run; --until-close waits for it.
    QVERIFY2(outcome.err.contains("Ended: the server closed the connection;"), outcome.err.constData());
}

void tst_scriptTls::floodSavedByteExact()
{
    // Far more than one read holds, so that decrypted bytes wait inside TLS
    // while the loop turns.
    const QByteArray flood = Pattern(24 << 20);
    const QString path = m_files.filePath("flood.bin");
    WriteFile(path, flood);
    Server server;
    // socat sends the file and then closes, which ends the client's --until-close run.
    QVERIFY(server.Start(SocatTls("OPEN:" + path), "listening on"));
    const QString saved = m_files.filePath("flood-saved.bin");
    // The long timeout covers the transfer of 24 MiB.
    const Outcome outcome = Run(Ca() + QStringList{"--tls", "--until-close", "--save", saved, "--timeout", "120000",
                                                   "localhost", QString::number(server.port)});
    QVERIFY2(outcome.exitCode == 0, outcome.err.constData());
    const QByteArray got = FileBytes(saved);
    // Sizes are compared first, so a short copy reports numbers and does not dump bytes.
    QCOMPARE(got.size(), flood.size());
    QVERIFY(got == flood);
}

void tst_scriptTls::signalDuringHandshake_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("Ctrl+C") << SIGINT;
    QTest::newRow("SIGTERM") << SIGTERM;
}

void tst_scriptTls::signalDuringHandshake()
{
    QFETCH(int, signal);
    uint16_t port = 0;
    // Accepts in the kernel but never speaks TLS, so the handshake stays open until the signal.
    Fd silent = BindLoopback(0, true, &port);
    std::unique_ptr<QProcess> program(Start(Ca() + QStringList{"--tls", "127.0.0.1", QString::number(port)}));
    // Once the connection is in: the handshake waits for its answer.
    Fd accepted = AcceptWithin(silent.Get(), 10000);
    QVERIFY(accepted.Get() >= 0);
    // POLLIN on the accepted socket means the ClientHello has arrived, so the signal lands while
    // the client waits for the server's reply.
    pollfd hello{accepted.Get(), POLLIN, 0};
    // If no bytes arrive within 10 s, the test fails before sending any signal.
    QVERIFY(::poll(&hello, 1, 10000) == 1);
    ::kill(pid_t(program->processId()), signal);
    // A 10 s wait bounds how long the program may take to stop after the signal.
    const Outcome outcome = Finish(*program, 10000);
    // 128 plus the signal number: 130 for SIGINT and 143 for SIGTERM.
    QCOMPARE(outcome.exitCode, 128 + signal);
    // Asked for, so no error.
    QVERIFY2(!outcome.err.contains("wirevane:"), outcome.err.constData());
}

void tst_scriptTls::sendToAServerThatWent()
{
    // The server takes a few bytes and goes: the rest of a large send fails,
    // and after a failed write the session takes nothing more.
    Server server;
    // head reads 10 bytes and exits, and socat then closes its side while the client is still
    // sending.
    QVERIFY(server.Start(SocatTls("SYSTEM:head -c 10 >/dev/null"), "listening on"));
    const QString path = m_files.filePath("large.bin");
    // 64 << 20 is 67108864 bytes, sent from a file.
    WriteFile(path, Pattern(64 << 20));
    const Outcome outcome = Run(Ca() + QStringList{"--tls", "--send-file", path, "--timeout", "60000", "localhost",
                                                   QString::number(server.port)});
    // Exit code 4 here marks a failure after connecting.
    QCOMPARE(outcome.exitCode, 4);
    // Either message is accepted; which one the program prints depends on when it notices the peer
    // is gone.
    QVERIFY2(outcome.err.contains("wirevane: connection reset by 127.0.0.1 port ") ||
                 outcome.err.contains("wirevane: cannot send to 127.0.0.1 port "),
             outcome.err.constData());
    // The closing summary classes the run as a failed connection, not as the server closing.
    QVERIFY2(outcome.err.contains("Ended: the connection failed;"), outcome.err.constData());
}

// QTEST_GUILESS_MAIN builds main() with a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(tst_scriptTls)
#include "tst_scriptTls.moc"
