#pragma once
// Windows Sockets 1.1 over POSIX sockets: just what the program uses of it.
#include "sockets/BlockingWait.h"

#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

using SOCKET = int32_t;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

struct WSADATA {
    uint16_t wVersion = 0;     // low byte major, high byte minor
    uint16_t wHighVersion = 0;
    char szDescription[257] = {};
    char szSystemStatus[129] = {};
};

constexpr uint16_t MAKEWORD(uint8_t low, uint8_t high) { return uint16_t(low | (uint16_t(high) << 8)); }

// Windows Sockets error codes, as the operator reads them.
constexpr int WSA_NOT_ENOUGH_MEMORY = 8;
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETOOMANYREFS = 10059;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAELOOP = 10062;
constexpr int WSAENAMETOOLONG = 10063;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAENOTEMPTY = 10066;
constexpr int WSAEPROCLIM = 10067;
constexpr int WSAEUSERS = 10068;
constexpr int WSAEDQUOT = 10069;
constexpr int WSAESTALE = 10070;
constexpr int WSAEREMOTE = 10071;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAEDISCON = 10101;
constexpr int WSATYPE_NOT_FOUND = 10109;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

int WSAStartup(uint16_t wVersionRequested, WSADATA *lpWSAData);
int WSACleanup();

// The calling thread's last socket error, as a Windows Sockets code.
int WSAGetLastError();
void WSASetLastError(int iError);

// A blocking call of Windows Sockets 1.1 ran a blocking hook while it waited,
// by default one that dispatched the thread's window messages, and a handler
// run from there could end it with WSACancelBlockingCall: the call then failed
// with WSAEINTR. The same here: the lookup, the connect and a send that has
// to wait do so through the thread's BlockingWait (sockets/BlockingWait.h),
// the window's a local event loop so that windows paint and commands run
// meanwhile; a thread without one simply waits.
// A second blocking call made from inside such a wait fails with
// WSAEINPROGRESS, as it did there.
bool WSAIsBlocking();
// From inside the wait of the calling thread's blocking call; WSAEINVAL when
// there is none.
int WSACancelBlockingCall();
// A wait of a blocking call of another layer (a TLS handshake or send over a
// socket of ours), made as the calls here wait: through the thread's
// BlockingWait, WSAIsBlocking true meanwhile, and WSACancelBlockingCall ends
// it with Cancelled. Cancelled at once when a blocking call already waits.
// deadline: none for no bound.
WaitEnd WsaBlockingCallWait(int fd, short events, BlockingWait::Deadline deadline);

// The Windows Sockets code of the same meaning as an errno value, a
// getaddrinfo result or a gethostbyname one (h_errno); a value without one
// comes back unchanged (and so reads as an unknown error). A system error
// with no errno behind it is WSANO_RECOVERY.
int WsaErrorFromErrno(int iErrno);
int WsaErrorFromGai(int iGaiCode, int iErrno);
int WsaErrorFromHerrno(int iHerrno, int iErrno);
// The lookup's answer to the code's failure: the name has no address of the
// family asked for, which another family may still have.
bool WsaNoSuchAddress(int iError);

// Every call below returns SOCKET_ERROR (INVALID_SOCKET for a handle) on
// failure and leaves the mapped code as the calling thread's last error.
int closesocket(SOCKET s);

// One address of a host, of either family, with the port still 0.
struct WsaHostAddress {
    sockaddr_storage storage{};
    socklen_t len = 0;

    int Family() const { return storage.ss_family; }
    const sockaddr *Get() const { return reinterpret_cast<const sockaddr *>(&storage); }
    // In network byte order.
    void SetPort(uint16_t netPort);
};

// The addresses a connect tries for a host, of one family: for AF_INET its
// first address, the one gethostbyname gives; for AF_INET6 every address in
// the resolver's order; for AF_UNSPEC both, in that order (a family with no
// address is left out). Each family is a lookup of its own, so that a name
// server that drops AAAA queries holds up no IPv4 answer. The host is a name,
// a dotted address, or an IPv6 address with or without brackets and with an
// optional scope (name or number) after '%'. A blocking call: an address is
// read at once (one of the other family is WSANO_DATA), and a text with a
// colon or a bracket that is none is not found without asking anyone; a name
// is looked up on a thread of its own, given up after iTimeoutMs (-1: the
// connect bound) with WSATRY_AGAIN, and on a cancel left to finish on its own.
int WsaGetHostAddresses(const char *name, std::vector<WsaHostAddress> *pAddrs, int family = AF_UNSPEC,
                        int iTimeoutMs = -1);

// Never hands out 0: the program reads a handle of 0 or less as "none".
SOCKET WsaSocket(int af, int type, int protocol);
SOCKET WsaDuplicate(SOCKET s);
// A blocking call: gives up with WSAETIMEDOUT when the host has not answered
// within iTimeoutMs, what is left of the 21 s after which Windows gives up
// (Linux would retry for over two minutes) and that a host's addresses share.
int WsaConnectWithin(SOCKET s, const sockaddr *name, socklen_t namelen, int iTimeoutMs);
// The bound of one lookup or one connect: 21 s unless a test set another.
int WsaGiveUpAfterMs();
int WsaRecv(SOCKET s, char *buf, int len, int flags);
// A blocking call: all or an error. It goes on until the socket layer has
// taken every byte; a connection that fails on the way fails the call, however
// much was taken before. A peer that has gone away fails it instead of raising
// SIGPIPE.
int WsaSend(SOCKET s, const char *buf, int len, int flags);
// Waits up to iTimeoutMs for s to become readable (data, end of stream or an
// error): above 0 readable, 0 time-out. A readable wakeFd (when not -1) ends
// the wait early, as a time-out.
int WsaWaitReadable(SOCKET s, int iTimeoutMs, int wakeFd = -1);

namespace winsock_seam {
// Makes the following WSAStartup calls return `result` and agree `version`
// (tests of the start-up failure lines); Reset goes back to the real outcome.
void SetStartupOutcome(int result, uint16_t version);
void ResetStartupOutcome();
int StartupCalls();
int CleanupCalls();
// How long a connect or a name lookup waits for an answer; 21 s unless set.
void SetGiveUpAfterMs(int iMs);
void ResetGiveUpAfter();
// While set, name lookups wait before they start, as behind a name server
// that does not answer; clearing it lets the waiting ones go on.
void SetLookupsStalled(bool bStalled);
// While set, name lookups read this hosts file (address, then names; '#'
// starts a comment) instead of asking the system's resolver, so that a test
// decides which families a name has. Its lines are the resolver's order.
void SetHostsFile(const std::string &path);
void ResetHostsFile();
}
