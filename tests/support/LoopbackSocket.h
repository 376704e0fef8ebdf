#pragma once
// The far end of a session with plain POSIX sockets, for tests that keep Qt's
// event machinery out of the way: sockets on 127.0.0.1 that listen, accept,
// send and close.
#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <sys/socket.h>
#include <thread>
#include <utility>

// Owns one descriptor and closes it.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : iFd(fd) {}
    Fd(Fd &&other) noexcept : iFd(std::exchange(other.iFd, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        Reset(std::exchange(other.iFd, -1));
        return *this;
    }
    ~Fd() { Reset(); }
    void Reset(int fd = -1);
    int Get() const { return iFd; }

private:
    int iFd = -1;
};

// A socket bound to 127.0.0.1, or ::1 (IPv6 only) for AF_INET6, on port
// (0: any free one), listening if asked.
Fd BindLoopback(uint16_t port, bool bListen, uint16_t *pBoundPort = nullptr, int family = AF_INET);

// The next connection on `listener`, or an empty Fd after the time-out.
Fd AcceptWithin(int listener, int iTimeoutMs);

bool SendAll(int fd, const QByteArray &data);

// Closes so that the other end sees a reset, not an orderly end.
void CloseWithReset(Fd &fd);

// A host that does not answer, on 127.0.0.1 (or ::1 for AF_INET6): a
// listener with listen(fd, 0) whose queue two connections that are never
// accepted have filled, so that the kernel drops every further attempt
// without a word.
struct SilentListener {
    explicit SilentListener(int family = AF_INET, uint16_t port = 0);
    bool IsValid() const { return listener.Get() >= 0 && port != 0; }

    Fd listener;
    Fd queued[2];
    uint16_t port = 0;
};

// One port on 127.0.0.1 and on ::1, on each listening or only bound: a
// connect there is refused, and no one else takes the port meanwhile.
struct TwoFamilies {
    bool Open(bool bListen4, bool bListen6);

    Fd v4;
    Fd v6;
    uint16_t port = 0;
};

// Reads fd on a thread of its own, checking each byte against `pattern`
// repeated, until `limit` bytes have come, the stream ends, Stop is called or
// nothing has come for 10 s.
class ThreadedReader {
public:
    ThreadedReader(int fd, QByteArray pattern, qint64 limit);
    ~ThreadedReader() { Stop(); }
    ThreadedReader(const ThreadedReader &) = delete;
    ThreadedReader &operator=(const ThreadedReader &) = delete;

    // Waits for the thread to end of its own accord.
    void Join();
    // Ends the reading at once.
    void Stop();
    qint64 Received() const { return m_received; }
    // Every byte so far was the pattern's.
    bool Matches() const { return m_bMatches; }
    // The stream ended or was reset.
    bool Ended() const { return m_bEnded; }

private:
    void Run(int fd, qint64 limit);

    QByteArray m_pattern;
    std::atomic<qint64> m_received{0};
    std::atomic<bool> m_bMatches{true};
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bEnded{false};
    std::thread m_thread;
};
