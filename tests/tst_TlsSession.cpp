// The TLS client against real TLS servers on loopback (openssl s_server, socat
// OPENSSL-LISTEN) with certificates that the test makes with the openssl
// command: a CA, server certificates it signed (good, expired, not yet valid,
// for another name, for SNI), a self-signed one and a client certificate.
#include "support/LoopbackSocket.h"
#include "support/TlsPeers.h"
#include "tls/TlsSession.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Registering the two enums as metatypes lets QTest data tables hold them as columns and lets the
// tests QFETCH them.
Q_DECLARE_METATYPE(TlsFailure)
Q_DECLARE_METATYPE(TlsCheck)

namespace {
// Between a client and a server: the server's bytes go on in small pieces,
// each after a pause, as over a slow link; the client's at once.
class SlowLink {
public:
    // Binds a listener with 0 as the requested port and takes the port that BindLoopback reports
    // into `port`. The relay thread starts only after a successful bind, so a false return leaves
    // no thread to join.
    bool Start(uint16_t serverPort)
    {
        m_listener = BindLoopback(0, true, &port);
        if (m_listener.Get() < 0)
            return false;
        // The thread captures `this`, so the link must outlive it; the destructor joins before any
        // member is destroyed.
        m_thread = std::thread([this, serverPort] { Run(serverPort); });
        return true;
    }
    // Run reads m_bStop only between polls, and not while AcceptWithin waits for the first client,
    // so a link that no client reached can hold this join for that accept's 10000 limit.
    ~SlowLink()
    {
        m_bStop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    // The port clients connect to in order to go through the link; 0 until Start has bound the
    // listener.
    uint16_t port = 0;

private:
    // Relays one client to one server until either side ends or fails. The 50 poll timeout bounds
    // how long a stop request can go unnoticed while both sides are quiet.
    void Run(uint16_t serverPort)
    {
        // Waits for the test's client first; if none comes, both descriptors are not valid and the
        // loop never runs.
        const Fd client = AcceptWithin(m_listener.Get(), 10000);
        // The server is dialled only once a client is there, so the server sees exactly one
        // connection per relayed client.
        const Fd server = ConnectTo(serverPort);
        char buffer[65536];
        while (!m_bStop && client.Get() >= 0 && server.Get() >= 0) {
            pollfd items[2] = {{client.Get(), POLLIN, 0}, {server.Get(), POLLIN, 0}};
            if (::poll(items, 2, 50) <= 0)
                continue;
            // The client has priority: any event on the client socket, a hang-up included, picks
            // the client. Only when it has none is the server the side that woke poll.
            const bool bFromServer = !items[0].revents;
            // Server bytes are taken at most 500 per recv, client bytes up to the whole buffer. A
            // 16384-byte TLS record from the server therefore reaches the client in 33 pieces.
            const ssize_t n = ::recv(bFromServer ? server.Get() : client.Get(), buffer,
                                     bFromServer ? std::size_t(500) : sizeof buffer, 0);
            // n of 0 is an orderly end and n below 0 is an error; either one, or a failed send to
            // the other side, ends the relay.
            if (n <= 0 || !SendAll(bFromServer ? client.Get() : server.Get(), QByteArray(buffer, qsizetype(n))))
                return;
            // Pausing only after server bytes spaces out its pieces by at least 2ms each, so the
            // client's reads keep finding partial records.
            if (bFromServer)
                std::this_thread::sleep_for(2ms);
        }
    }

    Fd m_listener;
    // Atomic because the destructor writes it on the test's thread while Run reads it on the relay
    // thread.
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

// The session API takes std::string, while the test tables hold QString.
std::string Std(const QString &text)
{
    return text.toStdString();
}

// The first failure of a handshake and one read: a TLS 1.3 server says what
// it thinks of the client's certificate only after the client's side of the
// handshake has ended.
TlsError HandshakeAndRead(int fd, const std::string &host, const TlsClientOptions &options)
{
    // One session per call, on a socket the caller has already connected.
    TlsSession session(fd, host, options);
    const TlsError error = session.Handshake(Clock::now() + 10s);
    // A failure here is what a TLS 1.2 server's rejection of the client certificate looks like, so
    // it is returned before any read.
    if (error)
        return error;
    char buffer[100];
    // PollWait blocks inside Read until a record, an alert or the deadline. A TLS 1.3 server's
    // verdict on the client certificate reaches the client here as an alert.
    return session.Read(buffer, sizeof buffer, PollWait, Clock::now() + 10s).error;
}
}

// QtTest runs initTestCase first, then each private slot once for every row that its _data slot
// adds.
class tst_TlsSession : public QObject {
    Q_OBJECT

private slots:
    // Builds every certificate and key file the other slots use, so any QVERIFY failing here makes
    // the rest meaningless.
    void initTestCase();
    void fingerprintText_data();
    void fingerprintText();
    void setupErrors_data();
    void setupErrors();
    void goodHandshake_data();
    void goodHandshake();
    void trustStores_data();
    void trustStores();
    void certificateFailures_data();
    void certificateFailures();
    void peerFailures_data();
    void peerFailures();
    void trustedOnPurpose_data();
    void trustedOnPurpose();
    void clientCertificate();
    void alpn_data();
    void alpn();
    void sni_data();
    void sni();
    void peerEnds_data();
    void peerEnds();
    void writeToVanishedPeer();
    void floodBothWaysFromTwoThreads();
    void oneThreadPollLoop();
    void pendingOnlyWhatCanBeRead();

private:
    // The helpers resolve file names inside the folder that m_certs manages, either as a QString
    // path or as the std::string that TlsClientOptions takes.
    QString Path(const QString &name) const { return m_certs.Path(name); }
    std::string File(const QString &name) const { return m_certs.File(name); }
    bool Openssl(const QStringList &arguments) { return m_certs.Run(arguments); }
    bool SignedCertificate(const QString &name, const QString &subject, const QString &extensions,
                           const QStringList &dates)
    {
        return m_certs.MakeSigned(name, subject, extensions, dates);
    }
    QString Fingerprint(const QString &certificate) { return m_certs.Fingerprint(certificate); }
    // s_server with the certificate `name` (name.pem, name.key).
    QStringList SServer(const QString &name, const QStringList &more = {}) const { return m_certs.SServer(name, more); }
    // Options whose only CA file is ca.pem, the issuer of the certificates made with
    // SignedCertificate; a session with them trusts server.pem and nothing signed by otherca.
    TlsClientOptions TrustingCa() const;

