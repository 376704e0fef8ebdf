// TLS in the script mode: the session wraps the connected socket, and each of
// its waits is a turn of the run's loop, as the connect's are, so replies,
// signals and the time-out are seen whatever it is doing. Its reads are kept
// apart from the plain ones.
#include "script/ScriptSession.h"

#include "script/ScriptSignals.h"
#include "sockets/Winsock.h"
#include "tls/TlsFactsText.h"

#include <utility>

namespace {
namespace sig = script_signals;
namespace words = script_words;

// Full chunks taken in one turn before the deadlines are looked at again.
constexpr int kTlsChunksPerTurn = 4;
}

bool ScriptSession::StartTls(Clock::time_point bound)
{
    m_tls = std::make_unique<TlsSession>(m_socket, m_options.host, m_options.tlsOptions);
    TlsError error = m_tls->Handshake(
        bound, [this](int fd, short events, TlsDeadline deadline) { return m_connectWait.Wait(fd, events, deadline); });
    if (!error) {
        LogTlsFacts();
        return true;
    }
    m_tls.reset();
    closesocket(std::exchange(m_socket, -1));
    if (sig::Stopped())
        return false;
    m_bTlsFailed = true;
    // Only the time-out cancels it, besides a signal.
    if (error.kind == TlsFailure::Cancelled)
        error = MakeTlsError(TlsFailure::TimedOut, "TLS handshake timed out");
    if (error.kind == TlsFailure::Socket)
        error.sText = "TLS handshake failed: " + words::Description(WsaErrorFromErrno(error.iErrno));
    Error(m_peer + ": " + error.sText);
    return false;
}

void ScriptSession::LogTlsFacts()
{
    const TlsFacts &facts = m_tls->Facts();
    Log(TlsFactText(facts, TlsFact::Connection) + "; " + TlsFactText(facts, TlsFact::Alpn));
    Log("Server certificate:");
    for (const TlsFact fact : {TlsFact::Subject, TlsFact::Issuer, TlsFact::Validity, TlsFact::Names, TlsFact::Sha256})
        Log("  " + TlsFactText(facts, fact));
    if (m_options.tlsOptions.bInsecure)
        Log("Warning: --insecure: nothing was checked (" +
            (facts.sUnchecked.empty() ? std::string("a check would have passed") : facts.sUnchecked) + ")");
}

void ScriptSession::ReceiveTls()
{
    m_receiveEvents = POLLIN;
    for (int i = 0; i < kTlsChunksPerTurn && m_bReceiving && !Stopped(); ++i) {
        // A record holds at most 16 KiB: the records at hand make one chunk,
        // as one recv() of the plain socket would.
        size_t got = 0;
        TlsIo io;
        while (got < kReadBytes) {
            io = m_tls->ReadSome(m_readBuffer.get() + got, kReadBytes - got);
            if (io.status != TlsStatus::Done)
                break;
            got += io.n;
        }
        if (got > 0)
            OnReceived(m_readBuffer.get(), long(got));
        if (!m_bReceiving || Stopped())
            return;
        switch (io.status) {
        case TlsStatus::Done:
            continue;
        case TlsStatus::WantRead:
            return;
        case TlsStatus::WantWrite:
            m_receiveEvents = POLLOUT;
            return;
        case TlsStatus::Closed:
            OnReceived(nullptr, 0);
            return;
        case TlsStatus::Failed:
            TlsReadFailed(io.error);
            return;
        }
    }
}

void ScriptSession::TlsReadFailed(const TlsError &error)
{
    if (error.kind == TlsFailure::Socket) {
        WSASetLastError(WsaErrorFromErrno(error.iErrno));
        OnReceived(nullptr, -1);
        return;
    }
    // A TLS 1.3 server refuses a client (its certificate, or the lack of one)
    // after the client's side of the handshake is done: in the first read.
    if (error.kind == TlsFailure::Alert && m_receivedBytes == 0)
        m_bTlsFailed = true;
    m_bReceiving = false;
    EndBurst();
    Error(m_peer + ": " + error.sText);
    Stop(End::Failed);
}

bool ScriptSession::SendTls(const char *data, size_t length, int64_t *pTaken)
{
    size_t done = 0;
    while (done < length) {
        if (Stopped())
            return false;
        const TlsIo io = m_tls->WriteSome(data + done, length - done);
        if (io.status == TlsStatus::Done) {
            done += io.n;
            if (pTaken)
                *pTaken += int64_t(io.n);
        } else if (io.status == TlsStatus::WantWrite || io.status == TlsStatus::WantRead) {
            Turn(m_socket, io.status == TlsStatus::WantWrite ? POLLOUT : POLLIN, std::nullopt);
        } else {
            // The session takes no more reads or writes after this.
            if (io.error.kind == TlsFailure::Socket)
                WSASetLastError(WsaErrorFromErrno(io.error.iErrno));
            else
                m_tlsSendFailure = io.error;
            return false;
        }
    }
    return true;
}

bool ScriptSession::CloseNotify()
{
    // Sent without waiting, so only once the socket has room for it.
    while (!Stopped() && !Turn(m_socket, POLLOUT, std::nullopt)) {
    }
    if (Stopped())
        return false;
    m_tls->Shutdown();
    m_bTlsClosing = true;
    return true;
}
