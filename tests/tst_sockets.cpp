// The sockets layer with no window and no Qt event loop: a thread that
// installs a wait of its own (as the script mode's loop does) can cancel
// each blocking call from inside it, nested calls are refused there too, and
// a thread with none waits out the bound.
#include "base/Exception.h"
#include "sockets/BlockingWait.h"
#include "sockets/Connector.h"
#include "sockets/Winsock.h"
#include "support/LoopbackSocket.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QTest>

#include <poll.h>

#include <functional>
#include <vector>

namespace {

// A plain poll() that runs a handler once, after a while, from inside the
// wait, as an event loop runs a timer's.
class PollWait final : public BlockingWait {
public:
    PollWait(std::function<void()> handler, int iAfterMs) : m_handler(std::move(handler)), m_iAfterMs(iAfterMs) {}

    WaitEnd Wait(int fd, short events, Deadline deadline) override
    {
        m_bCancelled = false;
        using namespace std::chrono;
        for (;;) {
            const auto now = steady_clock::now();
            if (deadline && now >= *deadline)
                return WaitEnd::TimedOut;
            int left = 10;
            if (deadline)
                left = int(std::min<long long>(left, ceil<milliseconds>(*deadline - now).count()));
            pollfd pfd{fd, events, 0};
            if (::poll(&pfd, 1, left) > 0)
                return WaitEnd::Ready;
            if (m_handler && m_since.elapsed() >= m_iAfterMs) {
                ++m_iRan;
                std::exchange(m_handler, nullptr)();
            }
            if (m_bCancelled)
                return WaitEnd::Cancelled;
        }
    }
    void Cancel() override { m_bCancelled = true; }

    void Start() { m_since.start(); }
    int Ran() const { return m_iRan; }

private:
    std::function<void()> m_handler;
    int m_iAfterMs;
    QElapsedTimer m_since;
    bool m_bCancelled = false;
    int m_iRan = 0;
};

struct Installed {
    explicit Installed(BlockingWait *pWait) : pPrevious(SetBlockingWait(pWait)) {}
    ~Installed() { SetBlockingWait(pPrevious); }
    BlockingWait *pPrevious;
};

} // namespace

class tst_sockets : public QObject {
    Q_OBJECT

private slots:
    void cancelledFromAWaitOfItsOwn_data();
    void cancelledFromAWaitOfItsOwn();
    void nestedCallRefused();
    void noWaitInstalledWaitsOutTheBound();
};

void tst_sockets::cancelledFromAWaitOfItsOwn_data()
{
    QTest::addColumn<QByteArray>("call");
    QTest::newRow("connect to a silent host") << QByteArray("connect");
    QTest::newRow("lookup behind a silent name server") << QByteArray("lookup");
    QTest::newRow("send to a peer that does not read") << QByteArray("send");
}

void tst_sockets::cancelledFromAWaitOfItsOwn()
{
    QFETCH(QByteArray, call);
    SilentListener silent;
    QVERIFY(silent.IsValid());
    winsock_seam::SetLookupsStalled(call == "lookup");
    const auto restore = qScopeGuard([] { winsock_seam::SetLookupsStalled(false); });

    QElapsedTimer sinceCancel;
    PollWait wait(
        [&] {
            sinceCancel.start();
            QVERIFY(WSAIsBlocking());
            QCOMPARE(WSACancelBlockingCall(), 0);
        },
        100);
    const Installed installed(&wait);
    wait.Start();
    if (call == "send") {
        uint16_t port = 0;
        Fd listener = BindLoopback(0, true, &port);
        const int32_t s = ConnectToHost("127.0.0.1", port, true);
        QVERIFY(s > 0);
        const QByteArray data(32 << 20, 's');
        QCOMPARE(WsaSend(s, data.constData(), int(data.size()), 0), SOCKET_ERROR);
        QCOMPARE(WSAGetLastError(), WSAEINTR);
        closesocket(s);
    } else {
        QByteArray failure;
        try {
            ConnectToHost(call == "lookup" ? "localhost" : "127.0.0.1", silent.port, false);
        } catch (const EAbort &e) {
            failure = e.what();
        }
        QCOMPARE(failure, call == "lookup" ? QByteArray("Calling gethostbyname(): Interrupted system call (10004)")
                                           : QByteArray("Calling connect(): Interrupted system call (10004)"));
    }
    QCOMPARE(wait.Ran(), 1);
    QVERIFY2(sinceCancel.elapsed() < 1000, qPrintable(QString::number(sinceCancel.elapsed())));
    QVERIFY(!WSAIsBlocking());
}

void tst_sockets::nestedCallRefused()
{
    SilentListener silent;
    QVERIFY(silent.IsValid());
    winsock_seam::SetGiveUpAfterMs(300);
    const auto restore = qScopeGuard([] { winsock_seam::ResetGiveUpAfter(); });
    std::vector<int> nested;
    PollWait wait(
        [&] {
            std::vector<WsaHostAddress> addrs;
            nested.push_back(WsaGetHostAddresses("127.0.0.1", &addrs) == SOCKET_ERROR ? WSAGetLastError() : 0);
            nested.push_back(ConnectToHost("127.0.0.1", silent.port, true) == -1 ? WSAGetLastError() : 0);
        },
        50);
    const Installed installed(&wait);
    wait.Start();
    QCOMPARE(ConnectToHost("127.0.0.1", silent.port, true), -1);
    QCOMPARE(WSAGetLastError(), WSAETIMEDOUT);
    QCOMPARE(nested, std::vector<int>(2, WSAEINPROGRESS));
}

void tst_sockets::noWaitInstalledWaitsOutTheBound()
{
    // Nothing runs inside a plain wait, so nothing can cancel it: the call
    // ends at its bound, and it is no blocking call that one could cancel.
    SilentListener silent;
    QVERIFY(silent.IsValid());
    winsock_seam::SetGiveUpAfterMs(300);
    const auto restore = qScopeGuard([] { winsock_seam::ResetGiveUpAfter(); });
    const Installed none(nullptr);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(ConnectToHost("127.0.0.1", silent.port, true), -1);
    QCOMPARE(WSAGetLastError(), WSAETIMEDOUT);
    QVERIFY2(timer.elapsed() >= 250 && timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(WSACancelBlockingCall(), SOCKET_ERROR);
}

QTEST_APPLESS_MAIN(tst_sockets)
#include "tst_sockets.moc"