    // Shared by all slots: it owns the folder in which initTestCase writes the files that the
    // slots later read by name.
    TestCertificates m_certs;
};

TlsClientOptions tst_TlsSession::TrustingCa() const
{
    TlsClientOptions options;
    // trustStores shows that a given CA list replaces the default store, so this session trusts
    // ca.pem alone.
    options.caPaths = {File("ca.pem")};
    return options;
}

void tst_TlsSession::initTestCase()
{
    // SIGPIPE keeps its default action: a write that raised it would end the test.
    QVERIFY(m_certs.Init());
    // socat must be installed, because the echo servers in the two flood tests are socat
    // processes.
    QVERIFY(!QStandardPaths::findExecutable("socat").isEmpty());
    // Arguments for a fresh P-256 key written without a passphrase (-nodes).
    const QStringList ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    // A second self-signed CA that is unrelated to ca.pem, used where the server's issuer must be
    // one the client does not trust.
    QVERIFY(Openssl(QStringList{"req", "-x509"} + ec
                    + QStringList{"-keyout", "otherca.key", "-out", "otherca.pem", "-subj", "/CN=Another CA", "-days", "30"}));
    // Not a CA, and valid for the name localhost and both loopback addresses, so every host in
    // goodHandshake_data matches.
    const QString local = "basicConstraints = CA:FALSE\nsubjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1";
    QVERIFY(SignedCertificate("server", "/CN=localhost/O=Wirevane Tests", local, {}));
    // A validity window that lies wholly in the past.
    QVERIFY(SignedCertificate("expired", "/CN=localhost", local,
                              {"-startdate", "20200101000000Z", "-enddate", "20210101000000Z"}));
    // A validity window that lies wholly in the future.
    QVERIFY(SignedCertificate("notyet", "/CN=localhost", local,
                              {"-startdate", "20990101000000Z", "-enddate", "21000101000000Z"}));
    // Valid only for other.test, so the name check fails for localhost.
    QVERIFY(SignedCertificate("other", "/CN=other.test", "subjectAltName = DNS:other.test", {}));
    // Same names as server.pem but a subject of its own, so the sni test can tell which of the two
    // certificates the server sent.
    QVERIFY(SignedCertificate("sni", "/CN=sni.localhost", local, {}));
    // The clientAuth usage allows a server that verifies client certificates to accept this one.
    QVERIFY(SignedCertificate("client", "/CN=Wirevane Test Client", "extendedKeyUsage = clientAuth", {}));
    // Issued by no CA, so even a client that trusts ca.pem rejects it unless it is pinned or the
    // session is insecure.
    QVERIFY(m_certs.MakeSelfSigned("selfsigned", "/CN=localhost", "DNS:localhost, IP:127.0.0.1"));
    // The client key encrypted under a passphrase, used to check that such keys are refused as a
    // setup error.
    QVERIFY(Openssl({"pkey", "-in", "client.key", "-out", "locked.key", "-aes128", "-passout", "pass:secret"}));
    // A CA folder as `openssl rehash` makes it.
    QVERIFY(QDir(m_certs.Folder()).mkpath("cafolder") && QDir(m_certs.Folder()).mkpath("empty"));
    QVERIFY(QFile::copy(Path("ca.pem"), Path("cafolder/ca.pem")));
    // openssl rehash adds subject-hash links, and OpenSSL's directory lookup finds certificates
    // through those links rather than through their file names.
    QVERIFY(Openssl({"rehash", Path("cafolder")}));
}

// Valid text is exactly 64 hex digits, with colons between byte pairs or with none at all, in any
// mix of case.
void tst_TlsSession::fingerprintText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("bValid");
    const QString colons = "C2:AF:C7:80:BC:ED:25:0A:15:4A:97:43:B4:7D:02:87:3E:E1:CB:3E:F9:14:FE:EF:55:63:DE:36:18:C0:3F:D2";
    QString bare = colons;
    bare.remove(':');
    QTest::newRow("as openssl prints it") << colons << true;
    QTest::newRow("lower case, no colons") << bare.toLower() << true;
    // The first 32 digits are lower case and the last 32 upper case.
    QTest::newRow("mixed case") << bare.left(32).toLower() + bare.mid(32) << true;
    // 63 digits and 65 digits are both rejected, so the length is checked exactly, not as a
    // minimum.
    QTest::newRow("one digit short") << bare.chopped(1) << false;
    QTest::newRow("one digit more") << bare + "0" << false;
    QTest::newRow("not hex") << "G" + bare.mid(1) << false;
    // 40 hex digits, the length of a SHA-1 fingerprint, must not be taken for a SHA-256 one.
    QTest::newRow("SHA-1 length") << bare.left(40) << false;
    QTest::newRow("empty") << QString() << false;
}

// Every accepted spelling has to format back to the same colon-separated upper-case text, which
// shows that parsing fills all 32 bytes and formatting does not depend on the input's case or
// colons.
void tst_TlsSession::fingerprintText()
{
    QFETCH(QString, text);
    QFETCH(bool, bValid);
    TlsSha256 digest{};
    QCOMPARE(ParseSha256Fingerprint(Std(text), digest), bValid);
    if (bValid)
        QCOMPARE(QString::fromStdString(FormatSha256Fingerprint(digest)),
                 "C2:AF:C7:80:BC:ED:25:0A:15:4A:97:43:B4:7D:02:87:3E:E1:CB:3E:F9:14:FE:EF:55:63:DE:36:18:C0:3F:D2");
}

// Each row is a bad option that must be reported as a Setup failure with exactly this text. DIR
// stands for the certificate folder and is replaced in the test.
void tst_TlsSession::setupErrors_data()
{
    QTest::addColumn<QStringList>("ca");
    QTest::addColumn<QString>("pin");
    QTest::addColumn<QString>("alpn");
    QTest::addColumn<QString>("cert");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("text");
    QTest::newRow("CA file missing") << QStringList{"missing.pem"} << "" << "" << "" << ""
                                     << "The CA file \"DIR/missing.pem\" cannot be read: No such file or directory";
    // ca.cnf can be opened but holds no certificate, so the message says it cannot be loaded
    // rather than that it cannot be read.
    QTest::newRow("CA file not PEM") << QStringList{"ca.cnf"} << "" << "" << "" << ""
                                     << "The CA file \"DIR/ca.cnf\" cannot be loaded: no certificate or crl found";
    // The first CA file is fine, so the error shows that every entry is checked and that the one
    // named is the entry that failed.
    QTest::newRow("second CA missing") << QStringList{"ca.pem", "nothere"} << "" << "" << "" << ""
                                       << "The CA file \"DIR/nothere\" cannot be read: No such file or directory";
    // Far shorter than 64 digits, so it fails the same check that fingerprintText tests.
    QTest::newRow("pin") << QStringList{} << "AB:CD" << "" << "" << "" << "Not a SHA-256 fingerprint: \"AB:CD\"";
    // An empty name between two commas makes the whole list invalid, not just that one entry.
    QTest::newRow("ALPN empty name") << QStringList{} << "" << "h2,,http/1.1" << "" << ""
                                     << "Not an ALPN list: \"h2,,http/1.1\"";
    QTest::newRow("client key missing") << QStringList{} << "" << "" << "client.pem" << "none.key"
                                        << "The client key \"DIR/none.key\" cannot be read: No such file or directory";
    QTest::newRow("client key of another certificate")
        << QStringList{} << "" << "" << "client.pem" << "server.key"
        << "The client key \"DIR/server.key\" cannot be loaded: key values mismatch";
    // With no key file given, the key is looked for in the certificate file, which is why the
    // message names client.pem as the client key.
    QTest::newRow("client certificate without its key")
        << QStringList{} << "" << "" << "client.pem" << ""
        << "The client key \"DIR/client.pem\" cannot be loaded: no PEM key in it";
    QTest::newRow("client key with a passphrase")
        << QStringList{} << "" << "" << "client.pem" << "locked.key"
        << "The client key \"DIR/locked.key\" cannot be loaded: it has a passphrase (not supported)";
}

// The same bad options are checked twice, once by the static check and once by a handshake, and
// both must give the same kind and text.
void tst_TlsSession::setupErrors()
{
    QFETCH(QStringList, ca);
    QFETCH(QString, pin);
    QFETCH(QString, alpn);
    QFETCH(QString, cert);
    QFETCH(QString, key);
    QFETCH(QString, text);
    TlsClientOptions options;
    // Each CA name becomes a full path in the certificate folder; an empty list leaves caPaths
    // empty.
    for (const QString &path : ca)
        options.caPaths.push_back(File(path));
    if (!pin.isEmpty())
        options.pins = {Std(pin)};
    options.sAlpn = Std(alpn);
    // Empty cells stay empty strings rather than turning into the folder path.
    options.sCertFile = cert.isEmpty() ? std::string() : File(cert);
    options.sKeyFile = key.isEmpty() ? std::string() : File(key);
    text.replace("DIR", m_certs.Folder());

    const TlsError checked = TlsSession::CheckOptions(options);
    QCOMPARE(checked.kind, TlsFailure::Setup);
    QCOMPARE(QString::fromStdString(checked.sText), text);
    // The handshake reports the same before it touches the socket.
    TlsSession session(-1, "localhost", options);
    const TlsError error = session.Handshake(Clock::now() + 1s);
    QCOMPARE(error.kind, TlsFailure::Setup);
    QCOMPARE(QString::fromStdString(error.sText), text);
}

// Bracketed forms and a zone suffix must still match the certificate's IP Address entry for ::1.
void tst_TlsSession::goodHandshake_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("family");
    QTest::newRow("name") << "localhost" << AF_INET;
    QTest::newRow("IPv4 address") << "127.0.0.1" << AF_INET;
    QTest::newRow("IPv6 address") << "::1" << AF_INET6;
    QTest::newRow("IPv6 address, bracketed") << "[::1]" << AF_INET6;
    QTest::newRow("IPv6 address with a zone") << "[::1%lo]" << AF_INET6;
}

