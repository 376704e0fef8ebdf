// Does the window answer while a command waits on the network? A thread posts
// a timestamped event to the window thread every 10 ms; the time from posting
// to handling is the window's answer time. Measured while the real main
// window (offscreen, shown) connects to a host that does not answer, looks a
// name up behind a name server that does not answer, and sends 64 MiB to a
// peer that reads slowly; the idle window is the reference. Before the waits
// ran the window's messages, the answer time of each was the whole command.
//
//   bench_waits [--reps N]    default: 3 runs of each
#include "harness.h"
#include "loopback.h"
#include "window_home.h"

#include "app/Application.h"
#include "controls/MemoText.h"
#include "controls/MemoView.h"
#include "main_window/formMain.h"
#include "platform/Dialogs.h"
#include "platform/Winsock.h"

#include <QComboBox>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <QToolButton>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using bench::Clock;
using bench::Ms;

constexpr int kProbePeriodMs = 10;
constexpr qsizetype kSendSize = qsizetype(64) << 20;
constexpr int kConnectBoundMs = 3000;
// The slow reader: 256 KiB every 10 ms, about 26 MB/s.
constexpr size_t kReadPortion = 256 * 1024;
constexpr int kReadPauseMs = 10;

const QEvent::Type kProbeType = QEvent::Type(QEvent::registerEventType());

struct ProbeEvent : QEvent {
    explicit ProbeEvent(Clock::time_point at) : QEvent(kProbeType), posted(at) {}
    Clock::time_point posted;
};

struct Sample {
    Clock::time_point posted;
    double ms;
};

// Lives on the window thread and keeps the answer time of every probe.
class Probe : public QObject {
public:
    std::vector<Sample> samples;
    Clock::time_point firstInWait{};

protected:
    bool event(QEvent *e) override
    {
        if (e->type() != kProbeType)
            return QObject::event(e);
        const Clock::time_point now = Clock::now();
        samples.push_back({static_cast<ProbeEvent *>(e)->posted, Ms(now - static_cast<ProbeEvent *>(e)->posted)});
        if (WSAIsBlocking() && firstInWait == Clock::time_point{})
            firstInWait = now;
        return true;
    }
};

// Posts a probe every 10 ms, on a fixed schedule, while it lives.
class Poster {
public:
    explicit Poster(Probe &probe)
        : m_thread([this, &probe] {
              Clock::time_point next = Clock::now();
              while (!m_stop) {
                  QCoreApplication::postEvent(&probe, new ProbeEvent(Clock::now()));
                  next += std::chrono::milliseconds(kProbePeriodMs);
                  std::this_thread::sleep_until(next);
              }
          })
    {
    }
    ~Poster()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void RunFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

// The answer times of the probes posted in [from, to).
bench::Spread Between(const Probe &probe, Clock::time_point from, Clock::time_point to, size_t *pCount = nullptr)
{
    std::vector<double> ms;
    for (const Sample &s : probe.samples)
        if (s.posted >= from && s.posted < to)
            ms.push_back(s.ms);
    if (pCount)
        *pCount = ms.size();
    return bench::SpreadOf(ms);
}

void Print(const char *what, const bench::Spread &s, size_t count, bool goal = true)
{
    std::printf("  %-46s %4zu probes  median %6.2f ms  p99 %7.2f ms  worst %7.2f ms", what, count, s.median, s.p99,
                s.max);
    if (goal)
        std::printf("  goal p99 < 50, worst < 200: %s", s.p99 < 50 && s.max < 200 ? "yes" : "NO");
    std::printf("\n");
}

// Accepts one connection on 127.0.0.1 and reads it slowly, to its end.
class SlowReader {
public:
    SlowReader()
    {
        m_listener = ListenOnLoopback(m_port, "slow reader");
        m_thread = std::thread([this] { Run(); });
    }
    ~SlowReader()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }
    unsigned short Port() const { return m_port; }
    long long Bytes() const { return m_bytes; }

private:
    void Run()
    {
        const int s = AcceptWithin(m_listener, 20000);
        if (s < 0)
            return;
        std::vector<char> buffer(kReadPortion);
        while (!m_stop) {
            pollfd q{s, POLLIN, 0};
            if (::poll(&q, 1, 50) <= 0)
                continue;
            const ssize_t n = ::recv(s, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                break;
            if (n > 0)
                m_bytes += n;
            std::this_thread::sleep_for(std::chrono::milliseconds(kReadPauseMs));
        }
        ::close(s);
    }

    int m_listener = -1;
    unsigned short m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<long long> m_bytes{0};
    std::thread m_thread;
};

// A host that answers no connection attempt: listen(fd, 0) with its queue
// filled by two connections that are never accepted.
class SilentHost {
public:
    SilentHost()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(m_listener, 0) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            std::perror("silent host");
            std::exit(2);
        }
        m_port = ntohs(addr.sin_port);
        for (int &fd : m_queued) {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        }
    }
    ~SilentHost()
    {
        for (int fd : m_queued)
            ::close(fd);
        ::close(m_listener);
    }
    unsigned short Port() const { return m_port; }

private:
    int m_listener = -1;
    int m_queued[2] = {-1, -1};
    unsigned short m_port = 0;
};

