// The network session against real TCP peers on 127.0.0.1 opened by the test
// itself: error texts, the connector, and the receive thread with its
// hand-over into this (the window) thread.
#include "base/Exception.h"
#include "network/HandOver.h"
#include "network/TlsConnect.h"
#include "network/classSocketRecv.h"
#include "platform/QtBlockingWait.h"
#include "sockets/Winsock.h"
#include "support/HostsFile.h"
#include "support/LoopbackSocket.h"
#include "support/TlsPeers.h"
#include "support/WaitWatch.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Counts the allocations of every thread but the window thread, to show that
// the receive thread allocates nothing per chunk. ThreadSanitizer keeps its
// own allocator, so that build goes without the count.
namespace {
std::atomic<long> gOtherThreadAllocations{0};
thread_local bool tlsCountAllocations = true;
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer brings its own allocator (its Qt-internal false reports are
// suppressed in scripts/tsan.supp).
#define COUNT_ALLOCATIONS 0
#else
#define COUNT_ALLOCATIONS 1
void *operator new(std::size_t size)
{
    if (tlsCountAllocations)
        gOtherThreadAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

int OpenDescriptorCount()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot).size());
}

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int PendingBytes(int fd)
{
    int n = -1;
    ::ioctl(fd, FIONREAD, &n);
    return n;
}

QByteArray RandomBytes(int n)
{
    QByteArray data(n, Qt::Uninitialized);
    for (char &c : data)
        c = char(QRandomGenerator::global()->bounded(256));
    return data;
}

// "v4" or "v6": the family of the address s is connected to.
QByteArray PeerFamily(int s)
{
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(s, reinterpret_cast<sockaddr *>(&peer), &len) != 0)
        return "not connected";
    return peer.ss_family == AF_INET6 ? "v6" : "v4";
}

// The address as text, an IPv6 scope as its number after '%'.
QString AddressText(const WsaHostAddress &a)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (a.Family() == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(a.Get())->sin_addr, text, sizeof text);
        return QString::fromLatin1(text);
    }
    const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(a.Get());
    ::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
    QString shown = QString::fromLatin1(text);
    if (sin6->sin6_scope_id != 0)
        shown += QLatin1Char('%') + QString::number(sin6->sin6_scope_id);
    return shown;
}

constexpr char kRefused[] = "Calling connect(): Connection refused (10061)";
constexpr char kTimedOut[] = "Calling connect(): Connection timed out (10060)";
constexpr char kNotFound[] = "Calling gethostbyname(): Host not found (11001)";
constexpr char kDualLocalhost[] = "127.0.0.1 localhost\n::1 localhost ip6-localhost\n";

// A connection made by ConnectToHost: iSocket is the window's handle, peer the
// server's end.
struct Session {
    Fd listener;
    Fd peer;
    int32_t iSocket = -1;

    bool Open()
    {
        uint16_t port = 0;
        listener = BindLoopback(0, true, &port);
        if (listener.Get() < 0)
            return false;
        iSocket = ConnectToHost("127.0.0.1", port, true);
        if (iSocket <= 0)
            return false;
        peer = AcceptWithin(listener.Get(), 2000);
        return peer.Get() >= 0;
    }
    ~Session()
    {
        if (iSocket > 0)
            closesocket(iSocket);
    }
};

struct Call {
    QByteArray data;
    int32_t iLen = 0;
    bool bNullData = false;
    bool bZeroAfter = false;
    bool bOnWindowThread = false;
    QByteArray errorText;
};

// Records every callback on the window thread.
struct Recorder {
    std::vector<Call> calls;
    qint64 iBytes = 0;
    bool bKeepData = true;
    std::function<void(const Call &)> onCall;

    TRecvCallback Callback()
    {
        return [this](const char *pData, int32_t iLen) {
            Call call;
            call.iLen = iLen;
            call.bNullData = pData == nullptr;
            call.bOnWindowThread = QThread::currentThread() == QCoreApplication::instance()->thread();
            if (pData && iLen > 0) {
                if (bKeepData)
                    call.data = QByteArray(pData, iLen);
                call.bZeroAfter = pData[iLen] == '\0';
                iBytes += iLen;
            }
            if (iLen < 0)
                call.errorText = SocketErrorText("recv()", 0);
            calls.push_back(call);
            if (onCall)
                onCall(calls.back());
        };
    }
    QByteArray Joined() const
    {
        QByteArray all;
        for (const Call &c : calls)
            all += c.data;
        return all;
    }
};

std::unique_ptr<thrSocketRecv> StartThread(Session &s, Recorder &rec, bool bPaused = false)
{
    auto thread = std::make_unique<thrSocketRecv>(true);
    thread->SetSocketAndCallback(s.iSocket, rec.Callback());
    thread->bPaused = bPaused;
    thread->Resume();
    return thread;
}

// A send that held the thread (as one did) fails after 3 s instead of hanging
// the test.
void BoundBlockingSends(int fd)
{
    const timeval bound{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
}

// The main window's stop sequence, as the window runs it.
void StopSession(int32_t &iSocket, thrSocketRecv *thread)
{
    if (iSocket > 0) {
        if (thread && thread->bRunning) {
            thread->Terminate();
            QCoreApplication::processEvents();
            QThread::msleep(500);
        }
        closesocket(iSocket);
    }
    while (thread && thread->bRunning) {
        thread->Terminate();
        QThread::msleep(500);
        QCoreApplication::processEvents();
    }
}

// Whether the peer sees its connection closed within the time-out.
bool PeerSeesClose(int peer, int iTimeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    char buf[4096];
    while (timer.elapsed() < iTimeoutMs) {
        pollfd pfd{peer, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0)
            continue;
        const ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return n == 0 || errno == ECONNRESET;
    }
    return false;
}

// Runs an event loop, as the program's window does, until pred holds or the
// time is up (QTest::qWait sleeps between its turns, which a flood notices).
bool RunLoopUntil(const std::function<bool()> &pred, int iTimeoutMs)
{
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (pred())
            loop.quit();
    });
    QTimer::singleShot(iTimeoutMs, &loop, &QEventLoop::quit);
    check.start(1);
    loop.exec();
    return pred();
}

// Sends to fd as fast as it is taken until the connection ends or this goes.
class Flooder {
public:
    explicit Flooder(int fd) : m_fd(fd)
    {
        const timeval timeout{5, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        m_thread = std::thread([this] {
            const QByteArray block(64 * 1024, 'f');
            while (SendAll(m_fd, block)) {
            }
        });
    }
    ~Flooder()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
    }

private:
    int m_fd;
    std::thread m_thread;
};

// The hand-over's waits as rows: as a machine with several processors gets
// them, as one with a single processor, with an idle poll so long that only
// the bound on a visit sends the window back to its event loop, and with
// spins that always miss.
void AddTimingRows()
{
    QTest::addColumn<qint64>("idleNs");
    QTest::addColumn<qint64>("visitNs");
    QTest::addColumn<qint64>("spinNs");
    QTest::addColumn<qint64>("wakeUpNs");
    QTest::addColumn<qint64>("retryNs");
    QTest::newRow("spinning") << qint64(20'000) << qint64(2'000'000) << qint64(50'000) << qint64(60'000)
                              << qint64(10'000'000);
    QTest::newRow("one processor") << qint64(0) << qint64(0) << qint64(0) << qint64(0) << qint64(0);
    QTest::newRow("long idle poll") << qint64(50'000'000) << qint64(1'000'000) << qint64(1'000'000) << qint64(0)
                                    << qint64(10'000'000);
    // Spins too short to catch anything: the sides give up spinning and
    // retry at once, over and over.
    QTest::newRow("spins that miss") << qint64(1) << qint64(2'000'000) << qint64(1) << qint64(0) << qint64(1);
}

HandOver::Timing TimingOfRow()
{
    QFETCH(qint64, idleNs);
    QFETCH(qint64, visitNs);
    QFETCH(qint64, spinNs);
    QFETCH(qint64, wakeUpNs);
    QFETCH(qint64, retryNs);
    using std::chrono::nanoseconds;
    return {nanoseconds(idleNs), nanoseconds(visitNs), nanoseconds(spinNs), nanoseconds(wakeUpNs), nanoseconds(retryNs)};
}

// A busy wait: a sleep this short would take far longer.
void SpinFor(std::chrono::nanoseconds d)
{
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
    }
}

// A socket on an address of either family and port (0: any free one, which
// *pPort then gets), listening if asked, only bound (so refusing) if not.
Fd BindTo(const QByteArray &address, uint16_t port, bool bListen, uint16_t *pPort)
{
    std::vector<WsaHostAddress> addrs;
    if (WsaGetHostAddresses(address.constData(), &addrs) != 0)
        return Fd();
    WsaHostAddress a = addrs.front();
    a.SetPort(htons(port));
    Fd fd(::socket(a.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a.Family() == AF_INET6)
        ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd.Get(), a.Get(), a.len) != 0 || (bListen && ::listen(fd.Get(), 16) != 0))
        return Fd();
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr *>(&bound), &len);
    *pPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    return fd;
}

// The address a connected socket reached, as text.
QByteArray PeerAddress(int s)
{
    WsaHostAddress a;
    a.len = sizeof a.storage;
    if (::getpeername(s, reinterpret_cast<sockaddr *>(&a.storage), &a.len) != 0)
        return "not connected";
    return AddressText(a).toLatin1();
}

// Set in the copy of this program that runs inside a network namespace of
// the test's own.
constexpr char kOwnNetwork[] = "WIREVANE_OWN_NETWORK";