void tst_TlsSession::goodHandshake()
{
    QFETCH(QString, host);
    QFETCH(int, family);
    Server server;
    QStringList command = SServer("server");
    // Overwrites the fourth argument of the s_server command with a loopback address of the row's
    // family, so the server's address matches the family the client connects with.
    command[3] = family == AF_INET6 ? "[::1]:PORT" : "127.0.0.1:PORT";
    // Start waits until the server prints ACCEPT, which s_server does once it is ready for a
    // connection.
    QVERIFY(server.Start(command, "ACCEPT"));
    Fd fd = ConnectTo(server.port, family);
    QVERIFY(fd.Get() >= 0);
    TlsSession session(fd.Get(), Std(host), TrustingCa());
    const TlsError error = session.Handshake(Clock::now() + 10s);
    QVERIFY2(!error, error.sText.c_str());

    const TlsFacts &facts = session.Facts();
    // Both ends allow TLS 1.3, so it is the version negotiated.
    QCOMPARE(facts.sProtocol, "TLSv1.3");
    // Waiting for the bare prefix first lets the next wait match the whole line, so the cipher
    // name the session reports must equal the one s_server prints.
    QVERIFY(server.WaitFor("CIPHER is "));
    QVERIFY(server.WaitFor(QString::fromStdString("CIPHER is " + facts.sCipher + "\n")));
    // Nothing was offered by ALPN, and the certificate passed every check, so both strings are
    // empty.
    QCOMPARE(facts.sAlpn, "");
    QCOMPARE(facts.sUnchecked, "");
    // Subject and issuer use OpenSSL's one-line form, with " = " inside each part and ", " between
    // parts.
    QCOMPARE(facts.peer.sSubject, "CN = localhost, O = Wirevane Tests");
    QCOMPARE(facts.peer.sIssuer, "CN = Wirevane Test CA");
    QCOMPARE(QString::fromStdString(facts.peer.sSha256), Fingerprint("server.pem"));
    Child dates;
    // openssl prints both dates in ISO 8601; the session's two date strings must fill that exact
    // output, so the format is checked and not only the values.
    QVERIFY(dates.Start({m_certs.Openssl(), "x509", "-noout", "-dates", "-dateopt", "iso_8601", "-in", Path("server.pem")}));
    QCOMPARE(dates.Finish(), 0);
    QCOMPARE(QString::fromLatin1(dates.output),
             QString::fromStdString("notBefore=" + facts.peer.sNotBefore + "\nnotAfter=" + facts.peer.sNotAfter + "\n"));
    // Entries keep the certificate's order and OpenSSL's prefixes, with IP Address for addresses.
    QCOMPARE(facts.peer.altNames,
             (std::vector<std::string>{"DNS:localhost", "IP Address:127.0.0.1", "IP Address:::1"}));

    // Both ways over the session.
    const TlsIo sent = session.Write("from the client\n", 16);
    QCOMPARE(sent.status, TlsStatus::Done);
    QCOMPARE(sent.n, 16u);
    QVERIFY(server.WaitFor("from the client\n"));
    QVERIFY(server.process.Write("from the server\n"));
    QByteArray received;
    // The server's line can arrive split across several records or reads, so reading goes on until
    // the newline, and every one of those reads must be Done.
    while (!received.endsWith('\n')) {
        char buffer[64];
        const TlsIo io = session.Read(buffer, sizeof buffer, PollWait, Clock::now() + 10s);
        QCOMPARE(io.status, TlsStatus::Done);
        received.append(buffer, qsizetype(io.n));
    }
    QCOMPARE(received, "from the server\n");
}

