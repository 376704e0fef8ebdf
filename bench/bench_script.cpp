// The script mode (wirevane HOST PORT) beside socat, each a whole process on
// loopback, side by side in one run:
//  - a one-shot exchange: connect, send 6 bytes, wait for their echo from a
//    socat echo server, end; wall time over many runs, median ratio (goal:
//    at most 3x socat's);
//  - a flood into --output raw > file, beside socat -u TCP:... CREATE:file
//    (goal: at least 1.0x);
//  - --send-file to a reader that discards it, beside socat -u FILE TCP:...
//    (goal: at least 0.9x);
//  - the peak resident set of the flood and of the file send (goal: at most
//    64 MB, whatever the size).
//
//   bench_script [--mib M] [--runs N] [--shots N]
//
// default: 1024 MiB, 3 runs of each stream, 20 one-shot exchanges.
#include "children.h"
#include "harness.h"
#include "loopback.h"
#include "stream.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bench;

const std::string kProgram = WIREVANE_EXECUTABLE;

double MB(double bytes) { return bytes / 1e6; }

// Starts args with standard input from `inPath` (empty: inherited) and
// standard output to `outFd` (-1: /dev/null); standard error to /dev/null.
pid_t SpawnWith(const std::vector<std::string> &args, const std::string &inPath, int outFd)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!inPath.empty())
        posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
    if (outFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Seconds the process takes and its peak resident set (MB); -1 seconds when
// it failed.
struct Run {
    double seconds = -1;
    double peakMB = 0;
};

Run Timed(const std::vector<std::string> &args, const std::string &inPath = {}, int outFd = -1, double limit = 300)
{
    const Clock::time_point start = Clock::now();
    const pid_t pid = SpawnWith(args, inPath, outFd);
    rusage usage{};
    Run run;
    if (pid < 0 || !WaitWithin(pid, limit, &usage))
        return run;
    run.seconds = Seconds(Clock::now() - start);
    run.peakMB = double(usage.ru_maxrss) * 1024 / 1e6;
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
        for (int i = 0; i < 200 && !Connectable(); ++i)
            ::usleep(10000);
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
    bool Connectable() const
    {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(m_port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        ::close(s);
        return ok;
    }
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
        m_thread.join();
        ::close(m_listener);
    }
    long long Received()
    {
        m_thread.join();
        m_thread = std::thread([] {});
        return m_received;
    }
    int Port() const { return m_port; }

private:
    int m_listener = -1;
    unsigned short m_port = 0;
    long long m_received = 0;
    std::thread m_thread;
};

void OneShot(int shots)
{
    EchoServer echo;
    const std::string port = std::to_string(echo.Port());
    const std::string request = std::filesystem::temp_directory_path() / "wirevane-bench-request";
    if (FILE *f = std::fopen(request.c_str(), "wb")) {
        std::fputs("hello\n", f);
        std::fclose(f);
    }
    Figures ours, socatSlow, socatFast;
    int failed = 0;
    for (int i = 0; i < shots; ++i) {
        const Run a = Timed({kProgram, "-q", "--send-hex", "68656c6c6f0a", "--expect", "68656c6c6f0a", "127.0.0.1", port});
        const Run b = Timed({"socat", "-t0.2", "-", "TCP:127.0.0.1:" + port}, request);
        const Run c = Timed({"socat", "-t0.01", "-", "TCP:127.0.0.1:" + port}, request);
        if (a.seconds < 0 || b.seconds < 0 || c.seconds < 0) {
            ++failed;
            continue;
        }
        ours.Add(a.seconds * 1e3);
        socatSlow.Add(b.seconds * 1e3);
        socatFast.Add(c.seconds * 1e3);
    }
    ::unlink(request.c_str());
    std::printf("One-shot exchange (6 bytes echoed), ms, median (min-max) of %d runs%s:\n", shots,
                failed ? " (some failed)" : "");
    std::printf("  wirevane --expect              %s\n", ours.Text().c_str());
    std::printf("  socat -t0.2 (the usual line)   %s   ratio %.2f (goal <= 3)\n", socatSlow.Text().c_str(),
                ours.Median() / socatSlow.Median());
    std::printf("  socat -t0.01 (hardly waits)    %s   ratio %.2f\n", socatFast.Text().c_str(),
                ours.Median() / socatFast.Median());
}

void Streams(long long total, int runs, const std::string &folder)
{
    const std::string ourFile = folder + "/flood.ours", socatFile = folder + "/flood.socat";
    const std::string sendFile = folder + "/send.bin";
    Figures floodOurs, floodSocat, floodSocat5000, sendOurs, sendSocat, floodPeak, sendPeak, socatFloodPeak, socatSendPeak;
    int wrong = 0;

    // The file to send, written once and then cached.
    {
        const int fd = ::open(sendFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const char *pattern = reinterpret_cast<const char *>(Pattern().data());
        for (long long at = 0; at < total;) {
            const long long n = std::min(kBlock, total - at);
            if (::write(fd, pattern + at % kPeriod, size_t(n)) != n)
                break;
            at += n;
        }
        ::close(fd);
    }

    for (int run = 0; run < runs; ++run) {
        {
            Sender sender(total);
            const int out = ::open(ourFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            const Run r = Timed({kProgram, "-q", "--output", "raw", "--until-close", "127.0.0.1",
                                 std::to_string(sender.Port())}, {}, out);
            ::close(out);
            sender.Join();
            if (r.seconds > 0 && FirstDifference(ourFile.c_str(), total) < 0) {
                floodOurs.Add(MB(total / r.seconds));
                floodPeak.Add(r.peakMB);
            } else {
                ++wrong;
            }
            ::unlink(ourFile.c_str());
            SyncFolder(folder);
        }
        {
            Sender sender(total);
            const Run r = Timed({"socat", "-u", "TCP:127.0.0.1:" + std::to_string(sender.Port()), "CREATE:" + socatFile});
            sender.Join();
            if (r.seconds > 0 && FileSize(socatFile) == total) {
                floodSocat.Add(MB(total / r.seconds));
                socatFloodPeak.Add(r.peakMB);
            }
            ::unlink(socatFile.c_str());
            SyncFolder(folder);
        }
        {
            // With the receive thread's chunk size, as the window's capture
            // benchmark measures socat.
            Sender sender(total);
            const Run r = Timed({"socat", "-u", "-b", "5000", "TCP:127.0.0.1:" + std::to_string(sender.Port()),
                                 "CREATE:" + socatFile});
            sender.Join();
            if (r.seconds > 0 && FileSize(socatFile) == total)
                floodSocat5000.Add(MB(total / r.seconds));
            ::unlink(socatFile.c_str());
            SyncFolder(folder);
        }
        {
            Discarder reader;
            const Run r = Timed({kProgram, "-q", "--send-file", sendFile, "--wait", "0", "127.0.0.1",
                                 std::to_string(reader.Port())});
            if (r.seconds > 0 && reader.Received() == total) {
                sendOurs.Add(MB(total / r.seconds));
                sendPeak.Add(r.peakMB);
            } else {
                ++wrong;
            }
        }
        {
            Discarder reader;
            const Run r = Timed({"socat", "-u", "FILE:" + sendFile, "TCP:127.0.0.1:" + std::to_string(reader.Port())});
            if (r.seconds > 0 && reader.Received() == total) {
                sendSocat.Add(MB(total / r.seconds));
                socatSendPeak.Add(r.peakMB);
            }
        }
    }
    ::unlink(sendFile.c_str());

    std::printf("\n%lld MiB streams, MB/s, median (min-max) of %d runs, interleaved%s:\n", total / kMiB, runs,
                wrong ? " (some runs of ours failed or were not byte-exact)" : "");
    std::printf("  flood, --output raw > file      %s\n", floodOurs.Text("%.0f").c_str());
    std::printf("  socat -u TCP CREATE:file        %s   ratio %.2f (goal >= 1.0)\n", floodSocat.Text("%.0f").c_str(),
                floodOurs.Median() / floodSocat.Median());
    std::printf("  socat -u -b 5000 ... CREATE     %s   ratio %.2f\n", floodSocat5000.Text("%.0f").c_str(),
                floodOurs.Median() / floodSocat5000.Median());
    std::printf("  --send-file to a discarder      %s\n", sendOurs.Text("%.0f").c_str());
    std::printf("  socat -u FILE TCP               %s   ratio %.2f (goal >= 0.9)\n", sendSocat.Text("%.0f").c_str(),
                sendOurs.Median() / sendSocat.Median());
    std::printf("\nPeak resident set, MB (goal <= 64):\n");
    std::printf("  flood      %s   (socat %s)\n", floodPeak.Text("%.1f").c_str(), socatFloodPeak.Text("%.1f").c_str());
    std::printf("  file send  %s   (socat %s)\n", sendPeak.Text("%.1f").c_str(), socatSendPeak.Text("%.1f").c_str());
}

} // namespace

int main(int argc, char **argv)
{
    long long mib = 1024;
    int runs = 3, shots = 20;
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
    std::printf("bench_script: %s, load average %.2f\n\n", kProgram.c_str(), LoadAverage());
    OneShot(shots);
    Streams(mib * kMiB, runs, folder);
    std::filesystem::remove_all(folder);
    return 0;
}