// Run by sh inside `unshare --net --mount`, with the test's folder in $D:
// loopback up, the folder's hosts, resolv.conf, nsswitch.conf (and gai.conf)
// over the system's, seen only in this mount namespace, the name server on
// 127.0.0.1:53, then the test row in a copy of this program. Nothing leaves
// the namespace: it has no interface but its own loopback.
constexpr char kOwnNetworkScript[] = R"sh(
ip=$1 python=$2 self=$3 row=$4
shift 4
"$ip" link set lo up &&
    mount --bind "$D/hosts" /etc/hosts &&
    mount --bind "$D/resolv.conf" /etc/resolv.conf &&
    mount --bind "$D/nsswitch.conf" /etc/nsswitch.conf || exit 1
if [ -d /var/run/nscd ]; then mount -t tmpfs none /var/run/nscd || exit 1; fi
if [ -f "$D/gai.conf" ]; then mount --bind "$D/gai.conf" /etc/gai.conf || exit 1; fi
if [ -n "$SYN_RETRIES" ]; then echo "$SYN_RETRIES" > /proc/sys/net/ipv4/tcp_syn_retries || exit 1; fi
"$python" "$NAME_SERVER" "$@" > "$D/ready" &
server=$!
while [ ! -s "$D/ready" ]; do
    kill -0 $server 2>/dev/null || exit 1
    sleep 0.05
done
echo "own network ready"
"$self" "connectInOwnNetwork:$row"
rc=$?
kill $server
exit $rc
)sh";

// The row's connect, inside the namespace: its endpoints on one port, each
// "ADDRESS" (listening), "closed ADDRESS" (refusing) or "silent 127.0.0.1".
void ConnectInsideOwnNetwork()
{
    QFETCH(QByteArray, host);
    QFETCH(QStringList, endpoints);
    QFETCH(int, iBoundMs);
    QFETCH(QByteArray, expected);
    uint16_t port = 0;
    std::vector<Fd> sockets;
    std::vector<std::unique_ptr<SilentListener>> silent;
    for (const QString &endpoint : endpoints) {
        const QByteArray address = endpoint.section(QLatin1Char(' '), -1).toLatin1();
        if (endpoint.startsWith(QLatin1String("silent "))) {
            QCOMPARE(address, QByteArray("127.0.0.1"));
            silent.push_back(std::make_unique<SilentListener>(AF_INET, port));
            QVERIFY(silent.back()->IsValid());
            port = silent.back()->port;
        } else {
            sockets.push_back(BindTo(address, port, !endpoint.startsWith(QLatin1String("closed ")), &port));
            QVERIFY2(sockets.back().Get() >= 0, address.constData());
        }
    }
    winsock_seam::SetGiveUpAfterMs(iBoundMs);
    const auto restore = qScopeGuard([] { winsock_seam::ResetGiveUpAfter(); });
    QByteArray outcome;
    try {
        Fd own(ConnectToHost(host.constData(), port, false));
        outcome = PeerAddress(own.Get());
    } catch (const EAbort &e) {
        outcome = e.what();
    }
    QCOMPARE(outcome, expected);
}

} // namespace

class tst_classSocketRecv : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void errorText_data();
    void errorText();
    void errorTextSharesOneBuffer();
    void errorTextCutsLongLabel_data();
    void errorTextCutsLongLabel();
    void lastErrorIsPerThread();

    void connectsToDottedAddress();
    void connectUsesLowPortBits_data();
    void connectUsesLowPortBits();
    void refusedConnect_data();
    void refusedConnect();
    void unknownHost_data();
    void unknownHost();
    void sendToGonePeerFailsWithoutSignal();
    void sendAfterResetReadsAsReset();
    void silentHostGivesUp_data();
    void silentHostGivesUp();
    void hostAddresses_data();
    void hostAddresses();
    void connectByFamily_data();
    void connectByFamily();
    void silentIpv6GivesUp_data();
    void silentIpv6GivesUp();
    void connectInOwnNetwork_data();
    void connectInOwnNetwork();
    void missingFamilyReadsAsNotSupported();
    void lookupFailureHasAReason_data();
    void lookupFailureHasAReason();
    void stalledLookupGivesUp();
    void blockingCallCancelled_data();
    void blockingCallCancelled();
    void blockingCallsDoNotNest();
    void sendIsAllOrError_data();
    void sendIsAllOrError();

    void chunks_data();
    void chunks();
    void endOfConnection_data();
    void endOfConnection();
    void pauseHoldsDataInSocket();
    void pauseFromCallbackHoldsTheRest_data();
    void pauseFromCallbackHoldsTheRest();
    void termination_data();
    void termination();
    void noSocket_data();
    void noSocket();
    void terminatedBeforeFirstTurn();
    void destroyedWithoutResume();
    void handOver_data();
    void handOver();
    void stopSessionUnderFlood();
    void closedNumberReusedIsNeverTouched();
    void callbackExceptionEndsThread();
    void duplicateFailureIsReported();
    void failedConstructionLeavesNoDescriptor();
    void noAllocationPerChunk();
    void pauseUnderFlood();

    void handOverStream_data();
    void handOverStream();
    void handOverLeavesRoomForEvents_data();
    void handOverLeavesRoomForEvents();
    void noSpinningOnOneProcessor();

    void tlsChunksAlreadyDecrypted();
    void tlsFloodBothWays();

private:
    // The test's thread waits as the window's does.
    QtBlockingWaitScope m_blockingWait;
    // A CA and a server certificate it signed, made on first use.
    TestCertificates m_certs;
    bool m_bCerts = false;
    bool Certificates();
    // A TLS session to server on its port as the window makes it, and its
    // socket; null when that failed.
    std::shared_ptr<TlsSession> ConnectTls(uint16_t port, int32_t &iSocket);
};

void tst_classSocketRecv::initTestCase()
{
    tlsCountAllocations = false;
    // A send to a gone peer must fail, not kill: keep SIGPIPE fatal to prove it.
    std::signal(SIGPIPE, SIG_DFL);
}

void tst_classSocketRecv::errorText_data()
{
    QTest::addColumn<int>("lastError");
    QTest::addColumn<QByteArray>("label");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("first entry, via last error 0") << 0 << QByteArray("send()") << 0 << QByteArray("send(): No error (0)");
    QTest::newRow("code 0 reads last error") << 10054 << QByteArray("recv()") << 0
                                             << QByteArray("recv(): Connection reset by peer (10054)");
    QTest::newRow("explicit code beats last error") << 10054 << QByteArray("Calling connect()") << 10061
                                                    << QByteArray("Calling connect(): Connection refused (10061)");
    QTest::newRow("last entry") << 0 << QByteArray("x") << 11004
                                << QByteArray("x: No host data of that type was found (11004)");
    QTest::newRow("below the gap") << 0 << QByteArray("x") << 10071 << QByteArray("x: Too many levels of remote in path (10071)");
    QTest::newRow("above the gap") << 0 << QByteArray("x") << 10091 << QByteArray("x: Network system is unavailable (10091)");
    QTest::newRow("inside the gap") << 0 << QByteArray("x") << 10080 << QByteArray("x: unknown error (10080)");
    QTest::newRow("absent 11002") << 0 << QByteArray("recv()") << 11002 << QByteArray("recv(): unknown error (11002)");
    QTest::newRow("between first two") << 0 << QByteArray("x") << 1 << QByteArray("x: unknown error (1)");
    QTest::newRow("past the last") << 0 << QByteArray("x") << 11005 << QByteArray("x: unknown error (11005)");
    QTest::newRow("negative") << 0 << QByteArray("ConnectToHost()") << -1 << QByteArray("ConnectToHost(): unknown error (-1)");
    QTest::newRow("most negative") << 0 << QByteArray("x") << int(INT32_MIN) << QByteArray("x: unknown error (-2147483648)");
    QTest::newRow("unknown last error") << -7 << QByteArray("send()") << 0 << QByteArray("send(): unknown error (-7)");
    QTest::newRow("empty label") << 0 << QByteArray("") << 10060 << QByteArray(": Connection timed out (10060)");
}

void tst_classSocketRecv::errorText()
{
    QFETCH(int, lastError);
    QFETCH(QByteArray, label);
    QFETCH(int, code);
    QFETCH(QByteArray, expected);
    WSASetLastError(lastError);
    QCOMPARE(QByteArray(SocketErrorText(label.constData(), code)), expected);
}

void tst_classSocketRecv::errorTextSharesOneBuffer()
{
    const char *first = SocketErrorText("Calling gethostbyname()", 11001);
    const char *second = SocketErrorText("send()", 10054);
    QCOMPARE(static_cast<const void *>(first), static_cast<const void *>(second));
    // Overwritten from the start, no tail of the longer first text left.
    QCOMPARE(QByteArray(first), QByteArray("send(): Connection reset by peer (10054)"));
}

void tst_classSocketRecv::errorTextCutsLongLabel_data()
{
    QTest::addColumn<int>("labelLength");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("label fills the buffer") << 300 << QByteArray(255, 'L');
    QTest::newRow("label of 255") << 255 << QByteArray(255, 'L');
    QTest::newRow("description cut") << 240 << QByteArray(240, 'L') + ": Connection re";
    QTest::newRow("code cut") << 230 << QByteArray(230, 'L') + ": Connection refused (100";
    QTest::newRow("just fits") << 227 << QByteArray(227, 'L') + ": Connection refused (10061)";
}

void tst_classSocketRecv::errorTextCutsLongLabel()
{
    QFETCH(int, labelLength);
    QFETCH(QByteArray, expected);
    const QByteArray label(labelLength, 'L');
    const char *text = SocketErrorText(label.constData(), 10061);
    QCOMPARE(QByteArray(text), expected);
    QVERIFY(qstrlen(text) <= 255);
}