// With caPaths empty the session uses the default store, which SSL_CERT_FILE and SSL_CERT_DIR
// point at. Each row says whether the server's CA is reachable through them or through the given
// paths.
void tst_TlsSession::trustStores_data()
{
    QTest::addColumn<QStringList>("ca");
    QTest::addColumn<QString>("certFile");
    QTest::addColumn<QString>("certDir");
    QTest::addColumn<bool>("bTrusted");
    QTest::newRow("SSL_CERT_FILE") << QStringList{} << "ca.pem" << "empty" << true;
    // The file does not exist, so only the rehashed directory can supply the CA.
    QTest::newRow("SSL_CERT_DIR") << QStringList{} << "missing.pem" << "cafolder" << true;
    QTest::newRow("neither has the CA") << QStringList{} << "otherca.pem" << "empty" << false;
    // A directory given in caPaths works as a CA source, in the same way as a file.
    QTest::newRow("CA folder given") << QStringList{"cafolder"} << "otherca.pem" << "empty" << true;
    // The environment would trust the server, yet the given file wins and holds only the other CA.
    QTest::newRow("given CA files replace the default")
        << QStringList{"otherca.pem"} << "ca.pem" << "cafolder" << false;
    QTest::newRow("second CA file") << QStringList{"otherca.pem", "ca.pem"} << "otherca.pem" << "empty" << true;
}

void tst_TlsSession::trustStores()
{
    QFETCH(QStringList, ca);
    QFETCH(QString, certFile);
    QFETCH(QString, certDir);
    QFETCH(bool, bTrusted);
    // qgetenv returns a null array for an unset variable, which lets the guard tell unset apart
    // from set-to-empty when it restores the values.
    const QByteArray oldFile = qgetenv("SSL_CERT_FILE");
    const QByteArray oldDir = qgetenv("SSL_CERT_DIR");
    qputenv("SSL_CERT_FILE", Path(certFile).toLocal8Bit());
    qputenv("SSL_CERT_DIR", Path(certDir).toLocal8Bit());
    // The scope guard also restores the environment when a QVERIFY returns early, so later slots
    // and rows do not inherit these values.
    auto restore = qScopeGuard([&] {
        for (const auto &[name, old] : {std::pair{"SSL_CERT_FILE", oldFile}, std::pair{"SSL_CERT_DIR", oldDir}}) {
            if (old.isNull())
                qunsetenv(name);
            else
                qputenv(name, old);
        }
    });
    Server server;
    QVERIFY(server.Start(SServer("server"), "ACCEPT"));
    Fd fd = ConnectTo(server.port);
    TlsClientOptions options;
    for (const QString &path : ca)
        options.caPaths.push_back(File(path));
    TlsSession session(fd.Get(), "localhost", options);
    const TlsError error = session.Handshake(Clock::now() + 10s);
    if (bTrusted) {
        QVERIFY2(!error, error.sText.c_str());
    } else {
        // An untrusted issuer must come out as the UnknownCa check and not as a setup or socket
        // failure.
        QCOMPARE(error.kind, TlsFailure::Certificate);
        QCOMPARE(error.check, TlsCheck::UnknownCa);
    }
}

// Each row has the server present a certificate that fails exactly one check, and states the check
// code and the full message expected.
void tst_TlsSession::certificateFailures_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QStringList>("ca");
    QTest::addColumn<QString>("pin");
    QTest::addColumn<TlsCheck>("check");
    QTest::addColumn<QString>("text");
    const QStringList ca{"ca.pem"};
    QTest::newRow("expired") << "expired" << "localhost" << ca << "" << TlsCheck::Expired
                             << "Certificate check failed: the certificate has expired (valid until 2021-01-01 00:00:00Z)";
    QTest::newRow("not yet valid") << "notyet" << "localhost" << ca << "" << TlsCheck::NotYetValid
                                   << "Certificate check failed: the certificate is not valid yet (valid from 2099-01-01 00:00:00Z)";
    QTest::newRow("self-signed") << "selfsigned" << "localhost" << ca << "" << TlsCheck::SelfSigned
                                 << "Certificate check failed: the certificate is self-signed";
    QTest::newRow("wrong name") << "other" << "localhost" << ca << "" << TlsCheck::WrongName
                                << "Certificate check failed: the certificate is not for localhost (it is for DNS:other.test)";
    QTest::newRow("wrong address")
        << "server" << "127.0.0.2" << ca << "" << TlsCheck::WrongName
        << "Certificate check failed: the certificate is not for 127.0.0.2 (it is for DNS:localhost, IP Address:127.0.0.1, "
           "IP Address:::1)";
    // The chain is fine, but the only CA trusted is the unrelated one.
    QTest::newRow("unknown CA")
        << "server" << "localhost" << QStringList{"otherca.pem"} << "" << TlsCheck::UnknownCa
        << "Certificate check failed: its issuer is not a trusted CA (unable to get local issuer certificate)";
    // The pin column names a file whose fingerprint is pinned. The served certificate passes the
    // CA check yet fails, so pins are checked on top of the chain and not in place of it.
    // FINGERPRINT is replaced with the served certificate's fingerprint.
    QTest::newRow("pin of another certificate")
        << "server" << "localhost" << ca << "selfsigned.pem" << TlsCheck::Pin
        << "Certificate check failed: its fingerprint is not one of the pinned ones (SHA-256 FINGERPRINT)";
}

