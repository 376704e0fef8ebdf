/*
 * Plain POSIX loopback sockets for tests: Fd owns each descriptor, and the helpers build
 * listeners, accept, send and close. ThreadedReader drains a socket on its own thread, checks the
 * bytes against a repeating pattern and publishes its counts through atomics that the test thread
 * reads.
 */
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
    // Closes the old descriptor first; moves and destruction go through here, so no descriptor is
    // left open.
    if (iFd >= 0)
        ::close(iFd);
    iFd = fd;
}

namespace {
// The loopback address of the family, on port (host byte order).
socklen_t LoopbackAddress(int family, uint16_t port, sockaddr_storage *pAddr)
{
    *pAddr = sockaddr_storage{};
    if (family == AF_INET6) {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(pAddr);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        sin6->sin6_addr = in6addr_loopback;
        return sizeof *sin6;
    }
    auto *sin = reinterpret_cast<sockaddr_in *>(pAddr);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof *sin;
}

uint16_t BoundPort(int fd)
{
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    // Reads back the port the kernel chose when 0 was asked for.
    return ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port
                                            : reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
}
}

Fd BindLoopback(uint16_t port, bool bListen, uint16_t *pBoundPort, int family)
{
    Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // ::1 alone, so that the same port on 127.0.0.1 can be someone else's.
    if (family == AF_INET6)
        ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_storage addr;
    const socklen_t len = LoopbackAddress(family, port, &addr);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr *>(&addr), len) != 0)
        return Fd();
    if (bListen && ::listen(fd.Get(), 16) != 0)
        return Fd();
    if (pBoundPort)
        *pBoundPort = BoundPort(fd.Get());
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
        // A send of 0 bytes also counts as failure, so the loop cannot spin; MSG_NOSIGNAL turns a
        // closed peer into an error instead of SIGPIPE.
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

void CloseWithReset(Fd &fd)
{
    // Lingering on with a zero timeout makes close() send a reset and drop unsent data.
    const linger lin{1, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &lin, sizeof lin);
    fd.Reset();
}

SilentListener::SilentListener(int family, uint16_t atPort)
{
    listener = BindLoopback(atPort, false, &port, family);
    // Binding without listening first yields the port; backlog 0 then keeps the accept queue as
    // short as the kernel allows.
    if (listener.Get() < 0 || ::listen(listener.Get(), 0) != 0) {
        listener.Reset();
        return;
    }
    sockaddr_storage addr;
    const socklen_t len = LoopbackAddress(family, port, &addr);
    for (Fd &fd : queued) {
        // Non-blocking, so each connect returns at once, still in progress, instead of waiting on
        // an accept that never comes.
        fd = Fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        ::connect(fd.Get(), reinterpret_cast<sockaddr *>(&addr), len);
    }
}

bool TwoFamilies::Open(bool bListen4, bool bListen6)
{
    for (int i = 0; i < 20; ++i) {
        v6 = BindLoopback(0, bListen6, &port, AF_INET6);
        v4 = BindLoopback(port, bListen4, nullptr, AF_INET);
        if (v4.Get() >= 0 && v6.Get() >= 0)
            return true;
    }
    return false;
}

// m_thread is declared last, so the pattern and the atomics exist before Run starts.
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
    // The 10 s limit counts from the last data, not from the start; Stop is noticed within one 50
    // ms poll.
    while (received < limit && !m_bStop && Clock::now() - lastData < std::chrono::seconds(10)) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0)
            continue;
        // Never asks for more than limit minus received, so Received stops at limit exactly.
        const ssize_t n = ::recv(fd, buffer.data(), size_t(std::min<qint64>(qint64(buffer.size()), limit - received)),
                                 MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            m_bEnded = true;
            break;
        }
        if (n < 0)
            continue;
        for (qint64 i = 0; i < n && m_bMatches;) {
            // Compares in runs that end at the pattern's end: pattern size 4, 6 bytes received and
            // 5 new give runs of 2 from offset 2, then 3 from offset 0.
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
