// Receive-thread throughput over loopback against a plain reader in the same
// run: the same poll and 5000-byte recv per chunk, without the hand-over into
// the window thread. The difference per chunk is the hand-over's cost.
#include "harness.h"
#include "loopback.h"

#include "network/classSocketRecv.h"
#include "sockets/Winsock.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// 1 << 30 is 1073741824 bytes, 1024 MiB, so the printed rates divide 1024 by the seconds.
constexpr long long kTotal = 1LL << 30;  // bytes per run

struct Connection {
    int client = -1;  // the program's end
    int peer = -1;    // the sender's end
};

// ListenOnLoopback fills `port` with the listening port; the listener is closed after one accept
// because each run needs only a single connection.
Connection Connect()
{
    unsigned short port = 0;
    const int listener = ListenOnLoopback(port, "listener");
    Connection c;
    c.client = ConnectToHost("127.0.0.1", port, true);
    c.peer = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    return c;
}

// Sends 256 KiB blocks until kTotal bytes have gone or send fails; MSG_NOSIGNAL makes a closed
// peer return an error instead of raising SIGPIPE.
std::thread StartSender(int peer)
{
    return std::thread([peer] {
        std::vector<char> block(256 * 1024, 'w');
        long long sent = 0;
        while (sent < kTotal) {
            const ssize_t n = ::send(peer, block.data(), block.size(), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += n;
        }
    });
}

struct Result {
    double seconds;
    long long chunks;
};

Result PlainReader()
{
    Connection c = Connect();
    // The clock starts before the sender does, so the time includes any wait for the first bytes.
    const bench::Clock::time_point start = bench::Clock::now();
    std::thread sender = StartSender(c.peer);
    long long got = 0, chunks = 0;
    char buffer[thrSocketRecv::iChunkMax + 1];
    while (got < kTotal) {
        pollfd pfd{c.client, POLLIN, 0};
        // A poll timeout or error retries rather than ending the run; only a non-positive recv
        // ends it early.
        if (::poll(&pfd, 1, 1000) <= 0)
            continue;
        std::fill(buffer, buffer + sizeof buffer, 0);
        const int n = WsaRecv(c.client, buffer, thrSocketRecv::iChunkMax, 0);
        if (n <= 0)
            break;
        got += n;
        ++chunks;
    }
    const double s = bench::Seconds(bench::Clock::now() - start);
    sender.join();
    ::close(c.peer);
    closesocket(c.client);
    return {s, chunks};
}

Result ReceiveThread()
{
    Connection c = Connect();
    long long got = 0, chunks = 0;
    QEventLoop loop;
    thrSocketRecv thread(true);
    // A non-positive length ends the loop, as does reaching kTotal; got and chunks are taken by
    // reference and read after exec returns.
    thread.SetSocketAndCallback(c.client, [&](const char *, int32_t iLen) {
        if (iLen <= 0)
            return loop.quit();
        got += iLen;
        ++chunks;
        if (got >= kTotal)
            loop.quit();
    });
    const bench::Clock::time_point start = bench::Clock::now();
    std::thread sender = StartSender(c.peer);
    // The receive thread starts only after the callback is set and the sender runs, matching the
    // plain reader's timed span.
    thread.Resume();
    loop.exec();
    const double s = bench::Seconds(bench::Clock::now() - start);
    sender.join();
    thread.Terminate();
    ::close(c.peer);
    closesocket(c.client);
    return {s, chunks};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const double mib = double(kTotal) / (1 << 20);
    for (int round = 0; round < 3; ++round) {
        const Result plain = PlainReader();
        const Result subject = ReceiveThread();
        // Each reader's seconds per chunk, subtracted: for example, 2.0 s over 220000 chunks is
        // 9.09 us and 1.5 s over 215000 is 6.98 us, leaving 2.1 us, with ratio 0.75.
        const double perChunkUs = (subject.seconds / subject.chunks - plain.seconds / plain.chunks) * 1e6;
        std::printf("plain reader   %8.1f MiB/s  %lld chunks\n", mib / plain.seconds, plain.chunks);
        std::printf("receive thread %8.1f MiB/s  %lld chunks  ratio %.2f  hand-over %.1f us/chunk\n",
                    mib / subject.seconds, subject.chunks, plain.seconds / subject.seconds, perChunkUs);
    }
    return 0;
}