void tst_TlsSession::certificateFailures()
{
    QFETCH(QString, certificate);
    QFETCH(QString, host);
    QFETCH(QStringList, ca);
    QFETCH(QString, pin);
    QFETCH(TlsCheck, check);
    QFETCH(QString, text);
    Server server;
    QVERIFY(server.Start(SServer(certificate), "ACCEPT"));
    Fd fd = ConnectTo(server.port);
    TlsClientOptions options;
    for (const QString &path : ca)
        options.caPaths.push_back(File(path));
    if (!pin.isEmpty())
        options.pins = {Std(Fingerprint(pin))};
    TlsSession session(fd.Get(), Std(host), options);
    const TlsError error = session.Handshake(Clock::now() + 10s);
    QCOMPARE(error.kind, TlsFailure::Certificate);
    QCOMPARE(error.check, check);
    const QString fingerprint = Fingerprint(certificate + ".pem");
    QCOMPARE(QString::fromStdString(error.sText), text.replace("FINGERPRINT", fingerprint));
    // What a box that offers to trust it anyway shows.
    const TlsCertificateFacts &peer = session.Facts().peer;
    QCOMPARE(QString::fromStdString(peer.sSha256), fingerprint);
    QVERIFY(!peer.sSubject.empty() && !peer.sIssuer.empty() && !peer.sNotBefore.empty() && !peer.sNotAfter.empty());
    // The session stays failed.
    char buffer[10];
    // Read without a wait or a deadline returns the stored failure and not a fresh attempt.
    QCOMPARE(session.Read(buffer, sizeof buffer).error.kind, TlsFailure::Certificate);
}

// The peer is a plain TCP socket and never speaks TLS. Each row sets what it sends or does and
// what the handshake must report.
void tst_TlsSession::peerFailures_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("bClose");
    QTest::addColumn<bool>("bCancel");
    QTest::addColumn<TlsFailure>("kind");
    QTest::addColumn<QString>("text");
    // The reply is not a TLS record; OpenSSL reports it as a wrong version number, which the
    // session turns into NotTls.
    QTest::newRow("plain server answering junk")
        << QByteArray("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n") << false << false << TlsFailure::NotTls
        << "TLS handshake failed: the server does not speak TLS (wrong version number)";
    // End of stream in the middle of the handshake is a Protocol failure, not a clean close.
    QTest::newRow("plain server ending its side") << QByteArray() << true << false << TlsFailure::Protocol
                                          << "TLS handshake failed: the server closed the connection";
    // The peer stays silent, so only the deadline ends the handshake.
    QTest::newRow("silent") << QByteArray() << false << false << TlsFailure::TimedOut << "TLS handshake timed out";
    // A second thread cancels through the wait object while the handshake is blocked.
    QTest::newRow("cancelled") << QByteArray() << false << true << TlsFailure::Cancelled << "TLS handshake cancelled";
}

void tst_TlsSession::peerFailures()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, bClose);
    QFETCH(bool, bCancel);
    QFETCH(TlsFailure, kind);
    QFETCH(QString, text);
    uint16_t port = 0;
    // connect succeeds before accept because the kernel completes the connection into the
    // listener's backlog.
    Fd listener = BindLoopback(0, true, &port);
    Fd fd = ConnectTo(port);
    Fd peer = AcceptWithin(listener.Get(), 5000);
    QVERIFY(peer.Get() >= 0);
    // The reply is sent before the handshake starts, so it is already waiting in the client's
    // receive buffer when the first read happens.
    if (!reply.isEmpty())
        QVERIFY(SendAll(peer.Get(), reply));
    // Its end only, so that the hello that still comes meets no reset.
    if (bClose)
        ::shutdown(peer.Get(), SHUT_WR);

    TlsSession session(fd.Get(), "localhost", TrustingCa());
    // The wait object is handed to Handshake, and a Cancel from another thread ends that
    // handshake's wait.
    WakeableWait wait;
    std::thread canceller;
    if (bCancel)
        canceller = std::thread([&] {
            std::this_thread::sleep_for(100ms);
            wait.Cancel();
        });
    // Long enough that a cancel that did not work shows as a time-out.
    const auto bound = bCancel ? 60s : kind == TlsFailure::TimedOut ? 300ms : 10s;
    const TlsError error = session.Handshake(Clock::now() + bound, wait.AsWait());
    // Joined before any QCOMPARE can return early, since destroying a joinable std::thread calls
    // std::terminate.
    if (canceller.joinable())
        canceller.join();
    QCOMPARE(QString::fromStdString(error.sText), text);
    QCOMPARE(error.kind, kind);
    // None of these peers sent a certificate, so no peer facts must be present.
    QVERIFY(!session.Facts().peer.Present());
}

// Rows in which a pin or bInsecure accepts a certificate that would otherwise fail. unchecked is
// the message of the check that was skipped: empty for pins, the usual failure text for insecure.
void tst_TlsSession::trustedOnPurpose_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<bool>("bInsecure");
    QTest::addColumn<QString>("pinned");
    QTest::addColumn<QString>("unchecked");
    QTest::newRow("pinned self-signed") << "selfsigned" << false << "selfsigned.pem" << "";
    // The suffix " LOWER" tells the test to pass the pin in lower case and without colons.
    QTest::newRow("pinned, lower case, no colons") << "selfsigned" << false << "selfsigned.pem LOWER" << "";
    QTest::newRow("pinned expired") << "expired" << false << "expired.pem" << "";
    // Two pins are given and only the second matches; one match is enough.
    QTest::newRow("one pin of two") << "other" << false << "selfsigned.pem,other.pem" << "";
    QTest::newRow("insecure, self-signed") << "selfsigned" << true << ""
                                           << "Certificate check failed: the certificate is self-signed";
    QTest::newRow("insecure, expired") << "expired" << true << ""
                                       << "Certificate check failed: the certificate has expired (valid until 2021-01-01 00:00:00Z)";
    QTest::newRow("insecure, wrong name") << "other" << true << ""
                                          << "Certificate check failed: the certificate is not for localhost (it is for DNS:other.test)";
    // Insecure mode with a certificate that passes every check leaves unchecked empty.
    QTest::newRow("insecure, nothing wrong") << "server" << true << "" << "";
}

