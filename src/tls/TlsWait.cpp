/*
 * Waits on one socket with poll(), plainly or together with an eventfd that Cancel raises from any
 * thread. Deadlines become poll timeouts that round up, EINTR and early wakes loop, and a poll
 * error counts as Ready so that the caller's next socket call reports it.
 */
#include "tls/TlsWait.h"

#include "base/Exception.h"
#include "sockets/Winsock.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {
using Clock = std::chrono::steady_clock;

int PollTimeout(TlsDeadline deadline)
{
    if (!deadline)
        return -1;
    using namespace std::chrono;
    // Rounds up to whole milliseconds so poll never wakes before the deadline: 1.5 ms left gives
    // 2499 µs, so 2 ms; a deadline already passed clamps to 0.
    const auto left = duration_cast<milliseconds>(*deadline - Clock::now() + microseconds(999)).count();
    return int(std::clamp<long long>(left, 0, INT_MAX));
}
}

WaitEnd PollWait(int fd, short events, TlsDeadline deadline)
{
    for (;;) {
        pollfd item{fd, events, 0};
        const int ready = ::poll(&item, 1, PollTimeout(deadline));
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return WaitEnd::Ready;
        if (ready == 0 && Clock::now() >= *deadline)
            return WaitEnd::TimedOut;
    }
}

WaitEnd BlockingCallWait(int fd, short events, TlsDeadline deadline)
{
    return WsaBlockingCallWait(fd, events, deadline);
}

WakeableWait::WakeableWait() : m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (m_wakeFd < 0)
        throw Exception("eventfd: %s", std::strerror(errno));
}

WakeableWait::~WakeableWait()
{
    ::close(m_wakeFd);
}

void WakeableWait::Cancel()
{
    const uint64_t one = 1;
    // Nothing reads the counter back, so it stays raised and every later Wait ends Cancelled.
    [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
}

WaitEnd WakeableWait::Wait(int fd, short events, TlsDeadline deadline)
{
    for (;;) {
        pollfd items[2] = {{m_wakeFd, POLLIN, 0}, {fd, events, 0}};
        const int ready = ::poll(items, 2, PollTimeout(deadline));
        // A cancel wins over an answer in the same turn.
        if (ready > 0 && items[0].revents)
            return WaitEnd::Cancelled;
        if (ready > 0 || (ready < 0 && errno != EINTR))
            return WaitEnd::Ready;
        if (ready == 0 && Clock::now() >= *deadline)
            return WaitEnd::TimedOut;
    }
}
