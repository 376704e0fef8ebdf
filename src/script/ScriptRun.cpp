#include "script/ScriptRun.h"

#include "base/Exception.h"
#include "network/SessionLog.h"
#include "network/classSocketRecv.h"
#include "platform/QtBlockingWait.h"
#include "sockets/Winsock.h"
#include "script/ScriptOptions.h"
#include "script/ScriptOutput.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {
// Set by the signal handler; a write that SIGINT or the time-out interrupts
// gives up once one of them is set.
std::atomic<bool> g_bInterrupted{false};
std::atomic<bool> g_bTimedOut{false};
std::atomic<bool> g_bGiveUp{false};
int g_signalPipe[2] = {-1, -1};

// Installed without SA_RESTART, so that a read or a write that waits for
// ever (a FIFO, a reader that stopped) returns and the run can end.
void OnSignal(int signal)
{
    const int saved = errno;
    (signal == SIGINT ? g_bInterrupted : g_bTimedOut) = true;
    g_bGiveUp = true;
    const char c = char(signal);
    if (::write(g_signalPipe[1], &c, 1) < 0) {
        // The flags are set all the same.
    }
    errno = saved;
}

void InstallSignals()
{
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        g_signalPipe[0] = g_signalPipe[1] = -1;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGALRM, &action, nullptr);
    // A reader that went away is an error of the write, not the end of the process.
    ::signal(SIGPIPE, SIG_IGN);
}

// The whole run is bounded by a timer signal, so that it also ends a
// write to a reader that stopped reading. It comes again every tenth of a
// second after the bound: a write that the first one cut short returns what
// it wrote, and the next one, or the last flush, would wait for ever.
void ArmTimeout(int ms)
{
    itimerval bound{};
    bound.it_value.tv_sec = ms / 1000;
    bound.it_value.tv_usec = (ms % 1000) * 1000;
    bound.it_interval.tv_usec = 100 * 1000;
    ::setitimer(ITIMER_REAL, &bound, nullptr);
}

// A descriptor opened here is closed on every way out; standard input is
// only borrowed.
struct FileGuard {
    int fd = -1;
    bool owned = false;
    FileGuard() = default;
    FileGuard(const FileGuard &) = delete;
    FileGuard &operator=(const FileGuard &) = delete;
    ~FileGuard()
    {
        if (owned && fd >= 0)
            ::close(fd);
    }
};

struct SendFile {
    QByteArray path;
    FileGuard file;
    off_t start = -1;   // where each round reads from; -1: only once
    bool regular = false;
};

class ScriptRun {
public:
    explicit ScriptRun(ScriptOptions options)
        : m_options(std::move(options)), m_out(1, &g_bGiveUp), m_log(2, &g_bGiveUp),
          m_received(m_out, m_options.output)
    {
    }
    int Exec();

private:
    enum class End { None, Interrupted, TimedOut, Quiet, Expected, Closed, Failed, Output };

    bool OpenFiles();
    bool Connect();
    void SendRounds();
    bool SendOne(const SendItem &item, SendFile *pFile);
    bool SendStream(SendFile &file);
    void Listen();
    void Teardown();
    int ExitCode() const;

    void OnReceived(const char *pData, int32_t iLen);
    void OnSignals();
    // The first reason to end is kept; SIGINT and a failure win over the rest.
    void Stop(End why);
    void OutputFailed();
    bool Stopped() const { return m_end != End::None; }
    // Runs the event loop until Stop, or for ms milliseconds (-1: no bound).
    void Await(int ms);
    void Log(const QByteArray &line);
    void FileError(const QByteArray &what, int iErrno, const char *timedOut = "not written before the time-out");
    void ScheduleFlush();

    ScriptOptions m_options;
    Sink m_out;
    Sink m_log;
    FileGuard m_save;
    ReceivedWriter m_received;
    std::vector<std::unique_ptr<SendFile>> m_files;
    std::unique_ptr<char[]> m_slice;

    QElapsedTimer m_clock;
    std::unique_ptr<QSocketNotifier> m_signals;
    QTimer m_flush;
    QTimer m_quiet;
    QEventLoop *m_pLoop = nullptr;

    int32_t m_socket = -1;
    std::unique_ptr<thrSocketRecv> m_pRecvThread;
    End m_end = End::None;
    bool m_bSendsDone = false;
    bool m_bSending = false;
    bool m_bPeerClosed = false;
    bool m_bFinishing = false;
    bool m_bExpectMet = false;
    bool m_bFileFailed = false;
    QByteArray m_expectTail;
};

constexpr size_t kSliceBytes = size_t(128) << 10;
// What arrives is written once the sink is full, or this long after the
// first byte that waits: a flood is written in large pieces, a reply at once
// to the eye.
constexpr int kFlushAfterMs = 2;

