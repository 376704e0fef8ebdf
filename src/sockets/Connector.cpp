/*
 * Opens a connected TCP socket to a named host, trying IPv4 addresses first and then IPv6, with
 * every attempt sharing one time bound that starts at the first connect. It also formats socket
 * error codes as text through a sorted table searched by binary search. SocketErrorText writes
 * into one static buffer, so each call overwrites the previous result. ConnectToHost keeps the
 * socket in a SocketGuard until success hands it over. A failure throws EAbort carrying the first
 * connect's message, or returns -1 when asked to, with the last error set to that failure.
 */
#include "sockets/Connector.h"

#include "base/Exception.h"
#include "sockets/Winsock.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Entries must stay in strictly ascending code order: SocketErrorText finds them by lower_bound,
// and the static_assert on TableIsSorted fails the build on an out-of-order or duplicate code.
constexpr TSocketErrorEntry SocketErrorTable[50] = {
    {0, "No error"},
    {WSAEINTR, "Interrupted system call"},
    {WSAEBADF, "Bad file number"},
    {WSAEACCES, "Permission denied"},
    {WSAEFAULT, "Bad address"},
    {WSAEINVAL, "Invalid argument"},
    {WSAEMFILE, "Too many open sockets"},
    {WSAEWOULDBLOCK, "Operation would block"},
    {WSAEINPROGRESS, "Operation now in progress"},
    {WSAEALREADY, "Operation already in progress"},
    {WSAENOTSOCK, "Socket operation on non-socket"},
    {WSAEDESTADDRREQ, "Destination address required"},
    {WSAEMSGSIZE, "Message too long"},
    {WSAEPROTOTYPE, "Protocol wrong type for socket"},
    {WSAENOPROTOOPT, "Bad protocol option"},
    {WSAEPROTONOSUPPORT, "Protocol not supported"},
    {WSAESOCKTNOSUPPORT, "Socket type not supported"},
    {WSAEOPNOTSUPP, "Operation not supported on socket"},
    {WSAEPFNOSUPPORT, "Protocol family not supported"},
    {WSAEAFNOSUPPORT, "Address family not supported"},
    {WSAEADDRINUSE, "Address already in use"},
    {WSAEADDRNOTAVAIL, "Can't assign requested address"},
    {WSAENETDOWN, "Network is down"},
    {WSAENETUNREACH, "Network is unreachable"},
    {WSAENETRESET, "Net connection reset"},
    {WSAECONNABORTED, "Software caused connection abort"},
    {WSAECONNRESET, "Connection reset by peer"},
    {WSAENOBUFS, "No buffer space available"},
    {WSAEISCONN, "Socket is already connected"},
    {WSAENOTCONN, "Socket is not connected"},
    {WSAESHUTDOWN, "Can't send after socket shutdown"},
    {WSAETOOMANYREFS, "Too many references, can't splice"},
    {WSAETIMEDOUT, "Connection timed out"},
    {WSAECONNREFUSED, "Connection refused"},
    {WSAELOOP, "Too many levels of symbolic links"},
    {WSAENAMETOOLONG, "File name too long"},
    {WSAEHOSTDOWN, "Host is down"},
    {WSAEHOSTUNREACH, "No route to host"},
    {WSAENOTEMPTY, "Directory not empty"},
    {WSAEPROCLIM, "Too many processes"},
    {WSAEUSERS, "Too many users"},
    {WSAEDQUOT, "Disc quota exceeded"},
    {WSAESTALE, "Stale NFS file handle"},
    {WSAEREMOTE, "Too many levels of remote in path"},
    {WSASYSNOTREADY, "Network system is unavailable"},
    {WSAVERNOTSUPPORTED, "Winsock version out of range"},
    {WSANOTINITIALISED, "WSAStartup not yet called"},
    {WSAEDISCON, "Graceful shutdown in progress"},
    {WSAHOST_NOT_FOUND, "Host not found"},
    {WSANO_DATA, "No host data of that type was found"},
};