void tst_classSocketRecv::lastErrorIsPerThread()
{
    WSASetLastError(10061);
    std::thread other([] { WSASetLastError(10054); });
    other.join();
    QCOMPARE(WSAGetLastError(), 10061);
    QCOMPARE(QByteArray(SocketErrorText("x", 0)), QByteArray("x: Connection refused (10061)"));
}

void tst_classSocketRecv::connectsToDottedAddress()
{
    uint16_t port = 0;
    Fd listener = BindLoopback(0, true, &port);
    QVERIFY(listener.Get() >= 0);
    const int32_t s = ConnectToHost("127.0.0.1", port, true);
    QVERIFY(s > 0);
    Fd own(s);
    Fd peer = AcceptWithin(listener.Get(), 2000);
    QVERIFY(peer.Get() >= 0);
    sockaddr_in local{}, remote{};
    socklen_t len = sizeof local;
    ::getsockname(s, reinterpret_cast<sockaddr *>(&local), &len);
    len = sizeof remote;
    ::getpeername(peer.Get(), reinterpret_cast<sockaddr *>(&remote), &len);
    QCOMPARE(ntohs(remote.sin_port), ntohs(local.sin_port));
    QVERIFY(SendAll(s, "ping"));
    char buf[4] = {};
    QCOMPARE(::recv(peer.Get(), buf, sizeof buf, MSG_WAITALL), ssize_t(4));
    QCOMPARE(QByteArray(buf, 4), QByteArray("ping"));
}

void tst_classSocketRecv::connectUsesLowPortBits_data()
{
    QTest::addColumn<int>("port");
    QTest::newRow("70000") << 70000;
    QTest::newRow("4464 + 2 * 65536") << 4464 + 2 * 65536;
    QTest::newRow("negative, same low bits") << 4464 - 65536;
}

void tst_classSocketRecv::connectUsesLowPortBits()
{
    QFETCH(int, port);
    Fd listener = BindLoopback(4464, true);
    if (listener.Get() < 0)
        QSKIP("port 4464 on 127.0.0.1 is busy");
    const int32_t s = ConnectToHost("127.0.0.1", port, true);
    QVERIFY(s > 0);
    Fd own(s);
    QVERIFY(AcceptWithin(listener.Get(), 2000).Get() >= 0);
}

void tst_classSocketRecv::refusedConnect_data()
{
    QTest::addColumn<bool>("bReturnOnError");
    QTest::newRow("returns -1") << true;
    QTest::newRow("raises EAbort") << false;
}

void tst_classSocketRecv::refusedConnect()
{
    QFETCH(bool, bReturnOnError);
    // Bound but not listening: every connect is refused at once.
    uint16_t port = 0;
    Fd closedPort = BindLoopback(0, false, &port);
    QVERIFY(closedPort.Get() >= 0);

    const int before = OpenDescriptorCount();
    for (int i = 0; i < 1000; ++i) {
        if (bReturnOnError) {
            QCOMPARE(ConnectToHost("127.0.0.1", port, true), -1);
            QCOMPARE(WSAGetLastError(), WSAECONNREFUSED);
        } else {
            try {
                ConnectToHost("127.0.0.1", port, false);
                QFAIL("no exception");
            } catch (const EAbort &e) {
                QCOMPARE(QByteArray(e.what()), QByteArray("Calling connect(): Connection refused (10061)"));
            }
        }
    }
    QCOMPARE(OpenDescriptorCount(), before);
}

void tst_classSocketRecv::unknownHost_data()
{
    QTest::addColumn<bool>("bReturnOnError");
    QTest::newRow("returns -1") << true;
    QTest::newRow("raises EAbort") << false;
}

void tst_classSocketRecv::unknownHost()
{
    QFETCH(bool, bReturnOnError);
    // An empty label: the resolver refuses the name itself, no query leaves.
    const char *host = "nonexistent..invalid";
    const int before = OpenDescriptorCount();
    QElapsedTimer timer;
    timer.start();
    if (bReturnOnError) {
        QCOMPARE(ConnectToHost(host, 80, true), -1);
        QCOMPARE(WSAGetLastError(), WSAHOST_NOT_FOUND);
    } else {
        try {
            ConnectToHost(host, 80, false);
            QFAIL("no exception");
        } catch (const EAbort &e) {
            QCOMPARE(QByteArray(e.what()), QByteArray("Calling gethostbyname(): Host not found (11001)"));
        }
    }
    QVERIFY2(timer.elapsed() < 2000, "waited on name resolution");
    QCOMPARE(OpenDescriptorCount(), before);
}

void tst_classSocketRecv::sendToGonePeerFailsWithoutSignal()
{
    Session s;
    QVERIFY(s.Open());
    CloseWithReset(s.peer);
    QTest::qWait(50);
    // The first failure is the reset, the ones after it would raise SIGPIPE.
    std::vector<int> errors;
    for (int i = 0; i < 20 && errors.size() < 3; ++i) {
        if (WsaSend(s.iSocket, "data", 4, 0) == SOCKET_ERROR)
            errors.push_back(WSAGetLastError());
    }
    QCOMPARE(errors.size(), size_t(3));
    for (int e : errors)
        QVERIFY2(e == WSAECONNRESET || e == WSAESHUTDOWN, qPrintable(QString::number(e)));
}

void tst_classSocketRecv::sendAfterResetReadsAsReset()
{
    Session s;
    QVERIFY(s.Open());
    CloseWithReset(s.peer);
    QTest::qWait(50);
    // Linux reports the reset to the first send (ECONNRESET) and EPIPE to
    // every one after it; Windows reports the reset each time.
    QList<int> errors;
    for (int i = 0; i < 20 && errors.size() < 3; ++i) {
        if (WsaSend(s.iSocket, "data", 4, 0) == SOCKET_ERROR)
            errors.append(WSAGetLastError());
    }
    QCOMPARE(errors, QList<int>(3, WSAECONNRESET));
    // A send after the socket's own shutdown is another matter.
    QCOMPARE(WsaErrorFromErrno(ESHUTDOWN), WSAESHUTDOWN);
}

void tst_classSocketRecv::silentHostGivesUp_data()
{
    QTest::addColumn<bool>("bReturnOnError");
    QTest::newRow("returns -1") << true;
    QTest::newRow("raises EAbort") << false;
}

void tst_classSocketRecv::silentHostGivesUp()
{
    QFETCH(bool, bReturnOnError);
    SilentListener silent;
    QVERIFY(silent.IsValid());
    constexpr int kBoundMs = 400;
    winsock_seam::SetGiveUpAfterMs(kBoundMs);
    const auto restore = qScopeGuard([] { winsock_seam::ResetGiveUpAfter(); });
    const int before = OpenDescriptorCount();
    WaitWatch watch;
    QElapsedTimer timer;
    timer.start();
    if (bReturnOnError) {
        QCOMPARE(ConnectToHost("127.0.0.1", silent.port, true), -1);
        QCOMPARE(WSAGetLastError(), WSAETIMEDOUT);
    } else {
        try {
            ConnectToHost("127.0.0.1", silent.port, false);
            QFAIL("no exception");
        } catch (const EAbort &e) {
            QCOMPARE(QByteArray(e.what()), QByteArray("Calling connect(): Connection timed out (10060)"));
        }
    }
    QVERIFY2(timer.elapsed() >= kBoundMs, qPrintable(QString::number(timer.elapsed())));
    // The thread went on answering while it waited.
    QVERIFY2(watch.Turns() >= 5, qPrintable(QString::number(watch.Turns())));
    QCOMPARE(OpenDescriptorCount(), before);
}

void tst_classSocketRecv::hostAddresses_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("hosts");
    // Empty: "Host not found".
    QTest::addColumn<QStringList>("expected");
    const QString lo = QString::number(::if_nametoindex("lo"));
    // Addresses, and text that can only have been meant as one, need no
    // lookup: their rows stall every lookup, which would fail them.
    QTest::newRow("dotted") << QByteArray("127.0.0.1") << QByteArray() << QStringList{"127.0.0.1"};
    QTest::newRow("dotted, short form") << QByteArray("127.1") << QByteArray() << QStringList{"127.0.0.1"};
    QTest::newRow("::1") << QByteArray("::1") << QByteArray() << QStringList{"::1"};
    QTest::newRow("[::1]") << QByteArray("[::1]") << QByteArray() << QStringList{"::1"};
    // Read as the IPv4 address it maps, as it was before IPv6 was reached.
    QTest::newRow("IPv4-mapped") << QByteArray("::ffff:127.0.0.1") << QByteArray() << QStringList{"127.0.0.1"};
    QTest::newRow("scope number") << QByteArray("[fe80::1%7]") << QByteArray() << QStringList{"fe80::1%7"};
    QTest::newRow("scope name") << QByteArray("fe80::1%lo") << QByteArray() << QStringList{"fe80::1%" + lo};
    QTest::newRow("scope name on ::1") << QByteArray("[::1%lo]") << QByteArray() << QStringList{"::1%" + lo};
    QTest::newRow("scope 0, none") << QByteArray("fe80::1%0") << QByteArray() << QStringList{"fe80::1"};
    for (const char *junk : {"::1::2", "[::1", "::1]", "[]", "[127.0.0.1]", "[localhost]", "fe80::1%", "fe80::1%nosuchif0",
                             "fe80::1%-1", "12345::1"})
        QTest::addRow("junk %s", junk) << QByteArray(junk) << QByteArray() << QStringList();

    QTest::newRow("localhost, IPv4 entry only")
        << QByteArray("localhost") << QByteArray("127.0.0.1 localhost\n") << QStringList{"127.0.0.1"};
    QTest::newRow("localhost, IPv4 and ::1 entries")
        << QByteArray("LocalHost") << QByteArray(kDualLocalhost) << QStringList{"127.0.0.1", "::1"};
    QTest::newRow("first IPv4 address, then IPv6 in the resolver's order")
        << QByteArray("many.test")
        << QByteArray("::2 many.test\n10.0.0.1 x.test many.test # a comment\n# ::3 many.test\n::1 many.test\n10.0.0.2 "
                      "many.test\n")
        << QStringList{"10.0.0.1", "::2", "::1"};
    QTest::newRow("IPv6 addresses only") << QByteArray("v6only.test") << QByteArray("::1 v6only.test\n")
                                         << QStringList{"::1"};
    QTest::newRow("unknown name") << QByteArray("other.test") << QByteArray(kDualLocalhost) << QStringList();
}

