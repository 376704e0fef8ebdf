#pragma once
// What every benchmark measures with: one clock, CPU time, the best or the
// spread of repeated runs, the resident set and its peaks, and the line that
// prints a figure beside its reference.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <numeric>
#include <string>
#include <thread>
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

// A size field of a process's status ("VmRSS", "RssAnon", "VmHWM") in
// bytes; -1 when it cannot be read (the process has ended).
inline long long StatusBytes(const char *field, const std::string &pid = "self")
{
    std::ifstream status("/proc/" + pid + "/status");
    const std::string prefix = std::string(field) + ":";
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::stoll(line.substr(prefix.size())) * 1024;
    return -1;
}

// Peak resident set of this process in bytes, as the kernel keeps it
// (VmHWM); -1 when it cannot be read.
inline long long PeakRssBytes() { return StatusBytes("VmHWM"); }

// Starts this process's peak resident set (VmHWM) again from what is
// resident now, so that a peak can be had for one step.
inline bool ResetPeakRss()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return bool(clear.flush());
}

// Samples a process's resident set (VmRSS) and anonymous resident memory
// (RssAnon) every few milliseconds on a thread of its own and keeps the
// largest of each, for as long as it lives. The kernel keeps VmRSS's peak
// (VmHWM) itself; RssAnon's has no such record.
class MemorySampler {
public:
    explicit MemorySampler(const std::string &pid = "self", int everyMs = 10)
        : m_pid(pid), m_thread([this, everyMs] {
              while (!m_stop) {
                  Sample();
                  std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
              }
          })
    {
    }
    ~MemorySampler()
    {
        m_stop = true;
        m_thread.join();
    }
    MemorySampler(const MemorySampler &) = delete;
    MemorySampler &operator=(const MemorySampler &) = delete;
    // Starts both maxima again from now.
    void Restart()
    {
        m_maxRss = 0;
        m_maxAnon = 0;
        Sample();
    }
    long long MaxRss() const { return m_maxRss; }
    long long MaxAnon() const { return m_maxAnon; }

private:
    void Sample()
    {
        const long long rss = StatusBytes("VmRSS", m_pid), anon = StatusBytes("RssAnon", m_pid);
        if (rss > m_maxRss)
            m_maxRss = rss;
        if (anon > m_maxAnon)
            m_maxAnon = anon;
    }

    std::string m_pid;
    std::atomic<bool> m_stop{false};
    std::atomic<long long> m_maxRss{0}, m_maxAnon{0};
    std::thread m_thread;
};

inline double MBPerSecond(double bytes, double seconds) { return bytes / seconds / 1e6; }

// One throughput beside its reference from the same run, and their ratio.
inline void PrintRatio(const char *what, double oursMBs, const char *refName, double refMBs, const char *goal = "")
{
    std::printf("  %-40s %8.1f MB/s   %-30s %8.1f MB/s   ratio %6.2f  %s\n", what, oursMBs, refName, refMBs,
                oursMBs / refMBs, goal);
}

// Median and range of the figures of repeated runs.
struct Figures {
    std::vector<double> v;
    void Add(double x) { v.push_back(x); }
    bool Empty() const { return v.empty(); }
    double Median() const
    {
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        return s.empty() ? 0 : s[s.size() / 2];
    }
    double Min() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
    double Max() const { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
    // "median (min-max)", or "n/a" when no run gave a figure.
    std::string Text(const char *format = "%.2f") const
    {
        char m[32], lo[32], hi[32], out[128];
        std::snprintf(m, sizeof m, format, Median());
        std::snprintf(lo, sizeof lo, format, Min());
        std::snprintf(hi, sizeof hi, format, Max());
        std::snprintf(out, sizeof out, "%s (%s-%s)", m, lo, hi);
        return Empty() ? std::string("n/a") : std::string(out);
    }
};

// The machine's one-minute load average: the benchmarks share 2 CPUs.
inline double LoadAverage()
{
    double load = -1;
    if (FILE *f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1)
            load = -1;
        std::fclose(f);
    }
    return load;
}

// A thread of this process that wakes every 5 ms while it lives and notes
// how late each wake-up came: what the machine's scheduler alone costs an
// event, with the same streams running, as the reference for the window's.
class Lateness {
public:
    Lateness()
        : m_thread([this] {
              for (auto next = Clock::now(); !m_stop;) {
                  next += std::chrono::milliseconds(5);
                  std::this_thread::sleep_until(next);
                  m_lateMs.push_back(Ms(Clock::now() - next));
              }
          })
    {
    }
    // The spread of the lateness, once the thread has ended.
    Spread Stop()
    {
        m_stop = true;
        m_thread.join();
        return SpreadOf(m_lateMs);
    }

private:
    std::atomic<bool> m_stop{false};
    std::vector<double> m_lateMs;
    std::thread m_thread;
};

} // namespace bench