int ScriptRun::Exec()
{
    InstallSignals();
    m_signals = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(m_signals.get(), &QSocketNotifier::activated, m_signals.get(), [this] { OnSignals(); });
    m_flush.setSingleShot(true);
    m_flush.setTimerType(Qt::PreciseTimer);
    m_flush.setInterval(kFlushAfterMs);
    QObject::connect(&m_flush, &QTimer::timeout, [this] {
        if (!m_out.Flush())
            OutputFailed();
        m_log.Flush();
    });
    m_quiet.setSingleShot(true);
    QObject::connect(&m_quiet, &QTimer::timeout, [this] { Stop(End::Quiet); });

    // Armed before the files open: a FIFO waits in open() for its other end.
    if (m_options.timeoutMs > 0)
        ArmTimeout(m_options.timeoutMs);
    if (!OpenFiles())
        return g_bInterrupted ? kExitInterrupted : m_bFileFailed ? kExitFile : kExitUsage;
    WSADATA data;
    WSAStartup(MAKEWORD(1, 1), &data);
    m_clock.start();
    if (!Connect()) {
        m_log.Flush();
        WSACleanup();
        return g_bInterrupted ? kExitInterrupted : kExitNoConnect;
    }
    SendRounds();
    if (!Stopped())
        Listen();
    Teardown();
    WSACleanup();
    return ExitCode();
}