void tst_classSocketRecv::hostAddresses()
{
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, hosts);
    QFETCH(QStringList, expected);
    HostsFile file(hosts);
    const bool bNoLookup = hosts.isEmpty();
    winsock_seam::SetLookupsStalled(bNoLookup);
    winsock_seam::SetGiveUpAfterMs(3000);
    const auto restore = qScopeGuard([] {
        winsock_seam::SetLookupsStalled(false);
        winsock_seam::ResetGiveUpAfter();
    });
    std::vector<WsaHostAddress> addrs;
    const int rc = WsaGetHostAddresses(host.constData(), &addrs);
    if (expected.isEmpty()) {
        QCOMPARE(rc, SOCKET_ERROR);
        QCOMPARE(WSAGetLastError(), WSAHOST_NOT_FOUND);
        return;
    }
    QCOMPARE(rc, 0);
    QStringList got;
    for (const WsaHostAddress &a : addrs)
        got << AddressText(a);
    QCOMPARE(got, expected);
}

void tst_classSocketRecv::connectByFamily_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("hosts");
    QTest::addColumn<bool>("bListen4");
    QTest::addColumn<bool>("bListen6");
    // "v4" or "v6": connected there; otherwise the failure's text.
    QTest::addColumn<QByteArray>("expected");
    struct Host {
        const char *label;
        const char *host;
        QByteArray hosts;
        // Listening on IPv4 only, IPv6 only, both, neither.
        const char *outcome[4];
    };
    const Host table[] = {
        {"127.0.0.1", "127.0.0.1", {}, {"v4", kRefused, "v4", kRefused}},
        {"::1", "::1", {}, {kRefused, "v6", "v6", kRefused}},
        {"[::1]", "[::1]", {}, {kRefused, "v6", "v6", kRefused}},
        {"[::1%lo]", "[::1%lo]", {}, {kRefused, "v6", "v6", kRefused}},
        {"localhost, IPv4 entry only", "localhost", "127.0.0.1 localhost\n", {"v4", kRefused, "v4", kRefused}},
        // IPv4 first, as before; ::1 where IPv4 refuses; IPv4's failure when
        // both refuse.
        {"localhost, IPv4 and ::1 entries", "localhost", kDualLocalhost, {"v4", "v6", "v4", kRefused}},
        {"name with IPv6 addresses only", "v6only.test", "::1 v6only.test\n", {kRefused, "v6", "v6", kRefused}},
        {"::1::2", "::1::2", {}, {kNotFound, kNotFound, kNotFound, kNotFound}},
        {"[::1", "[::1", {}, {kNotFound, kNotFound, kNotFound, kNotFound}},
    };
    const char *listening[4] = {"IPv4 only", "IPv6 only", "both", "neither"};
    for (const Host &h : table)
        for (int i = 0; i < 4; ++i)
            QTest::addRow("%s, listening on %s", h.label, listening[i])
                << QByteArray(h.host) << h.hosts << (i == 0 || i == 2) << (i == 1 || i == 2) << QByteArray(h.outcome[i]);
}

void tst_classSocketRecv::connectByFamily()
{
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, hosts);
    QFETCH(bool, bListen4);
    QFETCH(bool, bListen6);
    QFETCH(QByteArray, expected);
    HostsFile file(hosts);
    TwoFamilies ports;
    QVERIFY(ports.Open(bListen4, bListen6));
    const int before = OpenDescriptorCount();
    QByteArray outcome;
    try {
        Fd own(ConnectToHost(host.constData(), ports.port, false));
        outcome = PeerFamily(own.Get());
        const Fd &listener = outcome == "v6" ? ports.v6 : ports.v4;
        QVERIFY(AcceptWithin(listener.Get(), 2000).Get() >= 0);
    } catch (const EAbort &e) {
        outcome = e.what();
    }
    QCOMPARE(outcome, expected);
    // However many attempts it took, no socket was left behind.
    QCOMPARE(OpenDescriptorCount(), before);
    // The last error is the reported failure's, also without the exception.
    if (expected != "v4" && expected != "v6") {
        QCOMPARE(ConnectToHost(host.constData(), ports.port, true), -1);
        QVERIFY(expected.endsWith("(" + QByteArray::number(WSAGetLastError()) + ")"));
    }
}

void tst_classSocketRecv::silentIpv6GivesUp_data()
{
    QTest::addColumn<QByteArray>("host");
    // At the same port on 127.0.0.1: "refused" at once, or "late": silent
    // until the test closes it, so that its refusal comes with the next SYN,
    // a second after the first.
    QTest::addColumn<QByteArray>("ipv4");
    QTest::addColumn<int>("iBoundMs");
    QTest::addColumn<QByteArray>("failure");
    QTest::newRow("::1 silent") << QByteArray("::1") << QByteArray("refused") << 500 << QByteArray(kTimedOut);
    QTest::newRow("IPv4 refused, then ::1 silent")
        << QByteArray("localhost") << QByteArray("refused") << 500 << QByteArray(kRefused);
    // Bounded one by one, the attempts would take a second more.
    QTest::newRow("IPv4 refused late, then ::1 silent: one bound for both")
        << QByteArray("localhost") << QByteArray("late") << 2000 << QByteArray(kRefused);
}

void tst_classSocketRecv::silentIpv6GivesUp()
{
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, ipv4);
    QFETCH(int, iBoundMs);
    QFETCH(QByteArray, failure);
    HostsFile file(kDualLocalhost);
    std::unique_ptr<SilentListener> silent6;
    std::unique_ptr<SilentListener> silent4;
    Fd refusing4;
    for (int i = 0; i < 20 && !(silent6 && (silent4 || refusing4.Get() >= 0)); ++i) {
        silent6 = std::make_unique<SilentListener>(AF_INET6);
        if (!silent6->IsValid()) {
            silent6.reset();
            continue;
        }
        if (ipv4 == "late") {
            silent4 = std::make_unique<SilentListener>(AF_INET, silent6->port);
            if (!silent4->IsValid())
                silent4.reset();
        } else {
            refusing4 = BindLoopback(silent6->port, false, nullptr, AF_INET);
        }
    }
    QVERIFY(silent6 && (silent4 || refusing4.Get() >= 0));
    winsock_seam::SetGiveUpAfterMs(iBoundMs);
    const auto restore = qScopeGuard([] { winsock_seam::ResetGiveUpAfter(); });
    // The watch closes the IPv4 listener and its two queued connections.
    const int before = OpenDescriptorCount() - (silent4 ? 3 : 0);
    WaitWatch watch([&] { silent4.reset(); }, 20);
    QElapsedTimer timer;
    timer.start();
    try {
        ConnectToHost(host.constData(), silent6->port, false);
        QFAIL("no exception");
    } catch (const EAbort &e) {
        QCOMPARE(QByteArray(e.what()), failure);
    }
    const qint64 elapsed = timer.elapsed();
    QVERIFY2(elapsed >= iBoundMs - 1 && elapsed < iBoundMs + 500, qPrintable(QString::number(elapsed)));
    QVERIFY2(watch.Turns() >= 5, qPrintable(QString::number(watch.Turns())));
    if (ipv4 == "late")
        QVERIFY(watch.Acted());
    QCOMPARE(OpenDescriptorCount(), before);
}

void tst_classSocketRecv::connectInOwnNetwork_data()
{
    QTest::addColumn<QByteArray>("host");
    // What the name server answers: NAME=A1,A2[:drop-aaaa].
    QTest::addColumn<QStringList>("answers");
    // Empty: the system's own sorting of getaddrinfo's results.
    QTest::addColumn<QByteArray>("gaiConf");
    // The kernel's SYN retries in the namespace; 0: as it is.
    QTest::addColumn<int>("synRetries");
    QTest::addColumn<QStringList>("endpoints");
    QTest::addColumn<int>("iBoundMs");
    // The address connected to, or the failure's text.
    QTest::addColumn<QByteArray>("expected");

    // The name server answers A and drops AAAA queries, as some routers and
    // VPN resolvers do, and resolv.conf waits 8 s for an answer.
    const QStringList aOnly{"a-only.test=127.0.0.1:drop-aaaa"};
    QTest::newRow("AAAA dropped, IPv4 listening: connected at once")
        << QByteArray("a-only.test") << aOnly << QByteArray() << 0 << QStringList{"127.0.0.1"} << 5000
        << QByteArray("127.0.0.1");
    // IPv6 is asked for only once IPv4 refused, and within the bound.
    QTest::newRow("AAAA dropped, IPv4 refused: its refusal within the bound")
        << QByteArray("a-only.test") << aOnly << QByteArray() << 0 << QStringList{"closed 127.0.0.1"} << 1500
        << QByteArray(kRefused);
    // gai.conf ranks 127.0.0.3 first, as RFC 6724 sorting may rank any;
    // gethostbyname keeps the name server's order.
    QTest::newRow("the first IPv4 address is the answer's first")
        << QByteArray("two.test") << QStringList{"two.test=127.0.0.2,127.0.0.3"}
        << QByteArray("precedence ::ffff:127.0.0.3/128 60\nprecedence ::ffff:0:0/96 10\nprecedence ::/0 40\n") << 0
        << QStringList{"127.0.0.2", "127.0.0.3"} << 5000 << QByteArray("127.0.0.2");
    QTest::newRow("a name with only ::1 in /etc/hosts reaches 127.0.0.1")
        << QByteArray("ip6-localhost") << QStringList() << QByteArray() << 0 << QStringList{"127.0.0.1"} << 5000
        << QByteArray("127.0.0.1");
    // One SYN retry: the kernel gives up on 127.0.0.1 after 3 s.
    QTest::newRow("a kernel time-out on IPv4 moves on to ::1")
        << QByteArray("localhost") << QStringList() << QByteArray() << 1 << QStringList{"::1", "silent 127.0.0.1"}
        << 10000 << QByteArray("::1");
}