void tst_TlsSession::trustedOnPurpose()
{
    QFETCH(QString, certificate);
    QFETCH(bool, bInsecure);
    QFETCH(QString, pinned);
    QFETCH(QString, unchecked);
    Server server;
    QVERIFY(server.Start(SServer(certificate), "ACCEPT"));
    Fd fd = ConnectTo(server.port);
    TlsClientOptions options = TrustingCa();
    options.bInsecure = bInsecure;
    // Pins are separated by commas; section(' ', 0, 0) cuts a suffix such as " LOWER" off the file
    // name.
    for (const QString &pin : pinned.split(',', Qt::SkipEmptyParts)) {
        QString fingerprint = Fingerprint(pin.section(' ', 0, 0));
        if (pin.endsWith(" LOWER"))
            fingerprint = fingerprint.remove(':').toLower();
        options.pins.push_back(Std(fingerprint));
    }
    TlsSession session(fd.Get(), "localhost", options);
    const TlsError error = session.Handshake(Clock::now() + 10s);
    QVERIFY2(!error, error.sText.c_str());
    // The session records which check was bypassed, so a caller can still warn about it.
    QCOMPARE(QString::fromStdString(session.Facts().sUnchecked), unchecked);
    QCOMPARE(QString::fromStdString(session.Facts().peer.sSha256), Fingerprint(certificate + ".pem"));
}

void tst_TlsSession::clientCertificate()
{
    // -Verify 1 makes s_server require a client certificate; its -CAfile is the CA used to verify
    // that certificate.
    const QStringList required = {"-Verify", "1", "-CAfile", Path("ca.pem")};
    {
        Server server;
        QVERIFY(server.Start(SServer("server", required), "ACCEPT"));
        Fd fd = ConnectTo(server.port);
        TlsClientOptions options = TrustingCa();
        options.sCertFile = File("client.pem");
        options.sKeyFile = File("client.key");
        TlsSession session(fd.Get(), "localhost", options);
        const TlsError error = session.Handshake(Clock::now() + 10s);
        QVERIFY2(!error, error.sText.c_str());
        // s_server prints the subject of the client certificate it accepted.
        QVERIFY(server.WaitFor("CN = Wirevane Test Client"));
        // Taken: the server goes on.
        QVERIFY(server.process.Write("taken\n"));
        char buffer[100];
        // A Done read of the server's reply shows that the server kept the connection after it
        // checked the certificate.
        const TlsIo io = session.Read(buffer, sizeof buffer, PollWait, Clock::now() + 10s);
        QVERIFY2(io.status == TlsStatus::Done, io.error.sText.c_str());
    }
    // Missing: TLS 1.3 says so after the client's side of the handshake, in
    // the first read; TLS 1.2 in the handshake.
    const struct {
        const char *version;
        const char *alert;
    } missing[] = {{"-tls1_3", "certificate required"}, {"-tls1_2", "handshake failure"}};
    // Each row pins the server to one TLS version, and the same helper catches the alert wherever
    // that version delivers it.
    for (const auto &row : missing) {
        Server server;
        QVERIFY(server.Start(SServer("server", required + QStringList{row.version}), "ACCEPT"));
        Fd fd = ConnectTo(server.port);
        const TlsError error = HandshakeAndRead(fd.Get(), "localhost", TrustingCa());
        QCOMPARE(error.kind, TlsFailure::Alert);
        QVERIFY2(error.sText.find(std::string("the server sent the alert \"") + row.alert + "\"") != std::string::npos,
                 error.sText.c_str());
        // The alert's numeric code is carried along with the text.
        QVERIFY(error.iAlert > 0);
    }
}

// The server picks from what the client offers; when there is no overlap, or no offer at all, the
// handshake still succeeds and nothing is chosen.
void tst_TlsSession::alpn_data()
{
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("served");
    QTest::addColumn<QString>("chosen");
    QTest::newRow("first") << "h2,http/1.1" << "h2,http/1.1" << "h2";
    QTest::newRow("the one the server has") << "h2,http/1.1" << "http/1.1" << "http/1.1";
    QTest::newRow("server has none") << "h2" << "" << "";
    QTest::newRow("none offered") << "" << "h2" << "";
}

void tst_TlsSession::alpn()
{
    QFETCH(QString, offered);
    QFETCH(QString, served);
    QFETCH(QString, chosen);
    Server server;
    // -alpn is passed only when the row serves protocols, so that s_server is given no empty list.
    QVERIFY(server.Start(SServer("server", served.isEmpty() ? QStringList() : QStringList{"-alpn", served}), "ACCEPT"));
    Fd fd = ConnectTo(server.port);
    TlsClientOptions options = TrustingCa();
    options.sAlpn = Std(offered);
    TlsSession session(fd.Get(), "localhost", options);
    const TlsError error = session.Handshake(Clock::now() + 10s);
    QVERIFY2(!error, error.sText.c_str());
    QCOMPARE(QString::fromStdString(session.Facts().sAlpn), chosen);
}

void tst_TlsSession::sni_data()
{
    // The server answers the name "localhost" with the certificate of
    // CN sni.localhost, anything else with its own.
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("sni");
    QTest::addColumn<bool>("bSniSet");
    QTest::addColumn<QString>("subject");
    // Without an sni option the host name itself is sent as SNI.
    QTest::newRow("the host name by default") << "localhost" << "" << false << "CN = sni.localhost";
    // No SNI is sent for an IP literal, so the server falls back to its default certificate.
    QTest::newRow("none for an address") << "127.0.0.1" << "" << false << "CN = localhost, O = Wirevane Tests";
    // An explicit name is sent even when the host is an address.
    QTest::newRow("given for an address") << "127.0.0.1" << "localhost" << true << "CN = sni.localhost";
    // Setting sni to an empty string turns SNI off, even for a name.
    QTest::newRow("turned off") << "localhost" << "" << true << "CN = localhost, O = Wirevane Tests";
}

void tst_TlsSession::sni()
{
    QFETCH(QString, host);
    QFETCH(QString, sni);
    QFETCH(bool, bSniSet);
    QFETCH(QString, subject);
    Server server;
    QVERIFY(server.Start(SServer("server", {"-servername", "localhost", "-cert2", Path("sni.pem"), "-key2", Path("sni.key")}),
                         "ACCEPT"));
    Fd fd = ConnectTo(server.port);
    TlsClientOptions options = TrustingCa();
    // sni is assigned only in the rows that set it, which is what separates the default from an
    // empty value.
    if (bSniSet)
        options.sni = Std(sni);
    TlsSession session(fd.Get(), Std(host), options);
    const TlsError error = session.Handshake(Clock::now() + 10s);
    QVERIFY2(!error, error.sText.c_str());
    QCOMPARE(QString::fromStdString(session.Facts().peer.sSubject), subject);
}