QByteArray LastLogLine(const TfrmMain &form)
{
    QByteArray text = form.memoLog->Text();
    while (text.endsWith('\n') || text.endsWith('\r'))
        text.chop(1);
    const qsizetype at = text.lastIndexOf('\n');
    return at < 0 ? text : text.mid(at + 1);
}

// One Connect click to `server`, with the probes' figures for it.
void ConnectPhase(TfrmMain &form, Probe &probe, const char *what, const QString &server, unsigned short port)
{
    form.cboServer->setEditText(server);
    form.cboServerPort->setEditText(QString::number(port));
    probe.firstInWait = {};
    const Clock::time_point start = Clock::now();
    form.sbtnConnect->click();
    const Clock::time_point end = Clock::now();
    RunFor(50);
    size_t count = 0, waitingCount = 0;
    const bench::Spread whole = Between(probe, start, end, &count);
    std::printf("%s: the click took %.2f s, log \"%s\"\n", what, bench::Seconds(end - start),
                LastLogLine(form).constData());
    Print("answer time during the click", whole, count);
    if (probe.firstInWait != Clock::time_point{}) {
        const bench::Spread waiting = Between(probe, probe.firstInWait, end, &waitingCount);
        Print("  once the call waits", waiting, waitingCount, false);
        std::printf("  before the first wait (the four settings writes, the stop): %.0f ms\n",
                    Ms(probe.firstInWait - start));
    }
}

// Connects to a slow reader and sends it 64 MiB typed into memoSend, with
// the probes' figures; true when the log says all of it went.
bool SendPhase(TfrmMain &form, Probe &probe, const QByteArray &text)
{
    SlowReader reader;
    ConnectPhase(form, probe, "connect to the slow reader", QStringLiteral("127.0.0.1"), reader.Port());
    form.memoSend->SetText(text);
    RunFor(100);
    const Clock::time_point taking = Clock::now();
    const qsizetype taken = WorkingText(form.memoSend).Size();
    const double takingMs = Ms(Clock::now() - taking);
    form.edtSendFreq->setText(QString());
    probe.firstInWait = {};
    const Clock::time_point start = Clock::now();
    form.sbtnSend->click();
    const Clock::time_point end = Clock::now();
    RunFor(50);
    size_t count = 0, waitingCount = 0;
    const bench::Spread whole = Between(probe, start, end, &count);
    const bench::Spread waiting = Between(probe, probe.firstInWait, end, &waitingCount);
    std::printf("send 64 MiB to a peer reading 256 KiB every 10 ms: the click took %.2f s, log \"%s\"\n",
                bench::Seconds(end - start), LastLogLine(form).constData());
    Print("answer time during the click", whole, count);
    Print("  once the send waits", waiting, waitingCount, false);
    std::printf("  before the first wait: %.0f ms, of which taking the %lld bytes out of memoSend "
                "(WorkingText alone) %.0f ms\n",
                probe.firstInWait == Clock::time_point{} ? -1.0 : Ms(probe.firstInWait - start),
                static_cast<long long>(taken), takingMs);
    return LastLogLine(form) == "Sent: 67108864 Bytes OK!";
}

} // namespace

int main(int argc, char **argv)
{
    int reps = 3;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--reps") == 0)
            reps = std::max(1, std::atoi(argv[i + 1]));
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TApplication app(argc, argv);
    const BenchHome home;

    int result = 0;
    {
        Probe probe;
        TfrmMain form(nullptr);
        form.show();
        RunFor(200);
        Poster poster(probe);

        std::printf("waits: a probe posted to the window thread every %d ms; its answer time is posting to "
                    "handling\n",
                    kProbePeriodMs);
        const Clock::time_point idleStart = Clock::now();
        RunFor(1000);
        size_t idleCount = 0;
        const bench::Spread idle = Between(probe, idleStart, Clock::now(), &idleCount);
        std::printf("reference, the idle window for 1 s:\n");
        Print("answer time", idle, idleCount, false);

        // Lines of 1022 characters; each line break goes out as CR LF, so
        // that the last line, 2 longer, makes 64 MiB exactly.
        QByteArray text;
        constexpr int kLines = int(kSendSize / 1024);
        text.reserve(kSendSize);
        for (int i = 0; i < kLines; ++i) {
            if (i > 0)
                text += "\r\n";
            text += QByteArray::number(i).rightJustified(8, '0');
            text += QByteArray(i + 1 < kLines ? 1014 : 1016, char('a' + i % 26));
        }

        winsock_seam::SetGiveUpAfterMs(kConnectBoundMs);
        for (int rep = 1; rep <= reps; ++rep) {
            std::printf("run %d of %d\n", rep, reps);
            {
                SilentHost silent;
                ConnectPhase(form, probe, "connect to a host that does not answer (bound shortened to 3 s)",
                             QStringLiteral("127.0.0.1"), silent.Port());
                winsock_seam::SetLookupsStalled(true);
                ConnectPhase(form, probe, "name lookup behind a name server that does not answer (3 s)",
                             QStringLiteral("localhost"), silent.Port());
                winsock_seam::SetLookupsStalled(false);
            }
            if (!SendPhase(form, probe, text))
                result = 1;
            // The reader has gone: the window learns that the connection is
            // lost before the next run, whose Connect has no session to stop.
            RunFor(300);
        }
        winsock_seam::ResetGiveUpAfter();
    }
    return result;
}
