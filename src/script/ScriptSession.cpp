#include "script/ScriptSession.h"

#include "base/Exception.h"
#include "script/ScriptRun.h"
#include "script/ScriptSignals.h"
#include "sockets/Connector.h"
#include "sockets/Winsock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {
namespace sig = script_signals;
namespace words = script_words;


bool SameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
}

ScriptSession::ScriptSession(ScriptOptions options)
    : m_options(std::move(options)), m_out(1, sig::GiveUp()), m_shownOut(1, sig::GiveUp()), m_log(2, sig::GiveUp()),
      m_received(m_out, m_options.savePath.empty() ? m_options.output : OutputFormat::Raw),
      m_shown(m_shownOut, m_options.output), m_expect(m_options.expects)
{
}

int ScriptSession::Exec()
{
    sig::Install();
    if (m_options.timestamps) {
        m_received.SetTimestamps(&m_start);
        m_shown.SetTimestamps(&m_start);
    }

    // Armed before the files open: a FIFO waits in open() for its other end,
    // and only the signal ends that wait.
    if (m_options.timeoutMs > 0) {
        sig::ArmTimeout(m_options.timeoutMs);
        m_timeoutAt = Clock::now() + std::chrono::milliseconds(m_options.timeoutMs);
    }
    if (!OpenFiles())
        return sig::Stopped() ? 128 + sig::Stopped() : m_bFileFailed ? kExitFile : kExitUsage;
    WSADATA data;
    WSAStartup(MAKEWORD(1, 1), &data);
    m_start = Clock::now();
    if (!Connect()) {
        m_log.Flush();
        WSACleanup();
        return sig::Stopped() ? 128 + sig::Stopped() : m_bTlsFailed ? kExitTls : kExitNoConnect;
    }
    // A file written in place has its old bytes kept aside now, then is
    // emptied; one that cannot be keeps them, and nothing is written to it.
    if (const int error = m_options.savePath.empty() ? 0 : m_save.Begin(sig::SaveUnderSignals())) {
        FileError(m_options.savePath, error);
        m_out.SetDescriptor(-1);
        Stop(End::Output);
    }
    OpenSplice();
    SendRounds();
    if (!Stopped())
        Listen();
    Teardown();
    WSACleanup();
    return ExitCode();
}

