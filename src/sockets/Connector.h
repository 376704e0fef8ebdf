#pragma once
// Opening a TCP connection, and the texts of socket errors.
#include <chrono>
#include <cstdint>

struct TSocketErrorEntry {
    int32_t code;
    const char *text;
};
// Sorted by code, no code twice: SocketErrorText searches it.
extern const TSocketErrorEntry SocketErrorTable[50];

// label, ": ", the description of code (0: the calling thread's last socket
// error), " (", the code, ")". One shared buffer, valid until the next call;
// window thread only.
const char *SocketErrorText(const char *label, int32_t code);

// A blocking TCP connection to host (a name, a dotted address or an IPv6
// address, bracketed or not) on the low 16 bits of port: to a name's first
// IPv4 address, then, where it has none or that one is refused, unreachable
// or timed out, to its IPv6 addresses in turn, looked up only then, all
// within one connect's bound. On failure: -1 when bReturnOnError, otherwise
// EAbort with the SocketErrorText of the first connect's failed step (with
// no connect, of the last lookup).
int32_t ConnectToHost(const char *host, int32_t port, bool bReturnOnError);
// The same, and on success *pBound is the end of that bound, which a TLS
// handshake on the socket shares.
int32_t ConnectToHost(const char *host, int32_t port, bool bReturnOnError,
                      std::chrono::steady_clock::time_point *pBound);
