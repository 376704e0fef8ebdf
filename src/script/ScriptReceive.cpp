// The script mode's loop, and what it does with the bytes that come.
#include "script/ScriptSession.h"

#include "script/ScriptSignals.h"
#include "sockets/Winsock.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {
namespace sig = script_signals;
namespace words = script_words;

// What arrives is written once the sink is full, or this long after the
// first byte that waits: a flood is written in large pieces, a reply at once
// to the eye.
constexpr auto kFlushAfter = std::chrono::milliseconds(2);
// Arrivals within this time of a burst's first one are one line of the log
// and of hex output: a reply is one line, a flood a line this often at most.
constexpr auto kBurst = std::chrono::milliseconds(100);
// Full reads taken in one turn before the deadlines are looked at again.
constexpr int kReadsPerTurn = 4;
// While a flood is moved by the kernel, poll() wakes the loop only once this
// much waits: each wake-up costs the sender's side of loopback more than the
// move itself. What stays below the mark is read within a millisecond.
constexpr int kLowWater = 256 << 10;
constexpr int kLowWaterLookMs = 1;
// A read this large says a flood is under way.
constexpr ssize_t kFloodRead = 64 << 10;
}

bool ScriptSession::Turn(int fd, short events, Deadline until)
{
    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {sig::Pipe(), POLLIN, 0};
    int socketAt = -1;
    int fdAt = -1;
    if (m_bReceiving) {
        socketAt = int(count);
        fds[count++] = {m_socket, m_receiveEvents, 0};
    }
    if (fd >= 0 && fd == m_socket && socketAt >= 0) {
        fdAt = socketAt;
        fds[socketAt].events |= events;
    } else if (fd >= 0) {
        fdAt = int(count);
        fds[count++] = {fd, events, 0};
    }
    Deadline next = until;
    for (const Deadline &due : {m_flushAt, m_burstEnd, m_quietAt, m_timeoutAt})
        if (due && (!next || *due < *next))
            next = due;
    int ms = -1;
    if (next) {
        using namespace std::chrono;
        ms = int(std::clamp<long long>(
            duration_cast<milliseconds>(*next - Clock::now() + microseconds(999)).count(), 0, 1 << 30));
    }
    if (m_bLowWater && (ms < 0 || ms > kLowWaterLookMs))
        ms = kLowWaterLookMs;
    // Bytes that TLS has taken in and not yet handed out are not the
    // socket's to announce.
    const bool bHeld = m_tls && m_bReceiving && m_tls->Pending() > 0;
    if (bHeld)
        ms = 0;
    bool bReady = false;
    const bool bPolled = ::poll(fds, count, ms) > 0;
    const bool bReadable = bPolled && socketAt >= 0 && (fds[socketAt].revents & (m_receiveEvents | POLLERR | POLLHUP));
    if (bPolled && fds[0].revents)
        OnSignals();
    // Below the low-water mark poll() is silent: what waits there is read
    // every turn, also while a send keeps the turns short.
    if (socketAt >= 0 && (bHeld || bReadable || m_bLowWater))
        m_tls ? ReceiveTls() : Receive();
    if (bPolled && fdAt >= 0 && (fds[fdAt].revents & (events | POLLERR | POLLHUP | POLLNVAL)))
        bReady = true;
    Due();
    return bReady;
}

void ScriptSession::Await(int ms)
{
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
    while (!Stopped() && Clock::now() < until)
        Turn(-1, 0, until);
}

WaitEnd ScriptSession::ConnectWait::Wait(int fd, short events, Deadline deadline)
{
    m_bCancelled = false;
    while (!m_bCancelled && !m_run.Stopped()) {
        if (m_run.Turn(fd, events, deadline))
            return m_bCancelled ? WaitEnd::Cancelled : WaitEnd::Ready;
        if (deadline && Clock::now() >= *deadline && !m_bCancelled && !m_run.Stopped())
            return WaitEnd::TimedOut;
    }
    return WaitEnd::Cancelled;
}

void ScriptSession::Due()
{
    const Clock::time_point now = Clock::now();
    if (m_timeoutAt && now >= *m_timeoutAt) {
        m_timeoutAt.reset();
        m_bTimeoutPassed = true;
        Stop(End::TimedOut);
    }
    if (m_burstEnd && now >= *m_burstEnd)
        EndBurst();
    if (m_quietAt && now >= *m_quietAt)
        Stop(End::Quiet);
    if (m_flushAt && now >= *m_flushAt)
        FlushAll();
}

bool ScriptSession::TimedOut() const { return sig::TimedOut() || m_bTimeoutPassed; }

void ScriptSession::Receive()
{
    if ((m_splicePipe[0] >= 0 || m_bDiscard) && ReceiveSpliced())
        return;
    for (int i = 0; i < kReadsPerTurn && m_bReceiving && !Stopped(); ++i) {
        const ssize_t n = ::recv(m_socket, m_readBuffer.get(), kReadBytes, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n < 0)
            WSASetLastError(WsaErrorFromErrno(errno));
        OnReceived(m_readBuffer.get(), long(n));
        if (size_t(n) < kReadBytes)
            return;
    }
}