// The server ends either with a TLS close_notify or by dying, which gives only TCP end of stream.
void tst_TlsSession::peerEnds_data()
{
    QTest::addColumn<bool>("bCloseNotify");
    QTest::newRow("close_notify") << true;
    QTest::newRow("end of stream alone") << false;
}

void tst_TlsSession::peerEnds()
{
    QFETCH(bool, bCloseNotify);
    Server server;
    QVERIFY(server.Start(SServer("server"), "ACCEPT"));
    Fd fd = ConnectTo(server.port);
    TlsSession session(fd.Get(), "localhost", TrustingCa());
    const TlsError error = session.Handshake(Clock::now() + 10s);
    QVERIFY2(!error, error.sText.c_str());
    // Once the server has read our side of the handshake: a process that
    // ends with bytes unread resets the connection instead of ending it.
    QVERIFY(server.WaitFor("CIPHER is "));
    if (bCloseNotify) {
        // A "Q" line on stdin makes s_server close the TLS connection and exit, which sends
        // close_notify.
        QVERIFY(server.process.Write("Q\n"));
    } else {
        // Killing the process closes its socket with no TLS close_notify.
        server.process.Kill();
    }
    char buffer[100];
    TlsIo io;
    // Every read that delivered data returns Done, and the first one that does not must be Closed
    // in both cases, so a bare end of stream is not treated as a failure.
    do
        io = session.Read(buffer, sizeof buffer, PollWait, Clock::now() + 10s);
    while (io.status == TlsStatus::Done);
    QCOMPARE(io.status, TlsStatus::Closed);

    // It stays ended.
    QCOMPARE(session.Read(buffer, sizeof buffer, PollWait, Clock::now() + 10s).status, TlsStatus::Closed);
    // Shutdown on a session whose peer has already gone must return normally.
    session.Shutdown();
}

void tst_TlsSession::writeToVanishedPeer()
{
    Server server;
    QVERIFY(server.Start(SServer("server"), "ACCEPT"));
    Fd fd = ConnectTo(server.port);
    TlsSession session(fd.Get(), "localhost", TrustingCa());
    const TlsError error = session.Handshake(Clock::now() + 10s);
    QVERIFY2(!error, error.sText.c_str());
    server.process.Kill();
    // The socket's error, and no SIGPIPE that ends the process.
    const std::string data(1 << 20, 'x');
    TlsIo sent;
    for (int i = 0; i < 50 && sent.status != TlsStatus::Failed; ++i)
        sent = session.Write(data.data(), data.size(), PollWait, Clock::now() + 10s);
    QCOMPARE(sent.status, TlsStatus::Failed);
    // The failure is the socket's errno and carries no text, as both asserts below require.
    QVERIFY2(sent.error.kind == TlsFailure::Socket, sent.error.sText.c_str());
    QVERIFY(sent.error.iErrno == EPIPE || sent.error.iErrno == ECONNRESET);
    QCOMPARE(sent.error.sText, "");
}

void tst_TlsSession::floodBothWaysFromTwoThreads()
{
    // socat echoes what it decrypts through a pipe of its own, in blocks that
    // fit that pipe whole (larger ones can leave socat blocked on itself).
    Server echo;
    // socat with -b 4096 relays in blocks of that size; PIPE sends everything it decrypts back to
    // the client. -d -d makes it print "listening on" when ready, and Start waits for that.
    QVERIFY(echo.Start({"socat", "-d", "-d", "-b", "4096",
                        "OPENSSL-LISTEN:PORT,bind=127.0.0.1,reuseaddr,verify=0,cert=" + Path("server.pem")
                            + ",key=" + Path("server.key"),
                        "PIPE"},
                       "listening on"));
    Fd fd = ConnectTo(echo.port);
    TlsSession session(fd.Get(), "localhost", TrustingCa());
    const TlsError error = session.Handshake(Clock::now() + 10s);
    QVERIFY2(!error, error.sText.c_str());

    // 32 MiB. 335 full blocks of 100000 bytes make 33500000 bytes, and the last write carries the
    // remaining 54432.
    constexpr uint64_t total = 32u << 20;
    // Shared between the writer thread, which sets it, and the loop that reads it; writeError is
    // written before the flag and read only after the join.
    std::atomic<bool> bWriteFailed{false};
    TlsError writeError;
    // One session is written from this thread while the main thread reads from it at the same
    // time. Without concurrent reads the echo would fill every buffer and both sides would block.
    std::thread writer([&] {
        std::vector<char> block(100000);
        for (uint64_t offset = 0; offset < total && !bWriteFailed;) {
            const std::size_t size = std::size_t(std::min<uint64_t>(block.size(), total - offset));
            for (std::size_t i = 0; i < size; ++i)
                block[i] = PatternByte(offset + i);
            const TlsIo io = session.Write(block.data(), size, PollWait, Clock::now() + 30s);
            if (io.status != TlsStatus::Done) {
                writeError = io.error;
                bWriteFailed = true;
            }
            offset += size;
        }
    });
    uint64_t received = 0;
    // All bits set means no mismatch has been seen; only the first mismatching offset is kept.
    uint64_t firstWrong = ~uint64_t(0);
    TlsIo io;
    std::vector<char> buffer(65536);
    while (received < total) {
        io = session.Read(buffer.data(), buffer.size(), PollWait, Clock::now() + 30s);
        // Any status but Done stops reading; io then holds the error shown if fewer than total
        // bytes arrived.
        if (io.status != TlsStatus::Done)
            break;
        for (std::size_t i = 0; i < io.n && firstWrong == ~uint64_t(0); ++i)
            if (buffer[i] != PatternByte(received + i))
                firstWrong = received + i;
        received += io.n;
    }
    // Joined before the checks, which makes writeError and bWriteFailed as the writer left them
    // visible here.
    writer.join();
    QVERIFY2(!bWriteFailed, writeError.sText.c_str());
    QVERIFY2(received == total, io.error.sText.c_str());
    QCOMPARE(firstWrong, ~uint64_t(0));
    session.Shutdown();
}

