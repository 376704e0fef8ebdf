#include "support/LoopbackSocket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

void Fd::Reset(int fd)
{
    if (iFd >= 0)
        ::close(iFd);
    iFd = fd;
}

Fd BindLoopback(uint16_t port, bool bListen, uint16_t *pBoundPort)
{
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return Fd();
    if (bListen && ::listen(fd.Get(), 16) != 0)
        return Fd();
    socklen_t len = sizeof addr;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr *>(&addr), &len);
    if (pBoundPort)
        *pBoundPort = ntohs(addr.sin_port);
    return fd;
}

Fd AcceptWithin(int listener, int iTimeoutMs)
{
    pollfd pfd{listener, POLLIN, 0};
    if (::poll(&pfd, 1, iTimeoutMs) <= 0)
        return Fd();
    return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

bool SendAll(int fd, const QByteArray &data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.constData() + done, size_t(data.size() - done), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

void CloseWithReset(Fd &fd)
{
    const linger lin{1, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &lin, sizeof lin);
    fd.Reset();
}

SilentListener::SilentListener()
{
    listener = BindLoopback(0, false, &port);
    if (listener.Get() < 0 || ::listen(listener.Get(), 0) != 0) {
        listener.Reset();
        return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (Fd &fd : queued) {
        fd = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        ::connect(fd.Get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    }
}

ThreadedReader::ThreadedReader(int fd, QByteArray pattern, qint64 limit)
    : m_pattern(std::move(pattern)), m_thread([this, fd, limit] { Run(fd, limit); })
{
}

void ThreadedReader::Join()
{
    if (m_thread.joinable())
        m_thread.join();
}

void ThreadedReader::Stop()
{
    m_bStop = true;
    Join();
}

void ThreadedReader::Run(int fd, qint64 limit)
{
    using Clock = std::chrono::steady_clock;
    std::vector<char> buffer(256 * 1024);
    qint64 received = 0;
    Clock::time_point lastData = Clock::now();
    while (received < limit && !m_bStop && Clock::now() - lastData < std::chrono::seconds(10)) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buffer.data(), size_t(std::min<qint64>(qint64(buffer.size()), limit - received)),
                                 MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            m_bEnded = true;
            break;
        }
        if (n < 0)
            continue;
        for (qint64 i = 0; i < n && m_bMatches;) {
            const qint64 at = (received + i) % m_pattern.size();
            const qint64 length = std::min<qint64>(n - i, m_pattern.size() - at);
            if (std::memcmp(buffer.data() + i, m_pattern.constData() + at, size_t(length)) != 0)
                m_bMatches = false;
            i += length;
        }
        received += n;
        m_received = received;
        lastData = Clock::now();
    }
}
