#include "script/ScriptRun.h"

#include "base/Exception.h"
#include "network/SessionLog.h"
#include "network/classSocketRecv.h"
#include "platform/QtBlockingWait.h"
#include "sockets/Winsock.h"
#include "script/ScriptOptions.h"
#include "script/SaveFile.h"
#include "script/ScriptOutput.h"
#include "script/ScriptSignals.h"
#include "script/ScriptWords.h"
#include "script/SendFiles.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <string>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {
namespace sig = script_signals;
namespace words = script_words;

std::vector<std::string> ToStrings(const QList<QByteArray> &list)
{
    std::vector<std::string> strings;
    for (const QByteArray &bytes : list)
        strings.push_back(bytes.toStdString());
    return strings;
}

class ScriptRun {
public:
    explicit ScriptRun(ScriptOptions options)
        : m_options(std::move(options)), m_out(1, sig::GiveUp()), m_shownOut(1, sig::GiveUp()),
          m_log(2, sig::GiveUp()),
          m_received(m_out, m_options.savePath.isEmpty() ? m_options.output : OutputFormat::Raw),
          m_shown(m_shownOut, m_options.output), m_expect(ToStrings(m_options.expects))
    {
    }
    int Exec();

private:
    using End = script_words::End;

    bool OpenFiles();
    bool OpenSave();
    bool Connect();
    void SendRounds();
    bool SendOne(const SendItem &item, SendFile *pFile);
    bool SendStream(SendFile &file);
    bool SendFailed();
    void Listen();
    void Teardown();
    int ExitCode() const;

    void OnReceived(const char *pData, int32_t iLen);
    void EndBurst();
    void OnSignals();
    // The first reason to end is kept; a stop signal and a failure win over
    // the rest. A send or a wait in progress ends at once.
    void Stop(End why);
    void OutputFailed(const Sink &sink);
    bool Stopped() const { return m_end != End::None; }
    // Runs the event loop until Stop, or for ms milliseconds (-1: no bound).
    void Await(int ms);
    // A line of the log: not with --quiet. An error: always, after the
    // program's name.
    void Log(const std::string &line, std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());
    void Error(const std::string &text);
    void FileError(const std::string &what, int iErrno, const char *timedOut = "not written before the time-out");
    void ScheduleFlush();
    bool ShowsOnOutput() const { return m_options.savePath.isEmpty() || m_options.outputGiven; }

    ScriptOptions m_options;
    Sink m_out;       // the received bytes: standard output, or --save's file
    Sink m_shownOut;  // standard output beside --save, with --output
    Sink m_log;
    SaveFile m_save;
    ReceivedWriter m_received;
    ReceivedWriter m_shown;
    ExpectWatch m_expect;
    std::vector<std::unique_ptr<SendFile>> m_files;
    std::unique_ptr<char[]> m_slice;

    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::unique_ptr<QSocketNotifier> m_signals;
    QTimer m_flush;
    QTimer m_quiet;
    QTimer m_burst;
    QEventLoop *m_pLoop = nullptr;

    int32_t m_socket = -1;
    std::string m_peer;
    std::unique_ptr<thrSocketRecv> m_pRecvThread;
    End m_end = End::None;
    bool m_bSendsDone = false;
    bool m_bPeerClosed = false;
    bool m_bFinishing = false;
    bool m_bFileFailed = false;
    qint64 m_rounds = 0;
    qint64 m_sent = 0;
    qint64 m_receivedBytes = 0;
    qint64 m_packets = 0;
    qint64 m_burstBytes = 0;
    qint64 m_burstPackets = 0;
    // The burst's first arrival: the time its log line carries, as its hex line does.
    std::chrono::steady_clock::time_point m_burstAt;
};

