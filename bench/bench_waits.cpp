// Does the window answer while a command waits on the network or works on a
// big file? A thread posts a timestamped event to the window thread every
// 10 ms; the time from posting to handling is the window's answer time.
//
// Network: the real main window (offscreen, shown) connects to a host that
// does not answer, looks a name up behind a name server that does not answer,
// and sends 64 MiB to a peer that reads slowly; the idle window is the
// reference. Before the waits ran the window's messages, the answer time of
// each was the whole command.
//
// Files: in fresh processes (offscreen, and under an X server of the
// benchmark's own when Xvfb is there), the window takes a 1 GiB capture from
// a loopback sender, saves it, turns it from hex to binary (2 GiB of hex text
// in, 1 GiB of characters out), and, in another process, loads a 1.5 GiB file
// as hex. Each command is timed from its click to its return and its progress
// dialog's first frame is noted; each is run again to be cancelled at that
// frame, by the dialog's Cancel button and by an Escape key event sent to the
// dialog, and its work's thread is watched until it has ended. cp of the
// saved file and `xxd -p` of the loaded one are the references, each in a
// fresh process of the same run.
//
//   bench_waits [--reps N] [--only network|files] [--no-x]    default: 3 runs of each
#include "children.h"
#include "flood_window.h"
#include "harness.h"
#include "loopback.h"
#include "stream.h"
#include "window_home.h"

#include "app/Application.h"
#include "controls/MemoView.h"
#include "main_window/formMain.h"
#include "platform/Dialogs.h"
#include "sockets/Winsock.h"
#include "text/ReceivedStore.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QKeyEvent>
#include <QProgressDialog>
#include <QPushButton>
#include <QTemporaryDir>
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
#include <memory>
#include <set>
#include <string>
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

int NetworkWaits(int argc, char **argv, int reps)
{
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

// ---- file work, in fresh processes ---------------------------------------

constexpr long long kCaptureSize = bench::kGiB;
constexpr long long kLoadSize = 3 * bench::kGiB / 2;
class DialogWatch : public QObject {
public:
    DialogWatch() { QCoreApplication::instance()->installEventFilter(this); }
    void Arm()
    {
        m_painted = {};
        m_dialog = nullptr;
    }
    Clock::time_point Painted() const { return m_painted; }
    QProgressDialog *Dialog() const { return m_dialog; }

protected:
    bool eventFilter(QObject *watched, QEvent *e) override
    {
        if (e->type() == QEvent::Paint && m_painted == Clock::time_point{} && watched->isWidgetType()) {
            QWidget *top = static_cast<QWidget *>(watched)->window();
            if (top->objectName() == QLatin1String("dlgLongWork")) {
                m_painted = Clock::now();
                m_dialog = qobject_cast<QProgressDialog *>(top);
            }
        }
        return false;
    }

private:
    Clock::time_point m_painted{};
    QProgressDialog *m_dialog = nullptr;
};

// One command clicked and timed to its return, the answer times meanwhile,
// when its dialog was first painted, and, when it was cancelled, how long it
// took to return after that.
struct CommandRun {
    double seconds = -1;
    double dialogMs = -1;  // -1: it ended before its dialog was painted
    double cancelMs = -1;  // -1: not cancelled
    // From the cancel until the work's thread had ended: later than cancelMs
    // when the command returned and left the work to end by itself.
    double workerMs = -1;
    bench::Spread answers;
    size_t probes = 0;
};

enum class CancelBy { None, Button, Escape };

// The threads this process started itself (named as the process is), not Qt's.
std::set<int> OwnThreads()
{
    std::set<int> tids;
    QFile self(QStringLiteral("/proc/self/comm"));
    const QByteArray own = self.open(QIODevice::ReadOnly) ? self.readAll() : QByteArray();
    for (const QString &tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(tid));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll() == own)
            tids.insert(tid.toInt());
    }
    return tids;
}

