#pragma once
// What every benchmark measures with: one clock, CPU time, the best or the
// spread of repeated runs, the peak resident set, and the line that prints a
// figure beside its reference.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
inline double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
inline double Ns(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

// CPU time of the calling thread: the machine is shared, and wall time would
// count other people's work.
inline double ThreadCpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

template <class Run>
double ThreadCpuSecondsOf(Run &&run)
{
    const double start = ThreadCpuSeconds();
    run();
    return ThreadCpuSeconds() - start;
}

// User and system time in a getrusage or wait4 record.
inline double CpuSeconds(const rusage &usage)
{
    auto seconds = [](const timeval &tv) { return double(tv.tv_sec) + double(tv.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The smallest of the figures added, the run least disturbed by the rest of
// the machine; runs of several subjects may be interleaved, one Best each.
class Best {
public:
    // True when `value` is the best so far, so that a caller can keep what
    // belongs to that run.
    bool Add(double value)
    {
        if (m_count++ > 0 && value >= m_value)
            return false;
        m_value = value;
        return true;
    }
    // The best figure, or -1 when no run gave one.
    double Value() const { return m_count ? m_value : -1; }

private:
    double m_value = std::numeric_limits<double>::infinity();
    long m_count = 0;
};

// Middle and spread of a set of figures.
struct Spread {
    double mean = 0, median = 0, p99 = 0, max = 0;
};

inline Spread SpreadOf(std::vector<double> samples)
{
    Spread s;
    if (samples.empty())
        return s;
    std::sort(samples.begin(), samples.end());
    s.mean = std::accumulate(samples.begin(), samples.end(), 0.0) / double(samples.size());
    s.median = samples[samples.size() / 2];
    s.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    s.max = samples.back();
    return s;
}

// Peak resident set of this process in bytes, as the kernel keeps it
// (VmHWM); -1 when it cannot be read.
inline long long PeakRssBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoll(line.substr(6)) * 1024;
    return -1;
}

inline double MBPerSecond(double bytes, double seconds) { return bytes / seconds / 1e6; }

// One throughput beside its reference from the same run, and their ratio.
inline void PrintRatio(const char *what, double oursMBs, const char *refName, double refMBs, const char *goal = "")
{
    std::printf("  %-40s %8.1f MB/s   %-30s %8.1f MB/s   ratio %6.2f  %s\n", what, oursMBs, refName, refMBs,
                oursMBs / refMBs, goal);
}

} // namespace bench