void tst_classSocketRecv::connectInOwnNetwork()
{
    if (qEnvironmentVariableIsSet(kOwnNetwork)) {
        ConnectInsideOwnNetwork();
        return;
    }
    if (::geteuid() != 0)
        QSKIP("a network namespace of the test's own needs root");
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    const QString ip = QStandardPaths::findExecutable(QStringLiteral("ip"), {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (unshare.isEmpty() || ip.isEmpty() || python.isEmpty())
        QSKIP("a network namespace of the test's own needs unshare, ip and python3");
    QFETCH(QStringList, answers);
    QFETCH(QByteArray, gaiConf);
    QFETCH(int, synRetries);
    if (!gaiConf.isEmpty() && !QFileInfo::exists(QStringLiteral("/etc/gai.conf")))
        QSKIP("no /etc/gai.conf to stand in for");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const auto write = [&dir](const char *name, const QByteArray &text) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
    };
    QVERIFY(write("hosts", "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n"));
    QVERIFY(write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:8 attempts:1\n"));
    QVERIFY(write("nsswitch.conf", "hosts: files dns\n"));
    if (!gaiConf.isEmpty())
        QVERIFY(write("gai.conf", gaiConf));

    // Started by fork and exec: QProcess starts a child in a way after which
    // ThreadSanitizer refuses every thread this process starts later.
    Child child;
    QVERIFY(child.Start(QStringList{unshare, "--net", "--mount", "--propagation", "private", "sh", "-c",
                                    kOwnNetworkScript, "sh", ip, python, QCoreApplication::applicationFilePath(),
                                    QString::fromLatin1(QTest::currentDataTag())}
                            + answers,
                        QString(),
                        {QString::fromLatin1(kOwnNetwork) + "=1", "D=" + dir.path(),
                         QStringLiteral("NAME_SERVER=" WIREVANE_NAME_SERVER),
                         "SYN_RETRIES=" + (synRetries > 0 ? QString::number(synRetries) : QString())}));
    const int exitCode = child.Finish();
    const QByteArray output = child.output;
    if (!output.contains("own network ready"))
        QSKIP(qPrintable("no network namespace of the test's own: " + QString::fromLocal8Bit(output)));
    QVERIFY2(exitCode == 0, output.constData());
}

void tst_classSocketRecv::missingFamilyReadsAsNotSupported()
{
    // No machine has family 255: socket() fails as it does for IPv6 on a
    // machine without it.
    QCOMPARE(WsaSocket(255, SOCK_STREAM, 0), INVALID_SOCKET);
    QCOMPARE(QByteArray(SocketErrorText("Calling socket()", 0)),
             QByteArray("Calling socket(): Address family not supported (10047)"));
}

void tst_classSocketRecv::lookupFailureHasAReason_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("getaddrinfo: system error, no errno")
        << WsaErrorFromGai(EAI_SYSTEM, 0) << QByteArray("Calling gethostbyname(): unknown error (11003)");
    QTest::newRow("getaddrinfo: system error with errno")
        << WsaErrorFromGai(EAI_SYSTEM, ENOMEM) << QByteArray("Calling gethostbyname(): No buffer space available (10055)");
    QTest::newRow("gethostbyname: internal error, no errno")
        << WsaErrorFromHerrno(NETDB_INTERNAL, 0) << QByteArray("Calling gethostbyname(): unknown error (11003)");
    QTest::newRow("gethostbyname: not found")
        << WsaErrorFromHerrno(HOST_NOT_FOUND, 0) << QByteArray(kNotFound);
    QTest::newRow("gethostbyname: no address")
        << WsaErrorFromHerrno(NO_DATA, 0) << QByteArray("Calling gethostbyname(): No host data of that type was found (11004)");
    QTest::newRow("gethostbyname: try again")
        << WsaErrorFromHerrno(TRY_AGAIN, 0) << QByteArray("Calling gethostbyname(): unknown error (11002)");
}

void tst_classSocketRecv::lookupFailureHasAReason()
{
    QFETCH(int, code);
    QFETCH(QByteArray, expected);
    // A code of 0 would read this, and "No error (0)" is no reason.
    WSASetLastError(0);
    QCOMPARE(QByteArray(SocketErrorText("Calling gethostbyname()", code)), expected);
}

void tst_classSocketRecv::stalledLookupGivesUp()
{
    constexpr int kBoundMs = 300;
    winsock_seam::SetGiveUpAfterMs(kBoundMs);
    winsock_seam::SetLookupsStalled(true);
    const auto restore = qScopeGuard([] {
        winsock_seam::SetLookupsStalled(false);
        winsock_seam::ResetGiveUpAfter();
    });
    const int before = OpenDescriptorCount();
    WaitWatch watch;
    QElapsedTimer timer;
    timer.start();
    try {
        ConnectToHost("localhost", 80, false);
        QFAIL("no exception");
    } catch (const EAbort &e) {
        QCOMPARE(QByteArray(e.what()), QByteArray("Calling gethostbyname(): unknown error (11002)"));
    }
    QVERIFY(timer.elapsed() >= kBoundMs);
    QVERIFY(watch.Turns() >= 5);
    // The lookup left behind holds no descriptor of the caller's.
    QCOMPARE(OpenDescriptorCount(), before);
}

void tst_classSocketRecv::blockingCallCancelled_data()
{
    QTest::addColumn<QByteArray>("call");
    QTest::newRow("connect to a silent host") << QByteArray("connect");
    QTest::newRow("lookup behind a silent name server") << QByteArray("lookup");
    QTest::newRow("send to a peer that does not read") << QByteArray("send");
}

void tst_classSocketRecv::blockingCallCancelled()
{
    QFETCH(QByteArray, call);
    SilentListener silent;
    QVERIFY(silent.IsValid());
    Session s;
    QVERIFY(s.Open());
    winsock_seam::SetLookupsStalled(call == "lookup");
    const auto restore = qScopeGuard([] { winsock_seam::SetLookupsStalled(false); });
    // A lookup let go by the row before may still have the hosts file open
    // for a moment: count once the number has held still.
    int before = OpenDescriptorCount();
    for (int still = 0, turns = 0; still < 4 && turns < 100; ++turns) {
        QThread::msleep(25);
        const int now = OpenDescriptorCount();
        still = now == before ? still + 1 : 0;
        before = now;
    }

    QElapsedTimer sinceCancel;
    WaitWatch watch(
        [&] {
            sinceCancel.start();
            QCOMPARE(WSACancelBlockingCall(), 0);
        },
        5);
    QByteArray failure;
    if (call == "send") {
        BoundBlockingSends(s.iSocket);
        const QByteArray data(32 << 20, 's');
        QCOMPARE(WsaSend(s.iSocket, data.constData(), int(data.size()), 0), SOCKET_ERROR);
        QCOMPARE(WSAGetLastError(), WSAEINTR);
    } else {
        try {
            ConnectToHost(call == "lookup" ? "localhost" : "127.0.0.1", silent.port, false);
        } catch (const EAbort &e) {
            failure = e.what();
        }
        QCOMPARE(failure, call == "lookup" ? QByteArray("Calling gethostbyname(): Interrupted system call (10004)")
                                           : QByteArray("Calling connect(): Interrupted system call (10004)"));
    }
    QVERIFY(watch.Acted());
    QVERIFY2(sinceCancel.elapsed() < 1000, qPrintable(QString::number(sinceCancel.elapsed())));
    QVERIFY(!WSAIsBlocking());
    QCOMPARE(OpenDescriptorCount(), before);
}

void tst_classSocketRecv::blockingCallsDoNotNest()
{
    // Outside a wait there is nothing to cancel.
    QCOMPARE(WSACancelBlockingCall(), SOCKET_ERROR);
    QCOMPARE(WSAGetLastError(), WSAEINVAL);

    SilentListener silent;
    QVERIFY(silent.IsValid());
    Session s;
    QVERIFY(s.Open());
    winsock_seam::SetGiveUpAfterMs(300);
    const auto restore = qScopeGuard([] { winsock_seam::ResetGiveUpAfter(); });
    QList<int> nested;
    WaitWatch watch([&] {
        std::vector<WsaHostAddress> addrs;
        nested << (WsaGetHostAddresses("127.0.0.1", &addrs) == SOCKET_ERROR ? WSAGetLastError() : 0);
        nested << (WsaSend(s.iSocket, "x", 1, 0) == SOCKET_ERROR ? WSAGetLastError() : 0);
        nested << (ConnectToHost("127.0.0.1", silent.port, true) == -1 ? WSAGetLastError() : 0);
        // What a handler leaves as the thread's last error is not the call's.
        WSASetLastError(WSAEINPROGRESS);
    });
    QCOMPARE(ConnectToHost("127.0.0.1", silent.port, true), -1);
    QCOMPARE(nested, QList<int>(3, WSAEINPROGRESS));
    QCOMPARE(WSAGetLastError(), WSAETIMEDOUT);
}

void tst_classSocketRecv::sendIsAllOrError_data()
{
    QTest::addColumn<bool>("bReset");
    QTest::newRow("peer reads later") << false;
    QTest::newRow("peer resets half-way") << true;
}

void tst_classSocketRecv::sendIsAllOrError()
{
    QFETCH(bool, bReset);
    Session s;
    QVERIFY(s.Open());
    BoundBlockingSends(s.iSocket);
    const QByteArray data = RandomBytes(1 << 20).repeated(24);
    std::unique_ptr<ThreadedReader> reader;
    // Once the send waits for a peer that does not read, the peer reads it
    // all, or resets.
    WaitWatch watch(
        [&] {
            if (bReset)
                CloseWithReset(s.peer);
            else
                reader = std::make_unique<ThreadedReader>(s.peer.Get(), data, data.size());
        },
        5);
    const int result = WsaSend(s.iSocket, data.constData(), int(data.size()), 0);
    QVERIFY(watch.Acted());
    if (bReset) {
        QCOMPARE(result, SOCKET_ERROR);
        QCOMPARE(WSAGetLastError(), WSAECONNRESET);
        return;
    }
    QCOMPARE(result, int(data.size()));
    reader->Join();
    QCOMPARE(reader->Received(), qint64(data.size()));
    QVERIFY(reader->Matches());
}

void tst_classSocketRecv::chunks_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("bHoldFirst");
    QTest::addColumn<QList<int>>("expected");  // empty: any split

    // Held while the bytes arrive, then read as recv returns them.
    QTest::newRow("1 byte") << 1 << true << QList<int>{1};
    QTest::newRow("exactly 5000") << 5000 << true << QList<int>{5000};
    QTest::newRow("5001") << 5001 << true << QList<int>{5000, 1};
    QTest::newRow("12000 held") << 12000 << true << QList<int>{5000, 5000, 2000};
    QTest::newRow("12000 while reading") << 12000 << false << QList<int>{};
    QTest::newRow("1 MB while reading") << (1 << 20) << false << QList<int>{};
}

