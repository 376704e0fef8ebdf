// The repeating send: a 5000-byte send buffer and the send timer at 1 ms and
// at 10 ms, against a loopback peer that reads and discards everything and
// notes when each 5000 bytes were complete. The timer restarts after each
// send, so the expected period is the interval plus the time a send takes;
// that send time is measured in the same run from direct clicks. The peer
// acknowledges at once (TCP_QUICKACK) so that its clock sees each send as it
// leaves; a last run with delayed acknowledgements shows what a peer that
// leaves them on sees.
#include "harness.h"
#include "loopback.h"
#include "window_home.h"

#include "app/Application.h"
#include "controls/MemoView.h"
#include "main_window/formMain.h"
#include "platform/Dialogs.h"

#include <QComboBox>
#include <QEventLoop>
#include <QLineEdit>
#include <QTimer>
#include <QToolButton>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using bench::Clock;
using bench::Ms;
using bench::Spread;
constexpr long long kSendSize = 5000;

// Accepts one connection on 127.0.0.1, reads and discards, and keeps the
// moment every multiple of 5000 bytes was complete.
class Peer {
public:
    Peer()
    {
        m_listener = ListenOnLoopback(m_port, "peer");
        m_marks.reserve(100000);
        m_thread = std::thread([this] { Run(); });
    }
    ~Peer()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }
    int Port() const { return m_port; }
    void SetQuickAck(bool on) { m_quickAck = on; }
    long long Bytes() const { return m_bytes; }
    std::vector<Clock::time_point> Marks() const
    {
        std::lock_guard lock(m_mutex);
        return m_marks;
    }