// Clicks the command; unless `by` is None, its long work is cancelled at its
// dialog's first frame, the earliest an operator could, by the dialog's
// Cancel button or by Escape pressed in it. Work that ends before its dialog
// is painted is not cancelled.
CommandRun RunCommand(QAbstractButton *command, Probe &probe, DialogWatch &watch, CancelBy by = CancelBy::None)
{
    CommandRun run;
    watch.Arm();
    Clock::time_point cancelled{};
    QTimer look;
    look.setInterval(1);
    QObject::connect(&look, &QTimer::timeout, [&] {
        QProgressDialog *dialog = watch.Dialog();
        if (by == CancelBy::None || cancelled != Clock::time_point{} || !dialog)
            return;
        cancelled = Clock::now();
        if (by == CancelBy::Escape) {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QCoreApplication::sendEvent(dialog, &press);
        } else if (QPushButton *cancel = dialog->findChild<QPushButton *>()) {
            cancel->click();
        }
    });
    look.start();
    const std::set<int> before = OwnThreads();
    const Clock::time_point start = Clock::now();
    try {
        command->click();
    } catch (const std::exception &error) {
        // A click of the operator's would show it in a box.
        std::fprintf(stderr, "the command threw: %.200s\n", error.what());
    }
    const Clock::time_point end = Clock::now();
    look.stop();
    run.seconds = bench::Seconds(end - start);
    if (watch.Painted() != Clock::time_point{})
        run.dialogMs = Ms(watch.Painted() - start);
    run.answers = Between(probe, start, end, &run.probes);
    if (cancelled != Clock::time_point{}) {
        run.cancelMs = Ms(end - cancelled);
        const auto leftRunning = [&before] {
            const std::set<int> now = OwnThreads();
            return std::any_of(now.begin(), now.end(), [&](int tid) { return !before.count(tid); });
        };
        const Clock::time_point limit = Clock::now() + std::chrono::seconds(30);
        while (leftRunning() && Clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        run.workerMs = std::max(run.cancelMs, Ms(Clock::now() - cancelled));
    }
    return run;
}

void PrintRun(const char *key, const CommandRun &run)
{
    std::printf(" %s_s=%.6f %s_dialog_ms=%.3f %s_median=%.4f %s_p99=%.4f %s_max=%.4f %s_probes=%zu", key, run.seconds,
                key, run.dialogMs, key, run.answers.median, key, run.answers.p99, key, run.answers.max, key,
                run.probes);
}

// A cancelled run: how long the command took to return after the cancel,
// and whether it left things as they were.
void PrintCancelled(const char *key, const char *way, const CommandRun &run, bool kept)
{
    std::printf(" %s_%s_ms=%.3f %s_%s_worker_ms=%.3f %s_%s_kept=%d", key, way, run.cancelMs, key, way, run.workerMs,
                key, way, run.cancelMs >= 0 && kept);
}

// Bytes [at, at + n) of the pane as characters equal the stream's from `from` on.
bool PaneHolds(MemoView *memo, long long at, long long n, long long from, bench::StreamKind kind)
{
    memo->SetSel(at, n);
    const QByteArray text = memo->SelText();
    memo->SetSel(0, 0);
    const auto &pattern = bench::Pattern(kind);
    if (text.size() != n)
        return false;
    for (long long i = 0; i < n; ++i)
        if (static_cast<unsigned char>(text[i]) != pattern[(from + i) % bench::kPeriod])
            return false;
    return true;
}

// The window takes a 1 GiB capture with no zero byte from the sender on
// `port`, then saves it (to savePath, then cp to copyPath), saves it twice
// more to be cancelled, turns it to binary twice to be cancelled, and once
// to the end.
int ChildCapture(int argc, char **argv, int port, const std::string &savePath, const std::string &copyPath)
{
    using namespace bench;
    constexpr StreamKind kind = StreamKind::NoZero;
    Window w(argc, argv);
    SetFileDialogHandler([&savePath](QObject *, const TFileDialog &) { return QString::fromStdString(savePath); });
    TfrmMain &form = *w.form;
    if (!w.Connect(port)) {
        std::fprintf(stderr, "waits: the window did not connect\n");
        return 2;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline && !(w.Bytes() >= kCaptureSize && w.Ended()))
        Window::Pump();
    if (form.memoRecv->Length() != 2 * kCaptureSize) {
        std::fprintf(stderr, "waits: the window took %lld bytes of %lld\n", w.Bytes(), kCaptureSize);
        return 2;
    }
    const std::string folder = form.memoRecv->Model().Store()->Folder().toStdString();

    Probe probe;
    DialogWatch watch;
    RunFor(200);
    Poster poster(probe);
    RunFor(200);

    // As in bench_capture: both read clean pages of the cache.
    SyncFolder(folder);
    const CommandRun save = RunCommand(form.sbtnSaveHexToBinFile, probe, watch);
    const long long saveDiff = FirstDifference(savePath.c_str(), kCaptureSize, kind);
    SyncFolder(folder);
    const double cpSeconds = RunProgram({"cp", savePath, copyPath});
    const bool copied = FileSize(copyPath) == kCaptureSize;
    ::unlink(copyPath.c_str());
    // Cancelled, a save leaves its file empty.
    const CommandRun saveButton = RunCommand(form.sbtnSaveHexToBinFile, probe, watch, CancelBy::Button);
    const bool saveButtonEmpty = FileSize(savePath) == 0;
    const CommandRun saveEscape = RunCommand(form.sbtnSaveHexToBinFile, probe, watch, CancelBy::Escape);
    const bool saveEscapeEmpty = FileSize(savePath) == 0;
    ::unlink(savePath.c_str());

    // Cancelled, the pane keeps its hex. A run that ended before it could be
    // cancelled has converted the pane, and is the one run to the end.
    const auto hexKept = [&] {
        return form.memoRecv->Length() == 2 * kCaptureSize && MatchingSamples(form.memoRecv, kCaptureSize, 8, kind) == 8;
    };
    CommandRun hexButton, hexEscape, hex;
    bool hexButtonKept = false, hexEscapeKept = false;
    hexButton = RunCommand(form.sbtnRecvHexToBin, probe, watch, CancelBy::Button);
    hexButtonKept = hexKept();
    if (hexButton.cancelMs < 0)
        hex = hexButton;
    if (hexButtonKept) {
        hexEscape = RunCommand(form.sbtnRecvHexToBin, probe, watch, CancelBy::Escape);
        hexEscapeKept = hexKept();
        if (hexEscape.cancelMs < 0)
            hex = hexEscape;
    }
    if (hexButtonKept && hexEscapeKept)
        hex = RunCommand(form.sbtnRecvHexToBin, probe, watch);
    // At its end the pane holds the stream's bytes as characters.
    bool hexOk = form.memoRecv->Length() == kCaptureSize;
    for (long long at : {0LL, kCaptureSize / 3, kCaptureSize - 4096})
        hexOk = hexOk && PaneHolds(form.memoRecv, at, 4096, at, kind);

    std::printf("RESULT cp_s=%.6f copied=%d save_diff=%lld hex_ok=%d", cpSeconds, copied, saveDiff, hexOk);
    PrintRun("save", save);
    PrintCancelled("save", "button", saveButton, saveButtonEmpty);
    PrintCancelled("save", "escape", saveEscape, saveEscapeEmpty);
    PrintRun("hex", hex);
    PrintCancelled("hex", "button", hexButton, hexButtonKept);
    PrintCancelled("hex", "escape", hexEscape, hexEscapeKept);
    std::printf("\n");
    std::fflush(stdout);
    return 0;
}

// A fresh window loads `path` into the send buffer as hex, then twice more to
// be cancelled.
int ChildLoad(int argc, char **argv, const std::string &path)
{
    using namespace bench;
    Window w(argc, argv);
    SetFileDialogHandler([&path](QObject *, const TFileDialog &) { return QString::fromStdString(path); });
    TfrmMain &form = *w.form;
    form.chkLoadAndConvertHex->setChecked(true);
    Probe probe;
    DialogWatch watch;
    RunFor(200);
    Poster poster(probe);
    RunFor(200);

    const CommandRun load = RunCommand(form.sbtnLoadBinToHex, probe, watch);
    const qint64 length = form.memoSend->Length();
    bool loadOk = length == 2 * kLoadSize;
    for (long long at : {0LL, kLoadSize / 3, kLoadSize - 64})
        loadOk = loadOk && HexMatches(form.memoSend, at, 64);
    form.memoSend->SetSel(0, 0);
    const CommandRun button = RunCommand(form.sbtnLoadBinToHex, probe, watch, CancelBy::Button);
    const bool buttonKept = form.memoSend->Length() == length;
    const CommandRun escape = RunCommand(form.sbtnLoadBinToHex, probe, watch, CancelBy::Escape);
    const bool escapeKept = form.memoSend->Length() == length;
    std::printf("RESULT load_ok=%d", loadOk);
    PrintCancelled("load", "button", button, buttonKept);
    PrintCancelled("load", "escape", escape, escapeKept);
    PrintRun("load", load);
    std::printf("\n");
    std::fflush(stdout);
    return 0;
}

// One command's figures over the runs of one platform.
struct CommandFigures {
    bench::Figures seconds, reference, ratio, median, p99, max, dialogMs, buttonMs, escapeMs, workerMs;
    int runs = 0, beforeDialog = 0, uncancelled = 0, answered = 0, dialogInTime = 0, cancelInTime = 0, kept = 0, right = 0,
        leftRunning = 0;

    void Add(bench::Result &r, const std::string &key, double referenceSeconds)
    {
        ++runs;
        seconds.Add(r[key + "_s"]);
        if (referenceSeconds > 0) {
            reference.Add(referenceSeconds);
            ratio.Add(r[key + "_s"] / referenceSeconds);
        }
        median.Add(r[key + "_median"]);
        p99.Add(r[key + "_p99"]);
        max.Add(r[key + "_max"]);
        answered += r[key + "_p99"] < 50 && r[key + "_max"] < 200;
        if (r[key + "_dialog_ms"] >= 0) {
            dialogMs.Add(r[key + "_dialog_ms"]);
            dialogInTime += r[key + "_dialog_ms"] <= 600;
        } else {
            ++beforeDialog;
        }
        for (const char *way : {"_button", "_escape"}) {
            const double ms = r[key + way + "_ms"];
            if (ms < 0) {
                ++uncancelled;
                continue;
            }
            (way[1] == 'b' ? buttonMs : escapeMs).Add(ms);
            cancelInTime += ms <= 250;
            kept += int(r[key + way + "_kept"]);
            const double worker = r[key + way + "_worker_ms"];
            workerMs.Add(worker);
            leftRunning += worker > ms + 1;
        }
    }
    void Print(const char *what, const char *reference, const char *keptWhat, const char *rightWhat) const
    {
        std::printf("  %s\n", what);
        std::printf("    %s s from the click to its return", seconds.Text("%.3f").c_str());
        if (reference)
            std::printf("; %s %s s: ratio %s (goal <= 1.5)", reference, this->reference.Text("%.3f").c_str(),
                        ratio.Text().c_str());
        std::printf("; %s %d of %d\n", rightWhat, right, runs);
        std::printf("    answer time: median %s ms, p99 %s ms (goal < 50), worst %s ms (goal < 200); both goals met "
                    "in %d of %d runs\n",
                    median.Text().c_str(), p99.Text().c_str(), max.Text().c_str(), answered, runs);
        std::printf("    progress dialog first painted %s ms after the click (goal <= 600), in time in %d of %d runs",
                    dialogMs.Text("%.0f").c_str(), dialogInTime, runs);
        if (beforeDialog)
            std::printf("; %d runs ended before it was painted", beforeDialog);
        std::printf("\n    cancelled at that first frame: by its Cancel button %s ms, by Escape %s ms, until the "
                    "command returned (goal <= 250); in time %d of %d; %s %d of %d",
                    buttonMs.Text("%.1f").c_str(), escapeMs.Text("%.1f").c_str(), cancelInTime,
                    2 * runs - uncancelled, keptWhat, kept, 2 * runs - uncancelled);
        if (uncancelled)
            std::printf(" (%d runs ended before there was a dialog to cancel)", uncancelled);
        std::printf("\n    the work's own thread ended %s ms after the cancel; the command returned before it had "
                    "ended (and left it to end by itself) in %d of %d\n",
                    workerMs.Text("%.1f").c_str(), leftRunning, 2 * runs - uncancelled);
    }
};

// Writes `size` bytes of the stream to a file.
bool WriteStream(const std::string &path, long long size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const char *data = reinterpret_cast<const char *>(bench::Pattern().data());
    long long done = 0;
    while (fd >= 0 && done < size) {
        const ssize_t n = ::write(fd, data + done % bench::kPeriod, size_t(std::min(bench::kBlock, size - done)));
        if (n <= 0)
            break;
        done += n;
    }
    if (fd >= 0)
        ::close(fd);
    return done == size;
}

int FileWaits(int reps, bool useX)
{
    using namespace bench;
    const std::string self = SelfPath();
    const QString storeFolder = ReceivedStore::DefaultFolder();
    QDir().mkpath(storeFolder);
    const std::string folder = storeFolder.toStdString();
    const std::string base = folder + "/bench-waits-" + std::to_string(::getpid());
    const std::string savePath = base + ".saved", copyPath = base + ".copy", loadPath = base + ".load";
    QTemporaryDir runtime;
    const std::string runtimeDir = "XDG_RUNTIME_DIR=" + runtime.path().toStdString();

    const std::unique_ptr<XServer> x = StartXServer(useX);
    struct Platform {
        std::string name;
        std::vector<std::string> env;
        CommandFigures save, hex, load;
    };
    std::vector<Platform> platforms;
    for (const QtPlatform &p : QtPlatforms(x.get(), {runtimeDir}))
        platforms.push_back({p.name, p.env, {}, {}, {}});

    if (!WriteStream(loadPath, kLoadSize)) {
        std::printf("the %lld-byte file to load could not be written in %s\n", kLoadSize, folder.c_str());
        ::unlink(loadPath.c_str());
        return 1;
    }
    std::printf("\nfile work: each window run a fresh process; median (min-max) of %d runs; files in %s, its file "
                "system synced before each run and each reference;\nload average %.2f at the start, 2 CPUs shared\n",
                reps, folder.c_str(), LoadAverage());
    int failures = 0;
    for (int rep = 0; rep < reps; ++rep) {
        for (Platform &p : platforms) {
            std::printf("run %d of %d, %s, load average %.2f\n", rep + 1, reps, p.name.c_str(), LoadAverage());
            std::fflush(stdout);
            SyncFolder(folder);
            {
                Sender sender(kCaptureSize, StreamKind::NoZero);
                Result r = RunChild(self, {"--child-capture", std::to_string(sender.Port()), savePath, copyPath}, p.env);
                ::unlink(savePath.c_str());
                ::unlink(copyPath.c_str());
                if (r.empty()) {
                    ++failures;
                } else {
                    p.save.Add(r, "save", r["copied"] ? r["cp_s"] : -1);
                    p.save.right += r["save_diff"] < 0;
                    p.hex.Add(r, "hex", -1);
                    p.hex.right += int(r["hex_ok"]);
                }
            }
            // Both read the file from the page cache, clean: it was written and synced before.
            SyncFolder(folder);
            const double xxd = RunProgram({"xxd", "-p", loadPath});
            SyncFolder(folder);
            Result r = RunChild(self, {"--child-load", loadPath}, p.env);
            if (r.empty()) {
                ++failures;
                continue;
            }
            p.load.Add(r, "load", xxd);
            p.load.right += int(r["load_ok"]);
        }
    }
    ::unlink(loadPath.c_str());
    for (const Platform &p : platforms) {
        std::printf("\nfile work, %s\n", p.name.c_str());
        p.save.Print("Save Hex to Binary File of a 1 GiB capture (received as it came: the store's bytes written out)",
                     "cp of the saved file", "the file left empty", "the saved file byte-exact");
        p.hex.Print("Hex To Binary of the same 1 GiB capture (2 GiB of hex text in the pane; 1 GiB of characters out, "
                    "the stream has no zero byte)",
                    nullptr, "the pane's hex unchanged", "the pane's characters right");
        p.load.Print("Load Binary File of 1.5 GiB as hex (3 GiB of hex text into the send buffer)",
                     "xxd -p of the same file to /dev/null", "the send buffer unchanged", "the hex right");
        for (const CommandFigures *c : {&p.save, &p.hex, &p.load})
            failures += (c->runs - c->right) + (c->runs - c->answered);
    }
    return failures ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc >= 5 && std::strcmp(argv[1], "--child-capture") == 0)
        return ChildCapture(argc, argv, std::atoi(argv[2]), argv[3], argv[4]);
    if (argc >= 3 && std::strcmp(argv[1], "--child-load") == 0)
        return ChildLoad(argc, argv, argv[2]);
    int reps = 3;
    std::string only;
    bool useX = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc)
            reps = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            only = argv[++i];
        else if (std::strcmp(argv[i], "--no-x") == 0)
            useX = false;
        else {
            std::fprintf(stderr, "usage: %s [--reps N] [--only network|files] [--no-x]\n", argv[0]);
            return 2;
        }
    }
    int argc1 = 1;
    int result = 0;
    if (only != "files")
        result |= NetworkWaits(argc1, argv, reps);
    if (only != "network")
        result |= FileWaits(reps, useX);
    return result;
}
