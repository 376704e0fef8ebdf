#pragma once
// What long work on a worker thread tells the window (how far it is) and
// what the window tells it (stop). Plain atomics: the window polls them.
#include <QtGlobal>

#include <atomic>

class WorkProgress {
public:
    void SetTotal(qint64 total) { m_total.store(total, std::memory_order_relaxed); }
    qint64 Total() const { return m_total.load(std::memory_order_relaxed); }
    void Add(qint64 done) { m_done.fetch_add(done, std::memory_order_relaxed); }
    qint64 Done() const { return m_done.load(std::memory_order_relaxed); }
    void Cancel() { m_cancelled.store(true, std::memory_order_relaxed); }
    bool Cancelled() const { return m_cancelled.load(std::memory_order_relaxed); }

private:
    std::atomic<qint64> m_total{-1};  // -1: not known
    std::atomic<qint64> m_done{0};
    std::atomic<bool> m_cancelled{false};
};

// Work that reports nowhere and is never cancelled.
inline WorkProgress &NoProgress()
{
    thread_local WorkProgress none;
    return none;
}
