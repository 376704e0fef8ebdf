#include "support/LoopbackSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