private:
    void Run()
    {
        // Bounded: gives up on a connection that never comes, and stops
        // within 50 ms of being asked, within a minute at most.
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
        const int s = AcceptWithin(m_listener, 20000);
        if (s < 0)
            return;
        std::vector<char> buffer(64 * 1024);
        long long bytes = 0;
        while (!m_stop && Clock::now() < deadline) {
            pollfd q{s, POLLIN, 0};
            if (::poll(&q, 1, 50) <= 0)
                continue;
            const ssize_t n = ::recv(s, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            const Clock::time_point now = Clock::now();
            // Linux clears it again by itself; set after every read.
            const int quick = m_quickAck ? 1 : 0;
            ::setsockopt(s, IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
            const long long before = bytes / kSendSize;
            bytes += n;
            m_bytes = bytes;
            std::lock_guard lock(m_mutex);
            for (long long k = before; k < bytes / kSendSize; ++k)
                m_marks.push_back(now);
        }
        ::close(s);
    }

    int m_listener = -1;
    unsigned short m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_quickAck{true};
    std::atomic<long long> m_bytes{0};
    mutable std::mutex m_mutex;
    std::vector<Clock::time_point> m_marks;
    std::thread m_thread;
};

void RunFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

long long SentLines(const TfrmMain &form)
{
    return form.memoLog->Text().count("Sent: 5000 Bytes OK!");
}

// Waits (bounded) until the peer has everything the window has sent.
void Drain(const Peer &peer, long long sends)
{
    for (int i = 0; i < 200 && peer.Bytes() < sends * kSendSize; ++i)
        RunFor(5);
}

// The periods between successive moments, in milliseconds.
Spread GapsOf(const std::vector<Clock::time_point> &marks)
{
    std::vector<double> gaps;
    for (size_t i = 1; i < marks.size(); ++i)
        gaps.push_back(Ms(marks[i] - marks[i - 1]));
    return bench::SpreadOf(gaps);
}

struct Phase {
    long long sends;
    double seconds;
    Spread peer;    // when each 5000 bytes were complete at the peer
    Spread window;  // when each timer-driven send had returned, in the window
};

// Runs the timer at `interval` for about `ms` milliseconds.
Phase Repeat(TfrmMain &form, const Peer &peer, int interval, int ms)
{
    const long long linesBefore = SentLines(form);
    const size_t marksBefore = peer.Marks().size();
    std::vector<Clock::time_point> ticks;
    ticks.reserve(100000);
    // Connected after the window's own slot, so it runs once the send is done.
    const QMetaObject::Connection tick =
        QObject::connect(form.tmrSend, &QTimer::timeout, [&ticks] { ticks.push_back(Clock::now()); });
    form.edtSendFreq->setText(QString::number(interval));
    const Clock::time_point start = Clock::now();
    form.sbtnSend->click();  // the first send starts the timer
    RunFor(ms);
    form.edtSendFreq->setText(QString());  // stops the timer
    const Clock::time_point end = Clock::now();
    QObject::disconnect(tick);
    const long long sends = SentLines(form) - linesBefore;
    Drain(peer, SentLines(form));
    const std::vector<Clock::time_point> all = peer.Marks();
    std::vector<Clock::time_point> marks(all.begin() + std::min(marksBefore, all.size()), all.end());
    return {sends, bench::Seconds(end - start), GapsOf(marks), GapsOf(ticks)};
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TApplication app(argc, argv);
    const BenchHome home;
    int result = 0;
    {
        Peer peer;
        TfrmMain form(nullptr);
        form.show();
        RunFor(100);
        form.cboServer->setEditText(QStringLiteral("127.0.0.1"));
        form.cboServerPort->setEditText(QString::number(peer.Port()));
        form.sbtnConnect->click();
        form.memoSend->SetText(QByteArray(int(kSendSize), 'A'));
        form.edtSendFreq->setText(QString());
        RunFor(100);

        // The send time: direct clicks with no timer, the event loop run
        // between them (not timed) as it would be between timer ticks.
        constexpr int kWarm = 10, kClicks = 200;
        std::vector<double> clickMs;
        for (int i = 0; i < kWarm + kClicks; ++i) {
            const Clock::time_point t0 = Clock::now();
            form.sbtnSend->click();
            const double d = Ms(Clock::now() - t0);
            if (i >= kWarm)
                clickMs.push_back(d);
            QCoreApplication::processEvents();
        }
        Drain(peer, SentLines(form));
        const Spread clicks = bench::SpreadOf(clickMs);
        const double sendMs = clicks.mean;
        const long long clickSends = SentLines(form);
        std::printf("sendtimer: 5000-byte send buffer, loopback peer reading everything\n");
        std::printf("send time (one sbtnSend click, %d clicks): mean %.3f ms, median %.3f ms, max %.3f ms; "
                    "peer got %lld of %lld bytes\n",
                    kClicks, sendMs, clicks.median, clicks.max, peer.Bytes(),
                    clickSends * kSendSize);

        const auto print = [](const char *what, const Spread &g) {
            std::printf("    %-28s mean %7.3f ms, median %7.3f, p99 %7.3f, max %7.3f\n", what, g.mean, g.median, g.p99,
                        g.max);
        };
        const Phase fast = Repeat(form, peer, 1, 3000);
        const double fastExpected = 1000.0 / (1.0 + sendMs);
        std::printf("edtSendFreq 1:  %lld sends in %.2f s = %.0f sends/s (%.1f MB/s); expected 1000/(1 ms + send "
                    "time) = %.0f/s; ratio %.3f\n",
                    fast.sends, fast.seconds, fast.sends / fast.seconds, fast.sends * kSendSize / fast.seconds / 1e6,
                    fastExpected, fast.sends / fast.seconds / fastExpected);
        print("period at the peer:", fast.peer);
        print("period in the window:", fast.window);

        const Phase slow = Repeat(form, peer, 10, 3000);
        const double expected = 10.0 + sendMs;
        const double ratio = slow.peer.mean / expected;
        std::printf("edtSendFreq 10: %lld sends in %.2f s = %.1f sends/s (count-based period %.3f ms)\n", slow.sends,
                    slow.seconds, slow.sends / slow.seconds, slow.seconds * 1e3 / double(slow.sends));
        print("period at the peer:", slow.peer);
        print("period in the window:", slow.window);
        std::printf("  expected 10 ms + send time = %.3f ms; peer mean/expected %.3f (drift %+.3f ms per send); "
                    "goal within 10%%: %s\n",
                    expected, ratio, slow.peer.mean - expected, std::abs(ratio - 1) <= 0.10 ? "yes" : "NO");

        peer.SetQuickAck(false);
        const Phase delayed = Repeat(form, peer, 10, 3000);
        std::printf("edtSendFreq 10, peer with delayed ACKs (Linux default): %lld sends, mean/expected %.3f\n",
                    delayed.sends, delayed.peer.mean / expected);
        print("period at the peer:", delayed.peer);
        print("period in the window:", delayed.window);
        const long long total = SentLines(form);
        Drain(peer, total);
        std::printf("peer received %lld bytes for %lld \"Sent:\" lines: %s\n", peer.Bytes(), total,
                    peer.Bytes() == total * kSendSize ? "OK" : "FAIL");
        if (slow.sends == 0 || fast.sends == 0)
            result = 1;
    }
    return result;
}
