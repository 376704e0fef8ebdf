#pragma once
// The far end of a session with plain POSIX sockets, for tests that keep Qt's
// event machinery out of the way: sockets on 127.0.0.1 that listen, accept,
// send and close.
#include <QByteArray>

#include <cstdint>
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

// A socket bound to 127.0.0.1 (port 0: any free one), listening if asked.
Fd BindLoopback(uint16_t port, bool bListen, uint16_t *pBoundPort = nullptr);

// The next connection on `listener`, or an empty Fd after the time-out.
Fd AcceptWithin(int listener, int iTimeoutMs);

bool SendAll(int fd, const QByteArray &data);

// Closes so that the other end sees a reset, not an orderly end.
void CloseWithReset(Fd &fd);
