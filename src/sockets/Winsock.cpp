#include "sockets/Winsock.h"

#include "sockets/BlockingWait.h"
#include "sockets/HostAddresses.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {
std::atomic<int> startupCalls{0};
std::atomic<int> cleanupCalls{0};
std::optional<std::pair<int, uint16_t>> forcedOutcome;
thread_local int lastError = 0;

// Where Windows gives up on a host that does not answer.
constexpr int kGiveUpAfterMs = 21000;
std::atomic<int> giveUpAfterMs{kGiveUpAfterMs};

// The seam's stand-in for a silent name server. Never destroyed: a lookup
// left waiting on it may outlive every static object.
struct LookupStall {
    std::mutex mutex;
    std::condition_variable released;
    bool bStalled = false;
};
LookupStall &Stall()
{
    static auto *stall = new LookupStall;
    return *stall;
}

enum class Native { Errno, Gai, Herrno };
struct ErrorMapping {
    Native kind;
    int native;
    int wsa;
};

// errno and getaddrinfo results in Windows Sockets terms. Where Windows itself
// defines an EAI_ value, its code is the one used here.
constexpr ErrorMapping ErrorMap[] = {
    {Native::Errno, EINTR, WSAEINTR},
    {Native::Errno, EBADF, WSAEBADF},
    {Native::Errno, EACCES, WSAEACCES},
    {Native::Errno, EPERM, WSAEACCES},
    {Native::Errno, EFAULT, WSAEFAULT},
    {Native::Errno, EINVAL, WSAEINVAL},
    {Native::Errno, EMFILE, WSAEMFILE},
    {Native::Errno, ENFILE, WSAEMFILE},
    {Native::Errno, EWOULDBLOCK, WSAEWOULDBLOCK},
    {Native::Errno, EINPROGRESS, WSAEINPROGRESS},
    {Native::Errno, EALREADY, WSAEALREADY},
    {Native::Errno, ENOTSOCK, WSAENOTSOCK},
    {Native::Errno, EDESTADDRREQ, WSAEDESTADDRREQ},
    {Native::Errno, EMSGSIZE, WSAEMSGSIZE},
    {Native::Errno, EPROTOTYPE, WSAEPROTOTYPE},
    {Native::Errno, ENOPROTOOPT, WSAENOPROTOOPT},
    {Native::Errno, EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {Native::Errno, ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {Native::Errno, EOPNOTSUPP, WSAEOPNOTSUPP},
    {Native::Errno, EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {Native::Errno, EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {Native::Errno, EADDRINUSE, WSAEADDRINUSE},
    {Native::Errno, EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {Native::Errno, ENETDOWN, WSAENETDOWN},
    {Native::Errno, ENETUNREACH, WSAENETUNREACH},
    {Native::Errno, ENETRESET, WSAENETRESET},
    {Native::Errno, ECONNABORTED, WSAECONNABORTED},
    {Native::Errno, ECONNRESET, WSAECONNRESET},
    {Native::Errno, ENOBUFS, WSAENOBUFS},
    {Native::Errno, ENOMEM, WSAENOBUFS},
    {Native::Errno, EISCONN, WSAEISCONN},
    {Native::Errno, ENOTCONN, WSAENOTCONN},
    {Native::Errno, ESHUTDOWN, WSAESHUTDOWN},
    // Linux says EPIPE for a send after the peer's reset; Windows says reset.
    {Native::Errno, EPIPE, WSAECONNRESET},
    {Native::Errno, ETOOMANYREFS, WSAETOOMANYREFS},
    {Native::Errno, ETIMEDOUT, WSAETIMEDOUT},
    {Native::Errno, ECONNREFUSED, WSAECONNREFUSED},
    {Native::Errno, ELOOP, WSAELOOP},
    {Native::Errno, ENAMETOOLONG, WSAENAMETOOLONG},
    {Native::Errno, EHOSTDOWN, WSAEHOSTDOWN},
    {Native::Errno, EHOSTUNREACH, WSAEHOSTUNREACH},
    {Native::Errno, ENOTEMPTY, WSAENOTEMPTY},
    {Native::Errno, EUSERS, WSAEUSERS},
    {Native::Errno, EDQUOT, WSAEDQUOT},
    {Native::Errno, ESTALE, WSAESTALE},
    {Native::Errno, EREMOTE, WSAEREMOTE},
    {Native::Gai, EAI_NONAME, WSAHOST_NOT_FOUND},
    {Native::Gai, EAI_AGAIN, WSATRY_AGAIN},
    {Native::Gai, EAI_FAIL, WSANO_RECOVERY},
    {Native::Gai, EAI_NODATA, WSANO_DATA},
    {Native::Gai, EAI_ADDRFAMILY, WSANO_DATA},
    {Native::Gai, EAI_FAMILY, WSAEAFNOSUPPORT},
    {Native::Gai, EAI_SOCKTYPE, WSAESOCKTNOSUPPORT},
    {Native::Gai, EAI_SERVICE, WSATYPE_NOT_FOUND},
    {Native::Gai, EAI_BADFLAGS, WSAEINVAL},
    {Native::Gai, EAI_MEMORY, WSA_NOT_ENOUGH_MEMORY},
    {Native::Gai, EAI_OVERFLOW, WSAEFAULT},
    // gethostbyname's codes are those Windows gives for the same failures.
    {Native::Herrno, HOST_NOT_FOUND, WSAHOST_NOT_FOUND},
    {Native::Herrno, TRY_AGAIN, WSATRY_AGAIN},
    {Native::Herrno, NO_RECOVERY, WSANO_RECOVERY},
    {Native::Herrno, NO_DATA, WSANO_DATA},
};

int MapError(Native kind, int native)
{
    for (const ErrorMapping &m : ErrorMap)
        if (m.kind == kind && m.native == native)
            return m.wsa;
    return native;
}

int FailWithErrno()
{
    WSASetLastError(WsaErrorFromErrno(errno));
    return SOCKET_ERROR;
}

int Fail(int iWsaError)
{
    WSASetLastError(iWsaError);
    return SOCKET_ERROR;
}

// The calling thread's way of waiting, and its blocking call while it waits.
thread_local BlockingWait *tlsWait = nullptr;
struct BlockingCall {
    BlockingWait *pWait = nullptr;
    bool bCancelled = false;
};
thread_local BlockingCall *tlsBlockingCall = nullptr;

enum class Wait { Ready, TimedOut, Cancelled };

// Waits until fd is readable, or writable when bWrite, for at most iTimeoutMs
// (-1: no bound). Ready also stands for an error on fd: the call that follows
// reports it.
Wait WaitUntil(int fd, short events, BlockingWait::Deadline deadline)
{
    using namespace std::chrono;
    if (!tlsWait) {
        for (;;) {
            int left = -1;
            if (deadline)
                left = int(std::max<long long>(
                    0, duration_cast<milliseconds>(*deadline - steady_clock::now() + microseconds(999)).count()));
            pollfd pfd{fd, events, 0};
            const int rc = ::poll(&pfd, 1, left);
            if (rc > 0 || (rc < 0 && errno != EINTR))
                return Wait::Ready;
            if (rc == 0)
                return Wait::TimedOut;
        }
    }

    BlockingCall call;
    call.pWait = tlsWait;
    tlsBlockingCall = &call;
    struct Unset {
        ~Unset() { tlsBlockingCall = nullptr; }
    } unset;
    const WaitEnd end = call.pWait->Wait(fd, events, deadline);
    // The operator's cancel wins over an answer that came in the same turn.
    if (call.bCancelled || end == WaitEnd::Cancelled)
        return Wait::Cancelled;
    return end == WaitEnd::Ready ? Wait::Ready : Wait::TimedOut;
}

Wait WaitFor(int fd, bool bWrite, int iTimeoutMs)
{
    using namespace std::chrono;
    BlockingWait::Deadline deadline;
    if (iTimeoutMs >= 0)
        deadline = steady_clock::now() + milliseconds(iTimeoutMs);
    return WaitUntil(fd, bWrite ? POLLOUT : POLLIN, deadline);
}

// One name lookup, shared by its thread and the caller. The caller owns the
// descriptor that tells it the lookup is done and closes it before it
// returns; the lookup writes to it only under the lock, and only while the
// caller still waits.
struct Lookup {
    std::string name;
    int family = AF_INET;
    int iDoneFd = -1;
    std::mutex mutex;
    bool bDone = false;
    bool bAbandoned = false;
    std::vector<WsaHostAddress> addrs;
    int iError = 0;
};

void RunLookup(Lookup &lookup)
{
    {
        LookupStall &stall = Stall();
        std::unique_lock lock(stall.mutex);
        stall.released.wait(lock, [&stall] { return !stall.bStalled; });
    }
    std::vector<WsaHostAddress> addrs;
    const int iError = ResolveHostName(lookup.name, lookup.family, &addrs);
    std::lock_guard lock(lookup.mutex);
    lookup.addrs = std::move(addrs);
    lookup.iError = iError;
    lookup.bDone = true;
    if (!lookup.bAbandoned) {
        const uint64_t one = 1;
        while (::write(lookup.iDoneFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}

// Moves a descriptor of 0 up, so that a handle is never mistaken for "none".
SOCKET NeverZero(SOCKET s)
{
    if (s != 0)
        return s;
    const SOCKET moved = ::fcntl(s, F_DUPFD_CLOEXEC, 1);
    const int savedErrno = errno;
    ::close(s);
    errno = savedErrno;
    return moved;
}
}

int WSAStartup(uint16_t wVersionRequested, WSADATA *lpWSAData)
{
    ++startupCalls;
    if (forcedOutcome) {
        if (lpWSAData)
            lpWSAData->wVersion = forcedOutcome->second;
        return forcedOutcome->first;
    }
    if (!lpWSAData)
        return WSAEFAULT;
    // POSIX sockets cover everything of 1.1 that the program uses.
    lpWSAData->wVersion = wVersionRequested == MAKEWORD(1, 1) ? wVersionRequested : MAKEWORD(1, 1);
    lpWSAData->wHighVersion = MAKEWORD(1, 1);
    std::strncpy(lpWSAData->szDescription, "POSIX sockets", sizeof lpWSAData->szDescription - 1);
    std::strncpy(lpWSAData->szSystemStatus, "Running", sizeof lpWSAData->szSystemStatus - 1);
    return 0;
}

int WSACleanup()
{
    ++cleanupCalls;
    return 0;
}

int WSAGetLastError() { return lastError; }
void WSASetLastError(int iError) { lastError = iError; }

int WsaErrorFromErrno(int iErrno)
{
    return iErrno == 0 ? 0 : MapError(Native::Errno, iErrno);
}

// A system error that left no errno is still a failure, and one that no
// retry mends.
int WsaErrorFromGai(int iGaiCode, int iErrno)
{
    if (iGaiCode == 0)
        return 0;
    if (iGaiCode == EAI_SYSTEM)
        return iErrno == 0 ? WSANO_RECOVERY : WsaErrorFromErrno(iErrno);
    return MapError(Native::Gai, iGaiCode);
}

int WsaErrorFromHerrno(int iHerrno, int iErrno)
{
    if (iHerrno == NETDB_INTERNAL)
        return iErrno == 0 ? WSANO_RECOVERY : WsaErrorFromErrno(iErrno);
    return MapError(Native::Herrno, iHerrno);
}

bool WsaNoSuchAddress(int iError) { return iError == WSAHOST_NOT_FOUND || iError == WSANO_DATA; }

int closesocket(SOCKET s)
{
    // No retry on EINTR: Linux has released the descriptor by then, and a
    // second close could hit a number that is already someone else's.
    return ::close(s) == 0 ? 0 : FailWithErrno();
}

BlockingWait *SetBlockingWait(BlockingWait *pWait) { return std::exchange(tlsWait, pWait); }

bool WSAIsBlocking() { return tlsBlockingCall != nullptr; }

WaitEnd WsaBlockingCallWait(int fd, short events, BlockingWait::Deadline deadline)
{
    if (tlsBlockingCall)
        return WaitEnd::Cancelled;
    switch (WaitUntil(fd, events, deadline)) {
    case Wait::Ready:
        return WaitEnd::Ready;
    case Wait::TimedOut:
        return WaitEnd::TimedOut;
    default:
        return WaitEnd::Cancelled;
    }
}

int WSACancelBlockingCall()
{
    if (!tlsBlockingCall)
        return Fail(WSAEINVAL);
    tlsBlockingCall->bCancelled = true;
    tlsBlockingCall->pWait->Cancel();
    return 0;
}

void WsaHostAddress::SetPort(uint16_t netPort)
{
    if (Family() == AF_INET)
        reinterpret_cast<sockaddr_in *>(&storage)->sin_port = netPort;
    else if (Family() == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port = netPort;
}

int WsaGetHostAddresses(const char *name, std::vector<WsaHostAddress> *pAddrs, int family, int iTimeoutMs)
{
    if (tlsBlockingCall)
        return Fail(WSAEINPROGRESS);
    if (!pAddrs)
        return Fail(WSAEFAULT);
    if (iTimeoutMs < 0)
        iTimeoutMs = giveUpAfterMs;
    if (family == AF_UNSPEC) {
        using namespace std::chrono;
        const steady_clock::time_point deadline = steady_clock::now() + milliseconds(iTimeoutMs);
        std::vector<WsaHostAddress> addrs;
        if (WsaGetHostAddresses(name, &addrs, AF_INET, iTimeoutMs) != 0 && !WsaNoSuchAddress(WSAGetLastError()))
            return SOCKET_ERROR;
        std::vector<WsaHostAddress> v6;
        const int iLeftMs = int(std::max<long long>(0, duration_cast<milliseconds>(deadline - steady_clock::now()).count()));
        if (WsaGetHostAddresses(name, &v6, AF_INET6, iLeftMs) != 0 && addrs.empty())
            return SOCKET_ERROR;
        addrs.insert(addrs.end(), v6.begin(), v6.end());
        *pAddrs = std::move(addrs);
        return 0;
    }
    const std::string host = name ? name : "";
    // An address needs no name server.
    WsaHostAddress address;
    switch (ReadHostLiteral(host, &address)) {
    case HostLiteral::Address:
        if (address.Family() != family)
            return Fail(WSANO_DATA);
        pAddrs->assign(1, address);
        return 0;
    case HostLiteral::Junk:
        return Fail(WSAHOST_NOT_FOUND);
    case HostLiteral::Name:
        break;
    }

    // A lookup cannot be cancelled: on a cancel or at the bound the caller
    // stops waiting, and the lookup ends on its own, touching only its own
    // state.
    auto lookup = std::make_shared<Lookup>();
    lookup->name = host;
    lookup->family = family;
    lookup->iDoneFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (lookup->iDoneFd < 0)
        return FailWithErrno();
    try {
        std::thread([lookup] { RunLookup(*lookup); }).detach();
    } catch (const std::system_error &) {
        ::close(lookup->iDoneFd);
        return Fail(WSAENOBUFS);
    }
    const Wait wait = WaitFor(lookup->iDoneFd, false, iTimeoutMs);
    std::lock_guard lock(lookup->mutex);
    lookup->bAbandoned = !lookup->bDone;
    ::close(lookup->iDoneFd);
    if (wait == Wait::Cancelled)
        return Fail(WSAEINTR);
    if (!lookup->bDone)
        return Fail(WSATRY_AGAIN);
    if (lookup->iError != 0)
        return Fail(lookup->iError);
    *pAddrs = std::move(lookup->addrs);
    // The window connects to a name's first IPv4 address only.
    if (family == AF_INET)
        pAddrs->resize(1);
    return 0;
}

SOCKET WsaSocket(int af, int type, int protocol)
{
    const SOCKET s = NeverZero(::socket(af, type | SOCK_CLOEXEC, protocol));
    if (s < 0) {
        FailWithErrno();
        return INVALID_SOCKET;
    }
    return s;
}

SOCKET WsaDuplicate(SOCKET s)
{
    const SOCKET copy = ::fcntl(s, F_DUPFD_CLOEXEC, 1);
    if (copy < 0) {
        FailWithErrno();
        return INVALID_SOCKET;
    }
    return copy;
}

int WsaGiveUpAfterMs() { return giveUpAfterMs; }

int WsaConnectWithin(SOCKET s, const sockaddr *name, socklen_t namelen, int iTimeoutMs)
{
    if (tlsBlockingCall)
        return Fail(WSAEINPROGRESS);
    // Non-blocking only while it connects, so that the wait can be bounded
    // and cancelled: the flag belongs to the open socket, which the receive
    // thread's duplicate shares later.
    const int flags = ::fcntl(s, F_GETFL);
    if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0)
        return FailWithErrno();
    int iError = 0;
    if (::connect(s, name, namelen) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            iError = WsaErrorFromErrno(errno);
        } else {
            switch (WaitFor(s, true, std::max(iTimeoutMs, 0))) {
            case Wait::Cancelled:
                iError = WSAEINTR;
                break;
            case Wait::TimedOut:
                iError = WSAETIMEDOUT;
                break;
            case Wait::Ready: {
                int soError = 0;
                socklen_t len = sizeof soError;
                if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &len) != 0)
                    soError = errno;
                iError = WsaErrorFromErrno(soError);
                break;
            }
            }
        }
    }
    ::fcntl(s, F_SETFL, flags);
    return iError == 0 ? 0 : Fail(iError);
}

int WsaRecv(SOCKET s, char *buf, int len, int flags)
{
    // A Windows Sockets call is not cut short by a signal; retry as it would
    // have gone on.
    ssize_t n;
    do
        n = ::recv(s, buf, size_t(len < 0 ? 0 : len), flags);
    while (n < 0 && errno == EINTR);
    return n < 0 ? FailWithErrno() : int(n);
}

int WsaSend(SOCKET s, const char *buf, int len, int flags)
{
    if (tlsBlockingCall)
        return Fail(WSAEINPROGRESS);
    const size_t total = size_t(len < 0 ? 0 : len);
    size_t done = 0;
    // Each send(2) takes what fits without waiting; the wait between them is
    // the blocking call's, so that it can be cancelled.
    do {
        const ssize_t n = ::send(s, buf + done, total - done, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += size_t(n);
        } else if (n == 0) {
            return 0;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (WaitFor(s, true, -1) == Wait::Cancelled)
                return Fail(WSAEINTR);
        } else if (errno != EINTR) {
            return FailWithErrno();
        }
    } while (done < total);
    return int(total);
}

int WsaWaitReadable(SOCKET s, int iTimeoutMs, int wakeFd)
{
    // poll skips an entry whose descriptor is negative.
    pollfd pfd[2] = {{s, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int rc = ::poll(pfd, 2, iTimeoutMs);
    if (rc < 0)
        return FailWithErrno();
    return pfd[0].revents != 0 ? 1 : 0;
}

namespace winsock_seam {
void SetStartupOutcome(int result, uint16_t version) { forcedOutcome = std::make_pair(result, version); }
void ResetStartupOutcome() { forcedOutcome.reset(); }
int StartupCalls() { return startupCalls; }
int CleanupCalls() { return cleanupCalls; }
void SetGiveUpAfterMs(int iMs) { giveUpAfterMs = iMs; }
void ResetGiveUpAfter() { giveUpAfterMs = kGiveUpAfterMs; }
void SetHostsFile(const std::string &path) { SetHostsFilePath(path); }
void ResetHostsFile() { SetHostsFile(std::string()); }
void SetLookupsStalled(bool bStalled)
{
    LookupStall &stall = Stall();
    {
        std::lock_guard lock(stall.mutex);
        stall.bStalled = bStalled;
    }
    stall.released.notify_all();
}
}
