#pragma once
// For benchmarks that run our program and its references as whole processes
// in one run: the subjects of a row interleaved, their order turned round
// from run to run, and each figure printed as median (min-max) beside ours.
#include "harness.h"

#include <cstdio>
#include <functional>
#include <vector>

namespace bench {

// A subject's figures over the runs: rate (or milliseconds) and peak.
struct Subject {
    explicit Subject(const char *n) : name(n) {}
    const char *name;
    Figures figures;
    Figures peak;
    Figures senderBusy;  // the sender's CPU time, in % of the subject's wall time
    int failed = 0;
};

// One figure beside its reference: ratio ours/reference (for rates) or
// reference/ours (for times), so that a ratio above 1 is always ours faster.
inline void PrintBeside(const Subject &ours, const Subject &ref, bool bTime, const char *goal, const char *unit)
{
    const double ratio = bTime ? ref.figures.Median() / ours.figures.Median()
                               : ours.figures.Median() / ref.figures.Median();
    std::printf("    %-34s %-26s %s   speed ratio %.2f (goal %s)%s\n", ref.name, ref.figures.Text("%.1f").c_str(), unit,
                ratio, goal, ref.failed ? "  (some runs failed)" : "");
}

inline void PrintOurs(const Subject &ours, const char *unit)
{
    std::printf("    %-34s %-26s %s%s\n", ours.name, ours.figures.Text("%.1f").c_str(), unit,
                ours.failed ? "  (some runs failed or were not byte-exact)" : "");
}

// The subjects of a row in an order that turns round with the run.
inline void Interleaved(int run, const std::vector<std::function<void()>> &subjects)
{
    for (size_t i = 0; i < subjects.size(); ++i)
        subjects[(size_t(run) + i) % subjects.size()]();
}

} // namespace bench
