#pragma once
// How the TLS session waits for its socket: one small function that the
// caller may replace (the window's event loop, the script mode's own loop),
// so that every wait can be bounded and cancelled.
#include "sockets/BlockingWait.h"

#include <chrono>
#include <functional>
#include <optional>

using TlsDeadline = std::optional<std::chrono::steady_clock::time_point>;
// Waits until fd is ready for events (POLLIN or POLLOUT; an error on fd
// counts as ready) or the deadline (none: no bound) passes, or the wait is
// cancelled. A session calls it with no lock held.
using TlsWait = std::function<WaitEnd(int fd, short events, TlsDeadline deadline)>;

// poll(): never Cancelled.
WaitEnd PollWait(int fd, short events, TlsDeadline deadline);

// The calling thread's way of waiting in a blocking socket call (its
// BlockingWait, sockets/Winsock.h): the window's event loop, which a second
// Connect or the window's close ends with WSACancelBlockingCall.
WaitEnd BlockingCallWait(int fd, short events, TlsDeadline deadline);

// poll() that Cancel, from any thread, ends at once, and every later wait too.
class WakeableWait {
public:
    WakeableWait();
    ~WakeableWait();
    WakeableWait(const WakeableWait &) = delete;
    WakeableWait &operator=(const WakeableWait &) = delete;

    WaitEnd Wait(int fd, short events, TlsDeadline deadline);
    void Cancel();
    TlsWait AsWait()
    {
        return [this](int fd, short events, TlsDeadline deadline) { return Wait(fd, events, deadline); };
    }

private:
    int m_wakeFd;
};