namespace {
constexpr bool TableIsSorted()
{
    // The >= comparison rejects equal neighbours as well as descending ones.
    for (size_t i = 1; i < std::size(SocketErrorTable); ++i)
        if (SocketErrorTable[i - 1].code >= SocketErrorTable[i].code)
            return false;
    return true;
}

class BoundedWriter {
public:
    // size must be at least 1, because Finish always writes pBuffer[size - 1].
    BoundedWriter(char *buffer, size_t size) : pBuffer(buffer), uiSize(size) {}
    void Put(const char *text)
    {
        // Copying stops at the end of the text or when the buffer is full; once it is full, later
        // Puts add nothing.
        while (*text && uiPos < uiSize)
            pBuffer[uiPos++] = *text++;
    }
    void Finish()
    {
        if (uiPos < uiSize)
            pBuffer[uiPos] = '\0';
        // When the text filled the buffer, this overwrites its last character, so a 256-byte
        // buffer holds at most 255 characters plus the terminator.
        pBuffer[uiSize - 1] = '\0';
    }

private:
    char *pBuffer;
    size_t uiSize;
    size_t uiPos = 0;
};

// The next address of a host can still answer where this one was refused,
// cannot be reached, or was given up by the kernel's own SYN retries (tuned
// shorter than the bound); after the bound's own time-out no time is left,
// and a cancel ends it all.
bool WorthTheNextAddress(int iError)
{
    switch (iError) {
    case WSAETIMEDOUT:
    case WSAECONNREFUSED:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAEHOSTDOWN:
    case WSAEADDRNOTAVAIL:
    case WSAEAFNOSUPPORT:
        return true;
    default:
        return false;
    }
}

// Owns the socket ConnectToHost is building until it is handed to the caller.
class SocketGuard {
public:
    SocketGuard() = default;
    SocketGuard(const SocketGuard &) = delete;
    SocketGuard &operator=(const SocketGuard &) = delete;
    ~SocketGuard() { Close(); }
    void Close()
    {
        // Resetting s after closing makes Close idempotent, so the destructor after an explicit
        // Close does not close the socket a second time.
        if (s != INVALID_SOCKET)
            closesocket(s);
        s = INVALID_SOCKET;
    }
    // After Release the guard holds INVALID_SOCKET, so its destructor leaves the handed-over
    // socket open.
    SOCKET Release() { return std::exchange(s, INVALID_SOCKET); }
    SOCKET s = INVALID_SOCKET;
};
}

const char *SocketErrorText(const char *label, int32_t code)
{
    // The returned pointer stays valid only until the next call, and every thread shares this one
    // buffer.
    static char szBuffer[256];
    static_assert(TableIsSorted());

    BoundedWriter out(szBuffer, sizeof szBuffer);
    out.Put(label ? label : "");
    out.Put(": ");
    // A code of 0 means the calling thread's last error is used, so the "No error" entry appears
    // only when that error is also 0.
    if (code == 0)
        code = WSAGetLastError();
    const auto *end = std::end(SocketErrorTable);
    // lower_bound returns the first entry not below the code; only an exact match gives its text,
    // for example "Calling connect(): Connection refused (code)". Any other code gives "unknown
    // error".
    const auto *it = std::lower_bound(std::begin(SocketErrorTable), end, code,
                                      [](const TSocketErrorEntry &e, int32_t c) { return e.code < c; });
    out.Put(it != end && it->code == code ? it->text : "unknown error");
    char szCode[16] = {};
    // The buffer is zero-filled and one byte is held back, so the result is always terminated; 16
    // bytes hold any int32 with its sign.
    std::to_chars(szCode, szCode + sizeof szCode - 1, code);
    out.Put(" (");
    out.Put(szCode);
    out.Put(")");
    out.Finish();
    return szBuffer;
}

int32_t ConnectToHost(const char *host, int32_t port, bool bReturnOnError)
{
    return ConnectToHost(host, port, bReturnOnError, nullptr);
}