void tst_classSocketRecv::chunks()
{
    QFETCH(int, size);
    QFETCH(bool, bHoldFirst);
    QFETCH(QList<int>, expected);

    Session s;
    QVERIFY(s.Open());
    Recorder rec;
    auto thread = StartThread(s, rec, bHoldFirst);
    const QByteArray data = RandomBytes(size);
    std::thread sender([&] { SendAll(s.peer.Get(), data); });
    if (bHoldFirst) {
        QTRY_COMPARE(PendingBytes(s.iSocket), size);
        thread->bPaused = false;
    }
    QTRY_COMPARE_WITH_TIMEOUT(rec.iBytes, qint64(size), 10000);
    sender.join();

    QList<int> lengths;
    for (const Call &c : rec.calls) {
        QVERIFY(c.bOnWindowThread);
        QVERIFY(c.iLen > 0 && c.iLen <= 5000);
        QVERIFY(c.bZeroAfter);
        lengths << c.iLen;
    }
    if (!expected.isEmpty())
        QCOMPARE(lengths, expected);
    QVERIFY(rec.Joined() == data);
    QVERIFY(thread->bRunning);
}

void tst_classSocketRecv::endOfConnection_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<bool>("bReset");
    QTest::newRow("peer closes") << QByteArray() << false;
    QTest::newRow("peer closes after data") << QByteArray("abc") << false;
    QTest::newRow("peer resets") << QByteArray() << true;
}

void tst_classSocketRecv::endOfConnection()
{
    QFETCH(QByteArray, before);
    QFETCH(bool, bReset);

    Session s;
    QVERIFY(s.Open());
    Recorder rec;
    auto thread = StartThread(s, rec);
    if (!before.isEmpty()) {
        QVERIFY(SendAll(s.peer.Get(), before));
        QTRY_COMPARE(rec.iBytes, qint64(before.size()));
    }
    if (bReset)
        CloseWithReset(s.peer);
    else
        s.peer.Reset();

    QTRY_VERIFY_WITH_TIMEOUT(!thread->bRunning, 3000);
    QTest::qWait(100);  // nothing may follow the last call
    QVERIFY(!rec.calls.empty());
    const Call &last = rec.calls.back();
    QVERIFY(last.bNullData);
    QVERIFY(last.bOnWindowThread);
    if (bReset) {
        QVERIFY(last.iLen < 0);
        // The failed read's own error, carried over to the window thread.
        QCOMPARE(last.errorText, QByteArray("recv(): Connection reset by peer (10054)"));
    } else {
        QCOMPARE(last.iLen, 0);
    }
    int ends = 0;
    for (const Call &c : rec.calls)
        ends += c.iLen <= 0;
    QCOMPARE(ends, 1);
    QCOMPARE(rec.Joined(), before);
    QCOMPARE(thread->iSocket, -1);
    // The window's handle is the window's to close.
    QVERIFY(IsOpen(s.iSocket));
}

void tst_classSocketRecv::pauseFromCallbackHoldsTheRest_data()
{
    QTest::addColumn<int>("iPauseAt");
    QTest::addColumn<bool>("bPeerCloses");
    // The bytes wait in the socket before the thread reads, so that it takes
    // many chunks at once; the window pauses inside one of them, as it does
    // when its store is full.
    QTest::newRow("first chunk") << 1 << false;
    QTest::newRow("inside a run of chunks") << 5 << false;
    QTest::newRow("inside a run, peer gone") << 5 << true;
}

void tst_classSocketRecv::pauseFromCallbackHoldsTheRest()
{
    QFETCH(int, iPauseAt);
    QFETCH(bool, bPeerCloses);

    Session s;
    QVERIFY(s.Open());
    Recorder rec;
    thrSocketRecv *pThread = nullptr;
    rec.onCall = [&](const Call &) {
        if (int(rec.calls.size()) == iPauseAt)
            pThread->bPaused = true;
    };
    auto thread = StartThread(s, rec, true);
    pThread = thread.get();
    const int size = 20 * 5000;
    const QByteArray data = RandomBytes(size);
    std::thread sender([&] { SendAll(s.peer.Get(), data); });
    QTRY_COMPARE(PendingBytes(s.iSocket), size);
    thread->bPaused = false;
    QTRY_VERIFY(thread->bPaused.load());
    QTest::qWait(300);
    QCOMPARE(rec.calls.size(), size_t(iPauseAt));
    sender.join();
    if (bPeerCloses)
        s.peer.Reset();

    thread->bPaused = false;
    QTRY_COMPARE_WITH_TIMEOUT(rec.iBytes, qint64(size), 10000);
    for (const Call &c : rec.calls)
        QVERIFY(c.bNullData ? c.iLen <= 0 : c.iLen > 0 && c.iLen <= 5000 && c.bZeroAfter);
    QVERIFY(rec.Joined() == data);
    if (bPeerCloses) {
        QTRY_VERIFY(!thread->bRunning);
        QCOMPARE(rec.calls.back().iLen, 0);
        QVERIFY(rec.calls.back().bNullData);
    } else {
        QVERIFY(thread->bRunning);
    }
}

void tst_classSocketRecv::pauseHoldsDataInSocket()
{
    Session s;
    QVERIFY(s.Open());
    Recorder rec;
    auto thread = StartThread(s, rec);
    QVERIFY(SendAll(s.peer.Get(), "first"));
    QTRY_COMPARE(rec.iBytes, qint64(5));

    thread->bPaused = true;
    QTest::qWait(1300);  // a wait already under way may still deliver; let it end
    QVERIFY(SendAll(s.peer.Get(), "held back"));
    QTest::qWait(1200);
    QCOMPARE(rec.calls.size(), size_t(1));
    QCOMPARE(PendingBytes(s.iSocket), 9);

    thread->bPaused = false;
    QTRY_COMPARE(rec.iBytes, qint64(14));
    QCOMPARE(rec.Joined(), QByteArray("firstheld back"));
}

void tst_classSocketRecv::termination_data()
{
    QTest::addColumn<bool>("bPaused");
    QTest::addColumn<int>("boundMs");
    QTest::newRow("waiting for data") << false << 1500;
    QTest::newRow("paused") << true << 1000;
}

