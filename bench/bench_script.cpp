// The script mode (wirevane HOST PORT) as whole processes on loopback, beside
// socat and beside plain C loops that show this machine's limit, side by side
// in one run, the subjects of each row interleaved (their order turned round
// from run to run). A C sender in this process floods the stream from memory
// in 256 KiB sendfile(2) calls from a memory file, copying nothing; it is
// not the bottleneck (its CPU share of each run is printed).
//  - a flood into --output raw > file and > /dev/null, beside
//    socat -u -b 131072 and a C loop of 128 KiB reads (goals: at least 1.5x
//    socat's rate and 0.8 of the C loop's, both ways);
//  - --send-file to a reader that discards it, beside
//    socat -u -b 131072 FILE TCP and sendfile(2) in C (goals: at least 1.2x
//    socat and 0.8 of sendfile);
//  - a one-shot exchange (--send-hex, --expect) with a socat echo server,
//    median wall time, beside socat -t0.05 (goal: at most socat's);
//  - the script mode's peak resident set in all of these (goal: at most 8 MB).
//
//   bench_script [--mib M] [--runs N] [--shots N]
//
// default: 1024 MiB, 3 runs of each stream, 30 one-shot exchanges.
#include "children.h"
#include "harness.h"
#include "loopback.h"
#include "side_by_side.h"
#include "stream.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bench;

const std::string kProgram = WIREVANE_EXECUTABLE;
constexpr double kPeakGoalMB = 8;

double MB(double bytes) { return bytes / 1e6; }

// The limit of a reader: connect, then 128 KiB reads, each written whole to
// `outFd`, until the end; timed as a process is, from before the connect.
ProcessRun CReadLoop(int port, int outFd)
{
    const Clock::time_point start = Clock::now();
    ProcessRun run;
    const int s = ConnectLoopback(port);
    if (s < 0)
        return run;
    std::vector<char> buffer(128 * 1024);
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(s, buffer.data(), buffer.size());
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t at = 0; at < n;) {
            const ssize_t w = ::write(outFd, buffer.data() + at, size_t(n - at));
            if (w <= 0) {
                ok = false;
                break;
            }
            at += w;
        }
        if (!ok)
            break;
    }
    ::close(s);
    if (ok)
        run.seconds = Seconds(Clock::now() - start);
    return run;
}

// The limit of a file sender: sendfile(2) of the whole file on a blocking
// socket, from before the open and the connect.
ProcessRun CSendFile(const std::string &path, int port, long long total)
{
    const Clock::time_point start = Clock::now();
    ProcessRun run;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int s = fd < 0 ? -1 : ConnectLoopback(port);
    long long sent = 0;
    while (s >= 0 && sent < total) {
        const ssize_t n = ::sendfile(s, fd, nullptr, size_t(std::min<long long>(total - sent, 1LL << 30)));
        if (n <= 0)
            break;
        sent += n;
    }
    if (s >= 0)
        ::close(s);
    if (fd >= 0)
        ::close(fd);
    if (sent == total)
        run.seconds = Seconds(Clock::now() - start);
    return run;
}

// A socat echo server on a free port for as long as this lives.
class EchoServer {
public:
    EchoServer()
    {
        unsigned short port = 0;
        ::close(ListenOnLoopback(port, "echo port"));
        m_port = port;
        m_pid = Spawn({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"},
                      {}, -2);
        for (int i = 0; i < 200; ++i) {
            const int s = ConnectLoopback(m_port);
            if (s >= 0) {
                ::close(s);
                break;
            }
            ::usleep(10000);
        }
    }
    ~EchoServer()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    int Port() const { return m_port; }

private:
    int m_port = 0;
    pid_t m_pid = -1;
};

// Takes one connection and reads it to its end, throwing the bytes away.
class Discarder {
public:
    Discarder()
    {
        m_listener = ListenOnLoopback(m_port, "discarder");
        m_thread = std::thread([this] {
            const int s = AcceptWithin(m_listener, 30000);
            if (s < 0)
                return;
            std::vector<char> buffer(256 * 1024);
            for (;;) {
                const ssize_t n = ::read(s, buffer.data(), buffer.size());
                if (n <= 0)
                    break;
                m_received += n;
            }
            ::close(s);
        });
    }
    ~Discarder()
    {
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
    }
    long long Received()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_received;
    }
    int Port() const { return m_port; }

private:
    int m_listener = -1;
    unsigned short m_port = 0;
    long long m_received = 0;
    std::thread m_thread;
};

