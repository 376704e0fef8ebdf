#include "script/ScriptRun.h"

#include "base/Exception.h"
#include "network/SessionLog.h"
#include "network/classSocketRecv.h"
#include "platform/Winsock.h"
#include "script/ScriptOptions.h"
#include "script/SaveFile.h"
#include "script/ScriptOutput.h"
#include "script/ScriptSignals.h"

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
#include <unistd.h>
#include <utility>
#include <vector>

namespace {
namespace sig = script_signals;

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
        : m_options(std::move(options)), m_out(1, sig::GiveUp()), m_log(2, sig::GiveUp()),
          m_received(m_out, m_options.output)
    {
    }
    int Exec();

private:
    enum class End { None, Interrupted, TimedOut, Quiet, Expected, Closed, Failed, Output };

    bool OpenFiles();
    bool OpenSave();
    bool CheckOutputIsNotSent();
    bool Connect();
    void SendRounds();
    bool SendOne(const SendItem &item, SendFile *pFile);
    bool SendStream(SendFile &file);
    bool SendFailed();
    void Listen();
    void Teardown();
    int ExitCode() const;

    void OnReceived(const char *pData, int32_t iLen);
    void OnSignals();
    // The first reason to end is kept; a stop signal and a failure win over
    // the rest. A send or a wait in progress ends at once.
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
    SaveFile m_save;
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
    qint64 m_rounds = 0;
    QByteArray m_expectTail;
};

constexpr size_t kSliceBytes = size_t(128) << 10;
// What arrives is written once the sink is full, or this long after the
// first byte that waits: a flood is written in large pieces, a reply at once
// to the eye.
constexpr int kFlushAfterMs = 2;

QByteArray Shown(const QByteArray &path) { return path == "-" ? QByteArray("standard input") : path; }

// A descriptor that no read (or, for output, no write) can succeed on: a
// closed standard descriptor's stand-in, or one opened the wrong way.
bool Unusable(int fd, bool bWrite)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_PATH))
        return true;
    return (flags & O_ACCMODE) == (bWrite ? O_RDONLY : O_WRONLY);
}

bool SameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int ScriptRun::Exec()
{
    sig::Install();
    m_signals = std::make_unique<QSocketNotifier>(sig::Pipe(), QSocketNotifier::Read);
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
        sig::ArmTimeout(m_options.timeoutMs);
    if (!OpenFiles())
        return sig::Stopped() ? 128 + sig::Stopped() : m_bFileFailed ? kExitFile : kExitUsage;
    WSADATA data;
    WSAStartup(MAKEWORD(1, 1), &data);
    m_clock.start();
    if (!Connect()) {
        m_log.Flush();
        WSACleanup();
        return sig::Stopped() ? 128 + sig::Stopped() : kExitNoConnect;
    }
    if (const int error = m_save.Connected())
        FileError(m_options.savePath, error);
    SendRounds();
    if (!Stopped())
        Listen();
    Teardown();
    WSACleanup();
    return ExitCode();
}

bool ScriptRun::OpenSave()
{
    if (m_options.savePath.isEmpty())
        return true;
    const int error = m_save.Open(m_options.savePath.toStdString());
    if (error != 0) {
        FileError(m_options.savePath, error, "not opened before the time-out");
        return false;
    }
    m_out.SetDescriptor(m_save.Fd());
    if (const struct stat *existing = m_save.Existing()) {
        for (const auto &file : m_files) {
            struct stat sent {};
            if (::fstat(file->file.fd, &sent) == 0 && SameFile(sent, *existing)) {
                std::fprintf(stderr, "wirevane: %s is also a file to send; what comes back would overwrite it.\n",
                             m_options.savePath.constData());
                return false;
            }
        }
    }
    return true;
}

// Standard output that is a file being sent would have what comes back read
// again and sent again, for ever, as `cat f >> f` would.
bool ScriptRun::CheckOutputIsNotSent()
{
    struct stat out {};
    if (m_out.Descriptor() != 1 || ::fstat(1, &out) != 0 || !S_ISREG(out.st_mode))
        return true;
    for (const auto &file : m_files) {
        struct stat sent {};
        if (::fstat(file->file.fd, &sent) == 0 && SameFile(sent, out)) {
            std::fprintf(stderr, "wirevane: %s: input file is output file\n", Shown(file->path).constData());
            return false;
        }
    }
    return true;
}