bool ScriptRun::OpenFiles()
{
    if (!m_options.savePath.isEmpty()) {
        // Emptied only once it is known not to be a file to send.
        m_save.fd = ::open(m_options.savePath.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        m_save.owned = true;
        if (m_save.fd < 0) {
            FileError(m_options.savePath, errno, "not opened before the time-out");
            return false;
        }
        m_out.SetDescriptor(m_save.fd);
    }
    for (const SendItem &item : m_options.items) {
        if (item.kind != SendKind::File)
            continue;
        auto file = std::make_unique<SendFile>();
        file->path = item.bytes;
        if (item.bytes == "-") {
            file->file.fd = 0;
        } else {
            // A FIFO waits here for its writer; SIGINT ends the wait.
            file->file.fd = ::open(item.bytes.constData(), O_RDONLY | O_CLOEXEC);
            file->file.owned = true;
        }
        struct stat st {};
        if (file->file.fd < 0 || ::fstat(file->file.fd, &st) != 0) {
            FileError(item.bytes, errno, "not opened before the time-out");
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            FileError(item.bytes, EISDIR);
            return false;
        }
        file->regular = S_ISREG(st.st_mode);
        file->start = file->regular ? ::lseek(file->file.fd, 0, SEEK_CUR) : -1;
        if (m_options.everyMs > 0 && file->start < 0) {
            std::fprintf(stderr, "wirevane: %s cannot be read again from its start for each round of --every.\n",
                         item.bytes.constData());
            return false;
        }
        m_files.push_back(std::move(file));
    }
    if (m_save.fd >= 0) {
        struct stat saved {};
        if (::fstat(m_save.fd, &saved) != 0) {
            FileError(m_options.savePath, errno);
            return false;
        }
        if (S_ISREG(saved.st_mode)) {
            for (const auto &file : m_files) {
                struct stat sent {};
                if (::fstat(file->file.fd, &sent) == 0 && sent.st_dev == saved.st_dev && sent.st_ino == saved.st_ino) {
                    std::fprintf(stderr, "wirevane: %s is also a file to send; what comes back would overwrite it.\n",
                                 m_options.savePath.constData());
                    return false;
                }
            }
            if (::ftruncate(m_save.fd, 0) != 0) {
                FileError(m_options.savePath, errno);
                return false;
            }
        }
    }
    if (!m_files.empty())
        m_slice.reset(new char[kSliceBytes]);
    return true;
}

bool ScriptRun::Connect()
{
    try {
        m_socket = ConnectToHost(m_options.host.constData(), m_options.port, false);
    } catch (const EAbort &error) {
        // The connector's own words; a cancel by the time-out reads as what it is.
        if (g_bTimedOut && !g_bInterrupted)
            Log(LogInternalError("ConnectToHost()", WSAETIMEDOUT));
        else
            Log(QByteArray("Internal error: ") + error.what());
        return false;
    }
    Log(LogConnected());
    m_pRecvThread = std::make_unique<thrSocketRecv>(true);
    m_pRecvThread->SetSocketAndCallback(m_socket, [this](const char *pData, int32_t iLen) { OnReceived(pData, iLen); });
    // The signals go to this thread, whose writes they are to interrupt.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGALRM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    m_pRecvThread->Resume();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return true;
}

void ScriptRun::SendRounds()
{
    for (qint64 round = 0;; ++round) {
        if (round > 0) {
            if (m_options.everyMs == 0 || (m_options.count > 0 && round >= m_options.count))
                break;
            Await(m_options.everyMs);
        }
        const bool bLastRound = m_options.everyMs == 0 || (m_options.count > 0 && round + 1 >= m_options.count);
        size_t fileIndex = 0;
        for (qsizetype i = 0; i < m_options.items.size(); ++i) {
            if (Stopped())
                return;
            const SendItem &item = m_options.items[i];
            SendFile *pFile = item.kind == SendKind::File ? m_files[fileIndex++].get() : nullptr;
            m_bSending = true;
            const bool bSent = SendOne(item, pFile);
            m_bSending = false;
            if (!bSent)
                return;
            // The peer closed while this went out: the end asked for when
            // nothing was left to send (or, with --until-close, nothing left
            // of the round); otherwise the connection was lost too soon.
            if (m_bPeerClosed && !Stopped()) {
                const bool bLastItem = i + 1 == m_options.items.size();
                Stop(bLastItem && (bLastRound || m_options.untilClose) ? End::Closed : End::Failed);
            }
        }
        if (Stopped())
            return;
    }
    m_bSendsDone = true;
}

bool ScriptRun::SendOne(const SendItem &item, SendFile *pFile)
{
    if (pFile)
        return SendStream(*pFile);
    // A send of no bytes would fail as the window's does; here it is an
    // empty item of the list, and nothing goes out.
    if (item.bytes.isEmpty()) {
        Log(LogSent(0));
        return true;
    }
    const qint64 sent = SendAll(m_socket, item.bytes.constData(), item.bytes.size());
    if (sent >= 1) {
        Log(LogSent(sent));
        return true;
    }
    const int iError = WSAGetLastError();
    if (!g_bInterrupted) {
        Log(g_bTimedOut && iError == WSAEINTR ? LogInternalError("send()", WSAETIMEDOUT) : LogInternalError("send()", iError));
        Stop(End::Failed);
    }
    return false;
}

bool ScriptRun::SendStream(SendFile &file)
{
    if (file.start >= 0 && ::lseek(file.file.fd, file.start, SEEK_SET) < 0) {
        FileError(file.path, errno);
        return false;
    }
    qint64 total = 0;
    for (;;) {
        // A pipe or a terminal may stay open for ever: with --until-close the
        // peer's close ends what it sends.
        const auto closedAsAsked = [&] { return !file.regular && m_bPeerClosed && m_options.untilClose; };
        if (closedAsAsked())
            break;
        if (!file.regular) {
            // A pipe or a terminal: replies are written out while it is quiet.
            QSocketNotifier readable(file.file.fd, QSocketNotifier::Read);
            QEventLoop loop;
            QObject::connect(&readable, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
            m_pLoop = &loop;
            if (!Stopped())
                loop.exec();
            m_pLoop = nullptr;
        }
        if (Stopped()) {
            // The time-out cut the file short: its send failed.
            if (m_end == End::TimedOut) {
                Log(LogInternalError("send()", WSAETIMEDOUT));
                Stop(End::Failed);
            }
            return false;
        }
        if (closedAsAsked())
            break;
        const ssize_t n = ::read(file.file.fd, m_slice.get(), kSliceBytes);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            FileError(file.path, errno);
            return false;
        }
        const qint64 sent = SendAll(m_socket, m_slice.get(), n);
        if (sent < 1) {
            const int iError = WSAGetLastError();
            if (!g_bInterrupted) {
                Log(g_bTimedOut && iError == WSAEINTR ? LogInternalError("send()", WSAETIMEDOUT)
                                                      : LogInternalError("send()", iError));
                Stop(End::Failed);
            }
            return false;
        }
        total += sent;
        // Replies, signals and the time-out are seen between slices too.
        QCoreApplication::processEvents();
    }
    Log(LogSent(total));
    return true;
}

void ScriptRun::Listen()
{
    m_bSendsDone = true;
    const int quietMs = m_options.untilClose && !m_options.waitGiven ? -1 : m_options.waitMs;
    if (quietMs == 0)
        return;
    if (quietMs > 0) {
        m_quiet.setInterval(quietMs);
        m_quiet.start();
    }
    Await(-1);
    m_quiet.stop();
}

void ScriptRun::Await(int ms)
{
    if (Stopped())
        return;
    QEventLoop loop;
    QTimer bound;
    if (ms >= 0) {
        bound.setSingleShot(true);
        QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
        bound.start(ms);
    }
    m_pLoop = &loop;
    loop.exec();
    m_pLoop = nullptr;
}

void ScriptRun::Stop(End why)
{
    if (m_end == End::None || why == End::Interrupted ||
        (m_end != End::Interrupted && (why == End::Failed || why == End::Output)))
        m_end = why;
    if (m_pLoop)
        m_pLoop->quit();
}

void ScriptRun::OnSignals()
{
    char drained[16];
    while (::read(g_signalPipe[0], drained, sizeof drained) > 0) {
    }
    // A lookup, a connect or a send that waits ends as cancelled.
    if (WSAIsBlocking())
        WSACancelBlockingCall();
    if (g_bInterrupted)
        Stop(End::Interrupted);
    else if (g_bTimedOut)
        Stop(End::TimedOut);
}

void ScriptRun::OnReceived(const char *pData, int32_t iLen)
{
    if (m_bFinishing || Stopped())
        return;
    if (iLen <= 0) {
        Log(LogConnectionEnd(iLen));
        // A close is the end asked for once the sends are done, or between
        // rounds with --until-close; a failed read, or a close while sends
        // are still to go, is a lost connection. A close while a send goes
        // on is judged once that send is done.
        m_bPeerClosed = iLen == 0;
        if (iLen == 0 && m_bSending) {
            // A wait for standard input ends here with --until-close.
            if (m_options.untilClose && m_pLoop)
                m_pLoop->quit();
            return;
        }
        const bool bAsked = iLen == 0 && (m_bSendsDone || m_options.untilClose);
        Stop(bAsked ? End::Closed : End::Failed);
        return;
    }
    if (!m_options.quiet)
        Log(LogRecv(iLen));
    if (!m_received.Write(pData, size_t(iLen))) {
        OutputFailed();
        return;
    }
    ScheduleFlush();
    if (m_quiet.isActive())
        m_quiet.start();
    if (m_options.expect) {
        const QByteArray &expect = *m_options.expect;
        const QByteArrayView chunk(pData, iLen);
        const qsizetype keep = expect.size() - 1;
        // The bytes may straddle chunks: the end of the last ones is kept.
        QByteArray edge = m_expectTail;
        edge.append(chunk.first(std::min<qsizetype>(iLen, keep)));
        if (edge.contains(expect) || chunk.contains(expect)) {
            m_bExpectMet = true;
            Stop(End::Expected);
            return;
        }
        edge = m_expectTail;
        edge.append(chunk.last(std::min<qsizetype>(iLen, keep)));
        m_expectTail = edge.right(keep);
    }
}

void ScriptRun::Teardown()
{
    m_bFinishing = true;
    if (m_pRecvThread) {
        m_pRecvThread->Terminate();
        m_pRecvThread.reset();
    }
    if (m_socket > 0)
        closesocket(std::exchange(m_socket, -1));
    m_flush.stop();
    if (!m_received.Finish())
        OutputFailed();
    m_log.Flush();
}

int ScriptRun::ExitCode() const
{
    if (g_bInterrupted)
        return kExitInterrupted;
    if (m_end == End::Output || m_bFileFailed)
        return kExitFile;
    if (m_end == End::Failed)
        return kExitConnectionLost;
    if (m_options.expect && !m_bExpectMet)
        return kExitNotExpected;
    return kExitOk;
}

void ScriptRun::Log(const QByteArray &line)
{
    if (m_options.quiet)
        return;
    if (m_options.timestamps) {
        char stamp[32];
        const double ms = m_clock.isValid() ? double(m_clock.nsecsElapsed()) / 1e6 : 0.0;
        m_log.Put(stamp, size_t(std::snprintf(stamp, sizeof stamp, "%.3f ", ms)));
    }
    m_log.Put(line.constData(), size_t(line.size()));
    m_log.Put("\n", 1);
    ScheduleFlush();
}

void ScriptRun::OutputFailed()
{
    if (m_end != End::Output && !g_bInterrupted)
        FileError(m_options.savePath.isEmpty() ? QByteArray("standard output") : m_options.savePath, m_out.Error());
    Stop(End::Output);
}

void ScriptRun::FileError(const QByteArray &what, int iErrno, const char *timedOut)
{
    m_bFileFailed = true;
    if (iErrno == EINTR && g_bInterrupted)
        return;
    m_log.Flush();
    std::fprintf(stderr, "wirevane: %s: %s\n", what.constData(),
                 iErrno == EINTR && g_bTimedOut ? timedOut : std::strerror(iErrno));
}

void ScriptRun::ScheduleFlush()
{
    if (!m_flush.isActive())
        m_flush.start();
}
}

int RunScriptMode(int argc, char **argv)
{
    QList<QByteArray> arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QByteArray(argv[i]);
    QByteArray error;
    std::optional<ScriptOptions> options = ParseScriptArguments(arguments, &error);
    if (!options) {
        std::fprintf(stderr, "wirevane: %s\nTry 'wirevane --help' for more information.\n", error.constData());
        return kExitUsage;
    }
    // Qt's own dispatcher wakes for a received chunk with fewer system calls.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication application(argc, argv);
    // Replies, Ctrl+C and the time-out are seen while a connect or a send waits.
    const QtBlockingWaitScope wait;
    ScriptRun run(std::move(*options));
    return run.Exec();
}
