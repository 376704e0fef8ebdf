#pragma once
// The stream the window benchmarks receive: byte i is Pattern()[i % kPeriod],
// so that what the window took or saved can be checked against it without a
// copy of it, however long it is; and a thread on 127.0.0.1 that sends it to
// one reader as fast as it is taken.
#include "harness.h"
#include "loopback.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

constexpr long long kMiB = 1LL << 20;
constexpr long long kGiB = 1LL << 30;

// A prime period keeps the pattern from lining up with any chunk or block size.
constexpr long long kPeriod = 65521;
constexpr long long kBlock = 256 * 1024;

// Varied bytes (zero among them), or the same with no zero byte: received
// text that "Hex To Binary" turns into characters to its end.
enum class StreamKind { Bytes, NoZero };

// The period and kBlock bytes more, so that any block of up to kBlock bytes
// of the stream lies in one piece of it from (offset % kPeriod) on.
inline const std::vector<unsigned char> &Pattern(StreamKind kind = StreamKind::Bytes)
{
    const auto make = [](bool noZero) {
        std::vector<unsigned char> v(kPeriod + kBlock);
        uint32_t x = 2463534242u;
        for (long long i = 0; i < kPeriod; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            v[i] = static_cast<unsigned char>(x >> 24);
            if (noZero && v[i] == 0)
                v[i] = 1;
        }
        for (size_t i = kPeriod; i < v.size(); ++i)
            v[i] = v[i - kPeriod];
        return v;
    };
    static const std::vector<unsigned char> bytes = make(false), noZero = make(true);
    return kind == StreamKind::NoZero ? noZero : bytes;
}

// Where the file first differs from the first `total` bytes of the stream,
// read as it lies; -1 when it is exactly those bytes.
inline long long FirstDifference(const char *path, long long total, StreamKind kind = StreamKind::Bytes)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    const unsigned char *pattern = Pattern(kind).data();
    std::vector<unsigned char> block(kBlock);
    long long at = 0;
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n <= 0)
            break;
        const long long m = std::min<long long>(n, total - at);
        if (m < n || !std::equal(block.begin(), block.begin() + m, pattern + at % kPeriod)) {
            for (long long i = 0; i < m; ++i)
                if (block[size_t(i)] != pattern[(at + i) % kPeriod]) {
                    ::close(fd);
                    return at + i;
                }
            ::close(fd);
            return at + m;  // longer than the stream
        }
        at += n;
    }
    ::close(fd);
    return at == total ? -1 : at;
}

// How a sender's bytes go over an accepted connection: plain sends, or a
// layer such as TLS over them.
class Transport {
public:
    virtual ~Transport() = default;
    // Once the reader has connected, before the first byte; false ends it.
    virtual bool Open(int) { return true; }
    // Bytes taken of n, or 0 or less when the connection failed.
    virtual ssize_t Send(int socket, const char *data, size_t n) { return ::send(socket, data, n, MSG_NOSIGNAL); }
    // Before the socket is closed; `whole` when every byte went out.
    virtual void Close(int, bool) {}
};

// Plain sends of pages of a memory file that holds the stream, by
// sendfile(), which copies nothing: a reader that copies nothing either is
// not held back by the sender.
class PagesTransport : public Transport {
public:
    explicit PagesTransport(StreamKind kind = StreamKind::Bytes)
        : m_base(reinterpret_cast<const char *>(Pattern(kind).data()))
    {
        m_fd = ::memfd_create("stream", MFD_CLOEXEC);
        const size_t size = Pattern(kind).size();
        if (m_fd >= 0 && ::write(m_fd, m_base, size) != ssize_t(size))
            ::close(std::exchange(m_fd, -1));
    }
    ~PagesTransport() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ssize_t Send(int socket, const char *data, size_t n) override
    {
        if (m_fd < 0)
            return Transport::Send(socket, data, n);
        off_t at = off_t(data - m_base);
        return ::sendfile(socket, m_fd, &at, n);
    }

private:
    const char *m_base;
    int m_fd = -1;
};

// A plain listening socket on 127.0.0.1 and a thread that, once a reader has
// connected, sends `total` bytes of the stream as fast as they are taken
// (through `transport`, plain when null, which must outlive the sender) and
// closes.
class Sender {
public:
    explicit Sender(long long total, StreamKind kind = StreamKind::Bytes, Transport *transport = nullptr)
        : m_total(total), m_data(reinterpret_cast<const char *>(Pattern(kind).data())),
          m_transport(transport ? transport : &m_plain)
    {
        m_listener = ListenOnLoopback(m_port, "sender");
        m_thread = std::thread([this] { Run(); });
    }
    ~Sender()
    {
        m_stop = true;
        Join();
        ::close(m_listener);
    }
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;
    void Join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    // The sending thread's CPU time, once it has ended (Join).
    double CpuSeconds() const { return m_cpu; }
    int Port() const { return m_port; }
    long long Sent() const { return m_sent; }
    // When the first byte went out; valid once Sent() > 0.
    Clock::time_point Start() const { return Clock::time_point(Clock::duration(m_start.load())); }

private:
    void Run()
    {
        // Bounded waits throughout: a reader that never comes or stalls ends it.
        const int s = AcceptWithin(m_listener, 30000);
        if (s < 0)
            return;
        timeval tv{10, 0};
        ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const double cpuStart = ThreadCpuSeconds();
        long long sent = 0;
        if (!m_transport->Open(s)) {
            ::close(s);
            return;
        }
        m_start = Clock::now().time_since_epoch().count();
        while (sent < m_total && !m_stop) {
            const size_t n = size_t(std::min(kBlock, m_total - sent));
            const ssize_t r = m_transport->Send(s, m_data + sent % kPeriod, n);
            if (r <= 0)
                break;
            sent += r;
            m_sent = sent;
        }
        m_transport->Close(s, sent == m_total);
        ::close(s);
        m_cpu = ThreadCpuSeconds() - cpuStart;
    }

    long long m_total;
    const char *m_data;
    Transport m_plain;
    Transport *m_transport;
    int m_listener = -1;
    unsigned short m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<long long> m_sent{0};
    std::atomic<Clock::rep> m_start{0};
    std::atomic<double> m_cpu{-1};
    std::thread m_thread;
};

} // namespace bench