constexpr size_t kSliceBytes = size_t(128) << 10;
// What arrives is written once the sink is full, or this long after the
// first byte that waits: a flood is written in large pieces, a reply at once
// to the eye.
constexpr int kFlushAfterMs = 2;
// Arrivals within this time of a burst's first one are one line of the log
// and of hex output: a reply is one line, a flood a line this often at most.
constexpr int kBurstMs = 100;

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
            OutputFailed(m_out);
        if (!m_shownOut.Flush())
            OutputFailed(m_shownOut);
        m_log.Flush();
    });
    m_quiet.callOnTimeout([this] { Stop(End::Quiet); });
    m_burst.callOnTimeout([this] { EndBurst(); });
    for (QTimer *once : {&m_quiet, &m_burst})
        once->setSingleShot(true);
    m_burst.setTimerType(Qt::PreciseTimer);
    m_burst.setInterval(kBurstMs);
    if (m_options.timestamps) {
        m_received.SetTimestamps(&m_start);
        m_shown.SetTimestamps(&m_start);
    }

    // Armed before the files open: a FIFO waits in open() for its other end.
    if (m_options.timeoutMs > 0)
        sig::ArmTimeout(m_options.timeoutMs);
    if (!OpenFiles())
        return sig::Stopped() ? 128 + sig::Stopped() : m_bFileFailed ? kExitFile : kExitUsage;
    WSADATA data;
    WSAStartup(MAKEWORD(1, 1), &data);
    m_start = std::chrono::steady_clock::now();
    if (!Connect()) {
        m_log.Flush();
        WSACleanup();
        return sig::Stopped() ? 128 + sig::Stopped() : kExitNoConnect;
    }
    if (const int error = m_save.Connected())
        FileError(m_options.savePath.toStdString(), error);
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
    const std::string path = m_options.savePath.toStdString();
    const int error = m_save.Open(path);
    if (error != 0) {
        FileError(path, error, "not opened before the time-out");
        return false;
    }
    m_out.SetDescriptor(m_save.Fd());
    if (const struct stat *existing = m_save.Existing(); existing && FindSent(m_files, *existing)) {
        Error(path + " is also a file to send; what comes back would overwrite it.");
        return false;
    }
    return true;
}

bool ScriptRun::OpenFiles()
{
    for (const SendItem &item : m_options.items) {
        if (item.kind != SendKind::File)
            continue;
        auto file = std::make_unique<SendFile>();
        const int error = OpenSendFile(item.bytes.toStdString(), m_options.everyMs > 0, file.get());
        if (error < 0)
            Error(Shown(file->path) + " cannot be read again from its start for each round of --every.");
        else if (error > 0)
            FileError(Shown(file->path), error, "not opened before the time-out");
        if (error != 0)
            return false;
        m_files.push_back(std::move(file));
    }
    if (!OpenSave())
        return false;
    if (ShowsOnOutput()) {
        // Standard output that is a file being sent would have what comes
        // back read again and sent again, for ever, as `cat f >> f` would.
        struct stat out {};
        const SendFile *same = ::fstat(1, &out) == 0 && S_ISREG(out.st_mode) ? FindSent(m_files, out) : nullptr;
        if (same) {
            Error(Shown(same->path) + ": input file is output file");
            return false;
        }
        if (Unusable(1, true)) {
            FileError("standard output", EBADF);
            return false;
        }
    }
    struct stat out {}, err {};
    if (::fstat(m_out.Descriptor(), &out) == 0 && ::fstat(2, &err) == 0 && SameFile(out, err))
        Sink::Interleave(m_out, m_log);
    else if (!m_options.savePath.isEmpty() && ::fstat(1, &out) == 0 && SameFile(out, err))
        Sink::Interleave(m_shownOut, m_log);
    if (!m_files.empty())
        m_slice.reset(new char[kSliceBytes]);
    return true;
}