void ScriptSession::OpenSplice()
{
    const OutputFormat format = m_options.savePath.empty() ? m_options.output : OutputFormat::Raw;
    const bool bShownToo = ShowsOnOutput() && !m_options.savePath.empty();
    if (format != OutputFormat::Raw || bShownToo || m_expect.Any() || m_out.Interleaved() || m_out.Descriptor() < 0 ||
        m_tls)
        return;
    // A file written at its position, or /dev/null: a pipe or a terminal
    // keeps the sink's own rules for a reader that is slow or gone.
    struct stat out {};
    const int flags = ::fcntl(m_out.Descriptor(), F_GETFL);
    if (::fstat(m_out.Descriptor(), &out) != 0 || flags < 0 || (flags & O_APPEND))
        return;
    // Bytes for /dev/null are dropped by the kernel where they lie.
    m_bDiscard = S_ISCHR(out.st_mode) && out.st_rdev == makedev(1, 3);
    if (!S_ISREG(out.st_mode) || m_bDiscard)
        return;
    if (::pipe2(m_splicePipe, O_CLOEXEC) != 0) {
        m_splicePipe[0] = m_splicePipe[1] = -1;
        return;
    }
    ::fcntl(m_splicePipe[1], F_SETPIPE_SZ, int(kSpliceBytes));
}

void ScriptSession::LowWater(bool bOn)
{
    if (bOn == m_bLowWater)
        return;
    const int mark = bOn ? kLowWater : 1;
    if (::setsockopt(m_socket, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) == 0)
        m_bLowWater = bOn;
}

void ScriptSession::CloseSplice()
{
    LowWater(false);
    m_bDiscard = false;
    for (int &fd : m_splicePipe)
        if (fd >= 0)
            ::close(std::exchange(fd, -1));
}

bool ScriptSession::ReceiveSpliced()
{
    for (int i = 0; i < kReadsPerTurn && m_bReceiving && !Stopped(); ++i) {
        const ssize_t n =
            m_bDiscard ? ::recv(m_socket, nullptr, kSpliceBytes, MSG_TRUNC | MSG_DONTWAIT)
                       : ::splice(m_socket, nullptr, m_splicePipe[1], nullptr, kSpliceBytes, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            LowWater(false);
            return true;
        }
        if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
            CloseSplice();
            return false;
        }
        LowWater(n >= kFloodRead);
        if (n <= 0) {
            if (n < 0)
                WSASetLastError(WsaErrorFromErrno(errno));
            OnReceived(nullptr, long(n));
            return true;
        }
        Arrived(long(n), Clock::now());
        if (!m_bDiscard && !m_out.Splice(m_splicePipe[0], size_t(n))) {
            OutputFailed(m_out);
            return true;
        }
        Written();
        if (!m_out.Splices()) {
            CloseSplice();
            return true;
        }
        if (size_t(n) < kSpliceBytes)
            return true;
    }
    return true;
}

void ScriptSession::Arrived(long iLen, Clock::time_point now)
{
    if (m_options.verbose)
        Log("Received " + words::Bytes(iLen), now);
    if (m_burstPackets++ == 0) {
        m_burstEnd = now + kBurst;
        m_burstAt = now;
    }
    m_burstBytes += iLen;
    m_receivedBytes += iLen;
    ++m_packets;
}

void ScriptSession::Written()
{
    ScheduleFlush();
    // The silence of --wait counts from here: a slow reader is not the peer's silence.
    if (m_quietAt)
        m_quietAt = Clock::now() + std::chrono::milliseconds(m_options.waitMs);
}

void ScriptSession::OnReceived(const char *pData, long iLen)
{
    if (iLen <= 0) {
        // A failed read (a reset) ends the run as a lost connection. A close
        // is the end asked for once the sends are done, or at once with
        // --until-close; before then the peer may still read (it shut down
        // only its sending side), so the sends go on.
        m_bReceiving = false;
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
    const Clock::time_point now = Clock::now();
    Arrived(iLen, now);
    if (!m_received.Write(pData, size_t(iLen), now)) {
        OutputFailed(m_out);
        return;
    }
    if (ShowsOnOutput() && !m_options.savePath.empty() && !m_shown.Write(pData, size_t(iLen), now)) {
        OutputFailed(m_shownOut);
        return;
    }
    Written();
    if (m_expect.Any() && m_expect.Feed(pData, size_t(iLen)))
        Stop(End::Expected);
}

void ScriptSession::EndBurst()
{
    m_burstEnd.reset();
    if (m_burstPackets == 0)
        return;
    m_received.EndLine();
    m_shown.EndLine();
    if (!m_options.verbose)
        Log("Received " + words::Bytes(m_burstBytes) + " in " + words::Packets(m_burstPackets), m_burstAt);
    m_burstBytes = m_burstPackets = 0;
    ScheduleFlush();
}

void ScriptSession::FlushAll()
{
    m_flushAt.reset();
    if (!m_out.Flush())
        OutputFailed(m_out);
    if (!m_shownOut.Flush())
        OutputFailed(m_shownOut);
    m_log.Flush();
}

void ScriptSession::ScheduleFlush()
{
    if (!m_flushAt)
        m_flushAt = Clock::now() + kFlushAfter;
}

void ScriptSession::Stop(End why)
{
    if (m_end == End::None || why == End::Interrupted ||
        (m_end != End::Interrupted && (why == End::Failed || why == End::Output)))
        m_end = why;
    // A lookup or a connect that waits ends as cancelled.
    if (WSAIsBlocking())
        WSACancelBlockingCall();
}

void ScriptSession::OnSignals()
{
    char drained[16];
    while (::read(sig::Pipe(), drained, sizeof drained) > 0) {
    }
    if (sig::Stopped())
        Stop(End::Interrupted);
    else if (sig::TimedOut())
        Stop(End::TimedOut);
}