bool ScriptSession::OpenSave()
{
    if (m_options.savePath.empty())
        return true;
    const std::string &path = m_options.savePath;
    int error = m_save.Open(FollowLinks(path), sig::SaveUnderSignals());
    if (error == 0 && m_save.Fd() < 0)
        error = m_save.OpenError() == ECANCELED ? EINTR : m_save.OpenError();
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

bool ScriptSession::OpenFiles()
{
    // Its files are read before the connect too: nothing goes out when one fails.
    if (m_options.tls)
        if (const TlsError error = TlsSession::CheckOptions(m_options.tlsOptions)) {
            m_bFileFailed = true;
            Error(error.sText);
            return false;
        }
    for (const SendItem &item : m_options.items) {
        if (item.kind != SendKind::File)
            continue;
        auto file = std::make_unique<SendFile>();
        const int error = OpenSendFile(item.bytes, m_options.everyMs > 0, file.get());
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
    else if (!m_options.savePath.empty() && ::fstat(1, &out) == 0 && SameFile(out, err))
        Sink::Interleave(m_shownOut, m_log);
    m_readBuffer.reset(new char[kReadBytes]);
    if (!m_files.empty())
        m_slice.reset(new char[kSliceBytes]);
    return true;
}

bool ScriptSession::Connect()
{
    const std::string &host = m_options.host;
    BlockingWait *const previous = SetBlockingWait(&m_connectWait);
    Clock::time_point bound;
    try {
        m_socket = ConnectToHost(host.c_str(), m_options.port, false, &bound);
    } catch (const EAbort &error) {
        SetBlockingWait(previous);
        // A cancel by the time-out reads as what it is.
        const bool bTimedOut = TimedOut() && !sig::Stopped();
        if (!sig::Stopped())
            Error(words::CannotConnect(bTimedOut ? SocketErrorText("connect", WSAETIMEDOUT) : error.what(), host,
                                       m_options.port));
        return false;
    }
    SetBlockingWait(previous);
    // Every read and send from here on is the loop's, which never waits in one.
    const int flags = ::fcntl(m_socket, F_GETFL);
    if (flags >= 0)
        ::fcntl(m_socket, F_SETFL, flags | O_NONBLOCK);
    std::string family;
    m_peer = words::Peer(m_socket, &family);
    Log("Connected to " + m_peer + " (" + family + ")");
    // Within the same bound as the connect, as the window's handshake.
    if (m_options.tls && !StartTls(bound))
        return false;
    m_bReceiving = true;
    return true;
}

void ScriptSession::SendRounds()
{
    for (int64_t round = 0;; ++round) {
        if (round > 0) {
            if (m_options.everyMs == 0 || (m_options.count > 0 && round >= m_options.count))
                break;
            Await(m_options.everyMs);
        }
        size_t fileIndex = 0;
        for (size_t i = 0; i < m_options.items.size() && !Stopped(); ++i) {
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
    if (!m_bSendsDone && m_options.count > 0 && TimedOut() && !sig::Stopped()) {
        Error("time-out after " + std::to_string(m_rounds) + " of " + std::to_string(m_options.count) +
              " rounds of --every");
        Stop(End::Failed);
    }
    // Over TLS the end of the data is close_notify, then FIN: a TLS server
    // that meets FIN alone takes it for a cut, not an end.
    if (m_bSendsDone && m_options.halfClose && !m_bPeerClosed && (!m_tls || CloseNotify())) {
        ::shutdown(m_socket, SHUT_WR);
        Log(m_tls ? "Sent the end of the data (close_notify and FIN)" : "Sent the end of the data (FIN)");
    }
}

void ScriptSession::Listen()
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
    if (quietMs > 0)
        m_quietAt = Clock::now() + std::chrono::milliseconds(quietMs);
    while (!Stopped())
        Turn(-1, 0, std::nullopt);
    m_quietAt.reset();
}

void ScriptSession::Teardown()
{
    m_bReceiving = false;
    if (m_tls && !m_bTlsClosing)
        m_tls->Shutdown();
    m_tls.reset();
    if (m_socket > 0)
        closesocket(std::exchange(m_socket, -1));
    CloseSplice();
    m_flushAt.reset();
    EndBurst();
    if (!m_received.Finish())
        OutputFailed(m_out);
    if (!m_shown.Finish())
        OutputFailed(m_shownOut);
    Log(words::Ended(words::Why(m_end, m_options.timeoutMs, m_options.waitMs, sig::Stopped()), m_sent,
                     m_receivedBytes, m_packets));
    m_log.Flush();
    // A save whose writes failed keeps the old file: what it holds is cut
    // short. Its failure was told when it came.
    if (!m_options.savePath.empty() && m_out.Descriptor() >= 0)  // a save that began
        if (const int error = m_save.End(m_out.Error(), sig::SaveUnderSignals()); error && error != m_out.Error())
            FileError(m_options.savePath, error);
}

int ScriptSession::ExitCode() const
{
    if (sig::Stopped())
        return 128 + sig::Stopped();
    if (m_end == End::Output || m_bFileFailed)
        return kExitFile;
    if (m_bTlsFailed)
        return kExitTls;
    if (m_end == End::Failed)
        return kExitConnectionLost;
    if (m_expect.Any() && !m_expect.AllMet())
        return kExitNotExpected;
    return kExitOk;
}

void ScriptSession::Log(const std::string &line, Clock::time_point at)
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

void ScriptSession::Error(const std::string &text)
{
    const std::string line = "wirevane: " + text + "\n";
    m_log.Put(line.data(), line.size());
    m_log.Flush();
}

void ScriptSession::OutputFailed(const Sink &sink)
{
    if (m_end != End::Output && !sig::Stopped())
        FileError(&sink == &m_out && !m_options.savePath.empty() ? m_options.savePath : "standard output",
                  sink.Error());
    Stop(End::Output);
}

void ScriptSession::FileError(const std::string &what, int iErrno, const char *timedOut)
{
    m_bFileFailed = true;
    if (iErrno == EINTR && sig::Stopped())
        return;
    Error(what + ": " + (iErrno == EINTR && sig::TimedOut() ? timedOut : std::strerror(iErrno)));
}
