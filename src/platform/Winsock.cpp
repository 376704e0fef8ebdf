/*
 * Gives the Windows Sockets calls the program uses on top of POSIX sockets and getaddrinfo. Each
 * failing call returns SOCKET_ERROR or INVALID_SOCKET and stores a Windows Sockets code in the
 * thread's last error, translating errno or EAI_ values through one table. WSAStartup reports
 * version 1.1 and counts its calls, as WSACleanup does. The winsock_seam functions let tests force
 * the start-up result and read the counts. New descriptors are close-on-exec and never 0.
 */
#include "platform/Winsock.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <optional>
#include <poll.h>
#include <unistd.h>

namespace {
// Atomic so that calls from any thread are counted; the winsock_seam getters read them.
std::atomic<int> startupCalls{0};
std::atomic<int> cleanupCalls{0};
// When set, WSAStartup returns `first` and reports `second` as the version, without doing its own
// checks.
std::optional<std::pair<int, uint16_t>> forcedOutcome;
// One per thread, so each thread's WSAGetLastError sees only its own calls' failures.
thread_local int lastError = 0;

enum class Native { Errno, Gai };
// errno and EAI_ values are separate number spaces that can overlap, so `kind` says which one
// `native` belongs to.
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
    {Native::Errno, EPIPE, WSAESHUTDOWN},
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
};

// Linear scan, first match wins; several native codes may share one Windows code (EPERM and EACCES
// both give WSAEACCES). A code missing from the table comes back unchanged.
int MapError(Native kind, int native)
{
    for (const ErrorMapping &m : ErrorMap)
        if (m.kind == kind && m.native == native)
            return m.wsa;
    return native;
}

// Must run right after the failing call, before anything else can overwrite errno; returning
// SOCKET_ERROR lets callers write `rc == 0 ? 0 : FailWithErrno()`.
int FailWithErrno()
{
    WSASetLastError(WsaErrorFromErrno(errno));
    return SOCKET_ERROR;
}

// Moves a descriptor of 0 up, so that a handle is never mistaken for "none".
SOCKET NeverZero(SOCKET s)
{
    // A negative result from a failed socket() is also not 0 and passes through untouched, keeping
    // its errno.
    if (s != 0)
        return s;
    // Copies to the lowest free number that is 1 or more, close-on-exec, then gives up descriptor
    // 0.
    const SOCKET moved = ::fcntl(s, F_DUPFD_CLOEXEC, 1);
    // close() may overwrite errno; keeping fcntl's errno lets the caller report why the move
    // failed when `moved` is negative.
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
    // A missing WSADATA is reported by the return value, not through the last error.
    if (!lpWSAData)
        return WSAEFAULT;
    // POSIX sockets cover everything of 1.1 that the program uses.
    lpWSAData->wVersion = wVersionRequested == MAKEWORD(1, 1) ? wVersionRequested : MAKEWORD(1, 1);
    lpWSAData->wHighVersion = MAKEWORD(1, 1);
    // strncpy writes at most size - 1 bytes, so the last byte keeps the zero the struct's
    // initializer gives it.
    std::strncpy(lpWSAData->szDescription, "POSIX sockets", sizeof lpWSAData->szDescription - 1);
    std::strncpy(lpWSAData->szSystemStatus, "Running", sizeof lpWSAData->szSystemStatus - 1);
    return 0;
}

// Only counted: no state is kept between WSAStartup and WSACleanup.
int WSACleanup()
{
    ++cleanupCalls;
    return 0;
}

int WSAGetLastError() { return lastError; }
void WSASetLastError(int iError) { lastError = iError; }

int WsaErrorFromErrno(int iErrno)
{
    // 0 stays 0 so that "no error" is never looked up in the table.
    return iErrno == 0 ? 0 : MapError(Native::Errno, iErrno);
}

