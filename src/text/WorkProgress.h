#pragma once
// What long work on a worker thread tells the window (which step it is at
// and how far it is) and what the window tells it (stop). Plain atomics:
// the window polls them. A save reads it as its SaveProgress.
#include "files/SaveProgress.h"

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <thread>

class WorkProgress : public SaveProgress {
public:
    // A step of the work begins, `total` units long (-1: not known).
    void Begin(int step, qint64 total)
    {
        m_done.store(0, std::memory_order_relaxed);
        m_total.store(total, std::memory_order_relaxed);
        m_step.store(step, std::memory_order_relaxed);
    }
    void SetTotal(qint64 total) { m_total.store(total, std::memory_order_relaxed); }
    qint64 Total() const { return m_total.load(std::memory_order_relaxed); }
    int Step() const { return m_step.load(std::memory_order_relaxed); }
    void Add(qint64 done)
    {
        const qint64 now = m_done.fetch_add(done, std::memory_order_relaxed) + done;
        if (m_cancelAt >= 0 && now >= m_cancelAt)
            Cancel();
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(m_paceUs * done);
        while (m_paceUs > 0 && !Cancelled() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    qint64 Done() const { return m_done.load(std::memory_order_relaxed); }
    // A cancel that comes after Commit is too late and is not taken.
    void Cancel()
    {
        int running = kRunning;
        m_state.compare_exchange_strong(running, kCancelled, std::memory_order_acq_rel);
    }
    bool Cancelled() const final { return m_state.load(std::memory_order_acquire) == kCancelled; }
    // The point of no return of work that changes what the user sees (a
    // save's rename over its file): true, and no cancel is taken from now on,
    // unless the work was cancelled before.
    bool Commit() final
    {
        int running = kRunning;
        return m_state.compare_exchange_strong(running, kCommitted, std::memory_order_acq_rel) ||
               running == kCommitted;
    }
    // Tests: cancels the work once `done` units of a step are done, and
    // makes each unit take at least so long. Set before the work starts.
    void CancelAt(qint64 done) { m_cancelAt = done; }
    void SlowTo(int microsecondsPerUnit) { m_paceUs = microsecondsPerUnit; }

private:
    std::atomic<qint64> m_total{-1};
    std::atomic<qint64> m_done{0};
    std::atomic<int> m_step{0};
    enum : int { kRunning, kCancelled, kCommitted };
    std::atomic<int> m_state{kRunning};
    qint64 m_cancelAt = -1;
    qint64 m_paceUs = 0;
};

// Work that reports nowhere and is never cancelled.
inline WorkProgress &NoProgress()
{
    thread_local WorkProgress none;
    return none;
}