int32_t ConnectToHost(const char *host, int32_t port, bool bReturnOnError, std::chrono::steady_clock::time_point *pBound)
{
    SocketGuard sock;
    try {
        // Only the low 16 bits of the port are used, so 65616 (65536 + 80) connects to port 80.
        const uint16_t netPort = htons(uint16_t(port & 0xFFFF));
        // Every attempt of one call shares the bound of a single connect,
        // from the first connect on, so the operator waits no longer than for
        // an IPv4 host alone.
        using namespace std::chrono;
        // Until the first connect sets the deadline, leftMs returns the whole bound, so each
        // lookup before that may take the full time.
        const int iBoundMs = WsaGiveUpAfterMs();
        std::optional<steady_clock::time_point> deadline;
        const auto leftMs = [&] {
            return deadline ? int(duration_cast<milliseconds>(*deadline - steady_clock::now()).count()) : iBoundMs;
        };
        // The first connect's failure is the one reported, as when there was
        // only the one; with no connect, the last lookup's.
        std::string failure;
        int iFailure = 0;
        bool bConnectFailed = false;
        const auto note = [&](const char *label, int iError) {
            // Once any connect has failed, later errors are ignored; before that, each lookup
            // error replaces the previous one.
            if (!bConnectFailed) {
                failure = SocketErrorText(label, iError);
                iFailure = iError;
            }
        };
        bool bGoOn = true;
        // IPv4 first, as the window always connected; IPv6 is asked for only
        // when IPv4 has no address or it cannot be reached, so that a name
        // server that drops AAAA queries never holds up an IPv4 connect.
        for (const int family : {AF_INET, AF_INET6}) {
            const int iLookupMs = leftMs();
            if (!bGoOn || iLookupMs <= 0)
                break;
            std::vector<WsaHostAddress> addrs;
            if (WsaGetHostAddresses(host, &addrs, family, iLookupMs) != 0) {
                const int iError = WSAGetLastError();
                note("Calling gethostbyname()", iError);
                // IPv6 is tried only when the lookup error means there is no address of this
                // family; any other error clears bGoOn and ends the family loop.
                bGoOn = WsaNoSuchAddress(iError);
                continue;
            }
            for (WsaHostAddress &addr : addrs) {
                // leftMs is read before the deadline is set, so the first connect gets the full
                // bound. Later ones share the remainder: with a 20000 ms bound and a first failure
                // after 15000 ms, the next connect gets about 5000 ms.
                const int iLeftMs = leftMs();
                if (!deadline)
                    deadline = steady_clock::now() + milliseconds(iBoundMs);
                if (iLeftMs <= 0) {
                    bGoOn = false;
                    break;
                }
                addr.SetPort(netPort);
                const char *label = nullptr;
                sock.s = WsaSocket(addr.Family(), SOCK_STREAM, 0);
                if (sock.s == INVALID_SOCKET)
                    label = "Calling socket()";
                else if (WsaConnectWithin(sock.s, addr.Get(), addr.len, iLeftMs) != 0)
                    label = "Calling connect()";
                else {
                    // The deadline is handed back so the caller can bound its later steps by the
                    // same time.
                    if (pBound)
                        *pBound = *deadline;
                    return sock.Release();
                }
                const int iError = WSAGetLastError();
                note(label, iError);
                // This is set after note, so the first connect's failure is recorded and no later
                // one replaces it.
                bConnectFailed = true;
                sock.Close();
                // An error not worth another address stops both loops through bGoOn.
                bGoOn = WorthTheNextAddress(iError);
                if (!bGoOn)
                    break;
            }
        }
        // When the bound is not positive from the start, nothing was tried, so the failure text is
        // empty and the last error is set to 0.
        WSASetLastError(iFailure);
        throw EAbort(failure);
    } catch (const EAbort &e) {
        // Closes any socket still held when an EAbort came from a helper in the middle of an
        // attempt.
        sock.Close();
        if (!bReturnOnError)
            throw EAbort(std::string(e.what()));
        // For the function's own failure the guard is already empty, so the last error set just
        // before the throw is still in place for the caller.
        return -1;
    }
}