int WsaErrorFromGai(int iGaiCode, int iErrno)
{
    if (iGaiCode == 0)
        return 0;
    // With EAI_SYSTEM the cause is in errno, so callers must pass errno as it was right after
    // getaddrinfo, as WsaGetHostByName does.
    if (iGaiCode == EAI_SYSTEM)
        return WsaErrorFromErrno(iErrno);
    return MapError(Native::Gai, iGaiCode);
}

int closesocket(SOCKET s)
{
    // No retry on EINTR: Linux has released the descriptor by then, and a
    // second close could hit a number that is already someone else's.
    return ::close(s) == 0 ? 0 : FailWithErrno();
}

int WsaGetHostByName(const char *name, in_addr *pAddr)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *result = nullptr;
    // IPv4 only; a null name is passed to getaddrinfo as the empty string.
    const int rc = ::getaddrinfo(name ? name : "", nullptr, &hints, &result);
    if (rc != 0) {
        WSASetLastError(WsaErrorFromGai(rc, errno));
        return SOCKET_ERROR;
    }
    for (const addrinfo *ai = result; ai; ai = ai->ai_next) {
        // The length check comes before treating ai_addr as a sockaddr_in; the first IPv4 entry
        // wins and the list is freed on every path.
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            *pAddr = reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_addr;
            ::freeaddrinfo(result);
            return 0;
        }
    }
    ::freeaddrinfo(result);
    // The name resolved, but to no IPv4 address.
    WSASetLastError(WSANO_DATA);
    return SOCKET_ERROR;
}

SOCKET WsaSocket(int af, int type, int protocol)
{
    // Close-on-exec so started processes do not inherit the socket; if socket() fails, NeverZero
    // hands the negative value and its errno straight back.
    const SOCKET s = NeverZero(::socket(af, type | SOCK_CLOEXEC, protocol));
    if (s < 0) {
        FailWithErrno();
        return INVALID_SOCKET;
    }
    return s;
}

SOCKET WsaDuplicate(SOCKET s)
{
    // Starts at 1 for the same reason as NeverZero; both descriptors refer to the same socket.
    const SOCKET copy = ::fcntl(s, F_DUPFD_CLOEXEC, 1);
    if (copy < 0) {
        FailWithErrno();
        return INVALID_SOCKET;
    }
    return copy;
}

int WsaConnect(SOCKET s, const sockaddr *name, socklen_t namelen)
{
    return ::connect(s, name, namelen) == 0 ? 0 : FailWithErrno();
}

int WsaRecv(SOCKET s, char *buf, int len, int flags)
{
    // A Windows Sockets call is not cut short by a signal; retry as it would
    // have gone on.
    ssize_t n;
    do
        n = ::recv(s, buf, size_t(len < 0 ? 0 : len), flags);
    while (n < 0 && errno == EINTR);
    // A negative len receives nothing; 0 means the peer closed its sending side.
    return n < 0 ? FailWithErrno() : int(n);
}

int WsaSend(SOCKET s, const char *buf, int len, int flags)
{
    ssize_t n;
    do
        n = ::send(s, buf, size_t(len < 0 ? 0 : len), flags | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n < 0 ? FailWithErrno() : int(n);
}

int WsaWaitReadable(SOCKET s, int iTimeoutMs)
{
    pollfd pfd{s, POLLIN, 0};
    // 1 when readable, or when poll reports a hang-up or error, which it does without asking; 0 on
    // timeout; a negative timeout waits without limit. EINTR comes back as WSAEINTR.
    const int rc = ::poll(&pfd, 1, iTimeoutMs);
    return rc < 0 ? FailWithErrno() : rc;
}

namespace winsock_seam {
// Stays in force for every following WSAStartup until ResetStartupOutcome.
void SetStartupOutcome(int result, uint16_t version) { forcedOutcome = std::make_pair(result, version); }
void ResetStartupOutcome() { forcedOutcome.reset(); }
int StartupCalls() { return startupCalls; }
int CleanupCalls() { return cleanupCalls; }
}