void WriteStreamFile(const std::string &path, long long total)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const char *pattern = reinterpret_cast<const char *>(Pattern().data());
    for (long long at = 0; at < total;) {
        const long long n = std::min(kBlock, total - at);
        if (::write(fd, pattern + at % kPeriod, size_t(n)) != n)
            break;
        at += n;
    }
    ::close(fd);
}

// A flood into a file (`toFile`) or /dev/null from each subject, checked: the
// file byte for byte, /dev/null by what the sender got rid of.
void Floods(long long total, int runs, const std::string &folder, bool toFile, Subject *ours, Subject *socat,
            Subject *limit)
{
    const std::string path = toFile ? folder + "/flood" : std::string("/dev/null");
    const auto measure = [&](Subject *subject, auto start) {
        // Pages, not copies: a reader that copies nothing must find the sender faster still.
        PagesTransport pages;
        Sender sender(total, StreamKind::Bytes, &pages);
        const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const ProcessRun r = start(sender.Port(), out);
        ::close(out);
        sender.Join();
        const bool exact = toFile ? FirstDifference(path.c_str(), total) < 0 : sender.Sent() == total;
        if (r.seconds > 0 && exact) {
            subject->figures.Add(MB(total / r.seconds));
            subject->senderBusy.Add(100 * sender.CpuSeconds() / r.seconds);
            if (subject == ours)
                subject->peak.Add(r.peakMB);
        } else {
            ++subject->failed;
        }
        if (toFile) {
            ::unlink(path.c_str());
            SyncFolder(folder);
        }
    };
    for (int run = 0; run < runs; ++run)
        Interleaved(run, {
            [&] {
                measure(ours, [](int port, int out) {
                    return Timed({kProgram, "-q", "--output", "raw", "--until-close", "127.0.0.1", std::to_string(port)},
                                 {}, out);
                });
            },
            [&] {
                measure(socat, [](int port, int out) {
                    return Timed({"socat", "-u", "-b", "131072", "TCP:127.0.0.1:" + std::to_string(port), "STDOUT"}, {},
                                 out);
                });
            },
            [&] { measure(limit, [](int port, int out) { return CReadLoop(port, out); }); },
        });
}

void SendFiles(long long total, int runs, const std::string &folder, Subject *ours, Subject *socat, Subject *limit)
{
    const std::string path = folder + "/send.bin";
    WriteStreamFile(path, total);
    // Read once, so that every subject finds it cached.
    (void)FirstDifference(path.c_str(), total);
    const auto measure = [&](Subject *subject, auto start) {
        Discarder reader;
        const ProcessRun r = start(reader.Port());
        if (r.seconds > 0 && reader.Received() == total) {
            subject->figures.Add(MB(total / r.seconds));
            if (subject == ours)
                subject->peak.Add(r.peakMB);
        } else {
            ++subject->failed;
        }
    };
    for (int run = 0; run < runs; ++run)
        Interleaved(run, {
            [&] {
                measure(ours, [&](int port) {
                    return Timed({kProgram, "-q", "--send-file", path, "--wait", "0", "127.0.0.1", std::to_string(port)});
                });
            },
            [&] {
                measure(socat, [&](int port) {
                    return Timed({"socat", "-u", "-b", "131072", "FILE:" + path, "TCP:127.0.0.1:" + std::to_string(port)});
                });
            },
            [&] { measure(limit, [&](int port) { return CSendFile(path, port, total); }); },
        });
    ::unlink(path.c_str());
}

void OneShots(int shots, const std::string &folder, Subject *ours, Subject *socat)
{
    EchoServer echo;
    const std::string port = std::to_string(echo.Port());
    const std::string request = folder + "/request";
    if (FILE *f = std::fopen(request.c_str(), "wb")) {
        std::fputs("hello\n", f);
        std::fclose(f);
    }
    for (int i = 0; i < shots; ++i)
        Interleaved(i, {
            [&] {
                const ProcessRun r = Timed({kProgram, "-q", "--send-hex", "68656c6c6f0a", "--expect", "68656c6c6f0a",
                                     "127.0.0.1", port});
                if (r.seconds < 0) {
                    ++ours->failed;
                    return;
                }
                ours->figures.Add(r.seconds * 1e3);
                ours->peak.Add(r.peakMB);
            },
            [&] {
                const ProcessRun r = Timed({"socat", "-t0.05", "-", "TCP:127.0.0.1:" + port}, request);
                if (r.seconds < 0)
                    ++socat->failed;
                else
                    socat->figures.Add(r.seconds * 1e3);
            },
        });
    ::unlink(request.c_str());
}