void tst_classSocketRecv::termination()
{
    QFETCH(bool, bPaused);
    QFETCH(int, boundMs);

    Session s;
    QVERIFY(s.Open());
    Recorder rec;
    auto thread = StartThread(s, rec, bPaused);
    QTest::qWait(200);
    QVERIFY(thread->bRunning);

    QElapsedTimer timer;
    timer.start();
    thread->Terminate();
    QVERIFY(thread->Terminated());
    QTRY_VERIFY_WITH_TIMEOUT(!thread->bRunning, 5000);
    QVERIFY2(timer.elapsed() < boundMs, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(rec.calls.empty());

    // Stopping the thread does not end the connection: the window closes it.
    QVERIFY(IsOpen(s.iSocket));
    char c;
    QCOMPARE(::recv(s.peer.Get(), &c, 1, MSG_DONTWAIT), ssize_t(-1));
    QCOMPARE(errno, EAGAIN);
}

void tst_classSocketRecv::noSocket_data()
{
    QTest::addColumn<bool>("bSet");
    QTest::addColumn<int>("socket");
    QTest::newRow("never set") << false << 0;
    QTest::newRow("-1") << true << -1;
    QTest::newRow("0") << true << 0;
}

void tst_classSocketRecv::noSocket()
{
    QFETCH(bool, bSet);
    QFETCH(int, socket);
    const bool bStdinOpen = IsOpen(0);
    Recorder rec;
    thrSocketRecv thread(true);
    if (bSet) {
        int32_t handle = socket;
        thread.SetSocketAndCallback(handle, rec.Callback());
    }
    QVERIFY(thread.bRunning);
    QVERIFY(!thread.bPaused);
    thread.Resume();
    QTRY_VERIFY_WITH_TIMEOUT(!thread.bRunning, 1000);
    QVERIFY(rec.calls.empty());
    QCOMPARE(IsOpen(0), bStdinOpen);  // a handle of 0 is "none", not stdin
}

void tst_classSocketRecv::terminatedBeforeFirstTurn()
{
    Session s;
    QVERIFY(s.Open());
    QVERIFY(SendAll(s.peer.Get(), "unread"));
    QTRY_COMPARE(PendingBytes(s.iSocket), 6);
    Recorder rec;
    thrSocketRecv thread(true);
    thread.SetSocketAndCallback(s.iSocket, rec.Callback());
    thread.Terminate();
    thread.Resume();
    QTRY_VERIFY_WITH_TIMEOUT(!thread.bRunning, 1000);
    QTest::qWait(50);
    QVERIFY(rec.calls.empty());
    QCOMPARE(PendingBytes(s.iSocket), 6);
    QCOMPARE(thread.iSocket, -1);
}

void tst_classSocketRecv::destroyedWithoutResume()
{
    Session s;
    QVERIFY(s.Open());
    const int before = OpenDescriptorCount();
    Recorder rec;
    {
        thrSocketRecv thread(true);
        thread.SetSocketAndCallback(s.iSocket, rec.Callback());
    }
    QVERIFY(rec.calls.empty());
    QCOMPARE(OpenDescriptorCount(), before);
    QVERIFY(IsOpen(s.iSocket));
}

void tst_classSocketRecv::handOver_data()
{
    QTest::addColumn<QString>("where");
    QTest::newRow("one processEvents call") << "processEvents";
    QTest::newRow("nested event loop") << "nested";
    QTest::newRow("destructor") << "destructor";
}

void tst_classSocketRecv::handOver()
{
    QFETCH(QString, where);
    Session s;
    QVERIFY(s.Open());
    Recorder rec;
    auto thread = StartThread(s, rec);
    QVERIFY(SendAll(s.peer.Get(), "x"));
    // The window thread is busy: the receive thread reads and then waits.
    for (int i = 0; i < 500 && PendingBytes(s.iSocket) != 0; ++i)
        QThread::msleep(10);
    QCOMPARE(PendingBytes(s.iSocket), 0);
    QThread::msleep(100);
    QVERIFY(rec.calls.empty());

    if (where == "processEvents") {
        QCoreApplication::processEvents();
        QCOMPARE(rec.calls.size(), size_t(1));
        QVERIFY(SendAll(s.peer.Get(), "y"));
        QTRY_COMPARE(rec.calls.size(), size_t(2));
    } else if (where == "nested") {
        QEventLoop loop;
        bool bInLoop = false;
        bool bCalledInLoop = false;
        rec.onCall = [&](const Call &) {
            bCalledInLoop = bInLoop;
            loop.quit();
        };
        QTimer::singleShot(0, &loop, [&] { bInLoop = true; });
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec();
        QVERIFY(bCalledInLoop);
    } else {
        QElapsedTimer timer;
        timer.start();
        thread.reset();
        QCOMPARE(rec.calls.size(), size_t(1));
        QVERIFY(timer.elapsed() < 1500);
    }
    QCOMPARE(rec.Joined().left(1), QByteArray("x"));
}

void tst_classSocketRecv::stopSessionUnderFlood()
{
    Session s;
    QVERIFY(s.Open());
    Recorder rec;
    rec.bKeepData = false;
    auto thread = StartThread(s, rec);
    const timeval timeout{5, 0};
    ::setsockopt(s.peer.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const QByteArray block(64 * 1024, 'f');
    std::thread flooder([&] {
        while (SendAll(s.peer.Get(), block)) {
        }
    });
    QTRY_VERIFY(rec.iBytes > 1000000);

    QElapsedTimer timer;
    timer.start();
    StopSession(s.iSocket, thread.get());
    QVERIFY(!thread->bRunning);
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
    s.iSocket = -1;
    const size_t calls = rec.calls.size();
    flooder.join();  // ends once the connection is gone
    QTest::qWait(100);
    QCOMPARE(rec.calls.size(), calls);
}

void tst_classSocketRecv::closedNumberReusedIsNeverTouched()
{
    Session s;
    QVERIFY(s.Open());
    Recorder rec;
    auto thread = StartThread(s, rec);
    QTest::qWait(100);  // waiting for data now

    // The window closes its handle under the waiting thread, and the number
    // goes straight to something else that has data to read.
    const int freed = s.iSocket;
    QCOMPARE(closesocket(freed), 0);
    s.iSocket = -1;
    int pipeFds[2];
    QCOMPARE(::pipe2(pipeFds, O_CLOEXEC), 0);
    Fd writeEnd(pipeFds[1]);
    if (pipeFds[0] != freed) {  // usually the lowest free number is the freed one
        QCOMPARE(::dup2(pipeFds[0], freed), freed);
        ::close(pipeFds[0]);
    }
    Fd reused(freed);
    const QByteArray intruder("not for the receive thread");
    QCOMPARE(::write(writeEnd.Get(), intruder.constData(), size_t(intruder.size())), ssize_t(intruder.size()));

    QTest::qWait(1500);  // more than one turn of the thread's wait
    QVERIFY(rec.calls.empty());
    QVERIFY(thread->bRunning);

    while (thread->bRunning) {
        thread->Terminate();
        QThread::msleep(100);
        QCoreApplication::processEvents();
    }
    QVERIFY(rec.calls.empty());
    QByteArray left(64, '\0');
    ::fcntl(reused.Get(), F_SETFL, O_NONBLOCK);
    const ssize_t n = ::read(reused.Get(), left.data(), size_t(left.size()));
    QCOMPARE(left.left(int(n)), intruder);
    // With both handles gone the connection is closed.
    QVERIFY(PeerSeesClose(s.peer.Get(), 2000));
}

void tst_classSocketRecv::callbackExceptionEndsThread()
{
    Session s;
    QVERIFY(s.Open());
    Recorder rec;
    rec.onCall = [](const Call &) { throw Exception("callback failed with %d", 42); };
    auto thread = StartThread(s, rec);
    QVERIFY(SendAll(s.peer.Get(), "a"));
    QTRY_VERIFY_WITH_TIMEOUT(!thread->bRunning, 3000);
    QVERIFY(SendAll(s.peer.Get(), "b"));
    QTest::qWait(200);
    QCOMPARE(rec.calls.size(), size_t(1));
    const std::exception_ptr fatal = thread->FatalException();
    QVERIFY(fatal);
    try {
        std::rethrow_exception(fatal);
    } catch (const Exception &e) {
        QCOMPARE(QByteArray(e.what()), QByteArray("callback failed with 42"));
    }
}

void tst_classSocketRecv::duplicateFailureIsReported()
{
    Session s;
    QVERIFY(s.Open());
    Recorder rec;
    thrSocketRecv thread(true);

    // No descriptor left to give: the thread cannot take its own handle.
    rlimit saved{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = rlim_t(std::max(s.iSocket, s.peer.Get()) + 8);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<Fd> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        fillers.emplace_back(fd);
    thread.SetSocketAndCallback(s.iSocket, rec.Callback());
    fillers.clear();
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    thread.Resume();
    QTRY_VERIFY_WITH_TIMEOUT(!thread.bRunning, 1000);
    QCOMPARE(rec.calls.size(), size_t(1));
    QVERIFY(rec.calls[0].bNullData);
    QVERIFY(rec.calls[0].iLen < 0);
    QCOMPARE(rec.calls[0].errorText, QByteArray("recv(): Too many open sockets (10024)"));
    QVERIFY(IsOpen(s.iSocket));
}

void tst_classSocketRecv::failedConstructionLeavesNoDescriptor()
{
    // One descriptor left: the thread's wake-up takes it, and the hand-over
    // finds none for its own.
    int highest = 0;
    for (const QString &name :
         QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
        highest = std::max(highest, name.toInt());
    rlimit saved{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = rlim_t(highest + 8);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<Fd> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        fillers.emplace_back(fd);
    const int last = fillers.empty() ? -1 : fillers.back().Get();
    if (!fillers.empty())
        fillers.pop_back();
    QByteArray error;
    try {
        thrSocketRecv thread(true);
    } catch (const Exception &e) {
        error = e.what();
    }
    const bool lastFree = !IsOpen(last);
    fillers.clear();
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    QVERIFY(last >= 0);
    QVERIFY2(error.startsWith("Cannot create the receive thread: "), error.constData());
    QVERIFY(lastFree);
}

void tst_classSocketRecv::noAllocationPerChunk()
{
    if (!COUNT_ALLOCATIONS)
        QSKIP("allocations are not counted under ThreadSanitizer");
    Session s;
    QVERIFY(s.Open());
    const qint64 total = 2 << 20;
    int chunks = 0;
    qint64 bytes = 0;
    long atTenth = -1;
    long atLast = -1;
    thrSocketRecv thread(true);
    thread.SetSocketAndCallback(s.iSocket, [&](const char *, int32_t iLen) {
        ++chunks;
        bytes += iLen;
        if (chunks == 10)
            atTenth = gOtherThreadAllocations.load();
        if (bytes == total)
            atLast = gOtherThreadAllocations.load();
    });
    thread.Resume();
    const QByteArray data(total, 'z');
    std::thread sender([&] { SendAll(s.peer.Get(), data); });
    QTRY_COMPARE_WITH_TIMEOUT(bytes, total, 20000);
    sender.join();
    QVERIFY2(chunks > 110, qPrintable(QString::number(chunks)));
    QCOMPARE(atLast - atTenth, 0L);
}

void tst_classSocketRecv::pauseUnderFlood()
{
    // The window takes chunks in runs during a flood; a pause set between two
    // turns of its event loop, as a click is, still lets at most the one chunk
    // already read through.
    Session s;
    QVERIFY(s.Open());
    Recorder rec;
    rec.bKeepData = false;
    auto thread = StartThread(s, rec);
    Flooder flooder(s.peer.Get());
    QVERIFY(RunLoopUntil([&] { return rec.iBytes > 20000000; }, 20000));

    size_t atPause = 0;
    QTimer::singleShot(0, [&] {
        thread->bPaused = true;
        atPause = rec.calls.size();
    });
    RunLoopUntil([] { return false; }, 1500);
    QVERIFY(atPause > 0);
    QVERIFY2(rec.calls.size() - atPause <= 1, qPrintable(QString::number(rec.calls.size() - atPause)));
    QVERIFY(PendingBytes(s.iSocket) > 0);
}

void tst_classSocketRecv::handOverStream_data() { AddTimingRows(); }

void tst_classSocketRecv::handOverStream()
{
    // Calls in a stream with gaps on both sides of the window's idle poll:
    // every one runs on the window thread, once, in order, before its Call
    // returns, and none waits for a wake-up that never comes.
    constexpr int kCalls = 20000;
    int iAsked = 0;  // worker's, read by the window inside the call
    int iRan = 0;    // window's, read by the worker once Call returns
    bool bInOrder = true, bOnWindowThread = true;
    QThread *const window = QThread::currentThread();
    HandOver handOver(
        [&] {
            bInOrder = bInOrder && iAsked == iRan + 1;
            bOnWindowThread = bOnWindowThread && QThread::currentThread() == window;
            ++iRan;
        },
        TimingOfRow());
    std::atomic<int> returned{0};
    bool bRanBeforeReturn = true;
    std::thread worker([&] {
        using namespace std::chrono_literals;
        const std::chrono::nanoseconds gaps[] = {0ns, 10us, 19us, 21us, 40us, 0ns, 3us};
        for (int i = 0; i < kCalls; ++i) {
            iAsked = i + 1;
            handOver.Call();
            bRanBeforeReturn = bRanBeforeReturn && iRan == i + 1;
            returned.store(i + 1, std::memory_order_relaxed);
            if (i % 1000 == 999)
                std::this_thread::sleep_for(2ms);  // the window back in its loop
            else
                SpinFor(gaps[i % std::size(gaps)]);
        }
        handOver.End(nullptr);
    });
    const bool bInLoop = RunLoopUntil([&] { return returned.load() == kCalls; }, 60000);
    handOver.ServeUntilEnd();
    worker.join();
    QVERIFY(bInLoop);
    QCOMPARE(iRan, kCalls);
    QVERIFY(bInOrder);
    QVERIFY(bOnWindowThread);
    QVERIFY(bRanBeforeReturn);
    QVERIFY(!handOver.Fatal());
}

void tst_classSocketRecv::handOverLeavesRoomForEvents_data() { AddTimingRows(); }

void tst_classSocketRecv::handOverLeavesRoomForEvents()
{
    // A worker that calls without pause must not keep the window from its
    // other events: one posted during the stream runs while the stream goes on.
    std::atomic<int> ran{0};
    std::atomic<bool> stop{false};
    HandOver handOver([&] { ran.fetch_add(1, std::memory_order_relaxed); }, TimingOfRow());
    std::thread worker([&] {
        // Bounded, so that a window that never leaves fails the test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!stop.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline)
            handOver.Call();
        handOver.End(nullptr);
    });
    const bool bStreaming = RunLoopUntil([&] { return ran.load() > 1000; }, 20000);
    int atEvent = -1;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { atEvent = ran.load(); }, Qt::QueuedConnection);
    const bool bEventRan = RunLoopUntil([&] { return atEvent >= 0; }, 20000);
    const bool bStreamWentOn = RunLoopUntil([&] { return ran.load() > atEvent + 1000; }, 20000);
    stop = true;
    handOver.ServeUntilEnd();
    worker.join();
    QVERIFY(bStreaming);
    QVERIFY(bEventRan);
    QVERIFY(bStreamWentOn);
}

void tst_classSocketRecv::noSpinningOnOneProcessor()
{
    cpu_set_t saved;
    QCOMPARE(::sched_getaffinity(0, sizeof saved, &saved), 0);
    int first = 0;
    while (!CPU_ISSET(first, &saved))
        ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    QCOMPARE(::sched_setaffinity(0, sizeof one, &one), 0);
    const HandOver::Timing single = HandOver::DefaultTiming();
    QCOMPARE(::sched_setaffinity(0, sizeof saved, &saved), 0);
    QCOMPARE(single.windowIdle.count(), 0);
    QCOMPARE(single.windowVisit.count(), 0);
    QCOMPARE(single.workerSpin.count(), 0);
    QCOMPARE(single.wakeUp.count(), 0);
    QCOMPARE(single.retry.count(), 0);
    if (CPU_COUNT(&saved) > 1)
        QVERIFY(HandOver::DefaultTiming().workerSpin.count() > 0);
}

bool tst_classSocketRecv::Certificates()
{
    if (!m_bCerts)
        m_bCerts = m_certs.Init()
                   && m_certs.MakeSigned("server", "/CN=localhost", "subjectAltName = DNS:localhost, IP:127.0.0.1");
    return m_bCerts;
}

std::shared_ptr<TlsSession> tst_classSocketRecv::ConnectTls(uint16_t port, int32_t &iSocket)
{
    std::chrono::steady_clock::time_point bound;
    iSocket = ConnectToHost("localhost", port, true, &bound);
    if (iSocket <= 0)
        return nullptr;
    TlsClientOptions options;
    options.caPaths = {m_certs.File("ca.pem")};
    std::shared_ptr<TlsSession> session = MakeTlsSession(iSocket, "localhost", options);
    if (!session)
        return nullptr;
    const TlsError error = HandshakeWithin(*session, bound);
    if (error)
        qWarning("%s", error.sText.c_str());
    return error ? nullptr : session;
}

void tst_classSocketRecv::tlsChunksAlreadyDecrypted()
{
    // One record of 12000 bytes: after the first chunk of 5000 the rest is
    // decrypted already, and the socket has nothing more to announce.
    QVERIFY(Certificates());
    Server server;
    QVERIFY(server.Start(m_certs.SServer("server"), "ACCEPT"));
    int32_t iSocket = -1;
    std::shared_ptr<TlsSession> session = ConnectTls(server.port, iSocket);
    QVERIFY(session);
    Recorder rec;
    auto thread = std::make_unique<thrSocketRecv>(true);
    thread->SetSocketAndCallback(iSocket, rec.Callback(), session);
    thread->Resume();
    QByteArray data(12000, Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i)
        data[i] = char('a' + i % 26);
    QVERIFY(server.process.Write(data));
    QTRY_COMPARE_WITH_TIMEOUT(rec.iBytes, qint64(data.size()), 10000);
    for (const Call &c : rec.calls) {
        QVERIFY(c.bOnWindowThread);
        QVERIFY(c.iLen > 0 && c.iLen <= 5000);
        QVERIFY(c.bZeroAfter);
    }
    QVERIFY(rec.Joined() == data);
    QVERIFY(thread->bRunning);

    // The server's end, without close_notify, ends it as a plain close does.
    server.Stop();
    QTRY_VERIFY_WITH_TIMEOUT(!thread->bRunning, 10000);
    QCOMPARE(rec.calls.back().iLen, 0);
    QVERIFY(rec.calls.back().bNullData);
    thread.reset();
    QCOMPARE(session.use_count(), 1L);
    closesocket(iSocket);
}

void tst_classSocketRecv::tlsFloodBothWays()
{
    // An echo: what this thread sends through the session comes back to the
    // receive thread through the same session, both at once.
    QVERIFY(Certificates());
    Server echo;
    QVERIFY(echo.Start({"socat", "-d", "-d",
                        "OPENSSL-LISTEN:PORT,bind=127.0.0.1,reuseaddr,verify=0,cert=" + m_certs.Path("server.pem")
                            + ",key=" + m_certs.Path("server.key"),
                        "PIPE"},
                       "listening on"));
    int32_t iSocket = -1;
    std::shared_ptr<TlsSession> session = ConnectTls(echo.port, iSocket);
    QVERIFY(session);
    Recorder rec;
    auto thread = std::make_unique<thrSocketRecv>(true);
    thread->SetSocketAndCallback(iSocket, rec.Callback(), session);
    thread->Resume();

    constexpr qsizetype kTotal = qsizetype(16) << 20;
    QByteArray data(kTotal, Qt::Uninitialized);
    for (qsizetype i = 0; i < kTotal; ++i)
        data[i] = PatternByte(uint64_t(i));
    // The send waits in this thread's event loop, where the chunks come in.
    TlsError failure;
    QCOMPARE(SendAll(*session, data.constData(), kTotal, &failure), qint64(kTotal));
    QVERIFY2(RunLoopUntil([&] { return rec.iBytes >= kTotal; }, 60000), qPrintable(QString::number(rec.iBytes)));
    QCOMPARE(rec.iBytes, qint64(kTotal));
    for (const Call &c : rec.calls)
        QVERIFY(c.iLen > 0 && c.iLen <= 5000);
    QVERIFY(rec.Joined() == data);

    // Stopped as the window stops it; then the session is the window's alone.
    StopSession(iSocket, thread.get());
    QVERIFY(!thread->bRunning);
    QCOMPARE(session.use_count(), 1L);
    session->Shutdown();
}

QTEST_GUILESS_MAIN(tst_classSocketRecv)
#include "tst_classSocketRecv.moc"