bool ScriptRun::Connect()
{
    const std::string host = m_options.host.toStdString();
    try {
        m_socket = ConnectToHost(m_options.host.constData(), m_options.port, false);
    } catch (const EAbort &error) {
        // A cancel by the time-out reads as what it is.
        const bool bTimedOut = sig::TimedOut() && !sig::Stopped();
        if (!sig::Stopped())
            Error(words::CannotConnect(bTimedOut ? SocketErrorText("connect", WSAETIMEDOUT) : error.what(), host,
                                       m_options.port));
        return false;
    }
    std::string family;
    m_peer = words::Peer(m_socket, &family);
    Log("Connected to " + m_peer + " (" + family + ")");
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
            // What came before a request is not its reply.
            EndBurst();
            if (!SendOne(item, pFile))
                break;
        }
        if (Stopped())
            break;
        ++m_rounds;
    }
    m_bSendsDone = !Stopped();
    // The bound came before the rounds asked for had all gone.
    if (!m_bSendsDone && m_options.count > 0 && sig::TimedOut() && !sig::Stopped()) {
        Error("time-out after " + std::to_string(m_rounds) + " of " + std::to_string(m_options.count) +
              " rounds of --every");
        Stop(End::Failed);
    }
    if (m_bSendsDone && m_options.halfClose && !m_bPeerClosed) {
        ::shutdown(m_socket, SHUT_WR);
        Log("Sent the end of the data (FIN)");
    }
}

bool ScriptRun::SendOne(const SendItem &item, SendFile *pFile)
{
    if (pFile)
        return SendStream(*pFile);
    // A send of no bytes would fail as the window's does; here it is an
    // empty item of the list, and nothing goes out.
    if (!item.bytes.isEmpty() && SendAll(m_socket, item.bytes.constData(), item.bytes.size()) < 1)
        return SendFailed();
    m_sent += item.bytes.size();
    Log("Sent " + words::Bytes(item.bytes.size()));
    return true;
}

// A send that did not finish: an error of its own, the time-out, or an end
// that came while it waited (which says so itself). Returns false.
bool ScriptRun::SendFailed()
{
    const int iError = WSAGetLastError();
    if (m_end == End::TimedOut)
        Error("time-out (" + std::to_string(m_options.timeoutMs) + " ms) while sending to " + m_peer);
    else if (m_end == End::None && iError == WSAECONNRESET)
        Error("connection reset by " + m_peer + " after " + words::Bytes(m_receivedBytes));
    else if (m_end == End::None)
        Error("cannot send to " + m_peer + ": " + words::Description(iError));
    if (m_end == End::None || m_end == End::TimedOut)
        Stop(End::Failed);
    return false;
}