bool ScriptRun::OpenFiles()
{
    for (const SendItem &item : m_options.items) {
        if (item.kind != SendKind::File)
            continue;
        auto file = std::make_unique<SendFile>();
        file->path = item.bytes;
        if (item.bytes == "-") {
            file->file.fd = 0;
            if (Unusable(0, false)) {
                FileError(Shown(item.bytes), EBADF);
                return false;
            }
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
                         Shown(item.bytes).constData());
            return false;
        }
        m_files.push_back(std::move(file));
    }
    if (!OpenSave() || !CheckOutputIsNotSent())
        return false;
    if (m_out.Descriptor() == 1 && Unusable(1, true)) {
        FileError("standard output", EBADF);
        return false;
    }
    struct stat out {}, err {};
    if (::fstat(m_out.Descriptor(), &out) == 0 && ::fstat(2, &err) == 0 && SameFile(out, err))
        Sink::Interleave(m_out, m_log);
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
        if (sig::TimedOut() && !sig::Stopped())
            Log(LogInternalError("ConnectToHost()", WSAETIMEDOUT));
        else
            Log(QByteArray("Internal error: ") + error.what());
        return false;
    }
    Log(LogConnected());
    m_pRecvThread = std::make_unique<thrSocketRecv>(true);
    m_pRecvThread->SetSocketAndCallback(m_socket, [this](const char *pData, int32_t iLen) { OnReceived(pData, iLen); });
    // The signals go to this thread, whose writes they are to interrupt.
    const sigset_t blocked = sig::Set();
    sigset_t previous;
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
        size_t fileIndex = 0;
        for (qsizetype i = 0; i < m_options.items.size() && !Stopped(); ++i) {
            const SendItem &item = m_options.items[i];
            SendFile *pFile = item.kind == SendKind::File ? m_files[fileIndex++].get() : nullptr;
            m_bSending = true;
            const bool bSent = SendOne(item, pFile);
            m_bSending = false;
            if (!bSent)
                break;
        }
        if (Stopped())
            break;
        ++m_rounds;
    }
    m_bSendsDone = !Stopped();
    // The bound came before the rounds asked for had all gone.
    if (!m_bSendsDone && m_options.count > 0 && sig::TimedOut() && !sig::Stopped()) {
        Log("Timed out after " + QByteArray::number(m_rounds) + " of " + QByteArray::number(m_options.count) +
            " rounds.");
        Stop(End::Failed);
    }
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
    if (sent < 1)
        return SendFailed();
    Log(LogSent(sent));
    return true;
}

// A send that did not finish: an error of its own, the time-out, or an end
// that came while it waited (which says so itself). Returns false.
bool ScriptRun::SendFailed()
{
    const int iError = WSAGetLastError();
    if (m_end == End::None || m_end == End::TimedOut) {
        Log(m_end == End::TimedOut ? LogInternalError("send()", WSAETIMEDOUT) : LogInternalError("send()", iError));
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
    const auto cut = [&] {
        // An end as asked (a close, the expected bytes) says what went.
        if (total > 0 && (m_end == End::Closed || m_end == End::Expected))
            Log(LogSent(total));
        return SendFailed();
    };
    for (;;) {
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
        if (Stopped())
            return cut();
        const ssize_t n = ::read(file.file.fd, m_slice.get(), kSliceBytes);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            FileError(Shown(file.path), errno);
            return false;
        }
        if (SendAll(m_socket, m_slice.get(), n) < 1)
            return cut();
        total += n;
        // Replies, signals and the time-out are seen between slices too.
        QCoreApplication::processEvents();
    }
    Log(LogSent(total));
    return true;
}

void ScriptRun::Listen()
{
    // The peer closed while the sends went out: nothing more can come.
    if (m_bPeerClosed) {
        Stop(End::Closed);
        return;
    }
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
    // A lookup, a connect or a send that waits ends as cancelled.
    if (WSAIsBlocking())
        WSACancelBlockingCall();
    if (m_pLoop)
        m_pLoop->quit();
}

void ScriptRun::OnSignals()
{
    char drained[16];
    while (::read(sig::Pipe(), drained, sizeof drained) > 0) {
    }
    if (sig::Stopped())
        Stop(End::Interrupted);
    else if (sig::TimedOut())
        Stop(End::TimedOut);
}

void ScriptRun::OnReceived(const char *pData, int32_t iLen)
{
    if (m_bFinishing || Stopped())
        return;
    if (iLen <= 0) {
        Log(LogConnectionEnd(iLen));
        // A failed read (a reset) ends the run as a lost connection. A close
        // is the end asked for once the sends are done, or at once with
        // --until-close; before then the peer may still read (it shut down
        // only its sending side), so the sends go on.
        m_bPeerClosed = iLen == 0;
        if (iLen < 0)
            Stop(End::Failed);
        else if (m_bSendsDone || m_options.untilClose)
            Stop(End::Closed);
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
    if (const int error = m_save.Commit())
        FileError(m_options.savePath, error);
}

int ScriptRun::ExitCode() const
{
    if (sig::Stopped())
        return 128 + sig::Stopped();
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
    if (m_end != End::Output && !sig::Stopped())
        FileError(m_options.savePath.isEmpty() ? QByteArray("standard output") : m_options.savePath, m_out.Error());
    Stop(End::Output);
}

void ScriptRun::FileError(const QByteArray &what, int iErrno, const char *timedOut)
{
    m_bFileFailed = true;
    if (iErrno == EINTR && sig::Stopped())
        return;
    m_log.Flush();
    std::fprintf(stderr, "wirevane: %s: %s\n", what.constData(),
                 iErrno == EINTR && sig::TimedOut() ? timedOut : std::strerror(iErrno));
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
    ScriptRun run(std::move(*options));
    return run.Exec();
}
