#pragma once
// How a blocking socket call waits on the calling thread. A thread that must
// go on with other work meanwhile (a window that paints and answers, a loop
// that reads replies while a send waits) installs a wait of its own; from
// inside it, WSACancelBlockingCall ends the call. Without one the call waits
// in a plain poll(), which nothing cancels.
#include <chrono>
#include <optional>

enum class WaitEnd { Ready, TimedOut, Cancelled };

class BlockingWait {
public:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;
    virtual ~BlockingWait() = default;
    // Until fd is ready for events (POLLIN or POLLOUT; an error on fd counts
    // as ready), the deadline has passed (none: no bound), or Cancel.
    virtual WaitEnd Wait(int fd, short events, Deadline deadline) = 0;
    // From inside Wait, on its thread: Wait returns Cancelled.
    virtual void Cancel() = 0;
};

// The calling thread's wait from now on; returns the one it replaces.
BlockingWait *SetBlockingWait(BlockingWait *pWait);
