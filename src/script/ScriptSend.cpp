// What the script mode sends: the items of the list, and the files of
// --send-file, a regular one with sendfile(2) (over TLS by reads), a pipe or
// a device by reads.
// A send that waits for room turns the loop, so replies are written out and
// every end (a signal, the time-out, the expected bytes, a close) ends it.
#include "script/ScriptSession.h"

#include "script/ScriptSignals.h"
#include "sockets/Winsock.h"

#include <cerrno>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
namespace words = script_words;

// What one sendfile call may move; the socket takes what fits.
constexpr size_t kSendfileBytes = size_t(1) << 20;

// The errors of sendfile that are the connection's; any other is the file's
// or the kernel's refusal, which a plain read finds again and reports.
bool ConnectionError(int iErrno)
{
    switch (iErrno) {
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case ENETRESET:
        return true;
    default:
        return false;
    }
}
}

bool ScriptSession::SendOne(const SendItem &item, SendFile *pFile)
{
    if (pFile)
        return SendStream(*pFile);
    // A send of no bytes would fail as the window's does; here it is an
    // empty item of the list, and nothing goes out.
    if (!item.bytes.empty() && !SendBytes(item.bytes.data(), item.bytes.size(), nullptr))
        return SendFailed();
    m_sent += int64_t(item.bytes.size());
    Log("Sent " + words::Bytes(int64_t(item.bytes.size())));
    return true;
}

bool ScriptSession::SendBytes(const char *data, size_t length, int64_t *pTaken)
{
    if (m_tls)
        return SendTls(data, length, pTaken);
    size_t done = 0;
    while (done < length) {
        if (Stopped())
            return false;
        const ssize_t n = ::send(m_socket, data + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += size_t(n);
            if (pTaken)
                *pTaken += n;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            Turn(m_socket, POLLOUT, std::nullopt);
        } else if (n < 0 && errno != EINTR) {
            WSASetLastError(WsaErrorFromErrno(errno));
            return false;
        }
    }
    return true;
}

// A send that did not finish: an error of its own, the time-out, or an end
// that came while it waited (which says so itself). Returns false.
bool ScriptSession::SendFailed()
{
    const int iError = WSAGetLastError();
    if (m_end == End::TimedOut)
        Error("time-out (" + std::to_string(m_options.timeoutMs) + " ms) while sending to " + m_peer);
    else if (m_end == End::None && m_tlsSendFailure)
        Error("cannot send to " + m_peer + ": " + m_tlsSendFailure.sText);
    else if (m_end == End::None && iError == WSAECONNRESET)
        Error("connection reset by " + m_peer + " after " + words::Bytes(m_receivedBytes));
    else if (m_end == End::None)
        Error("cannot send to " + m_peer + ": " + words::Description(iError));
    if (m_end == End::None || m_end == End::TimedOut)
        Stop(End::Failed);
    return false;
}

bool ScriptSession::SendStream(SendFile &file)
{
    // A file that fails ends the sends, as a failed send does: no later
    // item, round or FIN may follow a request cut short.
    if (file.start >= 0 && ::lseek(file.fd, file.start, SEEK_SET) < 0) {
        FileError(Shown(file.path), errno);
        Stop(End::Input);
        return false;
    }
    int64_t total = 0;
    const auto cut = [&] {
        m_sent += total;
        // An end as asked (a close, the expected bytes) says what went.
        if (total > 0 && (m_end == End::Closed || m_end == End::Expected))
            Log("Sent " + words::Bytes(total));
        return SendFailed();
    };
    // From the file's own position, which each round set back to its start.
    // Over TLS the bytes are encrypted on their way: read, as from a pipe.
    bool bSendfile = file.regular && !m_tls;
    for (;;) {
        if (file.regular) {
            // Replies, signals and the time-out are seen between slices too.
            Turn(-1, 0, Clock::now());
        } else {
            // A pipe or a terminal: replies are written out while it is quiet.
            while (!Stopped() && !Turn(file.fd, POLLIN, std::nullopt)) {
            }
        }
        if (Stopped())
            return cut();
        if (bSendfile) {
            const ssize_t n = ::sendfile(m_socket, file.fd, nullptr, kSendfileBytes);
            if (n > 0) {
                total += n;
                continue;
            }
            if (n == 0)
                break;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                Turn(m_socket, POLLOUT, std::nullopt);
                continue;
            }
            if (errno == EINTR)
                continue;
            if (ConnectionError(errno)) {
                WSASetLastError(WsaErrorFromErrno(errno));
                return cut();
            }
            bSendfile = false;
            continue;
        }
        const ssize_t n = ::read(file.fd, m_slice.get(), kSliceBytes);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            m_sent += total;
            FileError(Shown(file.path), errno);
            Stop(End::Input);
            return false;
        }
        if (!SendBytes(m_slice.get(), size_t(n), &total))
            return cut();
    }
    m_sent += total;
    Log("Sent " + words::Bytes(total));
    return true;
}