void tst_TlsSession::oneThreadPollLoop()
{
    // As a single-threaded stream tool drives it: one poll() on the socket
    // for whatever the last calls wanted, never a wait inside the session.
    Server echo;
    QVERIFY(echo.Start({"socat", "-d", "-d", "-b", "4096",
                        "OPENSSL-LISTEN:PORT,bind=127.0.0.1,reuseaddr,verify=0,cert=" + Path("server.pem")
                            + ",key=" + Path("server.key"),
                        "PIPE"},
                       "listening on"));
    Fd fd = ConnectTo(echo.port);
    TlsSession session(fd.Get(), "localhost", TrustingCa());
    // 4 MiB echoed in 30000-byte writes.
    constexpr uint64_t total = 4u << 20;
    uint64_t sent = 0;
    uint64_t received = 0;
    bool bExact = true;
    bool bConnected = false;
    short readEvents = 0;   // what the read side waits for
    short writeEvents = 0;  // what the write side waits for
    std::vector<char> block(30000);
    std::vector<char> buffer(1000);  // smaller than a record: Pending matters
    // A single deadline bounds the whole loop, so a stall shows up as received falling short
    // rather than as a hang.
    const auto deadline = Clock::now() + 60s;
    while (received < total && Clock::now() < deadline) {
        if (!bConnected) {
            // HandshakeStep returns without waiting, and its status says whether the socket must
            // become readable or writable before the next step.
            const TlsIo io = session.HandshakeStep();
            QVERIFY2(io.status != TlsStatus::Failed, io.error.sText.c_str());
            bConnected = io.status == TlsStatus::Done;
            // A handshake step can need the socket writable, so WantWrite maps to POLLOUT and
            // WantRead to POLLIN; Done leaves nothing to wait for.
            readEvents = io.status == TlsStatus::WantRead ? POLLIN : io.status == TlsStatus::WantWrite ? POLLOUT : 0;
            writeEvents = 0;
        } else {
            // A new write is tried only when the write side is not waiting on the socket; sent
            // advances by io.n, which may be less than size.
            if (sent < total && writeEvents == 0) {
                const std::size_t size = std::size_t(std::min<uint64_t>(block.size(), total - sent));
                for (std::size_t i = 0; i < size; ++i)
                    block[i] = PatternByte(sent + i);
                const TlsIo io = session.WriteSome(block.data(), size);
                QVERIFY2(io.status != TlsStatus::Failed, io.error.sText.c_str());
                if (io.status == TlsStatus::Done)
                    sent += io.n;
                // A write can need the socket readable as well as writable, so both wants map to
                // the matching poll event.
                writeEvents = io.status == TlsStatus::WantRead ? POLLIN : io.status == TlsStatus::WantWrite ? POLLOUT : 0;
            }
            if (readEvents == 0) {
                // Reads repeat while the session still holds decrypted bytes, because poll cannot
                // see bytes that the session has already taken from the socket.
                for (;;) {
                    const TlsIo io = session.ReadSome(buffer.data(), buffer.size());
                    QVERIFY2(io.status == TlsStatus::Done || io.status == TlsStatus::WantRead
                                 || io.status == TlsStatus::WantWrite,
                             io.error.sText.c_str());
                    if (io.status != TlsStatus::Done) {
                        readEvents = io.status == TlsStatus::WantRead ? POLLIN : POLLOUT;
                        break;
                    }
                    for (std::size_t i = 0; i < io.n; ++i)
                        bExact = bExact && buffer[i] == PatternByte(received + i);
                    received += io.n;
                    // With nothing pending, more data can only come through the socket, so the
                    // read side waits for POLLIN.
                    if (session.Pending() == 0) {
                        readEvents = POLLIN;
                        break;
                    }
                }
            }
        }
        // POLLOUT is also requested while data remains to be sent and the write side is not
        // waiting, so the loop wakes to write again once the socket can take more.
        pollfd item{fd.Get(), short(readEvents | writeEvents | (sent < total && bConnected && !writeEvents ? POLLOUT : 0)), 0};
        // Poll only while the echo is incomplete; a 10000 timeout with no event fails the test
        // rather than spinning.
        if (received < total)
            QVERIFY(::poll(&item, 1, 10000) > 0);
        // Whatever came, each side tries again.
        readEvents = 0;
        writeEvents = 0;
    }
    QCOMPARE(received, total);
    QVERIFY(bExact);
}

void tst_TlsSession::pendingOnlyWhatCanBeRead()
{
    // Records come in pieces, and the session reads ahead what is there, a
    // part of a record among it. Such a part cannot be read until the socket
    // brings the rest, which its poll() announces: a poll loop that took it
    // for pending bytes would spin.
    Server server;
    QVERIFY(server.Start(SServer("server"), "ACCEPT"));
    // The server's bytes reach the client in 500-byte pieces, so records keep arriving part by
    // part.
    SlowLink link;
    QVERIFY(link.Start(server.port));
    Fd fd = ConnectTo(link.port);
    TlsSession session(fd.Get(), "localhost", TrustingCa());
    const TlsError error = session.Handshake(Clock::now() + 10s);
    QVERIFY2(!error, error.sText.c_str());
    QVERIFY(server.WaitFor("CIPHER is "));

    // Less than a pipe holds: the server takes it all at once.
    QByteArray sent;
    // Lines of 79 characters plus a newline; 750 lines make exactly 60000 bytes, at which point
    // the loop stops.
    for (int i = 0; sent.size() < 60000; ++i)
        sent += QByteArray::number(i).rightJustified(79, '.') + '\n';
    QVERIFY(server.process.Write(sent));
    QByteArray received;
    int starvedButPending = 0;
    const auto deadline = Clock::now() + 30s;
    while (received.size() < sent.size() && Clock::now() < deadline) {
        char buffer[4096];
        // ReadSome never waits; WantRead means nothing whole can be decrypted yet.
        const TlsIo io = session.ReadSome(buffer, sizeof buffer);
        if (io.status == TlsStatus::Done) {
            received.append(buffer, qsizetype(io.n));
            continue;
        }
        // With a healthy peer, a read that returns nothing can only be waiting for more input.
        QCOMPARE(io.status, TlsStatus::WantRead);
        // Counts each time Pending reported bytes that ReadSome could not return; a partial record
        // must not count as pending.
        starvedButPending += session.Pending() > 0;
        pollfd item{fd.Get(), POLLIN, 0};
        ::poll(&item, 1, 1000);
    }
    // Every byte must arrive in order, and the loop must never have been misled by Pending.
    QVERIFY(received == sent);
    QCOMPARE(starvedButPending, 0);
}

// QTEST_GUILESS_MAIN provides main with a QCoreApplication, and including the moc output is needed
// because the Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(tst_TlsSession)
#include "tst_TlsSession.moc"