bool ScriptRun::SendStream(SendFile &file)
{
    if (file.start >= 0 && ::lseek(file.fd, file.start, SEEK_SET) < 0) {
        FileError(Shown(file.path), errno);
        return false;
    }
    qint64 total = 0;
    const auto cut = [&] {
        // An end as asked (a close, the expected bytes) says what went.
        if (total > 0 && (m_end == End::Closed || m_end == End::Expected))
            Log("Sent " + words::Bytes(total));
        return SendFailed();
    };
    for (;;) {
        if (!file.regular) {
            // A pipe or a terminal: replies are written out while it is quiet.
            QSocketNotifier readable(file.fd, QSocketNotifier::Read);
            QEventLoop loop;
            QObject::connect(&readable, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
            m_pLoop = &loop;
            if (!Stopped())
                loop.exec();
            m_pLoop = nullptr;
        }
        if (Stopped())
            return cut();
        const ssize_t n = ::read(file.fd, m_slice.get(), kSliceBytes);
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
        m_sent += n;
        // Replies, signals and the time-out are seen between slices too.
        QCoreApplication::processEvents();
    }
    Log("Sent " + words::Bytes(total));
    return true;
}

void ScriptRun::Listen()
{
    // The peer closed while the sends went out: nothing more can come.
    if (m_bPeerClosed) {
        Stop(End::Closed);
        return;
    }
    // --until-close, or a --timeout alone, listens for the whole time.
    const bool bNoSilenceRule = (m_options.untilClose || m_options.timeoutMs > 0) && !m_options.waitGiven;
    const int quietMs = bNoSilenceRule ? -1 : m_options.waitMs;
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
        // A failed read (a reset) ends the run as a lost connection. A close
        // is the end asked for once the sends are done, or at once with
        // --until-close; before then the peer may still read (it shut down
        // only its sending side), so the sends go on.
        m_bPeerClosed = iLen == 0;
        if (iLen < 0) {
            const int iError = WSAGetLastError();
            EndBurst();
            Error(iError == WSAECONNRESET
                      ? "connection reset by " + m_peer + " after " + words::Bytes(m_receivedBytes)
                      : "connection to " + m_peer + " failed: " + words::Description(iError));
            Stop(End::Failed);
        } else if (m_bSendsDone || m_options.untilClose) {
            Stop(End::Closed);
        }
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (m_options.verbose)
        Log("Received " + words::Bytes(iLen), now);
    if (m_burstPackets++ == 0) {
        m_burst.start();
        m_burstAt = now;
    }
    m_burstBytes += iLen;
    m_receivedBytes += iLen;
    ++m_packets;
    if (!m_received.Write(pData, size_t(iLen), now)) {
        OutputFailed(m_out);
        return;
    }
    if (ShowsOnOutput() && !m_options.savePath.isEmpty() && !m_shown.Write(pData, size_t(iLen), now)) {
        OutputFailed(m_shownOut);
        return;
    }
    ScheduleFlush();
    if (m_quiet.isActive())
        m_quiet.start();
    if (m_expect.Any() && m_expect.Feed(pData, size_t(iLen)))
        Stop(End::Expected);
}

void ScriptRun::EndBurst()
{
    m_burst.stop();
    if (m_burstPackets == 0)
        return;
    m_received.EndLine();
    m_shown.EndLine();
    if (!m_options.verbose)
        Log("Received " + words::Bytes(m_burstBytes) + " in " + words::Packets(m_burstPackets), m_burstAt);
    m_burstBytes = m_burstPackets = 0;
    ScheduleFlush();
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
    EndBurst();
    if (!m_received.Finish())
        OutputFailed(m_out);
    if (!m_shown.Finish())
        OutputFailed(m_shownOut);
    Log(words::Ended(words::Why(m_end, m_options.timeoutMs, m_options.waitMs, sig::Stopped()), m_sent,
                     m_receivedBytes, m_packets));
    m_log.Flush();
    if (const int error = m_save.Commit())
        FileError(m_options.savePath.toStdString(), error);
}

int ScriptRun::ExitCode() const
{
    if (sig::Stopped())
        return 128 + sig::Stopped();
    if (m_end == End::Output || m_bFileFailed)
        return kExitFile;
    if (m_end == End::Failed)
        return kExitConnectionLost;
    if (m_expect.Any() && !m_expect.AllMet())
        return kExitNotExpected;
    return kExitOk;
}

void ScriptRun::Log(const std::string &line, std::chrono::steady_clock::time_point at)
{
    if (m_options.quiet)
        return;
    if (m_options.timestamps) {
        char stamp[32];
        m_log.Put(stamp, FormatStamp(stamp, m_start, at));
    }
    m_log.Put(line.data(), line.size());
    m_log.Put("\n", 1);
    ScheduleFlush();
}

void ScriptRun::Error(const std::string &text)
{
    const std::string line = "wirevane: " + text + "\n";
    m_log.Put(line.data(), line.size());
    m_log.Flush();
}

void ScriptRun::OutputFailed(const Sink &sink)
{
    if (m_end != End::Output && !sig::Stopped())
        FileError(&sink == &m_out && !m_options.savePath.isEmpty() ? m_options.savePath.toStdString()
                                                                     : "standard output",
                  sink.Error());
    // A write cut off by a stop signal: the run ends for the signal.
    Stop(sig::Stopped() ? End::Interrupted : End::Output);
}

void ScriptRun::FileError(const std::string &what, int iErrno, const char *timedOut)
{
    m_bFileFailed = true;
    if (iErrno == EINTR && sig::Stopped())
        return;
    Error(what + ": " + (iErrno == EINTR && sig::TimedOut() ? timedOut : std::strerror(iErrno)));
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
        std::fprintf(stderr, "wirevane: %s Try 'wirevane --help'.\n", error.constData());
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