// A stream's row: ours, socat (goal `socatGoal`) and the C limit (goal 0.8).
void PrintStreams(const char *title, const Subject &ours, const Subject &socat, const Subject &limit,
                  const char *socatGoal)
{
    std::printf("%s, MB/s:\n", title);
    PrintOurs(ours, "MB/s");
    PrintBeside(ours, socat, false, socatGoal, "MB/s");
    PrintBeside(ours, limit, false, ">= 0.8", "MB/s");
    if (!ours.senderBusy.Empty())
        std::printf("    the sender's CPU, %% of the wall time: %s beside wirevane, %s beside socat, %s beside the C loop\n",
                    ours.senderBusy.Text("%.0f").c_str(), socat.senderBusy.Text("%.0f").c_str(),
                    limit.senderBusy.Text("%.0f").c_str());
}

void PrintPeak(const char *what, const Subject &ours)
{
    const double worst = ours.peak.Max();
    std::printf("    %-34s %-26s MB   %s\n", what, ours.peak.Text("%.1f").c_str(),
                ours.peak.Empty() ? "" : worst <= kPeakGoalMB ? "(goal <= 8: met)" : "(goal <= 8: not met)");
}

} // namespace

int main(int argc, char **argv)
{
    long long mib = 1024;
    int runs = 3, shots = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--mib"))
            mib = std::atoll(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--runs"))
            runs = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--shots"))
            shots = std::atoi(argv[i + 1]);
    }
    ::signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/wirevane-bench-script-XXXXXX";
    const char *folder = ::mkdtemp(pattern);
    if (!folder) {
        std::perror("mkdtemp");
        return 2;
    }
    const long long total = mib * kMiB;
    std::printf("bench_script: %s, load average %.2f\n", kProgram.c_str(), LoadAverage());
    std::printf("median (min-max) of %d runs of each stream of %lld MiB and %d one-shot exchanges, interleaved\n\n",
                runs, mib, shots);

    Subject fileOurs{"wirevane --output raw > file"}, fileSocat{"socat -u -b 131072 > file"},
        fileLimit{"C loop, 128 KiB reads > file"};
    Subject nullOurs{"wirevane --output raw > /dev/null"}, nullSocat{"socat -u -b 131072 > /dev/null"},
        nullLimit{"C loop, 128 KiB reads > /dev/null"};
    Subject sendOurs{"wirevane --send-file"}, sendSocat{"socat -u -b 131072 FILE TCP"}, sendLimit{"sendfile(2) in C"};
    Subject shotOurs{"wirevane --send-hex --expect"}, shotSocat{"socat -t0.05"};

    Floods(total, runs, folder, true, &fileOurs, &fileSocat, &fileLimit);
    Floods(total, runs, folder, false, &nullOurs, &nullSocat, &nullLimit);
    SendFiles(total, runs, folder, &sendOurs, &sendSocat, &sendLimit);
    OneShots(shots, folder, &shotOurs, &shotSocat);

    PrintStreams("Flood into a file", fileOurs, fileSocat, fileLimit, ">= 1.5");
    PrintStreams("Flood into /dev/null", nullOurs, nullSocat, nullLimit, ">= 1.5");
    PrintStreams("--send-file to a discarding reader", sendOurs, sendSocat, sendLimit, ">= 1.2");
    std::printf("One-shot exchange (6 bytes echoed), wall time, ms:\n");
    PrintOurs(shotOurs, "ms");
    PrintBeside(shotOurs, shotSocat, true, ">= 1.0: at most socat's time", "ms");
    std::printf("Peak resident set of the script mode (goal <= 8 MB in all):\n");
    PrintPeak("flood into a file", fileOurs);
    PrintPeak("flood into /dev/null", nullOurs);
    PrintPeak("--send-file", sendOurs);
    PrintPeak("one-shot exchange", shotOurs);
    std::filesystem::remove_all(folder);
    return 0;
}
