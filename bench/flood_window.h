#pragma once
// The real main window of a child process that takes a flood of the stream
// (stream.h) from the parent's sender: connected as the operator connects,
// watched for the frame that shows the whole stream, its receive pane's hex
// checked against the stream, and a ticker that notes how long an event
// posted to the window thread waits meanwhile.
#include "harness.h"
#include "stream.h"
#include "window_home.h"

#include "app/Application.h"
#include "controls/MemoView.h"
#include "main_window/formMain.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <QToolButton>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace bench {

struct Window {
    Window(int &argc, char **argv) : app(argc, argv)
    {
        // Keeps every wait for events bounded, whatever the session does.
        heartbeat.start(100);
        form = std::make_unique<TfrmMain>(nullptr);
        form->show();
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
    }
    ~Window() { form.reset(); }
    // host as typed in the server box: "tls://127.0.0.1" connects with TLS.
    bool Connect(int port, const QString &host = QStringLiteral("127.0.0.1"))
    {
        form->cboServer->setEditText(host);
        form->cboServerPort->setEditText(QString::number(port));
        form->sbtnConnect->click();
        return form->RecvThread() != nullptr;
    }
    // Bytes received, as the receive pane's hex shows them, two characters a
    // byte: the counter of bytes is 32 bits and wraps, at 4 GiB to zero.
    long long Bytes() const { return form->memoRecv->Length() / 2; }
    bool Ended() const { return !form->RecvThread() || !form->RecvThread()->bRunning; }
    static void Pump() { QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents); }

    TApplication app;
    BenchHome home;
    QTimer heartbeat;
    std::unique_ptr<TfrmMain> form;
};

// What the window's 32-bit counter of bytes shows after `bytes`.
inline long long WrappedCounter(long long bytes)
{
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(bytes)));
}

inline long long NsOf(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

inline int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Whether the pane's hex of bytes [at, at + n), two characters a byte, is the
// stream's. It leaves them selected: the caller clears the selection once done.
inline bool HexMatches(MemoView *memo, long long at, long long n, StreamKind kind = StreamKind::Bytes)
{
    const auto &pattern = Pattern(kind);
    memo->SetSel(2 * at, 2 * n);
    const QByteArray hex = memo->SelText();
    bool ok = hex.size() == 2 * n;
    for (long long i = 0; ok && i < n; ++i) {
        const int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
        ok = hi >= 0 && lo >= 0 && (hi << 4 | lo) == pattern[(at + i) % kPeriod];
    }
    return ok;
}

// Samples of the receive pane's hex, decoded and compared with the stream.
inline int MatchingSamples(MemoView *memo, long long bytes, int samples, StreamKind kind = StreamKind::Bytes)
{
    constexpr long long kSample = 64;
    int good = 0;
    for (int k = 0; k < samples; ++k)
        good += HexMatches(memo, (bytes - kSample) * k / (samples - 1), kSample, kind);
    memo->SetSel(0, 0);
    return good;
}

// Every 5 ms a helper thread posts an event to the window thread; the window
// notes how long each waited. A window that keeps answering during a flood
// takes each within a few milliseconds.
class Ticker : public QObject {
public:
    static constexpr QEvent::Type kTick = QEvent::Type(QEvent::User + 13);
    struct Tick : QEvent {
        explicit Tick(Clock::time_point at) : QEvent(kTick), posted(at) {}
        Clock::time_point posted;
    };

    Ticker()
    {
        m_thread = std::thread([this] {
            m_tid = int(::gettid());
            for (auto next = Clock::now(); !m_stop; next += std::chrono::milliseconds(5)) {
                std::this_thread::sleep_until(next);
                QCoreApplication::postEvent(this, new Tick(Clock::now()));
            }
        });
    }
    ~Ticker() override { Stop(); }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        QCoreApplication::removePostedEvents(this, kTick);
    }
    int Tid() const { return m_tid; }
    std::vector<double> &DelaysMs() { return m_delaysMs; }

protected:
    bool event(QEvent *e) override
    {
        if (e->type() != kTick)
            return QObject::event(e);
        m_delaysMs.push_back(Ms(Clock::now() - static_cast<Tick *>(e)->posted));
        return true;
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_tid{0};
    std::vector<double> m_delaysMs;
    std::thread m_thread;
};

// Notes when each watched widget paints a frame that shows the whole stream.
class FramesOfTotal : public QObject {
public:
    FramesOfTotal(Window &w, long long total) : m_w(w), m_total(total)
    {
        for (QWidget *widget : {w.form->memoRecv->viewport(), w.form->memoLog->viewport(),
                                static_cast<QWidget *>(w.form->lblRecvBytes)}) {
            widget->installEventFilter(this);
            m_painted[widget] = false;
        }
    }
    bool AllPainted() const
    {
        return std::all_of(m_painted.begin(), m_painted.end(), [](const auto &p) { return p.second; });
    }

protected:
    bool eventFilter(QObject *watched, QEvent *e) override
    {
        if (e->type() == QEvent::Paint && m_w.Bytes() >= m_total)
            m_painted[watched] = true;
        return false;
    }

private:
    Window &m_w;
    long long m_total;
    std::map<QObject *, bool> m_painted;
};

// How a window took a flood: the bytes it shows, when it first showed the
// whole stream and when every watched widget had painted a frame of it (zero
// when that never came).
struct FloodTaken {
    bool bConnected = false;
    long long bytes = 0;
    Clock::time_point atTotal{}, painted{};
};

// Connects the window to host:port and lets it take `total` bytes, pumping
// its events until the whole stream is painted and the session has ended, or
// a deadline far beyond the slowest pace seen.
inline FloodTaken TakeFlood(Window &w, int port, long long total, const QString &host = QStringLiteral("127.0.0.1"))
{
    FloodTaken taken;
    FramesOfTotal frames(w, total);
    taken.bConnected = w.Connect(port, host);
    if (!taken.bConnected)
        return taken;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60 + total / (20 * 1000 * 1000));
    while (Clock::now() < deadline) {
        Window::Pump();
        taken.bytes = w.Bytes();
        if (taken.bytes >= total && taken.atTotal == Clock::time_point{})
            taken.atTotal = Clock::now();
        if (taken.atTotal != Clock::time_point{} && taken.painted == Clock::time_point{} && frames.AllPainted())
            taken.painted = Clock::now();
        if (w.Ended() && taken.painted != Clock::time_point{})
            break;
    }
    return taken;
}

} // namespace bench
