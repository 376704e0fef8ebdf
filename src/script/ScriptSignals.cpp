#include "script/ScriptSignals.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

namespace {
std::atomic<int> g_iStopSignal{0};
std::atomic<bool> g_bTimedOut{false};
std::atomic<bool> g_bGiveUp{false};
int g_signalPipe[2] = {-1, -1};

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void OnSignal(int signal)
{
    const int saved = errno;
    if (signal == SIGALRM) {
        g_bTimedOut = true;
    } else {
        int none = 0;
        g_iStopSignal.compare_exchange_strong(none, signal);
    }
    g_bGiveUp = true;
    const char c = char(signal);
    if (::write(g_signalPipe[1], &c, 1) < 0) {
        // The flags are set all the same.
    }
    errno = saved;
}
}

namespace script_signals {
void Install()
{
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        g_signalPipe[0] = g_signalPipe[1] = -1;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : kStopSignals)
        ::sigaction(signal, &action, nullptr);
    ::sigaction(SIGALRM, &action, nullptr);
    // A reader that went away is an error of the write, not the end of the process.
    ::signal(SIGPIPE, SIG_IGN);
}

int Pipe() { return g_signalPipe[0]; }
int Stopped() { return g_iStopSignal.load(); }
SaveProgress &SaveUnderSignals()
{
    struct Progress final : SaveProgress {
        bool Cancelled() const override { return g_bGiveUp.load(); }
        bool Commit() override { return true; }
    };
    static Progress progress;
    return progress;
}
bool TimedOut() { return g_bTimedOut.load(); }
const std::atomic<bool> *GiveUp() { return &g_bGiveUp; }

// The timer comes again every tenth of a second after the bound: a write
// that the first one cut short returns what it wrote, and the next one, or
// the last flush, would wait for ever.
void ArmTimeout(int ms)
{
    itimerval bound{};
    bound.it_value.tv_sec = ms / 1000;
    bound.it_value.tv_usec = (ms % 1000) * 1000;
    bound.it_interval.tv_usec = 100 * 1000;
    ::setitimer(ITIMER_REAL, &bound, nullptr);
}

sigset_t Set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kStopSignals)
        sigaddset(&set, signal);
    sigaddset(&set, SIGALRM);
    return set;
}
}
